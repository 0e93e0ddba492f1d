// Files of the agent's own, outside the snapshot: real paths, never target paths.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/host.h"

namespace host {

std::FILE* create_new_file(const char* path) {
    // Whatever the name holds now (another file's hard link, a device node, a FIFO, a link)
    // goes; a directory cannot be unlinked and is refused as it is.
    if (::unlink(path) != 0 && errno != ENOENT) return nullptr;
    // O_EXCL: a name made again meanwhile is refused, never opened as it is.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        int e = errno;
        ::close(fd);
        ::unlink(path);
        errno = e;
    }
    return file;
}

}  // namespace host
