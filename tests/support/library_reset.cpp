#include "library_reset.h"

#include "control/cr.h"
#include "control/diag.h"
#include "control/pkgtallyd_state.h"
#include "core/devtree_subr.h"
#include "core/hash.h"
#include "kernel/devtree.h"
#include "kernel/kvm.h"
#include "kernel/pti.h"
#include "output/cache.h"
#include "peripherals/disks.h"
#include "peripherals/networks.h"
#include "peripherals/tapes.h"
#include "platform/board_zephr1.h"
#include "platform/pdevinfo.h"
#include "platform/zephr1.h"

void reset_library() {
    // A cycle cut short by a fatal error holds a tree, a kernel copy and maybe a descriptor.
    release_interrupted_cycle(0);
    free_list_node();
    cache_reset();
    if (node_byname) h_destroy(node_byname, free_devtree_node_release);
    // Tables with entries of their own are released before the tables themselves go.
    errdev_reset();
    networks_reset();  // its records live in a table: before the tables go
    pti_reset();
    // The peripheral records persist across cycles: release them before the tables go.
    disks_reset();
    tapes_reset();
    device_snmp_reset();
    hash_reset();
    kvm_reset();
    devtree_reset();
    cycle_reset();
    prom_reset();
    pdevinfo_zephr1_reset();
    dr_zephr1_reset();
    platform_zephr1_reset();
    pkgtallyd_reset();
}

bool run_cycle() {
    try {
        free_list_node();
        do_main(0);
        return true;
    } catch (const fatal_error&) {
        library_has_exited = 1;
        return false;
    }
}

void init_again() {
    if (library_has_exited) release_interrupted_cycle(0);
    library_has_exited = 0;
}

int cached_named(const std::string& name) {
    int n = 0;
    for (const cache_table* t = global_cache; t; t = t->next)
        for (const cache_node* c = t->first; c; c = c->next) n += c->name == name;
    return n;
}
