// The error-device registry: errors the agent counts against devices, shown on their nodes
// as "errdev_count" and dropped once no node of a cycle carries the device's key.
#include <string>

#include "control/diag.h"
#include "core/misc.h"
#include "output/cache.h"

hash_t errdev_hp = nullptr;

namespace {
int registry_fresh = 1;
}

const char* errdev_add(const char* key) {
    if (key == nullptr) return key;
    if (registry_fresh) {
        errdev_hp = h_create(512);
        if (errdev_hp == nullptr) {
            _error("errdev hash alloc");
            do_exit(1);
        }
        registry_fresh = 0;
    }
    if (auto* entry = static_cast<errdev_entry*>(h_lookup(errdev_hp, key))) {
        entry->ed_count++;
        return key;
    }
    auto* entry = new errdev_entry;
    entry->ed_name = key;
    entry->ed_count = 1;
    h_enter(errdev_hp, key, entry, nullptr);
    return key;
}

const char* errdev_clear(const char* key) {
    if (errdev_hp != nullptr && key != nullptr) h_remove(errdev_hp, key, errdev_free_entry);
    return key;
}

devtree_node* errdev_addprop(devtree_node* node) {
    if (node == nullptr) return node;
    int count = 0;
    if (errdev_hp != nullptr) {
        const std::string* instance = devtree_getval(node, "instance");
        std::string key = instance ? make_devname(node->dt_name, *instance) : node->dt_name;
        if (auto* entry = static_cast<errdev_entry*>(h_lookup(errdev_hp, key))) {
            count = entry->ed_count;
            entry->ed_seen |= 1;
        }
    }
    devtree_addprop(node, "errdev_count", itoa(count));
    return node;
}

int errdev_remove_unused_entries(int x) {
    if (errdev_hp == nullptr) return x;
    // Each removal restarts the shared cursor: a pass ends at the first removal, and the
    // passes stop when one removes nothing.
    for (bool removed = true; removed;) {
        removed = false;
        h_next(errdev_hp, 0);
        while (auto* entry = static_cast<errdev_entry*>(h_next(errdev_hp, 1))) {
            if (entry->ed_seen & 1) continue;
            std::string key = entry->ed_name;  // the entry dies in h_remove
            h_remove(errdev_hp, key, errdev_free_entry);
            removed = true;
            break;
        }
    }
    h_next(errdev_hp, 0);
    while (auto* entry = static_cast<errdev_entry*>(h_next(errdev_hp, 1))) entry->ed_seen = 0;
    return x;
}

void errdev_free_entry(void* entry) { delete static_cast<errdev_entry*>(entry); }

void errdev_reset() {
    if (errdev_hp != nullptr) h_destroy(errdev_hp, errdev_free_entry);
    errdev_hp = nullptr;
    registry_fresh = 1;
}
