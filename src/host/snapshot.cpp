// The snapshot backend: the root, containment, the working directory, plain file services,
// the manifest (sysinfo answers, pinned time) and the recorded sleeps.
#include "host/snapshot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>
#include <unordered_map>

#include "host/host.h"
#include "tallyd/diag.h"

namespace host {

// An open directory listing: the entries are read at opendir and answered in name order, so
// that what a listing yields does not depend on the file system underneath.
struct dir {
    bool live = true;  // false once set_root closed it
    std::string target;
    std::vector<struct ::dirent> entries;
    std::size_t next = 0;
};

namespace {

struct open_file {
    std::shared_ptr<detail::device> dev;  // null for a plain file or directory
    // A device file's status as its open took it (a device node's attributes do not move
    // while it is open); fstat answers it. Sockets have none.
    bool has_status = false;
    struct ::stat status {};
    off_t read_total = 0;  // bytes read so far, held to the size limit
    std::string target;    // a plain file's target path, for file_uses
    // A directory reached without links: its path, known in the cycle that opened it.
    std::string dir_path;
    unsigned long dir_path_cycle = 0;
};

// A file's identity on this machine: its device and inode numbers.
using file_key = std::pair<dev_t, ino_t>;
struct file_key_hash {
    std::size_t operator()(const file_key& k) const noexcept {
        return std::hash<ino_t>()(k.second) ^ (std::hash<dev_t>()(k.first) << 1);
    }
};

struct known_description_entry {
    struct ::stat id {};  // the file when it was read
    detail::description_ptr desc;
    // Its change and modification times were well before the file clock at the read: any
    // later change of the file, or a new file on its inode, gets later times, so the
    // identity alone tells in a later cycle. A description not settled is trusted only within
    // the cycle that read it (a same-size rewrite within one tick of the file system's
    // times keeps them).
    bool settled = false;
    unsigned long used = 0;  // the last cycle that used it; unused ones go when a cycle ends
    // The device made from it, when its kind keeps no state between requests: every open
    // of the file shares it.
    std::shared_ptr<detail::device> device;
    // What every open asks of the description, looked up at the first.
    struct open_rules {
        bool counted = false;  // "eagain_count"
        long count = 0;
        bool wants_dir = false;  // the firmware device takes files relative to its directory
        int open_errno = 0;      // "open_errno": every open fails so
        bool block = false;      // "node": "block"
    };
    std::optional<open_rules> rules;
};

struct state {
    bool have_root = false;
    bool root_named = false;  // by TALLYD_ROOT or set_root, not "/" for want of one
    std::string root;
    int root_fd = -1;  // O_PATH of the root; -1 until it can be opened
    std::string root_real;
    int cwd_fd = -1;  // O_PATH of the working directory; -1 is the root itself
    // Its target path, once asked for within the current cycle (a tape's link resolution
    // asks for it at every relative path); dropped at every change and when the cycle ends.
    bool cwd_known = false;
    std::string cwd_text;
    std::map<int, open_file> files;
    std::map<dir*, std::unique_ptr<dir>> dirs;
    std::map<std::string, long> device_opens;  // per device file: opens tried, for eagain_count
    std::vector<unsigned> slept;
    bool user_resolver = false;  // openat2 is missing or refused here
    std::map<std::string, file_use> uses;
    bool manifest_read = false;
    bool manifest_ok = false;
    std::string manifest_text;
    nlohmann::json manifest;
    // What the manifest read last was: a new file renamed over it, or a rewrite that changes
    // its size or times, reads it again. pin keeps that file open (O_PATH), so no later file
    // can take its inode number while it is remembered.
    struct ::stat manifest_id {};
    int manifest_pin = -1;
    int cycles = 0;  // cycle_scope nesting
    unsigned long cycle_serial = 0;
    bool manifest_known = false;  // checked within the current cycle
    // Device descriptions read within a cycle, by file identity (device, inode, size,
    // modification and change times), kept while each cycle uses them.
    std::unordered_map<file_key, known_description_entry, file_key_hash> descriptions;
    // What stat, lstat and readlink found within the current cycle, by target path (a tape's
    // link resolution asks all three of one name); dropped when the cycle ends and whenever
    // the cycle writes a file.
    struct look {
        bool have_l = false, have_s = false, have_text = false;
        struct ::stat l {
        }, s{};
        std::string text;
    };
    std::unordered_map<std::string, look> looks;
    bool recording = false;
    std::vector<io_op> record;
};

state& st() {
    static state s;
    return s;
}

void ensure_root() {
    state& s = st();
    if (s.have_root) return;
    const char* env = std::getenv("TALLYD_ROOT");
    s.root_named = env && *env;
    s.root = s.root_named ? env : "/";
    s.have_root = true;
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

int root_fd() {
    ensure_root();
    state& s = st();
    if (s.root_fd >= 0) return s.root_fd;
    int fd = ::open(s.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    auto real = real_path_of_fd(fd);
    if (!real) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    s.root_fd = fd;
    s.root_real = *real;
    // Held from here on, like the root, so that a cycle leaves as many descriptors as it found.
    if (s.manifest_pin < 0) s.manifest_pin = detail::resolve("/snapshot.json", O_PATH);
    return fd;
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

bool cwd_target(std::string& out) {
    state& s = st();
    if (s.cwd_fd < 0) {
        out = "/";
        return true;
    }
    if (s.cwd_known && s.cycles > 0) {
        out = s.cwd_text;
        return true;
    }
    auto t = detail::target_of_fd(s.cwd_fd);
    if (!t) {
        errno = ENOENT;
        return false;
    }
    out = *t;
    if (s.cycles > 0) {
        s.cwd_text = *t;
        s.cwd_known = true;
    }
    return true;
}

bool same_identity(const struct ::stat& a, const struct ::stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The time of the clock file times are taken from; read before the file's status, so that
// every change after that status has a time at least this.
long long file_clock_ahead = 0;  // tests only

struct ::timespec file_clock() {
    struct ::timespec t {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    long long ns = t.tv_nsec + file_clock_ahead % 1000000000LL;
    t.tv_sec += static_cast<time_t>(file_clock_ahead / 1000000000LL + ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return t;
}

// File systems keep times to a tick, a second or (the coarsest) two seconds: a time this much
// before the clock cannot be the time of a change made after the clock was read.
constexpr time_t time_grain = 2;

bool settled_by(const struct ::timespec& t, const struct ::timespec& clock) {
    time_t sec = t.tv_sec + time_grain;
    return sec < clock.tv_sec || (sec == clock.tv_sec && t.tv_nsec < clock.tv_nsec);
}

// The description read from the file `sb` describes, in this cycle or (settled) an earlier
// one; null outside a cycle or when the file is not the one read.
known_description_entry* known_description(const struct ::stat& sb) {
    state& s = st();
    if (s.cycles == 0) return nullptr;
    auto it = s.descriptions.find({sb.st_dev, sb.st_ino});
    if (it == s.descriptions.end()) return nullptr;
    known_description_entry& e = it->second;
    if (!same_identity(e.id, sb) || (!e.settled && e.used != s.cycle_serial)) return nullptr;
    e.used = s.cycle_serial;
    return &e;
}

// Keeps a description just read (within a cycle: outside one, `out` is filled and kept
// nowhere); `clock` is file_clock() from before the status `sb` was taken.
known_description_entry& remember_description(const struct ::stat& sb, nlohmann::json desc,
                                              const struct ::timespec& clock,
                                              known_description_entry& out) {
    state& s = st();
    known_description_entry& e = s.cycles > 0 ? s.descriptions[{sb.st_dev, sb.st_ino}] : out;
    e = known_description_entry{sb,
                                std::make_shared<const nlohmann::json>(std::move(desc)),
                                settled_by(sb.st_mtim, clock) && settled_by(sb.st_ctim, clock),
                                s.cycle_serial,
                                nullptr,
                                std::nullopt};
    return e;
}

// A device node file reads as a character device, or as a block device when its
// description says "node": "block".
bool block_node(const nlohmann::json& desc) {
    auto node = desc.find("node");
    return node != desc.end() && node->is_string() && *node == "block";
}

void mark_device(struct ::stat* sb, bool block) {
    sb->st_mode = (sb->st_mode & ~S_IFMT) | (block ? S_IFBLK : S_IFCHR);
}

void mark_device(struct ::stat* sb, const nlohmann::json& desc) {
    mark_device(sb, block_node(desc));
}

// Device node files read as devices; `fd` is any descriptor of the file, `real` its own
// status (judged by the descriptor itself: only a regular file is ever opened to look
// inside), taken after file_clock() gave `clock`.
void adjust_stat(int fd, struct ::stat* sb, const struct ::stat& real,
                 const struct ::timespec& clock) {
    if (!S_ISREG(sb->st_mode) || !S_ISREG(real.st_mode)) return;
    if (known_description_entry* known = known_description(real)) {
        mark_device(sb, *known->desc);
        return;
    }
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    int rfd = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (rfd < 0) return;
    if (auto desc = detail::device_description(rfd, real)) {
        known_description_entry unkept;
        mark_device(sb, *remember_description(real, std::move(*desc), clock, unkept).desc);
    }
    ::close(rfd);
}

// Collapses "//" and "/./" so that a device path compares whatever way it was written.
std::string lexical(const std::string& target) {
    std::string out;
    std::size_t i = 0;
    while (i < target.size()) {
        while (i < target.size() && target[i] == '/') ++i;
        std::size_t j = target.find('/', i);
        if (j == std::string::npos) j = target.size();
        std::string part = target.substr(i, j - i);
        if (!part.empty() && part != ".") out += "/" + part;
        i = j;
    }
    return out.empty() ? "/" : out;
}

// True when an absolute target path ends in a name: its last component need not be followed
// (false for the root, ".", ".." and a trailing "/").
bool ends_in_name(std::string_view target) {
    if (target.empty() || target.back() == '/') return false;
    std::string_view last = target.substr(target.rfind('/') + 1);
    return last != "." && last != "..";
}

// Splits an absolute target path into its parent and last component; false where
// ends_in_name is.
bool split_last(const std::string& target, std::string& parent, std::string& last) {
    if (!ends_in_name(target)) return false;
    std::size_t slash = target.rfind('/');
    last = target.substr(slash + 1);
    parent = slash == 0 ? "/" : target.substr(0, slash);
    return true;
}

void close_quietly(int fd) {
    int e = errno;
    ::close(fd);
    errno = e;
}

// Opens what the O_PATH descriptor `pfd` (with its fstat `sb`) refers to, with `flags`: the
// same file, never one that took its place. Only a regular file within the size limit or a
// directory; opened without blocking, then made blocking again unless asked otherwise.
int reopen(int pfd, const struct ::stat& sb, int flags) {
    if (S_ISLNK(sb.st_mode)) {  // O_NOFOLLOW met a link
        errno = ELOOP;
        return -1;
    }
    if (!S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode)) {
        errno = EIO;
        return -1;
    }
    if (S_ISREG(sb.st_mode) && sb.st_size > file_size_limit) {
        errno = EFBIG;
        return -1;
    }
    int keep = flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_PATH);
    if (S_ISDIR(sb.st_mode)) {
        // A directory opens from itself: it never waits, and needs no lookup through /proc.
        return ::openat(pfd, ".", keep | O_DIRECTORY | O_CLOEXEC);
    }
    std::string proc = "/proc/self/fd/" + std::to_string(pfd);
    int fd = ::open(proc.c_str(), keep | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!(flags & O_NONBLOCK)) {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
            close_quietly(fd);
            return -1;
        }
    }
    return fd;
}

int track(int fd, std::shared_ptr<detail::device> dev) {
    st().files[fd].dev = std::move(dev);
    return fd;
}

known_description_entry::open_rules rules_of(const nlohmann::json& desc) {
    known_description_entry::open_rules r;
    auto count = desc.find("eagain_count");
    r.counted = count != desc.end() && count->is_number_integer();
    if (r.counted) r.count = count->get<long>();
    auto kind = desc.find("kind");
    r.wants_dir = kind != desc.end() && *kind == "bootnode";
    auto err = desc.find("open_errno");
    if (err != desc.end()) {
        int e = err->is_string() ? detail::errno_by_name(err->get<std::string>()) : 0;
        r.open_errno = e ? e : EIO;
    }
    r.block = block_node(desc);
    return r;
}

// `rfd` becomes the device's descriptor, or is closed on failure: the one the description was
// read from, or `pfd` itself when it was known (a device's descriptor only numbers it; its
// requests are answered from the description). `sb` is the file's status from `pfd`.
int open_device(int pfd, int rfd, known_description_entry& known, const struct ::stat& sb) {
    const detail::description_ptr& shared = known.desc;
    if (!known.rules) known.rules = rules_of(*shared);
    const known_description_entry::open_rules& rules = *known.rules;
    const bool counted = rules.counted, wants_dir = rules.wants_dir;
    // Only the firmware device takes files relative to its own directory, and only a counted
    // device needs its real path: the others open without asking for it.
    std::optional<std::string> real, target;
    if (counted || wants_dir) {
        real = real_path_of_fd(pfd);
        target = real ? target_of_real(*real) : std::nullopt;
        if (!target) {
            close_quietly(rfd);
            errno = ENOENT;
            return -1;
        }
    }
    if (counted && ++st().device_opens[*real] <= rules.count) {
        close_quietly(rfd);
        errno = EAGAIN;
        return -1;
    }
    if (rules.open_errno) {
        close_quietly(rfd);
        errno = rules.open_errno;
        return -1;
    }
    std::shared_ptr<detail::device> dev = known.device;
    if (!dev) {
        std::string dir = target ? target->substr(0, target->rfind('/')) : std::string("/");
        dev = detail::make_device(shared, dir.empty() ? "/" : dir);
        if (!dev) {
            close_quietly(rfd);
            return -1;
        }
        if (dev->shareable()) known.device = dev;
    }
    track(rfd, std::move(dev));
    open_file& f = st().files[rfd];
    f.has_status = true;
    f.status = sb;
    mark_device(&f.status, rules.block);
    return rfd;
}

struct bounded_stream {
    int fd;
    off_t total;
};

ssize_t bounded_read(void* cookie, char* buf, std::size_t size) {
    auto* b = static_cast<bounded_stream*>(cookie);
    std::size_t room = static_cast<std::size_t>(file_size_limit - b->total) + 1;
    ssize_t n = ::read(b->fd, buf, size < room ? size : room);
    if (n > 0) b->total += n;
    if (b->total > file_size_limit) {
        errno = EFBIG;
        return -1;
    }
    return n;
}

int bounded_close(void* cookie) {
    auto* b = static_cast<bounded_stream*>(cookie);
    int r = ::close(b->fd);
    delete b;
    return r;
}

// A plain file or directory, counted for file_uses under its target path.
int track_plain(int fd, const std::string& target) {
    track(fd, nullptr);
    open_file& f = st().files[fd];
    f.target = lexical(target);
    st().uses[f.target].opens++;
    return fd;
}

open_file* tracked(int fd) {
    auto it = st().files.find(fd);
    return it == st().files.end() ? nullptr : &it->second;
}

// Once per content: otherwise a broken manifest fails every sysinfo request silently.
void log_bad_manifest(const std::string& text) {
    std::string why = "not a JSON object";
    try {
        auto parsed = nlohmann::json::parse(text);
        (void)parsed;
    } catch (const nlohmann::json::exception& e) {  // parse errors, and numbers out of range
        why = e.what();
        if (auto end = why.find("] "); why[0] == '[' && end != std::string::npos)
            why.erase(0, end + 2);
    }
    _error2("snapshot manifest %s: %s; every sysinfo request fails\n",
            path("/snapshot.json").c_str(), why.c_str());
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

namespace detail {

bool absolute(const char* path, std::string& out) {
    if (!path) {
        errno = EFAULT;
        return false;
    }
    if (*path == '\0') {
        errno = ENOENT;
        return false;
    }
    if (*path == '/') {
        out = path;
        return true;
    }
    std::string cwd;
    if (!cwd_target(cwd)) return false;
    out = cwd == "/" ? "/" + std::string(path) : cwd + "/" + path;
    return true;
}

void use_user_resolver(bool on) { st().user_resolver = on; }

void advance_file_clock(long long ns) { file_clock_ahead = ns; }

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

int open_regular(const std::string& target, int flags) {
    int pfd = resolve(target, O_PATH | (flags & (O_NOFOLLOW | O_DIRECTORY)));
    if (pfd < 0) return -1;
    struct ::stat sb;
    int fd = ::fstat(pfd, &sb) == 0 ? reopen(pfd, sb, flags) : -1;
    close_quietly(pfd);
    return fd;
}

bool read_all(int fd, std::string& out) {
    out.clear();
    char buf[8192];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
        if (at > file_size_limit) {
            out.clear();
            errno = EFBIG;
            return false;
        }
    }
}

bool recording_io() { return st().recording; }

void note_io(io_op::kind_t kind, int fd, const std::string& target, std::size_t bytes) {
    state& s = st();
    if (s.recording) s.record.push_back(io_op{kind, fd, target, bytes});
}

namespace {

void pin_manifest(state& s, int pfd) {
    if (s.manifest_pin >= 0 && s.manifest_pin != pfd) close_quietly(s.manifest_pin);
    s.manifest_pin = pfd;
}

}  // namespace

const nlohmann::json* manifest() {
    state& s = st();
    if (s.cycles > 0 && s.manifest_known)
        return s.manifest_read && s.manifest_ok ? &s.manifest : nullptr;
    s.manifest_known = s.cycles > 0;
    note_io(io_op::stat, -1, "/snapshot.json");
    struct ::stat sb;
    int pfd = resolve("/snapshot.json", O_PATH);
    if (pfd >= 0 && ::fstat(pfd, &sb) != 0) {
        close_quietly(pfd);
        pfd = -1;
    }
    if (pfd >= 0 && s.manifest_read && same_identity(sb, s.manifest_id)) {
        pin_manifest(s, pfd);
        return s.manifest_ok ? &s.manifest : nullptr;
    }
    std::string text;
    int fd = pfd >= 0 ? reopen(pfd, sb, O_RDONLY) : -1;
    bool ok = fd >= 0 && read_all(fd, text);
    if (fd >= 0) close_quietly(fd);
    if (fd >= 0) note_io(io_op::slurp, -1, "/snapshot.json", text.size());
    if (!ok) {
        if (pfd >= 0) close_quietly(pfd);
        s.manifest_read = false;
        s.manifest_ok = false;
        return nullptr;
    }
    s.manifest_id = sb;
    pin_manifest(s, pfd);
    // Compared by content: a rewrite within one timestamp tick keeps mtime and often size.
    if (!s.manifest_read || text != s.manifest_text) {
        s.manifest = nlohmann::json::parse(text, nullptr, false);
        s.manifest_ok = !s.manifest.is_discarded() && s.manifest.is_object();
        if (!s.manifest_ok) log_bad_manifest(text);
        s.manifest_text = std::move(text);
        s.manifest_read = true;
    }
    return s.manifest_ok ? &s.manifest : nullptr;
}

int errno_by_name(const std::string& name) {
    static const std::map<std::string, int> names = {
        {"EPERM", EPERM},
        {"ENOENT", ENOENT},
        {"EINTR", EINTR},
        {"EIO", EIO},
        {"ENXIO", ENXIO},
        {"EAGAIN", EAGAIN},
        {"ENOMEM", ENOMEM},
        {"EACCES", EACCES},
        {"EFAULT", EFAULT},
        {"EBUSY", EBUSY},
        {"ENODEV", ENODEV},
        {"ENOTDIR", ENOTDIR},
        {"EINVAL", EINVAL},
        {"ENOTTY", ENOTTY},
        {"ENOSYS", ENOSYS},
        {"ETIMEDOUT", ETIMEDOUT},
        {"EROFS", EROFS},
        {"ENOSPC", ENOSPC},
        {"EOVERFLOW", EOVERFLOW},
        // interfaces and data-link streams
        {"EADDRNOTAVAIL", EADDRNOTAVAIL},
        {"EAFNOSUPPORT", EAFNOSUPPORT},
        {"EMFILE", EMFILE},
        {"ENOBUFS", ENOBUFS},
        {"ENETDOWN", ENETDOWN},
        {"EPROTO", EPROTO},
        {"ENOSTR", ENOSTR},
    };
    auto it = names.find(name);
    return it == names.end() ? 0 : it->second;
}

device* device_of(int fd) {
    open_file* f = tracked(fd);
    if (!f || !f->dev) {
        errno = f ? ENOSTR : EBADF;
        return nullptr;
    }
    return f->dev.get();
}

int track_device(int fd, std::unique_ptr<device> dev) { return track(fd, std::move(dev)); }

}  // namespace detail

const std::string& root() {
    ensure_root();
    return st().root;
}

void set_root(const std::string& dir) {
    state& s = st();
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
    s.root = dir.empty() ? "/" : dir;
    s.root_named = !dir.empty();
    s.have_root = true;
}

bool root_named() {
    ensure_root();
    return st().root_named;
}

void reset() {
    set_root("/");
    st().have_root = false;
    st().user_resolver = false;
}

cycle_scope::cycle_scope() {
    if (st().cycles++ == 0) ++st().cycle_serial;
}

unsigned long cycle_id() { return st().cycles > 0 ? st().cycle_serial : 0; }

cycle_scope::~cycle_scope() {
    state& s = st();
    if (--s.cycles == 0) {
        s.manifest_known = false;
        std::erase_if(s.descriptions,
                      [&s](const auto& e) { return e.second.used != s.cycle_serial; });
        s.looks.clear();
        s.cwd_known = false;
    }
}

void record_io(bool on) {
    st().recording = on;
    if (on) st().record.clear();
}

std::vector<io_op> take_io_record() {
    std::vector<io_op> out;
    out.swap(st().record);
    return out;
}

std::string path(const std::string& target) {
    std::string t;
    if (!detail::absolute(target.c_str(), t)) t = "/" + target;
    std::string r = root();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r == "/" ? t : r + t;
}

int open(const char* path, int flags, int mode) {
    std::string t;
    if (!detail::absolute(path, t)) return -1;
    if (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) st().looks.clear();
    int how = O_PATH | (flags & (O_NOFOLLOW | O_DIRECTORY));
    // A path ending in "." or ".." names a directory, which opens without waiting: opened as
    // one at once. Where no link is met on the way, its path is known without asking
    // (fchdir to it needs it), as for chdir.
    if (st().cycles > 0 && !(flags & O_CREAT) && (t.ends_with("/.") || t.ends_with("/.."))) {
        int fd = detail::resolve(t, flags | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
        if (fd >= 0) {
            detail::note_io(io_op::open, fd, t);
            track_plain(fd, t);
            open_file& f = st().files[fd];
            f.dir_path = collapsed(t);
            f.dir_path_cycle = cycle_id();
            return fd;
        }
    }
    int pfd = detail::resolve(t, how);
    if (pfd < 0) {
        if (errno == ENOENT && lexical(t) == "/dev/bootnode") {
            // No firmware property driver on this domain.
            errno = ENXIO;
            return -1;
        }
        if (errno != ENOENT || !(flags & O_CREAT)) return -1;
        int fd = detail::resolve(t, flags, mode);
        return fd < 0 ? -1 : track_plain(fd, t);
    }
    struct ::timespec clock = file_clock();
    struct ::stat sb;
    if (::fstat(pfd, &sb) != 0) {
        close_quietly(pfd);
        return -1;
    }
    if (S_ISREG(sb.st_mode)) {
        if (known_description_entry* known = known_description(sb)) {
            int fd = open_device(pfd, pfd, *known, sb);
            if (fd >= 0) detail::note_io(io_op::open, fd, t);
            return fd;
        }
        std::string proc = "/proc/self/fd/" + std::to_string(pfd);
        int rfd = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (rfd >= 0) {
            if (auto desc = detail::device_description(rfd, sb)) {
                known_description_entry unkept;
                int fd = open_device(pfd, rfd,
                                     remember_description(sb, std::move(*desc), clock, unkept), sb);
                close_quietly(pfd);
                if (fd >= 0) {
                    detail::note_io(io_op::open, fd, t);
                    detail::note_io(io_op::read, fd, t, static_cast<std::size_t>(sb.st_size));
                }
                return fd;
            }
            ::close(rfd);
        }
    }
    int fd = reopen(pfd, sb, flags);
    close_quietly(pfd);
    if (fd < 0) return -1;
    detail::note_io(io_op::open, fd, t);
    return track_plain(fd, t);
}

int close(int fd) {
    auto it = st().files.find(fd);
    if (it == st().files.end()) {
        errno = EBADF;
        return -1;
    }
    st().files.erase(it);
    detail::note_io(io_op::close, fd, {});
    return ::close(fd);
}

ssize_t read(int fd, void* buf, std::size_t count) {
    open_file* f = tracked(fd);
    if (f && f->dev) {
        // Devices answer requests, not reads (the descriptor holds their description).
        errno = EINVAL;
        return -1;
    }
    if (!f) return ::read(fd, buf, count);
    st().uses[f->target].reads++;
    // One byte past the limit is enough to know the file is over it.
    std::size_t room = static_cast<std::size_t>(file_size_limit - f->read_total) + 1;
    ssize_t n = ::read(fd, buf, count < room ? count : room);
    if (n >= 0) detail::note_io(io_op::read, fd, f->target, static_cast<std::size_t>(n));
    if (n > 0) f->read_total += n;
    if (f->read_total > file_size_limit) {
        errno = EFBIG;
        return -1;
    }
    return n;
}

off_t lseek(int fd, off_t offset, int whence) {
    open_file* f = tracked(fd);
    if (f && f->dev) {
        errno = ESPIPE;  // a device answers requests, it has no offset
        return -1;
    }
    return ::lseek(fd, offset, whence);
}

int ioctl(int fd, int request, void* arg) {
    open_file* f = tracked(fd);
    if (!f) {
        errno = EBADF;
        return -1;
    }
    if (!f->dev) {
        errno = ENOTTY;
        return -1;
    }
    detail::note_io(io_op::request, fd, {});
    return f->dev->ioctl(request, arg);
}

int fstat(int fd, struct ::stat* sb) {
    detail::note_io(io_op::fstat, fd, {});
    open_file* f = tracked(fd);
    if (f && f->has_status) {
        *sb = f->status;
        return 0;
    }
    if (::fstat(fd, sb) != 0) return -1;
    if (f && f->dev) mark_device(sb, f->dev->description());
    if (f && !f->dev) st().uses[f->target].stats++;
    return 0;
}

file_use file_uses(const std::string& target) {
    auto it = st().uses.find(lexical(target));
    return it == st().uses.end() ? file_use{} : it->second;
}

namespace {

// A path that lookups within the cycle may remember: its last component is a name.
state::look* look_of(const std::string& t) {
    state& s = st();
    if (s.cycles == 0 || !ends_in_name(t)) return nullptr;
    return &s.looks[t];
}

// stat within a cycle: the name itself first, so that lstat and readlink of it later in the
// cycle are answered from what this found.
bool stat_remembered(const std::string& t, state::look& lk, struct ::stat* sb) {
    int fd = detail::resolve(t, O_PATH | O_NOFOLLOW);
    if (fd < 0) return false;
    struct ::timespec clock = file_clock();
    struct ::stat own;
    if (::fstat(fd, &own) != 0) {
        close_quietly(fd);
        return false;
    }
    if (!S_ISLNK(own.st_mode)) {
        adjust_stat(fd, &own, own, clock);
        close_quietly(fd);
        lk.l = lk.s = *sb = own;
        lk.have_l = lk.have_s = true;
        return true;
    }
    lk.l = own;
    lk.have_l = true;
    if (auto text = link_text(fd)) {
        lk.text = std::move(*text);
        lk.have_text = true;
    }
    close_quietly(fd);
    fd = detail::resolve(t, O_PATH);
    if (fd < 0) return false;
    clock = file_clock();
    int r = ::fstat(fd, sb);
    if (r == 0) adjust_stat(fd, sb, *sb, clock);
    close_quietly(fd);
    if (r != 0) return false;
    lk.s = *sb;
    lk.have_s = true;
    return true;
}

}  // namespace

int stat(const char* path, struct ::stat* sb) {
    std::string t;
    if (!detail::absolute(path, t)) return -1;
    detail::note_io(io_op::stat, -1, t);
    if (state::look* lk = look_of(t)) {
        if (lk->have_s) {
            *sb = lk->s;
            return 0;
        }
        if (stat_remembered(t, *lk, sb)) return 0;
    }
    int fd = detail::resolve(t, O_PATH);
    if (fd < 0) return -1;
    struct ::timespec clock = file_clock();
    int r = ::fstat(fd, sb);
    if (r == 0) adjust_stat(fd, sb, *sb, clock);
    close_quietly(fd);
    return r;
}

int lstat(const char* path, struct ::stat* sb) {
    std::string t;
    if (!detail::absolute(path, t)) return -1;
    if (!ends_in_name(t)) return host::stat(t.c_str(), sb);
    detail::note_io(io_op::lstat, -1, t);
    state::look* lk = look_of(t);
    if (lk && lk->have_l) {
        *sb = lk->l;
        return 0;
    }
    // The parent is followed, the last component is not: a link is looked at itself.
    int fd = detail::resolve(t, O_PATH | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct ::timespec clock = file_clock();
    int r = ::fstat(fd, sb);
    if (r == 0) adjust_stat(fd, sb, *sb, clock);
    close_quietly(fd);
    if (r == 0 && lk) {
        lk->l = *sb;
        lk->have_l = true;
    }
    return r;
}

ssize_t readlink(const char* path, char* buf, std::size_t size) {
    std::string t, parent, last;
    if (!detail::absolute(path, t)) return -1;
    detail::note_io(io_op::readlink, -1, t);
    if (!split_last(t, parent, last)) {
        // What remains after following is never a link.
        int fd = detail::resolve(t, O_PATH);
        if (fd < 0) return -1;
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (state::look* lk = look_of(t); lk && lk->have_text) {
        // As readlink(2): as much as fits, no NUL.
        std::size_t n = std::min(size, lk->text.size());
        if (n > 0 && !buf) {
            errno = EFAULT;
            return -1;
        }
        std::memcpy(buf, lk->text.data(), n);
        return static_cast<ssize_t>(n);
    }
    int pfd = detail::resolve(parent, O_PATH | O_DIRECTORY);
    if (pfd < 0) return -1;
    ssize_t n = ::readlinkat(pfd, last.c_str(), buf, size);
    close_quietly(pfd);
    return n;
}

std::FILE* fopen(const char* path, const char* mode) {
    if (!mode || mode[0] != 'r' || std::strchr(mode, '+')) {
        errno = EINVAL;
        return nullptr;
    }
    std::string t;
    if (!detail::absolute(path, t)) return nullptr;
    int fd = detail::open_regular(t, O_RDONLY);
    if (fd < 0) return nullptr;
    struct ::stat fsb;
    if (detail::recording_io() && ::fstat(fd, &fsb) == 0)
        detail::note_io(io_op::slurp, -1, t, static_cast<std::size_t>(fsb.st_size));
    // The stream reads through the size limit too.
    auto* cookie = new bounded_stream{fd, 0};
    cookie_io_functions_t io{};
    io.read = bounded_read;
    io.close = bounded_close;
    std::FILE* f = ::fopencookie(cookie, mode, io);
    if (!f) {
        close_quietly(fd);
        delete cookie;
    }
    return f;
}

dir* opendir(const char* path) {
    std::string t;
    if (!detail::absolute(path, t)) return nullptr;
    int fd = detail::resolve(t, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return nullptr;
    detail::note_io(io_op::listing, -1, t);
    auto target = detail::target_of_fd(fd);
    if (int e = target ? detail::directory_fault(*target, "opendir") : 0) {
        ::close(fd);
        errno = e;
        return nullptr;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        close_quietly(fd);
        return nullptr;
    }
    auto rec = std::make_unique<dir>();
    rec->target = target.value_or("");
    errno = 0;
    // A record from readdir holds only as much of d_name as the name needs: copy by field.
    while (struct ::dirent* e = ::readdir(d)) {
        struct ::dirent copy {};
        copy.d_ino = e->d_ino;
        copy.d_off = e->d_off;
        copy.d_reclen = sizeof copy;
        copy.d_type = e->d_type;
        std::size_t n = std::min(std::strlen(e->d_name), sizeof copy.d_name - 1);
        std::memcpy(copy.d_name, e->d_name, n);
        rec->entries.push_back(copy);
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) {
        errno = e;
        return nullptr;
    }
    std::sort(rec->entries.begin(), rec->entries.end(),
              [](const struct ::dirent& a, const struct ::dirent& b) {
                  return std::strcmp(a.d_name, b.d_name) < 0;
              });
    dir* key = rec.get();
    st().dirs.emplace(key, std::move(rec));
    return key;
}

struct ::dirent* readdir(dir* d) {
    auto it = st().dirs.find(d);
    if (it == st().dirs.end() || !it->second->live) {
        errno = EBADF;
        return nullptr;
    }
    dir& rec = *it->second;
    return rec.next < rec.entries.size() ? &rec.entries[rec.next++] : nullptr;
}

int closedir(dir* d) {
    auto it = st().dirs.find(d);
    if (it == st().dirs.end()) {
        errno = EBADF;
        return -1;
    }
    int e = it->second->live ? detail::directory_fault(it->second->target, "closedir") : 0;
    st().dirs.erase(it);
    if (e) {
        errno = e;
        return -1;
    }
    return 0;
}

int chdir(const char* path) {
    std::string t;
    if (!detail::absolute(path, t)) return -1;
    // Where no link is met on the way, the path itself, "." and ".." taken away, is where
    // it leads: the working directory's path is known without asking for it.
    bool direct = true;
    int fd = detail::resolve(t, O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
    if (fd < 0) {
        direct = false;
        fd = detail::resolve(t, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) return -1;
    detail::note_io(io_op::cwd, -1, t);
    state& s = st();
    if (s.cwd_fd >= 0) ::close(s.cwd_fd);
    s.cwd_fd = fd;
    s.cwd_known = direct;
    if (direct) s.cwd_text = collapsed(t);
    return 0;
}

int fchdir(int fd) {
    open_file* f = tracked(fd);
    if (!f) {
        errno = EBADF;
        return -1;
    }
    // Within a cycle the snapshot stands still: a directory opened in it by a path without
    // links is still that directory, at that path.
    std::optional<std::string> target;
    if (f->dir_path_cycle != 0 && f->dir_path_cycle == cycle_id()) {
        target = f->dir_path;
    } else {
        struct ::stat sb;
        if (::fstat(fd, &sb) != 0) return -1;
        if (!S_ISDIR(sb.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        target = detail::target_of_fd(fd);
    }
    if (!target) {
        errno = ENOENT;
        return -1;
    }
    if (int e = detail::directory_fault(*target, "fchdir")) {
        errno = e;
        return -1;
    }
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    detail::note_io(io_op::cwd, -1, *target);
    state& s = st();
    if (s.cwd_fd >= 0) ::close(s.cwd_fd);
    s.cwd_fd = copy;
    s.cwd_known = true;
    s.cwd_text = std::move(*target);
    return 0;
}

char* getcwd(char* buf, std::size_t size) {
    std::string t;
    if (!cwd_target(t)) return nullptr;
    detail::note_io(io_op::cwd, -1, t);
    if (!buf) {
        // As the C library does: allocate (the caller frees), at least `size` bytes.
        std::size_t want = size ? size : t.size() + 1;
        if (want < t.size() + 1) {
            errno = ERANGE;
            return nullptr;
        }
        buf = static_cast<char*>(std::malloc(want));
        if (!buf) {
            errno = ENOMEM;
            return nullptr;
        }
        std::memcpy(buf, t.c_str(), t.size() + 1);
        return buf;
    }
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (size < t.size() + 1) {
        errno = ERANGE;
        return nullptr;
    }
    std::memcpy(buf, t.c_str(), t.size() + 1);
    return buf;
}

long sysinfo(int command, char* buf, long count) {
    static const std::map<int, const char*> keys = {
        {SI_SYSNAME, "sysname"},     {SI_HOSTNAME, "hostname"}, {SI_RELEASE, "release"},
        {SI_VERSION, "version"},     {SI_MACHINE, "machine"},   {SI_ARCHITECTURE, "architecture"},
        {SI_HW_SERIAL, "hw_serial"}, {SI_PLATFORM, "platform"},
    };
    auto key = keys.find(command);
    if (key == keys.end() || count < 0) {
        errno = EINVAL;
        return -1;
    }
    const nlohmann::json* m = detail::manifest();
    const nlohmann::json* answers = nullptr;
    if (m) {
        auto it = m->find("sysinfo");
        if (it != m->end() && it->is_object()) answers = &*it;
    }
    auto answer = answers ? answers->find(key->second) : nlohmann::json::const_iterator();
    if (!answers || answer == answers->end()) {
        errno = EINVAL;
        return -1;
    }
    if (!answer->is_string()) {
        int e = EINVAL;
        if (answer->is_object()) {
            auto name = answer->find("errno");
            if (name != answer->end() && name->is_string())
                e = detail::errno_by_name(name->get<std::string>());
        }
        errno = e ? e : EINVAL;
        return -1;
    }
    const std::string& text = answer->get_ref<const std::string&>();
    long whole = static_cast<long>(text.size()) + 1;
    if (count > 0) {
        if (!buf) {
            errno = EFAULT;
            return -1;
        }
        long n = count < whole ? count : whole;
        std::memcpy(buf, text.c_str(), static_cast<std::size_t>(n));
        buf[n - 1] = '\0';
    }
    return whole;
}

std::time_t time(std::time_t* out) {
    std::time_t now;
    const nlohmann::json* m = detail::manifest();
    auto pinned = m ? m->find("time") : nlohmann::json::const_iterator();
    if (m && pinned != m->end() && pinned->is_number_integer())
        now = static_cast<std::time_t>(pinned->get<long long>());
    else
        now = ::time(nullptr);
    if (out) *out = now;
    return now;
}

unsigned sleep(unsigned seconds) {
    st().slept.push_back(seconds);
    return 0;
}

const std::vector<unsigned>& slept() { return st().slept; }

void clear_slept() { st().slept.clear(); }

}  // namespace host
