// The instance table read from path_to_inst of 100,000 to 500,000 lines: the whole refresh
// (parse, both tables, the sorted list) per line, which must stay flat as the file grows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "control/diag.h"
#include "host/host.h"
#include "kernel/pti.h"
#include "library_reset.h"

namespace {

// Disk entries spread over 16 boards' buses, about 30 bytes a line (500,000 lines stay
// within the host's 16 MiB read bound): their paths share few byte sums, so the tables'
// chains are long.
std::string make_root(int lines) {
    auto dir = std::filesystem::temp_directory_path() /
               ("tallyd-bench-pti-" + std::to_string(::getpid()) + "-" + std::to_string(lines));
    std::filesystem::create_directories(dir / "etc");
    std::ofstream out(dir / "etc" / "path_to_inst");
    char line[96];
    for (int i = 0; i < lines; i++) {
        int board = i % 16;
        std::snprintf(line, sizeof line, "\"/pci@%x/sd@%x\" %d \"sd\"\n", board * 4, i / 16, i);
        out << line;
    }
    return dir.string();
}

void BM_instance_table(benchmark::State& state) {
    int lines = static_cast<int>(state.range(0));
    std::string dir = make_root(lines);
    reset_library();
    progname = "tallydzephr1D";
    host::set_root(dir);
    try {
        for (auto _ : state) {
            ptibuf.fd_mtime = 0;  // read as a changed file, every time
            process_pti_zephr1(0);
        }
    } catch (const fatal_error&) {
        state.SkipWithError("the refresh ended the cycle (see the log)");
    }
    state.counters["entries"] = pti_entries;
    state.counters["per_line"] = benchmark::Counter(
        lines, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    reset_library();
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_instance_table)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(300000)
    ->Arg(400000)
    ->Arg(500000)
    ->Unit(benchmark::kMillisecond);
