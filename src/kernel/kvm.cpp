// The cycle's copy of the kernel device tree: search and release.
#include <cstring>

#include "tallyd/kdevinfo.h"

namespace {

bool has_props(const kdevinfo* r) {
    return r->kd_binding_name == "st" || r->kd_binding_name == "sd" ||
           r->kd_binding_name == "ssd";
}

}  // namespace

kdevinfo* kdev_search(kdevinfo* record, const char* binding_name, int instance) {
    if (binding_name == nullptr) return nullptr;
    for (kdevinfo* r = record; r != nullptr; r = r->kd_sibling) {
        // A node without an instance hides its whole subtree.
        if (r->kd_instance < 0) continue;
        if (r->kd_binding_name == binding_name) {
            if (r->kd_instance == instance) return r;
            continue;  // another instance of the same driver: not searched below
        }
        if (kdevinfo* found = kdev_search(r->kd_child, binding_name, instance)) return found;
    }
    return nullptr;
}

void freeproplist(kdevinfo_prop* list) {
    while (list != nullptr) {
        kdevinfo_prop* next = list->kp_next;
        delete list;
        list = next;
    }
}

kdevinfo* free_kdevinfo_data(kdevinfo* record) {
    kdevinfo* r = record;
    while (r != nullptr) {
        kdevinfo* next = r->kd_sibling;
        free_kdevinfo_data(r->kd_child);
        if (has_props(r)) freeproplist(r->kd_props);
        delete r;
        r = next;
    }
    return record;
}
