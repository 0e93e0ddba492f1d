// Physical-view data: the picture, position and views of each node, the I/O card images
// with their count, and the reports when a node lacks what its position comes from.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "control/diag.h"
#include "core/devtree_subr.h"
#include "log_capture.h"
#include "platform/board_zephr1.h"
#include "platform/zephr1.h"
#include "tree_helpers.h"

namespace {

using view_t = std::map<std::string, std::string>;

// The three view properties a node carries.
view_t view_of(const devtree_node* n) {
    // A property the node lacks gets no entry, so comparing whole maps checks both the values
    // present and the absence of the others: an empty map means the node carries none of the
    // three.
    view_t m;
    for (const char* name : {"image_name", "pdistr", "view_points"})
        if (const std::string* v = devtree_getval(n, name)) m[name] = *v;
    return m;
}

// Logged text starts with the program name and a colon only when progname is set, so expected
// reports are built with the same condition and hold in either case.
std::string report_prefix() { return progname.empty() ? "" : progname + ": "; }

// Each test starts with an empty log and a fresh root. Nodes hung below root are freed with it, so
// a test frees a node itself only after unlinking it from the tree.
class pv_test : public ::testing::Test {
protected:
    devtree_node* root = nullptr;
    void SetUp() override {
        clear_log();
        root = new_devtree_node("system");
    }
    void TearDown() override {
        free_devtree(root);
        devtree_reset();
    }
};

TEST_F(pv_test, rules_by_node_name) {
    struct row {
        const char* name;
        props_t props;
        view_t view;
    };
    // For a cpu-unit, pdistr is "proc" plus everything after the first dot of "unit": "2.1" gives
    // proc1 and "15.3.x" gives proc3.x. The number before the dot is dropped, and "7", having no
    // dot, leaves pdistr out. The system-board rows take the number from "board-num", not from the
    // name, which is why the row without a number in its name still gets sb12.
    const row rows[] = {
        {"system-board(3)",
         {{"board-num", "3"}},
         {{"image_name", "system-board"}, {"pdistr", "sb3"}, {"view_points", "top"}}},
        {"system-board",
         {{"board-num", "12"}},
         {{"image_name", "system-board"}, {"pdistr", "sb12"}, {"view_points", "top"}}},
        {"cpu-unit(9)", {{"unit", "2.1"}}, {{"image_name", "cpu-unit"}, {"pdistr", "proc1"}}},
        {"cpu-unit(21)",
         {{"unit", "5.1"}, {"post-status", "Failed"}},
         {{"image_name", "cpu-unit"}, {"pdistr", "proc1"}}},
        // Only the position on the board counts, whatever follows it.
        {"cpu-unit", {{"unit", "15.3.x"}}, {{"image_name", "cpu-unit"}, {"pdistr", "proc3.x"}}},
        // A unit without a board position gets its picture but no place.
        {"cpu-unit(7)", {{"unit", "7"}}, {{"image_name", "cpu-unit"}}},
        {"mem-unit(1)", {}, {{"image_name", "mem-unit"}, {"pdistr", "mem-unit"}}},
        {"mem-group(1.0)", {{"group#", "1.0"}}, {{"image_name", "-"}}},
        {"dimm(1.0.7)",
         {{"board_reference_number", "MM0_7"}},
         {{"image_name", "dimm"}, {"pdistr", "MM0_7"}}},
        // Names that only look like the rules' own.
        {"dimm", {}, {}},
        {"systems", {}, {}},
        {"System", {}, {}},
        {"board-num", {{"board-num", "1"}}, {}},
        {"cpu", {{"unit", "1.1"}}, {}},
        {"io-controller(0.1)", {}, {}},
        {"io-adaptor(0.1.2)", {{"scard-num", "0.1.2"}}, {}},
        {"ASIC(0)", {{"board#", "0"}}, {}},
    };
    for (const row& r : rows) {
        devtree_node* n = add(root, r.name, r.props);
        // Taken after the row's own properties are in place. The growth must equal the size of the
        // expected view, which also catches a property that view_of does not look at:
        // system-board(3) goes from 1 to 4.
        unsigned before = n->dt_propcnt;
        EXPECT_EQ(attach_pvdata_zephr1(n), n);
        EXPECT_EQ(view_of(n), r.view) << r.name;
        EXPECT_EQ(n->dt_propcnt, before + r.view.size()) << r.name;
    }
    EXPECT_EQ(attach_pvdata_zephr1(nullptr), nullptr);
}

TEST_F(pv_test, root_gets_only_its_picture_and_views) {
    devtree_addprop(root, "hostname", "h");
    attach_pvdata_zephr1(root);
    EXPECT_EQ(view_of(root),
              (view_t{{"image_name", "chassis_dom"}, {"view_points", "front rear"}}));
    // The hostname added above plus the picture and the views make three, so nothing else was
    // attached.
    EXPECT_EQ(root->dt_propcnt, 3u);
    EXPECT_EQ(val(root, "number_IO_cards"), "<none>");
}

// An SBus unit on board 3 with two controllers: one with a fibre-channel and a SCSI card,
// one without cards.
TEST_F(pv_test, sbus_unit_cards_and_count) {
    devtree_node* board = add(root, "system-board(3)", {{"board-num", "3"}});
    devtree_node* unit = add(board, "io-unit(3)", {{"device_type", "sbus"}});
    add(unit, "io-controller(3.0)", {{"io-controller-num", "3.0"}});
    devtree_node* ctrl = add(unit, "sbus", {{"io-controller-num", "3.1"}});
    devtree_node* isp = add(ctrl, "io-adaptor(3.1.2)", {{"scard-num", "3.1.2"}});
    add(isp, "QLGC,isp");
    devtree_node* fc = add(ctrl, "io-adaptor(3.1.0)", {{"scard-num", "3.1.0"}});
    add(fc, "QRVX,socal");

    // One call on the unit does all the work checked below: it goes down through the controllers
    // to the adaptors and their children, and it writes the count to the parent board as well.
    attach_pvdata_zephr1(unit);
    EXPECT_EQ(view_of(unit), (view_t{{"image_name", "sbus"}, {"pdistr", "io-unit"}}));
    EXPECT_EQ(val(unit, "number_IO_cards"), "2");
    EXPECT_EQ(val(board, "number_IO_cards"), "2");
    // The place comes from the last two parts of the card number: 3.1.0 is controller 1, slot 0,
    // giving sbus-card-1.0. The leading board number does not appear in it.
    EXPECT_EQ(view_of(fc), (view_t{{"image_name", "fibchan"}, {"pdistr", "sbus-card-1.0"}}));
    EXPECT_EQ(view_of(isp), (view_t{{"image_name", "dwis"}, {"pdistr", "sbus-card-1.2"}}));
    // Only the fibre-channel card's child is given the "-" picture; the child of the other card is
    // left without any view property.
    EXPECT_EQ(view_of(fc->dt_child), (view_t{{"image_name", "-"}}));
    EXPECT_EQ(view_of(isp->dt_child), view_t{});
    for (devtree_node* c = unit->dt_child; c; c = c->dt_next)
        EXPECT_EQ(view_of(c), (view_t{{"image_name", "-"}})) << c->dt_name;
}

// The unit's bus decides for every controller under it, even an SBus one; placeholders
// with a card number are counted and drawn, adaptors without one are only counted.
TEST_F(pv_test, pci_unit_cards_and_count) {
    devtree_node* board = add(root, "system-board(1)", {{"board-num", "1"}});
    devtree_node* unit = add(board, "io-unit(1)", {{"device_type", "pci"}});
    devtree_node* sbus = add(unit, "sbus");
    devtree_node* fc = add(sbus, "io-adaptor(1.1.3)", {{"scard-num", "1.1.3"}});
    add(fc, "QRVX,socal");
    devtree_node* pci = add(unit, "pci");
    devtree_node* bare = add(pci, "io-adaptor", {{"post-status", "Good"}});
    devtree_node* holder =
        add(pci, "io-adaptor(1.0.2)", {{"scard-num", "1.0.2"}, {"post-status", "Failed"}});
    devtree_node* card = add(pci, "io-adaptor(1.0.0)", {{"scard-num", "1.0.0"}});
    add(card, "QRVX,glm");

    attach_pvdata_zephr1(unit);
    EXPECT_EQ(view_of(unit), (view_t{{"image_name", "pci"}, {"pdistr", "io-unit"}}));
    // One adaptor under the sbus controller and three under the pci one make four. The one without
    // a card number is included, so the count can exceed the number of cards drawn.
    EXPECT_EQ(val(unit, "number_IO_cards"), "4");
    EXPECT_EQ(val(board, "number_IO_cards"), "4");
    EXPECT_EQ(view_of(card), (view_t{{"image_name", "q2100"}, {"pdistr", "pci-card-0.0"}}));
    EXPECT_EQ(view_of(holder), (view_t{{"image_name", "q2100"}, {"pdistr", "pci-card-0.2"}}));
    EXPECT_EQ(view_of(bare), view_t{});
    // The same first child that makes a fibchan picture under an SBus unit makes no difference
    // here: the adaptor gets the PCI picture and its child is left untouched.
    EXPECT_EQ(view_of(fc), (view_t{{"image_name", "q2100"}, {"pdistr", "pci-card-1.3"}}));
    EXPECT_EQ(view_of(fc->dt_child), view_t{});
}

TEST_F(pv_test, unit_without_cards_or_board) {
    struct row {
        const char* type;  // null: none
        const char* image;
    };
    // Only the exact text "pci" selects the PCI picture. A missing type and the upper-case "PCI"
    // both fall back to sbus.
    for (const row r :
         {row{nullptr, "sbus"}, row{"pci", "pci"}, row{"PCI", "sbus"}, row{"sbus", "sbus"}}) {
        devtree_node* unit = add(root, "io-unit(4)");
        if (r.type) devtree_addprop(unit, "device_type", r.type);
        add(unit, "pci");  // a controller without children counts nothing
        attach_pvdata_zephr1(unit);
        EXPECT_EQ(val(unit, "image_name"), r.image) << (r.type ? r.type : "none");
        EXPECT_EQ(val(unit, "number_IO_cards"), "0");
        // The unit's parent takes the count too, here the root.
        EXPECT_EQ(val(root, "number_IO_cards"), "0");
    }
}

TEST_F(pv_test, fibre_channel_cards) {
    // The name of the adaptor's first child decides the picture, and it has to match in full: one
    // letter short, another prefix or extra text in front all give dwis.
    const std::pair<const char*, const char*> first_children[] = {
        {"QRVX,socal", "fibchan"}, {"QRVX,soc", "fibchan"}, {"soc", "fibchan"},
        {"socal", "fibchan"},      {"QRVX,so", "dwis"},     {"SUNW,socal", "dwis"},
        {"fibre-soc", "dwis"},
    };
    for (const auto& [name, image] : first_children) {
        devtree_node* ad = add(root, "io-adaptor(0.1.1)", {{"scard-num", "0.1.1"}});
        add(ad, name);
        EXPECT_EQ(attach_sbus_images_zephr1(ad), 1) << name;
        EXPECT_EQ(val(ad, "image_name"), image) << name;
        EXPECT_EQ(val(ad, "pdistr"), "sbus-card-1.1") << name;
        // The image functions follow the sibling chain and add puts new nodes first, so an adaptor
        // left in place would make the next pass return 2 instead of 1. Unlinking before the free
        // also keeps root from freeing it again in TearDown.
        free_devtree(unlink_devtree_node(ad));
    }

    // Modules are the card's children that have children of their own and a slot number.
    devtree_node* card = add(root, "QRVX,socal");
    // Each of the other candidates misses one condition: no_slot has a child but no slot number,
    // leaf has a slot number but no child, and below has both but sits one level too deep. Only
    // mod meets them all, and its slot 1 gives fibmod-1.
    devtree_node* no_slot = add(card, "sf");
    add(no_slot, "ssd");
    devtree_node* leaf = add(card, "sf", {{"slot-num", "2"}});
    devtree_node* mod = add(card, "sf", {{"slot-num", "1"}});
    devtree_node* below = add(mod, "ssd", {{"slot-num", "5"}});
    add(below, "x");
    attach_fibmod_images(card);
    EXPECT_EQ(view_of(card), (view_t{{"image_name", "-"}}));
    EXPECT_EQ(view_of(mod), (view_t{{"image_name", "fibmod"}, {"pdistr", "fibmod-1"}}));
    EXPECT_EQ(view_of(leaf), view_t{});
    EXPECT_EQ(view_of(no_slot), view_t{});
    EXPECT_EQ(view_of(below), view_t{});  // only the card's own children
    attach_fibmod_images(nullptr);
}

TEST_F(pv_test, chains_count_every_adaptor_from_the_first) {
    // Added in reverse because add inserts at the front: the chain runs a, b, c. Counting goes
    // from the node passed in to the end of the chain, so starting at b gives 2, and b counts
    // although it has no card number.
    devtree_node* last = add(root, "c", {{"scard-num", "0.0.3"}});
    devtree_node* mid = add(root, "b");
    devtree_node* first = add(root, "a", {{"scard-num", "0.0.1"}});
    EXPECT_EQ(attach_pci_images_zephr1(first), 3);
    EXPECT_EQ(attach_pci_images_zephr1(mid), 2);
    EXPECT_EQ(attach_sbus_images_zephr1(last), 1);
    EXPECT_EQ(attach_sbus_images_zephr1(nullptr), 0);
    EXPECT_EQ(attach_pci_images_zephr1(nullptr), 0);
    EXPECT_EQ(val(first, "pdistr"), "pci-card-0.1");
    // This node was drawn as a PCI card by the two earlier calls; what is read back now are the
    // values of the SBus call that came last.
    EXPECT_EQ(view_of(last), (view_t{{"image_name", "dwis"}, {"pdistr", "sbus-card-0.3"}}));
}

TEST_F(pv_test, controller_and_slot_of_a_card_number) {
    struct row {
        const char* scard;  // null: none
        int result, k, s;
    };
    const row rows[] = {
        {"3.1.2", 0, 1, 2},   {"12.0.3", 0, 0, 3},  {"0.1.15", 0, 1, 15},
        {nullptr, 1, -1, -1}, {"3", 1, -1, -1},     {"3.1", 1, -1, -1},
        {"3.1.", 1, -1, -1},  {"a.b.c", 1, -1, -1}, {"", 1, -1, -1},
    };
    for (const row& r : rows) {
        devtree_node* n = add(root, "io-adaptor");
        if (r.scard) devtree_addprop(n, "scard-num", r.scard);
        // No valid row yields -1, so it marks a result that was not delivered. Both must still
        // read -1 after a failure, even for "3.1", where a controller is given but the slot is
        // missing.
        int k = -1, s = -1;
        EXPECT_EQ(get_ctrl_slot(n, &k, &s), r.result) << (r.scard ? r.scard : "none");
        EXPECT_EQ(k, r.k) << (r.scard ? r.scard : "none");
        EXPECT_EQ(s, r.s) << (r.scard ? r.scard : "none");
    }
}

TEST_F(pv_test, missing_position_sources_are_fatal) {
    struct row {
        const char* name;
        const char* condition;
        int line;
    };
    // The condition and the number are matched literally in the logged text, so they have to
    // change together with what the assertions report.
    const row rows[] = {
        {"system-board(2)", "kp != NULL", 79},
        {"cpu-unit(4)", "kp != NULL", 86},
        {"dimm(0.0.1)", "kp", 99},
    };
    for (const row& r : rows) {
        clear_log();
        // The "board#" property is no substitute for what each rule needs: board-num for the
        // board, unit for the processor, board_reference_number for the dimm.
        devtree_node* n = add(root, r.name, {{"board#", "0"}});
        EXPECT_THROW(attach_pvdata_zephr1(n), fatal_error) << r.name;
        EXPECT_EQ(log_text(), report_prefix() + "Assertion failed [" + r.condition +
                                  "], pv_zephr1, line " + std::to_string(r.line) + "\n");
        // The failure comes before anything is attached, so the node does not even have its
        // picture. This differs from a cpu-unit whose "unit" exists but has no dot, which keeps
        // its picture and raises nothing.
        EXPECT_EQ(view_of(n), view_t{}) << r.name;
    }
}

// The post-processing gives every node its data, a node's before its children are visited:
// the unit counts an adaptor that the pass prunes afterwards.
TEST_F(pv_test, post_processing_attaches_before_the_children) {
    devtree_node* board = add(root, "system-board(0)", {{"board-num", "0"}});
    devtree_node* unit = add(board, "io-unit(0)", {{"device_type", "pci"}});
    devtree_node* ctrl = add(unit, "pci", {{"io-controller-num", "0.0"}});
    ctrl->dt_flags |= DT_IO_BUS;
    add(ctrl, "io-adaptor");  // nothing on it: pruned
    devtree_node* mem = add(board, "mem-unit(0)");
    devtree_node* group = add(mem, "mem-group(0.0)");
    devtree_node* dimm = add(group, "dimm(0.0.4)", {{"board_reference_number", "MM0_4"}});
    devtree_node* cpu = add(board, "cpu-unit(2)", {{"unit", "0.2"}});
    postprocess_tree_zephr1(root);
    EXPECT_EQ(val(root, "image_name"), "chassis_dom");
    EXPECT_EQ(val(board, "pdistr"), "sb0");
    EXPECT_EQ(val(cpu, "pdistr"), "proc2");
    EXPECT_EQ(val(group, "image_name"), "-");
    EXPECT_EQ(val(dimm, "pdistr"), "MM0_4");
    // The adaptor is gone from the tree, yet the unit and board below still report 1. Had the
    // count been taken after the children were visited, it would be 0.
    EXPECT_EQ(ctrl->dt_child, nullptr);
    EXPECT_EQ(val(unit, "number_IO_cards"), "1");
    EXPECT_EQ(val(board, "number_IO_cards"), "1");
    EXPECT_EQ(log_text(), "");
}

}  // namespace
