// The merged tree: nodes with ordered text properties, and the name table indexing them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.h"
#include "core/prop_name.h"

enum : int {
    DT_NEW = 0x01,
    DT_SEEN = 0x02,
    DT_NAMES_CHANGED = 0x04,
    DT_VALUES_CHANGED = 0x08,
    DT_CHANGED = 0x10,
    DT_IO_BUS = 0x20,
    DT_IO_CHILD = 0x40,
};

enum : int { PROP_CHANGED = 0x1 };

// Made in the tree arena (core/tree_arena.h), or by settle_props in the general allocator.
// One cache line: a lookup walks the links and keys, at the front, and finds the value beside.
struct devtree_prop {
    devtree_prop* p_next = nullptr;
    std::uint64_t p_key = 0;  // prop_name_key(p_name)
    prop_name p_name;         // written only by the property functions, which keep p_key with it
    int p_flags = 0;
    int p_reserved = 0;
    std::string p_value;

    static void* operator new(std::size_t size);
    static void operator delete(devtree_prop* prop, std::destroying_delete_t);
    // Only for a constructor that throws inside `new`: the block goes back to the arena.
    static void operator delete(void* block) noexcept;
};

// 128 bits: a collision, which would hide a change, is far below any hardware fault rate.
struct prop_digest {
    std::uint64_t a = 0, b = 0;
    bool operator==(const prop_digest& o) const { return a == o.a && b == o.b; }
    explicit operator bool() const { return a != 0 || b != 0; }
};

struct sysmeter_datum {
    std::string sm_name;
    std::string sm_text;
    int sm_value = 0;
    sysmeter_datum* sm_next = nullptr;
};

struct devtree_node {
    std::string dt_name;                     // empty: the node has no name
    std::optional<std::string> dt_pathname;  // unset until the tree builders key the node
    int dt_flags = 0;
    int dt_level = 0;
    unsigned dt_childcnt = 0;
    unsigned dt_propcnt = 0;
    int dt_reserved = 0;
    devtree_prop* dt_props = nullptr;
    // One bit (by the key's top six bits) of every property name the property functions
    // entered: a name whose bit is clear is not in the list, and its lookup reads none of it.
    std::uint64_t dt_propmask = 0;
    sysmeter_datum* dt_sysmeter = nullptr;
    // Digest of the property list (names and values in order), made by the refresh: a node
    // whose digest equals its predecessor's is taken as unchanged without reading the old
    // list. Zero: none (not refreshed yet, or a nameless property, which never compares equal).
    prop_digest dt_digest;
    devtree_node* dt_parent = nullptr;
    devtree_node* dt_child = nullptr;
    devtree_node* dt_prev = nullptr;
    devtree_node* dt_next = nullptr;

    // In the tree arena: a node lives until the next cycle's refresh replaces it.
    static void* operator new(std::size_t size);
    static void operator delete(void* node);
};

struct kdevinfo;  // kernel device snapshot record

extern devtree_node* rootp_cur;
extern hash_t node_byname;
// Root of the tree whose nodes the name table holds (the last refresh's), or null: a new
// table, a test's reset and the recovery after a cycle cut short forget it.
extern devtree_node* rootp_table;
extern int total_node_cnt;
extern kdevinfo* kdev_root_node;
extern int ailmode;
extern int Cflg;
extern int fflg;

// Nodes and lists
devtree_node* new_devtree_node(const char* name);  // zero-filled, with a copy of name (may be null)
devtree_node* insert_devtree_node(devtree_node* parent, devtree_node* node, const char* name);
devtree_node* remove_devtree(devtree_node* node);
devtree_node* remove_devtree_node(devtree_node* node);
void free_devtree(devtree_node* node);
void free_devtree_node(devtree_node* node);
void free_devtree_node_release(void* node);  // name-table release function
void free_kdevprops(devtree_prop* prop);
void sm_free(sysmeter_datum* datum);
devtree_node* devtree_getchild(devtree_node* node, const char* name);
std::string make_nodepathname(const devtree_node* node);
devtree_node* mark_devtree(devtree_node* node, int mask);
devtree_node* mark_devtree_up(devtree_node* node, int mask);
devtree_node* sort_devtree_ll(devtree_node* head);
devtree_node* sort_tree(devtree_node* node);
devtree_node* sort_props(devtree_node* node);
devtree_node* create_nametable(devtree_node* node);
void* free_devtree_data(void* x);

// Properties. The lookups by name take the name's key with it (made here, where a literal
// name's key is worked out when the caller is compiled).
devtree_prop* devtree_findprop(const devtree_node* node, std::string_view name, std::uint64_t key);
devtree_prop* devtree_setprop(devtree_node* node, std::string_view name, std::uint64_t key,
                              const char* value, bool append);
inline devtree_prop* devtree_addprop(devtree_node* node, const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return nullptr;
    std::string_view want(name);
    return devtree_setprop(node, want, prop_name_key(want), value, false);
}
inline devtree_prop* devtree_addprop_append(devtree_node* node, const char* name,
                                            const char* value) {
    if (name == nullptr || value == nullptr) return nullptr;
    std::string_view want(name);
    return devtree_setprop(node, want, prop_name_key(want), value, true);
}
inline devtree_prop* devtree_getprop(const devtree_node* node, const char* name) {
    if (node == nullptr || name == nullptr) return nullptr;
    std::string_view want(name);
    return devtree_findprop(node, want, prop_name_key(want));
}
devtree_node* devtree_delprop(devtree_node* node, devtree_prop* prop);
devtree_node* devtree_delpropn(devtree_node* node, const char* name);
devtree_node* copy_props(const devtree_node* from, devtree_node* to);
devtree_node* change_status(devtree_node* node, const char* value);
devtree_node* add_sysmeter_datum(devtree_node* node, const char* name, const char* text, int value);
int compare_prop_lists(devtree_node* old_node, devtree_node* new_node);
// Moves the node's property list out of the tree arena to the general allocator, texts and
// all: for a list kept past the cycle that made it (the refresh keeps new and changed ones).
devtree_node* settle_props(devtree_node* node);
// Whether the node's list lies in the tree arena where most blocks are given back already.
bool props_stand_alone(const devtree_node* node);
// The digest of the node's property list as it is now; none for a list holding a nameless
// property.
prop_digest digest_props(const devtree_node* node);

// std::string conveniences over the same operations
inline devtree_prop* devtree_addprop(devtree_node* node, const char* name,
                                     const std::string& value) {
    return devtree_addprop(node, name, value.c_str());
}
// Value of a property, or null.
inline const std::string* devtree_getval(const devtree_node* node, const char* name) {
    const devtree_prop* p = devtree_getprop(node, name);
    return p ? &p->p_value : nullptr;
}

// Diagnostic listing to `out` (standard output by default).
void print_devtree(const devtree_node* node, int depth, std::FILE* out = stdout);
void print_node(const devtree_node* node, int depth, std::FILE* out = stdout);

// Tests only: forget the tree globals (the nodes are not freed).
void devtree_reset();
