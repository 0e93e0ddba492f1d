// The host layer's disk and tape devices, volume management's names, block device nodes,
// directory listings in name order and the directory fault switches.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "domain_builder.h"
#include "host/host.h"
#include "host/snapshot.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The errno open gives (0 when it opens; the descriptor is closed).
int open_errno(const char* path) {
    // O_NDELAY is the flag that keeps an open of a slow device from waiting. errno is read
    // straight after the failed open, before another call can change it, and a descriptor that was
    // given is handed back through host::close, the layer that issued it.
    int fd = host::open(path, O_RDONLY | O_NDELAY);
    if (fd < 0) return errno;
    host::close(fd);
    return 0;
}

// Three disks separate the cases: one with each controller member filled in, one whose two names
// take the whole field, and one with no dkinfo. The last one still opens; it is the DKIOCINFO
// request on it that fails.
TEST(HostStorage, DiskAnswersItsControllerInformation) {
    domain d;
    d.device("/devices/sd@3,0:c,raw", {{"kind", "disk"},
                                       {"dkinfo",
                                        {{"cname", "glm"},
                                         {"ctype", 4},
                                         {"cnum", 2},
                                         {"addr", 0x8000},
                                         {"space", 0x10},
                                         {"dname", "sd"},
                                         {"unit", 3}}}});
    d.device("/devices/full:c,raw",
             {{"kind", "disk"},
              {"dkinfo", {{"cname", "sixteen-bytes-16"}, {"dname", "0123456789abcdef"}}}});
    d.device("/devices/bare:c,raw", {{"kind", "disk"}});
    d.use();

    int fd = host::open("/devices/sd@3,0:c,raw", O_RDONLY | O_NDELAY);
    ASSERT_GE(fd, 0);
    struct ::stat sb;
    ASSERT_EQ(host::fstat(fd, &sb), 0);
    EXPECT_TRUE(S_ISCHR(sb.st_mode));
    host::dk_cinfo ci;
    // The record is filled with 0x55 first, so a member or a string end that the request leaves
    // unwritten shows as a wrong value. Zeroed memory would end the name "glm" by itself and hide
    // a missing NUL.
    std::memset(&ci, 0x55, sizeof ci);
    ASSERT_EQ(host::ioctl(fd, host::DKIOCINFO, &ci), 0);
    EXPECT_STREQ(ci.dki_cname, "glm");
    EXPECT_EQ(ci.dki_ctype, 4);
    EXPECT_EQ(ci.dki_cnum, 2);
    EXPECT_EQ(ci.dki_addr, 0x8000u);
    EXPECT_EQ(ci.dki_space, 0x10u);
    EXPECT_STREQ(ci.dki_dname, "sd");
    EXPECT_EQ(ci.dki_unit, 3u);
    // A tape request on a disk gives ENOTTY, the usual answer to a request that a device does not
    // know. It is expected to fail before it stores a tape status, which is why &ci can stand in
    // as the argument.
    EXPECT_EQ(host::ioctl(fd, host::MTIOCGET, &ci), -1);
    EXPECT_EQ(errno, ENOTTY);
    host::close(fd);

    // A name may fill its 16 bytes (no NUL then, as on the target).
    fd = host::open("/devices/full:c,raw", O_RDONLY);
    ASSERT_EQ(host::ioctl(fd, host::DKIOCINFO, &ci), 0);
    // The string is built from the address and DK_DEVLEN because no NUL ends it:
    // "sixteen-bytes-16" is exactly 16 characters. EXPECT_STREQ would read on into whatever
    // follows the field.
    EXPECT_EQ(std::string(ci.dki_cname, host::DK_DEVLEN), "sixteen-bytes-16");
    EXPECT_EQ(std::string(ci.dki_dname, host::DK_DEVLEN), "0123456789abcdef");
    host::close(fd);

    fd = host::open("/devices/bare:c,raw", O_RDONLY);
    EXPECT_EQ(host::ioctl(fd, host::DKIOCINFO, &ci), -1);  // no controller information
    EXPECT_EQ(errno, ENOTTY);
    host::close(fd);
}

