// The name table: chained buckets by the top bits of the lookup key, doubled when the names
// outnumber them. Its array is never given back, so that properties freed at exit find it.
#include "core/prop_name.h"

#include <cstdlib>
#include <new>
#include <ostream>
#include <string>

const std::string prop_name::empty_text;
prop_name::entry** prop_name::buckets_ = nullptr;
unsigned prop_name::bits_ = 0;
std::size_t prop_name::names_ = 0;

prop_name::prop_name(std::string_view text, std::uint64_t key) {
    // Empty text never enters the table: a null entry stands for it, which empty() and comparison
    // by address rely on.
    if (!text.empty()) e_ = intern(text, key);
}

prop_name& prop_name::operator=(const prop_name& other) noexcept {
    // Held before the release: in self-assignment with a count of 1, releasing first would free
    // the entry about to be kept.
    other.hold();
    release();
    e_ = other.e_;
    return *this;
}

prop_name& prop_name::operator=(prop_name&& other) noexcept {
    if (this != &other) {
        release();
        e_ = other.e_;
        other.e_ = nullptr;
    }
    return *this;
}

prop_name& prop_name::operator=(std::string_view text) {
    // Interned before the release, since `text` may view this name's own entry; if interning
    // throws, the old name also stays.
    entry* e = text.empty() ? nullptr : intern(text, prop_name_key(text));
    release();
    e_ = e;
    return *this;
}

std::ostream& operator<<(std::ostream& out, const prop_name& name) { return out << name.str(); }

std::size_t prop_name::count() { return names_; }

// Returns the entry with one reference already counted for the caller.
prop_name::entry* prop_name::intern(std::string_view text, std::uint64_t key) {
    if (bits_ != 0)
        for (entry* e = buckets_[key >> (64 - bits_)]; e; e = e->next)
            if (e->key == key && e->text == text) {
                e->refs++;
                return e;
            }
    auto* made = new entry{std::string(text), key, 1, nullptr};
    // The first name makes 256 buckets; the 257th distinct one doubles them to 512.
    if (bits_ == 0 || names_ >= (std::size_t{1} << bits_)) {
        unsigned bits = bits_ ? bits_ + 1 : 8;
        auto** grown = static_cast<entry**>(std::calloc(std::size_t{1} << bits, sizeof(entry*)));
        if (grown == nullptr) {
            delete made;
            throw std::bad_alloc();
        }
        // One more top bit of the key is used, so old bucket i splits into 2i and 2i + 1. The test
        // of `bits_` skips the first growth, when there is no old array.
        for (std::size_t i = 0; bits_ && i < (std::size_t{1} << bits_); i++)
            for (entry* e = buckets_[i]; e;) {
                entry* next = e->next;
                entry*& head = grown[e->key >> (64 - bits)];
                e->next = head;
                head = e;
                e = next;
            }
        std::free(buckets_);
        buckets_ = grown;
        bits_ = bits;
    }
    // Computed again from `bits_`, which the growth may have changed.
    entry*& head = buckets_[key >> (64 - bits_)];
    made->next = head;
    head = made;
    names_++;
    return made;
}

void prop_name::release() noexcept {
    // On this return `e_` keeps its old value; the callers overwrite it or are destroying the
    // name.
    if (e_ == nullptr || --e_->refs > 0) return;
    // A counted entry is always in the bucket its stored key selects, so the walk needs no null
    // test.
    entry** link = &buckets_[e_->key >> (64 - bits_)];
    while (*link != e_) link = &(*link)->next;
    *link = e_->next;
    names_--;
    delete e_;
    e_ = nullptr;
}
