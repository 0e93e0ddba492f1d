// Disk and CD-ROM discovery over small snapshots: the name forms, the listing of /dev/rdsk
// with its change rule and failures, the probe, volume-managed CD-ROMs, the two tables kept
// in step (key clashes included) and the release of devices that went away.
#include "peripherals/disks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "control/diag.h"
#include "domain_builder.h"
#include "host/snapshot.h"
#include "kernel/pti.h"
#include "kernel/storage.h"
#include "library_reset.h"
#include "log_capture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json dkinfo(const char* dname, int unit, int cnum = 0, int ctype = 4, const char* cname = "glm") {
    return {{"cname", cname}, {"ctype", ctype}, {"cnum", cnum}, {"addr", 0x4000},
            {"space", 0x10},  {"dname", dname}, {"unit", unit}};
}

// "driver+unit kind ctlr|vol:name path -> phys", or "none".
std::string record(const std::string& name) {
    auto* r = static_cast<disk_info*>(h_lookup(disk_byname, name));
    if (r == nullptr) return "none";
    std::string s =
        r->driver + std::to_string(r->unit) + ((r->flags & DI_CDROM) ? " cdrom" : " disk");
    s += r->ctlr ? " ctlr" : " vol:" + r->vol_name.value_or("<>");
    return s + " " + r->path + " -> " + r->phys_name;
}

std::vector<std::string> name_list() {
    std::vector<std::string> out;
    for (disk_name* n = disk_names; n; n = n->next) out.push_back(n->name + " " + n->path);
    return out;
}

std::string cwd() {
    char buf[256];
    return host::getcwd(buf, sizeof buf) ? buf : "?";
}

class Disks : public ::testing::Test {
public:
    domain d;

    void SetUp() override {
        reset_library();
        clear_log();
        fs::create_directories(d.real("/dev/rdsk"));
        fs::create_directories(d.real("/work"));
        d.manifest(json::object());
        d.use();
        ASSERT_EQ(host::chdir("/work"), 0);
    }
    void TearDown() override { reset_library(); }

    // A device node file under /devices and the /dev/rdsk entry that links to it.
    void slice(const std::string& entry, const std::string& node, const json& desc) {
        d.device("/devices" + node, desc);
        d.link("/dev/rdsk/" + entry, "../../devices" + node);
    }
    void disk(const std::string& entry, const std::string& node, const json& info) {
        slice(entry, node, {{"kind", "disk"}, {"dkinfo", info}});
    }
    // The directory's modification time, in whole seconds from a fixed base.
    void dir_time(int seconds) {
        struct timespec times[2] = {{1700000000 + seconds, 0}, {1700000000 + seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, d.real("/dev/rdsk").c_str(), times, 0), 0);
    }
};

// ---------------------------------------------------------------- names

TEST(DiskNames, FormsAndCanonicalNames) {
    struct {
        const char* name;
        int whole, conventional, canonical;
    } cases[] = {
        {"c0t3d0s2", 1, 1, 0},                           // the whole-disk slice
        {"c0t3d0s0", 0, 1, 0},                           // another slice
        {"c0t3d0s7", 0, 1, 0},  {"c1d0s2", 1, 1, 0},     // no target part
        {"c0t3d0", 0, 0, 1},                             // already canonical
        {"ctds2", 1, 1, 0},                              // every digit run may be empty
        {"cds2", 1, 1, 0},      {"c0t3d0s22", 0, 1, 0},  // s2 must end the name
        {"c0t3d0s", 0, 1, 0},   {"c0t3s2", 0, 0, 0},     // no d part
        {"c0t3d0s2x", 0, 0, 0}, {"x0t0d0s2", 0, 0, 0},  {"cdrom0", 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whole_disk_name(c.name), c.whole) << c.name;
        EXPECT_EQ(conventional_name(c.name), c.conventional) << c.name;
        EXPECT_EQ(canonical_name(c.name), c.canonical) << c.name;
    }
    struct {
        const char *src, *dst;
    } canon[] = {
        {"c0t3d0s2", "c0t3d0"},
        {"/dev/rdsk/c0t3d0s2", "c0t3d0"},  // after the last "/"
        {"/dev/rdsk/foo", ""},             // the part after "/" must begin with "c"
        {"disk-c2t1d0s4", "c2t1d0"},       // otherwise from the first "c"
        {"x0t0d0s2", ""},
        {"cdrom0", "cdrom0"},
        {"c1s2s3", "c1s2"},  // cut at the last "s"
    };
    std::string dst = "old";
    for (const auto& c : canon) EXPECT_EQ(canonicalize_name(dst, c.src), c.dst) << c.src;
}