// The first drive has both a status and a name, the second has neither. Both open, but on the
// second the two tape requests give EIO, while a disk request on the first gives ENOTTY. A caller
// can so tell a drive that has no answer from a request of the wrong kind.
TEST(HostStorage, TapeAnswersStatusAndDriveType) {
    domain d;
    d.device(
        "/devices/st@4,0:bn",
        {{"kind", "tape"}, {"mtget", {{"type", 0x29}, {"flags", 1}}}, {"drive_name", "QTX-7705"}});
    d.device("/devices/st@5,0:bn", {{"kind", "tape"}});
    d.use();

    int fd = host::open("/devices/st@4,0:bn", O_RDONLY | O_NDELAY);
    ASSERT_GE(fd, 0);
    host::mtget mt{};
    ASSERT_EQ(host::ioctl(fd, host::MTIOCGET, &mt), 0);
    EXPECT_EQ(mt.mt_type, 0x29);
    EXPECT_EQ(mt.mt_flags, host::MTF_SCSI);
    host::mtdrivetype dt;
    // The filling of 'x' makes the end of each copy visible. With the full size offered, the name
    // has to bring its own NUL, or the comparison would run on into the x's.
    std::memset(&dt, 'x', sizeof dt);
    // The request holds the size offered and a pointer to dt, so dt has to stay alive as long as
    // req is used. The same req serves the later calls with just its size changed.
    host::mtdrivetype_request req{static_cast<int>(sizeof dt), &dt};
    ASSERT_EQ(host::ioctl(fd, host::MTIOCGETDRIVETYPE, &req), 0);
    EXPECT_STREQ(dt.name, "QTX-7705");
    // Only the bytes offered are written.
    std::memset(&dt, 'x', sizeof dt);
    // Of "QTX-7705" four bytes are "QTX-". The two after them keep their filling, so the first six
    // read "QTX-xx", with no NUL added inside or behind the four.
    req.size = 4;
    ASSERT_EQ(host::ioctl(fd, host::MTIOCGETDRIVETYPE, &req), 0);
    EXPECT_EQ(std::string(dt.name, 6), "QTX-xx");
    // One byte more than the structure has is refused with EINVAL; the size is not quietly cut
    // down to fit.
    req.size = sizeof dt + 1;
    EXPECT_EQ(host::ioctl(fd, host::MTIOCGETDRIVETYPE, &req), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(host::ioctl(fd, host::DKIOCINFO, &dt), -1);
    EXPECT_EQ(errno, ENOTTY);
    host::close(fd);

    fd = host::open("/devices/st@5,0:bn", O_RDONLY | O_NDELAY);
    EXPECT_EQ(host::ioctl(fd, host::MTIOCGET, &mt), -1);
    EXPECT_EQ(errno, EIO);
    // The size goes back to a valid value first. With the oversized one left from the first drive,
    // its EINVAL could hide the EIO that is looked for here.
    req.size = sizeof dt;
    EXPECT_EQ(host::ioctl(fd, host::MTIOCGETDRIVETYPE, &req), -1);
    EXPECT_EQ(errno, EIO);
    host::close(fd);
}

TEST(HostStorage, UnusableDescriptionsFailToOpen) {
    // Each description breaks a single rule. Some have the wrong JSON type, as a text for flags or
    // a number for a name. Others do not fit their field: 65536 is one more than 16 unsigned bits
    // hold, 40000 is above the 32767 of a signed 16-bit number, and "seventeen-bytes-x" has 17
    // bytes where 16 fit.
    const json cases[] = {
        {{"kind", "disk"}, {"dkinfo", "sd"}},
        {{"kind", "disk"}, {"dkinfo", {{"unit", -1}}}},
        {{"kind", "disk"}, {"dkinfo", {{"ctype", 65536}}}},
        {{"kind", "disk"}, {"dkinfo", {{"cname", "seventeen-bytes-x"}}}},
        {{"kind", "disk"}, {"dkinfo", {{"dname", 5}}}},
        {{"kind", "tape"}, {"mtget", {{"type", 40000}}}},
        {{"kind", "tape"}, {"mtget", {{"flags", "scsi"}}}},
        {{"kind", "tape"}, {"drive_name", std::string(64, 'n')}},  // leaves no room for its NUL
        {{"kind", "tape"}, {"drive_name", 7}},
    };
    for (const auto& desc : cases) {
        domain d;
        d.device("/devices/x", desc);
        d.use();
        // The failure belongs to the open, so no later request can give out a value that was cut
        // to fit. The description is printed because the cases share one path, which would not
        // tell them apart.
        EXPECT_EQ(open_errno("/devices/x"), EIO) << desc.dump();
    }
}

// An open_errno member names a failure that is given as it is, while eagain_count is used up by
// successive opens. With a count of 1 the first open of /devices/slow gives EAGAIN and the second
// works, so the last two checks depend on their order.
TEST(HostStorage, OpenFailuresThroughTheSwitches) {
    domain d;
    d.device("/devices/busy", {{"kind", "tape"}, {"open_errno", "EBUSY"}});
    d.device("/devices/offline", {{"kind", "tape"}, {"open_errno", "EIO"}});
    d.device("/devices/unattached", {{"kind", "disk"}, {"open_errno", "ENXIO"}});
    d.device("/devices/slow", {{"kind", "disk"}, {"eagain_count", 1}});
    d.use();
    EXPECT_EQ(open_errno("/devices/busy"), EBUSY);
    EXPECT_EQ(open_errno("/devices/offline"), EIO);
    EXPECT_EQ(open_errno("/devices/unattached"), ENXIO);
    EXPECT_EQ(open_errno("/devices/slow"), EAGAIN);
    EXPECT_EQ(open_errno("/devices/slow"), 0);
}

// What stat, lstat and fstat report as a device is an ordinary JSON file on disk, and its node
// member picks the type. The three calls have to agree, whether the file is reached by its own
// path or through the link in /dev/dsk.
TEST(HostStorage, BlockNodesReadAsBlockDevices) {
    domain d;
    d.device("/devices/sd@0,0:c", {{"kind", "disk"}, {"node", "block"}});
    d.link("/dev/dsk/c0t0d0s2", "../../devices/sd@0,0:c");
    d.device("/devices/sd@0,0:c,raw", {{"kind", "disk"}, {"node", "character"}});
    d.use();
    struct ::stat sb;
    ASSERT_EQ(host::stat("/dev/dsk/c0t0d0s2", &sb), 0);
    EXPECT_TRUE(S_ISBLK(sb.st_mode));
    ASSERT_EQ(host::lstat("/devices/sd@0,0:c", &sb), 0);
    EXPECT_TRUE(S_ISBLK(sb.st_mode));
    int fd = host::open("/dev/dsk/c0t0d0s2", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(host::fstat(fd, &sb), 0);
    EXPECT_TRUE(S_ISBLK(sb.st_mode));
    host::close(fd);
    ASSERT_EQ(host::stat("/devices/sd@0,0:c,raw", &sb), 0);
    EXPECT_TRUE(S_ISCHR(sb.st_mode));
}

// Reads of a device file's description recorded for `target` since the last look.
std::size_t description_reads(const std::string& target) {
    // Taking the record also empties it, operations on other targets included. Asking for a second
    // target right after the first would therefore find nothing; a test that needs two counts
    // takes the record once and counts both from it.
    std::size_t n = 0;
    for (const host::io_op& op : host::take_io_record())
        if (op.kind == host::io_op::kind_t::read && op.target == target) ++n;
    return n;
}

TEST(HostStorage, DescriptionsAreReadOncePerCycleAndAgainInTheNext) {
    domain d;
    d.device("/devices/st@0", {{"kind", "tape"}, {"node", "block"}});
    d.link("/dev/rmt/0bn", "../../devices/st@0");
    d.use();
    struct ::stat sb;
    host::record_io(true);
    {
        // The block sets the length of the cycle: what was learned about the device is shared by
        // the calls inside it and given up at the closing brace. The link and the real path lead
        // to the same description, so they have to show the same type.
        host::cycle_scope cycle;
        ASSERT_EQ(host::stat("/dev/rmt/0bn", &sb), 0);
        EXPECT_TRUE(S_ISBLK(sb.st_mode));
        ASSERT_EQ(host::lstat("/devices/st@0", &sb), 0);
        EXPECT_TRUE(S_ISBLK(sb.st_mode));
        int fd = host::open("/dev/rmt/0bn", O_RDONLY | O_NDELAY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(host::fstat(fd, &sb), 0);
        EXPECT_TRUE(S_ISBLK(sb.st_mode));
        host::close(fd);
        // Known from the first look: the open made its device without reading the file.
        EXPECT_EQ(description_reads("/dev/rmt/0bn"), 0u);
    }
    // Rewritten in place to a text of the same size, its modification time put back.
    std::string real = d.real("/devices/st@0");
    struct ::stat before;
    // The times are taken from the real file before it is touched, so that utimensat can put
    // exactly these back after the rewrite.
    ASSERT_EQ(::stat(real.c_str(), &before), 0);
    std::string text;
    {
        std::ifstream in(real);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t at = text.find("\"block\"");
    ASSERT_NE(at, std::string::npos);
    // "block" and "other" both take 7 bytes with their quotes, so the size of the file does not
    // change. "other" is no known node type, and the next cycle expects such a device to read as a
    // character device.
    text.replace(at, 7, "\"other\"");
    {
        // The inner block closes the stream, and so writes out its text, before the times are put
        // back. If the stream were still open then, its late write would move the modification
        // time again.
        std::ofstream out(real, std::ios::trunc);
        out << text;
    }
    struct ::timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, real.c_str(), times, 0), 0);
    {
        host::cycle_scope cycle;
        ASSERT_EQ(host::stat("/dev/rmt/0bn", &sb), 0);
        EXPECT_TRUE(S_ISCHR(sb.st_mode));
        int fd = host::open("/devices/st@0", O_RDONLY | O_NDELAY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(host::fstat(fd, &sb), 0);
        EXPECT_TRUE(S_ISCHR(sb.st_mode));
        host::close(fd);
    }
    // Outside a cycle every open reads the file.
    for (int i = 0; i < 2; ++i) {
        int fd = host::open("/devices/st@0", O_RDONLY | O_NDELAY);
        ASSERT_GE(fd, 0);
        host::close(fd);
    }
    // The two opens of the loop make up the whole count. The record also covers the second cycle,
    // which opened the same path, but there the description was already known from the stat before
    // it.
    EXPECT_EQ(description_reads("/devices/st@0"), 2u);
    host::record_io(false);
}

// Kept from one cycle to the next only while the file's times are older than the file
// clock's tick at the read, and only while each cycle uses it.
TEST(HostStorage, SettledDescriptionsAreKeptAcrossCycles) {
    domain d;
    d.device("/devices/sd@0", {{"kind", "disk"}, {"dkinfo", {{"cname", "esp"}, {"dname", "sd"}}}});
    d.device("/devices/sd@1", {{"kind", "disk"}});
    d.use();
    // sd@1 says it was modified an hour from now: never settled.
    struct ::timespec later[2];
    ::clock_gettime(CLOCK_REALTIME, &later[0]);
    // Both entries carry the future time because utimensat sets the access and the modification
    // time in one call.
    later[0].tv_sec += 3600;
    later[1] = later[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, d.real("/devices/sd@1").c_str(), later, 0), 0);
    // The last line of the test sets the shift back to 0, so that tests run later in the same
    // process see the file clock as it is.
    host::detail::advance_file_clock(10000000000LL);  // both written well before
    // Each outcome becomes a text, so one comparison covers them: "open fails", "none" for a disk
    // that opens but has no controller information, or the controller name. The record starts
    // zeroed, which ends a short name such as "esp".
    auto cname = [](const char* path) {
        int fd = host::open(path, O_RDONLY | O_NDELAY);
        if (fd < 0) return std::string("open fails");
        host::dk_cinfo info{};
        std::string out = host::ioctl(fd, host::DKIOCINFO, &info) == 0 ? info.dki_cname : "none";
        host::close(fd);
        return out;
    };
    struct cycle_case {
        const char* step;
        bool rewrite;  // sd@0's controller name becomes "fas" before the cycle
        bool open_sd0;
        std::size_t reads0, reads1;
        const char* cname0;
    };
    // The rows are steps of one history and cannot be reordered, since each relies on what the one
    // before left behind. sd@0 is read, kept, rewritten and read, left unused, and read again.
    // sd@1 is read in each row because its time lies ahead of the clock.
    const cycle_case cases[] = {
        {"first cycle reads both", false, true, 1, 1, "esp"},
        {"settled one kept", false, true, 0, 1, "esp"},
        {"rewritten in place, same size", true, true, 1, 1, "fas"},
        {"not used in this cycle", false, false, 0, 1, nullptr},
        {"so read again", false, true, 1, 1, "fas"},
    };
    host::record_io(true);
    for (const cycle_case& c : cases) {
        SCOPED_TRACE(c.step);
        if (c.rewrite) {
            std::string real = d.real("/devices/sd@0");
            std::ifstream in(real);
            std::string text(std::istreambuf_iterator<char>(in), {});
            std::size_t at = text.find("\"esp\"");
            ASSERT_NE(at, std::string::npos);
            text.replace(at, 5, "\"fas\"");
            // Opening for both in and out writes over the file in place; a plain output stream
            // would empty it first. "esp" and "fas" take 5 bytes each with their quotes, so no old
            // bytes are left at the end. The unnamed stream closes at the semicolon, before the
            // cycle starts.
            std::ofstream(real, std::ios::in | std::ios::out) << text;
        }
        // Drops whatever was recorded before this step, so that the counts below belong to its
        // cycle alone.
        host::take_io_record();
        std::string got0;
        {
            host::cycle_scope cycle;
            if (c.open_sd0) got0 = cname("/devices/sd@0");
            EXPECT_EQ(cname("/devices/sd@1"), "none");
        }
        // The record is taken once and kept, because the reads of two devices are counted from it.
        auto ops = host::take_io_record();
        std::size_t r0 = 0, r1 = 0;
        for (const host::io_op& op : ops) {
            if (op.kind != host::io_op::kind_t::read) continue;
            r0 += op.target == "/devices/sd@0";
            r1 += op.target == "/devices/sd@1";
        }
        EXPECT_EQ(r0, c.reads0);
        EXPECT_EQ(r1, c.reads1);
        // A null name marks the step that leaves sd@0 closed. There is then nothing to compare,
        // and got0 is still empty.
        if (c.cname0) {
            EXPECT_EQ(got0, c.cname0);
        }
    }
    host::record_io(false);
    host::detail::advance_file_clock(0);
}

// Each directory has a file called "here", and its size tells which one a relative lookup reached:
// 2 bytes for "a\n", 3 for "bb\n". An answer remembered by the bare name alone would give the
// first size again after the change of directory.
TEST(HostStorage, RelativePathsFollowEveryDirectoryChangeWithinACycle) {
    domain d;
    d.file("/a/here", "a\n").file("/b/here", "bb\n").use();
    host::cycle_scope cycle;
    int saved = host::open("/a", O_RDONLY);
    ASSERT_GE(saved, 0);
    struct ::stat sb;
    char buf[64];
    // /a comes twice, so a directory that is returned to is checked as well as one that is entered
    // for the first time.
    for (const char* dir : {"/a", "/b", "/a"}) {
        ASSERT_EQ(host::chdir(dir), 0);
        ASSERT_EQ(host::stat("here", &sb), 0);
        EXPECT_EQ(sb.st_size, dir[1] == 'a' ? 2 : 3) << dir;
        ASSERT_NE(host::getcwd(buf, sizeof buf), nullptr);
        EXPECT_STREQ(buf, dir);
    }
    ASSERT_EQ(host::chdir("/b"), 0);
    ASSERT_EQ(host::fchdir(saved), 0);
    ASSERT_NE(host::getcwd(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "/a");
    ASSERT_EQ(host::stat("here", &sb), 0);
    EXPECT_EQ(sb.st_size, 2);
    ASSERT_EQ(host::chdir(".."), 0);
    ASSERT_NE(host::getcwd(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "/");
    host::close(saved);
}

// The working directory's path is the one the lookup really reached, links or not.
TEST(HostStorage, WorkingDirectoryPathsThroughLinksAndDots) {
    domain d;
    d.file("/a/sub/x", "x\n").file("/b/here", "bb\n");
    // /l leads to /a and /b/deep leads to /a/sub, so the parent of the place reached differs from
    // what the text of the path suggests.
    d.link("/l", "a").link("/b/deep", "../a/sub").use();
    const struct {
        const char* from;
        const char* to;
        const char* cwd;
    } cases[] = {
        {"/", "/l", "/a"},
        {"/", "/b/../a/./sub/", "/a/sub"},
        {"/", "/../../b", "/b"},
        {"/b", "deep", "/a/sub"},
        {"/b", "deep/..", "/a"},  // ".." after a link climbs from where the link led
        {"/b", "./deep/../../b", "/b"},
        {"/a/sub", "../../l/sub/..", "/a"},
    };
    host::cycle_scope cycle;
    char buf[64];
    // Traced for "./deep/../../b" from /b: deep leads to /a/sub, the first ".." climbs to /a, the
    // second to the root, and b then gives /b. In "/../../b" the climbs start at the root and stay
    // there.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " then " + c.to);
        ASSERT_EQ(host::chdir(c.from), 0);
        ASSERT_EQ(host::chdir(c.to), 0);
        ASSERT_NE(host::getcwd(buf, sizeof buf), nullptr);
        EXPECT_STREQ(buf, c.cwd);
        struct ::stat sb;
        EXPECT_EQ(host::stat("..", &sb), 0);
        // Back to it from elsewhere through a descriptor.
        int here = host::open(".", O_RDONLY);
        ASSERT_GE(here, 0);
        // The step to /b comes in between so that, for the cases that ended elsewhere, getcwd is
        // right only if fchdir really moved back.
        ASSERT_EQ(host::chdir("/b"), 0);
        ASSERT_EQ(host::fchdir(here), 0);
        host::close(here);
        ASSERT_NE(host::getcwd(buf, sizeof buf), nullptr);
        EXPECT_STREQ(buf, c.cwd);
    }
    ASSERT_EQ(host::chdir("/b"), 0);
    int up = host::open("deep/..", O_RDONLY);  // a link on the way: not where it looks
    ASSERT_GE(up, 0);
    ASSERT_EQ(host::chdir("/"), 0);
    ASSERT_EQ(host::fchdir(up), 0);
    host::close(up);
    ASSERT_NE(host::getcwd(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "/a");
}

// Within a cycle a name is looked up once for stat, lstat and readlink together; the next
// cycle, or a file the cycle writes, looks again.
TEST(HostStorage, LookupsWithinACycleAnswerStatLstatAndReadlinkAlike) {
    domain d;
    d.device("/devices/st@4,0:bn", {{"kind", "tape"}});
    d.file("/devices/plain", "ab");
    d.link("/dev/rmt/0bn", "../../devices/st@4,0:bn").use();
    char text[64];
    // The link leads to the tape in the first cycle and to the plain file in the second, because
    // it is changed at the end of the first. The inner loop asks twice, so an answer that was
    // remembered has to equal the one first found.
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        host::cycle_scope scope;
        for (int again = 0; again < 2; ++again) {
            struct ::stat sb;
            ASSERT_EQ(host::stat("/dev/rmt/0bn", &sb), 0);
            EXPECT_TRUE(cycle == 0 ? S_ISCHR(sb.st_mode) : S_ISREG(sb.st_mode));
            ASSERT_EQ(host::lstat("/dev/rmt/0bn", &sb), 0);
            EXPECT_TRUE(S_ISLNK(sb.st_mode));
            ssize_t n = host::readlink("/dev/rmt/0bn", text, sizeof text);
            const std::string want = cycle == 0 ? "../../devices/st@4,0:bn" : "../../devices/plain";
            ASSERT_EQ(n, static_cast<ssize_t>(want.size()));
            EXPECT_EQ(std::string(text, static_cast<std::size_t>(n)), want);
            // This comes after the target was read in full, so a text that is already known still
            // has to be cut to the buffer of the call at hand.
            EXPECT_EQ(host::readlink("/dev/rmt/0bn", text, 5), 5);  // cut short, no NUL
            EXPECT_EQ(std::string(text, 5), "../..");
            ASSERT_EQ(host::lstat("/devices/st@4,0:bn", &sb), 0);
            EXPECT_TRUE(S_ISCHR(sb.st_mode));
            errno = 0;
            EXPECT_EQ(host::readlink("/devices/st@4,0:bn", text, sizeof text), -1);
            EXPECT_EQ(errno, EINVAL);
        }
        if (cycle == 0) {
            // Between the cycles the link is pointed elsewhere.
            std::string real = d.real("/dev/rmt/0bn");
            // The plain system calls on the real path go round the host layer. That is how the
            // link can change without the running cycle hearing of it.
            ASSERT_EQ(::unlink(real.c_str()), 0);
            ASSERT_EQ(::symlink("../../devices/plain", real.c_str()), 0);
            struct ::stat sb;
            ASSERT_EQ(host::stat("/dev/rmt/0bn", &sb), 0);  // still this cycle's answer
            EXPECT_TRUE(S_ISCHR(sb.st_mode));
        } else {
            struct ::stat sb;
            ASSERT_EQ(host::stat("/dev/rmt/0bn", &sb), 0);
            EXPECT_TRUE(S_ISREG(sb.st_mode));
            EXPECT_EQ(sb.st_size, 2);
            // This change goes through host::open, unlike the exchange of the link above. The
            // cycle therefore has to drop what it knew at once: the size goes from 2 to 0 although
            // the cycle has not ended.
            int fd = host::open("/devices/plain", O_WRONLY | O_TRUNC);
            ASSERT_GE(fd, 0);
            host::close(fd);
            ASSERT_EQ(host::stat("/dev/rmt/0bn", &sb), 0);
            EXPECT_EQ(sb.st_size, 0);  // the cycle's own write is seen
        }
    }
}

TEST(HostStorage, VolumeManagementNamesFromTheManifest) {
    domain d;
    // No file is created under /dev/rdsk here, so the directory is made by hand; the chdir further
    // down needs it to exist.
    fs::create_directories(d.real("/dev/rdsk"));
    d.manifest({{"volmgt", {{"/dev/rdsk/c0t6d0s2", "cdrom0"}, {"/dev/rdsk/c0t5d0s2", 3}}}});
    d.use();
    struct {
        const char* path;
        const char* name;  // nullptr: none
    } cases[] = {
        {"/dev/rdsk/c0t6d0s2", "cdrom0"},
        {"/dev/rdsk/c0t6d0s0", nullptr},
        {"/dev/rdsk/c0t5d0s2", nullptr},  // not a text
        {"c0t6d0s2", nullptr},            // relative, from "/"
    };
    for (const auto& c : cases) {
        char* name = host::volmgt_symname(c.path);
        EXPECT_EQ(name ? std::string(name) : "<none>", c.name ? c.name : "<none>") << c.path;
        std::free(name);
    }
    // From "/" this same name meant /c0t6d0s2 and had no entry. From /dev/rdsk it completes to the
    // path that the manifest lists.
    ASSERT_EQ(host::chdir("/dev/rdsk"), 0);
    char* name = host::volmgt_symname("c0t6d0s2");  // relative to the working directory
    EXPECT_STREQ(name, "cdrom0");
    std::free(name);

    // A second domain takes over as the root, so the name known from the first manifest must not
    // be found any more.
    domain none;
    none.use();  // no manifest at all
    EXPECT_EQ(host::volmgt_symname("/dev/rdsk/c0t6d0s2"), nullptr);
}

// The names are created out of order and come back sorted by byte value: digits before capitals,
// capitals before small letters. Numbers inside a name do not count as numbers, so c0t10d0s2
// stands before c0t2d0s2, since '1' is less than '2'.
TEST(HostStorage, ListingsComeInNameOrder) {
    domain d;
    const char* names[] = {"c1t0d0s2", "c0t10d0s2", "0bn", "c0t2d0s2", "a", "B"};
    for (const char* n : names) d.file(std::string("/dev/rdsk/") + n, "");
    d.use();
    host::dir* dir = host::opendir("/dev/rdsk");
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> seen;
    while (struct ::dirent* e = host::readdir(dir)) seen.push_back(e->d_name);
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "0bn", "B", "a", "c0t10d0s2", "c0t2d0s2",
                                              "c1t0d0s2"}));
    EXPECT_EQ(host::readdir(dir), nullptr);
    EXPECT_EQ(host::closedir(dir), 0);
    // The closed handle is passed on purpose. At the end of a listing readdir gives a null pointer
    // too, so it is EBADF that tells a closed listing from one that has run out.
    EXPECT_EQ(host::readdir(dir), nullptr);
    EXPECT_EQ(errno, EBADF);

    // A listing open while the root changes answers nothing more, and still closes.
    dir = host::opendir("/dev/rdsk");
    ASSERT_NE(host::readdir(dir), nullptr);
    // The root is set to the directory it already was, so it is the act of setting it that ends
    // the listing, not a different tree. closedir still answers 0, and a reader's clean-up works
    // as usual.
    host::set_root(d.root());
    EXPECT_EQ(host::readdir(dir), nullptr);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(host::closedir(dir), 0);
}

