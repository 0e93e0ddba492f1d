// The snapshot backend: the root, containment, the working directory, plain file services,
// the manifest (sysinfo answers, pinned time) and the recorded sleeps.
#include "host/snapshot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "host/host.h"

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
    std::unique_ptr<detail::device> dev;  // null for a plain file or directory
    std::string target;                   // a plain file's target path, for file_uses
};

struct state {
    bool have_root = false;
    std::string root;
    int root_fd = -1;  // O_PATH of the root; -1 until it can be opened
    std::string root_real;
    int cwd_fd = -1;  // O_PATH of the working directory; -1 is the root itself
    std::map<int, open_file> files;
    std::map<dir*, std::unique_ptr<dir>> dirs;
    std::map<std::string, long> device_opens;  // per device file: opens tried, for eagain_count
    std::vector<unsigned> slept;
    std::map<std::string, file_use> uses;
    bool manifest_read = false;
    bool manifest_ok = false;
    std::string manifest_text;
    nlohmann::json manifest;

};

state& st() {
    static state s;
    return s;
}

void ensure_root() {
    state& s = st();
    if (s.have_root) return;
    const char* env = std::getenv("TALLYD_ROOT");
    s.root = env && *env ? env : "/";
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
    auto t = detail::target_of_fd(s.cwd_fd);
    if (!t) {
        errno = ENOENT;
        return false;
    }
    out = *t;
    return true;
}

// A device node file reads as a character device, or as a block device when its
// description says "node": "block".
void mark_device(struct ::stat* sb, const nlohmann::json& desc) {
    auto node = desc.find("node");
    bool block = node != desc.end() && node->is_string() && *node == "block";
    sb->st_mode = (sb->st_mode & ~S_IFMT) | (block ? S_IFBLK : S_IFCHR);
}

// Device node files read as devices; `fd` is any descriptor of the file.
void adjust_stat(int fd, struct ::stat* sb) {
    if (!S_ISREG(sb->st_mode)) return;
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    int rfd = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (rfd < 0) return;
    if (auto desc = detail::device_description(rfd, *sb)) mark_device(sb, *desc);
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

// Splits an absolute target path into its parent and last component. False when the last
// component has to be followed anyway (root, ".", "..", trailing "/").
bool split_last(const std::string& target, std::string& parent, std::string& last) {
    if (target.empty() || target.back() == '/') return false;
    std::size_t slash = target.rfind('/');
    last = target.substr(slash + 1);
    if (last == "." || last == "..") return false;
    parent = slash == 0 ? "/" : target.substr(0, slash);
    return true;
}

void close_quietly(int fd) {
    int e = errno;
    ::close(fd);
    errno = e;
}

int track(int fd, std::unique_ptr<detail::device> dev) {
    st().files[fd].dev = std::move(dev);
    return fd;
}

int open_device(int pfd, const nlohmann::json& desc) {
    auto real = real_path_of_fd(pfd);
    auto target = real ? target_of_real(*real) : std::nullopt;
    if (!target) {
        errno = ENOENT;
        return -1;
    }
    auto count = desc.find("eagain_count");
    if (count != desc.end() && count->is_number_integer() &&
        ++st().device_opens[*real] <= count->get<long>()) {
        errno = EAGAIN;
        return -1;
    }
    auto err = desc.find("open_errno");
    if (err != desc.end()) {
        int e = err->is_string() ? detail::errno_by_name(err->get<std::string>()) : 0;
        errno = e ? e : EIO;
        return -1;
    }
    std::string dir = target->substr(0, target->rfind('/'));
    auto dev = detail::make_device(desc, dir.empty() ? "/" : dir);
    if (!dev) return -1;
    std::string proc = "/proc/self/fd/" + std::to_string(pfd);
    int fd = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    return track(fd, std::move(dev));
}

open_file* tracked(int fd) {
    auto it = st().files.find(fd);
    return it == st().files.end() ? nullptr : &it->second;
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

int resolve(const std::string& target, int flags, int mode) {
    int rfd = root_fd();
    if (rfd < 0) return -1;
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = creates ? static_cast<std::uint64_t>(mode) : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // The kernel answers EAGAIN when a concurrent rename makes ".." unverifiable.
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, rfd, target.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EAGAIN || attempt == 7) return -1;
    }
}

std::optional<std::string> target_of_fd(int fd) {
    if (root_fd() < 0) return std::nullopt;
    auto real = real_path_of_fd(fd);
    if (!real) return std::nullopt;
    return target_of_real(*real);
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
    }
}

const nlohmann::json* manifest() {
    state& s = st();
    std::string text;
    int fd = resolve("/snapshot.json", O_RDONLY);
    bool ok = fd >= 0 && read_all(fd, text);
    if (fd >= 0) close_quietly(fd);
    if (!ok) {
        s.manifest_read = false;
        s.manifest_ok = false;
        return nullptr;
    }
    // Compared by content: a rewrite within one timestamp tick keeps mtime and often size.
    if (!s.manifest_read || text != s.manifest_text) {
        s.manifest = nlohmann::json::parse(text, nullptr, false);
        s.manifest_ok = !s.manifest.is_discarded() && s.manifest.is_object();
        s.manifest_text = std::move(text);
        s.manifest_read = true;
    }
    return s.manifest_ok ? &s.manifest : nullptr;
}

