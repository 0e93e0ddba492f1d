// This platform's operations for the generic cycle and assembly: its identity, its SNMP
// sort table, and the passes before and after the kernel's devices are attached.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "core/devtree_subr.h"
#include "core/misc.h"
#include "host/host.h"
#include "output/cache.h"
#include "platform/board_zephr1.h"
#include "platform/zephr1.h"
#include "tallydzephr1D/tallydzephr1D.h"

extern "C" {
// Points into platform_text. It is null until set_platform_zephr1 has run, and again after
// platform_zephr1_reset. C linkage keeps the plain symbol name that a host looks up in the
// library.
TALLYDZEPHR1D_API const char* platform = nullptr;
}

// Each row pairs a node name with the property its nodes are sorted by. The null row must stay
// last, since declare_snmp_sort_table gets no count. The "processor-id" of a cpu-unit is set by
// clean_up_names, so the two must agree on its spelling.
const sort_row snmp_sort_table_zephr1[] = {
    {"system-board", "board-num", 2},
    {"ASIC", "board#", 2},
    {"cpu-unit", "processor-id", 2},
    {"mem-unit", "board#", 2},
    {"mem-group", "int_snmp_index", 2},
    {"dimm", "int_snmp_index", 2},
    {"io-unit", "board#", 2},
    {"io_controller", "int_snmp_index", 2},
    {"io_adaptor", "int_snmp_index", 2},
    {"tape", "int_snmp_index", 2},
    {"disk", "int_snmp_index", 2},
    {nullptr, nullptr, 0},
};

