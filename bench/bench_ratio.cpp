// A cycle against its I/O floor, in one run: the steady cycle, the first cycle of a freshly
// loaded library in a warm process, and the host operations of each made again with plain
// system calls (floor.h). The ratios are what to compare across builds and machines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "floor.h"

namespace {

std::string domain_dir(const char* env, const char* fallback) {
    const char* v = std::getenv(env);
    return v && *v ? v : fallback;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration: a fresh library's first query, then `rounds` steady queries, each followed
// by the two floors. Counters are medians over all of them.
void BM_cycle_ratios(benchmark::State& state, const std::string& dir) {
    if (!std::filesystem::exists(std::filesystem::path(dir) / "snapshot.json")) {
        state.SkipWithError(("no domain at " + dir).c_str());
        return;
    }
    floorplan::plan first_plan, steady_plan;
    if (!floorplan::record_first_and_steady(dir, first_plan, steady_plan)) {
        state.SkipWithError("a query failed (see the log)");
        return;
    }
    constexpr int rounds = 5;
    std::vector<double> first, steady, floor_steady, floor_first;
    bool ok = true;
    for (auto _ : state) {
        floorplan::fresh_library(dir);
        first.push_back(seconds([&] { ok = floorplan::query() && ok; }));
        for (int i = 0; i < rounds; ++i) {
            steady.push_back(seconds([&] { ok = floorplan::query() && ok; }));
            floor_steady.push_back(seconds([&] { floorplan::replay(steady_plan); }));
            floor_first.push_back(seconds([&] { floorplan::replay(first_plan); }));
        }
    }
    if (!ok) {
        state.SkipWithError("a query failed (see the log)");
        return;
    }
    double nodes = floorplan::cached_nodes();
    double s = median(steady), f = median(first), fs = median(floor_steady),
           ff = median(floor_first);
    state.counters["nodes"] = nodes;
    state.counters["steady_us"] = s * 1e6;
    state.counters["first_us"] = f * 1e6;
    state.counters["floor_us"] = fs * 1e6;
    state.counters["first_floor_us"] = ff * 1e6;
    state.counters["steady/floor"] = s / fs;
    state.counters["first/floor"] = f / ff;
    state.counters["steady/first"] = s / f;
    state.counters["per_node_us"] = s * 1e6 / nodes;
    state.counters["host_ops"] = static_cast<double>(steady_plan.ops.size());
}

const std::string demo = domain_dir("TALLYD_DEMO", "build/domains/demo");
const std::string large = domain_dir("TALLYD_LARGE", "build/domains/large");

}  // namespace

BENCHMARK_CAPTURE(BM_cycle_ratios, demo, demo)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_cycle_ratios, large, large)->Unit(benchmark::kMillisecond)->Iterations(10);
