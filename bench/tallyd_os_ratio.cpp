// A cycle against OS-level floors, in one process: the steady and the first cycle of this
// build on a domain, timed side by side with the replay of the system calls of a yardstick
// build's cycles and of this build's own (bench/os_floor.h; the traces from
// bench/trace_cycle.cpp under strace, see bench/ratio.sh).
//
//   tallyd_os_ratio [--rounds N] [--base-requests N] BASE_TRACE OWN_TRACE DOMAIN
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "floor.h"
#include "os_floor.h"

namespace {

template <class F>
double micros(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    long base_requests = -1;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--base-requests") == 0) base_requests = std::atol(argv[i + 1]);
        else break;
    }
    if (argc - i != 3 || rounds < 1) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--base-requests N] BASE_TRACE OWN_TRACE DOMAIN\n",
                     argv[0]);
        return 2;
    }
    const std::string dir = argv[i + 2];
    osfloor::plan base_steady, base_first, own_steady, own_first;
    try {
        base_steady = osfloor::read_trace(argv[i], "steady");
        base_first = osfloor::read_trace(argv[i], "first");
        own_steady = osfloor::read_trace(argv[i + 1], "steady");
        own_first = osfloor::read_trace(argv[i + 1], "first");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    osfloor::replayer rbs(base_steady), rbf(base_first), ros(own_steady), rof(own_first);
    std::size_t differ = rbs.run(true) + ros.run(true) + rbf.run(true) + rof.run(true);
    // This build's device requests answered in user space, from the host layer's own record.
    floorplan::plan first_ops, steady_ops;
    if (!floorplan::record_first_and_steady(dir, first_ops, steady_ops)) {
        std::fprintf(stderr, "%s: a query failed on %s (see the log)\n", argv[0], dir.c_str());
        return 1;
    }
    std::vector<double> first, steady, fbs, fbf, fos, fof;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        floorplan::fresh_library(dir);
        first.push_back(micros([&] { ok = floorplan::query() && ok; }));
        // The two floors take turns at following the cycle, which leaves the caches colder.
        bool base_next = r % 2 == 0;
        for (int s = 0; s < 5; ++s, base_next = !base_next) {
            steady.push_back(micros([&] { ok = floorplan::query() && ok; }));
            for (int twice = 0; twice < 2; ++twice, base_next = !base_next)
                (base_next ? fbs : fos).push_back(micros([&] { (base_next ? rbs : ros).run(); }));
        }
        for (int twice = 0; twice < 2; ++twice, base_next = !base_next)
            (base_next ? fbf : fof).push_back(micros([&] { (base_next ? rbf : rof).run(); }));
    }
    if (!ok) {
        std::fprintf(stderr, "%s: a query failed on %s (see the log)\n", argv[0], dir.c_str());
        return 1;
    }
    double nodes = floorplan::cached_nodes();
    double s = median(steady), f = median(first);
    std::printf("domain %s: %.0f nodes\n", dir.c_str(), nodes);
    std::printf("yardstick steady floor: %s\n", osfloor::summary(base_steady).c_str());
    std::printf("own steady floor:       %s\n", osfloor::summary(own_steady).c_str());
    if (differ) std::printf("note: %zu replayed calls came out otherwise than traced\n", differ);
    std::printf("steady cycle %.0f us (%.2f us a node), first cycle %.0f us\n", s, s / nodes, f);
    std::printf("yardstick floor: steady %.0f us, first %.0f us; device requests in user space %s\n",
                median(fbs), median(fbf),
                base_requests >= 0 ? std::to_string(base_requests).c_str() : "(not given)");
    std::printf("own floor:       steady %.0f us, first %.0f us; device requests in user space %zu\n",
                median(fos), median(fof), steady_ops.count(host::io_op::kind_t::request));
    std::printf("steady / yardstick floor %.2f\n", s / median(fbs));
    std::printf("steady / own floor       %.2f\n", s / median(fos));
    std::printf("first / yardstick floor  %.2f\n", f / median(fbf));
    std::printf("first / own floor        %.2f\n", f / median(fof));
    return 0;
}
