// The root node's identity properties, and the storage-device handler registry.
#include "kernel/storage.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "control/machines.h"
#include "core/devtree_subr.h"
#include "core/misc.h"
#include "host/host.h"
#include "kernel/devtree.h"
#include "kernel/kvm.h"
#include "kernel/pti.h"
#include "peripherals/disks.h"
#include "peripherals/networks.h"
#include "peripherals/tapes.h"
#include "tallydzephr1D/tallydzephr1D.h"

TALLYDZEPHR1D_API std::int32_t samplecount = 0;
TALLYDZEPHR1D_API storagevec_entry* storagevec_list = nullptr;

namespace {

void add_sysinfo(devtree_node* root, const char* name, int command) {
    std::string text;
    if (sysinfo_text(command, 256, text) >= 0) devtree_addprop(root, name, text);
}

// Counts kept in properties are read, added to and written back as text.
void add_to_count(devtree_node* node, const char* name, int amount) {
    const std::string* old = devtree_getval(node, name);
    devtree_addprop(node, name, itoa(old ? std::atoi(old->c_str()) + amount : amount));
}

// The kernel record of a generic child's controller (its parent): by the parent's driver
// name, its own name, then its compatible names, with the parent's instance.
kdevinfo* find_kernel_controller(devtree_node* parent) {
    const std::string* inst = devtree_getval(parent, "instance");
    if (inst == nullptr) return nullptr;
    int instance = std::atoi(inst->c_str());
    if (parent->dt_pathname)
        if (kdevinfo* k = kdev_search(kdev_root_node, parent->dt_pathname->c_str(), instance))
            return k;
    if (kdevinfo* k = kdev_search(kdev_root_node, parent->dt_name.c_str(), instance)) return k;
    for (int i = 0; i < 10; i++) {
        const std::string* c = devtree_getval(parent, ("compatible" + itoa(i)).c_str());
        if (c == nullptr) break;
        if (kdevinfo* k = kdev_search(kdev_root_node, c->c_str(), instance)) return k;
    }
    return nullptr;
}

// The driver names a generic child accepts: its own name, then up to eight compatible names.
std::vector<std::string> accepted_names(const devtree_node* node) {
    std::vector<std::string> names{node->dt_name};
    for (int i = 0; i < 8; i++) {
        const std::string* c = devtree_getval(node, ("compatible" + itoa(i)).c_str());
        if (c == nullptr) break;
        names.push_back(*c);
    }
    return names;
}

const std::string* first_match(const std::vector<std::string>& names, const kdevinfo* k) {
    for (const std::string& n : names)
        if (n == k->kd_binding_name) return &n;
    return nullptr;
}

// The last kernel property "target" in decimal; the kernel keeps properties only for these.
const char* last_target(const kdevinfo* k) {
    const char* value = nullptr;
    for (const kdevinfo_prop* p = k->kd_props; p; p = p->kp_next)
        if (p->kp_name == "target") value = p->kp_value.c_str();
    return value;
}

bool keeps_target(const std::string& binding) {
    return binding == "st" || binding == "sd" || binding == "ssd";
}

// A generic child that no device replaced stays in the tree; it stands for no disk, so the
// cache files it with the other I/O devices, not in the disk table (whose rows need an
// SNMP index). A second one of the same name would take the first one's key: it is left
// out.
devtree_node* keep_generic_child(devtree_node* node) {
    devtree_node* next = node->dt_next;
    for (devtree_node* s = node->dt_parent->dt_child; s && s != node; s = s->dt_next) {
        if (s->dt_name == node->dt_name && !devtree_getprop(s, "instance")) {
            _error2("attach_disks: %s: a second generic child %s stands for no disk: left out\n",
                    node->dt_parent->dt_name.c_str(), node->dt_name.c_str());
            remove_devtree(node);
            return next;
        }
    }
    const std::string* type = devtree_getval(node, "device_type");
    if (type && (*type == "disk" || *type == "CD-ROM"))
        devtree_addprop(node, "SNMP_table", "io_device");
    return next;
}

// Makes `n` the node of disk record `rec` on kernel instance `instance` (kernel record `k`,
// if known): its target, instance, name, SNMP index, type and partitions. True for a disk,
// false for a CD-ROM.
bool fill_disk_node(devtree_node* n, disk_info* rec, const kdevinfo* k, int instance) {
    if (k && keeps_target(k->kd_binding_name))
        if (const char* target = last_target(k))
            devtree_addprop(n, "target", itoa(std::atoi(target)));
    devtree_addprop(n, "instance", itoa(instance));
    devtree_addprop(n, "name", rec->name);
    device_SNMP_index(n, instance);
    bool disk = !(rec->flags & DI_CDROM);
    if (!disk) {
        if (rec->vol_name) n->dt_name = *rec->vol_name;
        devtree_addprop(n, "device_type", "CD-ROM");
    } else {
        devtree_addprop(n, "device_type", "disk");
    }
    add_partitions(n, rec);
    rec->flags |= DI_ATTACHED;
    return disk;
}

void count_disks(devtree_node* parent, int disks, int cdroms) {
    if (disks) {
        add_to_count(parent, "disk_count", disks);
        if (rootp_cur && devtree_getprop(rootp_cur, "total_disks"))
            add_to_count(rootp_cur, "total_disks", disks);
    } else if (cdroms == 0 && !devtree_getprop(parent, "disk_count")) {
        // A second generic child of the controller finds its disks attached already: the
        // count they left stands.
        devtree_addprop(parent, "disk_count", "0");
    }
}

// A firmware node typed "disk" or "CD-ROM" that the kernel knows (it has an instance) is one
// disk, not a generic child: the record of its driver and instance makes it that disk, as
// the controller's disks are attached. Without a present record it stays, filed as a
// generic child that found no disk; a record attached already is in the tree under the
// same key, so this second node for it is left out.
devtree_node* attach_known_disk(devtree_node* node) {
    devtree_node* parent = node->dt_parent;
    devtree_node* next = node->dt_next;
    const std::string driver = node->dt_pathname ? *node->dt_pathname : node->dt_name;
    const int instance = std::atoi(devtree_getval(node, "instance")->c_str());
    auto* rec = diskcnt && disk_byni
                    ? static_cast<disk_info*>(h_lookup(disk_byni, makekey_ni(driver, instance)))
                    : nullptr;
    if (rec && (rec->flags & DI_PRESENT) && (rec->flags & DI_ATTACHED)) {
        _error2("attach_disks: %s: disk %s is attached already: node %s left out\n",
                parent->dt_name.c_str(), rec->name.c_str(), node->dt_name.c_str());
        remove_devtree(node);
        return next;
    }
    if (rec == nullptr || !(rec->flags & DI_PRESENT) ||
        disk_owned_by_storage_device(parent, rec, rec->name.c_str(), rec->unit)) {
        count_disks(parent, 0, 0);
        devtree_addprop(node, "SNMP_table", "io_device");
        return next;
    }
    // Named by its driver, as an attached disk is, so that its SNMP index is the driver's.
    node->dt_name = driver;
    if ((rec->flags & DI_CDROM) && rec->vol_name) node->dt_pathname.reset();  // keyed by that
    const kdevinfo* k = kdev_search(kdev_root_node, driver.c_str(), instance);
    bool disk = fill_disk_node(node, rec, k, instance);
    count_disks(parent, disk ? 1 : 0, disk ? 0 : 1);
    return next;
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

int disk_owned_by_storage_device(devtree_node* controller, disk_info* disk, const char* name,
                                 int unit) {
    for (storagevec_entry* e = storagevec_list; e; e = e->next)
        if (e->sv->sv_owns_disk && e->sv->sv_owns_disk(controller, disk, name, unit)) return 1;
    return 0;
}

TALLYDZEPHR1D_API storagevec* find_storage_by_prop(const char* name, const char* value) {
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

devtree_node* attach_disks(devtree_node* node) {
    if (node == nullptr) return nullptr;
    devtree_node* parent = node->dt_parent;
    if (parent == nullptr) return node->dt_next;
    if (parent->dt_name.find("QRVX,pln") != std::string::npos || parent->dt_name == "pln")
        devtree_addprop(parent, "device_type", "Vespra Storage Array");
    if (devtree_getprop(node, "instance")) {
        const std::string* type = devtree_getval(node, "device_type");
        if (type && (*type == "disk" || *type == "CD-ROM")) return attach_known_disk(node);
        return node->dt_next;  // a device node already
    }
    if (diskcnt == 0 || !devtree_getprop(parent, "instance")) {
        devtree_addprop(parent, "disk_count", "0");
        return keep_generic_child(node);
    }
    kdevinfo* ctlr = find_kernel_controller(parent);
    if (ctlr == nullptr) return keep_generic_child(node);

    std::vector<std::string> names = accepted_names(node);
    if (names.size() == 1 && node->dt_name != "sd") names.push_back("sd");
    int disks = 0, cdroms = 0;
    for (kdevinfo* k = ctlr->kd_child; k; k = k->kd_sibling) {
        if (k->kd_instance == -1 || k->kd_driver_ops == nullptr) continue;
        const std::string* name = first_match(names, k);
        if (name == nullptr) continue;
        auto* rec = static_cast<disk_info*>(h_lookup(disk_byni, makekey_ni(*name, k->kd_instance)));
        // Attached once per cycle, even when a second generic child asks for it again.
        if (rec == nullptr || !(rec->flags & DI_PRESENT) || (rec->flags & DI_ATTACHED) ||
            disk_owned_by_storage_device(parent, rec, rec->name.c_str(), rec->unit))
            continue;
        devtree_node* n = insert_devtree_node(parent, nullptr, name->c_str());
        if (fill_disk_node(n, rec, k, k->kd_instance))
            disks++;
        else
            cdroms++;
    }
    count_disks(parent, disks, cdroms);
    devtree_node* next = node->dt_next;
    remove_devtree(node);
    return next;
}

devtree_node* attach_tapes(devtree_node* node) {
    if (node == nullptr) return nullptr;
    devtree_node* parent = node->dt_parent;
    devtree_node* next = node->dt_next;
    if (parent == nullptr) return next;
    kdevinfo* ctlr = nullptr;
    if (tapecnt != 0 && devtree_getprop(parent, "instance")) ctlr = find_kernel_controller(parent);
    if (ctlr == nullptr) {
        devtree_addprop(parent, "tape_count", "0");
        remove_devtree(node);
        return next;
    }

    std::vector<std::string> names = accepted_names(node);
    names.emplace_back("st");
    int tapes = 0;
    for (kdevinfo* k = ctlr->kd_child; k; k = k->kd_sibling) {
        if (k->kd_instance == -1 || k->kd_driver_ops == nullptr) continue;
        const std::string* name = first_match(names, k);
        if (name == nullptr) continue;
        const char* t = keeps_target(k->kd_binding_name) ? last_target(k) : nullptr;
        int target = t ? std::atoi(t) : 0;
        auto* entry =
            static_cast<pti_info*>(h_lookup(pti_by_ni, makekey_ni(*name, k->kd_instance)));
        if (entry == nullptr) {
            _error2("attach_tapes: ni lookup failed for %s, %d\n", name->c_str(), k->kd_instance);
            continue;
        }
        auto* rec =
            tape_list ? static_cast<tape_info*>(h_lookup(tape_list, entry->pt_physname)) : nullptr;
        if (rec == nullptr || !(rec->flags & TAPE_PRESENT) || (rec->flags & TAPE_ATTACHED))
            continue;
        rec->flags |= TAPE_ATTACHED;
        devtree_node* n = insert_devtree_node(parent, nullptr, name->c_str());
        devtree_addprop(n, "instance", itoa(k->kd_instance));
        devtree_addprop(n, "device_type", "tape drive");
        devtree_addprop(n, "target", itoa(target));
        device_SNMP_index(n, k->kd_instance);
        const char* status = (rec->flags & TAPE_BUSY) ? "drive present, but busy"
                             : (rec->flags & TAPE_NOINFO)
                                 ? "no tape loaded or drive offline (info not available)"
                                 : "OK";
        devtree_addprop(n, "status", status);
        devtree_addprop(n, "name", rec->path);
        // A drive whose type says nothing of its model is shown as one of unknown model.
        devtree_addprop(n, "model", rec->model ? rec->model->c_str() : "unknown");
        tapes++;
    }
    if (tapes) {
        add_to_count(parent, "tape_count", tapes);
        if (rootp_cur && devtree_getprop(rootp_cur, "total_tape_devices"))
            add_to_count(rootp_cur, "total_tape_devices", tapes);
    } else if (!devtree_getprop(parent, "tape_count")) {
        devtree_addprop(parent, "tape_count", "0");  // as for disks: an earlier count stands
    }
    remove_devtree(node);
    return next;
}

devtree_node* add_partitions(devtree_node* node, disk_info* record) {
    int count = 0;
    for (mnt_info* m = record->mounts; m; m = m->next, count++) {
        devtree_node* p = insert_devtree_node(node, nullptr, m->partname.c_str());
        devtree_addprop(p, "device_type", "partition");
        devtree_addprop(p, "used_bytes", m->used_bytes);
        devtree_addprop(p, "avail_bytes", m->avail_bytes);
        devtree_addprop(p, "total_bytes", m->total_bytes);
        devtree_addprop(p, "percent_used", m->percent_used);
        devtree_addprop(p, "name", m->name);
    }
    devtree_addprop(node, "mounted_partitions", itoa(count));
    return node;
}
