// Disk and tape discovery alone, on the large generated domain (512 disks, 32 tape drives
// on 16 boards): one steady discovery step of the cycle, probing every device once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "control/diag.h"
#include "host/host.h"
#include "library_reset.h"
#include "peripherals/disks.h"
#include "peripherals/tapes.h"

namespace {

std::string large_domain() {
    const char* v = std::getenv("TALLYD_LARGE");
    return v && *v ? v : "build/domains/large";
}

// The first search lists the directories and makes every record; the timed ones are steady.
void BM_storage_discovery(benchmark::State& state, int which) {
    std::string dir = large_domain();
    if (!std::filesystem::exists(std::filesystem::path(dir) / "dev" / "rdsk")) {
        state.SkipWithError(("no domain with disks at " + dir).c_str());
        return;
    }
    reset_library();
    progname = "tallydzephr1D";
    host::set_root(dir);
    try {
        if (which & 1) disk_search();
        if (which & 2) tape_search();
        for (auto _ : state) {
            if (which & 1) disk_search();
            if (which & 2) tape_search();
        }
    } catch (const fatal_error&) {
        state.SkipWithError("discovery ended the cycle (see the log)");
        return;
    }
    double devices = (which & 1 ? diskcnt : 0) + (which & 2 ? tapecnt : 0);
    state.counters["devices"] = devices;
    state.counters["per_device"] = benchmark::Counter(
        devices, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    reset_library();
}

}  // namespace

BENCHMARK_CAPTURE(BM_storage_discovery, disks, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_storage_discovery, tapes, 2)->Unit(benchmark::kMicrosecond);
