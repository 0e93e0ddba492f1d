// Hash tables: sizing, the hash, replacement and release, chain and bucket order, the one
// shared cursor and its reset by removal, and handles that are not tables.
#include "core/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

std::vector<void*> released;
void record_release(void* v) { released.push_back(v); }

int values[8];
void* val(int i) { return &values[i]; }

void* const all_bits = reinterpret_cast<void*>(~static_cast<std::uintptr_t>(0));

class Hash : public ::testing::Test {
protected:
    void SetUp() override {
        hash_reset();
        released.clear();
        clear_log();
    }
    void TearDown() override {
        hash_reset();
        EXPECT_EQ(log_text(), "");  // nothing here is worth a report
    }

    // Every value h_next gives after a reset of `t`, up to the first null.
    static std::vector<void*> walk(hash_t t) {
        std::vector<void*> out;
        h_next(t, 0);
        while (void* v = h_next(t, 1)) out.push_back(v);
        return out;
    }
};

TEST_F(Hash, BucketCountIsOdd) {
    struct {
        unsigned asked, made;
    } cases[] = {{0, 1}, {1, 1}, {2, 3}, {10, 11}, {11, 11}, {512, 513}};
    for (const auto& c : cases) {
        hash_t t = h_create(c.asked);
        htable* htp = h_table_lookup(t);
        ASSERT_NE(htp, nullptr);
        EXPECT_EQ(htp->size, c.made) << c.asked;
        EXPECT_EQ(htp->buckets, t);
        EXPECT_EQ(h_entries(t), 0);
    }
}

TEST_F(Hash, HashSumsSignedBytesLess32) {
    struct {
        std::string key;
        unsigned size, bucket;
    } cases[] = {
        // 0xC8 is -56 as a signed byte: the sum wraps below zero; "a\x80" is 65 - 160.
        {"", 11, 0},         {"AB", 1000, 67}, {"AB", 11, 1},        {"  ", 11, 0},
        {"\xC8", 1000, 208}, {"\xC8", 11, 4},  {"a\x80", 1000, 201}, {"a\x80", 11, 8},
    };
    for (const auto& c : cases) EXPECT_EQ(h_hash(c.key, c.size), c.bucket) << c.key;
}

TEST_F(Hash, EnterLookupReplace) {
    hash_t t = h_create(7);
    EXPECT_EQ(h_enter(t, "sd3", val(0), record_release), 1);
    EXPECT_EQ(h_enter(t, "sd4", val(1), record_release), 1);
    EXPECT_EQ(h_lookup(t, "sd3"), val(0));
    EXPECT_EQ(h_lookup(t, "sd"), nullptr);
    EXPECT_EQ(h_lookup(t, "sd30"), nullptr);

    // Replacing releases the old value once and keeps the count.
    EXPECT_EQ(h_enter(t, "sd3", val(2), record_release), 1);
    EXPECT_EQ(released, std::vector<void*>{val(0)});
    EXPECT_EQ(h_lookup(t, "sd3"), val(2));
    EXPECT_EQ(h_entries(t), 2);

    // Without a release function the old value is only dropped.
    EXPECT_EQ(h_enter(t, "sd3", val(3), nullptr), 1);
    EXPECT_EQ(h_lookup(t, "sd3"), val(3));
    EXPECT_EQ(released, std::vector<void*>{val(0)});

    // Entering the stored value again does not release what the table still holds.
    EXPECT_EQ(h_enter(t, "sd3", val(3), record_release), 1);
    EXPECT_EQ(released, std::vector<void*>{val(0)});
    EXPECT_EQ(h_entries(t), 2);
}

TEST_F(Hash, KeysAreCopied) {
    hash_t t = h_create(3);
    std::string key = "st(0)";
    h_enter(t, key, val(0), nullptr);
    key[3] = '9';
    EXPECT_EQ(h_lookup(t, "st(0)"), val(0));
    EXPECT_EQ(h_lookup(t, key), nullptr);
}

TEST_F(Hash, IterationIsBucketByBucketChainsFromTheHead) {
    // One bucket: the newest entry heads the chain.
    hash_t one = h_create(0);
    for (int i = 0; i < 3; i++)
        h_enter(one, std::string(1, static_cast<char>('a' + i)), val(i), nullptr);
    EXPECT_EQ(walk(one), (std::vector<void*>{val(2), val(1), val(0)}));

    // Five buckets: single characters land in (c - 32) % 5, entered out of bucket order.
    hash_t five = h_create(5);
    h_enter(five, "#", val(3), nullptr);  // bucket 3
    h_enter(five, "!", val(1), nullptr);  // bucket 1
    h_enter(five, "%", val(0), nullptr);  // bucket 0
    h_enter(five, "&", val(4), nullptr);  // bucket 1, ahead of "!"
    EXPECT_EQ(walk(five), (std::vector<void*>{val(0), val(4), val(1), val(3)}));
}

