// Device node files: their descriptions, kept from one cycle to the next while the file stays
// the same, and what a description makes of the file's status and of an open.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/host.h"
#include "host/snapshot_state.h"

namespace host::detail {

namespace {

long long file_clock_ahead = 0;  // tests only

// File systems keep times to a tick, a second or (the coarsest) two seconds: a time this much
// before the clock cannot be the time of a change made after the clock was read.
constexpr time_t time_grain = 2;

bool settled_by(const struct ::timespec& t, const struct ::timespec& clock) {
    time_t sec = t.tv_sec + time_grain;
    return sec < clock.tv_sec || (sec == clock.tv_sec && t.tv_nsec < clock.tv_nsec);
}

// A device node file reads as a character device, or as a block device when its
// description says "node": "block".
bool block_node(const nlohmann::json& desc) {
    auto node = desc.find("node");
    return node != desc.end() && node->is_string() && *node == "block";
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

}  // namespace

bool same_identity(const struct ::stat& a, const struct ::stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The time of the clock file times are taken from; read before the file's status, so that
// every change after that status has a time at least this.
struct ::timespec file_clock() {
    struct ::timespec t {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    long long ns = t.tv_nsec + file_clock_ahead % 1000000000LL;
    t.tv_sec += static_cast<time_t>(file_clock_ahead / 1000000000LL + ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return t;
}

}  // namespace host::detail

namespace host {

struct ::timespec file_clock() { return detail::file_clock(); }

file_stamp stamp_of(const struct ::stat& sb, const struct ::timespec& clock) {
    return file_stamp{true,
                      detail::settled_by(sb.st_mtim, clock) && detail::settled_by(sb.st_ctim, clock),
                      sb.st_dev,
                      sb.st_ino,
                      sb.st_size,
                      sb.st_mtim,
                      sb.st_ctim};
}

bool unchanged_since(const file_stamp& last, const struct ::stat& sb) {
    return last.known && last.settled && last.dev == sb.st_dev && last.ino == sb.st_ino &&
           last.size == sb.st_size && last.mtim.tv_sec == sb.st_mtim.tv_sec &&
           last.mtim.tv_nsec == sb.st_mtim.tv_nsec && last.ctim.tv_sec == sb.st_ctim.tv_sec &&
           last.ctim.tv_nsec == sb.st_ctim.tv_nsec;
}

}  // namespace host

namespace host::detail {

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

void advance_file_clock(long long ns) { file_clock_ahead = ns; }

}  // namespace host::detail