namespace {

constexpr const char* HCP_HOSTNAME_FILE = "/etc/hcphostname";

// Owns the text `platform` points at.
std::string platform_text;

bool starts_with(const std::string& text, const char* prefix) {
    // Text shorter than the prefix compares unequal, so no length check is needed.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Cache sizes are shown in kilobytes or megabytes, one decimal.
void scale_cache_size(devtree_node* node, const char* name, double divisor) {
    const std::string* value = devtree_getval(node, name);
    // A missing size stays missing. With divisor 1024 a value of "16384" becomes "16.0"; with
    // 1048576 a value of "4194304" becomes "4.0".
    if (value == nullptr) return;
    float bytes = std::strtof(value->c_str(), nullptr);
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", bytes / divisor);
    devtree_addprop(node, name, text);
}

// Gives nodes the names that later passes look for: attach_pvdata_zephr1 and the SNMP table know a
// processor as "cpu-unit", not by its firmware name. The processor test is a substring search,
// while "QRVX,ssd" must match whole.
void clean_up_names(devtree_node* node) {
    if (node->dt_name.find("QRVX,Helixcore") != std::string::npos) {
        scale_cache_size(node, "icache-size", 1024.0);
        scale_cache_size(node, "dcache-size", 1024.0);
        scale_cache_size(node, "ecache-size", 1048576.0);
        if (const std::string* portid = devtree_getval(node, "xpb-portid")) {
            // A copy of its own, so nothing below depends on portid once properties are being
            // added to the node.
            std::string id = *portid;
            devtree_addprop(node, "unit", proc_string(std::atoi(id.c_str())));
            devtree_addprop(node, "processor-id", id);
        }
        // The firmware name has to be saved as "model" before the rename overwrites it.
        devtree_addprop(node, "model", node->dt_name);
        node->dt_name = "cpu-unit";
    } else if (node->dt_name == "QRVX,ssd") {
        node->dt_name = "ssd";
    }
}

bool is_errdev_type(const std::string* type) {
    return type &&
           (*type == "disk" || *type == "CD-ROM" || *type == "tape drive" || *type == "dram");
}

// A leaf goes when it has no properties at all, or when its name starts with "pci" and it has a
// "reg" but not the DT_IO_BUS flag. A node with children stays even if the walk then removes them
// all, because this test comes before the descent.
bool prunable(const devtree_node* node) {
    if (node->dt_child) return false;
    if (node->dt_props == nullptr) return true;
    return starts_with(node->dt_name, "pci") && !(node->dt_flags & DT_IO_BUS) &&
           devtree_getprop(node, "reg") != nullptr;
}

// The service processor's name and address, from its host-name file.
void add_hcp_identity(devtree_node* platform_node) {
    std::FILE* f = host::fopen(HCP_HOSTNAME_FILE, "r");
    if (f == nullptr) return;
    char word[81];
    // The width 80 leaves room for the terminator in word[81], and reading stops at white space. A
    // name that does not resolve is still recorded, just without an address.
    if (std::fscanf(f, "%80s", word) == 1) {
        devtree_addprop(platform_node, "HCP_hostname", word);
        if (std::optional<std::string> addr = find_host_ip_addr(word))
            devtree_addprop(platform_node, "HCP_ipaddr", *addr);
    }
    std::fclose(f);
}

}  // namespace

int match_platform_zephr1(const char* name) {
    return name && std::strcmp(name, "QRVX,Corvane-Frame-9000") == 0 ? 1 : 0;
}

int set_platform_zephr1(int value) {
    declare_snmp_sort_table(snmp_sort_table_zephr1);
    std::string name;
    if (sysinfo_text(host::SI_PLATFORM, 256, name) == -1) {
        _error("sysinfo(get platform).\n");
        do_exit(1);
    }
    // The string must be assigned before c_str() is taken, since assignment may move its buffer.
    // Whoever changes platform_text must set platform again.
    platform_text = name;
    platform = platform_text.c_str();
    return value;
}

int init_platform_zephr1(int value) { return value; }

devtree_node* find_failed_parts_zephr1(devtree_node* root) { return root; }

devtree_node* attach_root_info_zephr1(devtree_node* root) {
    // Whole megahertz as text, left by the firmware walk: 99500000 Hz gives "100". It is null when
    // no node had a readable "clock-frequency", and the root then gets no such property.
    if (root && sys_clock_freq) devtree_addprop(root, "System_clock_frequency", *sys_clock_freq);
    return root;
}

int get_numslots_zephr1() { return MAX_SYSBDS; }

devtree_node* preprocess_tree_zephr1(devtree_node* root) {
    if (root == nullptr) return root;
    // Names are cleaned before the platform node is inserted, so this walk does not visit it.
    walk_pp_tree_zephr1(root);
    devtree_node* platform_node = insert_devtree_node(root, nullptr, "Brimvale_platform");
    add_hcp_identity(platform_node);
    add_p2zfw_zephr1(root, platform_node);
    return root;
}

std::optional<std::string> find_host_ip_addr(const char* name) {
    struct ::hostent* h = host::gethostbyname(name);
    // An answer counts only if it is IPv4 with at least the four address bytes read below;
    // anything else is reported as not found.
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_length < 4 || h->h_addr_list == nullptr ||
        h->h_addr_list[0] == nullptr)
        return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(h->h_addr_list[0]);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

namespace {

// Cleans the node's names; true when it is a counter, by the name it had. Out of line: the
// walk recurses by depth, so its own frame stays small.
[[gnu::noinline]] bool clean_up_counter(devtree_node* n) {
    bool counter = n->dt_name == "perf-counter" || n->dt_name == "counter-timer";
    clean_up_names(n);
    return counter;
}

}  // namespace

// Cleans each node before its children, those of counters included. Returns the head of the
// remaining chain, which is not the argument if that was a counter.
devtree_node* walk_pp_tree_zephr1(devtree_node* node) {
    // Counters go only after their following siblings were processed.
    std::vector<devtree_node*> counters;
    for (devtree_node* n = node; n; n = n->dt_next) {
        bool counter = clean_up_counter(n);
        walk_pp_tree_zephr1(n->dt_child);
        if (counter) counters.push_back(n);
    }
    for (auto it = counters.rbegin(); it != counters.rend(); ++it) {
        // Going from last to first, later counters are already gone when the head is reached: with
        // counters A and B followed by C, B is removed first and the head then moves from A to C.
        if (*it == node) node = node->dt_next;
        remove_devtree(*it);
    }
    return node;
}

devtree_node* postprocess_tree_zephr1(devtree_node* root) {
    recur_postprocess_tree_zephr1(root);
    // Has to follow the walk, which makes the errdev_addprop calls.
    errdev_remove_unused_entries(0);
    return root;
}

devtree_node* recur_postprocess_tree_zephr1(devtree_node* node) {
    devtree_node* first = node;
    while (node) {
        // Storage devices belong to their handler; this pass does not look below them.
        const std::string* machine = devtree_getval(node, "machine");
        const std::string* plat = devtree_getval(node, "platform");
        if (node->dt_name != "system" && machine && plat) {
            storagevec* sv = find_storage_by_prop(machine->c_str(), plat->c_str());
            // With no matching handler, or one without an attach function, the node is still
            // passed over: it is neither pruned nor given picture data.
            if (sv && sv->sv_attach) sv->sv_attach(node);
            node = node->dt_next;
            continue;
        }
        if (prunable(node)) {
            // Read before the removal, after which the node is not touched again.
            devtree_node* next = node->dt_next;
            if (node == first) first = next;
            remove_devtree(node);
            node = next;
            continue;
        }
        attach_pvdata_zephr1(node);
        if (is_errdev_type(devtree_getval(node, "device_type"))) errdev_addprop(node);
        recur_postprocess_tree_zephr1(node->dt_child);
        if (node->dt_flags & DT_IO_BUS) add_scard_info_to_io_nodes(node);
        node = node->dt_next;
    }
    return first;
}

void platform_zephr1_reset() {
    platform = nullptr;
    platform_text.clear();
}
