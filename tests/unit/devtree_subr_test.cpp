// Nodes and properties of the merged tree: linking, sorting, comparing, freeing, listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control/diag.h"
#include "core/devtree_subr.h"
#include "core/hash.h"
#include "log_capture.h"

namespace {

using prop_list = std::vector<std::pair<std::string, std::string>>;

// A node whose properties are in the given order.
devtree_node* node(const char* name, const prop_list& props = {}) {
    // Allocated by new_devtree_node, so a test hands the result to own() or links it under a node
    // that is already owned; otherwise nothing frees it.
    devtree_node* n = new_devtree_node(name);
    // Appending keeps the caller's order, since devtree_addprop would put each new name at the
    // head and reverse the list. A repeated name would replace the earlier value instead of adding
    // a second property, except for the empty name, which never matches.
    for (const auto& [k, v] : props) devtree_addprop_append(n, k.c_str(), v.c_str());
    return n;
}

// A parent with children in the given order, counted as the tree builder counts them.
devtree_node* family(const char* parent, const std::vector<const char*>& children) {
    devtree_node* p = node(parent);
    // insert_devtree_node puts each child first, so the names are walked backwards: for a, b, c it
    // inserts c, then b, then a, and the list reads a, b, c.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        insert_devtree_node(p, nullptr, *it);
        // insert_devtree_node leaves the count alone, and sort_devtree_ll asserts that a parent
        // with several children has a count above 1.
        p->dt_childcnt++;
    }
    return p;
}

// The children's names in list order; checks every link on the way.
std::vector<std::string> children(const devtree_node* p) {
    std::vector<std::string> names;
    // Starts as null because the first child must have no back link; after that it trails c by one
    // node, so a stale dt_prev shows up under the name of the node that holds it.
    const devtree_node* prev = nullptr;
    for (const devtree_node* c = p->dt_child; c; prev = c, c = c->dt_next) {
        EXPECT_EQ(c->dt_prev, prev) << c->dt_name;
        EXPECT_EQ(c->dt_parent, p) << c->dt_name;
        names.push_back(c->dt_name);
    }
    return names;
}

std::vector<std::string> prop_names(const devtree_node* n) {
    std::vector<std::string> names;
    for (const devtree_prop* p = n->dt_props; p; p = p->p_next) names.push_back(p->p_name);
    return names;
}

std::string listing(const std::function<void(std::FILE*)>& print) {
    char* buf = nullptr;
    std::size_t size = 0;
    // open_memstream sets buf and size only on a flush or close, so they must not be read until
    // fclose has run. The buffer is then the caller's to free.
    std::FILE* out = open_memstream(&buf, &size);
    print(out);
    std::fclose(out);
    // Built from the explicit size, so the text compared is just what print wrote.
    std::string text(buf, size);
    std::free(buf);
    return text;
}

class DevtreeSubr : public ::testing::Test {
protected:
    void SetUp() override {
        // progname is a global that appears in assertion reports. It is fixed to a known value for
        // the test and put back in TearDown, so that other tests in the same program see their
        // own.
        saved_progname_ = progname;
        progname = "tallydzephr1D";
        devtree_reset();
        clear_log();
    }
    void TearDown() override {
        // Frees by root: descendants and following siblings go along with the node. A node must
        // therefore not be owned twice, nor be owned while it hangs under another owned node.
        for (devtree_node* r : owned_) free_devtree(r);
        // Catches a table that a test left behind. A test that destroys the table itself must also
        // null node_byname, or it would be destroyed twice.
        if (node_byname) h_destroy(node_byname, nullptr);
        devtree_reset();
        progname = saved_progname_;
    }
    devtree_node* own(devtree_node* root) {
        // Registering at creation means the tree is freed even when an ASSERT leaves the test
        // early. The root is returned so the call can wrap the expression that builds it.
        owned_.push_back(root);
        return root;
    }
    // The call must stop with the assertion report of `condition` at `line`.
    void expect_assertion(const std::function<void()>& call, const char* condition, int line) {
        // Drops earlier records so that the count below covers this call alone.
        clear_log();
        EXPECT_THROW(call(), fatal_error);
        // Must be an ASSERT: with an empty log, logged()[0] below would read past the end. It
        // returns from this helper only, and the calling test goes on.
        ASSERT_EQ(logged().size(), 1u);
        EXPECT_EQ(logged()[0].level, "error");
        // Both the condition and the position are compared as literal text, so changing an
        // assertion's wording or moving it in devtree_subr means changing the arguments in these
        // tests too.
        EXPECT_EQ(logged()[0].text, std::string("tallydzephr1D: Assertion failed [") + condition +
                                        "], devtree_subr, line " + std::to_string(line) + "\n");
    }

private:
    std::vector<devtree_node*> owned_;
    std::string saved_progname_;
};

// ---- Properties ----

