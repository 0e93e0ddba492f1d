// Property names, each text held once for all the properties that carry it: a domain's
// tens of thousands of properties have a few hundred names, and a property holding a pointer
// is a quarter smaller than one holding a copy. A name is counted by the handles that hold
// it and goes with the last, so the table holds the names of live properties only, whatever
// a domain sends over the agent's life. Equal texts share one entry, so two names compare
// by address. Not for use from more than one thread (the tree's own rule).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

// A property name's lookup key, made in a few loads whatever the length: a lookup compares
// keys and reads the texts only where the keys agree. Names of up to 16 bytes are covered
// whole (the first and the last 8 bytes); a longer name by its ends and its length.
inline std::uint64_t prop_name_key(std::string_view name) {
    const char* s = name.data();
    std::size_t n = name.size();
    std::uint64_t a = 0, b = 0;
    if (n >= 8) {
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
    } else if (n >= 4) {
        std::uint32_t x, y;
        std::memcpy(&x, s, 4);
        std::memcpy(&y, s + n - 4, 4);
        a = x;
        b = y;
    } else if (n > 0) {
        a = static_cast<unsigned char>(s[0]) | static_cast<unsigned char>(s[n / 2]) << 8 |
            static_cast<unsigned char>(s[n - 1]) << 16;
    }
    return (a ^ ((b << 29) | (b >> 35)) ^ (static_cast<std::uint64_t>(n) << 56)) *
           0x9e3779b97f4a7c15ULL;
}

class prop_name {
public:
    prop_name() = default;  // the empty name
    // `key` is prop_name_key(text): the table's hash, made by the caller, which often has it.
    prop_name(std::string_view text, std::uint64_t key);
    prop_name(const prop_name& other) noexcept : e_(other.e_) { hold(); }
    prop_name(prop_name&& other) noexcept : e_(other.e_) { other.e_ = nullptr; }
    prop_name& operator=(const prop_name& other) noexcept;
    prop_name& operator=(prop_name&& other) noexcept;
    prop_name& operator=(std::string_view text);
    ~prop_name() { release(); }

    const std::string& str() const { return e_ ? e_->text : empty_text; }
    operator const std::string&() const { return str(); }
    operator std::string_view() const { return str(); }
    const char* c_str() const { return str().c_str(); }
    const char* data() const { return str().data(); }
    std::size_t size() const { return str().size(); }
    bool empty() const { return e_ == nullptr; }
    // Stands for the text while the name lives: equal texts, equal identities.
    const void* identity() const { return e_; }

    friend bool operator==(const prop_name& a, const prop_name& b) { return a.e_ == b.e_; }
    friend bool operator==(const prop_name& a, std::string_view b) { return a.str() == b; }
    friend bool operator==(const prop_name& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const prop_name& a, const char* b) { return a.str() == b; }
    friend auto operator<=>(const prop_name& a, const prop_name& b) { return a.str() <=> b.str(); }
    friend std::ostream& operator<<(std::ostream& out, const prop_name& name);

    // Distinct names held now: for tests.
    static std::size_t count();

private:
    struct entry {
        std::string text;
        std::uint64_t key;
        std::size_t refs;
        entry* next;  // in its bucket
    };
    static const std::string empty_text;
    // The table: chained buckets by the key's top `bits_` bits.
    static entry** buckets_;
    static unsigned bits_;
    static std::size_t names_;

    void hold() const noexcept {
        if (e_) e_->refs++;
    }
    void release() noexcept;
    static entry* intern(std::string_view text, std::uint64_t key);

    entry* e_ = nullptr;
};
