// The snapshot backend's state and the helpers its files share (root.cpp, descriptions.cpp,
// manifest.cpp, files.cpp, dirs.cpp, cwd.cpp, records.cpp); nothing else includes it.
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/snapshot.h"

namespace host {

// An open directory listing: the entries are read at opendir and answered in name order, so
// that what a listing yields does not depend on the file system underneath.
struct dir {
    bool live = true;  // false once set_root closed it
    std::string target;
    std::vector<struct ::dirent> entries;
    std::size_t next = 0;
};

namespace detail {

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
    // The directory root_fd is: every cycle and every initialisation look at the root's
    // path again, and another directory there (a copy renamed into place, or made anew)
    // takes its place.
    dev_t root_dev = 0;
    ino_t root_ino = 0;
    // The cycle whose start found nothing at the root's path: its lookups all fail.
    unsigned long root_missing_cycle = 0;
    // The working directory's target path when its root was let go, to be found again in
    // the next root; unset when it is the root itself or could not be told.
    std::optional<std::string> cwd_carried;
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

// The backend's one state.
inline state& st() {
    static state s;
    return s;
}

inline void close_quietly(int fd) {
    int e = errno;
    ::close(fd);
    errno = e;
}

// ---- root.cpp

// The real path of an open descriptor, from /proc.
std::optional<std::string> real_path_of_fd(int fd);
// Looks at the root's path again: another directory there becomes the root (the working
// directory is found again in it by its target path); nothing there lets the root go, and
// the current cycle's lookups fail.
void check_root();

// The target path of a real path inside the root.
std::optional<std::string> target_of_real(const std::string& real);
// An absolute target path with "//", "." and ".." taken away (".." at the root stays there),
// as a lookup that meets no link walks it.
std::string collapsed(const std::string& target);
// The text of the link the O_PATH descriptor `fd` is.
std::optional<std::string> link_text(int fd);

// ---- descriptions.cpp

// The same file, unchanged: device, inode, size, modification and change times.
bool same_identity(const struct ::stat& a, const struct ::stat& b);
// The time of the clock file times are taken from; read before the file's status, so that
// every change after that status has a time at least this.
struct ::timespec file_clock();
// The description read from the file `sb` describes, in this cycle or (settled) an earlier
// one; null outside a cycle or when the file is not the one read.
known_description_entry* known_description(const struct ::stat& sb);
// Keeps a description just read (within a cycle: outside one, `out` is filled and kept
// nowhere); `clock` is file_clock() from before the status `sb` was taken.
known_description_entry& remember_description(const struct ::stat& sb, nlohmann::json desc,
                                              const struct ::timespec& clock,
                                              known_description_entry& out);
// A device node file's status reads as a character device, or a block device.
void mark_device(struct ::stat* sb, bool block);
void mark_device(struct ::stat* sb, const nlohmann::json& desc);
// Device node files read as devices; `fd` is any descriptor of the file, `real` its own
// status, taken after file_clock() gave `clock`.
void adjust_stat(int fd, struct ::stat* sb, const struct ::stat& real,
                 const struct ::timespec& clock);
// Opens the device a description makes; `rfd` becomes its descriptor, or is closed on
// failure. `sb` is the file's status from the O_PATH descriptor `pfd`.
int open_device(int pfd, int rfd, known_description_entry& known, const struct ::stat& sb);

// ---- files.cpp

// Opens what the O_PATH descriptor `pfd` (with its fstat `sb`) refers to, with `flags`: the
// same file, never one that took its place. -1 with errno.
int reopen(int pfd, const struct ::stat& sb, int flags);
// Enters a descriptor in the open-file table (`dev` null for a plain file or directory).
int track(int fd, std::shared_ptr<device> dev);
// A plain file or directory, counted for file_uses under its target path.
int track_plain(int fd, const std::string& target);
// The open-file table's entry of `fd`; null when the layer did not open it.
open_file* tracked(int fd);

}  // namespace detail

}  // namespace host