TEST(DiskNames, ByteconvWritesKilobytesUpToAMegabyte) {
    struct {
        unsigned long long blocks, size;
        const char* text;
    } cases[] = {
        {1, 512, "0 kbytes"},
        {3, 1536, "4 kbytes"},
        {2048, 512, "1024 kbytes"},
        {2050, 512, "1 mbytes"},
        {4096, 1024, "4 mbytes"},
        {0, 512, "0 kbytes"},
        {1ULL << 40, 4096, "4294967296 mbytes"},
    };
    for (const auto& c : cases) {
        std::string buf;
        EXPECT_EQ(byteconv(c.blocks, c.size, buf), c.text) << c.blocks << " x " << c.size;
    }
}

// ---------------------------------------------------------------- listing

TEST_F(Disks, ListingKeepsOneEntryPerDeviceInNameOrder) {
    for (int s = 0; s < 8; s++)
        disk("c0t3d0s" + std::to_string(s),
             "/pci@1f,4000/scsi@3/sd@3,0:" + std::string(1, 'a' + s) + ",raw", dkinfo("sd", 3));
    disk("c1d0s2", "/pci@1f,4000/ide@1/dad@0,0:c,raw", dkinfo("dad", 0, 1, 6, "ata"));
    disk("foo", "/pci@1f,4000/scsi@3/sd@5,0:c,raw", dkinfo("sd", 5));
    EXPECT_EQ(disk_search(), 0);
    // Newest first: the entries were met in name order.
    EXPECT_EQ(name_list(), (std::vector<std::string>{"foo /dev/rdsk/foo", "c1d0 /dev/rdsk/c1d0s2",
                                                     "c0t3d0 /dev/rdsk/c0t3d0s2"}));
    EXPECT_EQ(record("c0t3d0"), "sd3 disk ctlr /dev/rdsk/c0t3d0s2 -> /pci@1f,4000/scsi@3/sd@3,0");
    EXPECT_EQ(record("c1d0"), "dad0 disk ctlr /dev/rdsk/c1d0s2 -> /pci@1f,4000/ide@1/dad@0,0");
    EXPECT_EQ(record("foo"), "sd5 disk ctlr /dev/rdsk/foo -> /pci@1f,4000/scsi@3/sd@5,0");
    EXPECT_EQ(diskcnt, 3);
    EXPECT_EQ(h_entries(disk_byni), 3);
    // Controller types by type and name, controllers by their whole identity.
    EXPECT_EQ(ctlrtypecnt, 2);
    EXPECT_EQ(ctlrcnt, 2);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(cwd(), "/work");
}

// How many times one disk cycle listed /dev/rdsk.
int listings_in_search() {
    host::record_io(true);
    disk_search();
    host::record_io(false);
    int n = 0;
    for (const host::io_op& op : host::take_io_record())
        if (op.kind == host::io_op::kind_t::listing) n++;
    return n;
}