TEST_F(DevtreeSubr, AddPropReplacesInPlaceKeepingFlags) {
    devtree_node* n = own(node("n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    devtree_prop* b = devtree_getprop(n, "b");
    b->p_flags = PROP_CHANGED;
    b->p_reserved = 7;
    // Getting the same pointer back shows that the existing property was updated, not swapped for
    // a new one; pointers that callers hold to it stay valid.
    EXPECT_EQ(devtree_addprop(n, "b", "9"), b);
    EXPECT_EQ(b->p_value, "9");
    EXPECT_EQ(b->p_flags, PROP_CHANGED);
    EXPECT_EQ(b->p_reserved, 7);
    EXPECT_EQ(prop_names(n), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(n->dt_propcnt, 3u);
}

TEST_F(DevtreeSubr, AddPropNewGoesToHeadAppendToEnd) {
    devtree_node* n = own(node("n", {{"a", "1"}}));
    devtree_prop* head = devtree_addprop(n, "z", "26");
    EXPECT_EQ(n->dt_props, head);
    devtree_prop* tail = devtree_addprop_append(n, "y", "25");
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->p_next, nullptr);
    EXPECT_EQ(prop_names(n), (std::vector<std::string>{"z", "a", "y"}));
    EXPECT_EQ(n->dt_propcnt, 3u);
    // The list is z, a, y here, so a is the second property. Appending an existing name replaces
    // the value where it stands and does not move it to the end.
    EXPECT_EQ(devtree_addprop_append(n, "a", "one"), n->dt_props->p_next);
    EXPECT_EQ(*devtree_getval(n, "a"), "one");
    EXPECT_EQ(n->dt_propcnt, 3u);
}

TEST_F(DevtreeSubr, AddPropNullNameOrValueDoesNothing) {
    struct {
        const char* name;
        const char* value;
    } cases[] = {{nullptr, "v"}, {"a", nullptr}, {nullptr, nullptr}};
    devtree_node* n = own(node("n", {{"a", "1"}}));
    for (const auto& c : cases) {
        // The middle case names a property that exists: a null value neither clears nor removes
        // it, as the checks after the loop confirm.
        EXPECT_EQ(devtree_addprop(n, c.name, c.value), nullptr);
        EXPECT_EQ(devtree_addprop_append(n, c.name, c.value), nullptr);
    }
    EXPECT_EQ(prop_names(n), std::vector<std::string>{"a"});
    EXPECT_EQ(*devtree_getval(n, "a"), "1");
    EXPECT_EQ(n->dt_propcnt, 1u);
}

TEST_F(DevtreeSubr, NamelessPropertyNeverMatches) {
    devtree_node* n = own(node("n", {{"", "x"}}));
    EXPECT_EQ(devtree_getprop(n, ""), nullptr);
    // Since an empty name matches nothing, the add finds no property to replace and puts a second
    // nameless one at the head, ahead of the one holding x.
    devtree_prop* added = devtree_addprop(n, "", "y");
    EXPECT_EQ(n->dt_props, added);
    EXPECT_EQ(n->dt_propcnt, 2u);
    EXPECT_EQ(added->p_next->p_value, "x");
}

TEST_F(DevtreeSubr, GetPropNullArgumentsGiveNull) {
    devtree_node* n = own(node("n", {{"a", "1"}}));
    EXPECT_EQ(devtree_getprop(nullptr, "a"), nullptr);
    EXPECT_EQ(devtree_getprop(n, nullptr), nullptr);
    EXPECT_EQ(devtree_getprop(n, "b"), nullptr);
}

TEST_F(DevtreeSubr, LookupsTellApartNamesAlikeInLengthAndEnds) {
    // Pairs alike in their first or last bytes, most of one length; the last pair shares its
    // length and its first and last eight bytes, so only the middle tells them apart.
    const char* const pairs[][2] = {
        {"a", "b"},
        {"ab", "ba"},
        {"abc", "acb"},
        {"abcd", "abdc"},
        {"abcdefg", "abcdefh"},
        {"abcdefgh", "bbcdefgh"},
        {"compatible0", "compatible1"},
        {"abcdefgh12345678", "abcdefgh1234567"},
        {"abcdefgh-X-12345678", "abcdefgh-Y-12345678"},
    };
    std::vector<std::string> names;
    for (const auto& pair : pairs) names.insert(names.end(), {pair[0], pair[1]});
    devtree_node* n = own(node("n"));
    // The value is the name's index, so a lookup that lands on the wrong property gives itself
    // away by its number. Nine pairs make 18 names, 0 to 17.
    for (std::size_t i = 0; i < names.size(); i++)
        devtree_addprop(n, names[i].c_str(), std::to_string(i));
    ASSERT_EQ(n->dt_propcnt, names.size());
    // Replace every second value and remove every third property: each lookup still finds
    // its own property or none, and names built at run time match literal ones.
    for (std::size_t i = 0; i < names.size(); i += 2)
        devtree_addprop(n, names[i].c_str(), "r" + std::to_string(i));
    // Removes indexes 0, 3, 6, 9, 12 and 15, which leaves 12 properties. Some of these have a
    // partner that stays, such as compatible0 at 12 and compatible1 at 13, so a removal that
    // confused the two would be noticed.
    for (std::size_t i = 0; i < names.size(); i += 3) devtree_delpropn(n, names[i].c_str());
    std::size_t left = 0;
    for (std::size_t i = 0; i < names.size(); i++) {
        const devtree_prop* p = devtree_getprop(n, names[i].c_str());
        if (i % 3 == 0) {
            EXPECT_EQ(p, nullptr) << names[i];
            continue;
        }
        left++;
        ASSERT_NE(p, nullptr) << names[i];
        EXPECT_EQ(p->p_name, names[i]);
        // Even indexes were replaced and carry the r, odd ones keep the plain number: 4 gives r4
        // and 7 gives 7.
        EXPECT_EQ(p->p_value, (i % 2 ? "" : "r") + std::to_string(i)) << names[i];
    }
    EXPECT_EQ(n->dt_propcnt, left);
    // Index 17 is odd and not a multiple of 3, so it was neither replaced nor removed. The same
    // holds for 13 below.
    EXPECT_EQ(devtree_getprop(n, "abcdefgh-Y-12345678")->p_value, "17");
    EXPECT_EQ(devtree_getprop(n, "compatible1")->p_value, "13");
    // This name was never added, but shares its length and both ends with two that were.
    EXPECT_EQ(devtree_getprop(n, "abcdefgh-Z-12345678"), nullptr);
    // Removed names come back when added again.
    for (std::size_t i = 0; i < names.size(); i += 3) {
        devtree_addprop(n, names[i].c_str(), "again");
        ASSERT_NE(devtree_getprop(n, names[i].c_str()), nullptr) << names[i];
        EXPECT_EQ(devtree_getprop(n, names[i].c_str())->p_value, "again") << names[i];
    }
    EXPECT_EQ(n->dt_propcnt, names.size());
    // Copies keep what the lookups need.
    devtree_node* copy = own(node("copy"));
    copy_props(n, copy);
    // Starting at 1 in steps of 3 visits names that were never removed, and takes turns between
    // original values (1, 7, 13) and replaced ones (4, 10, 16).
    for (std::size_t i = 1; i < names.size(); i += 3)
        EXPECT_EQ(devtree_getprop(copy, names[i].c_str())->p_value,
                  devtree_getprop(n, names[i].c_str())->p_value)
            << names[i];
}

TEST_F(DevtreeSubr, DeleteByIdentityAndByName) {
    struct {
        const char* what;
        // Takes the node under test and a second, unrelated node; only the foreign case uses the
        // second.
        std::function<void(devtree_node*, devtree_node*)> del;
        std::vector<std::string> left;
    } cases[] = {
        {"delprop middle",
         [](devtree_node* n, devtree_node*) { devtree_delprop(n, devtree_getprop(n, "b")); },
         {"a", "c"}},
        {"delprop head",
         [](devtree_node* n, devtree_node*) { devtree_delprop(n, n->dt_props); },
         {"b", "c"}},
        {"delprop foreign",
         [](devtree_node* n, devtree_node* o) { devtree_delprop(n, devtree_getprop(o, "b")); },
         {"a", "b", "c"}},
        {"delpropn last",
         [](devtree_node* n, devtree_node*) { devtree_delpropn(n, "c"); },
         {"a", "b"}},
        {"delpropn absent",
         [](devtree_node* n, devtree_node*) { devtree_delpropn(n, "d"); },
         {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        // Fresh nodes for each case, because the deletion changes them.
        devtree_node* n = own(node("n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}));
        // Has a property equal in name and value to one of n's. In the foreign case delprop is
        // given this one and must remove nothing from n, which shows that it matches by address
        // and not by content.
        devtree_node* other = own(node("o", {{"b", "2"}}));
        c.del(n, other);
        EXPECT_EQ(prop_names(n), c.left) << c.what;
        EXPECT_EQ(n->dt_propcnt, c.left.size()) << c.what;
        // Checked after each case: a property passed through the wrong node must stay linked in
        // its own.
        EXPECT_EQ(prop_names(other), std::vector<std::string>{"b"}) << c.what;
    }
}

TEST_F(DevtreeSubr, CopyPropsAddsEachInListOrder) {
    devtree_node* from = own(node("f", {{"x", "1"}, {"y", "2"}}));
    devtree_node* to = own(node("t", {{"y", "old"}}));
    EXPECT_EQ(copy_props(from, to), to);
    // x is new, so it lands at the head; y is replaced where it was.
    EXPECT_EQ(prop_names(to), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(*devtree_getval(to, "y"), "2");
    EXPECT_EQ(to->dt_propcnt, 2u);
    // A null on either side makes the call do nothing; the list below is unchanged.
    copy_props(nullptr, to);
    copy_props(from, nullptr);
    EXPECT_EQ(prop_names(to), (std::vector<std::string>{"x", "y"}));
}

TEST_F(DevtreeSubr, ChangeStatusAddsOrReplaces) {
    devtree_node* n = own(node("n", {{"a", "1"}}));
    // No status property exists yet, so it is added at the head; the second call finds it and
    // replaces the value, which is why the count stops at 2.
    change_status(n, "ok");
    EXPECT_EQ(prop_names(n), (std::vector<std::string>{"status", "a"}));
    change_status(n, "failed");
    EXPECT_EQ(*devtree_getval(n, "status"), "failed");
    EXPECT_EQ(n->dt_propcnt, 2u);
}

TEST_F(DevtreeSubr, SysmeterDataGoToHeadAndAreFreedWithNode) {
    devtree_node* n = own(node("n"));
    add_sysmeter_datum(n, "temp", "cpu", 40);
    // New data go in front, so fan, added second, is read first and temp ends the chain.
    add_sysmeter_datum(n, "fan", "rear", 3);
    ASSERT_NE(n->dt_sysmeter, nullptr);
    EXPECT_EQ(n->dt_sysmeter->sm_name, "fan");
    EXPECT_EQ(n->dt_sysmeter->sm_text, "rear");
    EXPECT_EQ(n->dt_sysmeter->sm_value, 3);
    ASSERT_NE(n->dt_sysmeter->sm_next, nullptr);
    EXPECT_EQ(n->dt_sysmeter->sm_next->sm_name, "temp");
    EXPECT_EQ(n->dt_sysmeter->sm_next->sm_next, nullptr);
}

// ---- Comparing with the previous cycle ----

struct compare_case {
    const char* what;
    // Only the old node's name varies between cases. The new node is always called new, so the led
    // cases show that the exemption follows the old node's name.
    const char* old_name;
    prop_list old_props;
    prop_list new_props;
    // Copied to the global ailmode. When set, the differences that are otherwise ignored
    // (timestamps, sample#, led nodes) count as changes.
    int ail;
    // A sum of two bits: 8 when a value changed, 4 when the lists differ in their names or length,
    // 12 for both.
    int result;
    std::vector<std::string> flagged;  // new node's properties marked PROP_CHANGED
};

TEST_F(DevtreeSubr, CompareProplistsRules) {
    // The lists are walked in step and the walk ends at the first pair of differing names. In
    // "later name differs", a changed from 1 to 2 and gives 8 and a flag, then c against b gives 4
    // and stops, so d's change goes unflagged and the result is 12. In "first name differs" the
    // walk stops at once, so c's change does not add 8. Lists should therefore be sorted alike
    // before comparing.
    const compare_case cases[] = {
        {"equal", "n", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}, 0, 0, {}},
        {"both empty", "n", {}, {}, 0, 0, {}},
        {"value", "n", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "3"}}, 0, 8, {"b"}},
        {"timestamp", "n", {{"fan-timestamp", "1"}}, {{"fan-timestamp", "2"}}, 0, 0, {}},
        {"timestamp ail",
         "n",
         {{"fan-timestamp", "1"}},
         {{"fan-timestamp", "2"}},
         1,
         8,
         {"fan-timestamp"}},
        {"sample#", "n", {{"sample#", "1"}}, {{"sample#", "2"}}, 0, 0, {}},
        {"sample# ail", "n", {{"sample#", "1"}}, {{"sample#", "2"}}, 1, 8, {"sample#"}},
        {"sample#s", "n", {{"sample#s", "1"}}, {{"sample#s", "2"}}, 0, 8, {"sample#s"}},
        {"led", "led(1)", {{"color", "red"}}, {{"color", "green"}}, 0, 0, {}},
        {"led ail", "led(1)", {{"color", "red"}}, {{"color", "green"}}, 1, 8, {"color"}},
        {"xled", "xled", {{"color", "red"}}, {{"color", "green"}}, 0, 8, {"color"}},
        {"extra new", "n", {{"a", "1"}}, {{"a", "1"}, {"b", "2"}}, 0, 4, {}},
        {"extra old", "n", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}}, 0, 4, {}},
        {"value and extra", "n", {{"a", "1"}}, {{"a", "2"}, {"b", "2"}}, 0, 12, {"a"}},
        {"first name differs", "n", {{"a", "1"}, {"c", "1"}}, {{"b", "1"}, {"c", "2"}}, 0, 4, {}},
        {"later name differs",
         "n",
         {{"a", "1"}, {"c", "1"}, {"d", "1"}},
         {{"a", "2"}, {"b", "1"}, {"d", "2"}},
         0,
         12,
         {"a"}},
        {"nameless", "n", {{"", "1"}}, {{"", "1"}}, 0, 4, {}},
        {"names alike but for the middle",
         "n",
         {{"abcdefgh-X-12345678", "1"}},
         {{"abcdefgh-Y-12345678", "1"}},
         0,
         4,
         {}},
    };
    for (const auto& c : cases) {
        // Set for every case, because it is a global and would otherwise carry over from the case
        // before.
        ailmode = c.ail;
        devtree_node* o = own(node(c.old_name, c.old_props));
        devtree_node* n = own(node("new", c.new_props));
        EXPECT_EQ(compare_prop_lists(o, n), c.result) << c.what;
        std::vector<std::string> flagged;
        // Flags are read in list order, so c.flagged has to name the properties in that order too.
        for (const devtree_prop* p = n->dt_props; p; p = p->p_next)
            if (p->p_flags & PROP_CHANGED) flagged.push_back(p->p_name);
        EXPECT_EQ(flagged, c.flagged) << c.what;
        // The comparison marks the new list only; the old properties must come out with no flags.
        for (const devtree_prop* p = o->dt_props; p; p = p->p_next)
            EXPECT_EQ(p->p_flags, 0) << c.what << ": old " << p->p_name;
    }
}

TEST_F(DevtreeSubr, CompareSameListIsUnchanged) {
    // A nameless property would count as a name change if the lists were walked.
    devtree_node* a = own(node("a", {{"", "1"}}));
    devtree_node b;  // shares a's list for the comparison only
    // The same list pointer on both sides is what lets the call return 0 early. b is a local that
    // is not passed to own(), so the list is freed once, through a.
    b.dt_props = a->dt_props;
    EXPECT_EQ(compare_prop_lists(a, &b), 0);
    EXPECT_EQ(a->dt_props->p_flags, 0);
}

// ---- Linking ----

TEST_F(DevtreeSubr, InsertPutsNewNodeFirst) {
    devtree_node* p = own(node("p"));
    p->dt_level = 2;
    devtree_node* first = insert_devtree_node(p, nullptr, "first");
    devtree_node* given = node("second");
    // When a node is supplied it is linked as it is and the name argument has no effect, hence the
    // same pointer and the name second in the list below.
    EXPECT_EQ(insert_devtree_node(p, given, "ignored"), given);
    EXPECT_EQ(children(p), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(given->dt_next, first);
    // A child's level is its parent's plus one, set while linking: 2 gives 3. The parent's level
    // must be right before children are inserted.
    EXPECT_EQ(first->dt_level, 3);
    EXPECT_EQ(given->dt_level, 3);
    // Inserting neither counts the child nor fills in its path name; both are left to the caller.
    EXPECT_EQ(p->dt_childcnt, 0u);
    EXPECT_FALSE(first->dt_pathname.has_value());
}

TEST_F(DevtreeSubr, InsertAssertions) {
    devtree_node* p = own(node("p"));
    // The parent is checked before the name. The name is required only when no node is given, as
    // in the second call, where the function would have to create one.
    expect_assertion([] { insert_devtree_node(nullptr, nullptr, "x"); }, "parent", 345);
    expect_assertion([p] { insert_devtree_node(p, nullptr, nullptr); }, "name", 348);
    // The failed call must not leave a half-linked child behind.
    EXPECT_EQ(p->dt_child, nullptr);
}

TEST_F(DevtreeSubr, RemoveDevtreeUnlinksAndKeepsCount) {
    struct {
        int index;
        std::vector<std::string> left;
    } cases[] = {{0, {"b", "c"}}, {1, {"a", "c"}}, {2, {"a", "b"}}};
    for (const auto& c : cases) {
        devtree_node* p = own(family("p", {"a", "b", "c"}));
        devtree_node* victim = p->dt_child;
        for (int i = 0; i < c.index; i++) victim = victim->dt_next;
        // Gives the victim a subtree of its own, which must be freed with it and not move up to p.
        insert_devtree_node(victim, nullptr, "grandchild");  // goes with it
        EXPECT_EQ(remove_devtree(victim), nullptr);
        EXPECT_EQ(children(p), c.left) << c.index;
        EXPECT_EQ(p->dt_child->dt_next->dt_next, nullptr) << c.index;
        // Removal does not lower the count, so after it dt_childcnt can be larger than the real
        // number of children; code that needs the exact number has to walk the list or adjust the
        // count itself.
        EXPECT_EQ(p->dt_childcnt, 3u) << c.index;
    }
    EXPECT_EQ(remove_devtree(nullptr), nullptr);
}

TEST_F(DevtreeSubr, RemoveNodeSplicesChildrenInPlace) {
    struct {
        int index;
        std::vector<std::string> result;
    } cases[] = {
        {0, {"x1", "x2", "b", "c"}},
        {1, {"a", "x1", "x2", "c"}},
        {2, {"a", "b", "x1", "x2"}},
    };
    for (const auto& c : cases) {
        devtree_node* p = own(family("p", {"a", "b", "c"}));
        devtree_node* victim = p->dt_child;
        for (int i = 0; i < c.index; i++) victim = victim->dt_next;
        // Inserted in reverse, since each goes to the front: the victim's children read x1, x2.
        // Its dt_childcnt is still 0, so the splice has to follow the links and not the count.
        insert_devtree_node(victim, nullptr, "x2");
        insert_devtree_node(victim, nullptr, "x1");
        // The children take the victim's place in order. For index 1, b goes from a, b, c and the
        // result is a, x1, x2, c. Pointers to the victim are dead after this.
        EXPECT_EQ(remove_devtree_node(victim), nullptr);
        EXPECT_EQ(children(p), c.result) << c.index;  // checks parents and back links
        const devtree_node* last = p->dt_child;
        while (last->dt_next) last = last->dt_next;
        EXPECT_EQ(last->dt_name, c.result.back()) << c.index;
    }
}

TEST_F(DevtreeSubr, RemoveNodeWithoutChildrenRemovesIt) {
    devtree_node* p = own(family("p", {"a", "b"}));
    // With nothing to splice in, the neighbours are joined directly and the parent's first-child
    // link moves on to b.
    remove_devtree_node(p->dt_child);
    EXPECT_EQ(children(p), std::vector<std::string>{"b"});
}

TEST_F(DevtreeSubr, GetChildFindsFirstByName) {
    devtree_node* p = own(family("p", {"", "disk", "disk"}));
    // The first child has an empty name, so this is the earlier of the two disks and the one a
    // search by name must return.
    devtree_node* second = p->dt_child->dt_next;
    EXPECT_EQ(devtree_getchild(p, "disk"), second);
    // A child with an empty name does exist, yet the empty name matches nothing, just as with
    // properties.
    EXPECT_EQ(devtree_getchild(p, ""), nullptr);
    EXPECT_EQ(devtree_getchild(p, "tape"), nullptr);
    EXPECT_EQ(devtree_getchild(nullptr, "disk"), nullptr);
}

TEST_F(DevtreeSubr, MakeNodePathname) {
    devtree_node* root = own(node("system"));
    // A node without a parent has its bare name as path.
    EXPECT_EQ(make_nodepathname(root), "system");
    devtree_node* board = insert_devtree_node(root, nullptr, "system-board(0)");
    // Set by hand because inserting leaves it unset. The path of a child is the parent's stored
    // path, a dot and the child's name, so parents need their path before their children ask for
    // one.
    board->dt_pathname = "system.system-board(0)";
    devtree_node* cpu = insert_devtree_node(board, nullptr, "cpu-unit(0)");
    EXPECT_EQ(make_nodepathname(cpu), "system.system-board(0).cpu-unit(0)");
    // No 4096-byte ceiling.
    board->dt_pathname = std::string(5000, 'p');
    // The result follows the replaced path of the board, which shows that it is read from the
    // parent and not rebuilt from the root.
    EXPECT_EQ(make_nodepathname(cpu), std::string(5000, 'p') + ".cpu-unit(0)");
}

TEST_F(DevtreeSubr, MarkDownCoversSubtreeAndFollowingSiblings) {
    devtree_node* p = own(family("p", {"a", "b", "c"}));
    devtree_node* b = p->dt_child->dt_next;
    devtree_node* bb = insert_devtree_node(b, nullptr, "bb");
    devtree_node* cc = insert_devtree_node(b->dt_next, nullptr, "cc");
    // Starting at b reaches bb below it, then the sibling c and cc below that. The earlier sibling
    // a and the parent stay unmarked, so marking from a first child covers its whole generation.
    EXPECT_EQ(mark_devtree(b, DT_IO_CHILD), b);
    EXPECT_EQ(p->dt_flags, 0);
    EXPECT_EQ(p->dt_child->dt_flags, 0);
    for (const devtree_node* n : {b, bb, b->dt_next, cc})
        EXPECT_EQ(n->dt_flags, DT_IO_CHILD) << n->dt_name;
}

TEST_F(DevtreeSubr, MarkUpCoversAncestorsOnly) {
    devtree_node* p = own(family("p", {"a", "b"}));
    devtree_node* a = p->dt_child;
    devtree_node* aa = insert_devtree_node(a, nullptr, "aa");
    devtree_node* aaa = insert_devtree_node(aa, nullptr, "aaa");
    // Set beforehand to show that marking adds bits and does not overwrite the ones already there.
    p->dt_flags = DT_NEW;
    // Marks aa itself, then a and p above it. The child aaa and a's sibling b are not on that path
    // and keep 0.
    mark_devtree_up(aa, DT_CHANGED);
    EXPECT_EQ(aa->dt_flags, DT_CHANGED);
    EXPECT_EQ(a->dt_flags, DT_CHANGED);
    EXPECT_EQ(p->dt_flags, DT_NEW | DT_CHANGED);
    EXPECT_EQ(aaa->dt_flags, 0);
    EXPECT_EQ(a->dt_next->dt_flags, 0);
}

// ---- Sorting ----

TEST_F(DevtreeSubr, SortSiblingsByNameOrder) {
    // Numbers inside names compare by value, so disk(2) comes before disk(10). A minus sign counts
    // with its number: x-2 goes before x-1, as -2 is below -1. An empty name sorts first.
    struct {
        std::vector<const char*> names;
        std::vector<std::string> sorted;
    } cases[] = {
        {{"disk(10)", "disk(2)", "disk(1)"}, {"disk(1)", "disk(2)", "disk(10)"}},
        {{"x-1", "x-2"}, {"x-2", "x-1"}},
        {{"b", "", "a"}, {"", "a", "b"}},
        {{"cpu-unit(10)", "cpu-unit(2)", "board", "cpu-unit(1)"},
         {"board", "cpu-unit(1)", "cpu-unit(2)", "cpu-unit(10)"}},
    };
    for (const auto& c : cases) {
        devtree_node* p = own(family("p", c.names));
        devtree_node* head = sort_devtree_ll(p->dt_child);
        // The returned head must also be the parent's first child; otherwise a walk from the
        // parent would begin mid-list and miss nodes.
        EXPECT_EQ(head, p->dt_child);
        EXPECT_EQ(children(p), c.sorted);
        EXPECT_EQ(head->dt_prev, nullptr);
    }
}

TEST_F(DevtreeSubr, SortSingleNodeIgnoresChildCount) {
    devtree_node* p = own(node("p"));
    devtree_node* only = insert_devtree_node(p, nullptr, "only");  // dt_childcnt stays 0
    // A list of one needs no sorting and returns before the count is checked, so a count of 0
    // raises no assertion here. The same goes for an empty list.
    EXPECT_EQ(sort_devtree_ll(only), only);
    EXPECT_EQ(sort_devtree_ll(nullptr), nullptr);
    EXPECT_TRUE(logged().empty());
}

TEST_F(DevtreeSubr, SortParentlessListRelinksItself) {
    // Siblings without a parent: no child count to check, no first-child link to set.
    devtree_node* c = node("c");
    devtree_node* a = node("a");
    devtree_node* b = node("b");
    c->dt_next = a;
    a->dt_prev = c;
    a->dt_next = b;
    b->dt_prev = a;
    // Ownership is taken after the sort because c ends up last: owning c would free only c and
    // leak a and b.
    devtree_node* head = own(sort_devtree_ll(c));  // freed with its following siblings
    ASSERT_EQ(head, a);
    EXPECT_EQ(a->dt_prev, nullptr);
    EXPECT_EQ(a->dt_next, b);
    EXPECT_EQ(b->dt_prev, a);
    EXPECT_EQ(b->dt_next, c);
    EXPECT_EQ(c->dt_prev, b);
    EXPECT_EQ(c->dt_next, nullptr);
    EXPECT_TRUE(logged().empty());
}

TEST_F(DevtreeSubr, SortAssertsOnTooSmallChildCount) {
    devtree_node* p = own(family("p", {"b", "a"}));
    // Two children with a count of 1 trip the check, which wants a count above 1 once the list has
    // a second node.
    p->dt_childcnt = 1;
    expect_assertion([p] { sort_devtree_ll(p->dt_child); }, "head->dt_parent->dt_childcnt > 1",
                     103);
    // The order and links are as before, so the check runs ahead of any relinking.
    EXPECT_EQ(children(p), (std::vector<std::string>{"b", "a"}));
}

TEST_F(DevtreeSubr, SortTakesWholeListWhenCountIsShort) {
    devtree_node* p = own(family("p", {"e", "d", "c", "b", "a"}));
    // Passes the check for more than 1 but is below the real five. Sorting only as many nodes as
    // counted would drop or misplace the remaining three.
    p->dt_childcnt = 2;
    sort_devtree_ll(p->dt_child);
    EXPECT_EQ(children(p), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(DevtreeSubr, SortedHeadCanBeRemoved) {
    // The new head used to sit mid-list: a stale back link would make the removal below
    // write into its old neighbour instead of the parent's first-child link.
    devtree_node* p = own(family("p", {"c", "a", "b"}));
    devtree_node* head = sort_devtree_ll(p->dt_child);
    ASSERT_EQ(head->dt_name, "a");
    ASSERT_EQ(head->dt_prev, nullptr);
    remove_devtree(head);
    EXPECT_EQ(children(p), (std::vector<std::string>{"b", "c"}));
}

TEST_F(DevtreeSubr, SortTreeSortsEveryLevel) {
    devtree_node* root = own(family("system", {"b", "a"}));
    devtree_node* b = root->dt_child;
    for (const char* n : {"b2", "b10", "b1"}) insert_devtree_node(b, nullptr, n);
    // The count check applies at each level that is sorted, so nodes filled by plain inserts need
    // their count set by hand.
    b->dt_childcnt = 3;
    devtree_node* b1 = b->dt_child;  // last inserted
    // Ends up as y, x, so this deepest level is out of order and really has to be sorted.
    for (const char* n : {"x", "y"}) insert_devtree_node(b1, nullptr, n);
    b1->dt_childcnt = 2;
    // Nodes are relinked and not recreated, so b and b1 can still be used below.
    EXPECT_EQ(sort_tree(root), root);
    EXPECT_EQ(children(root), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(children(b), (std::vector<std::string>{"b1", "b2", "b10"}));
    EXPECT_EQ(children(b1), (std::vector<std::string>{"x", "y"}));
}

TEST_F(DevtreeSubr, SortProps) {
    struct {
        prop_list props;
        // Covers a correct count, one that is short (2 for three properties, all of which must
        // still be sorted), and 0 for lists of one or none, where the count is not checked.
        unsigned count;  // forced dt_propcnt
        std::vector<std::string> sorted;
    } cases[] = {
        {{{"reg", "1"}, {"name(10)", "x"}, {"name(2)", "y"}}, 3, {"name(2)", "name(10)", "reg"}},
        {{{"c", "1"}, {"b", "1"}, {"a", "1"}}, 2, {"a", "b", "c"}},
        {{{"only", "1"}}, 0, {"only"}},
        {{}, 0, {}},
    };
    for (const auto& c : cases) {
        devtree_node* n = own(node("n", c.props));
        // Overrides the count that adding the properties has kept, so it must come after node().
        n->dt_propcnt = c.count;
        EXPECT_EQ(sort_props(n), n);
        EXPECT_EQ(prop_names(n), c.sorted);
    }
    EXPECT_TRUE(logged().empty());
}

TEST_F(DevtreeSubr, SortPropsAssertsOnTooSmallCount) {
    devtree_node* n = own(node("n", {{"b", "1"}, {"a", "2"}}));
    // One less than the real number, which fails the check for lists of two or more.
    n->dt_propcnt = 1;
    expect_assertion([n] { sort_props(n); }, "dnp->dt_propcnt > 1", 159);
}

// ---- Freeing and the name table ----

TEST_F(DevtreeSubr, FreeNodeAssertsOnNull) {
    expect_assertion([] { free_devtree_node(nullptr); }, "dnp", 285);
}

TEST_F(DevtreeSubr, CompareAssertsOnNull) {
    devtree_node* n = own(node("n"));
    // One condition guards both arguments, so a null on either side gives the same report.
    expect_assertion([n] { compare_prop_lists(nullptr, n); }, "dnp0 && dnp1", 378);
    expect_assertion([n] { compare_prop_lists(n, nullptr); }, "dnp0 && dnp1", 378);
}

TEST_F(DevtreeSubr, CreateNametableSizing) {
    struct {
        int nodes;
        // The sizes fit one and a half times the node count, rounded down and then made odd: 4
        // gives 6 and so 7, 10 gives 15, 11 gives 16 and so 17.
        unsigned buckets;
    } cases[] = {{1, 1}, {4, 7}, {10, 15}, {11, 17}};
    for (const auto& c : cases) {
        // The size comes from this global and not from the tree passed in, which has a single node
        // in each case.
        total_node_cnt = c.nodes;
        devtree_node* root = own(node("system"));
        EXPECT_EQ(create_nametable(root), root);
        htable* t = h_table_lookup(node_byname);
        ASSERT_NE(t, nullptr) << c.nodes;
        EXPECT_EQ(t->size, c.buckets) << c.nodes;
        // Creating the table does not enter the root; it starts empty.
        EXPECT_EQ(h_entries(node_byname), 0) << c.nodes;
        h_destroy(node_byname, nullptr);
        // Cleared by hand so that TearDown does not destroy the same table again.
        node_byname = nullptr;
    }
}

TEST_F(DevtreeSubr, CreateNametableAssertsWithoutNodes) {
    total_node_cnt = 0;
    expect_assertion([] { create_nametable(nullptr); }, "total_node_cnt > 0", 206);
    // The check fails before a table is made, so there is nothing to clean up.
    EXPECT_EQ(node_byname, nullptr);
}

TEST_F(DevtreeSubr, FreeDevtreeDataForgetsCycleRoots) {
    devtree_node* root = own(node("system"));
    rootp_cur = root;
    int token = 0;
    // The argument is passed straight back. The tree itself stays with own(), which frees it in
    // TearDown; freeing it here as well would release it twice.
    EXPECT_EQ(free_devtree_data(&token), &token);
    EXPECT_EQ(rootp_cur, nullptr);
    EXPECT_EQ(kdev_root_node, nullptr);
}

// ---- Listing ----

TEST_F(DevtreeSubr, PrintNodeWrapsBeyondColumn74) {
    const std::string v60(60, 'v');
    // In the "first prop wraps" case the value is 61 + 5 = 66 long, so the property takes 72
    // columns with its space, name, equals sign and quotes. From column 3 that ends at 75, one too
    // far, and it wraps although nothing else is on the line.
    const std::string v61(61, 'v');
    struct {
        const char* what;
        // Copied to fflg. In this form the depth is printed as a number in place of the leading
        // spaces, while a wrapped line is still indented by depth.
        int f;
        int depth;
        prop_list props;
        std::string text;
    } cases[] = {
        // "  n" is column 3; p=<60> adds 65 -> 68; q="ab" adds 7 -> 75: wraps to 2 + 8.
        {"wrap",
         0,
         2,
         {{"p", v60}, {"q", "ab"}, {"r", "s"}},
         "  n p=\"" + v60 + "\" \\\n\t   q=\"ab\" r=\"s\"\n"},
        // Ending exactly at 74 stays on the line.
        {"at 74", 0, 2, {{"p", v60}, {"q", "a"}}, "  n p=\"" + v60 + "\" q=\"a\"\n"},
        {"first prop wraps",
         0,
         2,
         {{"pp", v61 + "xxxxx"}},
         "  n \\\n\t   pp=\"" + v61 + "xxxxx\"\n"},
        // Depth 1 starts with an empty line; the f form counts the depth's digits.
        {"depth 1", 0, 1, {{"a", "b"}}, "\n n a=\"b\"\n"},
        {"f form", 1, 1, {{"a", "b"}}, "\n1 n a=\"b\"\n"},
        // "12 n" is column 4; p=<62> adds 67 -> 71; q="" adds 5 -> 76: wraps.
        {"f form wrap",
         1,
         12,
         {{"p", v61 + "v"}, {"q", ""}},
         "12 n p=\"" + v61 + "v\" \\\n\t" + std::string(12, ' ') + " q=\"\"\n"},
    };
    for (const auto& c : cases) {
        // A global, so it is set for every case and cleared again by the reset in TearDown.
        fflg = c.f;
        devtree_node* n = own(node("n", c.props));
        EXPECT_EQ(listing([&](std::FILE* out) { print_node(n, c.depth, out); }), c.text) << c.what;
    }
}

TEST_F(DevtreeSubr, PrintDevtreeDepthsAndChangedOnly) {
    devtree_node* root = own(family("sys", {"a", "b"}));
    insert_devtree_node(root->dt_child, nullptr, "aa");
    // Only b is marked; sys, a and aa keep no flags, which the second listing depends on.
    root->dt_child->dt_next->dt_flags = DT_CHANGED;
    // The depth passed in is the root's, and it grows by one per level. At 0 there is no indent or
    // empty line, at 1 an empty line comes first, and at 2 there is indent only.
    EXPECT_EQ(listing([&](std::FILE* out) { print_devtree(root, 0, out); }),
              "sys\n\n a\n  aa\n\n b\n");
    Cflg = 1;
    // With Cflg set, unmarked nodes are skipped but still descended into: sys is not printed, yet
    // its child b is, with its usual depth and empty line.
    EXPECT_EQ(listing([&](std::FILE* out) { print_devtree(root, 0, out); }), "\n b\n");
}

TEST_F(DevtreeSubr, ResetRestoresDefaults) {
    ailmode = Cflg = fflg = 1;
    total_node_cnt = 5;
    devtree_node* root = own(node("system"));
    rootp_cur = root;
    devtree_reset();
    EXPECT_EQ(rootp_cur, nullptr);
    EXPECT_EQ(total_node_cnt, 0);
    // Or-ing the three together gives 0 only if each of them is 0.
    EXPECT_EQ(ailmode | Cflg | fflg, 0);
    EXPECT_EQ(root->dt_name, "system");  // forgotten, not freed
}

}  // namespace
