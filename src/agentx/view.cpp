/*
 * Turns a sample into a sorted list of SNMP variables and finds names in it. Building first
 * restores the record tree, derives the physical-entity rows from it, adds the private tables and
 * sorts the whole, on which the binary search of the lookups depends. The builder carries state
 * from one build to the next: the numbers given to names and tables, the last chassis name, and
 * the last entity variables, against which a change is detected.
 */
#include "view.h"

#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace agentx {

const Oid kEntPhysicalEntry = {1, 3, 6, 1, 2, 1, 47, 1, 1, 1, 1};
const Oid kEntLastChangeTime = {1, 3, 6, 1, 2, 1, 47, 1, 4, 1, 0};
const Oid kEntConfigChange = {1, 3, 6, 1, 2, 1, 47, 2, 0, 1};

Oid private_base() { return Oid{TALLYD_MIB_BASE}; }

namespace {

// SNMP order compares arc by arc as numbers, so 1.2.9 comes before 1.2.10, and a name comes before
// its own extensions.
bool less_name(const Var& a, const Var& b) {
    return snmp_oid_compare(a.name.data(), a.name.size(), b.name.data(), b.name.size()) < 0;
}

// IANAPhysicalClass of a node type; 0 for a table that holds no physical entity.
enum PhysicalClass : long {
    kNone = 0,
    kOther = 1,
    kChassis = 3,
    kContainer = 5,
    kModule = 9,
    kPort = 10,
    kCpu = 12,
    kStorageDrive = 15,
};

struct TypeInfo {
    const char* table;
    PhysicalClass cls;
    const char* position;  // the property that carries the external number, or null
};

// Table names must match exactly. Records of a table not listed get no physical row but still
// appear in the private tables. The first entry must stay "system", as build uses it for the root.
constexpr TypeInfo kTypes[] = {
    {"system", kChassis, nullptr},
    {"system-board", kModule, "board-num"},
    {"ASIC", kOther, nullptr},
    {"cpu-unit", kCpu, "unit"},
    {"mem-unit", kContainer, nullptr},
    {"mem-group", kContainer, "group#"},
    {"dimm", kModule, "dimm_id"},
    {"io-unit", kModule, nullptr},
    {"io_controller", kContainer, "io-controller-num"},
    {"io_adaptor", kModule, "scard-num"},
    {"io_device", kOther, nullptr},
    {"disk", kStorageDrive, "target"},
    {"tape", kStorageDrive, "target"},
    {"network", kPort, "instance"},
};

const TypeInfo* type_of(const std::string& table) {
    for (const auto& t : kTypes)
        if (table == t.table) return &t;
    return nullptr;
}

// The last dotted part of a number like "0.1.2" (a slot of controller 1 of board 0).
bool external_number(const std::string& text, long& out) {
    // "0.1.2" gives 2 and "7" gives 7. An empty last part, as in "0.", or one with other
    // characters is refused and leaves out untouched; the limit of nine digits keeps the value
    // within a 32-bit INTEGER.
    std::string last = text.substr(text.rfind('.') == std::string::npos ? 0 : text.rfind('.') + 1);
    if (last.empty() || last.size() > 9 ||
        last.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::strtol(last.c_str(), nullptr, 10);
    return true;
}

Var integer(Oid name, u_char type, long value) {
    Var v;
    v.name = std::move(name);
    v.type = type;
    v.integer = value;
    return v;
}

Var text(Oid name, std::string value) {
    Var v;
    v.name = std::move(name);
    v.type = ASN_OCTET_STR;
    v.bytes = std::move(value);
    return v;
}

Oid join(const Oid& base, std::initializer_list<oid> more) {
    Oid out = base;
    out.insert(out.end(), more);
    return out;
}

struct Node {
    const Table* table;
    const Record* record;
    size_t parent;  // index into the pre-order list; npos for the root
};

constexpr size_t npos = static_cast<size_t>(-1);

}  // namespace

const Var* View::next(const oid* name, size_t len, bool inclusive) const {
    // Finds the first variable after the name, or at it when inclusive: with 1.1 and 1.3 in the
    // list, asking for 1.1 gives 1.3, or 1.1 itself if inclusive. The 0 is a dummy, as the lambda
    // compares with name and len. The pointer is good only while the view lives.
    auto it = std::lower_bound(vars.begin(), vars.end(), 0, [&](const Var& v, int) {
        int c = snmp_oid_compare(v.name.data(), v.name.size(), name, len);
        return inclusive ? c < 0 : c <= 0;
    });
    return it == vars.end() ? nullptr : &*it;
}

const Var* View::exact(const oid* name, size_t len) const {
    // The inclusive search gives the name itself or its successor, and the comparison tells which.
    const Var* v = next(name, len, true);
    if (v && snmp_oid_compare(v->name.data(), v->name.size(), name, len) == 0) return v;
    return nullptr;
}

ViewBuilder::ViewBuilder(std::vector<std::string> props) : props_(std::move(props)) {}

long ViewBuilder::physical_index(const std::string& key) {
    // emplace leaves an existing entry alone, so a key keeps its index for the builder's life,
    // even if it is gone for some samples and comes back. The counter moves on only for a new key,
    // so an index is not reused.
    auto [it, added] = physical_.emplace(key, next_physical_);
    if (added) ++next_physical_;
    return it->second;
}

unsigned long ViewBuilder::table_number(const std::string& name) {
    // The same scheme with its own counter: the table number is part of the names of its rows,
    // which would otherwise move from view to view.
    auto [it, added] = tables_.emplace(name, next_table_);
    if (added) ++next_table_;
    return it->second;
}

std::shared_ptr<const View> ViewBuilder::build(const Sample& sample, bool& entity_changed) {
    auto view = std::make_shared<View>();
    std::vector<Var>& vars = view->vars;
    const Oid base = join(private_base(), {1});

    // The tree in pre-order, rebuilt from the (table, position) references.
    std::map<std::string, const Table*> by_name;
    // These pointers, and those in nodes and place, lead into the sample and are used only during
    // this call; the view gets copies of the strings.
    for (const auto& t : sample.tables) by_name.emplace(t.name, &t);
    using Place = std::pair<const Table*, const Record*>;
    auto find = [&](const Ref& ref) -> Place {
        auto it = by_name.find(ref.table);
        if (ref.table.empty() || it == by_name.end()) return {nullptr, nullptr};
        const auto& recs = it->second->records;
        // Positions count from 1. One past the end of its table counts as no reference.
        if (ref.position < 1 || static_cast<size_t>(ref.position) > recs.size())
            return {nullptr, nullptr};
        return {it->second, &recs[static_cast<size_t>(ref.position) - 1]};
    };
    std::vector<Node> nodes;
    std::map<const Record*, size_t> place;
    if (sample.available && !sample.tables.empty() && !sample.tables[0].records.empty()) {
        std::vector<std::pair<Place, size_t>> stack{
            {{&sample.tables[0], &sample.tables[0].records[0]}, npos}};
        while (!stack.empty()) {
            auto [at, parent] = stack.back();
            stack.pop_back();
            const Record* rec = at.second;
            if (!rec || place.count(rec)) continue;  // a reference that loops back is cut
            // The index in nodes, which is also the rank in pre-order. The private record table
            // uses it below to find a record's physical index.
            place[rec] = nodes.size();
            nodes.push_back(Node{at.first, rec, parent});
            // Children in sibling order: pushed last first.
            std::vector<Place> children;
            // Ends a sibling chain that runs back into itself; place cannot do that, as these
            // records have not been placed yet.
            std::set<const Record*> chain;
            for (Place c = find(rec->child); c.second && chain.insert(c.second).second;
                 c = find(c.second->sibling))
                children.push_back(c);
            // Children A, B, C are pushed as C, B, A, so A is taken first and its whole subtree
            // comes before B.
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                stack.emplace_back(*it, nodes.size() - 1);
        }
    }

    // entPhysicalTable: the chassis always, as index 1.
    struct Row {
        long index = 0, contained = 0, cls = 0, relpos = -1, position = 0;
        bool has_position = false;
        std::string descr, name, serial, model;
        bool fru = false;
    };
    std::vector<Row> rows;
    // 0 marks a node without a physical row, both in the search for a container and in the private
    // record table.
    std::vector<long> node_physical(nodes.size(), 0);
    // Finds a value through the position of its name in the property list. Null means either that
    // the list lacks the name or that the record has no value; the field then keeps its default.
    auto prop = [&](const Record& r, const char* name) -> const std::string* {
        for (size_t k = 0; k < props_.size(); ++k)
            if (props_[k] == name && r.props.size() > k && r.props[k]) return &*r.props[k];
        return nullptr;
    };
    std::set<std::string> keys;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        const TypeInfo* type = type_of(n.table->name);
        if (i == 0) type = &kTypes[0];
        if (!type || type->cls == kNone) continue;
        Row row;
        row.cls = type->cls;
        row.name = n.record->name;
        if (i == 0) {
            row.index = 1;
            chassis_name_ = row.name;
        } else {
            std::string key = row.name;
            // Names may repeat, but each entity needs an index of its own: the second "disk"
            // becomes "disk#2", the third "disk#3", in tree order. Since insert is the test, a
            // suffixed key that is already taken is passed over.
            for (int k = 2; !keys.insert(key).second; ++k) key = row.name + "#" + std::to_string(k);
            row.index = physical_index(key);
        }
        // The container is the nearest ancestor that has a row; those without one are skipped.
        // Parents come before children in nodes, so their indexes are already set.
        for (size_t p = n.parent; p != npos; p = nodes[p].parent) {
            if (node_physical[p]) {
                row.contained = node_physical[p];
                break;
            }
        }
        node_physical[i] = row.index;
        if (const auto* v = prop(*n.record, "type"))
            row.descr = *v;
        else if (const auto* d = prop(*n.record, "device_type"))
            row.descr = *d;
        if (const auto* v = prop(*n.record, "model")) row.model = *v;
        if (i == 0) {
            // For the root, platform replaces whatever type and model gave.
            if (const auto* v = prop(*n.record, "platform")) row.descr = row.model = *v;
        }
        // The ENTITY-MIB limits a serial number to 32 octets.
        if (const auto* v = prop(*n.record, "serial_number")) row.serial = v->substr(0, 32);
        if (const auto* v = prop(*n.record, "fru")) row.fru = *v == "yes";
        if (type->position) {
            if (const auto* v = prop(*n.record, type->position))
                row.has_position = external_number(*v, row.position);
        }
        rows.push_back(row);
    }
    if (rows.empty()) {
        // No sample, or an exited library: the chassis as last seen.
        Row chassis;
        chassis.index = 1;
        chassis.cls = kChassis;
        chassis.name = chassis_name_;
        rows.push_back(chassis);
    }
    // Siblings share a parent and a class: their external numbers when all have distinct
    // ones, else 1, 2, 3 in tree order.
    std::map<std::pair<long, long>, std::vector<Row*>> groups;
    // The groups hold pointers into rows, so rows must not grow from here on. The chassis stays
    // out and keeps its relpos of -1.
    for (auto& r : rows)
        if (r.index != 1) groups[{r.contained, r.cls}].push_back(&r);
    for (auto& [key, members] : groups) {
        std::set<long> seen;
        bool external = true;
        // One missing or repeated number turns external off for the whole group, so the two kinds
        // are not mixed: 0, 2, 5 are kept, while 0, 0, 5 become 1, 2, 3.
        for (auto* r : members)
            external = external && r->has_position && seen.insert(r->position).second;
        long next = 1;
        for (auto* r : members) r->relpos = external ? r->position : next++;
    }
    std::vector<Var> entity;
    const Oid zero_dot_zero = {0, 0};
    for (const auto& r : rows) {
        const auto idx = static_cast<oid>(r.index);
        // A cell's name is entry, column, index: column 7 of row 4 is 1.3.6.1.2.1.47.1.1.1.1.7.4.
        auto col = [&](oid c) { return join(kEntPhysicalEntry, {c, idx}); };
        entity.push_back(text(col(2), r.descr));
        Var vendor;
        vendor.name = col(3);
        vendor.type = ASN_OBJECT_ID;
        vendor.objid = zero_dot_zero;
        entity.push_back(vendor);
        entity.push_back(integer(col(4), ASN_INTEGER, r.contained));
        entity.push_back(integer(col(5), ASN_INTEGER, r.cls));
        entity.push_back(integer(col(6), ASN_INTEGER, r.relpos));
        entity.push_back(text(col(7), r.name));
        entity.push_back(text(col(8), ""));
        entity.push_back(text(col(9), ""));
        entity.push_back(text(col(10), ""));
        entity.push_back(text(col(11), r.serial));
        entity.push_back(text(col(12), ""));
        entity.push_back(text(col(13), r.model));
        entity.push_back(text(col(14), ""));
        entity.push_back(text(col(15), ""));
        // An SNMP TruthValue: 1 is true, 2 is false. A record without the property counts as
        // false.
        entity.push_back(integer(col(16), ASN_INTEGER, r.fru ? 1 : 2));
        entity.push_back(text(col(17), std::string(8, '\0')));  // date unknown
        entity.push_back(text(col(18), ""));
        entity.push_back(text(col(19), ""));
    }
    // Rows were added index by index, but SNMP order runs column by column. Sorting also keeps a
    // mere change of tree order from looking like a difference in the comparison that follows.
    std::sort(entity.begin(), entity.end(), less_name);
    // Only the entity variables are compared, so a private value that moves from sample to sample
    // does not count as a change.
    entity_changed = entity != last_entity_;
    last_entity_ = entity;
    vars = entity;