TEST_F(Disks, DirectoryIsListedAgainWhenItChangesInAnyWay) {
    // As if the files had been written a while ago: their times are settled.
    host::detail::advance_file_clock(10000000000LL);
    disk("c0t0d0s2", "/sbus@1f,0/esp@0/sd@0,0:c,raw", dkinfo("sd", 0));
    dir_time(10);
    EXPECT_EQ(listings_in_search(), 1);
    EXPECT_EQ(disk_name_count, 1);
    EXPECT_EQ(listings_in_search(), 0);  // unchanged: the list stays

    disk("c0t1d0s2", "/sbus@1f,0/esp@0/sd@1,0:c,raw", dkinfo("sd", 1));
    dir_time(10);  // a new entry with the time put back: the change time tells
    EXPECT_EQ(listings_in_search(), 1);
    EXPECT_EQ(disk_name_count, 2);
    EXPECT_EQ(record("c0t1d0"), "sd1 disk ctlr /dev/rdsk/c0t1d0s2 -> /sbus@1f,0/esp@0/sd@1,0");

    fs::remove(d.real("/dev/rdsk/c0t1d0s2"));
    dir_time(5);  // an entry gone and the time gone back (a backup restored)
    EXPECT_EQ(listings_in_search(), 1);
    EXPECT_EQ(disk_name_count, 1);
    EXPECT_EQ(diskcnt, 1);

    // Another directory at the path, with the time of the first.
    fs::rename(d.real("/dev/rdsk"), d.real("/dev/rdsk.old"));
    fs::create_directories(d.real("/dev/rdsk"));
    d.link("/dev/rdsk/c0t1d0s2", "../../devices/sbus@1f,0/esp@0/sd@1,0:c,raw");
    dir_time(5);
    EXPECT_EQ(listings_in_search(), 1);
    EXPECT_EQ(record("c0t1d0"), "sd1 disk ctlr /dev/rdsk/c0t1d0s2 -> /sbus@1f,0/esp@0/sd@1,0");
    EXPECT_EQ(record("c0t0d0"), "none");

    // Times less than two seconds old prove nothing (a file system may keep them to the
    // second): listed at every cycle until they are older.
    host::detail::advance_file_clock(0);
    dir_time(-2);  // sets the change time to now
    EXPECT_EQ(listings_in_search(), 1);
    EXPECT_EQ(listings_in_search(), 1);
    host::detail::advance_file_clock(10000000000LL);
    EXPECT_EQ(listings_in_search(), 1);
    EXPECT_EQ(listings_in_search(), 0);
    host::detail::advance_file_clock(0);
}