int errno_by_name(const std::string& name) {
    static const std::map<std::string, int> names = {
        {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},         {"EIO", EIO},
        {"ENXIO", ENXIO},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},       {"EACCES", EACCES},
        {"EFAULT", EFAULT}, {"EBUSY", EBUSY},   {"ENODEV", ENODEV},       {"ENOTDIR", ENOTDIR},
        {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY}, {"ENOSYS", ENOSYS},       {"ETIMEDOUT", ETIMEDOUT},
        {"EROFS", EROFS},   {"ENOSPC", ENOSPC}, {"EOVERFLOW", EOVERFLOW},
    };
    auto it = names.find(name);
    return it == names.end() ? 0 : it->second;
}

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
    s.cwd_fd = s.root_fd = -1;
    s.root_real.clear();
    s.device_opens.clear();
    s.slept.clear();
    s.uses.clear();
    s.manifest_read = s.manifest_ok = false;
    s.manifest_text.clear();
    s.manifest = nullptr;
    s.root = dir.empty() ? "/" : dir;
    s.have_root = true;
}

void reset() {
    set_root("/");
    st().have_root = false;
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
    int pfd = detail::resolve(t, O_PATH | (flags & (O_NOFOLLOW | O_DIRECTORY)));
    if (pfd >= 0) {
        struct ::stat sb;
        if (::fstat(pfd, &sb) == 0 && S_ISREG(sb.st_mode)) {
            std::string proc = "/proc/self/fd/" + std::to_string(pfd);
            int rfd = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            std::optional<nlohmann::json> desc;
            if (rfd >= 0) {
                desc = detail::device_description(rfd, sb);
                ::close(rfd);
            }
            if (desc) {
                int fd = open_device(pfd, *desc);
                close_quietly(pfd);
                return fd;
            }
        }
        ::close(pfd);
    } else if (errno == ENOENT && lexical(t) == "/dev/bootnode") {
        // No firmware property driver on this domain.
        errno = ENXIO;
        return -1;
    }
    int fd = detail::resolve(t, flags, mode);
    if (fd < 0) return -1;
    track(fd, nullptr);
    open_file& f = st().files[fd];
    f.target = lexical(t);
    st().uses[f.target].opens++;
    return fd;
}

int close(int fd) {
    auto it = st().files.find(fd);
    if (it == st().files.end()) {
        errno = EBADF;
        return -1;
    }
    st().files.erase(it);
    return ::close(fd);
}

ssize_t read(int fd, void* buf, std::size_t count) {
    open_file* f = tracked(fd);
    if (f && f->dev) {
        // Devices answer requests, not reads (the descriptor holds their description).
        errno = EINVAL;
        return -1;
    }
    if (f) st().uses[f->target].reads++;
    return ::read(fd, buf, count);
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
    return f->dev->ioctl(request, arg);
}

int fstat(int fd, struct ::stat* sb) {
    if (::fstat(fd, sb) != 0) return -1;
    open_file* f = tracked(fd);
    if (f && f->dev) mark_device(sb, f->dev->description());
    if (f && !f->dev) st().uses[f->target].stats++;
    return 0;
}

file_use file_uses(const std::string& target) {
    auto it = st().uses.find(lexical(target));
    return it == st().uses.end() ? file_use{} : it->second;
}

int stat(const char* path, struct ::stat* sb) {
    std::string t;
    if (!detail::absolute(path, t)) return -1;
    int fd = detail::resolve(t, O_PATH);
    if (fd < 0) return -1;
    int r = ::fstat(fd, sb);
    if (r == 0) adjust_stat(fd, sb);
    close_quietly(fd);
    return r;
}

int lstat(const char* path, struct ::stat* sb) {
    std::string t, parent, last;
    if (!detail::absolute(path, t)) return -1;
    if (!split_last(t, parent, last)) return host::stat(t.c_str(), sb);
    int pfd = detail::resolve(parent, O_PATH | O_DIRECTORY);
    if (pfd < 0) return -1;
    int r = ::fstatat(pfd, last.c_str(), sb, AT_SYMLINK_NOFOLLOW);
    if (r == 0 && S_ISREG(sb->st_mode)) {
        int fd = ::openat(pfd, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            adjust_stat(fd, sb);
            ::close(fd);
        }
    }
    close_quietly(pfd);
    return r;
}

ssize_t readlink(const char* path, char* buf, std::size_t size) {
    std::string t, parent, last;
    if (!detail::absolute(path, t)) return -1;
    if (!split_last(t, parent, last)) {
        // What remains after following is never a link.
        int fd = detail::resolve(t, O_PATH);
        if (fd < 0) return -1;
        ::close(fd);
        errno = EINVAL;
        return -1;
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
    int fd = detail::resolve(t, O_RDONLY);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) close_quietly(fd);
    return f;
}

dir* opendir(const char* path) {
    std::string t;
    if (!detail::absolute(path, t)) return nullptr;
    int fd = detail::resolve(t, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return nullptr;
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
    while (struct ::dirent* e = ::readdir(d)) rec->entries.push_back(*e);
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
    int fd = detail::resolve(t, O_PATH | O_DIRECTORY);
    if (fd < 0) return -1;
    state& s = st();
    if (s.cwd_fd >= 0) ::close(s.cwd_fd);
    s.cwd_fd = fd;
    return 0;
}

int fchdir(int fd) {
    if (!tracked(fd)) {
        errno = EBADF;
        return -1;
    }
    struct ::stat sb;
    if (::fstat(fd, &sb) != 0) return -1;
    if (!S_ISDIR(sb.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    auto target = detail::target_of_fd(fd);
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
    state& s = st();
    if (s.cwd_fd >= 0) ::close(s.cwd_fd);
    s.cwd_fd = copy;
    return 0;
}

char* getcwd(char* buf, std::size_t size) {
    std::string t;
    if (!cwd_target(t)) return nullptr;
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
