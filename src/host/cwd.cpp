// The host layer's own working directory, inside the root: chdir, fchdir, getcwd, and the
// absolute target path of a relative one.
#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "host/host.h"
#include "host/snapshot_state.h"

namespace host::detail {

namespace {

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

// The working directory becomes `fd`: the old one's descriptor is closed unless an open file
// still holds it.
void set_cwd(int fd, bool shared) {
    state& s = st();
    if (s.cwd_fd >= 0 && !s.cwd_shared) ::close(s.cwd_fd);
    s.cwd_fd = fd;
    s.cwd_shared = shared;
}

}  // namespace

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

}  // namespace host::detail

namespace host {

int chdir(const char* path) {
    std::string t;
    if (!detail::absolute(path, t)) return -1;
    detail::state& s = detail::st();
    // Within a cycle the snapshot stands still: a change to the directory the working
    // directory already is, named by its own path (which has no links; no ".." that a link
    // before it would send elsewhere), changes nothing.
    if (s.cycles > 0 && s.cwd_known && s.cwd_fd >= 0 && t.find("/..") == std::string::npos &&
        detail::collapsed(t) == s.cwd_text) {
        detail::note_io(io_op::kind_t::cwd, -1, t);
        return 0;
    }
    // Where no link is met on the way, the path itself, "." and ".." taken away, is where
    // it leads: the working directory's path is known without asking for it.
    bool direct = true;
    int fd = detail::resolve(t, O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
    if (fd < 0) {
        direct = false;
        fd = detail::resolve(t, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) return -1;
    detail::note_io(io_op::kind_t::cwd, -1, t);
    detail::set_cwd(fd, false);
    s.cwd_known = direct;
    if (direct) s.cwd_text = detail::collapsed(t);
    return 0;
}

int fchdir(int fd) {
    detail::open_file* f = detail::tracked(fd);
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
    detail::note_io(io_op::kind_t::cwd, -1, *target);
    detail::state& s = detail::st();
    // The working directory holds the caller's descriptor itself, not a copy: its close
    // (the usual next step) hands it over (host::close).
    if (s.cwd_fd != fd) detail::set_cwd(fd, true);
    s.cwd_known = true;
    s.cwd_text = std::move(*target);
    return 0;
}

char* getcwd(char* buf, std::size_t size) {
    std::string t;
    if (!detail::cwd_target(t)) return nullptr;
    detail::note_io(io_op::kind_t::cwd, -1, t);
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

}  // namespace host
