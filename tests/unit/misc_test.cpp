// Name order, type-word matching, key builders, whole-file reading with its retry and
// unchanged shortcut, and /dev link resolution with the working directory kept.
#include "core/misc.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "control/diag.h"
#include "domain_builder.h"
#include "host/host.h"
#include "log_capture.h"

namespace {

// Reduces a comparison result to -1, 0 or 1: for -8 it is 0 - 1, that is -1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(StrNumCmp, Order) {
    // The exact result is checked, not just its sign. Where numbers meet, it is their difference:
    // 2 - 10 gives -8, and -1 - 1 gives -2 for "a-1" and "a1". Elsewhere it is the difference of
    // the first unlike characters, with the end of the text counting as 0. In "x-1" against "x-a"
    // the scan stops at the minus sign, and '-' - '-' gives 0; the other way round it goes on to
    // 'a' - '1'.
    struct {
        const char *a, *b;
        int result;
    } cases[] = {
        {"disk(2)", "disk(10)", -8},
        {"cpu-unit(12)", "cpu-unit(3)", 9},
        {"abc", "abd", -1},
        {"a01", "a1", 0},
        {"a1b", "a01c", -1},  // equal numbers: the comparison goes on after both
        {"x-2", "x-1", -1},   // a minus sign before a digit makes the number negative
        {"a-1", "a1", -2},
        {"a5", "ab", '5' - 'b'},  // a number against a non-number: by its first character
        {"sd", "sd(0)", -'('},
        {"", "", 0},
        {"same", "same", 0},
        {"a\xC8", "ab", -56 - 'b'},  // signed bytes
        // Only a's side decides whether the prefix scan stops at a minus sign, so the
        // order is not symmetric here: sorting must tolerate it.
        {"x-1", "x-a", 0},
        {"x-a", "x-1", 'a' - '1'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strnumcmp(c.a, c.b), c.result) << c.a << " " << c.b;
        // The copy has the same text at another address, so the result must come from the
        // characters. The single pointer compared with itself below covers the other case.
        std::string copy = c.a;
        EXPECT_EQ(sign(strnumcmp(copy.c_str(), c.a)), 0) << c.a;
    }
    const char* text = "pci(1f)";
    EXPECT_EQ(strnumcmp(text, text), 0);
}

