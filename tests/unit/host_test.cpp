// The host layer over a domain snapshot: containment, file services, the working directory,
// device node files, sysinfo and the manifest, time and sleep, the resolver, and the
// firmware property device.
#include "host/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control/diag.h"
#include "domain_builder.h"
#include "host/snapshot.h"
#include "log_capture.h"
#include "platform/pdevinfo.h"

namespace {

namespace fs = std::filesystem;

// An err of 0 means that the open worked, even when the text is empty; the tests look at err to
// tell an empty file from a missing one.
struct outcome {
    std::string text;
    int err = 0;
};

// The errno kept is that of the open. A read that fails ends the loop just as the end of the file
// does, so tests that look for a failing read call host::read themselves.
outcome read_target(const char* path) {
    int fd = host::open(path, O_RDONLY);
    if (fd < 0) return {"", errno};
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = host::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    host::close(fd);
    return {text, 0};
}

// File type of stat/lstat, or the errno it failed with (as a negative number).
long type_of(int (*fn)(const char*, struct ::stat*), const char* path) {
    struct ::stat sb;
    // One number carries both answers: the file type bits are positive, and a failure is the
    // negated errno. -ENOENT can therefore stand in a table next to S_IFREG without being taken
    // for a type.
    if (fn(path, &sb) != 0) return -errno;
    return static_cast<long>(sb.st_mode & S_IFMT);
}

std::string readlink_of(const char* path) {
    char buf[256];
    // readlink adds no NUL, so the string is made from the length it returned. A failure becomes a
    // text such as "errno 22", which lets a table hold expected targets and expected errors in one
    // column.
    ssize_t n = host::readlink(path, buf, sizeof buf);
    if (n < 0) return "errno " + std::to_string(errno);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string cwd() {
    char buf[256];
    // A failure becomes a text that starts with "errno". The expected directories start with a
    // slash, so it cannot pass for one of them.
    return host::getcwd(buf, sizeof buf) ? buf : "errno " + std::to_string(errno);
}

// ---------------------------------------------------------------- containment

// Every containment test runs against both resolvers: the kernel's (openat2) and the one in
// user space that serves where openat2 is missing or refused.
class HostContainment : public ::testing::TestWithParam<bool> {
protected:
    // The choice of resolver is a setting of the whole layer. TearDown sets it back to false, or
    // later tests in the same process would go on with the user-space resolver.
    void SetUp() override { host::detail::use_user_resolver(GetParam()); }
    void TearDown() override { host::detail::use_user_resolver(false); }
};

// Both values run each parameterised test of this fixture twice. The lambda makes "kernel" or
// "user_space" part of the test's name, where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Resolvers, HostContainment, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "user_space" : "kernel");
                         });

