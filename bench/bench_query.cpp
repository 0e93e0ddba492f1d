// One full `system` query (sampling cycle, cache rebuild and the record) on the demo domain
// and on a large generated one. The domains come from TALLYD_DEMO (default
// ./build/domains/demo) and TALLYD_LARGE (default ./build/domains/large, written by
// tools/gen-domain).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "control/pkgtallyd_state.h"
#include "core/devtree_subr.h"
#include "core/hash.h"
#include "floor.h"
#include "host/host.h"
#include "library_reset.h"
#include "output/cache.h"
#include "platform/board_zephr1.h"
#include "platform/pdevinfo.h"
#include "platform/zephr1.h"

namespace {

std::string domain_dir(const char* env, const char* fallback) {
    const char* v = std::getenv(env);
    return v && *v ? v : fallback;
}

// The query as the agent makes it, and the library as freshly loaded: floor.h.
using floorplan::cached_nodes;
using floorplan::fresh_library;
using floorplan::query;

double peak_rss_bytes() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) * 1024.0;
}

bool usable(benchmark::State& state, const std::string& dir) {
    if (std::filesystem::exists(std::filesystem::path(dir) / "snapshot.json")) return true;
    state.SkipWithError(("no domain at " + dir).c_str());
    return false;
}

void report(benchmark::State& state) {
    double nodes = cached_nodes();
    state.counters["nodes"] = nodes;
    state.counters["per_node"] = benchmark::Counter(
        nodes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["peak_rss"] = benchmark::Counter(peak_rss_bytes(), benchmark::Counter::kDefaults,
                                                    benchmark::Counter::kIs1024);
}

// A steady cycle: the firmware tree was read by the first query.
void BM_system_query(benchmark::State& state, const std::string& dir) {
    if (!usable(state, dir)) return;
    fresh_library(dir);
    if (!query()) {
        state.SkipWithError("the first query failed (see the log)");
        return;
    }
    for (auto _ : state) {
        if (!query()) {
            state.SkipWithError("a query failed (see the log)");
            return;
        }
    }
    report(state);
}

// The first query of a loaded library: identification and the firmware read as well.
void BM_first_query(benchmark::State& state, const std::string& dir) {
    if (!usable(state, dir)) return;
    for (auto _ : state) {
        state.PauseTiming();
        fresh_library(dir);
        state.ResumeTiming();
        if (!query()) {
            state.SkipWithError("the first query failed (see the log)");
            return;
        }
    }
    report(state);
}

const std::string demo = domain_dir("TALLYD_DEMO", "build/domains/demo");
const std::string large = domain_dir("TALLYD_LARGE", "build/domains/large");

}  // namespace

BENCHMARK_CAPTURE(BM_system_query, demo, demo)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_system_query, large, large)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_first_query, demo, demo)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_first_query, large, large)->Unit(benchmark::kMicrosecond);
