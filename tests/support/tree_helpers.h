// Small builders and readers for merged trees made by hand in tests.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/devtree_subr.h"
#include "kernel/kvm.h"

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

// A kernel-copy record named (and bound) `name`, appended to `parent`'s children so that
// sibling order is the order of the calls; `driver` null: no driver named.
inline kdevinfo* krec(kdevinfo* parent, const char* name, int instance,
                      const char* driver = nullptr) {
    auto* k = new kdevinfo;
    k->kd_parent = parent;
    k->kd_node_name = k->kd_binding_name = name;
    k->kd_instance = instance;
    if (driver) k->kd_driver_name = driver;
    if (parent) {
        kdevinfo** at = &parent->kd_child;
        while (*at) at = &(*at)->kd_sibling;
        *at = k;
    }
    return k;
}
