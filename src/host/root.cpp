// The root every target path is taken from and its containment (each lookup stays inside it:
// openat2, or the same rules in user space); set_root, reset and the cycles that state lives by.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/snapshot_state.h"

namespace host::detail {

namespace {

// A relative root is taken from the process's working directory when it is first read, so
// that the agent changing its directory later does not move the root.
std::string absolute_root(const std::string& dir) {
    if (dir.empty()) return "/";
    if (dir[0] == '/') return dir;
    std::string here(256, '\0');
    while (::getcwd(here.data(), here.size()) == nullptr) {
        if (errno != ERANGE) return dir;  // no working directory to tell: kept as given
        here.resize(here.size() * 2);
    }
    here.resize(std::char_traits<char>::length(here.c_str()));
    return here == "/" ? "/" + dir : here + "/" + dir;
}

void ensure_root() {
    state& s = st();
    if (s.have_root) return;
    const char* env = std::getenv("TALLYD_ROOT");
    s.root_named = env && *env;
    s.root = absolute_root(s.root_named ? env : "/");
    s.have_root = true;
}

// The target path of the working directory below the root it was found in, read from the
// real paths as they are now (a root renamed aside has another real path).
std::optional<std::string> cwd_below_root() {
    state& s = st();
    if (s.cwd_fd < 0) return std::nullopt;
    auto root = real_path_of_fd(s.root_fd);
    auto here = real_path_of_fd(s.cwd_fd);
    if (!root || !here) return std::nullopt;
    if (*root == "/") return *here;
    if (here->compare(0, root->size(), *root) != 0) return std::nullopt;
    if (here->size() == root->size()) return std::string("/");
    if ((*here)[root->size()] != '/') return std::nullopt;
    return here->substr(root->size());
}

// Lets the root go, and what is known of files below it; open descriptors stay valid.
void drop_root() {
    state& s = st();
    if (s.root_fd < 0) return;
    s.cwd_carried = cwd_below_root();
    ::close(s.root_fd);
    s.root_fd = -1;
    s.root_real.clear();
    if (s.manifest_pin >= 0) ::close(s.manifest_pin);
    s.manifest_pin = -1;
    s.manifest_known = false;
    s.looks.clear();
    s.cwd_known = false;
}

int root_fd() {
    ensure_root();
    state& s = st();
    if (s.root_fd >= 0) return s.root_fd;
    if (s.cycles > 0 && s.root_missing_cycle == s.cycle_serial) {
        errno = ENOENT;
        return -1;
    }
    int fd = ::open(s.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct ::stat sb;
    auto real = ::fstat(fd, &sb) == 0 ? real_path_of_fd(fd) : std::nullopt;
    if (!real) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    s.root_fd = fd;
    s.root_real = *real;
    s.root_dev = sb.st_dev;
    s.root_ino = sb.st_ino;
    // Held from here on, like the root, so that a cycle leaves as many descriptors as it found.
    if (s.manifest_pin < 0) s.manifest_pin = detail::resolve("/snapshot.json", O_PATH);
    // The working directory of the root let go, found again in this one; where this root
    // lacks it, the old one stays, so relative paths fail as in a directory removed.
    if (s.cwd_carried) {
        int cwd = detail::resolve(*s.cwd_carried, O_PATH | O_DIRECTORY);
        s.cwd_carried.reset();
        if (cwd >= 0) {
            if (s.cwd_fd >= 0) ::close(s.cwd_fd);
            s.cwd_fd = cwd;
        }
    }
    return fd;
}

// The components of a path; a trailing "/" asks for a directory, so it becomes ".".
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    if (!out.empty() && path.back() == '/') out.push_back(".");
    return out;
}

// The kernel's bound on links followed in one lookup.
constexpr int max_links = 40;

// openat2 with RESOLVE_IN_ROOT, done by hand: one component at a time from the root's
// descriptor, never following a link in the kernel (O_NOFOLLOW); link texts are read and
// resolved here, an absolute one from the root; ".." is taken from the directories walked,
// so it never climbs above the root. At most max_links links per lookup (ELOOP).
int user_resolve(int rfd, const std::string& target, int flags, int mode) {
    std::vector<int> dirs;  // descriptors of the directories walked below the root
    auto release = [&dirs] {
        for (int fd : dirs) close_quietly(fd);
        dirs.clear();
    };
    auto here = [&] { return dirs.empty() ? rfd : dirs.back(); };
    std::vector<std::string> todo = components(target);  // in reverse: next at the back
    std::reverse(todo.begin(), todo.end());
    int links = 0;
    int found = -1;
    while (found < 0) {
        if (todo.empty()) {
            found = ::openat(here(), ".", O_PATH | O_CLOEXEC);
            if (found < 0) break;
            continue;
        }
        std::string part = std::move(todo.back());
        todo.pop_back();
        const bool last = todo.empty();
        if (part == "." || part == "..") {
            if (part == ".." && !dirs.empty()) {
                close_quietly(dirs.back());
                dirs.pop_back();
            }
            continue;  // the last component is opened from here() above
        }
        int fd = ::openat(here(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT && last && (flags & O_CREAT)) {
                int made = ::openat(here(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
                release();
                return made;
            }
            break;
        }
        struct ::stat sb;
        if (::fstat(fd, &sb) != 0) {
            close_quietly(fd);
            break;
        }
        if (S_ISLNK(sb.st_mode) && !(last && (flags & O_NOFOLLOW))) {
            std::optional<std::string> text = ++links > max_links ? std::nullopt : link_text(fd);
            close_quietly(fd);
            if (!text || text->empty()) {
                errno = links > max_links ? ELOOP : ENOENT;
                break;
            }
            if ((*text)[0] == '/') release();
            std::vector<std::string> more = components(*text);
            todo.insert(todo.end(), more.rbegin(), more.rend());
            continue;
        }
        if (last) {
            found = fd;
            break;
        }
        if (!S_ISDIR(sb.st_mode)) {
            close_quietly(fd);
            errno = ENOTDIR;
            break;
        }
        dirs.push_back(fd);
    }
    release();
    if (found < 0) return -1;
    struct ::stat sb;
    if (::fstat(found, &sb) != 0) {
        close_quietly(found);
        return -1;
    }
    if ((flags & O_DIRECTORY) && !S_ISDIR(sb.st_mode)) {
        close_quietly(found);
        errno = ENOTDIR;
        return -1;
    }
    if (flags & O_PATH) return found;
    if (S_ISLNK(sb.st_mode)) {  // O_NOFOLLOW on a link
        close_quietly(found);
        errno = ELOOP;
        return -1;
    }
    std::string proc = "/proc/self/fd/" + std::to_string(found);
    int fd = ::open(proc.c_str(), (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC);
    close_quietly(found);
    return fd;
}

}  // namespace

// One status request of the root's path per cycle in the steady state.
void check_root() {
    ensure_root();
    state& s = st();
    struct ::stat sb;
    bool there = ::stat(s.root.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
    if (there && s.root_fd >= 0 && sb.st_dev == s.root_dev && sb.st_ino == s.root_ino) return;
    drop_root();
    if (there && root_fd() >= 0) return;
    if (s.cycles > 0) s.root_missing_cycle = s.cycle_serial;
}

std::optional<std::string> real_path_of_fd(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// The target path of a real path inside the root.
std::optional<std::string> target_of_real(const std::string& real) {
    const std::string& r = st().root_real;
    if (r == "/") return real;
    if (real.compare(0, r.size(), r) != 0) return std::nullopt;
    if (real.size() == r.size()) return std::string("/");
    if (real[r.size()] != '/') return std::nullopt;
    return real.substr(r.size());
}

// An absolute target path with "//", "." and ".." taken away (".." at the root stays there),
// as a lookup that meets no link walks it.
std::string collapsed(const std::string& target) {
    std::vector<std::string> parts;
    for (std::string& part : components(target)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string out;
    for (const std::string& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

std::optional<std::string> link_text(int fd) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

void use_user_resolver(bool on) { st().user_resolver = on; }

bool using_user_resolver() { return st().user_resolver; }

int resolve(const std::string& target, int flags, int mode, std::uint64_t also) {
    int rfd = root_fd();
    if (rfd < 0) return -1;
    if (st().user_resolver) {
        if (also) {  // the rules in user space are the plain ones only
            errno = EINVAL;
            return -1;
        }
        return user_resolve(rfd, target, flags, mode);
    }
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = creates ? static_cast<std::uint64_t>(mode) : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | also;
    // The kernel answers EAGAIN when a concurrent rename makes ".." unverifiable.
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, rfd, target.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if ((errno == ENOSYS || errno == EPERM) && !also) {
            // A kernel before 5.6, valgrind, or a sandbox's filter: resolve in user space,
            // now and from here on.
            st().user_resolver = true;
            return user_resolve(rfd, target, flags, mode);
        }
        if (errno != EAGAIN || attempt == 7) return -1;
    }
}

std::optional<std::string> target_of_fd(int fd) {
    if (root_fd() < 0) return std::nullopt;
    auto real = real_path_of_fd(fd);
    if (!real) return std::nullopt;
    return target_of_real(*real);
}

}  // namespace host::detail

namespace host {

const std::string& root() {
    detail::ensure_root();
    return detail::st().root;
}

void set_root(const std::string& dir) {
    detail::state& s = detail::st();
    for (auto& [fd, file] : s.files) ::close(fd);
    s.files.clear();
    // The records stay valid until their closedir; only their listings go.
    for (auto& [key, d] : s.dirs) {
        d->live = false;
        d->entries.clear();
    }
    if (s.cwd_fd >= 0) ::close(s.cwd_fd);
    if (s.root_fd >= 0) ::close(s.root_fd);
    if (s.manifest_pin >= 0) ::close(s.manifest_pin);
    s.cwd_fd = s.root_fd = s.manifest_pin = -1;
    s.cwd_known = false;
    s.manifest_known = false;
    s.descriptions.clear();
    s.looks.clear();
    s.root_real.clear();
    s.device_opens.clear();
    s.slept.clear();
    s.uses.clear();
    s.manifest_read = s.manifest_ok = false;
    s.manifest_text.clear();
    s.manifest = nullptr;
    s.cwd_carried.reset();
    s.root_missing_cycle = 0;
    s.root = detail::absolute_root(dir);
    s.root_named = !dir.empty();
    s.have_root = true;
}

bool root_named() {
    detail::ensure_root();
    return detail::st().root_named;
}

void refresh_root() {
    // Before the first need of the host there is no root yet to look at again.
    if (detail::st().have_root) detail::check_root();
}

void reset() {
    set_root("/");
    detail::st().have_root = false;
    detail::st().user_resolver = false;
}

cycle_scope::cycle_scope() {
    if (detail::st().cycles++ == 0) {
        ++detail::st().cycle_serial;
        detail::check_root();
    }
}

unsigned long cycle_id() { return detail::st().cycles > 0 ? detail::st().cycle_serial : 0; }

cycle_scope::~cycle_scope() {
    detail::state& s = detail::st();
    if (--s.cycles == 0) {
        s.manifest_known = false;
        std::erase_if(s.descriptions,
                      [&s](const auto& e) { return e.second.used != s.cycle_serial; });
        s.looks.clear();
        s.cwd_known = false;
    }
}

std::string path(const std::string& target) {
    std::string t;
    if (!detail::absolute(target.c_str(), t)) t = "/" + target;
    std::string r = root();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r == "/" ? t : r + t;
}

}  // namespace host
