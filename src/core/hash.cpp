// String-keyed hash tables. A table is known by its bucket array; descriptors sit on one
// list with a one-entry cache in front, and one iteration cursor serves every table.
#include "core/hash.h"

#include <cstdint>

#include "control/diag.h"

namespace {

htable* h_table_list = nullptr;
htable* htable_cache = nullptr;

// The iteration cursor. `cursor_from` is the table whose chain `cursor_entry` lies in, so
// that destroying that table cannot leave the cursor on freed entries.
unsigned cursor_bucket = 0;
hentry* cursor_entry = nullptr;
hentry** cursor_from = nullptr;

void* const not_a_table = reinterpret_cast<void*>(~static_cast<std::uintptr_t>(0));

hentry* find_entry(const htable* htp, std::string_view key) {
    for (hentry* e = htp->buckets[h_hash(key, htp->size)]; e != nullptr; e = e->next)
        if (e->key == key) return e;
    return nullptr;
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
    auto* htp = new htable{new hentry*[size](), size, 0, h_table_list};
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
    hentry*& head = htp->buckets[h_hash(key, htp->size)];
    for (hentry* e = head; e != nullptr; e = e->next)
        if (e->key == key) return &e->value;
    head = new hentry{std::string(key), nullptr, head};
    htp->entries++;
    return &head->value;
}

int h_enter(hash_t t, std::string_view key, void* value, h_release_fn release) {
    htable* htp = h_table_lookup(t);
    if (htp == nullptr) return 0;
    if (hentry* e = find_entry(htp, key)) {
        // Entering the stored value again must not free what the table keeps.
        if (release != nullptr && e->value != value) release(e->value);
        e->value = value;
        return 1;
    }
    hentry*& head = htp->buckets[h_hash(key, htp->size)];
    head = new hentry{std::string(key), value, head};
    htp->entries++;
    return 1;
}

hash_t h_remove(hash_t t, std::string_view key, h_release_fn release) {
    htable* htp = h_table_lookup(t);
    if (htp == nullptr) return t;
    hentry** link = &htp->buckets[h_hash(key, htp->size)];
    while (*link != nullptr && (*link)->key != key) link = &(*link)->next;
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
        hentry* e = htp->buckets[i];
        while (e != nullptr) {
            hentry* next = e->next;
            if (release != nullptr) release(e->value);
            delete e;
            e = next;
        }
    }
    delete[] htp->buckets;
    delete htp;
    return t;
}

void hash_reset() {
    while (h_table_list != nullptr) h_destroy(h_table_list->buckets, nullptr);
    htable_cache = nullptr;
    cursor_bucket = 0;
    cursor_entry = nullptr;
    cursor_from = nullptr;
}
