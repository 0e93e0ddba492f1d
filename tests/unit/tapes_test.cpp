// Tape discovery over small snapshots: which nodes are probed, the model rules, busy and
// no-tape drives, one record per physical drive, and the directory failures.
#include "peripherals/tapes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "domain_builder.h"
#include "host/host.h"
#include "library_reset.h"
#include "log_capture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// "path model flags", or "none".
std::string record(const std::string& phys) {
    // tape_list is null after free_tape_data, so it is checked before the lookup. A missing model
    // gets its own text, to keep it apart from the model named unknown.
    auto* t = tape_list ? static_cast<tape_info*>(h_lookup(tape_list, phys)) : nullptr;
    if (t == nullptr) return "none";
    return t->path + " " + t->model.value_or("<null>") + " " + std::to_string(t->flags);
}

std::string cwd() {
    char buf[256];
    return host::getcwd(buf, sizeof buf) ? buf : "?";
}

// Describes a drive that answers the status request with this type and these flags. Without a
// name, drive_name is left out and only the type is there to go by.
json drive(int type, int flags, const char* name = nullptr) {
    json j = {{"kind", "tape"}, {"mtget", {{"type", type}, {"flags", flags}}}};
    if (name) j["drive_name"] = name;
    return j;
}

// Starts each test in /work of a small snapshot with an empty /dev/rmt. tape_search changes
// directory while it works, and /work is where the tests expect it to come back to.
class Tapes : public ::testing::Test {
protected:
    domain d;

    void SetUp() override {
        reset_library();
        clear_log();
        fs::create_directories(d.real("/dev/rmt"));
        fs::create_directories(d.real("/work"));
        d.manifest(json::object());
        d.use();
        ASSERT_EQ(host::chdir("/work"), 0);
    }
    void TearDown() override { reset_library(); }

    // A drive's node /devices/scsi@3/st@<unit>,0:bn and the /dev/rmt entry linking to it.
    void node(const std::string& entry, int unit, const json& desc) {
        // Unit 3 gives /devices/scsi@3/st@3,0:bn, and the link climbs two levels from /dev/rmt to
        // reach it. Calling this again for the same unit replaces the description, which is how a
        // drive changes state between searches.
        std::string dev = "/devices/scsi@3/st@" + std::to_string(unit) + ",0:bn";
        d.device(dev, desc);
        d.link("/dev/rmt/" + entry, "../.." + dev);
    }
    static std::string phys(int unit) { return "/scsi@3/st@" + std::to_string(unit) + ",0"; }
};

constexpr std::uint32_t P = TAPE_PRESENT, L = TAPE_LISTED;

