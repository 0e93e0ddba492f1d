// String-keyed hash tables. A table is known by its bucket array; descriptors sit on one
// list with a one-entry cache in front, and one iteration cursor serves every table.
#include "core/hash.h"

#include <cstdint>
#include <functional>
#include <vector>

#include "control/diag.h"

// The byte-sum hash gives keys made of the same characters (paths, driver and instance) the
// same chain, so a large table has few, long chains. A chain that grows past a few entries
// gets this index beside it: its keys are then found without walking it. The chain itself,
// and so the order of iteration, stays as it is.
//
// Open addressing over the chain's entries, at most half full (live and removed slots):
// one word a slot, two to four slots an entry.
struct hchain_index {
    std::vector<hentry*> slots;  // a power of two of them: null, removed, or an entry
    std::size_t live = 0;
    std::size_t removed = 0;
};

namespace {

htable* h_table_list = nullptr;
htable* htable_cache = nullptr;

// The iteration cursor. `cursor_from` is the table whose chain `cursor_entry` lies in, so
// that destroying that table cannot leave the cursor on freed entries.
unsigned cursor_bucket = 0;
hentry* cursor_entry = nullptr;
hentry** cursor_from = nullptr;

void* const not_a_table = reinterpret_cast<void*>(~static_cast<std::uintptr_t>(0));

// A chain longer than this is indexed: short chains cost a walk of a few entries and
// nothing else.
constexpr unsigned index_after = 8;

unsigned long long compares = 0;

hentry removed_slot_entry{};
hentry* const removed_slot = &removed_slot_entry;  // marks a slot whose entry was removed

std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// The slot of `key`, or of the null that ends its probe when it is absent.
std::size_t slot_of(const hchain_index* ix, std::string_view key) {
    std::size_t mask = ix->slots.size() - 1;
    for (std::size_t i = key_hash(key) & mask;; i = (i + 1) & mask) {
        hentry* e = ix->slots[i];
        if (e == nullptr || (e != removed_slot && e->key == key)) return i;
    }
}

// Puts an entry whose key is not in the index yet.
void index_put(hchain_index* ix, hentry* entry) {
    if ((ix->live + ix->removed + 1) * 2 > ix->slots.size()) {
        // Rebuilt a quarter full, as large as that takes; removed slots are dropped.
        std::size_t size = ix->slots.size();
        while ((ix->live + 1) * 4 > size) size *= 2;
        std::vector<hentry*> old(size, nullptr);
        old.swap(ix->slots);
        ix->live = ix->removed = 0;
        for (hentry* e : old)
            if (e != nullptr && e != removed_slot) index_put(ix, e);
    }
    std::size_t mask = ix->slots.size() - 1;
    std::size_t i = key_hash(entry->key) & mask;
    while (ix->slots[i] != nullptr && ix->slots[i] != removed_slot) i = (i + 1) & mask;
    if (ix->slots[i] == removed_slot) ix->removed--;
    ix->slots[i] = entry;
    ix->live++;
}

hchain_index* chain_index(const htable* htp, unsigned b) {
    return htp->index != nullptr ? htp->index[b] : nullptr;
}

// The entry of `key` in chain `b`, or null; `length` gets the chain's length when the chain
// had to be walked to its end (it has no index).
hentry* find_in_chain(const htable* htp, unsigned b, std::string_view key, unsigned& length) {
    if (hchain_index* ix = chain_index(htp, b)) {
        compares++;
        return ix->slots[slot_of(ix, key)];
    }
    unsigned n = 0;
    for (hentry* e = htp->buckets[b]; e != nullptr; e = e->next) {
        n++;
        if (e->key == key) {
            compares += n;
            return e;
        }
    }
    compares += n;
    length = n;
    return nullptr;
}

hentry* find_entry(const htable* htp, std::string_view key) {
    unsigned length = 0;
    return find_in_chain(htp, h_hash(key, htp->size), key, length);
}

void build_index(htable* htp, unsigned b, unsigned length) {
    if (htp->index == nullptr) htp->index = new hchain_index*[htp->size]();
    auto* ix = new hchain_index;
    std::size_t size = 16;
    while (size < 4 * static_cast<std::size_t>(length)) size *= 2;
    ix->slots.assign(size, nullptr);
    for (hentry* e = htp->buckets[b]; e != nullptr; e = e->next) index_put(ix, e);
    htp->index[b] = ix;
}

// A new entry at the head of chain `b`, which had `length` entries when it has no index.
hentry* add_entry(htable* htp, unsigned b, std::string_view key, void* value, unsigned length) {
    hentry*& head = htp->buckets[b];
    head = new hentry{std::string(key), value, head};
    htp->entries++;
    if (hchain_index* ix = chain_index(htp, b))
        index_put(ix, head);
    else if (length + 1 > index_after)
        build_index(htp, b, length + 1);
    return head;
}

void reset_cursor(htable* htp) {
    cursor_bucket = 0;
    cursor_entry = htp->buckets[0];
    cursor_from = htp->buckets;
}

}  // namespace

