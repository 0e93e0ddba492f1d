/*
 * Checks that propval_changed_zephr1 turns the start of a node's name into a bit in the global
 * platform_data_changed. The call returns its node, so the outcome is read from the global, which
 * pkgtallyd_reset puts back to zero first. Bits gather across calls, and a null node leaves them
 * as they were.
 */
#include <gtest/gtest.h>

#include <string>

#include "control/cr.h"
#include "control/pkgtallyd_state.h"
#include "core/devtree_subr.h"

namespace {

struct bit_case {
    const char* name;
    int expected;
};

class PlatformBits : public ::testing::TestWithParam<bit_case> {
protected:
    void SetUp() override { pkgtallyd_reset(); }
};

TEST_P(PlatformBits, NameSelectsBit) {
    devtree_node n;
    n.dt_name = GetParam().name;
    EXPECT_EQ(propval_changed_zephr1(&n), &n);
    EXPECT_EQ(platform_data_changed, GetParam().expected) << GetParam().name;
}

// The match takes in the opening parenthesis: dimm( gives 2 with nothing after it, while plain
// dimm gives 0.
INSTANTIATE_TEST_SUITE_P(Names, PlatformBits,
                         ::testing::Values(bit_case{"dimm(2.1.3)", 2}, bit_case{"dimm(", 2},
                                           bit_case{"cpu-unit(4)", 4},
                                           bit_case{"io-adaptor(1.0.2)", 8}, bit_case{"dimm", 0},
                                           bit_case{"cpu-unit", 0}, bit_case{"io-adaptor", 0},
                                           bit_case{"", 0}, bit_case{"mem-unit(1)", 0},
                                           bit_case{"xdimm(1)", 0}, bit_case{"DIMM(1)", 0}));

TEST(PlatformBitsAccumulate, BitsCollectUntilCleared) {
    pkgtallyd_reset();
    devtree_node dimm, cpu, other;
    dimm.dt_name = "dimm(0.0.1)";
    cpu.dt_name = "cpu-unit(3)";
    other.dt_name = "system-board(0)";
    propval_changed_zephr1(&dimm);
    propval_changed_zephr1(&other);
    propval_changed_zephr1(&cpu);
    propval_changed_zephr1(&dimm);
    // 2 from the dimm and 4 from the cpu make 6; the second dimm sets the same bit again, where
    // adding would give 8.
    EXPECT_EQ(platform_data_changed, 6);
}

TEST(PlatformBitsAccumulate, NullNodeChangesNothing) {
    pkgtallyd_reset();
    platform_data_changed = 8;
    EXPECT_EQ(propval_changed_zephr1(nullptr), nullptr);
    EXPECT_EQ(platform_data_changed, 8);
}

}  // namespace
