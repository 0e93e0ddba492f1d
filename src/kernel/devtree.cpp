// Assembly of each cycle's merged tree from the boards' firmware nodes and the platform's
// passes, its final names and keys, and the refresh that finds new, changed and vanished
// nodes through the name table.
#include "kernel/devtree.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "control/diag.h"
#include "control/machines.h"
#include "control/pkgtallyd_state.h"
#include "core/devtree_subr.h"
#include "core/misc.h"
#include "host/host.h"
#include "kernel/kvm.h"
#include "kernel/pti.h"
#include "kernel/storage.h"
#include "platform/pdevinfo.h"

int newnodes = 0;
int propname_changed = 0;
int propval_changed = 0;

namespace {

const char* const fru_list[] = {
    "board",        "cpu-unit",     "simm",      "dimm",         "ssd",  "cdrom",
    "cdrom0",       "power-supply", "sd",        "st",           "sr",   "QRVX,fdtwo",
    "QRVX,fdthree", "sbus-board",   "pci-board", "system-board", nullptr};

devtree_node* new_child_of(devtree_node* parent) {
    auto* node = new_devtree_node(nullptr);
    node->dt_parent = parent;
    return node;
}

bool is_word_property(const std::string& name) {
    return name == "device-id" || name == "board#" || name == "soc-fcode" ||
           name.find("-wwn") != std::string::npos;
}

bool is_text_property(const std::string& name) {
    static const char* const names[] = {"device_type",   "alias",         "chip",  "model",
                                        "bank-0-status", "bank-1-status", "status"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// Counts kept in properties are read, added to and written back as text.
void add_to_count(devtree_node* node, const char* name, int amount) {
    const std::string* old = devtree_getval(node, name);
    devtree_addprop(node, name, itoa(old ? std::atoi(old->c_str()) + amount : amount));
}

}  // namespace

int combine_data() {
    tallyd_assert(rootp_cur == nullptr, "rootp_cur == NULL", "devtree", 668);
    devtree_node* root = new_devtree_node("system");
    rootp_cur = root;
    attach_root_info(root);

    if (board_list == nullptr) {
        _error2("No boards!\n");
        do_exit(1);
    }
    for (board_node* b = board_list; b; b = b->next) {
        std::string n = itoa(b->board_num);
        devtree_node* parent = root;
        if (b->in_slot) {
            parent = insert_devtree_node(root, nullptr, make_devname("slot", n).c_str());
            devtree_addprop(parent, "slot-num", n);
        }
        std::string name = b->name ? *b->name : make_devname("board", n);
        devtree_node* board = insert_devtree_node(parent, nullptr, name.c_str());
        devtree_addprop(board, "board-num", n);
        devtree_addprop(board, "type", b->type ? b->type->c_str() : "<unknown>");
        devtree_addprop(board, "type-int", itoa(b->type_int));
        devtree_addprop(board, "fru", "yes");
        devtree_addprop(board, "state", "active");
        if (b->nodes) {
            board->dt_child = new_child_of(board);
            walk_and_copy(board->dt_child, b->nodes, nullptr);
        }
    }

    if (machv->preprocess_tree) machv->preprocess_tree(root);
    preprocess_tree(root);
    if (machv->find_failed_parts) machv->find_failed_parts(root);
    if (machv->assign_instances) machv->assign_instances(root, 0);
    attach_iodevices(root);
    attach_storage_devices(root);
    if (machv->postprocess_tree) machv->postprocess_tree(root);
    total_node_cnt = 0;
    postprocess_tree(root);
    sort_tree(root);
    return 0;
}

devtree_node* walk_and_copy(devtree_node* node, prom_node* pnode, devtree_node* prev) {
    // Siblings are copied in a loop (chains can be long); children recursively.
    devtree_node* first = node;
    while (node && pnode) {
        node->dt_prev = prev;
        node->dt_level = node->dt_parent ? node->dt_parent->dt_level + 1 : 0;
        copy_properties(node, pnode);
        if (machv && machv->copy_properties) machv->copy_properties(node, pnode);
        if (pnode->child) {
            // The platform copy may already have made children (memory groups): the
            // firmware children go first and those stay after them.
            devtree_node* made = node->dt_child;
            node->dt_child = new_child_of(node);
            walk_and_copy(node->dt_child, pnode->child, nullptr);
            if (made) {
                devtree_node* last = node->dt_child;
                while (last->dt_next) last = last->dt_next;
                last->dt_next = made;
                made->dt_prev = last;
            }
        }
        if (pnode->sibling == nullptr) break;
        node->dt_next = new_child_of(node->dt_parent);
        prev = node;
        node = node->dt_next;
        pnode = pnode->sibling;
    }
    return first;
}

devtree_node* copy_properties(devtree_node* node, prom_node* pnode) {
    if (node == nullptr || pnode == nullptr) return node;
    if (node->dt_name.empty()) {
        prom_prop* name = find_prop(pnode, "name");
        if (name == nullptr) return node;
        node->dt_name = prom_text(name);
    }
    for (prom_prop* p = pnode->props; p; p = p->next) {
        if (is_text_property(p->name)) {
            devtree_addprop(node, p->name.c_str(), prom_text(p));
        } else if (is_word_property(p->name)) {
            std::uint32_t word;
            if (prom_word(p, 0, &word))  // a value shorter than a word is left out
                devtree_addprop(node, p->name.c_str(), itoa(static_cast<std::int32_t>(word)));
        } else if (p->name == "compatible") {
            const auto* bytes = reinterpret_cast<const char*>(p->value.data());
            std::size_t len = p->value.size();
            int index = 0;
            for (std::size_t at = 0; at < len; index++) {
                std::size_t end = at;
                while (end < len && bytes[end] != '\0') end++;
                std::string value(bytes + at, end - at);
                devtree_addprop(node, ("compatible" + itoa(index)).c_str(), value);
                at = end + 1;
            }
        }
    }
    return node;
}

devtree_node* preprocess_tree(devtree_node* node) {
    for (devtree_node* n = node; n; n = n->dt_next) {
        const std::string* id =
            n->dt_name == "cpu-unit" ? devtree_getval(n, "processor-id") : nullptr;
        host::processor_info_t info;
        if (id && host::processor_info(std::atoi(id->c_str()), &info) == 0) {
            devtree_addprop(n, "status", info.pi_state == host::P_ONLINE ? "online" : "offline");
            devtree_addprop(n, "cpu-type", info.pi_processor_type);
            devtree_addprop(n, "clock-frequency", itoa(info.pi_clock));
        }
        preprocess_tree(n->dt_child);
    }
    return node;
}

devtree_node* attach_iodevices(devtree_node* node) {
    static const char* const fc_adapter = "Serial Optical Channel Processor Host Adapter";
    for (devtree_node* n = node; n;) {
        devtree_node* child = n->dt_child;
        devtree_node* next = n->dt_next;
        if (n->dt_name == "QRVX,soc" || n->dt_name == "soc") {
            devtree_addprop(n, "device_type", fc_adapter);
            tweak_soc_unit(n);
            child = n->dt_child;  // the fix-up rebuilt the children
        } else if (n->dt_name == "socal" || n->dt_name == "QRVX,socal") {
            devtree_addprop(n, "device_type", fc_adapter);
            tweak_socal_unit(n);
            child = n->dt_child;
        }
        const std::string* type = devtree_getval(n, "device_type");
        // A "CD-ROM" node with an instance is a drive the kernel knows: it joins its record.
        if (type && (*type == "block" || *type == "disk" ||
                     (*type == "CD-ROM" && devtree_getprop(n, "instance")))) {
            attach_disks(n);  // may remove the node: nothing below it is walked
        } else if (type && *type == "byte") {
            attach_tapes(n);
        } else if (type && *type == "network") {
            attach_networks(n);
        } else {
            attach_iodevices(child);
        }
        n = next;
    }
    return node;
}

devtree_node* tweak_soc_unit(devtree_node* node) {
    const std::string* inst = devtree_getval(node, "instance");
    if (inst == nullptr) return node;
    int instance = std::atoi(inst->c_str());
    while (node->dt_child) remove_devtree(node->dt_child);
    kdevinfo* adapter = kdev_search(kdev_root_node, node->dt_name.c_str(), instance);
    if (adapter == nullptr) return node;
    for (kdevinfo* k = adapter->kd_child; k; k = k->kd_sibling) {
        if (k->kd_instance == -1) continue;
        devtree_node* parent = node;
        for (kdevinfo* r = k; r; r = r->kd_child) {
            const std::string& binding = r->kd_binding_name;
            if (binding.compare(0, 8, "QRVX,pln") == 0 || binding == "pln") {
                if (devtree_node* port = create_socmod_node(parent, r, instance)) parent = port;
            }
            devtree_node* made = insert_devtree_node(parent, nullptr, binding.c_str());
            if (binding.compare(0, 3, "ssd") == 0)
                devtree_addprop(made, "device_type", "block");  // the disks join it later
            else
                devtree_addprop(made, "instance", itoa(r->kd_instance));
            parent = made;
        }
    }
    return node;
}

devtree_node* create_socmod_node(devtree_node* parent, kdevinfo* krecord, int instance) {
    auto* entry = static_cast<pti_info*>(
        h_lookup(pti_by_ni, makekey_ni(krecord->kd_binding_name, krecord->kd_instance)));
    if (entry == nullptr && krecord->kd_binding_name == "QRVX,pln")
        entry =
            static_cast<pti_info*>(h_lookup(pti_by_ni, makekey_ni("pln", krecord->kd_instance)));
    if (entry == nullptr) return nullptr;
    std::size_t at = entry->pt_physname.find("pln@");
    if (at == std::string::npos) return nullptr;
    int port = entry->pt_physname.compare(at + 4, 1, "a") == 0 ? 0 : 1;
    devtree_node* socmod = insert_devtree_node(
        parent, nullptr, make_devname("QRVX,socmod", itoa(2 * instance + port)).c_str());
    devtree_addprop(socmod, "slot-num", itoa(port));
    return socmod;
}

devtree_node* tweak_socal_unit(devtree_node* node) {
    for (devtree_node* c = node->dt_child; c; c = c->dt_next)
        if (c->dt_name == "sf") tweak_sf_unit(c);
    return node;
}

devtree_node* tweak_sf_unit(devtree_node* node) {
    const std::string* reg = devtree_getval(node, "reg");
    if (devtree_getprop(node, "instance") && reg)
        devtree_addprop(node, "slot-num", std::atoi(reg->c_str()) != 0 ? "1" : "0");
    return node;
}

namespace {

// The work on one node, out of line: the walk recurses by depth, so its own frame stays small
// and the texts made here are gone before it goes down.
[[gnu::noinline]] void postprocess_node(devtree_node* n) {
    if (strinlist(fru_list, n->dt_name.c_str())) devtree_addprop(n, "fru", "yes");
    const std::string* device_type = devtree_getval(n, "device_type");
    if (const std::string* inst = devtree_getval(n, "instance")) {
        std::string instance = *inst;
        n->dt_name = make_devname(n->dt_pathname.value_or(n->dt_name), instance);
        n->dt_pathname = n->dt_pathname ? make_devname(*n->dt_pathname, instance) : n->dt_name;
    } else if (n->dt_name == "cpu-unit") {
        const std::string* kp = devtree_getval(n, "processor-id");
        tallyd_assert(kp != nullptr, "kp != NULL", "devtree", 816);
        n->dt_name = make_devname("cpu-unit", *kp);
        n->dt_pathname = n->dt_name;
        add_to_count(rootp_cur, "total_processors", 1);
    } else if (device_type && *device_type == "partition") {
        n->dt_pathname = n->dt_name;
    }
    if (!n->dt_pathname) n->dt_pathname = make_nodepathname(n);
    if (n->dt_parent) n->dt_parent->dt_childcnt++;
    total_node_cnt++;
}

}  // namespace

devtree_node* postprocess_tree(devtree_node* node) {
    for (devtree_node* n = node; n; n = n->dt_next) {
        postprocess_node(n);
        postprocess_tree(n->dt_child);
        sort_props(n);
    }
    return node;
}

namespace {

// Whether the last refresh found every node as before, byte for byte, in the same place.
bool unchanged = false;

// The nodes whose own lists the refresh keeps (new and changed ones).
std::vector<devtree_node*> kept;

// Flags an old node keeps into the refresh: its bus marks (they choose its cache table), and
// whether its properties carry change marks.
constexpr int bus_flags = DT_IO_BUS | DT_IO_CHILD;
constexpr int kept_flags = bus_flags | DT_VALUES_CHANGED;

// One node of the refresh, out of line for the same reason as postprocess_node. The formers
// are the previous cycle's nodes of the parent and of the sibling before: an unchanged node
// stood below and after them. Returns the previous cycle's node of the key (freed by now:
// an address to compare, no more), or null.
[[gnu::noinline]] devtree_node* update_name_entry(devtree_node* n,
                                                  const devtree_node* former_parent,
                                                  const devtree_node* former_prev) {
    n->dt_flags |= DT_SEEN;
    n->dt_digest = digest_props(n);
    const std::string& key = n->dt_pathname ? *n->dt_pathname : n->dt_name;
    // One lookup: the slot holds the previous cycle's node, then this one.
    // (No table: every node reads as new and nothing is entered, as before.)
    void* none = nullptr;
    void** slot = h_slot(node_byname, key);
    if (slot == nullptr) slot = &none;
    auto* old = static_cast<devtree_node*>(*slot);
    if (old == nullptr) {
        n->dt_flags |= DT_NEW;
        mark_devtree_up(n, DT_CHANGED);
        kept.push_back(n);
        *slot = n;
        newnodes++;
        unchanged = false;
        return nullptr;
    }
    // A node already seen belongs to this tree (a duplicate key): it is not ours to free;
    // the count check after the refresh ends the cycle.
    bool same_tree = old->dt_flags & DT_SEEN;
    n->dt_reserved = old->dt_reserved;
    if (n->dt_digest && n->dt_digest == old->dt_digest) {
        // The same names and values: the node takes the previous list, whose texts the
        // cache may still show, and its reserved words with it.
        std::swap(n->dt_props, old->dt_props);
        if (old->dt_flags & DT_VALUES_CHANGED)
            for (devtree_prop* p = n->dt_props; p; p = p->p_next) p->p_flags &= ~PROP_CHANGED;
    } else {
        unchanged = false;
        int r = compare_prop_lists(old, n);
        if (r & DT_NAMES_CHANGED) propname_changed++;
        if (r & DT_VALUES_CHANGED) propval_changed++;
        if (r & (DT_NAMES_CHANGED | DT_VALUES_CHANGED)) {
            propval_changed_zephr1(n);
            n->dt_flags |= r | DT_CHANGED;
            mark_devtree_up(n, DT_CHANGED);
        }
        if (!(r & DT_NAMES_CHANGED)) {
            devtree_prop* q = old->dt_props;
            for (devtree_prop* p = n->dt_props; p && q; p = p->p_next, q = q->p_next)
                p->p_reserved = q->p_reserved;
        }
        kept.push_back(n);
    }
    *slot = n;
    // The old node's own links are read before it goes: they tell where it stood.
    if (old->dt_parent != former_parent || old->dt_prev != former_prev ||
        (old->dt_flags ^ n->dt_flags) & bus_flags || old->dt_name != n->dt_name ||
        old->dt_propcnt != n->dt_propcnt || old->dt_sysmeter || n->dt_sysmeter)
        unchanged = false;
    if (!same_tree) free_devtree_node(old);
    return old;
}

// The refresh of a sibling list and what is below it, in the order of the tree.
void refresh_list(devtree_node* node, const devtree_node* former_parent) {
    const devtree_node* former_prev = nullptr;
    for (devtree_node* n = node; n; n = n->dt_next) {
        former_prev = update_name_entry(n, former_parent, former_prev);
        refresh_list(n->dt_child, former_prev);
    }
}

// Now that the replaced nodes are gone: a kept list among few others leaves the arena.
void settle_kept() {
    for (devtree_node* n : kept)
        if (props_stand_alone(n)) settle_props(n);
    kept.clear();
}

}  // namespace

devtree_node* scan_newdevtree(devtree_node* root) {
    h_next(node_byname, 0);
    while (auto* old = static_cast<devtree_node*>(h_next(node_byname, 1)))
        old->dt_flags &= kept_flags;
    newnodes = propname_changed = propval_changed = 0;
    // Nodes that stand where they stood, each below the previous cycle's node of its parent,
    // and as many as before (the count check), make the same tree.
    unchanged = rootp_table != nullptr;
    refresh_list(root, nullptr);
    settle_kept();
    rootp_table = root;
    return root;
}

bool refresh_found_tree_as_before() { return unchanged; }

void forget_refreshed_tree() {
    kept.clear();
    rootp_table = nullptr;
    unchanged = false;
}

// ---- SNMP index of device nodes

device_snmp* device_SNMP_head = nullptr;

namespace {

int next_made_up_major = 1000;

// /etc/name_to_major as read once per cycle: its pairs in file order, up to the first that
// does not parse; empty when it cannot be opened.
struct major_table {
    unsigned long cycle = 0;  // 0: read again at the next call
    std::vector<std::pair<std::string, long>> pairs;
} majors;

void read_majors() {
    majors.pairs.clear();
    std::FILE* f = host::fopen("/etc/name_to_major", "r");
    if (!f) return;
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
    std::fclose(f);
    // Pairs of a name and a decimal number, read as "%s %d" would until one fails.
    const char* p = text.c_str();
    for (;;) {
        while (std::isspace(static_cast<unsigned char>(*p))) p++;
        const char* start = p;
        while (*p && !std::isspace(static_cast<unsigned char>(*p))) p++;
        if (p == start) break;
        std::string driver(start, p);
        char* end;
        long major = std::strtol(p, &end, 10);
        if (end == p) break;
        p = end;
        majors.pairs.emplace_back(std::move(driver), major);
    }
}

}  // namespace

int device_major_number(const char* name) {
    // Within a cycle the file is read once; outside one (tools, tests) at every call.
    unsigned long cycle = host::cycle_id();
    if (cycle == 0 || cycle != majors.cycle) read_majors();
    majors.cycle = cycle;
    for (const auto& [driver, major] : majors.pairs)
        if (driver == name) return static_cast<int>(major);
    return next_made_up_major++;
}

void device_SNMP_index(devtree_node* node, int instance) {
    device_snmp* ds = device_SNMP_head;
    while (ds && ds->ds_name != node->dt_name) ds = ds->ds_next;
    if (ds == nullptr) {
        ds = new device_snmp{node->dt_name, device_major_number(node->dt_name.c_str()),
                             device_SNMP_head};
        device_SNMP_head = ds;
    }
    devtree_addprop(node, "int_snmp_index", std::to_string(instance + 10000LL * ds->ds_major));
}

void device_snmp_reset() {
    while (device_SNMP_head) {
        device_snmp* next = device_SNMP_head->ds_next;
        delete device_SNMP_head;
        device_SNMP_head = next;
    }
    next_made_up_major = 1000;
    majors.cycle = 0;
    majors.pairs.clear();
}
