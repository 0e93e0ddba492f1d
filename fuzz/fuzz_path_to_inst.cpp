// The instance table (/etc/path_to_inst): the refresh from the file, the lookups, and the
// assignment of instances over a small fixed merged tree and kernel copy. Besides crashes and
// leaks, it checks that every line the parser takes is listed once, sorted, and found by the
// lookups and the tables as documented, and that a second cycle assigns the same instances.
#include <utime.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control/diag.h"
#include "core/devtree_subr.h"
#include "core/hash.h"
#include "core/misc.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "host/snapshot.h"
#include "kernel/kvm.h"
#include "kernel/pti.h"
#include "library_reset.h"
#include "tree_helpers.h"

namespace {

const char* const ptipath = "/etc/path_to_inst";

// A broken invariant ends the run as a crash, naming the check.
#define check(ok)  \
    ((ok) ? void() \
          : (std::fprintf(stderr, "check failed: %s, line %d\n", #ok, __LINE__), std::abort()))

void write_table(const std::string& text, time_t mtime) {
    const std::string real = fuzz::scratch() + ptipath;
    fuzz::write_file(real, text);
    utimbuf t{};
    t.actime = t.modtime = mtime;
    check(::utime(real.c_str(), &t) == 0);
}

void refresh() {
    try {
        process_pti_zephr1(0);
    } catch (const fatal_error&) {
    } catch (const std::bad_alloc&) {
    }
}

// What the table must hold for `text`, from the parser line by line.
struct expected {
    std::size_t entries = 0;
    std::map<std::string, std::string> last_by_ni;  // driver-instance key: its last path
    std::map<std::string, std::size_t> paths;       // physical path: lines naming it
};

expected expect(std::string_view text) {
    expected x;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        pti_info* e = parse_pti_line(text.substr(start, end - start));
        start = end + 1;
        if (e == nullptr) continue;
        x.entries++;
        if (e->pt_binding)
            x.last_by_ni[makekey_ni(*e->pt_binding, e->pt_instance)] = e->pt_physname;
        x.paths[e->pt_physname]++;
        free_pti(e);
    }
    return x;
}

void check_table(const expected& x) {
    if (pinfolist == nullptr) {
        check(pti_entries == 0);
        return;
    }
    check(pti_entries >= 0 && static_cast<std::size_t>(pti_entries) == x.entries);
    check(pinfolist[pti_entries] == nullptr);
    std::set<const pti_info*> seen;
    for (int i = 0; i < pti_entries; ++i) {
        const pti_info* e = pinfolist[i];
        check(e != nullptr && seen.insert(e).second);
        check(e->pt_flags == 0);
        if (i > 0) check(pticmp_di(pinfolist[i - 1], e) <= 0);
        check(x.paths.count(e->pt_physname) == 1);

        auto* by_path = static_cast<pti_info*>(h_lookup(pti_by_nbs, makekey_ni(e->pt_physname, 0)));
        check(by_path != nullptr && by_path->pt_physname == e->pt_physname);
        // The lookups by C string cannot name what holds a NUL byte.
        if (e->pt_physname.find('\0') == std::string::npos) {
            const pti_info* first = get_pti_bypathname(e->pt_physname.c_str());
            check(first != nullptr && first->pt_physname == e->pt_physname);
        }
        if (e->pt_device.find('\0') == std::string::npos) {
            // A negative instance asks for any instance of the device.
            pti_info** found = get_pti(e->pt_device.c_str(), e->pt_instance);
            check(found != nullptr && (*found)->pt_device == e->pt_device &&
                  (e->pt_instance < 0 || (*found)->pt_instance == e->pt_instance));
            pti_info** head = get_pti_first(e->pt_device.c_str());
            check(head != nullptr && head <= &pinfolist[i] && (*head)->pt_device == e->pt_device);
            check(head == pinfolist || head[-1]->pt_device != e->pt_device);
        }
    }
    // The later line of a key wins it; each key and each path is entered once.
    for (const auto& [key, path] : x.last_by_ni) {
        auto* e = static_cast<pti_info*>(h_lookup(pti_by_ni, key));
        check(e != nullptr && seen.count(e) && e->pt_physname == path);
    }
    check(h_entries(pti_by_ni) == static_cast<int>(x.last_by_ni.size()));
    check(h_entries(pti_by_nbs) == static_cast<int>(x.paths.size()));
}

// The kernel copy of the demo's PCI side.
kdevinfo* kernel_copy() {
    kdevinfo* root = krec(nullptr, "root", 0, "root");
    krec(root, "sbus", 0, "sbus");
    kdevinfo* pci0 = krec(root, "pci", 0, "pci");
    kdevinfo* glm = krec(pci0, "QRVX,glm", 0, "glm");
    krec(glm, "sd", 0, "sd");
    krec(glm, "sd", 2, "sd");
    krec(pci0, "ebus", 0, nullptr);
    kdevinfo* pci1 = krec(root, "pci", 1, "pci");
    krec(pci1, "pci108e,1000", 0, "pcib");
    krec(root, "pseudo", 0, "pseudo");
    return root;
}

// A merged tree like the demo's: an sbus and two PCI buses below an I/O unit, with a
// processor unit the walk passes over and two nodes that rebuild one path.
devtree_node* merged_tree() {
    devtree_node* root = new_devtree_node("system");
    devtree_node* board = add(root, "system-board(0)", {{"board#", "0"}});
    devtree_node* cpu = add(board, "cpu-unit(0)");
    add(add(cpu, "sbus", {{"xpb-portid", "33"}}), "sd", {{"reg", "3,0"}});
    devtree_node* io = add(board, "io-unit(0)");

    devtree_node* pci1 = add(io, "pci", {{"xpb-portid", "34"}, {"reg", "1024,32768"}});
    pci1->dt_flags |= DT_IO_BUS;
    add(add(pci1, "io-adaptor(0.2.0)"), "pci108e,1000", {{"reg", "4096,0"}});

    devtree_node* pci0 = add(io, "pci", {{"xpb-portid", "32"}, {"reg", "1024,16384"}});
    pci0->dt_flags |= DT_IO_BUS;
    devtree_node* adaptor = add(pci0, "io-adaptor(0.1.0)");
    add(adaptor, "ebus", {{"reg", "6144,0"}});
    devtree_node* glm = add(adaptor, "QRVX,glm", {{"reg", "2048,0"}});
    add(glm, "sd", {{"reg", "2,0"}});
    add(glm, "disk", {{"device_type", "block"}, {"reg", "0,0"}});

    devtree_node* sbus = add(io, "sbus", {{"xpb-portid", "33"}});
    sbus->dt_flags |= DT_IO_BUS;
    devtree_node* slot = add(sbus, "io-adaptor(0.0.0)");
    add(slot, "QRVX,hme", {{"reg", "2,146800640"}});
    add(slot, "ses(1)", {{"reg", "1,0"}});
    devtree_node* esp = add(slot, "esp", {{"reg", "0,8388608"}});
    add(esp, "st", {{"reg", "5,0"}});
    add(esp, "st", {{"reg", "4,0"}});
    add(esp, "sd", {{"reg", "3,0"}});
    add(esp, "sd", {{"reg", "3,0"}});  // the same path again: claimed by one node only
    add(esp, "tape");
    return root;
}

// Names, keys and instances of the whole tree, in walk order; counts the nodes.
void describe(const devtree_node* n, std::string& out, std::size_t& nodes) {
    for (; n != nullptr; n = n->dt_next) {
        nodes++;
        out += n->dt_name;
        out += '|';
        out += n->dt_pathname ? *n->dt_pathname : std::string("<unset>");
        out += '|';
        out += val(n, "instance");
        out += '{';
        describe(n->dt_child, out, nodes);
        out += "}\n";
    }
}

// One cycle's assignment over a fresh tree; returns its description.
std::string assign_once() {
    devtree_node* root = merged_tree();
    std::string out;
    try {
        assign_instances_zephr1(root, 0);
    } catch (const fatal_error&) {
        out = "<fatal>";
    }
    std::size_t nodes = 0;
    describe(root, out, nodes);
    std::size_t claimed = 0;
    for (pti_info** p = pinfolist; p && *p; ++p) {
        if (!((*p)->pt_flags & PTI_CLAIMED)) continue;
        claimed++;
        // Claims go through the path table: the claimed entry is the one it names.
        check(h_lookup(pti_by_nbs, makekey_ni((*p)->pt_physname, 0)) == *p);
    }
    check(claimed <= nodes);
    free_devtree(root);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::write_file(fuzz::scratch() + "/snapshot.json", fuzz::supported_manifest());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    reset_library();
    host::set_root(fuzz::scratch());
    // Files written here count as written long ago, so an unchanged table is not read again.
    host::detail::advance_file_clock(10000000000LL);
    kdev_root_node = kernel_copy();

    write_table(text, 1000000);
    refresh();
    const expected x = expect(text);
    check_table(x);
    std::string first = assign_once();

    // Unchanged file: the same table, every claim cleared, the same assignment.
    pti_info** list = pinfolist;
    refresh();
    check(pinfolist == list);
    check_table(x);
    check(assign_once() == first);

    // A newer file replaces the table: here the input without its first line. An empty
    // file reads as unreadable, and the table read last stays.
    std::size_t nl = text.find('\n');
    const std::string rest = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    write_table(rest, 1000100);
    refresh();
    check_table(rest.empty() ? x : expect(rest));
    assign_once();

    free_kdevinfo_data(kdev_root_node);
    kdev_root_node = nullptr;
    host::detail::advance_file_clock(0);
    reset_library();
    return 0;
}
