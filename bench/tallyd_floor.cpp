// The floor program: the host operations a sampling cycle makes on a domain, counted from
// the host layer and made again with plain system calls, with their times next to the
// cycle's own. With --queries N it runs N steady queries and shows resident memory and open
// descriptors before and after.
//
//   tallyd_floor [--queries N] DOMAIN
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "floor.h"

namespace {

double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

template <class F>
double median_ms(int n, F&& f) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        v.push_back(ms(std::chrono::steady_clock::now() - t0));
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int open_fds() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (struct dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
        --n;  // the listing's own
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    long queries = 0;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--queries") == 0) {
        queries = std::strtol(argv[i + 1], nullptr, 10);
        i += 2;
    }
    if (i + 1 != argc) {
        std::fprintf(stderr, "usage: %s [--queries N] DOMAIN\n", argv[0]);
        return 2;
    }
    std::string dir = argv[i];
    floorplan::plan first, steady;
    if (!floorplan::record_first_and_steady(dir, first, steady)) {
        std::fprintf(stderr, "%s: a query failed on %s (see the log)\n", argv[0], dir.c_str());
        return 1;
    }
    std::printf("nodes %.0f\n", floorplan::cached_nodes());
    std::printf("first cycle: %zu host operations: %s\n", first.ops.size(),
                floorplan::summary(first).c_str());
    std::printf("steady cycle: %zu host operations: %s\n", steady.ops.size(),
                floorplan::summary(steady).c_str());
    // A file a cycle opens or reads whole more than once.
    for (const auto* p : {&first, &steady}) {
        std::map<std::string, int> opened;
        for (const auto& op : p->ops)
            if (op.kind == host::io_op::kind_t::open || op.kind == host::io_op::kind_t::slurp)
                ++opened[op.target];
        for (const auto& [target, n] : opened)
            if (n > 1)
                std::printf("read %d times in the %s cycle: %s\n", n,
                            p == &first ? "first" : "steady", target.c_str());
    }
    if (std::size_t failed = floorplan::replay(steady))
        std::printf("note: %zu operations fail outside the host layer\n", failed);
    double floor_steady = median_ms(31, [&] { floorplan::replay(steady); });
    double floor_first = median_ms(31, [&] { floorplan::replay(first); });
    double cycle = median_ms(31, [&] { floorplan::query(); });
    std::printf("floor: steady %.3f ms, first %.3f ms; steady cycle %.3f ms (%.2fx its floor)\n",
                floor_steady, floor_first, cycle, cycle / floor_steady);
    if (queries > 0) {
        long rss0 = rss_kib();
        int fds0 = open_fds();
        long failed = 0;
        for (long q = 0; q < queries; ++q) failed += !floorplan::query();
        std::printf("%ld queries (%ld failed): RSS %ld -> %ld KiB, descriptors %d -> %d\n", queries,
                    failed, rss0, rss_kib(), fds0, open_fds());
    }
    return 0;
}