// Most cases come with and without the snapshot's own /etc/passwd. The ones without it matter
// most: the machine that runs the test normally has such a file, so a path that got out of the
// root would be read with success and not end in ENOENT.
TEST_P(HostContainment, PathsAndLinksStayInsideTheRoot) {
    struct tc {
        const char* name;
        const char* link_at;  // nullptr: no link
        const char* link_text;
        bool has_passwd;  // the snapshot's own /etc/passwd
        const char* open;
        const char* text;  // expected content, or nullptr for ENOENT
    };
    const tc cases[] = {
        {"absolute link", "/dev/abs", "/etc/passwd", true, "/dev/abs", "snapshot passwd\n"},
        {"absolute link, none inside", "/dev/abs", "/etc/passwd", false, "/dev/abs", nullptr},
        {"dot-dot above the root", nullptr, nullptr, true, "/../../../../../../etc/passwd",
         "snapshot passwd\n"},
        {"dot-dot, none inside", nullptr, nullptr, false, "/../../../../../../etc/passwd", nullptr},
        {"relative link climbing out", "/dev/up", "../../../../../../../../etc/passwd", true,
         "/dev/up", "snapshot passwd\n"},
        {"relative link, none inside", "/dev/up", "../../../../../../../../etc/passwd", false,
         "/dev/up", nullptr},
        {"absolute link to a directory", "/dev/etc", "/etc", true, "/dev/etc/passwd",
         "snapshot passwd\n"},
        {"relative path from the root", nullptr, nullptr, true, "../etc/passwd",
         "snapshot passwd\n"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        domain d;
        // The empty file makes /dev exist in each case, whether or not the case puts a link there.
        d.file("/dev/.keep", "");
        if (c.has_passwd) d.file("/etc/passwd", "snapshot passwd\n");
        if (c.link_at) d.link(c.link_at, c.link_text);
        d.use();
        outcome o = read_target(c.open);
        if (c.text) {
            EXPECT_EQ(o.err, 0);
            EXPECT_EQ(o.text, c.text);
        } else {
            EXPECT_EQ(o.err, ENOENT);
        }
    }
}

TEST_P(HostContainment, LinkToTheSnapshotsRealPathIsNotFollowedOut) {
    domain d;
    d.file("/etc/passwd", "snapshot passwd\n");
    // The real location of the snapshot means nothing inside it.
    d.link("/dev/real", d.real("/etc/passwd")).use();
    // The file does exist at the link's target on the real machine, so a lookup that left the root
    // would succeed and give err 0. Taken from the snapshot's root, the same path leads nowhere.
    EXPECT_EQ(read_target("/dev/real").err, ENOENT);
}

TEST_P(HostContainment, ChdirAboveTheRootStaysAtTheRoot) {
    domain d;
    d.file("/etc/passwd", "snapshot passwd\n").use();
    for (const char* up : {"..", "/..", "../../..", "/etc/../../.."}) {
        SCOPED_TRACE(up);
        // Each round starts from /etc, so a chdir that answers 0 but moves nowhere is noticed.
        ASSERT_EQ(host::chdir("/etc"), 0);
        ASSERT_EQ(host::chdir(up), 0);
        EXPECT_EQ(cwd(), "/");
        // A relative read shows that lookups really start at the root, and that it is not just the
        // text from getcwd that says so.
        EXPECT_EQ(read_target("etc/passwd").text, "snapshot passwd\n");
    }
}

TEST_P(HostContainment, DirectoriesAndTextFilesOpenInsideTheRoot) {
    domain d;
    d.file("/dev/rdsk/c0t1d0s2", "").file("/dev/rdsk/c0t0d0s0", "");
    d.file("/etc/hcphostname", "  hcp-a  \n").link("/dev/outside", "/usr").use();

    host::dir* dp = host::opendir("/dev/rdsk");
    ASSERT_NE(dp, nullptr);
    // A set is enough here: the test asks which names come back, not in what order.
    std::set<std::string> names;
    while (struct ::dirent* e = host::readdir(dp)) names.insert(e->d_name);
    EXPECT_EQ(host::closedir(dp), 0);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "c0t0d0s0", "c0t1d0s2"}));

    errno = 0;
    // The link points to /usr, which this snapshot does not have. A /usr on the real machine would
    // open, so ENOENT shows that the link was followed inside the root.
    EXPECT_EQ(host::opendir("/dev/outside"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    std::FILE* f = host::fopen("/etc/hcphostname", "r");
    ASSERT_NE(f, nullptr);
    char word[81] = {};
    // The file has blanks around the name; %80s skips those in front and stops at those behind. 80
    // characters and the NUL fit the 81 bytes of the buffer.
    EXPECT_EQ(std::fscanf(f, "%80s", word), 1);
    std::fclose(f);
    EXPECT_STREQ(word, "hcp-a");

    // Each of these modes could write. The same file has just been read with success, so EINVAL
    // comes from the mode and not from the file.
    for (const char* mode : {"w", "r+", "a"}) {
        SCOPED_TRACE(mode);
        errno = 0;
        EXPECT_EQ(host::fopen("/etc/hcphostname", mode), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_P(HostContainment, LinkLoopsChainsAndTypes) {
    domain d;
    d.file("/etc/passwd", "snapshot passwd\n");
    d.link("/loop/a", "b").link("/loop/b", "/loop/a");
    // A chain of 40 links resolves; one more is too many, as the kernel counts.
    d.link("/chain/l0", "/etc/passwd");
    // Each link points to the one before it, and l0 points to the file. Opening l39 passes the 40
    // links from l39 down to l0, which is still allowed; l40 passes 41 and gives ELOOP.
    for (int i = 1; i <= 40; ++i)
        d.link("/chain/l" + std::to_string(i), "l" + std::to_string(i - 1));
    d.link("/dev/tofile", "/etc/passwd").link("/dev/todir", "../etc/");
    d.use();
    EXPECT_EQ(read_target("/loop/a").err, ELOOP);
    EXPECT_EQ(read_target("/chain/l39").text, "snapshot passwd\n");
    EXPECT_EQ(read_target("/chain/l40").err, ELOOP);
    // A slash at the end asks for a directory, so a regular file answers ENOTDIR. The same has to
    // hold when a link stands in between, as with /dev/tofile/.
    EXPECT_EQ(read_target("/etc/passwd/").err, ENOTDIR);
    EXPECT_EQ(read_target("/etc/passwd/x").err, ENOTDIR);
    EXPECT_EQ(read_target("/dev/tofile/").err, ENOTDIR);
    EXPECT_EQ(read_target("/dev/todir/passwd").text, "snapshot passwd\n");
    // /dev/todir leads to /etc, so the first ".." gives the root and the next two stay there.
    // Going by the text alone would climb from /dev, not from /etc.
    EXPECT_EQ(read_target("/dev/todir/../../../etc/passwd").text, "snapshot passwd\n");
    // O_NOFOLLOW refuses a link as the last part of the path. ELOOP is the answer that Linux gives
    // for it, although there is no loop.
    EXPECT_EQ(host::open("/dev/tofile", O_RDONLY | O_NOFOLLOW), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(type_of(host::lstat, "/dev/todir"), static_cast<long>(S_IFLNK));
    EXPECT_EQ(type_of(host::stat, "/dev/todir"), static_cast<long>(S_IFDIR));
    ASSERT_EQ(host::chdir("/dev/todir"), 0);
    EXPECT_EQ(cwd(), "/etc");
    EXPECT_EQ(read_target("passwd").text, "snapshot passwd\n");
}

// Where openat2 answers ENOSYS (old kernels, valgrind) or EPERM (a sandbox's filter), the
// layer turns to the user-space resolver by itself. A child process installs such a filter.
TEST(HostResolverFallback, OpenatTwoMissingOrRefused) {
    // A seccomp filter cannot be taken off again, so it goes into a forked child. The parent
    // learns the result from the exit status: 0 for success, 1 for a wrong answer, 2 when the
    // filter could not be installed.
    for (int answer : {ENOSYS, EPERM}) {
        SCOPED_TRACE(answer);
        domain d;
        d.file("/etc/passwd", "snapshot passwd\n").link("/dev/abs", "/etc/passwd");
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The filter loads the number of the system call and compares it with openat2. A match
            // goes on to the next instruction, which returns the chosen errno without running the
            // call; anything else jumps over that one to the line that allows it.
            struct sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(answer)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
            // PR_SET_NO_NEW_PRIVS has to come first, since without it the kernel lets only a
            // privileged process install a filter.
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
                ::_exit(2);
            // The root is set with the filter already in place, so the lookups that follow meet an
            // openat2 that fails.
            host::set_root(d.root());
            outcome o = read_target("/dev/abs");
            // The resolver is asked about after the first read, because it is a refused call that
            // makes the layer change over. The child leaves through _exit, which runs no
            // destructors or exit handlers and so leaves alone what belongs to the parent.
            bool ok = o.err == 0 && o.text == "snapshot passwd\n" &&
                      host::detail::using_user_resolver() &&
                      read_target("/../../etc/passwd").text == "snapshot passwd\n";
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child ended by a signal has no exit code. This is checked first so that the next line
        // does not read one out of an unrelated status.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// ---------------------------------------------------------------- stat, lstat, readlink

TEST(HostFiles, StatLstatReadlinkOnLinksFilesAndDevices) {
    domain d;
    d.device("/devices/sbus@1f,0/sd@3,0:a,raw", {{"kind", "disk"}});
    // The permission bits are set on the real file and looked for again below, next to S_ISCHR.
    // The layer may change the type that is reported, but it has to pass on the file's own
    // permissions.
    fs::permissions(d.real("/devices/sbus@1f,0/sd@3,0:a,raw"), fs::perms(0640));
    d.link("/dev/rdsk/c0t3d0s0", "../../devices/sbus@1f,0/sd@3,0:a,raw");
    d.link("/dev/rdsk/dangling", "../../devices/none");
    d.link("/dev/abs", "/etc/plain");
    d.file("/etc/plain", "text\n");
    // Three JSON files that do not describe a device: an object without a kind, a list around an
    // object that has one, and a text cut short. The table expects each to stay a regular file.
    d.file("/etc/data.json", R"({"name": "no kind"})");
    d.file("/etc/list.json", R"([{"kind": "disk"}])");
    d.file("/etc/broken.json", R"({"kind": "disk")");
    d.use();

    const long lnk = S_IFLNK, reg = S_IFREG, chr = S_IFCHR, dir = S_IFDIR;
    // These are written the way readlink_of reports failures: EINVAL for something that exists but
    // is no link, ENOENT for a path that is not there.
    const std::string einval = "errno " + std::to_string(EINVAL);
    const std::string enoent = "errno " + std::to_string(ENOENT);
    struct tc {
        const char* path;
        long stat_type;  // negative: -errno
        long lstat_type;
        std::string link;
    };
    const tc cases[] = {
        {"/dev/rdsk/c0t3d0s0", chr, lnk, "../../devices/sbus@1f,0/sd@3,0:a,raw"},
        {"/devices/sbus@1f,0/sd@3,0:a,raw", chr, chr, einval},
        {"/dev/rdsk/dangling", -ENOENT, lnk, "../../devices/none"},
        {"/dev/abs", reg, lnk, "/etc/plain"},
        {"/etc/plain", reg, reg, einval},
        {"/etc/data.json", reg, reg, einval},
        {"/etc/list.json", reg, reg, einval},
        {"/etc/broken.json", reg, reg, einval},
        {"/dev/rdsk", dir, dir, einval},
        {"/dev/rdsk/", dir, dir, einval},
        {"/", dir, dir, einval},
        {"/nothing", -ENOENT, -ENOENT, enoent},
        {"/nothing/deeper", -ENOENT, -ENOENT, enoent},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(type_of(host::stat, c.path), c.stat_type);
        EXPECT_EQ(type_of(host::lstat, c.path), c.lstat_type);
        EXPECT_EQ(readlink_of(c.path), c.link);
    }

    struct ::stat sb;
    ASSERT_EQ(host::stat("/dev/rdsk/c0t3d0s0", &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    int fd = host::open("/dev/rdsk/c0t3d0s0", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(host::fstat(fd, &sb), 0);
    EXPECT_TRUE(S_ISCHR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    host::close(fd);
    fd = host::open("/etc/plain", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(host::fstat(fd, &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    host::close(fd);
}

TEST(HostFiles, PathNamesTheRealFile) {
    domain d;
    d.file("/devices/pseudo/dr@0:slot0", "").use();
    // The snapshot has no /etc/hosts, and the answer is a path all the same: the name is worked
    // out without looking for the file. A relative name is completed with the target's working
    // directory, as the second check shows.
    EXPECT_EQ(host::path("/etc/hosts"), d.root() + "/etc/hosts");
    ASSERT_EQ(host::chdir("/devices/pseudo"), 0);
    EXPECT_EQ(host::path("dr@0:slot0"), d.root() + "/devices/pseudo/dr@0:slot0");
}

TEST(HostFiles, RootComesFromTheEnvironmentWhenFirstNeeded) {
    domain d;
    const char* was = std::getenv("TALLYD_ROOT");
    // The value is copied before setenv runs, as the text behind the getenv pointer may change
    // with it. After that, was only tells whether there was a value to put back.
    const std::string saved = was ? was : "";
    ::setenv("TALLYD_ROOT", d.root().c_str(), 1);
    // The reset makes the layer forget its root, so the next call that needs one looks at the
    // environment again. With the variable gone, the root is "/".
    host::reset();
    EXPECT_EQ(host::root(), d.root());
    ::unsetenv("TALLYD_ROOT");
    host::reset();
    EXPECT_EQ(host::root(), "/");
    if (was) ::setenv("TALLYD_ROOT", saved.c_str(), 1);
}

TEST_P(HostContainment, RootReplacedAtItsPathIsTakenAtTheNextCycle) {
    domain d;
    d.file("/etc/which", "first\n").file("/dev/rmt/note", "first\n").use();
    host::detail::use_user_resolver(GetParam());
    ASSERT_EQ(host::chdir("/dev/rmt"), 0);
    EXPECT_EQ(read_target("note").text, "first\n");

    // A copy renamed into place, the old one moved aside: the next cycle reads the copy,
    // the working directory found again in it.
    const std::string old = d.root() + ".old";
    fs::copy(d.root(), d.root() + ".new", fs::copy_options::recursive);
    std::ofstream(d.root() + ".new/etc/which") << "second\n";
    std::ofstream(d.root() + ".new/dev/rmt/note") << "second\n";
    // The copy is finished under another name and then renamed, so a half-made tree is never at
    // the path. The old tree lives on as ".old" with "first" in its files, so a layer that still
    // held on to it would be found out by what it reads.
    fs::rename(d.root(), old);
    fs::rename(d.root() + ".new", d.root());
    {
        host::cycle_scope cycle;
        EXPECT_EQ(read_target("/etc/which").text, "second\n");
        EXPECT_EQ(read_target("note").text, "second\n");
        char buf[64];
        EXPECT_STREQ(host::getcwd(buf, sizeof buf), "/dev/rmt");
    }

    // Nothing at the path: that cycle's lookups fail, also once a copy is back within it.
    fs::rename(d.root(), d.root() + ".gone");
    {
        // This cycle starts with nothing at the root's path. The old tree is put back inside it,
        // and the second read still has to fail, so that one cycle does not mix two states of the
        // root.
        host::cycle_scope cycle;
        EXPECT_EQ(read_target("/etc/which").err, ENOENT);
        fs::rename(old, d.root());
        EXPECT_EQ(read_target("/etc/which").err, ENOENT);
    }
    {
        host::cycle_scope cycle;
        EXPECT_EQ(read_target("/etc/which").text, "first\n");
        EXPECT_EQ(read_target("note").text, "first\n");
    }
    // This tree was renamed to a place next to the root, not inside it, so the test removes it
    // itself.
    fs::remove_all(d.root() + ".gone");
}

TEST(HostFiles, RelativeRootIsTakenFromTheDirectoryItWasSetIn) {
    domain d;
    d.file("/etc/which", "here\n").use();
    const fs::path was = fs::current_path();
    fs::current_path(fs::path(d.root()).parent_path());
    // The root is given as a bare directory name, and the process then moves to "/". A layer that
    // kept the bare name would look for it there; host::root has to give the full path already.
    host::set_root(fs::path(d.root()).filename().string());
    fs::current_path("/");
    EXPECT_EQ(host::root(), d.root());
    {
        host::cycle_scope cycle;
        EXPECT_EQ(read_target("/etc/which").text, "here\n");
    }
    // The process's working directory is shared with the other tests, so it is put back.
    fs::current_path(was);
}

TEST(HostFiles, SetRootClosesWhatTheLayerHolds) {
    domain d;
    d.file("/etc/plain", "text\n").file("/dev/rdsk/x", "").use();
    int fd = host::open("/etc/plain", O_RDONLY);
    ASSERT_GE(fd, 0);
    host::dir* dp = host::opendir("/dev/rdsk");
    ASSERT_NE(dp, nullptr);
    d.use();
    // fcntl asks the kernel about the number directly, which shows that the descriptor is really
    // closed. The checks after it show that the layer has dropped its own entry as well.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(host::close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(host::readdir(dp), nullptr);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(host::closedir(dp), 0);
}

// ---------------------------------------------------------------- special files, sizes

// A FIFO (whose blocking open would wait for a writer for ever) or a socket in place of a
// file the library reads.
void make_special(const std::string& real, bool fifo) {
    // The function returns void because gtest's ASSERT macros need that. A failed one leaves just
    // this function, and the test that called it goes on.
    fs::create_directories(fs::path(real).parent_path());
    std::error_code ec;
    // mkfifo and bind both fail on a path that is taken, so the old file has to go. The form with
    // an error code does not throw; a file that could not be removed shows in the call that
    // follows.
    fs::remove(real, ec);
    if (fifo) {
        ASSERT_EQ(::mkfifo(real.c_str(), 0644), 0) << real;
        return;
    }
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The size must be less than the array, not equal to it, since strcpy also stores the NUL.
    ASSERT_LT(real.size(), sizeof addr.sun_path) << real;
    std::strcpy(addr.sun_path, real.c_str());
    // The bind creates the socket's file, which stays when the descriptor is closed. What is left
    // is a socket in the file system with nobody behind it.
    ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0) << real;
    ::close(s);
}

// A sparse file of `size` bytes: costs no disk.
void make_sized(const std::string& real, off_t size) {
    fs::create_directories(fs::path(real).parent_path());
    // The stream creates the file, or empties one that is there. truncate then only sets the
    // length, and the bytes never written read as zeros.
    std::ofstream(real).close();
    ASSERT_EQ(::truncate(real.c_str(), size), 0);
}

long sysinfo_errno() {
    char buf[64];
    // sysinfo answers out of /snapshot.json, so asking for the machine name tells whether the
    // manifest can be used.
    return host::sysinfo(host::SI_MACHINE, buf, sizeof buf) < 0 ? errno : 0;
}

int fopen_errno(const char* path) {
    std::FILE* f = host::fopen(path, "r");
    if (f == nullptr) return errno;
    std::fclose(f);
    return 0;
}

// Special files are refused without being opened, and so is every file over the limit:
// the manifest reads as missing, the other files fail to open. Nothing waits, nothing reads
// a file to its end.
TEST(HostSpecialFiles, RefusedWhereverTheLibraryReads) {
    struct target {
        const char* path;
        std::function<int()> outcome;  // 0: usable
        // -1 means that the answer depends on what took the file's place; it is worked out just
        // before the check.
        int refused;                   // what a special file or an oversized file gives
    };
    const std::vector<target> targets = {
        {"/snapshot.json", sysinfo_errno, EINVAL},
        {"/etc/hosts", [] { return host::gethostbyname("hcp-a") ? 0 : ENOENT; }, ENOENT},
        {"/etc/hcphostname", [] { return fopen_errno("/etc/hcphostname"); }, -1},
        {"/dev/bootnode",
         [] {
             int fd = host::open("/dev/bootnode", O_RDONLY);
             if (fd < 0) return errno;
             host::close(fd);
             return 0;
         },
         -1},
        {"/dev/bootnode.dtb",
         [] {
             // The tree file is not opened by its own path but through the device that names it.
             // Trouble with it therefore shows as EIO from the device in all three cases, even for
             // size.
             int fd = host::open("/dev/bootnode", O_RDONLY);
             if (fd < 0) return errno;
             host::close(fd);
             return 0;
         },
         EIO},
    };
    const char* const kinds[] = {"fifo", "socket", "oversized"};
    for (const target& t : targets) {
        for (const char* kind : kinds) {
            SCOPED_TRACE(std::string(t.path) + " as " + kind);
            domain d;
            d.supported_identity().file("/etc/hosts", "10.1.2.3 hcp-a\n");
            d.file("/etc/hcphostname", "hcp-a\n");
            d.bootnode("/dts-v1/;\n/ { name = \"root\"; };\n").use();
            // The query has to work first, so that the failure below comes from the exchanged file
            // and not from the setup. It also gives the layer a good answer, which it must not
            // fall back on later.
            ASSERT_EQ(t.outcome(), 0);
            // Between two queries the file turns into something else.
            if (std::strcmp(kind, "oversized") == 0)
                make_sized(d.real(t.path), host::file_size_limit + 1);
            else
                make_special(d.real(t.path), std::strcmp(kind, "fifo") == 0);
            int want = t.refused;
            // A file opened directly gives EFBIG when it is too large and EIO when it is a FIFO or
            // a socket. The manifest, the hosts file and the tree file give one errno for all
            // three.
            if (want == -1) want = std::strcmp(kind, "oversized") == 0 ? EFBIG : EIO;
            EXPECT_EQ(t.outcome(), want);
        }
    }
}

TEST(HostSpecialFiles, SizeLimitIsAnErrorNeverAShorterFile) {
    domain d;
    // The limit itself is still allowed: a file of exactly that size is read whole, and one byte
    // more fails at the open.
    make_sized(d.real("/etc/limit"), host::file_size_limit);
    make_sized(d.real("/etc/over"), host::file_size_limit + 1);
    d.file("/etc/grows", "start\n").use();
    EXPECT_EQ(read_target("/etc/limit").text.size(),
              static_cast<std::size_t>(host::file_size_limit));
    EXPECT_EQ(read_target("/etc/over").err, EFBIG);
    EXPECT_EQ(fopen_errno("/etc/over"), EFBIG);

    // A file that grows past the limit while it is read: the read that crosses it fails.
    int fd = host::open("/etc/grows", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::FILE* f = host::fopen("/etc/grows", "r");
    ASSERT_NE(f, nullptr);
    make_sized(d.real("/etc/grows"), host::file_size_limit + 10);
    std::vector<char> buf(1 << 20);
    ssize_t n = 0;
    std::size_t total = 0;
    while ((n = host::read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::size_t>(n);
    // The loop ends on 0 as well as on -1. Only -1 tells the caller that the text is incomplete; 0
    // would look like a shorter file.
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_LE(total, static_cast<std::size_t>(host::file_size_limit));
    host::close(fd);
    total = 0;
    while (std::size_t got = std::fread(buf.data(), 1, buf.size(), f)) total += got;
    // fread returns a bare count, so at this point an error looks the same as the end of the file;
    // ferror tells them apart.
    EXPECT_TRUE(std::ferror(f));
    EXPECT_LE(total, static_cast<std::size_t>(host::file_size_limit));
    std::fclose(f);

    // Opening a FIFO does not wait for a writer; a directory still opens (for fchdir).
    make_special(d.real("/etc/pipe"), true);
    EXPECT_EQ(read_target("/etc/pipe").err, EIO);
    fd = host::open("/etc", O_RDONLY);
    EXPECT_GE(fd, 0);
    host::close(fd);
}

// ---------------------------------------------------------------- working directory

TEST(HostCwd, GetcwdIsTheTargetPathAfterRelativeLinks) {
    domain d;
    d.file("/devices/pseudo/dr@0:slot0", "slot 0\n");
    d.link("/dev/cfg/pseudo", "../../devices/pseudo");
    d.use();
    // The process's own directory is noted here and compared at the end: host::chdir keeps a
    // directory for the target and does not move the process.
    const fs::path real_cwd = fs::current_path();

    EXPECT_EQ(cwd(), "/");
    ASSERT_EQ(host::chdir("/dev"), 0);
    ASSERT_EQ(host::chdir("cfg"), 0);
    EXPECT_EQ(cwd(), "/dev/cfg");
    // The link leads out of /dev/cfg, and getcwd then names the place that was reached. The ".."
    // that follows climbs from there to /devices, not back to /dev/cfg.
    ASSERT_EQ(host::chdir("pseudo"), 0);
    EXPECT_EQ(cwd(), "/devices/pseudo");
    EXPECT_EQ(read_target("dr@0:slot0").text, "slot 0\n");
    ASSERT_EQ(host::chdir(".."), 0);
    EXPECT_EQ(cwd(), "/devices");

    // Saved with open(".") and restored with fchdir, as the link resolver does.
    int saved = host::open(".", O_RDONLY);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(host::chdir("/dev/cfg"), 0);
    ASSERT_EQ(host::fchdir(saved), 0);
    EXPECT_EQ(cwd(), "/devices");
    host::close(saved);

    EXPECT_EQ(fs::current_path(), real_cwd);
}

TEST(HostCwd, Failures) {
    domain d;
    d.file("/etc/plain", "text\n").file("/devices/pseudo/x", "").use();
    ASSERT_EQ(host::chdir("/devices/pseudo"), 0);

    EXPECT_EQ(host::chdir("/nothing"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(host::chdir("/etc/plain"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // The two failed changes must leave the working directory where it was.
    EXPECT_EQ(cwd(), "/devices/pseudo");

    // "/devices/pseudo" has 15 characters and needs 16 bytes with its NUL, so 8 are too few. The
    // answer is ERANGE, not a path that has been cut.
    char small[8];
    EXPECT_EQ(host::getcwd(small, sizeof small), nullptr);
    EXPECT_EQ(errno, ERANGE);

    int file = host::open("/etc/plain", O_RDONLY);
    ASSERT_GE(file, 0);
    EXPECT_EQ(host::fchdir(file), -1);
    EXPECT_EQ(errno, ENOTDIR);
    host::close(file);
    // The number is used again after the close on purpose. ENOTDIR means that an open descriptor
    // is of the wrong kind, EBADF that there is no such descriptor.
    EXPECT_EQ(host::fchdir(file), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(cwd(), "/devices/pseudo");
}

// ---------------------------------------------------------------- device node files

TEST(HostDevices, OpenFaults) {
    struct tc {
        const char* name;
        nlohmann::json desc;
        std::vector<int> opens;  // errno of each successive open, 0 for success
    };
    // A named errno comes back on each open, as the two ENXIO show. A busy count is used up: 2
    // gives EAGAIN twice, and then the device opens and goes on opening.
    const tc cases[] = {
        {"ENXIO", {{"kind", "disk"}, {"open_errno", "ENXIO"}}, {ENXIO, ENXIO}},
        {"EACCES", {{"kind", "tape"}, {"open_errno", "EACCES"}}, {EACCES}},
        {"EIO", {{"kind", "disk"}, {"open_errno", "EIO"}}, {EIO}},
        {"busy twice", {{"kind", "tape"}, {"eagain_count", 2}}, {EAGAIN, EAGAIN, 0, 0}},
        {"plain", {{"kind", "disk"}}, {0}},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        domain d;
        d.device("/devices/x:a", c.desc).use();
        for (int want : c.opens) {
            int fd = host::open("/devices/x:a", O_RDONLY);
            EXPECT_EQ(fd < 0 ? errno : 0, want);
            if (fd >= 0) host::close(fd);
        }
    }
}

TEST(HostDevices, BusyCountRestartsWithTheRoot) {
    domain d;
    d.device("/dev/rmt/0", {{"kind", "tape"}, {"eagain_count", 1}}).use();
    // In each round the first open fails and the second works. The single EAGAIN is spent in the
    // first round, so the second can begin with a failure only because setting the root starts the
    // count again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(host::open("/dev/rmt/0", O_RDONLY), -1);
        EXPECT_EQ(errno, EAGAIN);
        int fd = host::open("/dev/rmt/0", O_RDONLY);
        EXPECT_GE(fd, 0);
        host::close(fd);
        d.use();
    }
}

TEST(HostDevices, MissingDevicesAndRequestsOnNonDevices) {
    domain d;
    d.file("/etc/plain", "text\n").device("/devices/x:a", {{"kind", "disk"}}).use();
    // With nothing at /dev/bootnode the answer is ENXIO, as for a device that is not there, while
    // a missing disk node gives the plain ENOENT.
    EXPECT_EQ(host::open("/dev/bootnode", O_RDONLY), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(host::open("/dev/rdsk/c0t0d0s0", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);

    int arg = 0;
    int plain = host::open("/etc/plain", O_RDONLY);
    ASSERT_GE(plain, 0);
    // The request is tried on three kinds of descriptor: a regular file and a disk both give
    // ENOTTY, a closed number gives EBADF.
    EXPECT_EQ(host::ioctl(plain, host::BNODEGETCONS, &arg), -1);
    EXPECT_EQ(errno, ENOTTY);
    host::close(plain);
    EXPECT_EQ(host::ioctl(plain, host::BNODEGETCONS, &arg), -1);
    EXPECT_EQ(errno, EBADF);

    int disk = host::open("/devices/x:a", O_RDONLY);
    ASSERT_GE(disk, 0);
    EXPECT_EQ(host::ioctl(disk, host::BNODEGETCONS, &arg), -1);
    EXPECT_EQ(errno, ENOTTY);
    host::close(disk);
}

// ---------------------------------------------------------------- sysinfo and the manifest

TEST(HostSysinfo, EachRequestAnswersItsKey) {
    domain d;
    d.supported_identity().use();
    struct tc {
        int command;
        const char* answer;
    };
    const tc cases[] = {
        {host::SI_SYSNAME, "UNIX_SV"},      {host::SI_HOSTNAME, "demo-domain-a"},
        {host::SI_RELEASE, "5.8"},          {host::SI_VERSION, "Generic_demo"},
        {host::SI_MACHINE, "zephr1"},       {host::SI_ARCHITECTURE, "zarv9"},
        {host::SI_HW_SERIAL, "2170000001"}, {host::SI_PLATFORM, "QRVX,Corvane-Frame-9000"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.command);
        char buf[256];
        // The return value counts the NUL as well, so "5.8" gives 4.
        EXPECT_EQ(host::sysinfo(c.command, buf, sizeof buf),
                  static_cast<long>(std::strlen(c.answer)) + 1);
        EXPECT_STREQ(buf, c.answer);
    }
    char buf[256];
    EXPECT_EQ(host::sysinfo(99, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(HostSysinfo, AnswersAreCutToTheBuffer) {
    domain d;
    d.sysinfo("hostname", "demo-domain-a").use();
    struct tc {
        long count;
        const char* text;  // what the buffer holds afterwards
    };
    // The answer is 14 in each case, 13 characters and the NUL, which is how a caller sees that
    // its buffer was too small. A buffer of 13 holds 12 characters and a NUL, "demo-domain-"; one
    // of 1 holds just the NUL; with 0 not even that is written.
    const tc cases[] = {
        {256, "demo-domain-a"}, {14, "demo-domain-a"}, {13, "demo-domain-"}, {5, "demo"}, {1, ""},
        {0, "untouched"}};
    for (const tc& c : cases) {
        SCOPED_TRACE(c.count);
        char buf[256] = "untouched";
        EXPECT_EQ(host::sysinfo(host::SI_HOSTNAME, buf, c.count), 14);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(HostSysinfo, Failures) {
    struct tc {
        const char* name;
        const char* manifest;  // nullptr: no snapshot.json
        int err;
    };
    // The first five errno names come back as they are. Each of the other rows ends in EINVAL: a
    // name that is not known, a missing key, a value that is no text, and a manifest that is
    // absent or cannot be parsed.
    const tc cases[] = {
        {"EINVAL", R"({"sysinfo": {"machine": {"errno": "EINVAL"}}})", EINVAL},
        {"EFAULT", R"({"sysinfo": {"machine": {"errno": "EFAULT"}}})", EFAULT},
        {"ENOSYS", R"({"sysinfo": {"machine": {"errno": "ENOSYS"}}})", ENOSYS},
        {"EPERM", R"({"sysinfo": {"machine": {"errno": "EPERM"}}})", EPERM},
        {"EIO", R"({"sysinfo": {"machine": {"errno": "EIO"}}})", EIO},
        {"unknown errno name", R"({"sysinfo": {"machine": {"errno": "EWHAT"}}})", EINVAL},
        {"missing key", R"({"sysinfo": {"hostname": "h"}})", EINVAL},
        {"no sysinfo", R"({"time": 5})", EINVAL},
        {"not a text", R"({"sysinfo": {"machine": 5}})", EINVAL},
        {"no manifest", nullptr, EINVAL},
        {"not JSON", "{\"sysinfo\": ", EINVAL},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        domain d;
        if (c.manifest) d.file("/snapshot.json", c.manifest);
        d.use();
        char buf[256];
        errno = 0;
        EXPECT_EQ(host::sysinfo(host::SI_MACHINE, buf, sizeof buf), -1);
        EXPECT_EQ(errno, c.err);
    }
}

TEST(HostSysinfo, UnparsableManifestIsLoggedOncePerContent) {
    struct tc {
        const char* name;
        const char* manifest;
        const char* why;  // the part of the report after the path
    };
    const tc cases[] = {
        {"cut short", "{\"sysinfo\": ", "parse error at line 1, column 13: "},
        {"second line", "{\n  \"time\": 5,\n}", "parse error at line 3, column 1: "},
        {"not an object", "[1, 2]", "not a JSON object; every sysinfo request fails\n"},
        {"number out of range", "{\"time\": 1e3014}", "number overflow"},
    };
    // The log line begins with this name, so it is set to a known value here and cleared at the
    // end for the other tests.
    progname = "tallydzephr1D";
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        domain d;
        d.file("/snapshot.json", c.manifest).use();
        clear_log();
        char buf[256];
        // Two requests fail on the same text, and the log must hold one entry afterwards.
        for (int i = 0; i < 2; ++i) {
            errno = 0;
            EXPECT_EQ(host::sysinfo(host::SI_MACHINE, buf, sizeof buf), -1);
            EXPECT_EQ(errno, EINVAL);
        }
        ASSERT_EQ(logged().size(), 1u);
        EXPECT_EQ(logged()[0].level, "error");
        std::string head =
            "tallydzephr1D: snapshot manifest " + host::path("/snapshot.json") + ": ";
        // rfind with position 0 can match only at the very start, so this asks whether the report
        // begins with the path and the expected reason. The parser's own words after that are left
        // open.
        EXPECT_EQ(logged()[0].text.rfind(head + c.why, 0), 0u) << logged()[0].text;
        EXPECT_EQ(logged()[0].text.back(), '\n');
        // A valid manifest logs nothing; breaking it again is a new report.
        d.file("/snapshot.json", R"({"sysinfo": {"machine": "zephr1"}})");
        EXPECT_GT(host::sysinfo(host::SI_MACHINE, buf, sizeof buf), 0);
        d.file("/snapshot.json", c.manifest);
        EXPECT_EQ(host::sysinfo(host::SI_MACHINE, buf, sizeof buf), -1);
        // The text is the same one that was reported before, but a valid manifest was read in
        // between, so it is reported again.
        EXPECT_EQ(logged().size(), 2u);
    }
    progname.clear();
}

TEST(HostSysinfo, ManifestChangesAreNoticed) {
    domain d;
    d.sysinfo("release", "5.8").use();
    char buf[256];
    ASSERT_GT(host::sysinfo(host::SI_RELEASE, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "5.8");
    // Same size, written at once: the timestamps may not move.
    d.sysinfo("release", "5.9");
    ASSERT_GT(host::sysinfo(host::SI_RELEASE, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "5.9");
    d.sysinfo_fails("release", "EIO");
    EXPECT_EQ(host::sysinfo(host::SI_RELEASE, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EIO);
    std::filesystem::remove(d.real("/snapshot.json"));
    // With the file gone the request fails; the manifest that was read last is not kept as an
    // answer.
    EXPECT_EQ(host::sysinfo(host::SI_RELEASE, buf, sizeof buf), -1);
}

// Whole reads of a target among the operations recorded since record_io(true).
std::size_t whole_reads(const std::vector<host::io_op>& ops, const std::string& target) {
    std::size_t n = 0;
    // A comparison adds 1 when it holds and 0 when not. The list is passed in and not taken from
    // the layer here, so the caller decides when the record is emptied.
    for (const auto& op : ops) n += op.kind == host::io_op::kind_t::slurp && op.target == target;
    return n;
}

TEST(HostSysinfo, ManifestIsReadOncePerCycleAndAgainOnlyWhenReplaced) {
    domain d;
    d.sysinfo("release", "5.8").use();
    char buf[256];
    host::record_io(true);
    {
        host::cycle_scope cycle;
        for (int i = 0; i < 3; ++i) {
            ASSERT_GT(host::sysinfo(host::SI_RELEASE, buf, sizeof buf), 0);
            EXPECT_STREQ(buf, "5.8");
        }
        // Replaced while the cycle runs: the cycle keeps what it read.
        d.sysinfo("release", "5.9");
        ASSERT_GT(host::sysinfo(host::SI_RELEASE, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "5.8");
    }
    // Four requests and a replaced file still come to one read for the whole cycle.
    EXPECT_EQ(whole_reads(host::take_io_record(), "/snapshot.json"), 1u);
    ASSERT_GT(host::sysinfo(host::SI_RELEASE, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "5.9");
    // The same file unchanged: looked at, not read.
    ASSERT_GT(host::sysinfo(host::SI_RELEASE, buf, sizeof buf), 0);
    // The record was emptied above, so the one read counted here is the one that found "5.9"; the
    // request after it added none.
    EXPECT_EQ(whole_reads(host::take_io_record(), "/snapshot.json"), 1u);
    // Replaced twice within one second by texts of the same size, between two looks.
    for (const char* release : {"5.7", "5.6", "5.5"}) {
        d.sysinfo("release", "5.4");
        d.sysinfo("release", release);
        host::cycle_scope cycle;
        ASSERT_GT(host::sysinfo(host::SI_RELEASE, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, release);
    }
    host::record_io(false);
    // Throws away what the last cycles recorded, so that a later test starts with an empty record.
    host::take_io_record();
}

TEST(HostResolver, HostsFileIsReadOncePerCycle) {
    domain d;
    d.file("/etc/hosts", "10.0.0.1 hcp-a\n10.0.0.2 hcp-b hcp-b-alias\n").use();
    host::record_io(true);
    {
        host::cycle_scope cycle;
        ASSERT_NE(host::gethostbyname("hcp-b-alias"), nullptr);
        d.file("/etc/hosts", "10.0.0.9 hcp-a\n");
        struct ::hostent* h = host::gethostbyname("hcp-a");
        ASSERT_NE(h, nullptr);
        struct in_addr want {};
        inet_pton(AF_INET, "10.0.0.1", &want);
        // Both sides are four bytes in network order, as inet_pton writes them and a hostent holds
        // them, so they can be compared as they are. The same bytes then serve for the lookup by
        // address.
        EXPECT_EQ(std::memcmp(h->h_addr_list[0], &want, sizeof want), 0);
        EXPECT_NE(host::gethostbyaddr(&want, sizeof want, AF_INET), nullptr);
    }
    EXPECT_EQ(whole_reads(host::take_io_record(), "/etc/hosts"), 1u);
    // The next cycle (and every lookup outside one) reads the file as it is now.
    EXPECT_EQ(host::gethostbyname("hcp-b"), nullptr);
    ASSERT_NE(host::gethostbyname("hcp-a"), nullptr);
    host::record_io(false);
    // Two lookups outside a cycle make two reads, even though the file did not change between
    // them.
    EXPECT_EQ(whole_reads(host::take_io_record(), "/etc/hosts"), 2u);
}

// ---------------------------------------------------------------- time and sleep

TEST(HostTime, PinnedByTheManifestElseTheClock) {
    domain d;
    d.manifest({{"time", 1767225600}}).use();
    std::time_t out = 0;
    EXPECT_EQ(host::time(&out), 1767225600);
    EXPECT_EQ(out, 1767225600);

    d.manifest({{"time", nullptr}});
    // The clock may tick between two calls, so the answer is held between a reading before it and
    // one after it; asking for equality would fail now and then.
    std::time_t before = ::time(nullptr);
    std::time_t now = host::time(nullptr);
    EXPECT_GE(now, before);
    EXPECT_LE(now, ::time(nullptr));
}

TEST(HostTime, SleepIsRecordedNotSlept) {
    domain d;
    d.use();
    // 0 means that no seconds were left over, as after a full sleep. The seconds asked for are
    // noted in order, and the note is emptied by clear_slept as well as by setting the root.
    EXPECT_EQ(host::sleep(5), 0u);
    EXPECT_EQ(host::sleep(1), 0u);
    EXPECT_EQ(host::slept(), (std::vector<unsigned>{5, 1}));
    host::clear_slept();
    EXPECT_TRUE(host::slept().empty());
    host::sleep(2);
    d.use();
    EXPECT_TRUE(host::slept().empty());
}

// ---------------------------------------------------------------- resolver

TEST(HostResolver, AnswersFromTheSnapshotsHosts) {
    domain d;
    d.file("/etc/hosts",
           "# comment line hcp-a\n"
           "127.0.0.1   localhost loghost\n"
           "::1         hcp-six\n"
           "10.1.2.3    hcp-a hcp-a.example  # service processor\n"
           "10.9.9.9    hcp-a\n"
           "bogus       hcp-bad\n"
           "192.168.7.1 other HCP-Alias\n")
        .use();
    struct tc {
        const char* name;
        const char* addr;  // nullptr: not found
    };
    // hcp-a is on two lines, and the first one answers. "hcp-alias" finds "HCP-Alias", so case
    // does not count. The IPv6 line and the one with a bad address give no host, and words behind
    // a # are not names.
    const tc cases[] = {
        {"hcp-a", "10.1.2.3"},        {"hcp-a.example", "10.1.2.3"}, {"loghost", "127.0.0.1"},
        {"hcp-alias", "192.168.7.1"}, {"hcp-six", nullptr},          {"hcp-bad", nullptr},
        {"comment", nullptr},         {"service", nullptr},          {"nobody", nullptr},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        struct ::hostent* h = host::gethostbyname(c.name);
        if (!c.addr) {
            EXPECT_EQ(h, nullptr);
            // The gethostbyname family reports through h_errno and not through errno, so this is
            // the variable to look at.
            EXPECT_EQ(h_errno, HOST_NOT_FOUND);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->h_addrtype, AF_INET);
        // An IPv4 address has 4 bytes. The list holds that one address and ends with a null
        // pointer, which callers rely on when they step through it.
        EXPECT_EQ(h->h_length, 4);
        ASSERT_NE(h->h_addr_list[0], nullptr);
        EXPECT_EQ(h->h_addr_list[1], nullptr);
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text), c.addr);
    }
}

// Lines end at newlines only, and a line holding a NUL byte is skipped whole: neither glues
// the next line onto it nor ends the file.
TEST(HostResolver, LinesWithNulBytesAreSkipped) {
    using namespace std::string_literals;
    domain d;
    // The suffix s on one piece covers the whole joined literal and keeps its full length. As a
    // plain C string it would end at the first NUL, which is its very first byte, and the file
    // would be empty.
    d.file("/etc/hosts",
           "\0leading nul\n"s
           "10.0.0.1 hcp-a\n"
           "10.0.0.2 hcp-b\0tail\n"
           "10.0.0.3 hcp-c\n"
           "10.0.0.4 hcp-d \0\n"
           "\0\n"
           "10.0.0.5 hcp-e")
        .use();
    // hcp-b and hcp-d are not found although they stand in front of the NUL on their lines. hcp-c
    // shows that the line after such a one is intact, and hcp-e that the last line needs no
    // newline.
    const std::pair<const char*, const char*> cases[] = {
        {"hcp-a", "10.0.0.1"}, {"hcp-b", nullptr}, {"tail", nullptr},
        {"hcp-c", "10.0.0.3"}, {"hcp-d", nullptr}, {"hcp-e", "10.0.0.5"},
    };
    for (const auto& [name, addr] : cases) {
        SCOPED_TRACE(name);
        struct ::hostent* h = host::gethostbyname(name);
        if (!addr) {
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text), addr);
    }
}

TEST(HostResolver, NoHostsFile) {
    domain d;
    d.use();
    // Even localhost is unknown without the file; no name is built in.
    EXPECT_EQ(host::gethostbyname("localhost"), nullptr);
    EXPECT_EQ(h_errno, HOST_NOT_FOUND);
}

// ---------------------------------------------------------------- firmware property device

const char* const small_tree = R"(/dts-v1/;
/ {
    name = "root";
    banner-name = "Corvane";
    v = "0123456789";
    cpu@0 {
        name = "cpu";
        reg = <1 2>;
    };
    mem@1 {
        name = "memory";
        bank@0 { name = "bank"; };
        bank@1 { name = "bank"; size = <0x400>; };
    };
    empty@2 {
    };
    mixed@3 {
        name = "mixed";
        words = /bits/ 16 <0x102 0x304>;
        bytes = [01 02 03];
        strs = "a", "bc";
        cells = <1 2>;
        flag;
    };
};
)";

// The reader's side of the device: one full record, size word reset before each request.
class prom_device {
public:
    explicit prom_device(const char* path = "/dev/bootnode") : rec_(new host::bnode_record) {
        fd_ = host::open(path, O_RDONLY);
        // The errno is kept at once, before another call can change it, and means something only
        // when fd_ is negative. A failed open still gives an object, so tests can ask for the
        // reason; the destructor then has nothing to close.
        err_ = errno;
    }
    ~prom_device() {
        if (fd_ >= 0) host::close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor a second time.
    prom_device(const prom_device&) = delete;
    prom_device& operator=(const prom_device&) = delete;

    int fd() const { return fd_; }
    int open_errno() const { return err_; }
    host::bnode_record& rec() { return *rec_; }
    int request(int code) {
        // The size word works both ways: it offers the room in the data area, and the answer puts
        // its own length there. Without the reset, a request would offer only as much room as the
        // last answer was long.
        rec_->size = host::BNODE_MAXVAL;
        return host::ioctl(fd_, code, rec_.get());
    }
    std::uint32_t id_request(int code, std::uint32_t id) {
        // The id goes in and comes back in the first four bytes of the data area. Clearing the
        // record first removes what an earlier answer left behind, and memcpy moves the number
        // without reading the characters as another type.
        std::memset(rec_.get(), 0, sizeof *rec_);
        std::memcpy(rec_->data, &id, sizeof id);
        EXPECT_EQ(request(code), 0);
        std::uint32_t out;
        std::memcpy(&out, rec_->data, sizeof out);
        return out;
    }
    // An id of 0 means no node: next(0) gives the root, and a result of 0 means that there is no
    // further sibling or no child. The node that comes back also becomes the current one, which
    // props and value then work on.
    std::uint32_t next(std::uint32_t id) { return id_request(host::BNODENEXT, id); }
    std::uint32_t child(std::uint32_t id) { return id_request(host::BNODECHILD, id); }
    // The current node's property names with the lengths the device reported.
    std::vector<std::pair<std::string, std::uint32_t>> props() {
        std::vector<std::pair<std::string, std::uint32_t>> out;
        // The cleared record holds an empty name, which asks for the first property. Each answer
        // leaves its name in the record, and that name is the question for the next one. The loop
        // ends at a size of 0 or at a failed request.
        std::memset(rec_.get(), 0, sizeof *rec_);
        while (request(host::BNODENXTPROP) == 0 && rec_->size != 0)
            out.emplace_back(rec_->data, rec_->size);
        return out;
    }
    std::string value(const char* name) {
        std::memset(rec_.get(), 0, sizeof *rec_);
        // The value comes back in the same area and replaces the name. It is taken by its length,
        // so NUL bytes inside it survive. A property without a value and one that does not exist
        // both give an empty string.
        std::strcpy(rec_->data, name);
        EXPECT_EQ(request(host::BNODEGETPROP), 0);
        return std::string(rec_->data, rec_->size);
    }

private:
    std::unique_ptr<host::bnode_record> rec_;
    int fd_ = -1;
    int err_ = 0;
};

// Pre-order walk as the firmware reader does it: a node's properties right after the request
// that returned it.
std::string walk(prom_device& p, std::uint32_t id, int depth) {
    std::string out;
    for (; id != 0; id = p.next(id)) {
        // The name has to be read before the children are asked for, since that request makes
        // another node the current one. The loop can still go on afterwards, because next is given
        // the id and does not rely on the current node.
        std::string name = p.value("name");
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ') +
               (name.empty() ? "-" : name.substr(0, name.find('\0'))) + "\n";
        out += walk(p, p.child(id), depth + 1);
    }
    return out;
}

TEST(HostBootnode, WalkFollowsChildAndSiblingOrder) {
    domain d;
    d.bootnode(small_tree).use();
    prom_device p;
    ASSERT_GE(p.fd(), 0);
    std::uint32_t root = p.next(0);
    EXPECT_NE(root, 0u);
    EXPECT_EQ(p.next(root), 0u);
    // The walk starts from next(0) once more, because the request before it ran past the last
    // sibling and left no current node to read a name from.
    EXPECT_EQ(walk(p, p.next(0), 0),
              "root\n"
              "  cpu\n"
              "  memory\n"
              "    bank\n"
              "    bank\n"
              "  -\n"
              "  mixed\n");
}

TEST(HostBootnode, PropertiesInTreeOrderWithTheirValues) {
    domain d;
    d.bootnode(small_tree).use();
    prom_device p;
    ASSERT_GE(p.fd(), 0);
    std::uint32_t root = p.next(0);
    using props = std::vector<std::pair<std::string, std::uint32_t>>;
    // The lengths are those of the property names with their NUL, not of the values: "banner-name"
    // makes 12 and "v" makes 2, although the value of v is longer.
    EXPECT_EQ(p.props(), (props{{"name", 5}, {"banner-name", 12}, {"v", 2}}));
    EXPECT_EQ(p.value("banner-name"), std::string("Corvane\0", 8));

    // From the inside out: the first child of the root is cpu@0, the next one mem@1, and the one
    // after it empty@2, which has no properties, not even a name.
    std::uint32_t empty = p.next(p.next(p.child(root)));
    EXPECT_EQ(p.props(), props{});
    std::uint32_t mixed = p.next(empty);
    ASSERT_NE(mixed, 0u);
    EXPECT_EQ(
        p.props(),
        (props{{"name", 5}, {"words", 6}, {"bytes", 6}, {"strs", 5}, {"cells", 6}, {"flag", 5}}));
    struct tc {
        const char* name;
        std::string bytes;
    };
    // Values are bytes in big-endian order: 0x102 in 16 bits is 01 02, and the cell 1 in 32 bits
    // is 00 00 00 01. The lengths are given explicitly so that NULs inside a literal, as in "a"
    // and "bc", are kept.
    const tc cases[] = {
        {"name", std::string("mixed\0", 6)},
        {"words", std::string("\x01\x02\x03\x04", 4)},
        {"bytes", std::string("\x01\x02\x03", 3)},
        {"strs", std::string("a\0bc\0", 5)},
        {"cells", std::string("\0\0\0\x01\0\0\0\x02", 8)},
        {"flag", ""},
        {"absent", ""},
    };
    // The reads rely on mixed@3 being the current node still. Listing its properties and reading a
    // value do not move away from it, unlike the requests for a sibling or a child.
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p.value(c.name), c.bytes);
    }
}

TEST(HostBootnode, ConsoleFlags) {
    for (int console : {-1, 0, 5}) {
        SCOPED_TRACE(console);
        domain d;
        d.bootnode(small_tree,
                   console < 0 ? nlohmann::json::object() : nlohmann::json{{"console", console}})
            .use();
        prom_device p;
        std::memset(&p.rec(), 0, sizeof p.rec());
        // -1 leaves the console member out, and the answer is then 4; 0 and 5 come back as they
        // were given. The byte is widened as unsigned for the comparison, so that a high value
        // would not turn negative.
        ASSERT_EQ(p.request(host::BNODEGETCONS), 0);
        EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(p.rec().data[0])),
                  console < 0 ? 4 : console);
    }
}

TEST(HostBootnode, FailRequestAfterSomeCalls) {
    const char* const names[] = {"BNODENEXT", "BNODECHILD", "BNODEGETPROP", "BNODENXTPROP",
                                 "BNODEGETCONS"};
    const int codes[] = {host::BNODENEXT, host::BNODECHILD, host::BNODEGETPROP, host::BNODENXTPROP, host::BNODEGETCONS};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        for (int after : {0, 2}) {
            SCOPED_TRACE(std::string(names[i]) + " after " + std::to_string(after));
            domain d;
            d.bootnode(small_tree, {{"fail_request", names[i]}, {"fail_after", after}}).use();
            prom_device p;
            ASSERT_GE(p.fd(), 0);
            // When BNODENEXT is the request that fails, asking it for the root would already use
            // up one of the calls that are allowed. The id is then taken to be 1, and the child
            // request at the end relies on that being a node.
            std::uint32_t root = i == 0 ? 1 : p.next(0);
            // A cleared record already suits three of the requests: id 0 for the next node, an
            // empty name for the first property, and nothing for the console. Only the child
            // request needs an id, and the value request a name.
            auto call = [&](int code) {
                std::memset(&p.rec(), 0, sizeof p.rec());
                if (code == host::BNODECHILD) std::memcpy(p.rec().data, &root, sizeof root);
                if (code == host::BNODEGETPROP) std::strcpy(p.rec().data, "name");
                return p.request(code);
            };
            // With an after of 2, two calls work, the third fails, and so does the one after it:
            // the fault stays. The last check takes the next request in the list, from the end
            // back to the first, to show that the others go on working.
            for (int k = 0; k < after; ++k) EXPECT_EQ(call(codes[i]), 0);
            errno = 0;
            EXPECT_EQ(call(codes[i]), -1);
            EXPECT_EQ(errno, EIO);
            EXPECT_EQ(call(codes[i]), -1);
            EXPECT_EQ(call(codes[(i + 1) % std::size(codes)]), 0);
        }
    }
}

TEST(HostBootnode, NeverWritesPastTheOfferedRecord) {
    domain d;
    d.bootnode(small_tree).use();
    prom_device p;
    ASSERT_GE(p.fd(), 0);
    std::uint32_t root = p.next(0);
    struct tc {
        const char* name;
        int code;
        std::uint32_t size;  // the data area offered
        std::string in;      // data area content
        int result;          // 0 or the errno
        std::string out;     // data area afterwards (within size)
    };
    // The sizes sit at the edge. "root" and its NUL just fill 5 bytes, and "banner-name" with its
    // NUL fills 12 but not 8. The value of v takes 11 bytes, too many for 8. In "name" with size 4
    // there is no room for the NUL that ends the name.
    const tc cases[] = {
        {"value larger than the record", host::BNODEGETPROP, 8, std::string("v\0", 2), EINVAL, ""},
        {"value that just fits", host::BNODEGETPROP, 5, std::string("name\0", 5), 0,
         std::string("root\0", 5)},
        {"name not ended within the record", host::BNODEGETPROP, 4, "name", EINVAL, ""},
        {"next name larger than the record", host::BNODENXTPROP, 8, std::string("name\0", 5), EINVAL, ""},
        {"next name that just fits", host::BNODENXTPROP, 12, std::string("name\0", 5), 0,
         std::string("banner-name\0", 12)},
        {"no data area", host::BNODENXTPROP, 0, "", EINVAL, ""},
        {"node id needs a word", host::BNODENEXT, 3, std::string("\0\0\0", 3), EINVAL, ""},
        {"console needs a byte", host::BNODEGETCONS, 0, "", EINVAL, ""},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on the root's properties, so the root is made the current node again,
        // whatever the case before did.
        ASSERT_EQ(p.next(0), root);
        // 4 bytes for the size word and 32 for data, filled with 0xAA. The device is told of
        // c.size bytes only, so the rest of the buffer shows a write that goes too far.
        std::vector<unsigned char> buf(4 + 32, 0xAA);
        std::memcpy(buf.data(), &c.size, 4);
        std::memcpy(buf.data() + 4, c.in.data(), c.in.size());
        errno = 0;
        int r = host::ioctl(p.fd(), c.code, buf.data());
        EXPECT_EQ(r == 0 ? 0 : errno, c.result);
        // With a size of 8 this looks at bytes 12 to 35. No case puts in more than it offers, so
        // these bytes still have their filling unless the device wrote them.
        for (std::size_t k = 4 + c.size; k < buf.size(); ++k) EXPECT_EQ(buf[k], 0xAA) << k;
        if (c.result == 0) {
            std::uint32_t size;
            std::memcpy(&size, buf.data(), 4);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()) + 4, size), c.out);
        }
    }
}

TEST(HostBootnode, RequestsOutsideTheTree) {
    domain d;
    d.bootnode(small_tree).use();
    prom_device p;
    ASSERT_GE(p.fd(), 0);
    std::uint32_t root = p.next(0);
    struct tc {
        const char* name;
        int code;
        std::uint32_t id;
    };
    // 0 asks for the root in BNODENEXT but is no parent for BNODECHILD. An id has to be that of a
    // node, so root + 1 is refused although it is close to a valid one, and so are the two that
    // lie far outside the tree.
    const tc cases[] = {
        {"child of no node", host::BNODECHILD, 0},
        {"child of a non-node id", host::BNODECHILD, root + 1},
        {"next of a non-node id", host::BNODENEXT, 0x7fff0000},
        {"next of an id past every offset", host::BNODENEXT, 0xffffffff},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(&p.rec(), 0, sizeof p.rec());
        std::memcpy(p.rec().data, &c.id, sizeof c.id);
        errno = 0;
        EXPECT_EQ(p.request(c.code), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    std::memset(&p.rec(), 0, sizeof p.rec());
    // A request code that the device does not know gives ENOTTY, while a known request with
    // unusable input gives EINVAL.
    EXPECT_EQ(p.request(0x4F09), -1);
    EXPECT_EQ(errno, ENOTTY);
    // A property name this node does not have cannot continue an enumeration.
    p.next(0);
    // "reg" exists in this tree, but on cpu@0, and the current node is the root.
    std::strcpy(p.rec().data, "reg");
    EXPECT_EQ(p.request(host::BNODENXTPROP), -1);
    EXPECT_EQ(errno, EINVAL);
    // After the last sibling there is no current node: nothing to enumerate.
    EXPECT_EQ(p.next(root), 0u);
    EXPECT_TRUE(p.props().empty());
}

TEST(HostBootnode, TreeFileFromTheDescription) {
    struct tc {
        const char* name;
        const char* device_at;
        nlohmann::json desc;
        const char* link_to;  // /dev/bootnode as a link to device_at
        int err;              // 0: opens and answers
    };
    // An absolute dtb path starts at the target's root. A relative one starts in the directory of
    // the description itself, not in that of the link: beside /devices/fw/bn there is tree.dtb,
    // while bootnode.dtb lies in /dev. In "not a tree" the description names itself.
    const tc cases[] = {
        {"absolute target path",
         "/devices/fw/bn",
         {{"kind", "bootnode"}, {"dtb", "/dev/bootnode.dtb"}},
         "../devices/fw/bn",
         0},
        {"relative to the real file",
         "/devices/fw/bn",
         {{"kind", "bootnode"}, {"dtb", "tree.dtb"}},
         "../devices/fw/bn",
         0},
        {"not relative to the link",
         "/devices/fw/bn",
         {{"kind", "bootnode"}, {"dtb", "bootnode.dtb"}},
         "../devices/fw/bn",
         EIO},
        {"missing tree file",
         "/dev/bootnode",
         {{"kind", "bootnode"}, {"dtb", "none.dtb"}},
         nullptr,
         EIO},
        {"not a tree", "/dev/bootnode", {{"kind", "bootnode"}, {"dtb", "bootnode"}}, nullptr, EIO},
        {"no tree member", "/dev/bootnode", {{"kind", "bootnode"}}, nullptr, EIO},
        {"console out of range",
         "/dev/bootnode",
         {{"kind", "bootnode"}, {"dtb", "bootnode.dtb"}, {"console", 300}},
         nullptr,
         EIO},
        {"unknown request to fail",
         "/dev/bootnode",
         {{"kind", "bootnode"}, {"dtb", "bootnode.dtb"}, {"fail_request", "BNODEPEEK"}},
         nullptr,
         EIO},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(c.name);
        domain d;
        d.bootnode(small_tree);
        fs::create_directories(d.real("/devices/fw"));
        // The builder leaves its tree in /dev. The copy in /devices/fw has another name, so the
        // file name that works tells which directory was searched.
        fs::copy_file(d.real("/dev/bootnode.dtb"), d.real("/devices/fw/tree.dtb"));
        d.device(c.device_at, c.desc);
        if (c.link_to) d.link("/dev/bootnode", c.link_to);
        d.use();
        prom_device p;
        // Faults in the description come out at the open, so a reader does not get a device that
        // fails at its first request.
        if (c.err) {
            EXPECT_LT(p.fd(), 0);
            EXPECT_EQ(p.open_errno(), c.err);
            continue;
        }
        ASSERT_GE(p.fd(), 0);
        // Until a node has been asked for there is no current one, so the root is fetched before
        // its name is read.
        p.next(0);
        EXPECT_EQ(p.value("name"), std::string("root\0", 5));
    }
}

TEST(HostBootnode, BuilderReportsDtcErrors) {
    domain d;
    // A property with an equals sign and no value is not valid source. The builder has to throw,
    // or a test with a mistake in its tree would go on without one and fail somewhere else.
    EXPECT_THROW(d.bootnode("/dts-v1/; / { name = ; };"), std::runtime_error);
}

}  // namespace
