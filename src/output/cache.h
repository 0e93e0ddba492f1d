// The cache the queries read: one table per node type, the query records, SNMP ordering,
// the view tree file and the error-device registry.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/devtree_subr.h"

struct cache_table;

// A cached property's texts are views: of the merged tree's property it was made from (see
// cache_data for why that tree outlives the cache), or of texts the maker keeps. They read
// as strings where a string is wanted.
struct cache_text : std::string_view {
    using std::string_view::string_view;
    cache_text(std::string_view text) : std::string_view(text) {}
    cache_text(const std::string& text) : std::string_view(text) {}
    operator std::string() const { return std::string(data(), size()); }
};

struct cache_prop {
    cache_text p_name;
    cache_text p_value;
    int p_flags = 0;
    cache_prop* p_next = nullptr;
};

struct cache_node {
    std::string name;
    int propcnt = 0;
    cache_prop* props = nullptr;
    bool props_in_arena = false;  // made by cache_data: released with the whole cache
    int index = 0;
    int snmp_index = -1;
    cache_table* table = nullptr;
    cache_node* child = nullptr;
    cache_node* sibling = nullptr;
    cache_node* next = nullptr;
};

struct cache_table {
    std::string name;
    cache_node* first = nullptr;
    unsigned number = 0;
    cache_table* next = nullptr;
    cache_node* last = nullptr;  // end of the chain while the cache is built
};

extern cache_table* global_cache;
extern int walk_open;
extern cache_node* walk_node;

// Query elements: filled by config_get_properties, appended and cleared by the command.
extern std::vector<std::string> a;
extern int g_index;

devtree_node* mark_io_nodes(devtree_node* node, int under_bus);
std::string find_io_table(const devtree_node* node);
int eq_node_type(const char* table_name, const char* type_text);
std::string dup_node_type(const char* type_text);
devtree_node* cache_data(devtree_node* root);
// Whether the cache was made from the tree of this root (and not released since).
bool cache_made_from(const devtree_node* root);
// The cache shown again for a cycle whose tree is the one it was made from (root: that
// cycle's), the ordering's reports made again.
devtree_node* reuse_cache(devtree_node* root);
cache_node* recur_cache_data(devtree_node* node);
int config_get_properties(std::vector<std::string>& out, const char* spec, int walk, int count,
                          const char* const* names);
void free_list_node();
void free_cache_node(cache_node* node);
void free_prop_node(cache_prop* prop);
cache_prop* get_cache_prop(const cache_node* node, const char* name);

// SNMP ordering
struct sort_row {
    const char* sr_table;
    const char* sr_property;
    int sr_type;  // 1 text key, 2 integer key
};
extern const sort_row* snmp_sort_table_ptr;
const sort_row* declare_snmp_sort_table(const sort_row* table);
int sort_snmp_tables(int x);
const sort_row* match_cache_index(const char* name);
cache_table* do_the_snmp_sort(cache_table* table, const sort_row* row);
// One node of the table being ordered: key is the text's length (type 1) or the value (type 2).
struct sort_item {
    cache_node* node = nullptr;
    int key = 0;
    std::string text;  // type 1 only
};
// Negative or positive; two equal keys are reported and ordered by node name (0 only for
// equal names too).
int snmp_var_string_cmp(const sort_item& x, const sort_item& y);
int snmp_integer_cmp(const sort_item& x, const sort_item& y);

// View tree file
int config_get_pvlv_properties(std::FILE* file);
int walk_cache_tree(const cache_node* node, std::FILE* file);
int print_tree_entry(const cache_node* node, std::FILE* file);
std::FILE* open_pvlv_tree(const char* path);
int close_pvlv_tree(std::FILE* file);
int remove_pvlv_tree(const char* path);
int trunc_pvlv_tree(const char* path);

// Error-device registry
struct errdev_entry {
    std::string ed_name;
    int ed_count = 0;
    int ed_seen = 0;
};
extern hash_t errdev_hp;
const char* errdev_add(const char* key);
const char* errdev_clear(const char* key);
devtree_node* errdev_addprop(devtree_node* node);
int errdev_remove_unused_entries(int x);
void errdev_free_entry(void* entry);

// Tests only
void cache_reset();
void errdev_reset();