unsigned h_hash(std::string_view key, unsigned size) {
    // A 32-bit sum of signed bytes less 32, taken unsigned; unsigned arithmetic wraps the
    // same way without overflow.
    unsigned sum = 0;
    for (char c : key)
        sum += static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c)) - 32);
    return sum % size;
}

htable* h_table_lookup(hash_t t) {
    if (t == nullptr) return nullptr;
    if (htable_cache != nullptr && htable_cache->buckets == t) return htable_cache;
    htable* htp = h_table_list;
    while (htp != nullptr && htp->buckets != t) htp = htp->next;
    htable_cache = htp;
    return htp;
}

hash_t h_create(unsigned n) {
    unsigned size = n | 1;
    auto* htp = new htable{new hentry*[size](), size, 0, h_table_list, nullptr};
    h_table_list = htp;
    return htp->buckets;
}

void* h_lookup(hash_t t, std::string_view key) {
    htable* htp = h_table_lookup(t);
    if (htp == nullptr) return nullptr;
    hentry* e = find_entry(htp, key);
    return e ? e->value : nullptr;
}

void** h_slot(hash_t t, std::string_view key) {
    htable* htp = h_table_lookup(t);
    if (htp == nullptr) return nullptr;
    unsigned b = h_hash(key, htp->size), length = 0;
    if (hentry* e = find_in_chain(htp, b, key, length)) return &e->value;
    return &add_entry(htp, b, key, nullptr, length)->value;
}

int h_enter(hash_t t, std::string_view key, void* value, h_release_fn release) {
    htable* htp = h_table_lookup(t);
    if (htp == nullptr) return 0;
    unsigned b = h_hash(key, htp->size), length = 0;
    if (hentry* e = find_in_chain(htp, b, key, length)) {
        // Entering the stored value again must not free what the table keeps.
        if (release != nullptr && e->value != value) release(e->value);
        e->value = value;
        return 1;
    }
    add_entry(htp, b, key, value, length);
    return 1;
}

hash_t h_remove(hash_t t, std::string_view key, h_release_fn release) {
    htable* htp = h_table_lookup(t);
    if (htp == nullptr) return t;
    unsigned b = h_hash(key, htp->size);
    hentry** link = &htp->buckets[b];
    if (hchain_index* ix = chain_index(htp, b)) {
        // An absent key costs no walk; a present one is unlinked from its chain.
        std::size_t i = slot_of(ix, key);
        hentry* found = ix->slots[i];
        if (found == nullptr) return t;
        while (*link != found) link = &(*link)->next;
        ix->slots[i] = removed_slot;
        ix->live--;
        ix->removed++;
    } else {
        while (*link != nullptr && (*link)->key != key) link = &(*link)->next;
    }
    hentry* e = *link;
    if (e == nullptr) return t;
    *link = e->next;
    htp->entries--;
    long long left = htp->entries;  // the count is unsigned: the check stays for its report
    tallyd_assert(left >= 0, "htp->entries >= 0", "hash", __LINE__);
    if (release != nullptr) release(e->value);
    delete e;
    reset_cursor(htp);
    return t;
}

void* h_next(hash_t t, int more) {
    htable* htp = h_table_lookup(t);
    if (htp == nullptr) return not_a_table;
    if (more == 0) {
        reset_cursor(htp);
        return nullptr;
    }
    if (cursor_bucket >= htp->size) return nullptr;
    while (cursor_entry == nullptr) {
        if (++cursor_bucket >= htp->size) return nullptr;
        cursor_entry = htp->buckets[cursor_bucket];
        cursor_from = htp->buckets;
    }
    hentry* e = cursor_entry;
    cursor_entry = e->next;
    return e->value;
}

int h_entries(hash_t t) {
    htable* htp = h_table_lookup(t);
    return htp ? static_cast<int>(htp->entries) : -1;
}

hash_t h_destroy(hash_t t, h_release_fn release) {
    if (t == nullptr) return nullptr;
    htable** link = &h_table_list;
    while (*link != nullptr && (*link)->buckets != t) link = &(*link)->next;
    htable* htp = *link;
    if (htp == nullptr) return t;
    *link = htp->next;
    if (htable_cache == htp) htable_cache = nullptr;
    if (cursor_from == t) {
        // The cursor pointed into this table: its iteration is over until the next reset.
        cursor_entry = nullptr;
        cursor_bucket = ~0u;
        cursor_from = nullptr;
    }
    for (unsigned i = 0; i < htp->size; i++) {
        if (htp->index != nullptr) delete htp->index[i];
        hentry* e = htp->buckets[i];
        while (e != nullptr) {
            hentry* next = e->next;
            if (release != nullptr) release(e->value);
            delete e;
            e = next;
        }
    }
    delete[] htp->index;
    delete[] htp->buckets;
    delete htp;
    return t;
}

unsigned long long h_compares() { return compares; }

void hash_reset() {
    while (h_table_list != nullptr) h_destroy(h_table_list->buckets, nullptr);
    htable_cache = nullptr;
    cursor_bucket = 0;
    cursor_entry = nullptr;
    cursor_from = nullptr;
}
