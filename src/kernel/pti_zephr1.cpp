// This platform's instance operations: refreshing the table from /etc/path_to_inst, and
// giving the merged tree's nodes their kernel identity from it and from the kernel copy.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control/diag.h"
#include "core/devtree_subr.h"
#include "kernel/kvm.h"
#include "kernel/pti.h"

namespace {

// A property's text read as a decimal 32-bit word ("reg" cells are unsigned).
int decimal_value(const char* text) {
    return static_cast<int>(static_cast<std::uint32_t>(std::strtoll(text, nullptr, 10)));
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

int process_pti_zephr1(int arg) {
    if (read_file(ptifile, &ptibuf) <= 0) {
        // Unreadable or unchanged: the previous table stays, with every claim cleared.
        clear_pti_flags(0);
        return arg;
    }
    if (pinfolist || pti_by_ni || pti_by_nbs) free_pti_data(0);

    const std::string& text = ptibuf.fd_text;
    // A last line without its newline is a line too.
    unsigned lines = static_cast<unsigned>(ptibuf.fd_lines);
    if (!text.empty() && text.back() != '\n') lines++;
    pinfolist = new pti_info*[lines + 1]();
    pti_by_ni = h_create(lines);
    pti_by_nbs = h_create(lines);
    if (pti_by_ni == nullptr || pti_by_nbs == nullptr) {
        _error("malloc");
        do_exit(1);
    }

    int count = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        pti_info* e = parse_pti_line(line);
        if (e == nullptr) continue;
        // The list owns the entry from here on, also when entering it below fails.
        pinfolist[count++] = e;
        if (e->pt_binding &&
            h_enter(pti_by_ni, makekey_ni(*e->pt_binding, e->pt_instance), e, nullptr) == 0) {
            _error2("fatal error entering %s, %d into ni tbl\n", e->pt_binding->c_str(),
                    e->pt_instance);
            do_exit(1);
        }
        if (h_enter(pti_by_nbs, makekey_ni(e->pt_physname, 0), e, nullptr) == 0) {
            _error2("fatal error entering %s, %d into nbs tbl\n", e->pt_physname.c_str(),
                    e->pt_instance);
            do_exit(1);
        }
    }
    pinfolist[count] = nullptr;
    std::stable_sort(pinfolist, pinfolist + count,
                     [](const pti_info* a, const pti_info* b) { return pticmp_di(a, b) < 0; });
    pti_entries = count;

    ptibuf.fd_text = std::string();
    ptibuf.fd_size = 0;
    ptibuf.fd_lines = 0;
    return arg;
}

devtree_node* assign_instances_zephr1(devtree_node* root, int arg) {
    lcl_assign_instances(root, arg, "", doreg_normal);
    return root;
}

namespace {

// One node's part of the walk, kept out of the recursion so that each level's frame holds
// only the path: sets `node_path` and `node_port` for the children; false when the
// children are not to be walked (a PCI bus, whose children the kernel copy numbers).
[[gnu::noinline]] bool assign_node(devtree_node* node, int port_id, const std::string& path,
                                   doreg_fn format, std::string& node_path, int& node_port) {
    node_path = path;
    const std::string* portid = devtree_getval(node, "xpb-portid");
    if (portid == nullptr) portid = devtree_getval(node, "xpb-mid");
    node_port = portid ? decimal_value(portid->c_str()) : port_id;
    const std::string* reg = devtree_getval(node, "reg");
    int reg0 = node_port, reg1 = 0;
    if (reg) {
        reg0 = decimal_value(reg->c_str());
        std::size_t comma = reg->find(',');
        if (comma != std::string::npos) reg1 = decimal_value(reg->c_str() + comma + 1);
    }

    // A node with neither its own port identifier nor "reg" (an I/O unit, an adaptor)
    // adds nothing to the path.
    if (portid || reg) {
        std::string unit;
        format(unit, portid ? node_port : reg0, reg1);
        node_path += '/';
        node_path += node->dt_name;
        node_path += '@';
        node_path += unit;
        auto* e = static_cast<pti_info*>(h_lookup(pti_by_nbs, makekey_ni(node_path, 0)));
        if (e == nullptr) {
            if (node->dt_name.find('(') == std::string::npos) {
                node->dt_pathname = node_path;
                set_dtname_using_reg(node, unit);
            }
        } else if (!(e->pt_flags & PTI_CLAIMED)) {
            std::string instance = itoa(e->pt_instance);
            devtree_addprop(node, "instance", instance);
            if (e->pt_binding) node->dt_pathname = *e->pt_binding;
            e->pt_flags |= PTI_CLAIMED;
            if (node->dt_flags & DT_IO_BUS)
                for (devtree_node* c = node->dt_child; c; c = c->dt_next)
                    devtree_addprop(c, "instance", instance);
            if (node->dt_name == "pci") {
                // Below a PCI bus the kernel copy knows the instances.
                assign_PCI_child_instances(node, e->pt_instance);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

void lcl_assign_instances(devtree_node* node, int port_id, const std::string& path,
                          doreg_fn format) {
    for (; node != nullptr; node = node->dt_next) {
        if (starts_with(node->dt_name, "cpu-unit") || starts_with(node->dt_name, "mem-unit"))
            continue;
        doreg_fn child_format = node->dt_name == "pci" ? doreg_pci : doreg_normal;
        std::string node_path;
        int node_port = port_id;
        if (!assign_node(node, port_id, path, format, node_path, node_port)) continue;
        lcl_assign_instances(node->dt_child, node_port, node_path, child_format);
    }
}

std::string& doreg_normal(std::string& text, int a, int b) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%x,%x", static_cast<unsigned>(a), static_cast<unsigned>(b));
    text = buf;
    return text;
}

std::string& doreg_pci(std::string& text, int a, int /*b*/) {
    unsigned device = (static_cast<unsigned>(a) >> 11) & 0x1f;
    unsigned function = (static_cast<unsigned>(a) >> 8) & 0x7;
    char buf[24];
    if (function != 0)
        std::snprintf(buf, sizeof buf, "%x,%x", device, function);
    else
        std::snprintf(buf, sizeof buf, "%x", device);
    text = buf;
    return text;
}

void set_dtname_using_reg(devtree_node* node, const std::string& unit) {
    std::size_t comma = unit.find(',');
    if (comma != std::string::npos && std::strtoul(unit.c_str() + comma + 1, nullptr, 16) == 0)
        node->dt_name = make_devname(node->dt_name, unit.substr(0, comma));
    else
        node->dt_name = make_devname(node->dt_name, unit);
}

void assign_PCI_child_instances(devtree_node* node, int instance) {
    if (node->dt_child == nullptr || node->dt_child->dt_child == nullptr) return;
    kdevinfo* nexus = kdev_pcictrl_search(kdev_root_node, instance);
    if (nexus) traverse_PCI_trees(node->dt_child->dt_child, nexus->kd_child);
}

kdevinfo* kdev_pcictrl_search(kdevinfo* record, int instance) {
    for (kdevinfo* r = record; r != nullptr; r = r->kd_sibling) {
        if (r->kd_instance < 0) continue;
        if (r->kd_node_name == "pci") {
            if (r->kd_instance == instance) return r;
            continue;
        }
        // Nexus records sit at depth 1 and 2: only the root and its children are searched.
        if (r->kd_parent == nullptr || r->kd_parent->kd_parent == nullptr)
            if (kdevinfo* found = kdev_pcictrl_search(r->kd_child, instance)) return found;
    }
    return nullptr;
}

devtree_node* traverse_PCI_trees(devtree_node* node, kdevinfo* krecord) {
    devtree_node* first = node;
    // Both sibling orders must agree: the first disagreement ends this chain.
    for (; node && krecord; node = node->dt_next, krecord = krecord->kd_sibling) {
        if (node->dt_name.empty() || krecord->kd_node_name.empty()) break;
        const std::string* type = devtree_getval(node, "device_type");
        if (type && (*type == "block" || *type == "byte")) break;  // attached later
        if (node->dt_name != krecord->kd_node_name) break;
        if (krecord->kd_instance >= 0) {
            devtree_addprop(node, "instance", itoa(krecord->kd_instance));
            if (krecord->kd_driver_name) node->dt_pathname = *krecord->kd_driver_name;
        }
        traverse_PCI_trees(node->dt_child, krecord->kd_child);
    }
    return first;
}