// Leading digits may be missing, but bn must follow them at once: 12bn and bn pass, while 0cbn
// fails on the c.
TEST(TapeNames, OnlyDefaultDensityNoRewindNodesQualify) {
    struct {
        const char* entry;
        int probed;
    } cases[] = {
        {"0bn", 1}, {"1bn", 1}, {"12bn", 1}, {"bn", 1},   {"0bnx", 1},  // what follows is not
                                                                        // looked at
        {"0", 0},   {"0n", 0},  {"0b", 0},   {"0cbn", 0}, {"0lbn", 0}, {"0mbn", 0}, {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(tapename(c.entry), c.probed) << c.entry;
}

TEST_F(Tapes, ModelsAndStatesOfFirstSight) {
    node("0bn", 0, drive(0x29, host::MTF_SCSI));                          // SCSI, no name: the row
    node("1bn", 1, drive(0x29, host::MTF_SCSI, "QTX-7705 8mm Helical"));  // the drive's own name
    // The result is unknown even though the drive gives a name: with this type the name is not
    // used.
    node("2bn", 2, drive(0x99, host::MTF_SCSI, "Odd Drive"));             // code not in the table
    // This drive ends up with no model at all, which is not the same as unknown.
    node("3bn", 3, drive(0x34, 0));                                       // not SCSI, no name
    node("4bn", 4, {{"kind", "tape"}});                                   // MTIOCGET refused
    // A failed open can still make a record, with TAPE_BUSY for EBUSY and TAPE_NOINFO for EIO.
    // ENXIO makes none.
    node("5bn", 5, {{"kind", "tape"}, {"open_errno", "EBUSY"}});
    node("6bn", 6, {{"kind", "tape"}, {"open_errno", "EIO"}});
    node("7bn", 7, {{"kind", "tape"}, {"open_errno", "ENXIO"}});
    d.file("/devices/scsi@3/st@8,0:bn", "a plain file\n");
    d.link("/dev/rmt/8bn", "../../devices/scsi@3/st@8,0:bn");
    node("9mbn", 9, drive(0x29, host::MTF_SCSI));  // never probed
    node("10bnx", 10, drive(0, host::MTF_SCSI));   // probed; type 0 is the end row
    node("11bn", 11, {{"kind", "tape"}, {"node", "block"}, {"mtget", {{"type", 0x29}}}});

    EXPECT_EQ(tape_search(), 0);
    struct {
        int unit;
        std::string record;
    } cases[] = {
        {0, "/dev/rmt/0bn Exabyte EXB-8500 8mm " + std::to_string(P | L)},
        {1, "/dev/rmt/1bn QTX-7705 8mm Helical " + std::to_string(P | L)},
        {2, "/dev/rmt/2bn unknown " + std::to_string(P | L)},
        {3, "/dev/rmt/3bn <null> " + std::to_string(P | L)},
        {4, "/dev/rmt/4bn unknown " + std::to_string(P | L)},
        {5, "/dev/rmt/5bn unknown " + std::to_string(P | L | TAPE_BUSY)},
        {6, "/dev/rmt/6bn unknown " + std::to_string(P | L | TAPE_NOINFO)},
        {7, "none"},
        {8, "none"},
        {9, "none"},
        {10, "/dev/rmt/10bnx unknown " + std::to_string(P | L)},
        {11, "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(record(phys(c.unit)), c.record) << c.unit;
    // Twelve nodes were set up, and units 7, 8, 9 and 11 make no record, which leaves 8. The
    // counter and the table must agree.
    EXPECT_EQ(tapecnt, 8);
    EXPECT_EQ(h_entries(tape_list), 8);
    EXPECT_EQ(cwd(), "/work");
    EXPECT_EQ(log_text(), "");
}

TEST_F(Tapes, DriveThatBecomesBusyKeepsWhatItSaidBefore) {
    node("0bn", 0, drive(0x29, host::MTF_SCSI, "QTX-7705"));
    tape_search();
    tape_info* first = tape_ll;
    // The model from the first search stays and TAPE_BUSY is added, in the same record.
    node("0bn", 0, {{"kind", "tape"}, {"open_errno", "EBUSY"}});
    tape_search();
    EXPECT_EQ(record(phys(0)), "/dev/rmt/0bn QTX-7705 " + std::to_string(P | L | TAPE_BUSY));
    EXPECT_EQ(tape_ll, first);
    // An answer replaces the model even when it brings none: this drive is not SCSI and has no
    // name, so QTX-7705 is dropped.
    node("0bn", 0, drive(0x15, 0));  // answers again: refreshed, the status bit gone
    tape_search();
    EXPECT_EQ(record(phys(0)), "/dev/rmt/0bn <null> " + std::to_string(P | L));
    EXPECT_EQ(tapecnt, 1);
}

// Both entries lead to one physical path and so share one record, which ends up with the path of
// 1bn. Repeated searches show that a known drive is not added again.
TEST_F(Tapes, TwoNodesOfOneDriveMakeOneRecord) {
    node("0bn", 0, drive(0x29, host::MTF_SCSI));
    d.link("/dev/rmt/1bn", "../../devices/scsi@3/st@0,0:bn");
    for (int cycle = 0; cycle < 3; cycle++) {
        EXPECT_EQ(tape_search(), 0);
        EXPECT_EQ(tapecnt, 1) << cycle;
        ASSERT_NE(tape_ll, nullptr);
        EXPECT_EQ(tape_ll->next, nullptr);
        EXPECT_EQ(h_lookup(tape_list, phys(0)), tape_ll);
        EXPECT_EQ(record(phys(0)), "/dev/rmt/1bn Exabyte EXB-8500 8mm " + std::to_string(P | L));
    }
    // Gone: released once, from the list and the table alike.
    fs::remove(d.real("/devices/scsi@3/st@0,0:bn"));
    EXPECT_EQ(tape_search(), 0);
    EXPECT_EQ(tapecnt, 0);
    EXPECT_EQ(tape_ll, nullptr);
    EXPECT_EQ(h_entries(tape_list), 0);
}

TEST_F(Tapes, DriveThatDisappearsIsReleased) {
    node("0bn", 0, drive(0x29, host::MTF_SCSI));
    node("1bn", 1, drive(0x29, host::MTF_SCSI));
    tape_search();
    EXPECT_EQ(tapecnt, 2);
    // Removing the entry is enough: the device node stays, but a search starts from /dev/rmt.
    fs::remove(d.real("/dev/rmt/1bn"));
    tape_search();
    EXPECT_EQ(tapecnt, 1);
    EXPECT_EQ(record(phys(1)), "none");
    EXPECT_NE(record(phys(0)), "none");
    EXPECT_EQ(h_entries(tape_list), 1);
}

TEST_F(Tapes, MissingDirectoryIsReportedEveryCycleAndLeavesNoDrives) {
    node("0bn", 0, drive(0x29, host::MTF_SCSI));
    tape_search();
    EXPECT_EQ(tapecnt, 1);
    fs::remove_all(d.real("/dev/rmt"));
    for (int cycle = 0; cycle < 2; cycle++) {
        clear_log();
        // The result is 0 even so: the search counts as done with no drives, and the old record is
        // released.
        EXPECT_EQ(tape_search(), 0);
        EXPECT_EQ(log_text(), "Cannot set directory to /dev/rmt: No such file or directory\n");
        EXPECT_EQ(tapecnt, 0);
        EXPECT_EQ(tape_ll, nullptr);
        EXPECT_EQ(cwd(), "/work");
    }
}

// Each of these failures is reported, yet the search returns 0. When the fchdir back to /work
// fails, the process is left in /dev/rmt, so every pass sets the directory afresh.
TEST_F(Tapes, DirectoryFailuresComeBackToTheWorkingDirectory) {
    struct {
        const char *fault, *dir, *error;
        const char* report;
        const char* cwd_after;
    } cases[] = {
        {"opendir", "/dev/rmt", "EACCES", "Cannot open /dev/rmt: Permission denied\n", "/work"},
        {"closedir", "/dev/rmt", "EIO", "Cannot close directory /dev/rmt: Input/output error\n",
         "/work"},
        {"fchdir", "/work", "EIO", "Cannot set directory back to original: Input/output error\n",
         "/dev/rmt"},
    };
    node("0bn", 0, drive(0x29, host::MTF_SCSI));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(host::chdir("/work"), 0);
        d.manifest({{"directory_faults", {{c.dir, {{c.fault, c.error}}}}}});
        clear_log();
        EXPECT_EQ(tape_search(), 0);
        EXPECT_EQ(log_text(), c.report);
        EXPECT_EQ(cwd(), c.cwd_after);
        d.manifest({{"directory_faults", nullptr}});
    }
}

TEST_F(Tapes, WorkingDirectoryThatCannotBeKeptLeavesTheRecordsAlone) {
    node("0bn", 0, drive(0x29, host::MTF_SCSI));
    tape_search();
    fs::create_directories(d.real("/gone"));
    // The directory is entered first and removed afterwards, so that getcwd fails with ENOENT.
    ASSERT_EQ(host::chdir("/gone"), 0);
    fs::remove(d.real("/gone"));
    clear_log();
    // The search gives up with -1 before changing the records, so the drive keeps its flags,
    // unlike when /dev/rmt is missing.
    EXPECT_EQ(tape_search(), -1);
    EXPECT_EQ(log_text(), "Cannot get current directory: No such file or directory\n");
    EXPECT_EQ(record(phys(0)), "/dev/rmt/0bn Exabyte EXB-8500 8mm " + std::to_string(P | L));
}

TEST_F(Tapes, ReleasingAllData) {
    node("0bn", 0, drive(0x29, host::MTF_SCSI));
    node("1bn", 1, drive(0x29, host::MTF_SCSI));
    tape_search();
    testing::internal::CaptureStdout();
    show_tape_list();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "tape list:\n/dev/rmt/1bn: Exabyte EXB-8500 8mm\n\t/scsi@3/st@1,0\n"
              "/dev/rmt/0bn: Exabyte EXB-8500 8mm\n\t/scsi@3/st@0,0\n");
    free_tape_data();
    // Here the table itself goes, whereas a search that finds no drives leaves it in place with 0
    // entries.
    EXPECT_EQ(tape_list, nullptr);
    EXPECT_EQ(tape_ll, nullptr);
    EXPECT_EQ(tapecnt, 0);
}

}  // namespace
