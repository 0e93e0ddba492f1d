// The error-device registry over cycles of small trees: counts shown on nodes, clears, and
// entries dropped when no node carries their key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/diag.h"
#include "core/devtree_subr.h"
#include "library_reset.h"
#include "log_capture.h"
#include "output/cache.h"

namespace {

struct dev {
    std::string name;
    const char* instance;  // null: no "instance" property
};

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        errdev_reset();
        clear_log();
    }
    void TearDown() override {
        errdev_reset();
        for (devtree_node* n : nodes) free_devtree_node(n);
    }
    // One cycle's post-processing over the given devices: their "errdev_count" values.
    std::vector<std::string> cycle(const std::vector<dev>& devs) {
        std::vector<std::string> counts;
        for (const dev& d : devs) {
            devtree_node* n = new_devtree_node(d.name.c_str());
            nodes.push_back(n);
            if (d.instance) devtree_addprop(n, "instance", d.instance);
            devtree_addprop(n, "errdev_count", "99");  // last cycle's value is replaced
            EXPECT_EQ(errdev_addprop(n), n);
            counts.push_back(*devtree_getval(n, "errdev_count"));
        }
        errdev_remove_unused_entries(0);
        return counts;
    }
    std::vector<devtree_node*> nodes;
};

using counts = std::vector<std::string>;

TEST_F(Registry, CountsPerDevice) {
    const std::string long_name(45, 'm');
    const std::string long_key = long_name + "(123456)";
    errdev_add("sd(3)");
    errdev_add("sd(3)");
    errdev_add("dimm(0,1,2)");
    errdev_add(long_key.c_str());
    EXPECT_EQ(cycle({{"sd", "3"},
                     {"sd", "4"},
                     {"sd", nullptr},
                     {"dimm(0,1,2)", nullptr},
                     {"dimm(0,1,2)", "7"},
                     {long_name, "123456"}}),
              (counts{"2", "0", "0", "1", "0", "1"}));
    EXPECT_EQ(log_text(), "");
}

TEST_F(Registry, ClearForgetsTheDevice) {
    errdev_add("sd(3)");
    errdev_add("sd(3)");
    errdev_add("st(1)");
    errdev_clear("sd(3)");
    errdev_clear("sd(9)");  // absent: nothing
    EXPECT_EQ(cycle({{"sd", "3"}, {"st", "1"}}), (counts{"0", "1"}));
    errdev_add("sd(3)");
    EXPECT_EQ(cycle({{"sd", "3"}, {"st", "1"}}), (counts{"1", "1"}));
}

TEST_F(Registry, NothingAddedYet) {
    errdev_clear("sd(3)");
    errdev_remove_unused_entries(0);
    EXPECT_EQ(errdev_hp, nullptr);
    EXPECT_EQ(cycle({{"sd", "3"}, {"dimm(0,0,0)", nullptr}}), (counts{"0", "0"}));
    EXPECT_EQ(log_text(), "");
}

TEST_F(Registry, EntriesNoNodeMatchedAreDropped) {
    // Several unwanted entries among kept ones: every removal restarts the iteration.
    for (const char* key : {"a(1)", "b(2)", "c(3)", "sd(3)", "d(4)", "e(5)", "st(0)"})
        errdev_add(key);
    errdev_add("sd(3)");
    EXPECT_EQ(cycle({{"sd", "3"}, {"st", "0"}}), (counts{"2", "1"}));
    for (const char* key : {"a(1)", "b(2)", "c(3)", "d(4)", "e(5)"})
        EXPECT_EQ(h_lookup(errdev_hp, key), nullptr) << key;
    for (const char* key : {"sd(3)", "st(0)"}) {
        auto* e = static_cast<errdev_entry*>(h_lookup(errdev_hp, key));
        ASSERT_NE(e, nullptr) << key;
        EXPECT_EQ(e->ed_seen, 0) << key;  // ready for the next cycle
    }
    // A cycle without st(0) drops it; a later error starts again at 1.
    EXPECT_EQ(cycle({{"sd", "3"}}), (counts{"2"}));
    errdev_add("st(0)");
    errdev_add("sd(3)");
    EXPECT_EQ(cycle({{"sd", "3"}, {"st", "0"}}), (counts{"3", "1"}));
}

TEST_F(Registry, CreatedWith513BucketsOnFirstAdd) {
    errdev_add("sd(3)");
    ASSERT_NE(h_table_lookup(errdev_hp), nullptr);
    EXPECT_EQ(h_table_lookup(errdev_hp)->size, 513u);
    EXPECT_EQ(errdev_add(nullptr), nullptr);
    EXPECT_EQ(errdev_clear(nullptr), nullptr);
}

// The whole-library reset releases the registry's entries, not only its table: the leak
// check of the sanitizer build fails this test when they are dropped unfreed.
TEST_F(Registry, WholeLibraryResetReleasesTheEntries) {
    errdev_add("sd(3)");
    errdev_add("st(0)");
    reset_library();
    EXPECT_EQ(errdev_hp, nullptr);
    errdev_add("sd(3)");  // a fresh registry after the reset
    EXPECT_EQ(static_cast<errdev_entry*>(h_lookup(errdev_hp, "sd(3)"))->ed_count, 1);
}

}  // namespace
