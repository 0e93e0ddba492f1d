// String-keyed hash tables with separate chaining. A table is named by the address of its
// bucket array; one iteration cursor serves the whole program and every removal resets it.
#pragma once
#include <string>
#include <string_view>

struct hentry {
    std::string key;
    void* value;
    hentry* next;
};

struct hchain_index;  // a long chain's keys, found without walking the chain

struct htable {
    hentry** buckets;
    unsigned size;
    unsigned entries;
    htable* next;
    hchain_index** index;  // per bucket, null until one of its chains grows long
};

using hash_t = hentry**;               // the table handle: its bucket array
using h_release_fn = void (*)(void*);  // release function for values

hash_t h_create(unsigned n);
void* h_lookup(hash_t t, std::string_view key);
int h_enter(hash_t t, std::string_view key, void* value, h_release_fn release);
// The value slot of `key` after one hash and one chain walk: the stored value, or null in a
// new entry made as h_enter makes it (head of its chain, counted). Null for a handle that is
// not a table. The caller stores the value through it.
void** h_slot(hash_t t, std::string_view key);
hash_t h_remove(hash_t t, std::string_view key, h_release_fn release);
void* h_next(hash_t t, int more);
int h_entries(hash_t t);
hash_t h_destroy(hash_t t, h_release_fn release);

unsigned h_hash(std::string_view key, unsigned size);
htable* h_table_lookup(hash_t t);

// Key comparisons made by every table so far: what a lookup costs, for tests and benchmarks.
unsigned long long h_compares();

// Tests only: destroy every table (without releasing values) and clear the cursor and cache.
void hash_reset();
