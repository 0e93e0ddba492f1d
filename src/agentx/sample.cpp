/*
 * Turns text into the parts of a sample: one function cuts a colon-separated query record into two
 * references and six optional view values, the other reads the property file into an ordered list
 * of names. The order of that list matters, because values are later matched to names by position.
 * Neither keeps state between calls.
 */
#include "sample.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace agentx {

namespace {
// Empty fields are kept, so positions hold: "a::b" gives three fields, and empty text gives one
// empty field.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}
}  // namespace

// name:child-table:sibling-table:child-position:sibling-position: then the six view values,
// "null" for none. A view value holding colons leaves more than six fields: they are then
// kept together as the first, as tallyd-show reads them.
void parse_record(const std::string& record, const std::string& name, Record& into) {
    std::string rest;
    // The known name is cut off whole because a colon inside it would shift the fields; the first
    // colon decides only when the record starts with something else.
    if (record.compare(0, name.size() + 1, name + ":") == 0) {
        rest = record.substr(name.size() + 1);
    } else {
        size_t colon = record.find(':');
        rest = colon == std::string::npos ? std::string() : record.substr(colon + 1);
    }
    std::vector<std::string> fields = split(rest, ':');
    while (fields.size() < 4) fields.emplace_back();
    auto ref = [](const std::string& table, const std::string& position) {
        Ref r;
        if (table != "null" && !table.empty()) {
            r.table = table;
            r.position = std::strtol(position.c_str(), nullptr, 10);
            // Positions count from 1. strtol gives 0 for text without digits, so an unreadable
            // position also means no reference.
            if (r.position <= 0) r.table.clear();
        }
        return r;
    };
    // Both tables come before both positions: "cpu:disk:1:2" gives child (cpu, 1) and sibling
    // (disk, 2).
    into.child = ref(fields[0], fields[2]);
    into.sibling = ref(fields[1], fields[3]);
    std::vector<std::string> view(fields.begin() + 4, fields.end());
    if (view.size() != 6) {
        std::string joined;
        for (size_t i = 0; i < view.size(); ++i) joined += (i ? ":" : "") + view[i];
        view.assign(6, "null");
        view[0] = joined;
    }
    for (size_t i = 0; i < 6; ++i) {
        if (view[i] != "null") into.view[i] = view[i];
    }
}

std::vector<std::string> read_prop_list(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read the property list " + path);
    std::vector<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos && line[first] == '#') continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w) names.push_back(w);
    }
    if (names.empty()) throw std::runtime_error("the property list " + path + " names no property");
    return names;
}

}  // namespace agentx
