// Reconfiguration detection from the modification times of the board slots' attachment
// points. Every time is set explicitly: nothing here waits for the clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "control/machines.h"
#include "domain_builder.h"
#include "platform/zephr1.h"

namespace {

constexpr std::time_t BASE = 1767225600;

std::string slot_path(int i) { return "/devices/pseudo/dr@0:slot" + std::to_string(i); }

class dr_test : public ::testing::Test {
protected:
    domain d;
    void SetUp() override {
        dr_zephr1_reset();
        d.use();
    }
    void TearDown() override { dr_zephr1_reset(); }

    // The slot's file, there with this modification time.
    void slot(int i, std::time_t seconds, long nanoseconds = 0) {
        std::string real = d.real(slot_path(i));
        if (!std::filesystem::exists(real)) d.file(slot_path(i), "");
        struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, real.c_str(), times, 0), 0) << real;
    }
    void remove_slot(int i) { std::filesystem::remove(d.real(slot_path(i))); }
};

TEST_F(dr_test, first_call_only_learns_the_times) {
    for (int i = 0; i < 16; ++i) slot(i, BASE + i);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
}

TEST_F(dr_test, a_slot_set_to_another_second_is_one_change) {
    for (int i = 0; i < 16; ++i) slot(i, BASE);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
    slot(5, BASE + 1);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 1);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
    // Back to the earlier second is a change too; two slots at once are one answer.
    slot(5, BASE);
    slot(15, BASE - 60);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 1);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
}

TEST_F(dr_test, only_whole_seconds_and_only_the_sixteen_slots_count) {
    slot(0, BASE, 100);
    slot(16, BASE);
    d.file("/devices/pseudo/dr@0:slot05", "");
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
    slot(0, BASE, 999999999);
    slot(16, BASE + 1);
    struct timespec t[2] = {{BASE + 9, 0}, {BASE + 9, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, d.real("/devices/pseudo/dr@0:slot05").c_str(), t, 0), 0);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
}

TEST_F(dr_test, no_slot_files_never_change) {
    for (int call = 0; call < 3; ++call) EXPECT_EQ(prom_changed_zephr1(nullptr), 0) << call;
    // Nor does a root without the directory at all.
    domain empty;
    empty.use();
    std::filesystem::remove_all(empty.root());
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
}

TEST_F(dr_test, a_vanished_slot_keeps_its_time) {
    slot(3, BASE);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
    remove_slot(3);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
    slot(3, BASE);  // back with the same time: nothing happened
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
    remove_slot(3);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
    slot(3, BASE + 7);  // back with another time: reconfigured meanwhile
    EXPECT_EQ(prom_changed_zephr1(nullptr), 1);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
}

TEST_F(dr_test, a_slot_that_appears_later_is_a_change) {
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
    slot(9, BASE);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 1);
    EXPECT_EQ(prom_changed_zephr1(nullptr), 0);
}

TEST(dr_vector, the_platform_fills_its_two_slots) {
    EXPECT_EQ(machinevec.prom_changed, prom_changed_zephr1);
    EXPECT_EQ(machinevec.attach_pvdata, attach_pvdata_zephr1);
}

}  // namespace
