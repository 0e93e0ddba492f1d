// The cycles the OS-level floor is recorded from: a freshly loaded library's first query and
// one steady query on a domain, each between two marker calls that strace shows and the
// floor reader looks for (bench/os_floor.h). Built from this source in the tree being
// measured and in the yardstick's tree (bench/yardstick.cmake), so it uses only what both
// offer: the floor helpers' library reset and query.
//
//   strace -f -y -X raw -qq -o TRACE tallyd_trace_cycle DOMAIN
//
// With --measure it times instead and prints one line: the median of 21 steady queries, the
// peak resident set size after the first and those, and the median of five first queries
// (the process's own, then four of a library loaded afresh in the warm process).
// With --queries N it runs the first query and N steady ones, nothing else: under a profiler,
// the difference between N and 0 is what N steady cycles cost.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "floor.h"

namespace {

// faccessat of a path that cannot exist: one plain call, easy to find in a trace.
void mark(const char* what) { ::syscall(SYS_faccessat, AT_FDCWD, what, F_OK); }

template <class F>
double micros(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

int measure(const char* dir) {
    floorplan::fresh_library(dir);
    bool ok = true;
    std::vector<double> first, steady;
    first.push_back(micros([&] { ok = floorplan::query(); }));
    for (int i = 0; i < 21; ++i) steady.push_back(micros([&] { ok = floorplan::query() && ok; }));
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);  // a first cycle and its steady ones: the agent's process
    double nodes = floorplan::cached_nodes();
    // More first cycles, each of a freshly loaded library in this (now warm) process.
    for (int i = 0; i < 4; ++i) {
        floorplan::fresh_library(dir);
        first.push_back(micros([&] { ok = floorplan::query() && ok; }));
    }
    std::sort(first.begin(), first.end());
    std::sort(steady.begin(), steady.end());
    double s = steady[steady.size() / 2];
    std::printf("nodes %.0f first_us %.0f steady_us %.0f per_node_us %.3f peak_rss_kib %ld\n", nodes,
                first[first.size() / 2], s, s / nodes, ru.ru_maxrss);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--measure") == 0) return measure(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--queries") == 0) {
        floorplan::fresh_library(argv[3]);
        bool ok = floorplan::query();
        for (long i = std::strtol(argv[2], nullptr, 10); i > 0; --i) ok = floorplan::query() && ok;
        return ok ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s [--measure | --queries N] DOMAIN\n", argv[0]);
        return 2;
    }
    floorplan::fresh_library(argv[1]);
    mark("/@tallyd-floor/first/begin");
    bool ok = floorplan::query();
    mark("/@tallyd-floor/first/end");
    mark("/@tallyd-floor/steady/begin");
    ok = floorplan::query() && ok;
    mark("/@tallyd-floor/steady/end");
    // The device requests the host layer answers itself, counted by its own record.
    floorplan::plan steady;
    ok = floorplan::record(argv[1], steady) && ok;
    std::printf("nodes %.0f\nrequests %zu\n", floorplan::cached_nodes(),
                steady.count(host::io_op::kind_t::request));
    if (!ok) std::fprintf(stderr, "%s: a query failed on %s (see the log)\n", argv[0], argv[1]);
    return ok ? 0 : 1;
}
