// The cache the queries read: the merged tree flattened into one table per node type, the
// query records built from it, and the SNMP ordering of the published tables.
#include "output/cache.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "control/cr.h"
#include "control/diag.h"
#include "core/misc.h"

cache_table* global_cache = nullptr;
int walk_open = 1;
cache_node* walk_node = nullptr;

std::vector<std::string> a;
int g_index = 0;

const sort_row* snmp_sort_table_ptr = nullptr;

namespace {

// Path of the I/O node being marked: bus root name, then ".name" per level down.
std::string devices_path;

constexpr const char* view_names[] = {"image_name", "pdistr",  "view_points",
                                      "pv_parent",  "link_to", "has_menu"};
constexpr int view_count = 6;

// Values of the view properties of a node; a later property of a name wins.
struct view_values {
    std::string_view v[view_count] = {"null", "null", "null", "null", "null", "null"};
    // The six values as the records show them: separated by colons.
    std::string joined() const {
        std::string text(v[0]);
        for (int i = 1; i < view_count; i++) {
            text += ':';
            text += v[i];
        }
        return text;
    }
};

view_values get_view_values(const cache_node* node) {
    view_values vv;
    for (const cache_prop* p = node->props; p; p = p->p_next) {
        for (int i = 0; i < view_count; i++) {
            if (p->p_name == view_names[i]) {
                vv.v[i] = p->p_value;
                break;
            }
        }
    }
    return vv;
}

const char* table_name_of(const cache_node* node) {
    return node && node->table ? node->table->name.c_str() : "null";
}

int index_of(const cache_node* node) { return node ? node->index : 0; }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    append_vformat(text, fmt, ap);
    va_end(ap);
    return text;
}

