// Hash tables and name order at the sizes of a large domain.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/misc.h"

namespace {

// Sizes the tables, the key and name lists and every items-processed figure, so a change here
// keeps the per-item rates comparable.
constexpr int key_count = 10000;

// Keys shaped like the name table's: driver name and instance, physical paths.
std::vector<std::string> make_keys() {
    std::vector<std::string> keys;
    keys.reserve(key_count);
    const char* drivers[] = {"sd", "st", "hme", "pci", "cpu-unit", "dimm"};
    for (int i = 0; i < key_count; i++) {
        // The running number i ends the path, so no two paths are equal: i = 9 gives
        // "/pci@9,4000/scsi@2/sd@9,0".
        if (i % 3 == 0)
            keys.push_back("/pci@" + std::to_string(i % 64) + ",4000/scsi@" +
                           std::to_string(i % 7) + "/sd@" + std::to_string(i) + ",0");
        else
            keys.push_back(makekey_ni(drivers[i % 6], i));
    }
    return keys;
}

const std::vector<std::string>& keys() {
    // Built on the first call and kept until exit, so the pointers into it that filled_table
    // stores stay valid for every table.
    static const std::vector<std::string> k = make_keys();
    return k;
}

hash_t filled_table() {
    hash_t t = h_create(key_count + key_count / 2);
    // Each value is the address of its own key. It is never null, which BM_HashIterate relies on,
    // since its walk stops at the first null.
    for (const auto& k : keys()) h_enter(t, k, const_cast<std::string*>(&k), nullptr);
    return t;
}

void BM_HashEnter(benchmark::State& state) {
    for (auto _ : state) {
        // The timed part is creating the table as well as entering all keys; only the destruction
        // is left out.
        hash_t t = filled_table();
        benchmark::DoNotOptimize(t);
        state.PauseTiming();
        h_destroy(t, nullptr);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * key_count);
}
BENCHMARK(BM_HashEnter);

void BM_HashLookup(benchmark::State& state) {
    hash_t t = filled_table();
    for (auto _ : state)
        for (const auto& k : keys()) benchmark::DoNotOptimize(h_lookup(t, k));
    state.SetItemsProcessed(state.iterations() * key_count);
    h_destroy(t, nullptr);
}
BENCHMARK(BM_HashLookup);

void BM_HashIterate(benchmark::State& state) {
    hash_t t = filled_table();
    for (auto _ : state) {
        // Restarts the walk; without it the second iteration would begin where the first one ended
        // and measure nothing.
        h_next(t, 0);
        while (void* v = h_next(t, 1)) benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * key_count);
    h_destroy(t, nullptr);
}
BENCHMARK(BM_HashIterate);

void BM_HashRemove(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Removal uses the table up, so each iteration needs a newly filled one, made with the
        // clock stopped.
        hash_t t = filled_table();
        state.ResumeTiming();
        for (const auto& k : keys()) h_remove(t, k, nullptr);
        state.PauseTiming();
        h_destroy(t, nullptr);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * key_count);
}
BENCHMARK(BM_HashRemove);

void BM_SortNames(benchmark::State& state) {
    std::vector<std::string> names;
    names.reserve(key_count);
    for (int i = 0; i < key_count; i++) {
        // 7919 shares no factor with 10000, so the numbers are a permutation: i = 1 gives 7919, i
        // = 2 gives 5838, hence dimm "6.2.6". Even i repeat only 36 dimm instances, which gives
        // the sort many ties.
        int scrambled = (i * 7919) % key_count;
        names.push_back(i % 2 ? make_devname("sd", std::to_string(scrambled))
                              : make_devname("dimm", std::to_string(scrambled % 18) + "." +
                                                         std::to_string(scrambled % 4) + "." +
                                                         std::to_string(scrambled % 8)));
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Rebuilt every time, because sorting an already sorted list would measure another case.
        // The pointers borrow from names, which must not change meanwhile.
        std::vector<const char*> order;
        order.reserve(names.size());
        for (const auto& n : names) order.push_back(n.c_str());
        state.ResumeTiming();
        std::stable_sort(order.begin(), order.end(),
                         [](const char* a, const char* b) { return strnumcmp(a, b) < 0; });
        benchmark::DoNotOptimize(order.data());
    }
    state.SetItemsProcessed(state.iterations() * key_count);
}
BENCHMARK(BM_SortNames);

}  // namespace
