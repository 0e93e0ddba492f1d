// The platform's operations: identity, sort table, and the passes before and after the
// kernel's devices are attached.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "control/diag.h"
#include "core/devtree_subr.h"
#include "domain_builder.h"
#include "kernel/storage.h"
#include "log_capture.h"
#include "output/cache.h"
#include "platform/board_zephr1.h"
#include "platform/zephr1.h"
#include "tree_helpers.h"

namespace {

// The subtree as text: name{children} with siblings blank-separated, in list order.
std::string shape(const devtree_node* n) {
    std::string out;
    // Siblings of n itself are listed too, so a tree's top must have none for the text to show
    // just that tree. Null gives an empty string.
    for (; n; n = n->dt_next) {
        if (!out.empty()) out += " ";
        out += n->dt_name;
        if (n->dt_child) out += "{" + shape(n->dt_child) + "}";
    }
    return out;
}

// A map drops the list order, so tests can compare properties without knowing where new ones are
// linked in. If a name occurs twice, the later one in the list wins.
std::map<std::string, std::string> props_of(const devtree_node* n) {
    std::map<std::string, std::string> m;
    for (const devtree_prop* p = n->dt_props; p; p = p->p_next) m[p->p_name] = p->p_value;
    return m;
}

std::string report_prefix() { return progname.empty() ? "" : progname + ": "; }

// The code under test works on globals, so the fixture points them at its own data before a test
// and resets them after it. A test that builds a second tree has to free that one itself, as
// TearDown frees just root.
class platform_test : public ::testing::Test {
protected:
    std::vector<std::uint8_t> post = std::vector<std::uint8_t>(P2ZFW_SIZE, 0);
    devtree_node* root = nullptr;

