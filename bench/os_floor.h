// The OS-level floor of a sampling cycle: the system calls one cycle issued, as strace
// recorded them between two marker calls (bench/trace_cycle.cpp), issued again with the same
// arguments by plain system calls in this process. No containment, no parsing, no tree:
// what a cycle costs above this is the library's own work (and whatever the host layer
// answers in user space, which a trace cannot see).
#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace osfloor {

struct call {
    enum class kind_t {
        openat2, openat, close, fstatat, fcntl, readlinkat, read, pread, getdents, lseek,
        socket, socketpair, faccessat, write
    } kind;
    int fd = -1;         // the descriptor it works on (the trace's number), -1 for AT_FDCWD
    std::string path;    // its path argument ("/proc/self/fd/N" rewritten when replayed)
    long a = 0, b = 0;   // flags, counts, commands, offsets: what the call takes
    long c = 0;
    int ret_fd = -1;     // a descriptor it made (the trace's number); socketpair: ret_fd, ret_fd2
    int ret_fd2 = -1;
    bool failed = false; // the traced call failed
    int self_fd = -1;    // path is /proc/self/fd/<self_fd>
};

struct plan {
    std::vector<call> calls;
    std::map<int, std::string> held;          // descriptors open before the cycle, by path
    std::map<std::string, std::size_t> left;  // calls not replayed (memory, timers), by name
    std::size_t traced = 0;                   // calls between the markers
};

// The calls between "/@tallyd-floor/<section>/begin" and ".../end" in an strace output
// (strace -f -y -X raw -qq). Throws std::runtime_error when the trace has no such section.
plan read_trace(const std::string& file, const std::string& section);

// Replays a plan: the held descriptors are opened once (outside any timing), run() issues the
// calls. run() returns how many calls came out otherwise than traced (failed or not).
class replayer {
  public:
    explicit replayer(const plan& p);
    ~replayer();
    replayer(const replayer&) = delete;
    replayer& operator=(const replayer&) = delete;
    // With `report`, the first calls that came out otherwise go to standard error.
    std::size_t run(bool report = false);

  private:
    const plan& p_;
    std::map<int, int> held_;  // the trace's number -> ours
    int max_fd_ = 0;           // the highest number the trace uses
};

// "N calls: a openat2, b close, ..." (and what was left out).
std::string summary(const plan& p);

}  // namespace osfloor
