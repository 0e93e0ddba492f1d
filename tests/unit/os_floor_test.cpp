// The OS-level floor's trace reader and replay (bench/os_floor.h): a small strace section
// with what real traces hold (paths with commas in descriptor decorations, /proc/self/fd,
// a descriptor held from before, calls that are not replayed) read and issued again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "os_floor.h"

namespace {

namespace fs = std::filesystem;

struct scratch {
    fs::path dir = fs::temp_directory_path() / ("os-floor-" + std::to_string(::getpid()));
    scratch() {
        fs::remove_all(dir);
        fs::create_directories(dir / "root" / "sbus@1,0");
        std::ofstream(dir / "root" / "sbus@1,0" / "sd@0,0:c,raw") << "ab\n";
    }
    ~scratch() { fs::remove_all(dir); }
    std::string trace(const std::string& root) {
        const std::string f = root + "/sbus@1,0/sd@0,0:c,raw";
        const std::string pad = "7    ";  // strace pads a pid shorter than five digits
        std::string text =
            "7 openat2(3<" + root + ">, \"/x\", {flags=0x280000, resolve=0x12}, 24) = 4<" + root + "/x>\n"
            "7 faccessat(-100</tmp>, \"/@tallyd-floor/steady/begin\", 0) = -1 ENOENT (No such file or directory)\n"
            "7 openat2(3<" + root + ">, \"/sbus@1,0/sd@0,0:c,raw\", {flags=0x280000, resolve=0x12}, 24) = 4<" + f + ">\n"
            + pad + "newfstatat(4<" + f + ">, \"\", {st_mode=0100644, st_size=3, ...}, 0x1000) = 0\n"
            + pad + "openat(-100</tmp>, \"/proc/self/fd/4\", 0x80800) = 5<" + f + ">\n"
            + pad + "read(5<" + f + ">, \"ab\\n\", 8192) = 3\n"
            "7 brk(0x55d0c0de0000)               = 0x55d0c0de0000\n"
            + pad + "close(5<" + f + ">) = 0\n"
            "7 close(4<" + f + ">) = 0\n"
            "7 openat2(3<" + root + ">, \"/missing\", {flags=0x2a0000, resolve=0x12}, 24) = -1 ENOENT (No such file or directory)\n"
            "7 faccessat(-100</tmp>, \"/@tallyd-floor/steady/end\", 0) = -1 ENOENT (No such file or directory)\n";
        fs::path p = dir / "trace";
        std::ofstream(p) << text;
        return p.string();
    }
};

TEST(OsFloor, ASectionIsReadAndReplayedAsTraced) {
    scratch s;
    const std::string root = (s.dir / "root").string();
    osfloor::plan p = osfloor::read_trace(s.trace(root), "steady");
    ASSERT_EQ(p.calls.size(), 7u);
    EXPECT_EQ(p.traced, 8u);
    EXPECT_EQ(p.left.at("brk"), 1u);
    ASSERT_EQ(p.held.size(), 1u);  // the root, open before the section
    EXPECT_EQ(p.held.at(3), root);
    EXPECT_EQ(p.calls[0].path, "/sbus@1,0/sd@0,0:c,raw");
    EXPECT_EQ(p.calls[0].ret_fd, 4);
    EXPECT_EQ(p.calls[2].self_fd, 4);
    EXPECT_EQ(p.calls[3].a, 8192);
    EXPECT_TRUE(p.calls[6].failed);
    osfloor::replayer r(p);
    EXPECT_EQ(r.run(), 0u);
    EXPECT_EQ(r.run(), 0u);  // again: every descriptor it made is closed
    EXPECT_NE(osfloor::summary(p).find("not replayed: 1 brk"), std::string::npos);
}

TEST(OsFloor, ACallThatComesOutOtherwiseIsCountedAndAMissingSectionRefused) {
    scratch s;
    const std::string root = (s.dir / "root").string();
    const std::string trace = s.trace(root);
    fs::remove(s.dir / "root" / "sbus@1,0" / "sd@0,0:c,raw");
    osfloor::plan p = osfloor::read_trace(trace, "steady");
    osfloor::replayer r(p);
    // The open fails, and with it the five calls on what it would have made.
    EXPECT_EQ(r.run(), 6u);
    EXPECT_THROW(osfloor::read_trace(trace, "first"), std::runtime_error);
    EXPECT_THROW(osfloor::read_trace((s.dir / "none").string(), "steady"), std::runtime_error);
}

}  // namespace
