// The refresh of the name table, the removal of vanished nodes and the change counters,
// on trees built by hand: one "cycle" is refresh + removal + counting, as the sampling does.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "control/pkgtallyd_state.h"
#include "core/devtree_subr.h"
#include "kernel/devtree.h"
#include "log_capture.h"

namespace {

using props = std::vector<std::pair<std::string, std::string>>;

// The key serves both as the node's name and as its dt_pathname, so child() and
// h_lookup(node_byname, ...) find the same node by the same string.
struct kid {
    const char* key;  // child of the root; the root's key is "system"
    props p;
};

// A root "system" with one child per entry, keys and counts as the final pass gives them.
devtree_node* tree(std::initializer_list<kid> children, props root_props = {}) {
    devtree_node* root = new_devtree_node("system");
    root->dt_pathname = "system";
    for (auto& [n, v] : root_props) devtree_addprop(root, n.c_str(), v.c_str());
    // The total is set afresh for each tree and so describes the one built last. A tree therefore
    // has to go through cycle() before the next one is built, because the refresh compares this
    // total with the entries in the name table.
    total_node_cnt = 1;
    for (const kid& s : children) {
        devtree_node* c = insert_devtree_node(root, nullptr, s.key);
        c->dt_pathname = s.key;
        // The properties {x, y} go in as y and then x, the reverse of how the root's own
        // properties are added above.
        for (auto it = s.p.rbegin(); it != s.p.rend(); ++it)
            devtree_addprop(c, it->first.c_str(), it->second.c_str());
        root->dt_childcnt++;
        // A repeated key is counted as well: two children named "a" and the root give 3, while the
        // table can hold only 2 names.
        total_node_cnt++;
    }
    return root;
}

void cycle(devtree_node* root) {
    // Only the first call after a reset creates the table. Later calls reuse it, which is how a
    // second tree is compared with the nodes of the first.
    if (first_cycle) {
        create_nametable(root);
        first_cycle = 0;
    }
    // The order matters: the refresh settles which nodes are still present, the removal drops the
    // others, and the counting turns what both recorded into counter steps.
    scan_newdevtree(root);
    scan_remove(0);
    find_if_changes(0);
}

devtree_node* child(devtree_node* root, const char* name) { return devtree_getchild(root, name); }

// Every test starts from reset globals, so the first cycle brings both counters to 1 and the
// expected values follow from there. Once a second tree has been cycled, the nodes of the first
// are released, so a test may only look at pointers into the latest tree.
class Refresh : public ::testing::Test {
protected:
    void SetUp() override {
        hash_reset();
        devtree_reset();
        cycle_reset();
        platform_data_changed = 0;
        clear_log();
    }
    // Nodes are freed through the table and not by walking a tree. The null check covers a test
    // that never created the table.
    void TearDown() override {
        // The name table owns the latest tree's nodes.
        if (node_byname) h_destroy(node_byname, free_devtree_node_release);
        hash_reset();
        devtree_reset();
    }
    std::pair<int, int> counters() {
        // Starting at -1, a value no test expects, makes a counter that was never written show up
        // as a mismatch.
        int model = -1, config = -1;
        get_prom_changed_value(&model, 0);
        get_prom_changed_value(&config, 1);
        return {model, config};
    }
};

TEST_F(Refresh, FirstCycleMarksEverythingNewAndCountsOnce) {
    devtree_node* root = tree({{"a", {}}, {"b", {}}});
    cycle(root);
    EXPECT_EQ(counters(), std::make_pair(1, 1));
    // Three new nodes are the root, "a" and "b".
    EXPECT_EQ(newnodes, 3);
    for (devtree_node* n : {root, child(root, "a"), child(root, "b")})
        EXPECT_EQ(n->dt_flags & (DT_NEW | DT_SEEN | DT_CHANGED), DT_NEW | DT_SEEN | DT_CHANGED);
    EXPECT_EQ(h_entries(node_byname), 3);
}

TEST_F(Refresh, UnchangedTreeMovesNothingAndReplacesTheOldNodes) {
    cycle(tree({{"a", {{"x", "1"}}}}));
    devtree_node* root = tree({{"a", {{"x", "1"}}}});
    cycle(root);
    // Both counters still hold the 1 from the first cycle; the second adds nothing.
    EXPECT_EQ(counters(), std::make_pair(1, 1));
    EXPECT_EQ(child(root, "a")->dt_flags, DT_SEEN);
    EXPECT_EQ(h_lookup(node_byname, "a"), child(root, "a"));  // the old node was released
}

TEST_F(Refresh, VanishedNodeIsFreedAndBothCountersGrow) {
    cycle(tree({{"a", {}}, {"b", {}}}));
    devtree_node* root = tree({{"a", {}}});
    cycle(root);
    EXPECT_EQ(counters(), std::make_pair(2, 2));
    EXPECT_EQ(h_entries(node_byname), 2);
    EXPECT_EQ(h_lookup(node_byname, "b"), nullptr);
    EXPECT_EQ(node_removed, 0);  // counted and cleared
}

// Both trees have three nodes, so comparing totals alone would miss that "b" went and "c" came.
// The two events together move each counter by one step, from 1 to 2.
TEST_F(Refresh, NodeGoneAndAnotherNewWithSameCountStillRemoves) {
    cycle(tree({{"a", {}}, {"b", {}}}));
    devtree_node* root = tree({{"a", {}}, {"c", {}}});
    cycle(root);
    EXPECT_EQ(counters(), std::make_pair(2, 2));
    EXPECT_EQ(h_lookup(node_byname, "b"), nullptr);
    EXPECT_EQ(h_lookup(node_byname, "c"), child(root, "c"));
    EXPECT_EQ(child(root, "c")->dt_flags, DT_NEW | DT_SEEN | DT_CHANGED);
    EXPECT_EQ(child(root, "a")->dt_flags, DT_SEEN);
    // The root existed before, so it is not new, but a change among its children marks it as
    // changed.
    EXPECT_EQ(root->dt_flags, DT_SEEN | DT_CHANGED);
}

// The node set stays the same, so the second counter stays at 1 while the first goes from 1 to 2.
// The change also marks the parent, but not the sibling "b".
TEST_F(Refresh, ChangedValueMovesTheModelCounterOnly) {
    cycle(tree({{"dimm(0.0.1)", {{"size", "256"}}}, {"b", {}}}));
    devtree_node* root = tree({{"dimm(0.0.1)", {{"size", "512"}}}, {"b", {}}});
    cycle(root);
    EXPECT_EQ(counters(), std::make_pair(2, 1));
    devtree_node* d = child(root, "dimm(0.0.1)");
    EXPECT_EQ(d->dt_flags, DT_SEEN | DT_VALUES_CHANGED | DT_CHANGED);
    EXPECT_EQ(d->dt_props->p_flags & PROP_CHANGED, PROP_CHANGED);
    EXPECT_EQ(root->dt_flags, DT_SEEN | DT_CHANGED);
    EXPECT_EQ(child(root, "b")->dt_flags, DT_SEEN);
    EXPECT_EQ(platform_data_changed, 2);
    EXPECT_EQ(propval_changed, 1);
    EXPECT_EQ(propname_changed, 0);
}

// The value of "x" is the same in both trees, so the added "y" must raise the names flag without
// the values flag.
TEST_F(Refresh, ChangedNamesAreFlagged) {
    cycle(tree({{"a", {{"x", "1"}}}}));
    devtree_node* root = tree({{"a", {{"x", "1"}, {"y", "2"}}}});
    cycle(root);
    EXPECT_EQ(child(root, "a")->dt_flags, DT_SEEN | DT_NAMES_CHANGED | DT_CHANGED);
    EXPECT_EQ(propname_changed, 1);
    EXPECT_EQ(counters(), std::make_pair(2, 1));
}

// All three properties differ between the two trees, yet the root must end with DT_SEEN alone.
TEST_F(Refresh, TimestampAndSampleNumberAloneMoveNothing) {
    cycle(tree({}, {{"timestamp", "Mon"}, {"sample#", "0"}, {"timestamp_raw", "1"}}));
    devtree_node* root = tree({}, {{"timestamp", "Tue"}, {"sample#", "1"}, {"timestamp_raw", "2"}});
    cycle(root);
    EXPECT_EQ(counters(), std::make_pair(1, 1));
    EXPECT_EQ(root->dt_flags, DT_SEEN);
}

// The words are set before the first cycle, and the second tree is built without them. One
// property value changes from 2 to 3 in between, so the carry-over must hold for a changed node
// too.
TEST_F(Refresh, ReservedWordsAreCarriedOver) {
    devtree_node* first = tree({{"a", {{"x", "1"}, {"y", "2"}}}});
    child(first, "a")->dt_reserved = 7;
    child(first, "a")->dt_props->p_next->p_reserved = 9;
    cycle(first);
    devtree_node* root = tree({{"a", {{"x", "1"}, {"y", "3"}}}});
    cycle(root);
    EXPECT_EQ(child(root, "a")->dt_reserved, 7);
    EXPECT_EQ(child(root, "a")->dt_props->p_next->p_reserved, 9);
}

TEST_F(Refresh, DuplicateKeyInOneTreeEndsTheCycleWithoutFreeingEither) {
    cycle(tree({{"a", {}}}));
    devtree_node* root = tree({{"a", {}}, {"a", {}}});
    try {
        cycle(root);
        FAIL() << "the count check must fail";
    } catch (const fatal_error&) {
    }
    EXPECT_EQ(log_text(),
              "Assertion failed [h_entries(node_byname) == total_node_cnt], cr, line 267\n");
    // Both nodes of the current tree are still alive (the sanitizer build checks it).
    int alive = 0;
    for (devtree_node* n = root->dt_child; n; n = n->dt_next) alive += n->dt_name == "a";
    EXPECT_EQ(alive, 2);
    // The table holds one of them; the other belongs to the tree only.
    devtree_node* other =
        h_lookup(node_byname, "a") == root->dt_child ? root->dt_child->dt_next : root->dt_child;
    // TearDown frees only what the table holds, so the node outside it has to be released here or
    // it would leak.
    remove_devtree(other);
}

}  // namespace
