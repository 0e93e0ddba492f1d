#include "library_reset.h"

#include "tallyd/board_zephr1.h"
#include "tallyd/cache.h"
#include "tallyd/cr.h"
#include "tallyd/device_snmp.h"
#include "tallyd/devtree.h"
#include "tallyd/diag.h"
#include "tallyd/disks.h"
#include "tallyd/hash.h"
#include "tallyd/kdevinfo.h"
#include "tallyd/pkgtallyd.h"
#include "tallyd/prom.h"
#include "tallyd/pti.h"
#include "tallyd/tapes.h"
#include "tallyd/zephr1.h"

void reset_library() {
    free_list_node();
    cache_reset();
    if (node_byname) h_destroy(node_byname, free_devtree_node_release);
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
    platform_zephr1_reset();
    errdev_reset();
    pkgtallyd_reset();
}
