// The sampling cycle: first-call identification, the order of the steps, removal of
// vanished nodes and the two change counters the system query reports.
#include "control/cr.h"

#include <cerrno>
#include <string>
#include <vector>

#include "control/diag.h"
#include "control/machines.h"
#include "core/devtree_subr.h"
#include "core/hash.h"
#include "host/host.h"
#include "host/locale.h"
#include "kernel/devtree.h"
#include "kernel/kvm.h"
#include "kernel/storage.h"
#include "output/cache.h"
#include "peripherals/disks.h"
#include "peripherals/networks.h"
#include "peripherals/tapes.h"
#include "platform/pdevinfo.h"

std::string hostname;
std::string machinetype;
int number_model_changed = 0;
int number_config_changed = 0;
int node_removed = 0;
int first_call = 1;
int first_cycle = 1;

long sysinfo_text(int command, long size, std::string& out) {
    std::vector<char> buf(static_cast<std::size_t>(size));
    long n = host::sysinfo(command, buf.data(), size);
    if (n > size) {  // the answer did not fit: ask again with room for all of it
        buf.resize(static_cast<std::size_t>(n));
        n = host::sysinfo(command, buf.data(), n);
    }
    if (n > 0) out.assign(buf.data());
    return n;
}

int do_main(int x) {
    host::cycle_scope cycle;
    if (first_call) {
        server_init(0);
        first_call = 0;
    }
    sample(0);
    return x;
}

int server_init(int x) {
    host::setlocale_from_environment();
    host::textdomain("QRVX_OST_OSCMD");
    std::string name;
    hostname = sysinfo_text(host::SI_HOSTNAME, 300, name) >= 0 ? name : "not found";
    machine_config(0);
    storage_config(nullptr);
    return x;
}

int machine_config(int x) {
    std::string machine;
    if (sysinfo_text(host::SI_MACHINE, 256, machine) < 0) {
        int saved = errno;
        struct ::stat sb;
        bool no_snapshot = !host::root_named() && host::stat("/snapshot.json", &sb) != 0;
        errno = saved;
        _error("can't get machine");
        // The commonest cause off the target: no snapshot named, and "/" is none.
        if (no_snapshot) _error2("TALLYD_ROOT is not set; point it at a snapshot\n");
        do_exit(1);
    }
    std::string name;
    if (sysinfo_text(host::SI_PLATFORM, 256, name) <= 0) name = machine;
    machv = &machinevec;
    if (machv->match_platform(name.c_str()) == 0) {
        _error2("%s not supported by this module\n", name.c_str());
        do_exit(1);
    }
    machinetype = machine;
    return x;
}

int sample(int x) {
    // The cache shows the texts of the tree the name table holds; the refresh decides
    // whether it still stands (see cache_data).
    if (machv->process_pti) machv->process_pti(0);
    if (first_cycle) {
        do_prominfo(0);
        if (machv->set_platform) machv->set_platform(0);
        if (machv->init_platform) machv->init_platform(0);
    } else if (board_list == nullptr) {
        do_prominfo(0);  // dropped by the recovery after a fatal error
    }
    if (machv->prom_changed && machv->prom_changed(rootp_cur)) {
        free_prom_data(0);
        do_prominfo(0);
    }
    do_kdevinfo(0);
    if (machv->after_kdevinfo) machv->after_kdevinfo(0);
    disk_search();
    tape_search();
    network_search();
    combine_data();
    mark_io_nodes(rootp_cur, 0);
    if (first_cycle) {
        create_nametable(rootp_cur);
        first_cycle = 0;
    }
    refresh_and_cache(rootp_cur);
    free_devtree_data(nullptr);
    return x;
}

devtree_node* refresh_and_cache(devtree_node* root) {
    // The cache shows the texts of the tree the name table holds.
    bool cache_fits = rootp_table != nullptr && cache_made_from(rootp_table);
    scan_newdevtree(root);
    // Nothing new, changed, moved or gone: the cache made from the previous tree shows this
    // one, texts included (the unchanged nodes took the previous property lists).
    bool as_before = refresh_found_tree_as_before() && h_entries(node_byname) == total_node_cnt;
    scan_remove(0);
    find_if_changes(0);
    if (cache_fits && as_before) {
        reuse_cache(root);
    } else {
        free_list_node();
        cache_data(root);
    }
    return root;
}

int scan_remove(int x) {
    if (newnodes == 0 && h_entries(node_byname) == total_node_cnt) return x;
    // Every removal restarts the iteration, so this ends after a pass that removes nothing.
    h_next(node_byname, 0);
    while (auto* node = static_cast<devtree_node*>(h_next(node_byname, 1))) {
        if (node->dt_flags & DT_SEEN) continue;
        std::string key = node->dt_pathname.value_or(node->dt_name);  // the node dies in h_remove
        h_remove(node_byname, key, free_devtree_node_release);
        node_removed = 1;
    }
    tallyd_assert(h_entries(node_byname) == total_node_cnt,
                  "h_entries(node_byname) == total_node_cnt", "cr", 267);
    return x;
}

int find_if_changes(int x) {
    if (newnodes == 0 && node_removed == 0 && propname_changed == 0 && propval_changed == 0)
        return x;
    number_model_changed++;
    if (newnodes || node_removed) {
        number_config_changed++;
        node_removed = 0;
    }
    return x;
}

int get_prom_changed_value(int* out, int selector) {
    *out = selector ? number_config_changed : number_model_changed;
    return 0;
}

namespace {

// The merged tree of a cycle cut short. The nodes the refresh had already entered in the
// name table stay there (the next refresh compares with them, and the table owns them);
// every other node is freed.
void release_cycle_tree() {
    if (rootp_cur == nullptr) return;
    std::vector<devtree_node*> nodes;
    std::vector<devtree_node*> todo{rootp_cur};
    while (!todo.empty()) {
        devtree_node* n = todo.back();
        todo.pop_back();
        for (; n; n = n->dt_next) {
            nodes.push_back(n);
            if (n->dt_child) todo.push_back(n->dt_child);
        }
    }
    for (devtree_node* n : nodes) {
        const std::string& key = n->dt_pathname ? *n->dt_pathname : n->dt_name;
        if (node_byname == nullptr || h_lookup(node_byname, key) != n) free_devtree_node(n);
    }
    rootp_cur = nullptr;
}

}  // namespace

int release_interrupted_cycle(int x) {
    // Each piece is released once and its global cleared, so a second call does nothing.
    // Per-cycle state of further sources (peripheral lists, ...) is released here too.
    release_prom_read(0);  // the next cycle reads the firmware again
    free_list_node();      // it may show texts of the nodes freed below
    forget_refreshed_tree();
    release_cycle_tree();
    free_kdevinfo_data(kdev_root_node);
    kdev_root_node = nullptr;
    device_snmp_reset();  // the majors are read again: the file may have been repaired
    return x;
}

void cycle_reset() {
    hostname.clear();
    machinetype.clear();
    number_model_changed = number_config_changed = node_removed = 0;
    first_call = first_cycle = 1;
    newnodes = propname_changed = propval_changed = 0;
    machv = nullptr;
}
