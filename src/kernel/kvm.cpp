// The cycle's copy of the kernel device tree, taken through the device-information library;
// and the kernel-memory operations other code in the agent may use.
#include "kernel/kvm.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "control/diag.h"
#include "core/misc.h"
#include "host/host.h"
#include "kernel/block_pool.h"
#include "tallydzephr1D/tallydzephr1D.h"

host::di_node_t di_root_node = host::DI_NODE_NIL;

TALLYD_POOLED(kdevinfo)
TALLYD_POOLED(kdevinfo_prop)

namespace {

bool has_props(const kdevinfo* r) {
    return r->kd_binding_name == "st" || r->kd_binding_name == "sd" || r->kd_binding_name == "ssd";
}

std::string copy_of(const char* text) { return text ? text : ""; }

}  // namespace

int do_kdevinfo(int arg) {
    di_root_node = host::di_init("/", host::DINFOCPYALL);
    if (di_root_node == host::DI_NODE_NIL) {
        _error("di_init fails");
        do_exit(1);
    }
    kdev_root_node = new kdevinfo;
    kdev_root_node->kd_instance = 0;
    try {
        build_devs(nullptr, kdev_root_node, di_root_node);
    } catch (...) {
        // A tree too deep (or no memory) ends the cycle with no copy, as when there is no
        // snapshot at all; the library's snapshot is released.
        free_kdevinfo_data(kdev_root_node);
        kdev_root_node = nullptr;
        host::di_fini(di_root_node);
        di_root_node = host::DI_NODE_NIL;
        throw;
    }
    host::di_fini(di_root_node);
    di_root_node = host::DI_NODE_NIL;
    return arg;
}

void build_devs(kdevinfo* parent, kdevinfo* record, host::di_node_t node) {
    int level = 1;  // of `record`
    for (const kdevinfo* p = parent; p; p = p->kd_parent) level++;
    // The records above `record` in this copy with their library nodes, whose siblings come
    // after `record`'s subtree: the levels pending are on a list, not the stack.
    std::vector<std::pair<kdevinfo*, host::di_node_t>> above;
    for (;;) {
        record->kd_parent = parent;
        record->kd_node_name = copy_of(host::di_node_name(node));
        if (const char* driver = host::di_driver_name(node)) record->kd_driver_name = driver;
        record->kd_binding_name = copy_of(host::di_binding_name(node));
        record->kd_bus_addr = copy_of(host::di_bus_addr(node));
        if (parent) record->kd_instance = host::di_instance(node);
        record->kd_driver_ops = host::di_driver_ops(node);
        if (has_props(record)) getproplist(&record->kd_props, node);
        // A pseudo node is copied, its subtree is not.
        host::di_node_t child = host::di_child_node(node);
        if (record->kd_binding_name != "pseudo" && child != host::DI_NODE_NIL) {
            if (level + static_cast<int>(above.size()) >= KDEV_MAX_DEPTH) {
                _error2("kernel device tree nested deeper than %d levels\n", KDEV_MAX_DEPTH);
                do_exit(1);
            }
            record->kd_child = new kdevinfo;
            above.emplace_back(record, node);
            parent = record;
            record = record->kd_child;
            node = child;
            continue;
        }
        // On to the next sibling, of this record or of the nearest record above that has one.
        for (;;) {
            host::di_node_t next = host::di_sibling_node(node);
            if (next != host::DI_NODE_NIL) {
                record->kd_sibling = new kdevinfo;
                record = record->kd_sibling;
                node = next;
                break;
            }
            if (above.empty()) return;
            std::tie(record, node) = above.back();
            above.pop_back();
            parent = record->kd_parent;
        }
    }
}

void getproplist(kdevinfo_prop** list_out, host::di_node_t node) {
    kdevinfo_prop** tail = list_out;
    *tail = nullptr;
    for (host::di_prop_t p = host::di_prop_next(node, host::DI_PROP_NIL); p != host::DI_PROP_NIL;
         p = host::di_prop_next(node, p)) {
        const char* name = host::di_prop_name(p);
        if (name == nullptr || *name == '\0') continue;
        auto* prop = new kdevinfo_prop;
        getpropdata(prop, p);
        *tail = prop;
        tail = &prop->kp_next;
    }
}

void getpropdata(kdevinfo_prop* prop, host::di_prop_t di_prop) {
    prop->kp_name = host::di_prop_name(di_prop);
    switch (host::di_prop_type(di_prop)) {
        case host::DI_PROP_TYPE_BOOLEAN:
            prop->kp_value = "Boolean Value";
            return;
        case host::DI_PROP_TYPE_INT: {
            int* ints = nullptr;
            // Only the first value of a multi-valued property is kept.
            if (host::di_prop_ints(di_prop, &ints) > 0) {
                prop->kp_value = itoa(ints[0]);
                return;
            }
            break;  // no value to read
        }
        case host::DI_PROP_TYPE_STRING: {
            char* strings = nullptr;
            if (host::di_prop_strings(di_prop, &strings) > 0) {
                prop->kp_value = strings;
                return;
            }
            break;
        }
        case host::DI_PROP_TYPE_BYTE:
            prop->kp_value = "Byte Value";
            return;
        default:
            break;
    }
    prop->kp_value = "unknown";
}