// The kernel's directory records hold only as much of a name as it needs; a listing large
// enough to fill the reader's buffer to its end shows a copy that reads past a record (the
// sanitizer build reports it). Every name comes back whole and in order.
TEST(HostStorage, LargeListingsKeepEveryName) {
    domain d;
    std::vector<std::string> names;
    // The tail of i % 7 x's varies the length of the names, so the records differ in size and end
    // at changing places in the buffer. For example, 2999 % 7 is 3, which gives "c2999xxx".
    for (int i = 0; i < 3000; ++i)
        names.push_back("c" + std::to_string(i) + std::string(i % 7, 'x'));
    for (const std::string& n : names) d.file("/dev/rdsk/" + n, "");
    d.use();
    // The expected names are sorted by bytes, the order that the layer promises, and the two dot
    // entries are put in front afterwards.
    std::sort(names.begin(), names.end());
    names.insert(names.begin(), {".", ".."});
    host::dir* dir = host::opendir("/dev/rdsk");
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> seen;
    while (struct ::dirent* e = host::readdir(dir)) seen.push_back(e->d_name);
    EXPECT_EQ(host::closedir(dir), 0);
    EXPECT_EQ(seen, names);
}

// Faults are looked up by directory and then by call. /dev/rdsk also has one for closedir, which
// cannot show as long as its opendir fails; the second manifest at the end clears the way to it.
TEST(HostStorage, DirectoryFaultSwitches) {
    domain d;
    fs::create_directories(d.real("/dev/rdsk"));
    fs::create_directories(d.real("/work"));
    d.link("/dev/disks", "rdsk");
    d.manifest({{"directory_faults",
                 {{"/dev/rdsk", {{"opendir", "EACCES"}, {"closedir", "EIO"}}},
                  {"/work", {{"fchdir", "ENOTDIR"}, {"opendir", "ELOOP"}}}}}});
    d.use();
    errno = 0;
    EXPECT_EQ(host::opendir("/dev/rdsk"), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(host::opendir("/dev/disks"), nullptr);  // after links
    EXPECT_EQ(errno, EACCES);
    // ELOOP exists as an errno, but it is not among the names that the switch knows, so the open
    // fails with EIO in its place.
    EXPECT_EQ(host::opendir("/work"), nullptr);  // an unknown name gives EIO
    EXPECT_EQ(errno, EIO);

    int fd = host::open("/work", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(host::fchdir(fd), -1);
    EXPECT_EQ(errno, ENOTDIR);
    host::close(fd);
    EXPECT_EQ(host::chdir("/work"), 0);  // chdir is not switched

    // A null takes the opendir fault away, while the closedir fault given earlier still holds. So
    // this call changes the manifest that is there and does not start a new one.
    d.manifest({{"directory_faults", {{"/dev/rdsk", {{"opendir", nullptr}}}}}});
    host::dir* dir = host::opendir("/dev/rdsk");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(host::closedir(dir), -1);
    EXPECT_EQ(errno, EIO);
}

}  // namespace
