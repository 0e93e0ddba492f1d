// Reports (prefix, system error text, newline rules, literal arguments), assertions and the
// fatal unwind, and the allocation helpers.
#include "control/diag.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"

namespace {

// Each test starts with a known program name, an empty captured log and errno 0, then calls the
// reporting or allocation helpers and compares the log text, errno and return value. These three
// are process-wide state, so loops that check reports clear the log before each case.
class Diag : public ::testing::Test {
protected:
    void SetUp() override {
        setprogname("tallydzephr1D");
        clear_log();
        errno = 0;
    }
    // Reports carry no prefix while progname is empty, so tests outside this fixture that run in
    // the same process see bare text.
    void TearDown() override { progname.clear(); }
};

// Level and text of every line logged.
std::vector<std::pair<std::string, std::string>> lines() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : logged()) out.emplace_back(l.level, l.text);
    return out;
}

// Taken from strerror so that the expected texts follow the platform's wording.
const std::string enoent = std::strerror(ENOENT);

// With errno set, the system text goes after the formatted message, even past its newline, so
// "cannot open %s\n" yields two lines. With errno 0, a newline is added only if missing, but an
// empty format gets none. The argument "50%d done %s" must come out literally, not be formatted
// again.
TEST_F(Diag, ErrorAppendsSystemText) {
    struct {
        const char* prog;
        int err;
        const char* format;
        const char* arg;
        std::string text;
    } cases[] = {
        {"tallydzephr1D", ENOENT, "cannot open %s\n", "/etc/hosts",
         "tallydzephr1D: cannot open /etc/hosts\n: " + enoent + "\n"},
        {"tallydzephr1D", ENOENT, "cannot open %s", "/etc/hosts",
         "tallydzephr1D: cannot open /etc/hosts: " + enoent + "\n"},
        {"tallydzephr1D", 0, "cannot open %s\n", "/etc/hosts",
         "tallydzephr1D: cannot open /etc/hosts\n"},
        {"tallydzephr1D", 0, "cannot open %s", "/etc/hosts",
         "tallydzephr1D: cannot open /etc/hosts\n"},
        {"tallydzephr1D", 0, "%s", "50%d done %s", "tallydzephr1D: 50%d done %s\n"},
        {"tallydzephr1D", 0, "", "unused", "tallydzephr1D: "},
        {"tallydzephr1D", ENOENT, "", "unused", "tallydzephr1D: : " + enoent + "\n"},
        {"", ENOENT, "x %s", "y", "x y: " + enoent + "\n"},
        {"", 0, "x %s", "y", "x y\n"},
    };
    for (const auto& c : cases) {
        progname = c.prog;
        clear_log();
        // Set last, so that the preparation above cannot disturb it.
        errno = c.err;
        EXPECT_EQ(_error(c.format, c.arg), 1);
        EXPECT_EQ(errno, 0) << c.format;
        // Comparing the whole list also proves that a report with an inner newline is logged as
        // one entry.
        EXPECT_EQ(lines(), (std::vector<std::pair<std::string, std::string>>{{"error", c.text}}))
            << c.format;
    }
}

TEST_F(Diag, Error2LeavesErrnoAndEndsInOneNewline) {
    struct {
        int err;
        const char* format;
        std::string text;
    } cases[] = {
        {0, "bad entry %s\n", "tallydzephr1D: bad entry sd(3)\n"},
        {0, "bad entry %s", "tallydzephr1D: bad entry sd(3)\n"},
        {ENOENT, "bad entry %s\n", "tallydzephr1D: bad entry sd(3)\n"},
        {ENOENT, "bad entry %s", "tallydzephr1D: bad entry sd(3)\n"},
        {0, "%s%%", "tallydzephr1D: sd(3)%\n"},
    };
    for (const auto& c : cases) {
        clear_log();
        errno = c.err;
        EXPECT_EQ(_error2(c.format, "sd(3)"), 1);
        EXPECT_EQ(errno, c.err) << c.format;
        EXPECT_EQ(log_text(), c.text) << c.format;
    }
}