namespace {

// The name is measured once for the whole walk, not at every record.
kdevinfo* search_below(kdevinfo* record, std::string_view binding_name, int instance) {
    for (kdevinfo* r = record; r != nullptr; r = r->kd_sibling) {
        // A node without an instance hides its whole subtree.
        if (r->kd_instance < 0) continue;
        if (r->kd_binding_name == binding_name) {
            if (r->kd_instance == instance) return r;
            continue;  // another instance of the same driver: not searched below
        }
        if (kdevinfo* found = search_below(r->kd_child, binding_name, instance)) return found;
    }
    return nullptr;
}

}  // namespace

kdevinfo* kdev_search(kdevinfo* record, const char* binding_name, int instance) {
    if (binding_name == nullptr) return nullptr;
    return search_below(record, binding_name, instance);
}

void freepropdata(kdevinfo_prop* prop) {
    prop->kp_name.clear();
    prop->kp_value.clear();
}

void freeproplist(kdevinfo_prop* list) {
    while (list != nullptr) {
        kdevinfo_prop* next = list->kp_next;
        freepropdata(list);
        delete list;
        list = next;
    }
}

kdevinfo* free_kdevinfo_data(kdevinfo* record) {
    // Chains in a loop, the subtrees still to free on a list: no depth costs stack.
    std::vector<kdevinfo*> chains;
    kdevinfo* r = record;
    while (r != nullptr || !chains.empty()) {
        if (r == nullptr) {
            r = chains.back();
            chains.pop_back();
        }
        kdevinfo* next = r->kd_sibling;
        if (r->kd_child) chains.push_back(r->kd_child);
        if (has_props(r)) freeproplist(r->kd_props);
        delete r;
        r = next;
    }
    return record;
}

kdevinfo* walk_devs(kdevinfo* record, int level) {
    for (kdevinfo* r = record; r != nullptr; r = r->kd_sibling) {
        std::printf("%*s%s", 4 * level, "", r->kd_binding_name.c_str());
        if (!r->kd_node_name.empty()) std::printf(", node_name %s", r->kd_node_name.c_str());
        if (r->kd_driver_name) std::printf(", driver_name %s", r->kd_driver_name->c_str());
        std::printf(", instance #%d", r->kd_instance);
        if (r->kd_driver_ops == nullptr) std::printf(" (driver not attached)");
        std::printf("\n");
        walk_devs(r->kd_child, level + 1);
    }
    return record;
}

// ---------------------------------------------------------------- kernel memory

namespace {

const char* const virtmem = "/dev/kmem";
const char* const namelist = "/dev/ksyms";
const int rdflag = O_RDONLY;
int virtfd = -1;

}  // namespace

TALLYDZEPHR1D_API int config_kvm_open() {
    virtfd = host::open(virtmem, rdflag);
    if (virtfd < 0) _error("kvmopen: can't open %s", virtmem);
    return virtfd;
}

TALLYDZEPHR1D_API int config_kvm_read(unsigned long address, char* buffer, int count) {
    if (address == 0) {
        _error2("kvm_read: addr = 0!\n");
        return -1;
    }
    // An address beyond what the offset type holds cannot be sought to either.
    errno = 0;
    if (address > static_cast<unsigned long>(~static_cast<unsigned long>(0) >> 1) ||
        host::lseek(virtfd, static_cast<off_t>(address), SEEK_SET) < 0) {
        _error("kvm_read: vmem lseek failed on %lx\n", address);
        return -1;
    }
    if (count < 0) {
        errno = EINVAL;
        _error("kvm_read: read(%d bytes) => %d bytes", count, -1);
        return -1;
    }
    errno = 0;
    ssize_t got = host::read(virtfd, buffer, static_cast<std::size_t>(count));
    if (got != count) _error("kvm_read: read(%d bytes) => %d bytes", count, static_cast<int>(got));
    return static_cast<int>(got);
}

TALLYDZEPHR1D_API int config_kvm_nlist(struct nlist* list) { return host::nlist(namelist, list); }

TALLYDZEPHR1D_API int config_kvm_close(int arg) {
    if (virtfd >= 0) host::close(virtfd);
    virtfd = -1;
    return arg;
}

void kvm_reset() {
    if (kdev_root_node) free_kdevinfo_data(kdev_root_node);
    kdev_root_node = nullptr;
    di_root_node = host::DI_NODE_NIL;
    config_kvm_close(0);
}