    // The private subtree: scalars, then the tables of tables, records and properties.
    vars.push_back(integer(join(base, {1, 0}), ASN_INTEGER, sample.available ? 1 : 2));
    vars.push_back(integer(join(base, {2, 0}), ASN_UNSIGNED, sample.available ? sample.model : 0));
    vars.push_back(integer(join(base, {3, 0}), ASN_UNSIGNED, sample.available ? sample.config : 0));
    if (sample.available) {
        std::vector<std::pair<std::string, const Table*>> sorted;
        for (const auto& t : sample.tables) sorted.emplace_back(t.name, &t);
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            // Table numbers are given out in this order, "system" ahead of the rest by name. A
            // table first seen in a later sample takes the next free number, wherever its name
            // sorts.
            return (a.first == "system") != (b.first == "system") ? a.first == "system"
                                                                  : a.first < b.first;
        });
        for (const auto& [name, table] : sorted) {
            const auto t = static_cast<oid>(table_number(name));
            vars.push_back(text(join(base, {4, 1, 2, t}), name));
            vars.push_back(integer(join(base, {4, 1, 3, t}), ASN_GAUGE,
                                   static_cast<long>(table->records.size())));
            for (size_t i = 0; i < table->records.size(); ++i) {
                const Record& r = table->records[i];
                // Counts from 1, like the positions in the references.
                const auto pos = static_cast<oid>(i + 1);
                vars.push_back(text(join(base, {5, 1, 2, t, pos}), r.name));
                vars.push_back(integer(join(base, {5, 1, 3, t, pos}), ASN_INTEGER, r.snmp_index));
                auto at = place.find(&r);
                // 0 when the tree does not reach the record or its type has no physical row.
                long phys = at == place.end() ? 0 : node_physical[at->second];
                vars.push_back(integer(join(base, {5, 1, 4, t, pos}), ASN_INTEGER, phys));
                // Listed properties are numbered from 1 and the view values follow: with 20 in the
                // list, image_name is 21. A missing value is skipped but its number is not passed
                // on, so a number means the same property in each record.
                for (size_t k = 0; k < props_.size() + kViewProps.size(); ++k) {
                    const bool listed = k < props_.size();
                    const auto& value = listed ? (k < r.props.size() ? r.props[k] : std::nullopt)
                                               : r.view[k - props_.size()];
                    if (!value) continue;
                    const auto num = static_cast<oid>(k + 1);
                    vars.push_back(text(join(base, {6, 1, 2, t, pos, num}),
                                        listed ? props_[k] : kViewProps[k - props_.size()]));
                    vars.push_back(text(join(base, {6, 1, 3, t, pos, num}), *value));
                }
            }
        }
    }
    // Brings the entity and private variables into one order; without it the binary search in
    // View::next would miss names.
    std::sort(vars.begin(), vars.end(), less_name);
    return view;
}

}  // namespace agentx
