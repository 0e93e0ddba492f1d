// The instance table: /etc/path_to_inst by driver instance and by physical path, and the
// sorted list behind the lookups by device name.
#include "kernel/pti.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>

const char* ptifile = "/etc/path_to_inst";
file_data ptibuf;
pti_info** pinfolist = nullptr;
int pti_entries = 0;
hash_t pti_by_ni = nullptr;
hash_t pti_by_nbs = nullptr;

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The hexadecimal number at the start of `text` (0 when none), as a 32-bit word.
int hex_value(std::string_view text) {
    std::uint32_t v = 0;
    for (char c : text) {
        if (!is_hex(c)) break;
        unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        v = v * 16 + d;
    }
    return static_cast<int>(v);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The decimal number after the blanks at the start of `text`; false when there is none or
// it does not fit an int. `end` is where the number ends.
bool decimal_at(std::string_view text, int& value, std::size_t& end) {
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::size_t digits = i;
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (i == digits) return false;
    if (negative) v = -v;
    if (v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    end = i;
    return true;
}

// The sign of a difference that may not fit an int.
int order(long long a, long long b) {
    long long d = a - b;
    if (d >= INT_MIN && d <= INT_MAX) return static_cast<int>(d);
    return d < 0 ? -1 : 1;
}

}  // namespace

pti_info* parse_pti_line(std::string_view line) {
    if (line.empty() || line[0] == '#') return nullptr;
    std::size_t slash = line.find('/');
    if (slash == std::string_view::npos) return nullptr;
    // Everything below stays inside the line: a path without its closing quote, or without
    // an instance number after it, is not an entry.
    std::size_t close = line.find('"', slash);
    if (close == std::string_view::npos) return nullptr;
    std::string_view path = line.substr(slash, close - slash);
    std::size_t at = path.find('@');
    if (at == std::string_view::npos) return nullptr;
    std::string_view bus = path.substr(1, at - 1);
    if (bus != "sbus" && bus != "pci") return nullptr;

    int instance = 0;
    std::size_t after = 0;
    std::string_view rest = line.substr(close + 1);
    if (!decimal_at(rest, instance, after)) return nullptr;

    auto* e = new pti_info;
    e->pt_bus = std::string(bus);
    e->pt_xpb_mid = hex_value(path.substr(at + 1));
    e->pt_board = (e->pt_xpb_mid & ~0x41) >> 2;
    e->pt_depth = static_cast<int>(std::count(path.begin(), path.end(), '/'));
    e->pt_physname = std::string(path);
    e->pt_physlen = static_cast<int>(path.size()) + 1;

    std::string_view last = path.substr(path.rfind('/') + 1);
    std::size_t last_at = last.find('@');
    e->pt_device = std::string(last.substr(0, last_at));
    e->pt_slot = -1;
    e->pt_offset = -1;
    if (last_at != std::string_view::npos && last_at + 1 < last.size()) {
        std::string_view unit = last.substr(last_at + 1);
        e->pt_slot = hex_value(unit);
        std::size_t comma = unit.find(',');
        if (comma != std::string_view::npos) e->pt_offset = hex_value(unit.substr(comma + 1));
    }
    e->pt_instance = instance;

    // A line without a complete quoted third field names no driver: the entry is kept for
    // the lookups by path and by device name, but has no driver-instance key.
    std::string_view tail = rest.substr(after);
    std::size_t open = tail.find('"');
    if (open != std::string_view::npos) {
        std::size_t end = tail.find('"', open + 1);
        if (end != std::string_view::npos)
            e->pt_binding = std::string(tail.substr(open + 1, end - open - 1));
    }
    return e;
}

int clear_pti_flags(int arg) {
    if (pinfolist == nullptr) return arg;
    for (pti_info** p = pinfolist; *p; ++p) (*p)->pt_flags = 0;
    return arg;
}

// Every entry is in pinfolist exactly once, while a later line with the same driver-instance
// key (or path) replaces an earlier one in the tables: the list owns the entries and the
// tables release nothing.
int free_pti_data(int arg) {
    h_destroy(pti_by_ni, nullptr);
    h_destroy(pti_by_nbs, nullptr);
    pti_by_ni = pti_by_nbs = nullptr;
    if (pinfolist) {
        for (pti_info** p = pinfolist; *p; ++p) free_pti(*p);
        delete[] pinfolist;
    }
    pinfolist = nullptr;
    pti_entries = 0;
    return arg;
}

void free_pti(void* entry) { delete static_cast<pti_info*>(entry); }

int pticmp_di(const pti_info* a, const pti_info* b) {
    int r = a->pt_device.compare(b->pt_device);
    if (r != 0) return r < 0 ? -1 : 1;
    return order(a->pt_instance, b->pt_instance);
}

pti_info** get_pti(const char* name, int instance) {
    if (pinfolist == nullptr || pti_entries <= 0 || name == nullptr) return nullptr;
    int low = 0, high = pti_entries - 1;
    while (low <= high) {
        int mid = low + (high - low) / 2;
        const pti_info* e = pinfolist[mid];
        // Ordered as the list was sorted: a stored name may hold a NUL byte.
        int r = std::string_view(name).compare(e->pt_device);
        if (r == 0 && instance >= 0) r = order(instance, e->pt_instance);
        if (r < 0)
            high = mid - 1;
        else if (r > 0)
            low = mid + 1;
        else
            return &pinfolist[mid];
    }
    return nullptr;
}

pti_info** get_pti_first(const char* name) {
    pti_info** p = get_pti(name, -1);
    if (p == nullptr) return nullptr;
    while (p > pinfolist && p[-1]->pt_device == p[0]->pt_device) --p;
    return p;
}

pti_info* get_pti_bypathname(const char* path) {
    if (pinfolist == nullptr || path == nullptr) return nullptr;
    for (pti_info** p = pinfolist; *p; ++p)
        if ((*p)->pt_physname == path) return *p;
    return nullptr;
}

void print_pti_info(pti_info** list) {
    std::printf("\n**** path_to_inst data ****\n");
    if (list != nullptr) {
        for (pti_info** p = list; *p; ++p) {
            const pti_info* e = *p;
            std::printf(
                "device %s board %d xpb-mid %d slot %x instance %d\n\t  binding_name %s "
                "physical_name %s\n",
                e->pt_device.c_str(), e->pt_board, e->pt_xpb_mid, static_cast<unsigned>(e->pt_slot),
                e->pt_instance, e->pt_binding ? e->pt_binding->c_str() : e->pt_device.c_str(),
                e->pt_physname.c_str());
        }
    }
    std::fflush(stdout);
}

void pti_reset() {
    free_pti_data(0);
    ptibuf = file_data{};
}