// A null format logs not even the prefix, unlike an empty one, yet errno is treated as usual:
// _error clears it and _error2 keeps it.
TEST_F(Diag, NullFormatReportsNothing) {
    const char* none = nullptr;
    errno = ENOENT;
    EXPECT_EQ(_error(none, 0), 1);
    EXPECT_EQ(errno, 0);
    errno = ENOENT;
    EXPECT_EQ(_error2(none, 0), 1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(logged().empty());
}

// A report cut to a fixed buffer would lose its tail and the closing newline.
TEST_F(Diag, LongReportIsWhole) {
    const std::string name(3000, 'q');
    _error2("%s", name.c_str());
    EXPECT_EQ(log_text(), "tallydzephr1D: " + name + "\n");
}

TEST_F(Diag, AssertionReportsAndUnwinds) {
    try {
        assfail("dnp", "devtree_subr", 285);
        // Reached only if assfail returns; FAIL then leaves the test at once.
        FAIL() << "assfail returned";
    } catch (const fatal_error& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(log_text(), "tallydzephr1D: Assertion failed [dnp], devtree_subr, line 285\n");

    clear_log();
    tallyd_assert(true, "htp", "hash", 1);
    EXPECT_TRUE(logged().empty());
    EXPECT_THROW(tallyd_assert(false, "htp", "hash", 7), fatal_error);
    EXPECT_EQ(log_text(), "tallydzephr1D: Assertion failed [htp], hash, line 7\n");
}

// Two different values show that the status is passed through and not fixed at 1.
TEST_F(Diag, DoExitCarriesStatus) {
    for (int status : {1, 3}) {
        try {
            do_exit(status);
            FAIL() << "do_exit returned";
        } catch (const fatal_error& e) {
            EXPECT_EQ(e.status, status);
        }
    }
    EXPECT_TRUE(logged().empty());
}

TEST_F(Diag, CallocOverflowIsFatal) {
    // The product wraps to SIZE_MAX - 3, still far too large to allocate, so failure must surface
    // as a throw, not as a null result.
    EXPECT_THROW(cfcalloc(SIZE_MAX / 2, 4), fatal_error);
    EXPECT_EQ(log_text(), "tallydzephr1D: calloc: " + std::string(std::strerror(ENOMEM)) + "\n");
}

TEST_F(Diag, StringCopies) {
    EXPECT_EQ(cfstrdup(nullptr), nullptr);
    EXPECT_EQ(cfstrndup(nullptr, 4), nullptr);
    const char* text = "sbus(1f)";
    char* copy = cfstrdup(text);
    // The copy is a separate block that the caller releases with free.
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    std::free(copy);
    struct {
        const char* text;
        std::size_t length;
        const char* copy;
    } cases[] = {{"abcdef", 3, "abc"}, {"abcdef", 6, "abcdef"}, {"abcdef", 0, ""}, {"ab", 5, "ab"}};
    // The length is only an upper limit: "ab" with 5 stops at its terminator, and length 0 gives
    // an empty string, not null.
    for (const auto& c : cases) {
        char* p = cfstrndup(c.text, c.length);
        EXPECT_STREQ(p, c.copy) << c.text << " " << c.length;
        std::free(p);
    }
    EXPECT_TRUE(logged().empty());
}

TEST_F(Diag, CallocZeroes) {
    // Leave a dirty block behind for the allocator to hand out again.
    auto* dirty = static_cast<unsigned char*>(std::malloc(12));
    std::memset(dirty, 0xA5, 12);
    std::free(dirty);
    // 3 x 4 asks for the same 12 bytes just freed, which makes reuse of the dirty block likely.
    auto* p = static_cast<unsigned char*>(cfcalloc(3, 4));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(p, p + 12), std::vector<unsigned char>(12, 0));
    std::free(p);
    // The C library may return null for a zero size; these helpers must not.
    void* none = cfcalloc(0, 4);
    EXPECT_NE(none, nullptr);
    std::free(none);
    void* m = cfmalloc(0);
    EXPECT_NE(m, nullptr);
    std::free(m);
}

TEST_F(Diag, BzeroAcrossLengthsAndAlignments) {
    alignas(8) unsigned char buf[96];
    for (std::size_t offset = 0; offset < 9; offset++) {
        // Lengths sit on and around multiples of 8 and 16. The furthest region ends at 8 + 80 =
        // 88, leaving bytes of the 96 to reveal an overrun.
        for (std::size_t length : {0, 1, 7, 8, 15, 16, 17, 23, 24, 31, 33, 64, 80}) {
            std::memset(buf, 0xA5, sizeof buf);
            EXPECT_EQ(cfbzero(buf + offset, length), buf + offset);
            for (std::size_t i = 0; i < sizeof buf; i++) {
                bool inside = i >= offset && i < offset + length;
                ASSERT_EQ(buf[i], inside ? 0 : 0xA5)
                    << "offset " << offset << " length " << length << " byte " << i;
            }
        }
    }
}

TEST_F(Diag, SetProgname) {
    struct {
        const char* path;
        const char* name;
    } cases[] = {{"/usr/lib/tallydzephr1D", "tallydzephr1D"},
                 {"tallydzephr1D", "tallydzephr1D"},
                 {"lib/", ""},
                 {"/", ""}};
    for (const auto& c : cases) {
        // Compares pointers: the argument itself is returned, not the shortened name.
        EXPECT_EQ(setprogname(c.path), c.path);
        EXPECT_EQ(progname, c.name) << c.path;
    }
    progname.clear();
    _error2("bare");
    EXPECT_EQ(log_text(), "bare\n");
}

}  // namespace
