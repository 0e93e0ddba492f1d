// Directory listings: opendir reads a directory whole and answers it in name order, so that
// a listing does not depend on the file system underneath.
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "host/host.h"
#include "host/snapshot_state.h"

namespace host {

// The returned pointer is also the key of the record in the state's dirs table. The table owns the
// record, so the pointer holds until closedir erases it.
dir* opendir(const char* path) {
    std::string t;
    if (!detail::absolute(path, t)) return nullptr;
    int fd = detail::resolve(t, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return nullptr;
    detail::note_io(io_op::kind_t::listing, -1, t);
    auto target = detail::target_of_fd(fd);
    // The fault is asked for only when the descriptor's target is known; a nonzero result is the
    // errno to fail with.
    if (int e = target ? detail::directory_fault(*target, "opendir") : 0) {
        ::close(fd);
        // Set after the close, which may itself change errno.
        errno = e;
        return nullptr;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        // fdopendir takes over the descriptor only when it succeeds, so here it is still ours to
        // close.
        detail::close_quietly(fd);
        return nullptr;
    }
    auto rec = std::make_unique<dir>();
    rec->target = target.value_or("");
    // The system's readdir returns null both at the end and on an error; only an errno cleared
    // beforehand tells them apart.
    errno = 0;
    // A record from readdir holds only as much of d_name as the name needs: copy by field.
    while (struct ::dirent* e = ::readdir(d)) {
        struct ::dirent copy {};
        copy.d_ino = e->d_ino;
        copy.d_off = e->d_off;
        copy.d_reclen = sizeof copy;
        copy.d_type = e->d_type;
        // One byte is left over: the copy starts zeroed, so even a shortened name keeps its NUL.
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
    // Byte order, whatever the locale: "B" comes before "a", and "10" before "2".
    std::sort(rec->entries.begin(), rec->entries.end(),
              [](const struct ::dirent& a, const struct ::dirent& b) {
                  return std::strcmp(a.d_name, b.d_name) < 0;
              });
    // Taken before the move empties rec; the record itself stays at the same address.
    dir* key = rec.get();
    detail::st().dirs.emplace(key, std::move(rec));
    return key;
}

// An entry stays valid across later calls, since the entries no longer change after opendir. The
// end gives nullptr with errno untouched; a directory unknown or no longer live gives EBADF.
struct ::dirent* readdir(dir* d) {
    auto it = detail::st().dirs.find(d);
    if (it == detail::st().dirs.end() || !it->second->live) {
        errno = EBADF;
        return nullptr;
    }
    dir& rec = *it->second;
    return rec.next < rec.entries.size() ? &rec.entries[rec.next++] : nullptr;
}

int closedir(dir* d) {
    auto it = detail::st().dirs.find(d);
    if (it == detail::st().dirs.end()) {
        errno = EBADF;
        return -1;
    }
    // Asked before the erase, because the target lives in the record. The record goes even when a
    // fault is then reported, so a second closedir gives EBADF.
    int e = it->second->live ? detail::directory_fault(it->second->target, "closedir") : 0;
    detail::st().dirs.erase(it);
    if (e) {
        errno = e;
        return -1;
    }
    return 0;
}

}  // namespace host
