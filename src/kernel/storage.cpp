// The root node's identity properties, and the storage-device handler registry.
#include "tallyd/storage.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "host/host.h"
#include "tallyd/cr.h"
#include "tallyd/devtree.h"
#include "tallyd/diag.h"
#include "tallyd/export.h"
#include "tallyd/machines.h"
#include "tallyd/misc.h"
#include "tallyd/networks.h"
#include "tallyd/pti.h"
#include "tallyd/zephr1.h"

TALLYD_EXPORT std::int32_t samplecount = 0;
TALLYD_EXPORT storagevec_entry* storagevec_list = nullptr;

namespace {

void add_sysinfo(devtree_node* root, const char* name, int command) {
    std::string text;
    if (sysinfo_text(command, 256, text) >= 0) devtree_addprop(root, name, text);
}

}  // namespace

devtree_node* attach_root_info(devtree_node* root) {
    if (machv && machv->attach_root_info) machv->attach_root_info(root);
    add_sysinfo(root, "serial_number", host::SI_HW_SERIAL);
    if (platform) devtree_addprop(root, "platform", platform);
    if (!machinetype.empty()) devtree_addprop(root, "machine", machinetype);
    add_sysinfo(root, "architecture", host::SI_ARCHITECTURE);
    add_sysinfo(root, "OS_version", host::SI_VERSION);
    std::string sysname, release;
    if (sysinfo_text(host::SI_SYSNAME, 256, sysname) >= 0 &&
        sysinfo_text(host::SI_RELEASE, 256, release) >= 0)
        devtree_addprop(root, "OS", sysname + " " + release);
    devtree_addprop(root, "hostname", hostname.empty() ? "not found" : hostname.c_str());

    std::time_t now = host::time(nullptr);
    devtree_addprop(root, "timestamp_raw", std::to_string(static_cast<long long>(now)));
    char when[64] = "";
    if (ctime_r(&now, when)) when[std::strcspn(when, "\n")] = '\0';
    devtree_addprop(root, "timestamp", when);
    devtree_addprop(root, "sample#", itoa(samplecount));

    devtree_addprop(root, "total_tape_devices", "0");
    devtree_addprop(root, "total_disks", "0");
    devtree_addprop(root, "total_memory", "0 mb");
    devtree_addprop(root, "total_processors", "0");
    // Counted up by the network step, as the disk and tape totals are by theirs.
    devtree_addprop(root, "total_network_devices", "0");
    return root;
}

namespace {

// Counts kept in properties are read, added to and written back as text.
void network_count_add(devtree_node* node, const char* name, int amount) {
    const std::string* old = devtree_getval(node, name);
    devtree_addprop(node, name, itoa(old ? std::atoi(old->c_str()) + amount : amount));
}

void network_count_zero(devtree_node* parent) {
    if (!devtree_getval(parent, "network_count")) devtree_addprop(parent, "network_count", "0");
}

}  // namespace

// The network node is the kernel's device node itself: it stays, and gets the interface's
// name and addresses when an interface of its driver and instance was listed.
devtree_node* attach_networks(devtree_node* node) {
    if (!node) return nullptr;
    devtree_node* parent = node->dt_parent;
    if (networkcnt == 0 || !parent || !devtree_getval(parent, "instance")) return node->dt_next;
    const std::string* instance = devtree_getval(node, "instance");
    if (!instance) {
        network_count_zero(parent);
        return node->dt_next;
    }
    const std::string& driver = node->dt_pathname ? *node->dt_pathname : node->dt_name;
    int inst = std::atoi(instance->c_str());
    auto* entry = static_cast<pti_info*>(h_lookup(pti_by_ni, makekey_ni(driver, inst)));
    if (!entry) {
        _error2("attach_networks: ni lookup failed for %s, %d\n", driver.c_str(), inst);
        return node->dt_next;
    }
    const std::string& binding = entry->pt_binding ? *entry->pt_binding : entry->pt_device;
    auto* net = static_cast<network_info*>(
        h_lookup(network_list, makekey_ni(binding, entry->pt_instance)));
    if (!net || !(net->flags & NET_PRESENT)) {
        network_count_zero(parent);
        return node->dt_next;
    }
    if (net->flags & NET_ATTACHED) return node->dt_next;
    devtree_addprop(node, "name", net->name);
    devtree_addprop(node, "symbol", net->symbol);
    devtree_addprop(node, "inet", net->inet);
    if (net->ether) devtree_addprop(node, "ether", *net->ether);
    net->flags |= NET_ATTACHED;
    network_count_add(parent, "network_count", 1);
    devtree_node* root = node;
    while (root->dt_parent) root = root->dt_parent;
    if (devtree_getval(root, "total_network_devices")) network_count_add(root, "total_network_devices", 1);
    return node->dt_next;
}

devtree_node* attach_storage_devices(devtree_node* root) {
    for (storagevec_entry* e = storagevec_list; e; e = e->next)
        if (e->sv->sv_attach) e->sv->sv_attach(root);
    return root;
}

int disk_owned_by_storage_device(devtree_node* controller, void* disk, const char* name, int unit) {
    for (storagevec_entry* e = storagevec_list; e; e = e->next)
        if (e->sv->sv_owns_disk && e->sv->sv_owns_disk(controller, disk, name, unit)) return 1;
    return 0;
}

TALLYD_EXPORT storagevec* find_storage_by_prop(const char* name, const char* value) {
    if (!name || !value) return nullptr;
    for (storagevec_entry* e = storagevec_list; e; e = e->next) {
        storagevec* sv = e->sv;
        if (sv->sv_name && sv->sv_value && std::strcmp(sv->sv_name, name) == 0 &&
            std::strcmp(sv->sv_value, value) == 0)
            return sv;
    }
    return nullptr;
}

// No handler is registered on this platform; the hook stays for callers that expect it.
const char* storage_config(const char* value) { return value; }

// Disks and tapes join the tree here once their discovery exists; until then the generic
// child stays as the firmware shows it.
devtree_node* attach_disks(devtree_node* node) { return node ? node->dt_next : nullptr; }

devtree_node* attach_tapes(devtree_node* node) { return node ? node->dt_next : nullptr; }
