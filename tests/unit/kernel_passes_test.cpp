// The kernel passes of the tree assembly: processor state from processor_info, the walk
// over kernel devices, and the fibre-channel adapter fix-ups built from the kernel copy and
// the instance table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "control/machines.h"
#include "core/devtree_subr.h"
#include "core/hash.h"
#include "domain_builder.h"
#include "host/host.h"
#include "kernel/devtree.h"
#include "kernel/kvm.h"
#include "kernel/pti.h"
#include "kernel/storage.h"
#include "library_reset.h"
#include "log_capture.h"
#include "platform/pdevinfo.h"
#include "tree_helpers.h"

namespace {

using json = nlohmann::json;

class KernelPasses : public ::testing::Test {
protected:
    void SetUp() override {
        clear_log();
        kvm_reset();
        root = new_devtree_node("system");
    }
    void TearDown() override {
        free_devtree(root);
        kvm_reset();
        if (pti_by_ni) h_destroy(pti_by_ni, free_pti);
        pti_by_ni = nullptr;
    }
    // The kernel copy of `tree`, as the cycle takes it.
    void kernel(const json& tree) {
        d.kernel_tree(tree).use();
        do_kdevinfo(0);
    }
    // One instance-table entry, entered under its driver-instance key.
    void pti(const char* binding, int instance, const char* physname) {
        if (!pti_by_ni) pti_by_ni = h_create(7);
        auto* e = new pti_info;
        e->pt_binding = binding;
        e->pt_instance = instance;
        e->pt_physname = physname;
        h_enter(pti_by_ni, makekey_ni(binding, instance), e, free_pti);
    }
    // name(children...) of a subtree, siblings sorted, with the listed properties.
    static std::string shape(const devtree_node* n, const std::vector<const char*>& props) {
        std::string s = n->dt_name;
        for (const char* p : props)
            if (devtree_getprop(n, p)) s += " " + std::string(p) + "=" + val(n, p);
        std::vector<std::string> kids;
        for (const devtree_node* c = n->dt_child; c; c = c->dt_next)
            kids.push_back(shape(c, props));
        std::sort(kids.begin(), kids.end());
        if (!kids.empty()) {
            s += " [";
            for (std::size_t i = 0; i < kids.size(); ++i) s += (i ? ", " : "") + kids[i];
            s += "]";
        }
        return s;
    }
    domain d;
    devtree_node* root = nullptr;
};

TEST_F(KernelPasses, ProcessorStateFromTheHost) {
    d.processors({{"0", {{"state", "online"}, {"type", "zarv9-core"}, {"clock", 400}}},
                  {"1", {{"state", "offline"}, {"type", "zarv9-core"}, {"clock", 400}}},
                  {"2", {{"state", "powered-off"}, {"type", "zarv9-core+vx"}, {"clock", 450}}},
                  {"3", {{"state", 77}, {"type", "zarv9-core"}, {"clock", 1}}},
                  {"4", {{"errno", "EIO"}}}})
        .use();
    struct tc {
        const char* name;
        const char* id;    // nullptr: no processor-id
        std::string want;  // status/cpu-type/clock-frequency
    };
    const std::vector<tc> cases = {
        {"cpu-unit", "0", "online/zarv9-core/400"},
        {"cpu-unit", "1", "offline/zarv9-core/400"},
        {"cpu-unit", "2", "offline/zarv9-core+vx/450"},
        {"cpu-unit", "3", "offline/zarv9-core/1"},  // any state but online
        {"cpu-unit", "4", "<none>/<none>/<none>"},  // the host fails: unchanged
        {"cpu-unit", "9", "<none>/<none>/<none>"},  // no such processor
        {"cpu-unit", nullptr, "<none>/<none>/<none>"},
        {"cpu", "0", "<none>/<none>/<none>"},  // only nodes named exactly cpu-unit
    };
    // Nested and as siblings: the pass walks the subtree and the following siblings.
    devtree_node* board = add(root, "system-board");
    std::vector<devtree_node*> nodes;
    for (const tc& c : cases) {
        devtree_node* n = add(board, c.name);
        if (c.id) devtree_addprop(n, "processor-id", c.id);
        nodes.push_back(n);
    }
    EXPECT_EQ(preprocess_tree(root), root);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(val(nodes[i], "status") + "/" + val(nodes[i], "cpu-type") + "/" +
                      val(nodes[i], "clock-frequency"),
                  cases[i].want)
            << cases[i].name << " " << (cases[i].id ? cases[i].id : "-");
}

TEST_F(KernelPasses, SocalAdapterAndItsSfPorts) {
    devtree_node* adapter = add(root, "QRVX,socal");
    add(adapter, "sf", {{"instance", "0"}, {"reg", "0,0"}});
    add(adapter, "sf", {{"instance", "1"}, {"reg", "1,0"}});
    add(adapter, "sf", {{"reg", "1,0"}});                        // no instance: nothing
    add(adapter, "sf", {{"instance", "2"}});                     // no reg: nothing
    add(adapter, "QRVX,sf", {{"instance", "3"}, {"reg", "1"}});  // not exactly sf
    devtree_node* plain = add(root, "socal");
    attach_iodevices(root->dt_child);
    EXPECT_EQ(shape(root, {"device_type", "slot-num", "instance"}),
              "system [QRVX,socal device_type=Serial Optical Channel Processor Host Adapter "
              "[QRVX,sf instance=3, sf, sf instance=2, sf slot-num=0 instance=0, "
              "sf slot-num=1 instance=1], "
              "socal device_type=Serial Optical Channel Processor Host Adapter]");
    (void)plain;
}

TEST_F(KernelPasses, SocAdapterChildrenRebuiltFromTheKernel) {
    // Adapter soc 1 with two kernel ports: pln 0 (port b) with ssd 4 behind it, and
    // QRVX,pln 1 known to the instance table only as pln 1 (port a). A child without instance
    // is passed over.
    json tree = {{"name", "root"}, {"instance", 0}};
    json soc = {{"name", "soc"}, {"binding", "QRVX,soc"}, {"instance", 1}};
    soc["children"] = {
        {{"name", "pln"}, {"instance", 0}, {"children", {{{"name", "ssd"}, {"instance", 4}}}}},
        {{"name", "QRVX,pln"}, {"instance", 1}},
        {{"name", "pln"}, {"instance", -1}, {"children", {{{"name", "ssd"}, {"instance", 9}}}}},
    };
    tree["children"] = {{{"name", "sbus"}, {"instance", 0}, {"children", {soc}}}};
    kernel(tree);
    pti("pln", 0, "/sbus@1f,0/QRVX,soc@1,0/QRVX,pln@b0000000,7c4e1b");
    pti("pln", 1, "/sbus@1f,0/QRVX,soc@1,0/QRVX,pln@a0000000,7c4e1c");

    devtree_node* adapter = add(root, "QRVX,soc", {{"instance", "1"}});
    add(adapter, "stale-firmware-child");
    attach_iodevices(root->dt_child);
    EXPECT_EQ(shape(adapter, {"device_type", "slot-num", "instance"}),
              "QRVX,soc device_type=Serial Optical Channel Processor Host Adapter instance=1 "
              "[QRVX,socmod(2) slot-num=0 [QRVX,pln instance=1], "
              "QRVX,socmod(3) slot-num=1 [pln device_type=Vespra Storage Array instance=0 "
              "[ssd device_type=block]]]");  // the disk step marks the array (no disks here)
}

TEST_F(KernelPasses, SocAdapterEdgeCases) {
    json pln = {{"name", "pln"}, {"instance", 5}};
    pln["children"] = json::array({{{"name", "ssd"}, {"instance", 6}}});
    json soc = {{"name", "soc"}, {"instance", 0}};
    soc["children"] = json::array({pln});
    json tree = {{"name", "root"}, {"instance", 0}};
    tree["children"] = json::array({soc});
    kernel(tree);
    pti("pln", 5, "/sbus@1f,0/soc@0,0/pln-without-port");  // no "pln@": no port node

    devtree_node* no_instance = add(root, "soc");
    add(no_instance, "kept");
    devtree_node* unknown = add(root, "soc", {{"instance", "3"}});  // not in the kernel copy
    add(unknown, "dropped");
    devtree_node* no_port = add(root, "soc", {{"instance", "0"}});
    attach_iodevices(root->dt_child);

    EXPECT_EQ(shape(no_instance, {"instance"}), "soc [kept]");
    EXPECT_EQ(shape(unknown, {"instance"}), "soc instance=3");
    EXPECT_EQ(shape(no_port, {"instance", "device_type", "slot-num"}),
              "soc instance=0 device_type=Serial Optical Channel Processor Host Adapter "
              "[pln instance=5 device_type=Vespra Storage Array [ssd device_type=block]]");
}

TEST_F(KernelPasses, WalkStopsAtDiskTapeAndNetworkNodes) {
    // An adapter below a node the attach steps own is left to them.
    for (const char* type : {"block", "disk", "byte", "network"}) {
        // Named apart: two generic disk children of one name would share a key.
        devtree_node* owner =
            add(root, ("owner-" + std::string(type)).c_str(), {{"device_type", type}});
        add(owner, "socal");
    }
    devtree_node* bus = add(root, "sbus");
    devtree_node* reached = add(add(bus, "card"), "socal");
    attach_iodevices(root->dt_child);
    int owners = 0;
    for (devtree_node* n = root->dt_child; n; n = n->dt_next)
        if (n->dt_name.starts_with("owner-")) {
            owners++;
            EXPECT_EQ(val(n->dt_child, "device_type"), "<none>") << val(n, "device_type");
        }
    EXPECT_EQ(owners, 3);  // the generic tape child goes with the tape step (no tapes here)
    EXPECT_EQ(val(reached, "device_type"), "Serial Optical Channel Processor Host Adapter");
}

// ---------------------------------------------------------------- in the cycle

// POST record with board 0 Good and the others empty, in DTS.
std::string record() {
    std::string bytes = "\"BVPOST_2ZFW\", [";
    for (int i = 0; i < 68; ++i) bytes += " 00";
    bytes += "], /bits/ 16 <0x0088 0x2222 0x0888 0x8888 0x8888 0x0088 0x0022 0x2222 0x2222 0x2228>";
    for (int b = 1; b < 16; ++b) bytes += ", /bits/ 16 <0 0 0 0 0 0 0 0 0 0>";
    return bytes;
}

class KernelStep : public ::testing::Test {
protected:
    void SetUp() override { clear_log(); }
    void TearDown() override { reset_library(); }
    void firmware(const std::string& extra) {
        d.supported_identity()
            .bootnode(
                "/dts-v1/;\n/ {\n name = \"root\";\n handoff { name = \"post-handoff\"; "
                "post-to-zfw = " +
                record() +
                "; };\n"
                " mem-unit@0 { name = \"mem-unit\"; board# = <0>; size = <0x20000000 0 0 0>; };\n" +
                extra + "};\n")
            .use();
    }
    domain d;
};

TEST_F(KernelStep, CopyLivesForOneCycleOnly) {
    firmware("");
    do_main(0);
    EXPECT_EQ(kdev_root_node, nullptr);
    EXPECT_EQ(host::di_snapshots(), 0u);
    EXPECT_EQ(rootp_cur, nullptr);
    EXPECT_EQ(log_text(), "");
}

TEST_F(KernelStep, FatalErrorAfterTheKernelStepLeavesTheCopyForTheRecovery) {
    // Two nodes of one key end the cycle in the refresh, after the kernel step.
    firmware(" x@0 { name = \"x\"; board# = <0>; };\n x@1 { name = \"x\"; board# = <0>; };\n");
    EXPECT_THROW(do_main(0), fatal_error);
    EXPECT_NE(kdev_root_node, nullptr);   // nothing is freed on the way
    EXPECT_EQ(host::di_snapshots(), 0u);  // the library's own snapshot went at once
}

// The kernel passes take their places among the platform's: processor state after the
// platform made the processors and before the failed parts; kernel devices after the
// instances and before the storage handlers.
std::vector<std::string> seen;

TEST(KernelPassOrder, BetweenThePlatformPasses) {
    hash_reset();
    devtree_reset();
    cycle_reset();
    prom_reset();
    domain d;
    d.supported_identity()
        .processors({{"4", {{"state", "online"}, {"type", "zarv9-core"}, {"clock", 400}}}})
        .use();
    machvec order{};
    order.preprocess_tree = [](devtree_node* r) {
        add(r, "cpu-unit", {{"processor-id", "4"}});
        return r;
    };
    order.find_failed_parts = [](devtree_node* r) {
        seen.push_back("failed parts: " + val(devtree_getchild(r, "cpu-unit"), "status"));
        return r;
    };
    order.assign_instances = [](devtree_node* r, int) {
        add(r, "socal");
        return r;
    };
    machv = &order;
    storagevec sv{
        "array", "p1", nullptr, nullptr, [](devtree_node* r) {
            seen.push_back("storage: " + val(devtree_getchild(r, "socal"), "device_type"));
            return r;
        }};
    storagevec_entry entry{&sv, nullptr};
    storagevec_list = &entry;
    seen.clear();
    insert_board_opt(0, 0, nullptr);
    combine_data();
    EXPECT_EQ(seen,
              (std::vector<std::string>{"failed parts: online",
                                        "storage: Serial Optical Channel Processor Host Adapter"}));
    free_devtree(rootp_cur);
    rootp_cur = nullptr;
    storagevec_list = nullptr;
    machv = nullptr;
    prom_reset();
}

}  // namespace
