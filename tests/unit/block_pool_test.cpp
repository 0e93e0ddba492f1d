// The pool of fixed-size blocks behind the kernel copy's records: blocks given back are
// taken again, a live block is never handed out twice, and records keep their contents.
#include "kernel/block_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kernel/kvm.h"

namespace {

TEST(BlockPool, BlocksGivenBackAreTakenAgainNeverShared) {
    // More blocks than one chunk holds, half given back, then as many again taken.
    tallyd_pool::block_pool<40> pool;
    std::vector<unsigned char*> live;
    for (int i = 0; i < 600; i++) {
        auto* b = static_cast<unsigned char*>(pool.take());
        std::memset(b, i & 0xff, 40);
        live.push_back(b);
    }
    std::vector<unsigned char*> kept;
    std::set<unsigned char*> given;
    for (std::size_t i = 0; i < live.size(); i++) {
        if (i % 2) {
            pool.give(live[i]);
            given.insert(live[i]);
        } else {
            kept.push_back(live[i]);
        }
    }
    std::size_t reused = 0;
    for (int i = 0; i < 600; i++) {
        auto* b = static_cast<unsigned char*>(pool.take());
        reused += given.count(b);
        kept.push_back(b);
    }
    EXPECT_EQ(reused, given.size());
    EXPECT_EQ(std::set<unsigned char*>(kept.begin(), kept.end()).size(), kept.size());
    for (std::size_t i = 0; i < 300; i++)  // the first blocks kept their bytes
        for (int k = 0; k < 40; k++) ASSERT_EQ(kept[i][k], (2 * i) & 0xff) << i;
    for (unsigned char* b : kept) pool.give(b);
}

// The sanitizer builds (either compiler) take records from the general allocator, so that a
// record used after the cycle freed it is reported.
TEST(BlockPool, SanitizerBuildsDoNotPool) {
#if defined(TALLYD_SANITIZE_BUILD)
    EXPECT_FALSE(tallyd_pool::pooled);
#else
    EXPECT_TRUE(tallyd_pool::pooled);
#endif
}

TEST(BlockPool, KernelRecordsKeepTheirTextsThroughReuse) {
    std::vector<kdevinfo*> records;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 700; i++) {
            auto* k = new kdevinfo;
            k->kd_binding_name = "binding-name-long-enough-" + std::to_string(round * 1000 + i);
            k->kd_instance = i;
            k->kd_props = new kdevinfo_prop{nullptr, "target", std::to_string(i)};
            records.push_back(k);
        }
        for (std::size_t i = 0; i < records.size(); i++) {
            EXPECT_EQ(records[i]->kd_binding_name,
                      "binding-name-long-enough-" + std::to_string(round * 1000 + int(i)));
            EXPECT_EQ(records[i]->kd_props->kp_value, std::to_string(i));
        }
        for (kdevinfo* k : records) {
            freeproplist(k->kd_props);
            delete k;
        }
        records.clear();
    }
}

}  // namespace
