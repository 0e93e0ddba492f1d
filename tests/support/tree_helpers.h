// Small builders and readers for merged trees made by hand in tests.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "tallyd/devtree.h"

using props_t = std::vector<std::pair<const char*, const char*>>;

// A new first child of `parent` with the given properties.
inline devtree_node* add(devtree_node* parent, const char* name, const props_t& props = {}) {
    devtree_node* n = insert_devtree_node(parent, nullptr, name);
    for (const auto& [k, v] : props) devtree_addprop(n, k, v);
    return n;
}

// A property's value, or "<none>".
inline std::string val(const devtree_node* n, const char* name) {
    const std::string* v = devtree_getval(n, name);
    return v ? *v : "<none>";
}

// A node's key, or "<unset>".
inline std::string path(const devtree_node* n) {
    return n->dt_pathname ? *n->dt_pathname : "<unset>";
}