TEST_F(Hash, EndOfIterationStaysUntilReset) {
    hash_t t = h_create(5);
    for (int i = 0; i < 3; i++) h_enter(t, "k" + std::to_string(i), val(i), nullptr);
    EXPECT_EQ(walk(t), (std::vector<void*>{val(0), val(1), val(2)}));  // buckets 1, 2, 3
    EXPECT_EQ(h_next(t, 1), nullptr);
    EXPECT_EQ(h_next(t, 1), nullptr);
    EXPECT_EQ(h_next(t, 0), nullptr);
    EXPECT_NE(h_next(t, 1), nullptr);
}

TEST_F(Hash, RemoveReleasesAndRestartsIteration) {
    hash_t t = h_create(0);
    h_enter(t, "a", val(0), nullptr);
    h_enter(t, "b", val(1), nullptr);
    h_enter(t, "c", val(2), nullptr);
    h_next(t, 0);
    EXPECT_EQ(h_next(t, 1), val(2));
    EXPECT_EQ(h_next(t, 1), val(1));
    EXPECT_EQ(h_remove(t, "a", record_release), t);
    EXPECT_EQ(released, std::vector<void*>{val(0)});
    EXPECT_EQ(h_entries(t), 2);
    EXPECT_EQ(h_lookup(t, "a"), nullptr);
    EXPECT_EQ(h_next(t, 1), val(2));  // from the start again

    // An absent key changes nothing, not even the cursor.
    EXPECT_EQ(h_remove(t, "zz", record_release), t);
    EXPECT_EQ(h_next(t, 1), val(1));
    EXPECT_EQ(h_entries(t), 2);
    EXPECT_EQ(released, std::vector<void*>{val(0)});
}

TEST_F(Hash, RemovingUnlinksFromAnyChainPosition) {
    for (const char* gone : {"a", "b", "c"}) {
        hash_reset();
        hash_t t = h_create(0);
        h_enter(t, "a", val(0), nullptr);
        h_enter(t, "b", val(1), nullptr);
        h_enter(t, "c", val(2), nullptr);
        h_remove(t, gone, nullptr);
        std::vector<void*> want;
        for (int i = 2; i >= 0; i--)
            if (std::string(1, static_cast<char>('a' + i)) != gone) want.push_back(val(i));
        EXPECT_EQ(walk(t), want) << gone;
    }
}

TEST_F(Hash, CursorIsSharedByAllTables) {
    hash_t a = h_create(0);
    hash_t b = h_create(0);
    h_enter(a, "x", val(0), nullptr);
    h_enter(b, "y", val(1), nullptr);
    h_enter(b, "z", val(2), nullptr);
    h_next(a, 0);
    // A removal from b resets the one cursor to b's start.
    h_remove(b, "y", nullptr);
    EXPECT_EQ(h_next(b, 1), val(2));
    EXPECT_EQ(h_next(b, 1), nullptr);
}

TEST_F(Hash, HandlesThatAreNotTables) {
    hash_t live = h_create(3);  // made first: a later table could reuse gone's address
    h_enter(live, "k", val(1), nullptr);
    hash_t gone = h_create(3);
    h_enter(gone, "k", val(0), nullptr);
    h_destroy(gone, nullptr);
    hentry* stray[3] = {};
    for (hash_t t : {static_cast<hash_t>(nullptr), static_cast<hash_t>(stray), gone}) {
        EXPECT_EQ(h_table_lookup(t), nullptr);
        EXPECT_EQ(h_lookup(t, "k"), nullptr);
        EXPECT_EQ(h_enter(t, "k", val(2), record_release), 0);
        EXPECT_EQ(h_entries(t), -1);
        EXPECT_EQ(h_remove(t, "k", record_release), t);
        EXPECT_EQ(h_next(t, 0), all_bits);
        EXPECT_EQ(h_next(t, 1), all_bits);
        EXPECT_EQ(h_destroy(t, record_release), t);
    }
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(h_lookup(live, "k"), val(1));
}

TEST_F(Hash, DestroyReleasesEverythingAndUnlinks) {
    hash_t first = h_create(3);
    hash_t middle = h_create(3);
    hash_t last = h_create(3);
    h_enter(first, "f", val(0), nullptr);
    for (int i = 1; i <= 4; i++) h_enter(middle, "m" + std::to_string(i), val(i), nullptr);
    h_enter(last, "l", val(5), nullptr);
    EXPECT_EQ(h_entries(middle), 4);  // the cache now holds middle's descriptor
    EXPECT_EQ(h_destroy(middle, record_release), middle);
    std::vector<void*> want = {val(1), val(2), val(3), val(4)};
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, want);
    EXPECT_EQ(h_entries(middle), -1);
    EXPECT_EQ(h_lookup(first, "f"), val(0));
    EXPECT_EQ(h_lookup(last, "l"), val(5));
    EXPECT_EQ(h_destroy(first, nullptr), first);
    EXPECT_EQ(h_lookup(last, "l"), val(5));
    EXPECT_EQ(h_destroy(static_cast<hash_t>(nullptr), nullptr), nullptr);
}

