// Plain file services: open (a device node file opens as its device), close, read, the status
// calls, readlink and fopen, under the size limit; and the table of open descriptors.
#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/host.h"
#include "host/snapshot_state.h"

namespace host::detail {

namespace {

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

// A path that lookups within the cycle may remember: its last component is a name.
state::look* look_of(const std::string& t) {
    state& s = st();
    if (s.cycles == 0 || !ends_in_name(t)) return nullptr;
    return &s.looks[t];
}

// stat within a cycle: the name itself first, so that lstat and readlink of it later in the
// cycle are answered from what this found. A failure is stat's: where the name itself cannot
// be looked up, following it fails the same way.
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

device* device_of(int fd) {
    open_file* f = tracked(fd);
    if (!f || !f->dev) {
        errno = f ? ENOSTR : EBADF;
        return nullptr;
    }
    return f->dev.get();
}

int track_device(int fd, std::unique_ptr<device> dev) { return track(fd, std::move(dev)); }

}  // namespace host::detail

namespace host {

int open(const char* path, int flags, int mode) {
    std::string t;
    if (!detail::absolute(path, t)) return -1;
    if (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) detail::st().looks.clear();
    int how = O_PATH | (flags & (O_NOFOLLOW | O_DIRECTORY));
    // A path ending in "." or ".." names a directory, which opens without waiting: opened as
    // one at once. Where no link is met on the way, its path is known without asking
    // (fchdir to it needs it), as for chdir.
    if (detail::st().cycles > 0 && !(flags & O_CREAT) &&
        (t.ends_with("/.") || t.ends_with("/.."))) {
        int fd = detail::resolve(t, flags | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
        if (fd >= 0) {
            detail::note_io(io_op::kind_t::open, fd, t);
            detail::track_plain(fd, t);
            detail::open_file& f = detail::st().files[fd];
            f.dir_path = detail::collapsed(t);
            f.dir_path_cycle = cycle_id();
            return fd;
        }
    }
    int pfd = detail::resolve(t, how);
    if (pfd < 0) {
        if (errno == ENOENT && detail::lexical(t) == "/dev/bootnode") {
            // No firmware property driver on this domain.
            errno = ENXIO;
            return -1;
        }
        if (errno != ENOENT || !(flags & O_CREAT)) return -1;
        int fd = detail::resolve(t, flags, mode);
        return fd < 0 ? -1 : detail::track_plain(fd, t);
    }
    struct ::timespec clock = detail::file_clock();
    struct ::stat sb;
    if (::fstat(pfd, &sb) != 0) {
        detail::close_quietly(pfd);
        return -1;
    }
    if (S_ISREG(sb.st_mode)) {
        if (detail::known_description_entry* known = detail::known_description(sb)) {
            // What stat of the path finds, for a stat of it later in the cycle (a tape's
            // link resolution follows the name it opened).
            if (!(flags & O_NOFOLLOW))
                if (detail::state::look* lk = detail::look_of(t); lk && !lk->have_s) {
                    lk->s = sb;
                    detail::mark_device(&lk->s, detail::known_block(*known));
                    lk->have_s = true;
                }
            int fd = detail::open_device(pfd, pfd, *known, sb);
            if (fd >= 0) detail::note_io(io_op::kind_t::open, fd, t);
            return fd;
        }
        std::string proc = "/proc/self/fd/" + std::to_string(pfd);
        int rfd = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        // A plain file read only as it is is already open here: the one looked at for a
        // description (read with pread, so still at its start) serves, no second open.
        const bool as_is = (flags & ~(O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE |
                                      O_NOCTTY)) == O_RDONLY;
        if (rfd >= 0) {
            if (auto desc = detail::device_description(rfd, sb)) {
                detail::known_description_entry unkept;
                int fd = detail::open_device(
                    pfd, rfd, detail::remember_description(sb, std::move(*desc), clock, unkept),
                    sb);
                detail::close_quietly(pfd);
                if (fd >= 0) {
                    detail::note_io(io_op::kind_t::open, fd, t);
                    detail::note_io(io_op::kind_t::read, fd, t,
                                    static_cast<std::size_t>(sb.st_size));
                }
                return fd;
            }
            if (as_is && sb.st_size <= host::file_size_limit) {
                detail::close_quietly(pfd);
                if (!(flags & O_NONBLOCK)) {
                    int fl = ::fcntl(rfd, F_GETFL);
                    if (fl < 0 || ::fcntl(rfd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
                        detail::close_quietly(rfd);
                        return -1;
                    }
                }
                detail::note_io(io_op::kind_t::open, rfd, t);
                return detail::track_plain(rfd, t);
            }
            ::close(rfd);
        }
    }
    int fd = detail::reopen(pfd, sb, flags);
    detail::close_quietly(pfd);
    if (fd < 0) return -1;
    detail::note_io(io_op::kind_t::open, fd, t);
    return detail::track_plain(fd, t);
}

int close(int fd) {
    auto it = detail::st().files.find(fd);
    if (it == detail::st().files.end()) {
        errno = EBADF;
        return -1;
    }
    detail::st().files.erase(it);
    detail::note_io(io_op::kind_t::close, fd, {});
    detail::state& s = detail::st();
    if (fd == s.cwd_fd && s.cwd_shared) {
        s.cwd_shared = false;  // now the working directory's alone
        return 0;
    }
    return ::close(fd);
}

ssize_t read(int fd, void* buf, std::size_t count) {
    detail::open_file* f = detail::tracked(fd);
    if (f && f->dev) {
        // Devices answer requests, not reads (the descriptor holds their description).
        errno = EINVAL;
        return -1;
    }
    if (!f) return ::read(fd, buf, count);
    detail::st().uses[f->target].reads++;
    // One byte past the limit is enough to know the file is over it.
    std::size_t room = static_cast<std::size_t>(file_size_limit - f->read_total) + 1;
    ssize_t n = ::read(fd, buf, count < room ? count : room);
    if (n >= 0) detail::note_io(io_op::kind_t::read, fd, f->target, static_cast<std::size_t>(n));
    if (n > 0) f->read_total += n;
    if (f->read_total > file_size_limit) {
        errno = EFBIG;
        return -1;
    }
    return n;
}

off_t lseek(int fd, off_t offset, int whence) {
    detail::open_file* f = detail::tracked(fd);
    if (f && f->dev) {
        errno = ESPIPE;  // a device answers requests, it has no offset
        return -1;
    }
    return ::lseek(fd, offset, whence);
}

int ioctl(int fd, int request, void* arg) {
    detail::open_file* f = detail::tracked(fd);
    if (!f) {
        errno = EBADF;
        return -1;
    }
    if (!f->dev) {
        errno = ENOTTY;
        return -1;
    }
    detail::note_io(io_op::kind_t::request, fd, {});
    return f->dev->ioctl(request, arg);
}

int fstat(int fd, struct ::stat* sb) {
    detail::note_io(io_op::kind_t::fstat, fd, {});
    detail::open_file* f = detail::tracked(fd);
    if (f && f->has_status) {
        *sb = f->status;
        return 0;
    }
    if (::fstat(fd, sb) != 0) return -1;
    if (f && f->dev) detail::mark_device(sb, f->dev->description());
    if (f && !f->dev) detail::st().uses[f->target].stats++;
    return 0;
}

file_use file_uses(const std::string& target) {
    auto it = detail::st().uses.find(detail::lexical(target));
    return it == detail::st().uses.end() ? file_use{} : it->second;
}

int stat(const char* path, struct ::stat* sb) {
    std::string t;
    if (!detail::absolute(path, t)) return -1;
    detail::note_io(io_op::kind_t::stat, -1, t);
    if (detail::state::look* lk = detail::look_of(t)) {
        if (lk->have_s) {
            *sb = lk->s;
            return 0;
        }
        return detail::stat_remembered(t, *lk, sb) ? 0 : -1;
    }
    int fd = detail::resolve(t, O_PATH);
    if (fd < 0) return -1;
    struct ::timespec clock = detail::file_clock();
    int r = ::fstat(fd, sb);
    if (r == 0) detail::adjust_stat(fd, sb, *sb, clock);
    detail::close_quietly(fd);
    return r;
}

int lstat(const char* path, struct ::stat* sb) {
    std::string t;
    if (!detail::absolute(path, t)) return -1;
    if (!detail::ends_in_name(t)) return host::stat(t.c_str(), sb);
    detail::note_io(io_op::kind_t::lstat, -1, t);
    detail::state::look* lk = detail::look_of(t);
    if (lk && lk->have_l) {
        *sb = lk->l;
        return 0;
    }
    // The parent is followed, the last component is not: a link is looked at itself.
    int fd = detail::resolve(t, O_PATH | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct ::timespec clock = detail::file_clock();
    int r = ::fstat(fd, sb);
    if (r == 0) detail::adjust_stat(fd, sb, *sb, clock);
    if (r == 0 && lk) {
        lk->l = *sb;
        lk->have_l = true;
        // A link's text is read from the descriptor at hand: the readlink that follows an
        // lstat needs no lookup of its own.
        if (S_ISLNK(sb->st_mode) && !lk->have_text)
            if (auto text = detail::link_text(fd)) {
                lk->text = std::move(*text);
                lk->have_text = true;
            }
    }
    detail::close_quietly(fd);
    return r;
}

ssize_t readlink(const char* path, char* buf, std::size_t size) {
    std::string t, parent, last;
    if (!detail::absolute(path, t)) return -1;
    detail::note_io(io_op::kind_t::readlink, -1, t);
    if (!detail::split_last(t, parent, last)) {
        // What remains after following is never a link.
        int fd = detail::resolve(t, O_PATH);
        if (fd < 0) return -1;
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (detail::state::look* lk = detail::look_of(t); lk && lk->have_text) {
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
    detail::close_quietly(pfd);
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
        detail::note_io(io_op::kind_t::slurp, -1, t, static_cast<std::size_t>(fsb.st_size));
    // The stream reads through the size limit too.
    auto* cookie = new detail::bounded_stream{fd, 0};
    cookie_io_functions_t io{};
    io.read = detail::bounded_read;
    io.close = detail::bounded_close;
    std::FILE* f = ::fopencookie(cookie, mode, io);
    if (!f) {
        detail::close_quietly(fd);
        delete cookie;
    }
    return f;
}

}  // namespace host
