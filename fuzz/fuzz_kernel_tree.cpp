// The kernel device tree: the input is the devinfo device file. The cycle's copy is taken
// through di_init and its walk (do_kdevinfo), compared against a snapshot of its own,
// searched and freed; snapshots of a few paths are taken and released. Besides crashes and
// leaks, it checks that no snapshot outlives its di_fini and that the copy holds what the
// library answered.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/diag.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "kernel/kvm.h"
#include "library_reset.h"

namespace {

// A broken invariant ends the run as a crash, naming the check.
#define check(ok)  \
    ((ok) ? void() \
          : (std::fprintf(stderr, "check failed: %s, line %d\n", #ok, __LINE__), std::abort()))

std::string text_of(const char* s) { return s ? s : ""; }

bool keeps_props(const kdevinfo* r) {
    return r->kd_binding_name == "st" || r->kd_binding_name == "sd" || r->kd_binding_name == "ssd";
}

// The copy of `node` and its siblings against the library's answers; counts the records.
void compare(const kdevinfo* r, host::di_node_t node, const kdevinfo* parent,
             std::vector<const kdevinfo*>& records) {
    for (; node != host::DI_NODE_NIL; node = host::di_sibling_node(node), r = r->kd_sibling) {
        check(r != nullptr && r->kd_parent == parent);
        records.push_back(r);
        check(r->kd_node_name == text_of(host::di_node_name(node)));
        check(r->kd_binding_name == text_of(host::di_binding_name(node)));
        check(r->kd_bus_addr == text_of(host::di_bus_addr(node)));
        const char* driver = host::di_driver_name(node);
        check(r->kd_driver_name.has_value() == (driver != nullptr));
        if (driver) check(*r->kd_driver_name == driver);
        check(r->kd_instance == (parent ? host::di_instance(node) : 0));
        check((r->kd_driver_ops != nullptr) == (host::di_driver_ops(node) != nullptr));

        // Properties with a name, in order, only for the disk and tape bindings.
        const kdevinfo_prop* kp = keeps_props(r) ? r->kd_props : nullptr;
        if (keeps_props(r)) {
            for (host::di_prop_t p = host::di_prop_next(node, host::DI_PROP_NIL);
                 p != host::DI_PROP_NIL; p = host::di_prop_next(node, p)) {
                const char* name = host::di_prop_name(p);
                if (name == nullptr || *name == '\0') continue;
                check(kp != nullptr && kp->kp_name == name);
                kp = kp->kp_next;
            }
        }
        check(kp == nullptr);

        // A pseudo node is copied without its subtree.
        if (r->kd_binding_name == "pseudo")
            check(r->kd_child == nullptr);
        else
            compare(r->kd_child, host::di_child_node(node), r, records);
    }
    check(r == nullptr);
}

// The path of a node below the root as di_init takes it: name@addr components.
std::string component(host::di_node_t node) {
    std::string addr = text_of(host::di_bus_addr(node));
    return "/" + text_of(host::di_node_name(node)) + (addr.empty() ? "" : "@" + addr);
}

// Whether the part of the library's tree that is copied (nothing below a "pseudo" node)
// nests deeper than the copy takes. Walked with a list: the tree may be very deep.
bool too_deep(host::di_node_t root) {
    std::vector<std::pair<host::di_node_t, int>> todo{{root, 1}};
    while (!todo.empty()) {
        auto [node, level] = todo.back();
        todo.pop_back();
        for (; node != host::DI_NODE_NIL; node = host::di_sibling_node(node)) {
            host::di_node_t child = host::di_child_node(node);
            if (child == host::DI_NODE_NIL || text_of(host::di_binding_name(node)) == "pseudo")
                continue;
            if (level + 1 > KDEV_MAX_DEPTH) return true;
            todo.emplace_back(child, level + 1);
        }
    }
    return false;
}

void take_copy() {
    try {
        do_kdevinfo(0);
    } catch (const fatal_error&) {
    } catch (const std::bad_alloc&) {
    }
    // The library's snapshot is released on every way out.
    check(host::di_snapshots() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::write_file(fuzz::scratch() + "/snapshot.json", fuzz::supported_manifest());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& root = fuzz::scratch();
    // The harness sets no failure switch; an input may. Only the busy switch ("eagain_count")
    // changes the answer from one di_init to the next, and no caller here retries on it.
    const bool busy =
        std::string_view(reinterpret_cast<const char*>(data), size).find("eagain_count") !=
        std::string_view::npos;
    fuzz::write_file(root + "/devices/pseudo/devinfo@0:devinfo", data, size);
    reset_library();
    host::set_root(root);

    take_copy();
    host::di_node_t snap = host::di_init("/", host::DINFOCPYALL);
    // A copy exists exactly when the library gives a tree no deeper than the copy takes.
    check(busy || (kdev_root_node != nullptr) ==
                      (snap != host::DI_NODE_NIL && !too_deep(snap)));
    if (snap != host::DI_NODE_NIL && kdev_root_node != nullptr) {
        check(host::di_sibling_node(snap) == host::DI_NODE_NIL);
        std::vector<const kdevinfo*> records;
        compare(kdev_root_node, snap, nullptr, records);

        // Every search answers with a record of the binding and instance asked for.
        for (const kdevinfo* r : records) {
            const kdevinfo* found =
                kdev_search(kdev_root_node, r->kd_binding_name.c_str(), r->kd_instance);
            check(found == nullptr || (found->kd_binding_name == r->kd_binding_name &&
                                       found->kd_instance == r->kd_instance));
        }
        check(kdev_search(kdev_root_node, nullptr, 0) == nullptr);
        walk_devs(kdev_root_node, 0);

        // A snapshot of each child of the root, without and with subtree and properties.
        for (host::di_node_t c = host::di_child_node(snap); c != host::DI_NODE_NIL;
             c = host::di_sibling_node(c)) {
            std::string path = component(c);
            for (unsigned flags : {0u, unsigned(host::DINFOCPYALL)}) {
                host::di_node_t sub = host::di_init(path.c_str(), flags);
                if (sub == host::DI_NODE_NIL) continue;  // an earlier sibling of that name
                check(host::di_sibling_node(sub) == host::DI_NODE_NIL);
                if (flags == 0) {
                    check(host::di_child_node(sub) == host::DI_NODE_NIL);
                    check(host::di_prop_next(sub, host::DI_PROP_NIL) == host::DI_PROP_NIL);
                }
                host::di_fini(sub);
            }
        }
    }
    if (snap != host::DI_NODE_NIL) host::di_fini(snap);
    check(host::di_snapshots() == 0);

    // A second copy of the same file, as the next cycle takes it, then the release.
    free_kdevinfo_data(kdev_root_node);
    kdev_root_node = nullptr;
    take_copy();
    free_kdevinfo_data(kdev_root_node);
    kdev_root_node = nullptr;
    reset_library();
    return 0;
}