    void SetUp() override {
        clear_log();
        std::memcpy(post.data(), P2ZFW_MAGIC, sizeof P2ZFW_MAGIC);
        // p2zfw borrows the vector's storage, so post must not be resized while a test runs.
        p2zfw = post.data();  // every board Unused with nothing on it
        p2zfw_len = post.size();
        root = new_devtree_node("system");
        rootp_cur = root;
    }
    void TearDown() override {
        free_devtree(root);
        devtree_reset();
        rootp_cur = nullptr;
        pdevinfo_zephr1_reset();
        platform_zephr1_reset();
        // Error counts left by one test would be added to those of the next.
        errdev_reset();
        // Without this, a later check that the sort table was declared could pass on a leftover
        // pointer.
        declare_snmp_sort_table(nullptr);
        // The list may point at an entry on a finished test's stack, which the next walk would
        // follow.
        storagevec_list = nullptr;
    }
};

// ---- Identity

TEST(platform_match, exact_name_only) {
    // The names one digit shorter and one digit longer rule out a prefix match in either
    // direction; null is accepted and gives 0.
    const std::pair<const char*, int> cases[] = {{"QRVX,Corvane-Frame-9000", 1},
                                                 {"QRVX,Corvane-Frame-900", 0},
                                                 {"QRVX,Corvane-Frame-90000", 0},
                                                 {"qrvx,corvane-frame-9000", 0},
                                                 {"", 0},
                                                 {nullptr, 0}};
    for (const auto& [name, expect] : cases)
        EXPECT_EQ(match_platform_zephr1(name), expect) << (name ? name : "null");
}

TEST_F(platform_test, set_platform_declares_the_sort_table_and_keeps_the_name) {
    domain d;
    d.sysinfo("platform", "QRVX,Corvane-Frame-9000").use();
    // The argument comes back unchanged; 7 is just a value that could not be mistaken for a
    // success code.
    EXPECT_EQ(set_platform_zephr1(7), 7);
    ASSERT_NE(platform, nullptr);
    EXPECT_STREQ(platform, "QRVX,Corvane-Frame-9000");
    EXPECT_EQ(snmp_sort_table_ptr, snmp_sort_table_zephr1);
    const std::vector<std::pair<std::string, std::string>> expect = {
        {"system-board", "board-num"},
        {"ASIC", "board#"},
        {"cpu-unit", "processor-id"},
        {"mem-unit", "board#"},
        {"mem-group", "int_snmp_index"},
        {"dimm", "int_snmp_index"},
        {"io-unit", "board#"},
        {"io_controller", "int_snmp_index"},
        {"io_adaptor", "int_snmp_index"},
        {"tape", "int_snmp_index"},
        {"disk", "int_snmp_index"}};
    std::vector<std::pair<std::string, std::string>> got;
    const sort_row* r = snmp_sort_table_zephr1;
    // The table ends at a row with a null sr_table. r is kept past the loop so that the end row's
    // sr_property can be checked as well.
    for (; r->sr_table; ++r) {
        got.emplace_back(r->sr_table, r->sr_property);
        EXPECT_EQ(r->sr_type, 2) << r->sr_table;
    }
    // Comparing vectors fixes the order of the rows as well as their content.
    EXPECT_EQ(got, expect);
    EXPECT_EQ(r->sr_property, nullptr);
}

TEST_F(platform_test, set_platform_failure_is_fatal) {
    domain d;
    d.sysinfo_fails("platform", "EINVAL").use();
    EXPECT_THROW(set_platform_zephr1(0), fatal_error);
    // The message holds its own newline, so the error text lands on a second line after a colon.
    EXPECT_EQ(log_text(),
              report_prefix() + "sysinfo(get platform).\n: " + std::strerror(EINVAL) + "\n");
    EXPECT_EQ(platform, nullptr);
    // The table is set even though the call failed, so it is declared before the platform name is
    // asked for.
    EXPECT_EQ(snmp_sort_table_ptr, snmp_sort_table_zephr1);
}

TEST_F(platform_test, root_clock_frequency_when_known) {
    attach_root_info_zephr1(root);
    EXPECT_EQ(val(root, "System_clock_frequency"), "<none>");
    sys_clock_freq = new std::string("250");
    EXPECT_EQ(attach_root_info_zephr1(root), root);
    EXPECT_EQ(val(root, "System_clock_frequency"), "250");
    EXPECT_EQ(get_numslots_zephr1(), MAX_SYSBDS);
}

// ---- Pre-processing

TEST_F(platform_test, service_processor_identity) {
    // The host name is the first word of the file, cut at 80 characters, and the address is then
    // looked up under that name in /etc/hosts. A blank, empty or absent file gives neither
    // property. hcp-b is listed with an IPv6 address alone, and no address is reported for it.
    struct row {
        const char* hcphostname;  // null: no file
        const char* hostname;
        const char* ipaddr;
    };
    const std::string long_word(85, 'h');
    const std::string first80(80, 'h');
    const row rows[] = {
        {"  hcp-a  \n", "hcp-a", "10.1.2.3"}, {"hcp-b other words\n", "hcp-b", "<none>"},
        {nullptr, "<none>", "<none>"},        {"", "<none>", "<none>"},
        {" \n\t\n", "<none>", "<none>"},      {long_word.c_str(), first80.c_str(), "<none>"},
    };
    for (const row& r : rows) {
        domain d;
        d.file("/etc/hosts", "# hosts\n10.1.2.3 hcp-a hcp-alias\n::1 hcp-b\n");
        if (r.hcphostname) d.file("/etc/hcphostname", r.hcphostname);
        d.use();
        // Preprocessing changes the tree, so a row cannot reuse the one before it.
        devtree_node* top = new_devtree_node("system");
        add(top, "system-board(0)", {{"board-num", "0"}});
        preprocess_tree_zephr1(top);
        // The platform node is put in front of the existing children, which makes the system board
        // its dt_next.
        devtree_node* plat = top->dt_child;
        ASSERT_EQ(plat->dt_name, "Brimvale_platform");
        EXPECT_EQ(val(plat, "HCP_hostname"), r.hostname)
            << (r.hcphostname ? r.hcphostname : "no file");
        EXPECT_EQ(val(plat, "HCP_ipaddr"), r.ipaddr) << (r.hcphostname ? r.hcphostname : "no file");
        // The board model ran on the platform node.
        EXPECT_EQ(val(plat, "sysbrd_count"), "0");
        EXPECT_EQ(val(plat->dt_next, "post-status"), "Unused");
        free_devtree(top);
    }
}

TEST_F(platform_test, host_address_lookup) {
    domain d;
    d.file("/etc/hosts", "10.0.0.9 sp-one\n192.168.7.1 other sp-two\n").use();
    EXPECT_EQ(find_host_ip_addr("sp-one"), "10.0.0.9");
    // A name is found in any column after the address: sp-two is the second name on its line.
    EXPECT_EQ(find_host_ip_addr("sp-two"), "192.168.7.1");
    EXPECT_EQ(find_host_ip_addr("missing"), std::nullopt);
    EXPECT_EQ(find_host_ip_addr(""), std::nullopt);
}

// Cache sizes are rewritten with one decimal: 16384 / 1024 gives 16.0, and the ecache is divided
// by 1048576, so 4194304 gives 4.0. The old node name is kept as the model.
TEST_F(platform_test, processor_nodes_renamed_with_their_details) {
    devtree_node* bd = add(root, "system-board(2)");
    // Without a port id or cache sizes the node is still renamed, but gets no unit, processor-id
    // or size, just the model.
    devtree_node* bare = add(bd, "QRVX,Helixcore");
    devtree_node* cpu = add(bd, "QRVX,Helixcore-II",
                            {{"icache-size", "16384"},
                             {"dcache-size", "16384"},
                             {"ecache-size", "4194304"},
                             {"xpb-portid", "9"}});
    // 1572864 / 1048576 is exactly 1.5, while 1000 / 1024 is about 0.98 and rounds to 1.0.
    devtree_node* odd =
        add(bd, "QRVX,Helixcore-II", {{"ecache-size", "1572864"}, {"icache-size", "1000"}});
    devtree_node* ssd = add(bd, "QRVX,ssd");
    // The ssd rename needs the whole name, so this longer one must stay as it is.
    devtree_node* ssdx = add(bd, "QRVX,ssd-x");
    // Nodes are renamed in place, which is why the pointers taken above can still be used.
    walk_pp_tree_zephr1(root);
    EXPECT_EQ(cpu->dt_name, "cpu-unit");
    EXPECT_EQ(props_of(cpu), (std::map<std::string, std::string>{{"icache-size", "16.0"},
                                                                 {"dcache-size", "16.0"},
                                                                 {"ecache-size", "4.0"},
                                                                 {"xpb-portid", "9"},
                                                                 {"unit", "2.1"},
                                                                 {"processor-id", "9"},
                                                                 {"model", "QRVX,Helixcore-II"}}));
    EXPECT_EQ(bare->dt_name, "cpu-unit");
    EXPECT_EQ(props_of(bare), (std::map<std::string, std::string>{{"model", "QRVX,Helixcore"}}));
    EXPECT_EQ(val(odd, "ecache-size"), "1.5");
    EXPECT_EQ(val(odd, "icache-size"), "1.0");
    EXPECT_EQ(ssd->dt_name, "ssd");
    EXPECT_EQ(ssdx->dt_name, "QRVX,ssd-x");
}

TEST_F(platform_test, counters_removed_after_their_siblings) {
    // In list order: wrapper{perf-counter}, counter-timer, QRVX,Helixcore, perf-counter{inner},
    // last{QRVX,ssd}.
    devtree_node* bd = add(root, "system-board(0)");
    // add links a new node in front of its siblings, so the children are built last to first.
    add(add(bd, "last"), "QRVX,ssd");
    add(add(bd, "perf-counter"), "inner");
    // This node stands between two counters that get removed. It must still be renamed, which
    // fails if the walk loses its place on a removal.
    add(bd, "QRVX,Helixcore");
    add(bd, "counter-timer", {{"reg", "1,0"}});
    add(add(bd, "wrapper"), "perf-counter");
    walk_pp_tree_zephr1(root);
    // perf-counter goes together with its child, and wrapper stays although its one child was
    // removed.
    EXPECT_EQ(shape(root), "system{system-board(0){wrapper cpu-unit last{ssd}}}");
    devtree_node* last = bd->dt_child->dt_next->dt_next;
    // The removed perf-counter stood just before last, so the back link has to be joined again as
    // well as the forward one.
    EXPECT_EQ(last->dt_prev->dt_name, "cpu-unit");
}

// ---- Post-processing

TEST_F(platform_test, pruning) {
    struct row {
        const char* name;
        props_t props;
        int flags;
        bool child;
        const char* shape;
    };
    // A node with neither properties nor children is pruned. So is a childless one whose name
    // starts with pci and which has just a reg property, unless it is flagged as an I/O bus; the
    // same node named sbus stays.
    const row rows[] = {
        {"empty", {}, 0, false, "system{before after}"},
        {"empty-parent", {}, 0, true, "system{before empty-parent{kid} after}"},
        {"pci", {{"reg", "1,0"}}, 0, false, "system{before after}"},
        {"pci108e,1000", {{"reg", "1,0"}}, 0, false, "system{before after}"},
        {"pci", {{"reg", "1,0"}}, DT_IO_BUS, false, "system{before pci after}"},
        {"pci", {{"model", "x"}}, 0, false, "system{before pci after}"},
        {"pci", {{"reg", "1,0"}}, 0, true, "system{before pci{kid} after}"},
        {"sbus", {{"reg", "1,0"}}, 0, false, "system{before sbus after}"},
    };
    for (const row& r : rows) {
        devtree_node* top = new_devtree_node("system");
        devtree_addprop(top, "hostname", "h");
        // The neighbours and the kid carry a property so that they are not pruned themselves.
        // after is added first because add puts new nodes in front.
        add(top, "after", {{"x", "1"}});
        devtree_node* n = add(top, r.name, r.props);
        n->dt_flags |= r.flags;
        if (r.child) add(n, "kid", {{"x", "1"}});
        add(top, "before", {{"x", "1"}});
        postprocess_tree_zephr1(top);
        // n may have been freed by now, so the row's name is used for the message.
        EXPECT_EQ(shape(top), r.shape) << r.name;
        free_devtree(top);
    }
}

TEST_F(platform_test, pruning_reaches_nodes_left_empty_below) {
    devtree_node* a = add(root, "a", {{"x", "1"}});
    // holder still has a child when it is checked, so it is kept; then empty goes. empty2 has no
    // child and goes at once.
    add(add(a, "holder"), "empty");
    add(a, "empty2");
    postprocess_tree_zephr1(root);
    // A parent checked before its children keeps its place even when they all go.
    EXPECT_EQ(shape(root), "system{a{holder}}");
}

// Keeps the last node handed to record_handler; the test clears it before the walk.
devtree_node* handled = nullptr;
devtree_node* record_handler(devtree_node* node) {
    handled = node;
    return node;
}

TEST_F(platform_test, storage_devices_go_to_their_handler_only) {
    devtree_node* dev = add(root, "array", {{"machine", "m1"}, {"platform", "p1"}});
    add(dev, "empty");
    // No entry in the list matches m2, so no handler is called for this node, yet its subtree is
    // still left alone.
    devtree_node* other = add(root, "array2", {{"machine", "m2"}, {"platform", "p1"}});
    add(other, "empty");
    add(root, "disk-here", {{"device_type", "disk"}});
    // The root gets the very pair that the entry below matches, to show that it is not taken for a
    // storage device.
    devtree_addprop(root, "machine", "m1");
    devtree_addprop(root, "platform", "p1");

    storagevec sv{"m1", "p1", nullptr, nullptr, record_handler};
    storagevec_entry entry{&sv, nullptr};
    storagevec_list = &entry;
    handled = nullptr;
    postprocess_tree_zephr1(root);
    EXPECT_EQ(handled, dev);
    // Their subtrees are not visited; the root is, though it has the same two properties.
    EXPECT_EQ(shape(root), "system{disk-here array2{empty} array{empty}}");
    // disk-here was added last and so comes first. Its count of 0 shows that the walk did reach
    // the ordinary nodes.
    EXPECT_EQ(val(root->dt_child, "errdev_count"), "0");
}

TEST_F(platform_test, error_counts_on_countable_devices) {
    struct row {
        const char* name;
        props_t props;
        const char* count;
    };
    // Errors are looked up as name(instance), so sd with instance 3 finds the two entries for
    // sd(3). A dimm has no instance and is found by its full name. A device type that is not
    // counted gets no property at all, unlike a counted one without errors, which gets 0; the
    // type's case matters, as Disk shows.
    const row rows[] = {
        {"sd", {{"device_type", "disk"}, {"instance", "3"}}, "2"},
        {"sd", {{"device_type", "disk"}, {"instance", "4"}}, "0"},
        {"sr", {{"device_type", "CD-ROM"}, {"instance", "0"}}, "0"},
        {"st", {{"device_type", "tape drive"}, {"instance", "1"}}, "1"},
        {"dimm(1.0.2)", {{"device_type", "dram"}, {"board_reference_number", "MM0_2"}}, "1"},
        {"hme", {{"device_type", "network"}, {"instance", "0"}}, "<none>"},
        {"sd", {{"device_type", "Disk"}, {"instance", "3"}}, "<none>"},
    };
    errdev_add("sd(3)");
    errdev_add("sd(3)");
    errdev_add("st(1)");
    errdev_add("dimm(1.0.2)");
    errdev_add("gone(7)");
    std::vector<devtree_node*> nodes;
    devtree_node* bd = add(root, "system-board(0)", {{"board-num", "0"}});
    for (const row& r : rows) nodes.push_back(add(bd, r.name, r.props));
    postprocess_tree_zephr1(root);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        EXPECT_EQ(val(nodes[i], "errdev_count"), rows[i].count) << rows[i].name << " " << i;

    // The entry no node matched is gone: a device that shows up later starts afresh.
    add(bd, "gone", {{"device_type", "disk"}, {"instance", "7"}});
    errdev_add("gone(7)");
    postprocess_tree_zephr1(root);
    // 1 and not 2: the first gone(7) was dropped at the end of the earlier pass.
    EXPECT_EQ(val(bd->dt_child, "errdev_count"), "1");
    // A second pass over the same node neither doubles its count nor sets it back to 0.
    EXPECT_EQ(val(nodes[0], "errdev_count"), "2");
}

// The summary joins the names below the adaptor with slashes and ends with the device type in
// parentheses. The adaptor also takes over the model found on socal and the disk_count found on
// sf.
TEST_F(platform_test, adaptor_summaries_after_the_subtree) {
    devtree_node* bd = add(root, "system-board(3)", {{"board-num", "3"}});
    devtree_node* sbus = add(bd, "sbus", {{"xpb-portid", "13"}});
    sbus->dt_flags |= DT_IO_BUS;
    devtree_node* ad =
        add(sbus, "io-adaptor(3.1.2)", {{"scard-num", "3.1.2"}, {"post-status", "Good"}});
    devtree_node* socal = add(ad, "QRVX,socal", {{"model", "socal-card"}});
    add(add(socal, "sf", {{"disk_count", "2"}}), "ssd",
        {{"device_type", "disk"}, {"instance", "0"}});
    add(socal, "pci-leftover", {{"reg", "0,0"}});  // pruned before the summary is made
    postprocess_tree_zephr1(root);
    // The port id is rewritten from decimal to hexadecimal: 13 becomes 0xD.
    EXPECT_EQ(val(sbus, "xpb-portid"), "0xD");
    EXPECT_EQ(val(ad, "device_summary"), "QRVX,socal/sf/ssd(disk)");
    EXPECT_EQ(val(ad, "model"), "socal-card");
    EXPECT_EQ(val(ad, "disk_count"), "2");
    // pci-leftover was added in front of sf, so this path reaches the ssd just because the pruning
    // took it out.
    EXPECT_EQ(val(socal->dt_child->dt_child, "errdev_count"), "0");
}

}  // namespace