void put_element(std::vector<std::string>& out, std::string text) {
    auto at = static_cast<std::size_t>(g_index);
    if (out.size() <= at) out.resize(at + 1);
    out[at] = std::move(text);
    g_index++;
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The type text that decides a node's table.
std::string node_type(const devtree_node* node) {
    if (const std::string* t = devtree_getval(node, "SNMP_table")) return *t;
    if (node->dt_flags & (DT_IO_BUS | DT_IO_CHILD)) return find_io_table(node);
    return node->dt_name;
}

cache_table* table_for(const std::string& type) {
    cache_table* last = nullptr;
    for (cache_table* t = global_cache; t; t = t->next) {
        if (eq_node_type(t->name.c_str(), type.c_str())) return t;
        last = t;
    }
    std::string name = dup_node_type(type.c_str());
    // Types such as diskette are named "disk" without matching it: they join that table, so
    // their (table, position) references point at them and not into another table's nodes.
    for (cache_table* t = global_cache; t; t = t->next)
        if (t->name == name) return t;
    auto* table = new cache_table;
    table->name = std::move(name);
    if (last)
        last->next = table;
    else
        global_cache = table;
    return table;
}

// The cached properties of every node, in chunks kept from cycle to cycle: the cache is
// released whole (free_list_node), so a cycle reuses the chunks instead of allocating.
class prop_arena {
public:
    cache_prop* take(std::size_t n) {
        if (n > chunk_size) {
            large_.push_back(std::make_unique<cache_prop[]>(n));
            return large_.back().get();
        }
        if (chunks_.empty() || used_ + n > chunk_size) {
            if (++current_ >= chunks_.size()) {
                chunks_.push_back(std::make_unique<cache_prop[]>(chunk_size));
                current_ = chunks_.size() - 1;
            }
            used_ = 0;
        }
        cache_prop* at = chunks_[current_].get() + used_;
        used_ += n;
        return at;
    }
    void release() {
        large_.clear();
        current_ = static_cast<std::size_t>(-1);
        used_ = chunk_size;
    }

private:
    static constexpr std::size_t chunk_size = 2048;
    std::vector<std::unique_ptr<cache_prop[]>> chunks_;
    std::vector<std::unique_ptr<cache_prop[]>> large_;
    std::size_t current_ = static_cast<std::size_t>(-1);
    std::size_t used_ = chunk_size;
};

prop_arena cached_props;

// The root of the tree the cache was made from, and how many cached properties carry a
// change mark (a cache shown again by a later cycle shows none).
const devtree_node* cache_root = nullptr;
std::size_t cache_marks = 0;

// The reports the ordering made, each cycle's again when the order is shown again.
std::vector<std::string> sort_reports;
bool recording_reports = false;

void sort_report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void sort_report(const char* fmt, ...) {
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    append_vformat(text, fmt, ap);
    va_end(ap);
    _error2("%s", text.c_str());
    if (recording_reports) sort_reports.push_back(std::move(text));
}

// The node's properties in one array, linked in their order; the texts are the tree's.
void copy_prop_list(cache_node* c, const devtree_prop* prop) {
    std::size_t n = 0;
    for (const devtree_prop* p = prop; p; p = p->p_next) n++;
    if (n == 0) return;
    cache_prop* at = cached_props.take(n);
    c->props = at;
    c->props_in_arena = true;
    for (const devtree_prop* p = prop; p; p = p->p_next, at++) {
        at->p_name = p->p_name.str();
        at->p_value = p->p_value;
        at->p_flags = p->p_flags;
        cache_marks += p->p_flags != 0;
        at->p_next = p->p_next ? at + 1 : nullptr;
    }
}

cache_node* cache_one(const devtree_node* node) {
    cache_table* table = table_for(node_type(node));
    auto* c = new cache_node;
    table->number++;
    if (table->first)
        table->last->next = c;
    else
        table->first = c;
    table->last = c;
    c->name = node->dt_name;
    c->index = static_cast<int>(table->number);
    c->snmp_index = -1;
    c->table = table;
    c->propcnt = static_cast<int>(node->dt_propcnt);
    copy_prop_list(c, node->dt_props);
    return c;
}

// atoi's reading of a decimal text, saturating instead of overflowing.
int decimal_value(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    long long v = 0;
    for (; p < end && std::isdigit(static_cast<unsigned char>(*p)); p++) {
        v = v * 10 + (*p - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) v = -v;
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

const char* item_name(const sort_item& item) { return item.node ? item.node->name.c_str() : ""; }

// Equal keys are ordered by node name: the table still lists every node, in a fixed order.
int by_item_name(const sort_item& x, const sort_item& y) {
    int c = strnumcmp(item_name(x), item_name(y));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

devtree_node* mark_io_nodes(devtree_node* node, int under_bus) {
    for (devtree_node* n = node; n; n = n->dt_next) {
        if (under_bus) {
            std::size_t len = devices_path.size();
            devices_path += '.';
            devices_path += n->dt_name;
            n->dt_flags |= DT_IO_CHILD;
            devtree_addprop(n, "node_hierarchy", devices_path);
            mark_io_nodes(n->dt_child, 1);
            devices_path.resize(len);
        } else if (starts_with(n->dt_name, "sbus(") || starts_with(n->dt_name, "pci(") ||
                   starts_with(n->dt_name, "sbi(") || (n->dt_flags & DT_IO_BUS)) {
            devices_path = n->dt_name;
            n->dt_flags |= DT_IO_BUS;
            mark_io_nodes(n->dt_child, 1);
        } else {
            mark_io_nodes(n->dt_child, 0);
        }
    }
    return node;
}

std::string find_io_table(const devtree_node* node) {
    if (node && (node->dt_flags & DT_IO_BUS)) return "io_controller";
    const std::string* type = node ? devtree_getval(node, "device_type") : nullptr;
    if (type == nullptr) return "io_device";
    if (*type == "disk" || *type == "CD-ROM") return "disk";
    if (*type == "tape drive") return "tape";
    if (*type == "network") return "network";
    return "io_device";
}

int eq_node_type(const char* table_name, const char* type_text) {
    if (table_name == nullptr || type_text == nullptr) return 0;
    const char* t = table_name;
    const char* s = type_text;
    for (; *t && *s && *t == *s; t++, s++)
        if (*t == '(') return 1;
    if (*t == '\0' && (*s == '\0' || *s == '(')) return 1;
    if (*t == '(' && *s == '\0') return 1;
    return 0;
}

std::string dup_node_type(const char* type_text) {
    try {
        std::string type = type_text ? type_text : "";
        if (starts_with(type, "disk") && !starts_with(type, "disk_backplane") &&
            !starts_with(type, "disk_fan"))
            return "disk";
        return type.substr(0, type.find('('));
    } catch (const std::bad_alloc&) {
        _error("dup_node_type (malloc)");
        do_exit(1);
    }
}

// The cache shares the texts of the tree it is made from instead of copying them: they are
// its nodes' property lists, which the name table holds. A later cycle's unchanged node takes
// its predecessor's list, so the texts stay; a cycle that finds anything changed frees the
// changed lists in its refresh and releases the cache before it reads anything (see
// refresh_and_cache): no cached text is read after its list is gone. Nothing changes a tree's
// properties after its cache is made.
devtree_node* cache_data(devtree_node* root) {
    recur_cache_data(root);
    sort_reports.clear();
    recording_reports = true;
    try {
        sort_snmp_tables(0);
    } catch (...) {
        recording_reports = false;
        throw;
    }
    recording_reports = false;
    cache_root = root;
    return root;
}

bool cache_made_from(const devtree_node* root) { return root != nullptr && cache_root == root; }

// The refresh found the tree as before and its unchanged nodes took the previous property
// lists: the records, their order and their texts are this cycle's. What the ordering
// reported is reported again, as a new ordering would.
devtree_node* reuse_cache(devtree_node* root) {
    if (cache_marks) {
        for (cache_table* t = global_cache; t; t = t->next)
            for (cache_node* n = t->first; n; n = n->next)
                for (cache_prop* p = n->props; p; p = p->p_next) p->p_flags = 0;
        cache_marks = 0;
    }
    for (const std::string& text : sort_reports) _error2("%s", text.c_str());
    cache_root = root;
    return root;
}

cache_node* recur_cache_data(devtree_node* node) {
    // Siblings in a loop, children by recursion: the same pre-order, without a stack frame
    // per sibling.
    cache_node* head = nullptr;
    cache_node* prev = nullptr;
    for (devtree_node* n = node; n; n = n->dt_next) {
        cache_node* c = cache_one(n);
        if (prev)
            prev->sibling = c;
        else
            head = c;
        c->child = recur_cache_data(n->dt_child);
        prev = c;
    }
    return head;
}

int config_get_properties(std::vector<std::string>& out, const char* spec, int walk, int count,
                          const char* const* names) {
    g_index = 0;
    if (spec != nullptr && std::strcmp(spec, "system") == 0) {
        // Releasing the cache closes any walk; a walk that was still going cannot continue in
        // the new cache and ends here, as the call after its last node would.
        bool walking = walk_open == 0 || walk_node != nullptr;
        walk_node = nullptr;
        walk_open = 1;
        try {
            do_main(0);
        } catch (...) {
            free_list_node();  // a cycle cut short leaves no cache to read
            throw;
        }
        if (walking) {
            walk_node = nullptr;
            walk_open = 1;
            return -1;
        }
    }
    if (walk_open == 0) {
        walk_node = nullptr;
        walk_open = 1;
        return -1;
    }
    if (walk_node == nullptr) {
        for (cache_table* t = global_cache; t && spec; t = t->next) {
            if (t->name == spec) {
                walk_node = t->first;
                break;
            }
        }
        if (walk_node == nullptr) {
            walk_open = 1;
            return -1;
        }
    }
    cache_node* n = walk_node;
    view_values vv = get_view_values(n);
    put_element(out, format("%s:%s:%s:%d:%d:", n->name.c_str(), table_name_of(n->child),
                            table_name_of(n->sibling), index_of(n->child), index_of(n->sibling)) +
                         vv.joined());
    put_element(out, n->name);
    if (walk) put_element(out, std::to_string(n->snmp_index >= 0 ? n->snmp_index : n->index));
    for (int i = 0; i < count && names; i++) {
        const cache_prop* p = names[i] ? get_cache_prop(n, names[i]) : nullptr;
        put_element(out, p ? std::string(p->p_value) : std::string("--"));
    }
    if (walk) {
        walk_node = n->next;
        if (walk_node == nullptr) walk_open = 0;
        return 1;
    }
    walk_node = nullptr;
    walk_open = 1;
    return 0;
}

void free_list_node() {
    // A walk still open points into the nodes released here.
    walk_node = nullptr;
    walk_open = 1;
    cache_table* t = global_cache;
    global_cache = nullptr;
    while (t) {
        cache_table* next = t->next;
        free_cache_node(t->first);
        delete t;
        t = next;
    }
    cached_props.release();
    cache_root = nullptr;
    cache_marks = 0;
    sort_reports.clear();
}

void free_cache_node(cache_node* node) {
    while (node) {
        cache_node* next = node->next;
        if (!node->props_in_arena) free_prop_node(node->props);
        delete node;
        node = next;
    }
}

void free_prop_node(cache_prop* prop) {
    while (prop) {
        cache_prop* next = prop->p_next;
        delete prop;
        prop = next;
    }
}

cache_prop* get_cache_prop(const cache_node* node, const char* name) {
    if (node == nullptr || name == nullptr) return nullptr;
    std::string_view want(name);
    for (cache_prop* p = node->props; p; p = p->p_next)
        if (p->p_name == want) return p;
    return nullptr;
}

int print_tree_entry(const cache_node* node, std::FILE* file) {
    if (node == nullptr) return 0;
    view_values vv = get_view_values(node);
    int n = std::fprintf(file, "%s:%d:\"%d\":%s:%s:%s:%d:%d:%s\n", table_name_of(node), node->index,
                         node->snmp_index > 0 ? node->snmp_index : node->index, node->name.c_str(),
                         table_name_of(node->child), table_name_of(node->sibling),
                         index_of(node->child), index_of(node->sibling), vv.joined().c_str());
    if (n > 0) return 0;
    _error("fprintf(%p) n %d. %s %d\n", static_cast<void*>(file), n, "cache", __LINE__);
    return n;
}

const sort_row* declare_snmp_sort_table(const sort_row* table) {
    snmp_sort_table_ptr = table;
    return table;
}

int sort_snmp_tables(int x) {
    if (snmp_sort_table_ptr == nullptr) return x;
    for (cache_table* t = global_cache; t; t = t->next)
        if (const sort_row* row = match_cache_index(t->name.c_str())) do_the_snmp_sort(t, row);
    return x;
}

const sort_row* match_cache_index(const char* name) {
    if (snmp_sort_table_ptr == nullptr || name == nullptr) return nullptr;
    for (const sort_row* r = snmp_sort_table_ptr; r->sr_table; r++)
        if (std::strcmp(r->sr_table, name) == 0) return r;
    return nullptr;
}

cache_table* do_the_snmp_sort(cache_table* table, const sort_row* row) {
    if (row == nullptr || (row->sr_type != 1 && row->sr_type != 2) || row->sr_table == nullptr ||
        row->sr_property == nullptr) {
        _error2("do_the_snmp_sort: bad SNMP table sort entry");
        do_exit(1);
    }
    if (table == nullptr || table->first == nullptr) return table;
    tallyd_assert(table->number >= 1, "table_head->number >= 1", "cache", 914);

    const bool text_key = row->sr_type == 1;
    const bool by_name = text_key && std::strcmp(row->sr_property, "qrvxMgNodeName") == 0;
    // Ordered by views of the keys; a sort_item is made only for a pair that compares equal,
    // the one case the comparisons report. A node without its key sorts after every keyed
    // one: its key is one past the largest an int holds.
    constexpr long long no_key = static_cast<long long>(INT_MAX) + 1;
    struct keyed {
        cache_node* node;
        long long key;
        std::string_view text;  // type 1 only
    };
    std::vector<keyed> items;
    items.reserve(table->number);
    for (cache_node* n = table->first; n; n = n->next) {
        std::string_view key = n->name;
        if (!by_name) {
            const cache_prop* p = get_cache_prop(n, row->sr_property);
            if (p == nullptr) {
                // Reported, not fatal: the table still lists the node, after the keyed ones.
                sort_report("do_the_snmp_sort: %s missing snmp %s sort property", n->name.c_str(),
                            row->sr_property);
                items.push_back({n, no_key, {}});
                continue;
            }
            key = p->p_value;
        }
        if (text_key) {
            items.push_back(
                {n, static_cast<long long>(std::min<std::size_t>(key.size(), INT_MAX)), key});
        } else {
            items.push_back({n, decimal_value(key), {}});
            n->snmp_index = static_cast<int>(items.back().key);
        }
    }
    tallyd_assert(table->number == items.size(), "table_head->number == nument", "cache", 974);

    if (items.size() > 1) {
        // Node names decide only between equal keys, which input can make (two drivers with
        // one major number); the common comparison stays one of two integers.
        auto by_node_name = [](const keyed& x, const keyed& y) {
            return strnumcmp(x.node->name.c_str(), y.node->name.c_str()) < 0;
        };
        if (text_key)
            std::stable_sort(items.begin(), items.end(), [&](const keyed& x, const keyed& y) {
                if (x.key != y.key) return x.key < y.key;
                if (int c = x.text.compare(y.text)) return c < 0;
                return by_node_name(x, y);
            });
        else
            std::stable_sort(items.begin(), items.end(), [&](const keyed& x, const keyed& y) {
                return x.key != y.key ? x.key < y.key : by_node_name(x, y);
            });
        // Each node whose key equals its predecessor's is reported once, beside it.
        for (std::size_t i = 1; i < items.size(); i++) {
            const keyed& x = items[i - 1];
            const keyed& y = items[i];
            if (x.key != y.key || x.key == no_key || x.text != y.text) continue;
            sort_item first{x.node, static_cast<int>(x.key), std::string(x.text)};
            sort_item second{y.node, static_cast<int>(y.key), std::string(y.text)};
            if (text_key)
                snmp_var_string_cmp(first, second);
            else
                snmp_integer_cmp(first, second);
        }
    }

    table->first = items.front().node;
    table->last = items.back().node;
    for (std::size_t i = 0; i < items.size(); i++) {
        items[i].node->next = i + 1 < items.size() ? items[i + 1].node : nullptr;
        items[i].node->index = static_cast<int>(i + 1);
    }
    return table;
}

int snmp_var_string_cmp(const sort_item& x, const sort_item& y) {
    if (x.key != y.key) return x.key < y.key ? -1 : 1;
    int c = x.text.compare(y.text);
    if (c != 0) return c < 0 ? -1 : 1;
    sort_report("snmp_var_string_cmp: %s & %s snmp index entries are equal (%s)", item_name(x),
                item_name(y), x.text.c_str());
    return by_item_name(x, y);
}

int snmp_integer_cmp(const sort_item& x, const sort_item& y) {
    if (x.key != y.key) return x.key < y.key ? -1 : 1;
    sort_report("snmp_integer_cmp: %s & %s snmp index entries are equal (%d)", item_name(x),
                item_name(y), x.key);
    return by_item_name(x, y);
}

void cache_reset() {
    free_list_node();
    walk_node = nullptr;
    walk_open = 1;
    snmp_sort_table_ptr = nullptr;
    devices_path.clear();
    a.clear();
    g_index = 0;
}
