/*
 * Turns one library query into a list of host operations and makes that list again with plain
 * system calls. A recording switches the host layer's log on around a query, takes the log and
 * rewrites its targets to real paths; the replay then walks the list, translating each recorded
 * descriptor to one it opened itself. What a query does depends on the state the previous one
 * left, so a fresh library must be set up first, and the first cycle must be recorded before the
 * steady one.
 */
#include "floor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <new>

#include "control/diag.h"
#include "control/pkgtallyd_state.h"
#include "library_reset.h"
#include "output/cache.h"

namespace floorplan {

namespace {

// What an agent asks for on its system query.
const char* const system_props[] = {"hostname",  "platform",         "OS",
                                    "timestamp", "total_processors", "total_memory"};

// Only absolute targets are mapped under the root. Others stay as recorded, such as the word
// "socket", which replay compares against.
std::vector<host::io_op> made_real(std::vector<host::io_op> ops) {
    for (auto& op : ops)
        if (!op.target.empty() && op.target[0] == '/') op.target = host::path(op.target);
    return ops;
}

}  // namespace

std::size_t plan::count(host::io_op::kind_t kind) const {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& op : ops) n += op.kind == kind;
    return n;
}

std::size_t plan::bytes() const {
    std::size_t n = 0;
    for (const auto& op : ops)
        if (op.kind == host::io_op::kind_t::read || op.kind == host::io_op::kind_t::slurp)
            n += op.bytes;
    return n;
}

void fresh_library(const std::string& dir) {
    // The reset comes first, so that nothing it does can undo the name and root set after it.
    reset_library();
    progname = "tallydzephr1D";
    host::set_root(dir);
}

bool query() {
    try {
        int rc = config_get_properties(a, "system", 0, static_cast<int>(std::size(system_props)),
                                       system_props);
        g_index = 0;
        // Both a nonzero return code and the two exceptions caught below come out as false; any
        // other exception passes to the caller.
        return rc == 0;
    } catch (const fatal_error&) {
    } catch (const std::bad_alloc&) {
    }
    return false;
}

double cached_nodes() {
    double n = 0;
    // Sums over the linked list of tables; an empty list gives 0.
    for (const cache_table* t = global_cache; t; t = t->next) n += t->number;
    return n;
}

bool record(const std::string&, plan& out) {
    host::record_io(true);
    bool ok = query();
    host::record_io(false);
    // Taken even when the query failed, so out then holds the operations made up to the failure.
    out.ops = made_real(host::take_io_record());
    return ok;
}

bool record_first_and_steady(const std::string& dir, plan& first, plan& steady) {
    fresh_library(dir);
    // The steady cycle is recorded only if the first succeeded; otherwise steady is left
    // untouched.
    return record(dir, first) && record(dir, steady);
}

std::size_t replay(const plan& p) {
    using host::io_op;
    std::map<int, int> fds;  // the recorded descriptor -> ours
    std::size_t failed = 0;
    // Scratch space whose contents are never looked at. It is shared by all calls, so replays must
    // not run in parallel.
    static char buf[1 << 16];
    // Splits large amounts by the buffer size: 100000 bytes become reads of 65536 and 34464. End
    // of file or an error ends it early and is not counted as a failure.
    auto read_bytes = [&](int fd, std::size_t want) {
        while (want > 0) {
            ssize_t n = ::read(fd, buf, want < sizeof buf ? want : sizeof buf);
            if (n <= 0) break;
            want -= static_cast<std::size_t>(n);
        }
    };
    for (const io_op& op : p.ops) {
        struct ::stat sb;
        switch (op.kind) {
            case io_op::kind_t::open: {
                int fd = op.target == "socket" ? ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)
                                               : ::open(op.target.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) ++failed;
                // A failed open is stored as -1, so later operations on that descriptor are
                // skipped instead of reaching an unrelated one.
                fds[op.fd] = fd;
                break;
            }
            case io_op::kind_t::read:
                if (auto it = fds.find(op.fd); it != fds.end() && it->second >= 0) {
                    read_bytes(it->second, op.bytes);
                    // A recorded read of 0 bytes still cost a call, but read_bytes makes none for
                    // it, so one is made here.
                    if (op.bytes == 0 && ::read(it->second, buf, 1) < 0) ++failed;
                }
                break;
            case io_op::kind_t::close:
                if (auto it = fds.find(op.fd); it != fds.end()) {
                    if (it->second >= 0) ::close(it->second);
                    // Forgotten at once, since the recorded number may be reused by a later open
                    // and the final loop must not close it twice.
                    fds.erase(it);
                }
                break;
            case io_op::kind_t::request:
                // A request is one system call on the target; FIONREAD is about the cheapest.
                if (auto it = fds.find(op.fd); it != fds.end() && it->second >= 0) {
                    int n = 0;
                    if (::ioctl(it->second, FIONREAD, &n) < 0) ++failed;
                }
                break;
            case io_op::kind_t::fstat:
                if (auto it = fds.find(op.fd); it != fds.end() && it->second >= 0)
                    ::fstat(it->second, &sb);
                break;
            case io_op::kind_t::stat:
                if (::stat(op.target.c_str(), &sb) != 0) ++failed;
                break;
            case io_op::kind_t::lstat:
                if (::lstat(op.target.c_str(), &sb) != 0) ++failed;
                break;
            case io_op::kind_t::readlink: {
                // Not terminated by readlink, which does no harm as only the call's cost is
                // wanted.
                char link[PATH_MAX];
                if (::readlink(op.target.c_str(), link, sizeof link) < 0) ++failed;
                break;
            }
            case io_op::kind_t::listing: {
                DIR* d = ::opendir(op.target.c_str());
                if (!d) {
                    ++failed;
                    break;
                }
                while (::readdir(d)) {
                }
                ::closedir(d);
                break;
            }
            case io_op::kind_t::slurp: {
                int fd = ::open(op.target.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    ++failed;
                    break;
                }
                read_bytes(fd, op.bytes);
                ::read(fd, buf, 1);  // the end of the file, as a whole-file read sees it
                ::close(fd);
                break;
            }
            case io_op::kind_t::cwd:
                // A working-directory call is stood in for by one stat of its target.
                if (::stat(op.target.c_str(), &sb) != 0) ++failed;
                break;
        }
    }
    // Closes what the plan left open, so that repeated replays do not run out of descriptors.
    for (auto& [rec, fd] : fds)
        if (fd >= 0) ::close(fd);
    return failed;
}

std::string summary(const plan& p) {
    using host::io_op;
    static const std::pair<io_op::kind_t, const char*> kinds[] = {
        {io_op::kind_t::open, "opens"},
        {io_op::kind_t::read, "reads"},
        {io_op::kind_t::close, "closes"},
        {io_op::kind_t::request, "requests"},
        {io_op::kind_t::fstat, "fstats"},
        {io_op::kind_t::stat, "stats"},
        {io_op::kind_t::lstat, "lstats"},
        {io_op::kind_t::readlink, "readlinks"},
        {io_op::kind_t::listing, "listings"},
        {io_op::kind_t::slurp, "whole-file reads"},
        {io_op::kind_t::cwd, "working-directory calls"},
    };
    std::string out;
    // Kinds that did not occur are left out: three opens and 120 bytes read give "3 opens, 120
    // bytes".
    for (auto [kind, name] : kinds)
        if (std::size_t n = p.count(kind)) out += std::to_string(n) + " " + name + ", ";
    out += std::to_string(p.bytes()) + " bytes";
    return out;
}

}  // namespace floorplan