TEST_F(Disks, ListingFailuresAreReportedAndTheWorkingDirectoryComesBack) {
    struct {
        const char* name;
        void (*arrange)(domain&);
        void (*mend)(domain&);
        const char* report;
        int result;
        bool listed;  // the name list was rebuilt in this cycle
        const char* cwd_after;
    } cases[] = {
        {"no directory", [](domain& dm) { fs::remove_all(dm.real("/dev/rdsk")); },
         [](domain& dm) { fs::create_directories(dm.real("/dev/rdsk")); },
         "cannot stat /dev/rdsk\n: No such file or directory\n", -1, false, "/work"},
        {"directory is a file",
         [](domain& dm) {
             fs::remove_all(dm.real("/dev/rdsk"));
             dm.file("/dev/rdsk", "x");
         },
         [](domain& dm) {
             fs::remove(dm.real("/dev/rdsk"));
             fs::create_directories(dm.real("/dev/rdsk"));
         },
         "Cannot set directory to /dev/rdsk: Not a directory\n", -1, false, "/work"},
        {"cannot open it",
         [](domain& dm) {
             dm.manifest({{"directory_faults", {{"/dev/rdsk", {{"opendir", "EACCES"}}}}}});
         },
         [](domain& dm) {
             dm.manifest({{"directory_faults", nullptr}});
         },
         "Cannot open /dev/rdsk: Permission denied\n", -1, false, "/work"},
        {"cannot close it",
         [](domain& dm) {
             dm.manifest({{"directory_faults", {{"/dev/rdsk", {{"closedir", "EIO"}}}}}});
         },
         [](domain& dm) {
             dm.manifest({{"directory_faults", nullptr}});
         },
         "Cannot close directory /dev/rdsk: Input/output error\n", 0, true, "/work"},
        // The one failure that leaves the working directory where the listing took it.
        {"cannot go back",
         [](domain& dm) {
             dm.manifest({{"directory_faults", {{"/work", {{"fchdir", "EIO"}}}}}});
         },
         [](domain& dm) {
             dm.manifest({{"directory_faults", nullptr}});
         },
         "Cannot fchdir()\n: Input/output error\n", 0, true, "/dev/rdsk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_library();
        ASSERT_EQ(host::chdir("/work"), 0);
        dir_time(20);
        c.arrange(d);
        clear_log();
        EXPECT_EQ(disk_search(), c.result);
        EXPECT_EQ(log_text(), c.report);
        EXPECT_EQ(cwd(), c.cwd_after);
        EXPECT_EQ(disk_byni != nullptr, c.listed);  // the tables come with the first listing
        c.mend(d);
        ASSERT_EQ(host::chdir("/work"), 0);
        // A failed listing recorded nothing and a successful one sees the new entry.
        disk("c0t0d0s2", "/sbus@1f,0/esp@0/sd@0,0:c,raw", dkinfo("sd", 0));
        dir_time(20);
        clear_log();
        EXPECT_EQ(disk_search(), 0);
        EXPECT_EQ(log_text(), "");
        EXPECT_EQ(disk_name_count, 1);
        fs::remove(d.real("/dev/rdsk/c0t0d0s2"));
    }
}

TEST_F(Disks, WorkingDirectoryThatVanishedCannotBeKept) {
    fs::create_directories(d.real("/gone"));
    ASSERT_EQ(host::chdir("/gone"), 0);
    fs::remove(d.real("/gone"));
    EXPECT_EQ(disk_search(), -1);
    EXPECT_EQ(log_text(), "open() of current directory failed: No such file or directory\n");
    EXPECT_EQ(disk_byni, nullptr);
    EXPECT_EQ(diskcnt, 0);
}

// ---------------------------------------------------------------- probing

TEST_F(Disks, OnlyCharacterDevicesThatAnswerAreDisks) {
    d.file("/etc/path_to_inst",
           "\"/pci@1f,4000/scsi@3/sd@6,0\" 6 \"sd\"\n"
           "\"/pci@1f,4000/scsi@3/sd@2,0\" 2 \"sd\"\n"
           "\"/pci@1f,4000/scsi@3/sd@a,0\" 10 \"sd\"\n");
    process_pti_zephr1(0);
    disk("c0t0d0s2", "/pci@1f,4000/scsi@3/sd@0,0:c,raw", dkinfo("sd", 0));
    d.link("/dev/rdsk/c0t1d0s2", "../../devices/pci@1f,4000/scsi@3/sd@1,0:c,raw");  // dangling
    slice("c0t2d0s2", "/pci@1f,4000/scsi@3/sd@2,0:c",
          {{"kind", "disk"}, {"node", "block"}, {"dkinfo", dkinfo("sd", 2)}});
    d.file("/devices/pci@1f,4000/scsi@3/sd@4,0:c,raw", "plain file\n");
    d.link("/dev/rdsk/c0t4d0s2", "../../devices/pci@1f,4000/scsi@3/sd@4,0:c,raw");
    slice("c0t5d0s2", "/pci@1f,4000/scsi@3/sd@5,0:c,raw", {{"kind", "disk"}});  // refuses DKIOCINFO
    slice("c0t8d0s2", "/pci@1f,4000/scsi@3/sd@8,0:c,raw",
          {{"kind", "disk"}, {"open_errno", "ENXIO"}});
    // CD-ROMs: opened directly; held by volume management with and without instance entry;
    // opened directly while volume management names it; a name that is no CD-ROM's.
    disk("c0t9d0s2", "/pci@1f,4000/scsi@3/sd@9,0:c,raw", dkinfo("sd", 9, 0, 1));
    slice("c0t6d0s2", "/pci@1f,4000/scsi@3/sd@6,0:c,raw",
          {{"kind", "disk"}, {"open_errno", "EBUSY"}});
    slice("c1t6d0s2", "/pci@1f,2000/scsi@2/sd@6,0:c,raw",
          {{"kind", "disk"}, {"open_errno", "EBUSY"}});
    disk("c0t10d0s2", "/pci@1f,4000/scsi@3/sd@a,0:c,raw", dkinfo("sd", 10, 0, 1));
    slice("c0t11d0s2", "/pci@1f,4000/scsi@3/sd@b,0:c,raw",
          {{"kind", "disk"}, {"open_errno", "ENXIO"}});
    d.manifest({{"volmgt",
                 {{"/dev/rdsk/c0t6d0s2", "cdrom0"},
                  {"/dev/rdsk/c1t6d0s2", "cdrom1"},
                  {"/dev/rdsk/c0t10d0s2", "cdrom2"},
                  {"/dev/rdsk/c0t11d0s2", "zip0"}}}});

    EXPECT_EQ(disk_search(), 0);
    struct {
        const char *name, *record;
    } cases[] = {
        {"c0t0d0", "sd0 disk ctlr /dev/rdsk/c0t0d0s2 -> /pci@1f,4000/scsi@3/sd@0,0"},
        {"c0t1d0", "none"},  // link to a missing device
        {"c0t2d0", "none"},  // block device
        {"c0t4d0", "none"},  // plain file
        {"c0t5d0", "none"},  // no controller information
        {"c0t8d0", "none"},  // driver not attached
        {"c0t9d0", "sd9 cdrom ctlr /dev/rdsk/c0t9d0s2 -> /pci@1f,4000/scsi@3/sd@9,0"},
        {"c0t6d0", "sd6 cdrom vol:cdrom0 /dev/rdsk/c0t6d0s2 -> /pci@1f,4000/scsi@3/sd@6,0"},
        {"c1t6d0", "sd-1 cdrom vol:cdrom1 /dev/rdsk/c1t6d0s2 -> /pci@1f,2000/scsi@2/sd@6,0"},
        {"c0t10d0", "sd10 cdrom vol:cdrom2 /dev/rdsk/c0t10d0s2 -> /pci@1f,4000/scsi@3/sd@a,0"},
        {"c0t11d0", "none"},  // volume management's name is no CD-ROM's
    };
    for (const auto& c : cases) EXPECT_EQ(record(c.name), c.record) << c.name;
    EXPECT_EQ(diskcnt, 5);
    EXPECT_EQ(h_entries(disk_byname), 5);
    EXPECT_EQ(log_text(), "");
}

// ---------------------------------------------------------------- the two tables

TEST_F(Disks, RecordMadeLaterTakesTheKeyAndTheOtherLeavesBothTables) {
    struct {
        const char* name;
        void (*arrange)(Disks&);
        std::vector<std::string> kept;  // records after each of two cycles
    } cases[] = {
        {"two names, one driver and unit, two controllers",
         [](Disks& t) {
             t.disk("c0t3d0s2", "/sbus@1f,0/esp@0/sd@3,0:c,raw", dkinfo("sd", 3, 0));
             t.disk("c1t3d0s2", "/sbus@1f,0/esp@1/sd@3,0:c,raw", dkinfo("sd", 3, 1));
         },
         {"c0t3d0"}},
        {"two names of one device",  // the second is the same device: no new record
         [](Disks& t) {
             t.disk("c0t3d0s2", "/sbus@1f,0/esp@0/sd@3,0:c,raw", dkinfo("sd", 3, 0));
             t.d.link("/dev/rdsk/disk3", "../../devices/sbus@1f,0/esp@0/sd@3,0:c,raw");
         },
         {"disk3"}},
        {"two volume-managed CD-ROMs without instance",
         [](Disks& t) {
             t.slice("c0t6d0s2", "/sbus@1f,0/esp@0/sd@6,0:c,raw",
                     {{"kind", "disk"}, {"open_errno", "EIO"}});
             t.slice("c1t6d0s2", "/sbus@1f,0/esp@1/sd@6,0:c,raw",
                     {{"kind", "disk"}, {"open_errno", "EIO"}});
             t.d.manifest({{"volmgt",
                            {{"/dev/rdsk/c0t6d0s2", "cdrom0"}, {"/dev/rdsk/c1t6d0s2", "cdrom1"}}}});
         },
         {"c0t6d0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_library();
        fs::remove_all(d.real("/dev/rdsk"));
        fs::create_directories(d.real("/dev/rdsk"));
        c.arrange(*this);
        for (int cycle = 0; cycle < 2; cycle++) {
            EXPECT_EQ(disk_search(), 0);
            EXPECT_EQ(diskcnt, static_cast<int>(c.kept.size()));
            EXPECT_EQ(h_entries(disk_byname), diskcnt);
            for (const auto& n : c.kept) EXPECT_NE(record(n), "none") << n;
        }
    }
    EXPECT_EQ(log_text(), "");
}

TEST_F(Disks, DeviceThatMovedToAnotherUnitKeepsItsNameInOneRecord) {
    disk("c0t3d0s2", "/sbus@1f,0/esp@0/sd@3,0:c,raw", dkinfo("sd", 3));
    disk_search();
    disk("c0t3d0s2", "/sbus@1f,0/esp@0/sd@3,0:c,raw", dkinfo("sd", 5));
    EXPECT_EQ(disk_search(), 0);
    EXPECT_EQ(record("c0t3d0"), "sd5 disk ctlr /dev/rdsk/c0t3d0s2 -> /sbus@1f,0/esp@0/sd@3,0");
    EXPECT_EQ(h_lookup(disk_byni, "sd3"), nullptr);
    EXPECT_EQ(diskcnt, 1);
    EXPECT_EQ(h_entries(disk_byname), 1);
}

TEST_F(Disks, DeviceThatDisappearsIsReleasedTheSameCycleAndComesBackFresh) {
    disk("c0t0d0s2", "/sbus@1f,0/esp@0/sd@0,0:c,raw", dkinfo("sd", 0));
    disk("c0t1d0s2", "/sbus@1f,0/esp@0/sd@1,0:c,raw", dkinfo("sd", 1));
    disk_search();
    auto* kept = static_cast<disk_info*>(h_lookup(disk_byname, "c0t0d0"));
    ASSERT_NE(kept, nullptr);
    kept->mounts = new mnt_info{"s0", "/", "1", "1", "0", "100%", nullptr};
    EXPECT_EQ(diskcnt, 2);

    fs::remove(d.real("/devices/sbus@1f,0/esp@0/sd@1,0:c,raw"));
    EXPECT_EQ(disk_search(), 0);
    EXPECT_EQ(diskcnt, 1);
    EXPECT_EQ(record("c0t1d0"), "none");
    EXPECT_EQ(h_lookup(disk_byni, "sd1"), nullptr);
    EXPECT_EQ(h_lookup(disk_byname, "c0t0d0"), kept);  // a present record is kept...
    EXPECT_EQ(kept->mounts, nullptr);                  // ...with its mount list emptied
    EXPECT_EQ(kept->flags, DI_PRESENT | DI_DISK);

    disk("c0t1d0s2", "/sbus@1f,0/esp@0/sd@1,0:c,raw", dkinfo("sd", 1));
    EXPECT_EQ(disk_search(), 0);
    EXPECT_EQ(diskcnt, 2);
    EXPECT_EQ(record("c0t1d0"), "sd1 disk ctlr /dev/rdsk/c0t1d0s2 -> /sbus@1f,0/esp@0/sd@1,0");
}

TEST_F(Disks, HandlersSearchFirstEveryCycle) {
    static std::vector<std::string> calls;
    calls.clear();
    storagevec searching{
        "array", "x", nullptr,
        [] {
            calls.push_back(disk_byni ? "search, tables made" : "search, no tables");
            return 0;
        },
        nullptr};
    storagevec silent{"other", "y", nullptr, nullptr, nullptr};
    storagevec_entry second{&searching, nullptr}, first{&silent, &second};
    storagevec_list = &first;
    fs::remove_all(d.real("/dev/rdsk"));
    EXPECT_EQ(disk_search(), -1);  // called even when the listing then fails
    fs::create_directories(d.real("/dev/rdsk"));
    EXPECT_EQ(disk_search(), 0);
    EXPECT_EQ(disk_search(), 0);
    storagevec_list = nullptr;
    EXPECT_EQ(calls, (std::vector<std::string>{"search, no tables", "search, no tables",
                                               "search, tables made"}));
}

TEST_F(Disks, AttachedMarkLastsOneCycle) {
    disk("c0t0d0s2", "/sbus@1f,0/esp@0/sd@0,0:c,raw", dkinfo("sd", 0));
    dir_time(10);
    disk_search();
    auto* r = static_cast<disk_info*>(h_lookup(disk_byname, "c0t0d0"));
    r->flags |= DI_ATTACHED;
    d.manifest({{"directory_faults", {{"/dev/rdsk", {{"opendir", "EACCES"}}}}}});
    dir_time(99);
    // Even a cycle whose listing fails starts with no disk attached; it keeps its presence.
    EXPECT_EQ(disk_search(), -1);
    EXPECT_EQ(r->flags, DI_PRESENT | DI_DISK);
}

TEST_F(Disks, DumpListsControllersAndRecords) {
    disk("c0t3d0s2", "/sbus@1f,0/esp@0/sd@3,0:c,raw", dkinfo("sd", 3, 2, 4, "esp"));
    slice("c0t6d0s2", "/sbus@1f,0/esp@0/sd@6,0:c,raw", {{"kind", "disk"}, {"open_errno", "EIO"}});
    d.manifest({{"volmgt", {{"/dev/rdsk/c0t6d0s2", "cdrom0"}}}});
    disk_search();
    testing::internal::CaptureStdout();
    show_disk_list();
    std::string out = testing::internal::GetCapturedStdout();
    const std::string head =
        "1 different controller types:\n\tesp type 4\n\n1 controllers:\n\tesp/sd: cnum 2 addr "
        "4000\n"
        "\n2 total disks/cdroms:\n";
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_NE(out.find(". esp/sd cnum 2 unit 3: /dev/rdsk/c0t3d0s2 c0t3d0 "
                       "(disk)\n\t/sbus@1f,0/esp@0/sd@3,0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find(
            ". sd unit -1 /dev/rdsk/c0t6d0s2 c0t6d0 cdrom0 (cdrom) \n\t/sbus@1f,0/esp@0/sd@6,0\n"),
        std::string::npos)
        << out;
}

TEST_F(Disks, MountTableLockIsTakenInsideTheSnapshot) {
    d.file("/etc/.mnttab.lock", "stale");
    int fd = lock_mnttab();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fs::file_size(d.real("/etc/.mnttab.lock")), 0u);  // truncated
    // Another process cannot take the lock while we hold it.
    pid_t child = ::fork();
    if (child == 0) {
        int other = ::open(d.real("/etc/.mnttab.lock").c_str(), O_RDWR);
        ::_exit(other >= 0 && ::lockf(other, F_TLOCK, 0) != 0 ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    host::close(fd);

    fs::remove(d.real("/etc/.mnttab.lock"));
    fd = lock_mnttab();  // created when missing
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(fs::is_regular_file(d.real("/etc/.mnttab.lock")));
    host::close(fd);

    fs::remove_all(d.real("/etc"));
    EXPECT_EQ(lock_mnttab(), -1);  // no /etc to create it in
    EXPECT_FALSE(fs::exists(d.real("/etc")));
}

}  // namespace