// Only the sign is checked, as the true differences do not fit an int. Cut to 32 bits, 3000000000
// would become -1294967296 and sort before 0. The last two pairs overflow 64 bits as well:
// wrapped, -9223372036854775807 - 9223372036854775807 would give 2, with the wrong sign.
TEST(StrNumCmp, NumbersBeyondIntKeepTheirOrder) {
    struct {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"n3000000000", "n0", 1},
        {"n0", "n3000000000", -1},
        {"n-9223372036854775807", "n9223372036854775807", -1},
        {"n9223372036854775807", "n-9223372036854775807", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(sign(strnumcmp(c.a, c.b)), c.sign) << c.a << " " << c.b;
}

TEST(StrInList, WholeWordOrInstance) {
    // The null pointer ends the list; there is no separate length.
    const char* const list[] = {"sd", "ssd", "st", nullptr};
    struct {
        const char* name;
        const char* found;
    } cases[] = {
        {"ssd(0)", list[1]}, {"sd", list[0]},  {"sd(3)", list[0]}, {"st", list[2]},
        {"s", nullptr},      {"sdx", nullptr}, {"", nullptr},      {"ssdd", nullptr},
    };
    // Pointers are compared here, not texts: the result has to be the list's own entry. A word
    // matches when the name ends after it or goes on with "(", so "ssd(0)" finds ssd, while "sdx"
    // and "ssdd" find nothing.
    for (const auto& c : cases) EXPECT_EQ(strinlist(list, c.name), c.found) << c.name;
    const char* const empty[] = {nullptr};
    EXPECT_EQ(strinlist(empty, "sd"), nullptr);
    // An empty word follows the same rule: it matches "" and "(1)", where nothing stands before
    // the parenthesis, but not "sd".
    const char* const blank[] = {"", nullptr};
    EXPECT_EQ(strinlist(blank, ""), blank[0]);
    EXPECT_EQ(strinlist(blank, "(1)"), blank[0]);
    EXPECT_EQ(strinlist(blank, "sd"), nullptr);
}

TEST(Builders, Texts) {
    // Longer than a customary fixed name buffer, to show that the builders do not cut their
    // result.
    const std::string long_name(300, 'n');
    // The keys join name and first number directly and put "+" between further numbers. A minus
    // sign is kept, so slot with 0, -1 and 12 gives "slot0+-1+12".
    struct {
        std::string got, want;
    } cases[] = {
        {itoa(0), "0"},
        {itoa(-12), "-12"},
        {itoa(2147483647), "2147483647"},
        {makekey_ni("sd", 3), "sd3"},
        {makekey_ni("sd", -1), "sd-1"},
        {makekey_nii("dimm", 1, 2), "dimm1+2"},
        {makekey_niii("slot", 0, -1, 12), "slot0+-1+12"},
        {make_devname("cpu-unit", "12"), "cpu-unit(12)"},
        {make_devname("sbus", "1f"), "sbus(1f)"},
        {make_devname(long_name, "7"), long_name + "(7)"},
        {makekey_ni(long_name, 1), long_name + "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // Results are values: a later call leaves an earlier one alone.
    std::string first = make_devname("cpu-unit", "12");
    std::string second = make_devname("dimm", "2.1.3");
    EXPECT_EQ(first, "cpu-unit(12)");
    EXPECT_EQ(second, "dimm(2.1.3)");
}

TEST(Builders, ReplaceChars) {
    // A writable array, because the replacement is done in place. Both forms return what they were
    // given, the pointer here and a reference for the string below, so calls can be nested.
    char text[] = "a,b,,c";
    EXPECT_EQ(replace_chars(text, ',', '.'), text);
    EXPECT_STREQ(text, "a.b..c");
    std::string s = "/pci@1f,0/ebus";
    EXPECT_EQ(&replace_chars(s, '/', '.'), &s);
    EXPECT_EQ(s, ".pci@1f,0.ebus");
    // A character that does not occur leaves the text as it was.
    EXPECT_EQ(replace_chars(s, 'x', 'y'), ".pci@1f,0.ebus");
}

class ReadFile : public ::testing::Test {
protected:
    void SetUp() override {
        d.use();
        // The list of sleeps belongs to the host layer and outlives a test, so it is emptied
        // before the tests here compare it exactly.
        host::clear_slept();
    }
    domain d;
};

TEST_F(ReadFile, ReadsTextSizeLinesAndTime) {
    // Lines are counted by newline characters, so text without one has 0 lines. The last content
    // is built with an explicit length of 4, as the string would otherwise end at the null byte;
    // size and line count must go past that byte.
    struct {
        std::string content;
        int lines;
    } cases[] = {{"a\nb\n", 2}, {"no newline", 0}, {"", 0}, {std::string("x\0y\n", 4), 1}};
    for (const auto& c : cases) {
        d.file("/etc/data", c.content);
        // A new record each round, so no earlier read can make the file look unchanged.
        file_data rec;
        EXPECT_EQ(read_file("/etc/data", &rec), static_cast<int>(c.content.size()));
        EXPECT_EQ(rec.fd_text, c.content);
        EXPECT_EQ(rec.fd_size, static_cast<int>(c.content.size()));
        EXPECT_EQ(rec.fd_lines, c.lines);
        struct ::stat sb;
        ASSERT_EQ(host::stat("/etc/data", &sb), 0);
        EXPECT_EQ(rec.fd_mtime, sb.st_mtime);
    }
    EXPECT_TRUE(host::slept().empty());
}

TEST_F(ReadFile, FileIsReadAgainWhenItChangesInAnyWay) {
    namespace fs = std::filesystem;
    // Has to be in effect for the -2 results below: a file written a moment ago is read again even
    // if nothing changed, as the next test shows.
    settled_files settled;
    d.file("/etc/path_to_inst", "one\n");
    file_data rec;
    ASSERT_EQ(read_file("/etc/path_to_inst", &rec), 4);
    // -2 means unchanged, and the record keeps its text; otherwise the result is the size, 4 bytes
    // for "one\n".
    EXPECT_EQ(read_file("/etc/path_to_inst", &rec), -2);  // unchanged
    EXPECT_EQ(rec.fd_text, "one\n");

    // Rewritten with the same size and its time put back (a backup restored): read again.
    auto when = fs::last_write_time(d.real("/etc/path_to_inst"));
    d.file("/etc/path_to_inst", "two\n");
    // Set after the write, which would itself renew the time. The new time is five seconds before
    // the recorded one, so a check for a newer time would miss the change, and so would the size,
    // still 4.
    fs::last_write_time(d.real("/etc/path_to_inst"), when - std::chrono::seconds(5));
    EXPECT_EQ(read_file("/etc/path_to_inst", &rec), 4);
    EXPECT_EQ(rec.fd_text, "two\n");
    EXPECT_EQ(read_file("/etc/path_to_inst", &rec), -2);

    // Another file renamed into its place, with the same size and times.
    fs::copy_file(d.real("/etc/path_to_inst"), d.real("/etc/copy"));
    // Size, text and modification time now equal what the record holds, so the file that is
    // renamed into place must be told apart by something else.
    fs::last_write_time(d.real("/etc/copy"), when - std::chrono::seconds(5));
    fs::rename(d.real("/etc/copy"), d.real("/etc/path_to_inst"));
    EXPECT_EQ(read_file("/etc/path_to_inst", &rec), 4);
}

TEST_F(ReadFile, TimesUnderTwoSecondsOldDoNotTellAFileUnchanged) {
    d.file("/etc/path_to_inst", "one\n");
    file_data rec;
    ASSERT_EQ(read_file("/etc/path_to_inst", &rec), 4);
    EXPECT_EQ(read_file("/etc/path_to_inst", &rec), 4);  // just written: it may change unseen
    // Created only here, so that the two reads above meet a fresh file. The record they left was
    // taken while the file could still change, so it takes one more full read before -2 can be
    // given: 4, 4, 4, -2.
    settled_files settled;
    EXPECT_EQ(read_file("/etc/path_to_inst", &rec), 4);  // read once more, now settled
    EXPECT_EQ(read_file("/etc/path_to_inst", &rec), -2);
}

TEST_F(ReadFile, MissingFileRetriesSixTimes) {
    file_data rec;
    rec.fd_text = "kept";
    EXPECT_EQ(read_file("/etc/missing", &rec), -1);
    // Six attempts have five waits between them, each a second longer than the last, 15 seconds in
    // total. There is no wait after the final failure, and the record keeps its old text.
    EXPECT_EQ(host::slept(), (std::vector<unsigned>{1, 2, 3, 4, 5}));
    EXPECT_EQ(rec.fd_text, "kept");
}

TEST_F(ReadFile, OpenThatSucceedsLateStopsSleeping) {
    // Opens fail twice, then the file opens; it is a device, so reading it fails.
    d.device("/dev/busy", {{"kind", "disk"}, {"eagain_count", 2}});
    file_data rec;
    EXPECT_EQ(read_file("/dev/busy", &rec), -1);
    // Two failed opens cost waits of 1 and 2 seconds and the third open succeeds. The failing read
    // after it is not retried: it gives -1 with no further sleep.
    EXPECT_EQ(host::slept(), (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(rec.fd_size, 0);
}

class PhysicalName : public ::testing::Test {
protected:
    void SetUp() override {
        // Log lines begin with the program name, so it is fixed here for the exact comparisons.
        setprogname("tallydzephr1D");
        clear_log();
        d.file("/devices/sbus@1f,0/esp@0,800000/sd@3,0:c,raw", "")
            .link("/dev/rdsk/c0t3d0s2", "../../devices/sbus@1f,0/esp@0,800000/sd@3,0:c,raw")
            .file("/dev/rdsk/plain", "")
            .link("/dev/rdsk/dangling", "../../devices/sbus@1f,0/gone@0:a")
            .file("/devices/pseudo/clone@0:le", "")
            .link("/dev/term/a", "../net/le0")
            .link("/dev/net/le0", "../../devices/pseudo/clone@0:le")
            .link("/dev/rdsk/near", "plain")
            .file("/etc/real:x", "")
            .link("/dev/outside", "../etc/real:x")
            .file("/devices/whole", "")
            .link("/dev/nominor", "/devices/whole")
            .link("/dev/rdsk/loop", "loop")
            .file("/home/.keep", "")
            .use();
        // The tests start in a directory unrelated to /dev, so a working directory that was not
        // restored shows up. The .keep file above makes /home exist.
        ASSERT_EQ(host::chdir("/home"), 0);
    }
    std::string cwd() {
        char buf[256];
        return host::getcwd(buf, sizeof buf) ? buf : "<none>";
    }
    domain d;
};

TEST_F(PhysicalName, ResolvesLinksAndKeepsTheDirectory) {
    // Taken from the system instead of spelled out, so the expected log follows the platform's
    // wording.
    const std::string enoent = std::strerror(ENOENT);
    // A relative link counts from its own directory: from /dev/rdsk, "../../devices/..." leads to
    // /devices. The leading /devices and the part from the colon are then removed, so
    // "/devices/pseudo/clone@0:le" gives "/pseudo/clone@0". Outside /devices just the colon part
    // goes. An unresolved path gives an empty name, and the link to itself must end that way too.
    // Of these cases, only the directory that cannot be entered is logged.
    struct {
        const char* path;
        std::string name, log;
    } cases[] = {
        {"/dev/rdsk/c0t3d0s2", "/sbus@1f,0/esp@0,800000/sd@3,0", ""},
        {"/dev/term/a", "/pseudo/clone@0", ""},     // two links
        {"/dev/rdsk/near", "/dev/rdsk/plain", ""},  // link text without "/"
        {"/dev/outside", "/etc/real", ""},          // not below /devices
        {"/dev/nominor", "/whole", ""},             // absolute link, no minor name
        {"/dev/rdsk/plain", "", ""},                // not a link
        {"/dev/rdsk/dangling", "", ""},
        {"/dev/rdsk/loop", "", ""},
        {"/dev/rdsk/absent", "", ""},
        {"/nodir/c0t0d0s0", "", "tallydzephr1D: cannot chdir() to /nodir: " + enoent + "\n"},
    };
    for (const auto& c : cases) {
        clear_log();
        EXPECT_EQ(get_physical_name(c.path), c.name) << c.path;
        EXPECT_EQ(log_text(), c.log) << c.path;
        // Checked for the failing paths as well, since they too must return to the starting
        // directory.
        EXPECT_EQ(cwd(), "/home") << c.path;
    }
}

TEST_F(PhysicalName, LongLinkTextIsNotCut) {
    std::string deep = "/devices";
    // Ten pieces of 37 characters and thirty of 38, with "/devices" in front, make 1518. The
    // length comes from many short components, so no single file name gets too long for the file
    // system.
    for (int i = 0; i < 40; i++)
        deep += "/pci@" + std::to_string(i) + ",123456789012345678901234567890";
    d.file(deep + "/sd@0,0:a,raw", "").link("/dev/rdsk/deep", deep + "/sd@0,0:a,raw");
    EXPECT_GT(deep.size(), 1024u);
    // substr(8) drops "/devices", which is eight characters long.
    EXPECT_EQ(get_physical_name("/dev/rdsk/deep"), deep.substr(8) + "/sd@0,0");
    EXPECT_EQ(cwd(), "/home");
}

TEST_F(PhysicalName, CurrentDirectoryGone) {
    std::filesystem::create_directories(d.real("/tmp/gone"));
    // The directory must be entered before it is removed; the process then stands in a directory
    // that has no name any more.
    ASSERT_EQ(host::chdir("/tmp/gone"), 0);
    std::filesystem::remove(d.real("/tmp/gone"));
    // This path resolves in the first test. Here the result is empty because the current directory
    // cannot be opened, and without it there would be no way back.
    EXPECT_EQ(get_physical_name("/dev/rdsk/c0t3d0s2"), "");
    EXPECT_EQ(log_text(), "tallydzephr1D: open() of current directory failed: " +
                              std::string(std::strerror(ENOENT)) + "\n");
}

}  // namespace
