// One completed sample of the library as an agent sees it: the system reply and every table
// the tree refers to, in walk order, with the values of the shared property list.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace agentx {

// A (table, position) reference of a record; an empty table means none.
struct Ref {
    std::string table;
    long position = 0;
};

// The six view properties a record carries, in record order.
inline constexpr std::array<const char*, 6> kViewProps = {"image_name", "pdistr",  "view_points",
                                                          "pv_parent",  "link_to", "has_menu"};

struct Record {
    std::string name;
    long snmp_index = 0;  // the walk's index element (the sort key, else the position)
    std::vector<std::optional<std::string>> props;  // one per property of the list
    std::array<std::optional<std::string>, 6> view;
    Ref child, sibling;
};

struct Table {
    std::string name;
    std::vector<Record> records;
};

struct Sample {
    bool available = false;
    long bits = 0, model = 0, config = 0;
    std::vector<Table> tables;  // the first is "system", holding the root; then walk order
};

// Splits a query record into `into` (the node's name is known and may hold colons).
void parse_record(const std::string& record, const std::string& name, Record& into);

// The properties of a list file: names separated by white space; a line that starts with
// "#" is a comment. Throws std::runtime_error when it cannot be read or holds none.
std::vector<std::string> read_prop_list(const std::string& path);

}  // namespace agentx