TEST_F(Hash, DestroyedTableLeavesNoCursorBehind) {
    hash_t a = h_create(0);
    h_enter(a, "x", val(0), nullptr);
    h_enter(a, "y", val(1), nullptr);
    hash_t b = h_create(0);
    h_enter(b, "z", val(2), nullptr);
    h_next(a, 0);
    EXPECT_EQ(h_next(a, 1), val(1));
    h_destroy(a, nullptr);
    EXPECT_EQ(h_next(b, 1), nullptr);
    EXPECT_EQ(walk(b), std::vector<void*>{val(2)});
}

}  // namespace

TEST_F(Hash, SlotFindsOrMakesTheEntryOnce) {
    hash_t t = h_create(5);
    int one = 1, two = 2;
    void** s = h_slot(t, "AB");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s, nullptr);  // new: counted, no value yet
    EXPECT_EQ(h_entries(t), 1);
    *s = &one;
    EXPECT_EQ(h_lookup(t, "AB"), &one);
    void** again = h_slot(t, "AB");
    EXPECT_EQ(again, s);
    *again = &two;
    EXPECT_EQ(h_lookup(t, "AB"), &two);
    EXPECT_EQ(h_entries(t), 1);
    // "BA" hashes to the same bucket: a new entry at the head of that chain, as h_enter puts it.
    *h_slot(t, "BA") = &one;
    h_next(t, 0);
    EXPECT_EQ(h_next(t, 1), &one);
    EXPECT_EQ(h_next(t, 1), &two);
    int dummy = 0;
    EXPECT_EQ(h_slot(reinterpret_cast<hash_t>(&dummy), "AB"), nullptr);
}

// Paths that differ only in the order of their characters share one chain: a large
// instance table is mostly such chains. Finding a key must not walk its chain, while the
// chain, and so the iteration, stays as it was.
TEST_F(Hash, LongChainsAreFoundWithoutWalkingThem) {
    constexpr int n = 20000;
    hash_t t = h_create(1);  // one bucket: every key in one chain
    std::vector<std::string> keys;
    std::vector<int> store(n);
    for (int i = 0; i < n; i++) keys.push_back("/pci@1f,4000/scsi@3/sd@" + std::to_string(i));

    unsigned long long before = h_compares();
    for (int i = 0; i < n; i++) ASSERT_EQ(h_enter(t, keys[i], &store[i], nullptr), 1);
    for (int i = 0; i < n; i++) ASSERT_EQ(h_lookup(t, keys[i]), &store[i]);
    EXPECT_EQ(h_lookup(t, "/pci@1f,4000/scsi@3/sd@x"), nullptr);
    for (int i = 0; i < n; i += 2) *h_slot(t, keys[i]) = &store[n - 1 - i];
    for (int i = 0; i < n; i += 3) h_remove(t, keys[i], record_release);
    h_remove(t, "absent", record_release);
    // About one comparison per operation (an unindexed chain costs n/2 on average).
    EXPECT_LT(h_compares() - before, 10ull * n);

    int removed = (n + 2) / 3;
    EXPECT_EQ(h_entries(t), n - removed);
    EXPECT_EQ(released.size(), static_cast<std::size_t>(removed));
    // Newest first, as an unindexed chain gives them; replaced values in place.
    std::vector<void*> want;
    for (int i = n - 1; i >= 0; i--)
        if (i % 3 != 0) want.push_back(i % 2 == 0 ? &store[n - 1 - i] : &store[i]);
    EXPECT_EQ(walk(t), want);
    for (int i = 0; i < n; i++) {
        void* value = i % 3 == 0 ? nullptr : i % 2 == 0 ? &store[n - 1 - i] : &store[i];
        ASSERT_EQ(h_lookup(t, keys[i]), value) << keys[i];
    }

    // Keys entered again after their removal go to the head of the chain, newest first.
    for (int i = 0; i < n; i += 3) h_enter(t, keys[i], &store[i], nullptr);
    EXPECT_EQ(h_entries(t), n);
    h_next(t, 0);
    for (int i = (n - 1) / 3 * 3; i >= 0; i -= 3) ASSERT_EQ(h_next(t, 1), &store[i]);
    for (int i = 0; i < n; i += 3) ASSERT_EQ(h_lookup(t, keys[i]), &store[i]);
}
