// The cache built from small merged trees: I/O marking, table assignment, query records and
// walks, and the SNMP ordering of tables.
#include "output/cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "core/devtree_subr.h"
#include "domain_builder.h"
#include "library_reset.h"
#include "log_capture.h"
#include "platform/pdevinfo.h"
#include "platform/zephr1.h"

namespace {

using props = std::vector<std::pair<std::string, std::string>>;

// A tree written as nested braces, so that a test can show its whole input in one expression.
// Children are held by value, and build turns the description into real devtree nodes; the
// description is not needed after that.
struct N {
    N(std::string n, props pr = {}, std::vector<N> k = {}, int f = 0)
        : name(std::move(n)), p(std::move(pr)), kids(std::move(k)), flags(f) {}
    std::string name;
    props p;  // in list order
    std::vector<N> kids;
    // Copied to dt_flags before mark_io_nodes runs, so a case can hand the marking a node that is
    // already flagged, as MarksIoSubtrees does with DT_IO_BUS on "io-ctrl(0)".
    int flags;
};

// Recursive: without a parent it makes a root, otherwise it links the new node below the parent
// and then builds that node's own children. The caller gets the root and has to release the tree
// with free_devtree.
devtree_node* build(const N& n, devtree_node* parent = nullptr) {
    devtree_node* node = parent ? insert_devtree_node(parent, nullptr, n.name.c_str())
                                : new_devtree_node(n.name.c_str());
    node->dt_flags = n.flags;
    // Appending keeps the order of the description, which tests of property order compare against.
    for (const auto& [name, value] : n.p) devtree_addprop_append(node, name.c_str(), value.c_str());
    // insert_devtree_node puts a child first: insert the last one first.
    for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) build(*it, node);
    return node;
}

// Depth first along a sibling list: a node's subtree is searched before its next sibling, and the
// first exact name wins. A null list ends the recursion, so leaves need no special case.
devtree_node* find_tree(devtree_node* node, const std::string& name) {
    for (devtree_node* n = node; n; n = n->dt_next) {
        if (n->dt_name == name) return n;
        if (devtree_node* f = find_tree(n->dt_child, name)) return f;
    }
    return nullptr;
}

// Searches the tables in cache order and returns the first exact name, or null. The pointer is
// good only until the cache is released or rebuilt, so tests look a node up again after each
// rebuild.
cache_node* find_cached(const std::string& name) {
    for (cache_table* t = global_cache; t; t = t->next)
        for (cache_node* n = t->first; n; n = n->next)
            if (n->name == name) return n;
    return nullptr;
}

// The tables in the order of the global list, which AssignsTablesInFirstSeenOrder expects to be
// the order in which the tree walk first needed them.
std::vector<std::string> table_names() {
    std::vector<std::string> names;
    for (cache_table* t = global_cache; t; t = t->next) names.push_back(t->name);
    return names;
}

// The record names of one table in list order, that is, after any SNMP sort. A table that does not
// exist gives an empty list, just as one without nodes would.
std::vector<std::string> chain(const char* table) {
    std::vector<std::string> names;
    for (cache_table* t = global_cache; t; t = t->next)
        if (t->name == table)
            for (cache_node* n = t->first; n; n = n->next) names.push_back(n->name);
    return names;
}

// One query's return code with the elements it left. The defaulted comparison lets a test state a
// whole reply and compare it at once, so an extra or missing element fails as well as a wrong one.
struct reply {
    int rc;
    std::vector<std::string> elements;
    bool operator==(const reply&) const = default;
};

// Found by googletest through argument-dependent lookup; it makes a failed comparison of replies
// print the code and the quoted elements, so that an empty string can be told from a missing
// element.
void PrintTo(const reply& r, std::ostream* os) {
    *os << "rc " << r.rc << " {";
    for (const auto& e : r.elements) *os << " \"" << e << "\"";
    *os << " }";
}

// Runs a query and copies the first g_index elements out of the global reply, since the next query
// writes to the same place. The expected codes are 1 for a step of a walk, 0 for a single query
// and -1 when there is nothing to give.
reply query(const char* spec, int walk, const std::vector<const char*>& names = {}) {
    int rc = config_get_properties(a, spec, walk, static_cast<int>(names.size()), names.data());
    return {rc, std::vector<std::string>(a.begin(), a.begin() + g_index)};
}

// The last six fields of a record whose node has none of the properties shown there. The tests
// below place image_name in the first of them, pdistr in the second and view_points in the third.
const std::string six_nulls = "null:null:null:null:null:null";

// Starts each test with an empty cache, an empty log and the program name that the expected log
// lines begin with, and owns the tree that the cache was made from.
class Cache : public ::testing::Test {
protected:
    void SetUp() override {
        cache_reset();
        clear_log();
        progname = "tallydzephr1D";
    }
    // The cache goes before the tree, because cached properties refer to texts held by the tree's
    // nodes.
    void TearDown() override {
        cache_reset();
        free_devtree(root);
        progname.clear();
    }
    // Builds, marks and caches a tree. The marking has to come before cache_data because it adds
    // "node_hierarchy" properties to the tree, and the cache takes the properties it finds at that
    // moment.
    devtree_node* cache(const N& top) {
        root = build(top);
        mark_io_nodes(root, 0);
        cache_data(root);
        return root;
    }
    // Owned by the fixture. A test that replaces the tree frees this one and sets it to null
    // first, or TearDown would free it a second time. Tests that build no tree leave it null, so
    // free_devtree is called with null too.
    devtree_node* root = nullptr;
};

// Both names count only up to their first "(" or their end, and those parts must be equal in full.
// So "a(b" matches "a(c", as both are "a", while "cpu" does not match "cpu-unit" in either
// direction.
TEST(CacheTypes, EqNodeType) {
    struct {
        const char *table, *type;
        int match;
    } cases[] = {
        {"cpu-unit", "cpu-unit", 1},
        {"cpu-unit", "cpu-unit(3)", 1},
        {"cpu-unit", "cpu-unit2", 0},
        {"cpu", "cpu-unit", 0},
        {"cpu-unit", "cpu", 0},
        {"disk", "diskette", 0},
        {"a(", "a", 1},
        {"a(b", "a(c", 1},
        {"", "", 1},
        {"", "(x)", 1},
        {"x", "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eq_node_type(c.table, c.type), c.match) << c.table << " / " << c.type;
}

// The table name is the text before the first "(", so "a(b(c)" gives "a". The exception is
// "diskette", which is filed under "disk"; eq_node_type knows nothing of that and finds the two
// different, so table lookups need the name from here.
TEST(CacheTypes, DupNodeType) {
    struct {
        const char *type, *table;
    } cases[] = {
        {"cpu-unit(3)", "cpu-unit"},
        {"system", "system"},
        {"disk(2)", "disk"},
        {"diskette(0)", "disk"},
        {"disk_fan(1)", "disk_fan"},
        {"disk_backplane(0)", "disk_backplane"},
        {"a(b(c)", "a"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dup_node_type(c.type), c.table) << c.type;
}

// The top node of an I/O subtree gets DT_IO_BUS and no path; the nodes below it get DT_IO_CHILD
// and a dotted path that starts at that top node. The two names of 200 characters make a path of
// 10 + 1 + 200 + 1 + 200 = 412 characters, which must come back uncut.
TEST_F(Cache, MarksIoSubtrees) {
    const std::string l1(200, 'p'), l2(200, 'q');
    root = build({"system",
                  {},
                  {{"board(0)"},
                   {"sbus(1f)", {}, {{"esp(0)", {}, {{"sd(3)"}}}, {"pci(2)"}}},
                   {"io-ctrl(0)", {}, {{l1, {}, {{l2}}}}, DT_IO_BUS},
                   {"pci(5)"},
                   {"sbi(1)", {}, {{"x(0)"}}}}});
    mark_io_nodes(root, 0);
    struct {
        std::string name;
        int flags;
        std::string hierarchy;  // empty: no "node_hierarchy"
    } cases[] = {
        {"system", 0, ""},
        {"board(0)", 0, ""},
        {"sbus(1f)", DT_IO_BUS, ""},
        {"esp(0)", DT_IO_CHILD, "sbus(1f).esp(0)"},
        {"sd(3)", DT_IO_CHILD, "sbus(1f).esp(0).sd(3)"},
        {"pci(2)", DT_IO_CHILD, "sbus(1f).pci(2)"},  // a bus root below a bus root
        {"io-ctrl(0)", DT_IO_BUS, ""},
        {l1, DT_IO_CHILD, "io-ctrl(0)." + l1},
        {l2, DT_IO_CHILD, "io-ctrl(0)." + l1 + "." + l2},
        {"pci(5)", DT_IO_BUS, ""},
        {"sbi(1)", DT_IO_BUS, ""},
        {"x(0)", DT_IO_CHILD, "sbi(1).x(0)"},
    };
    for (const auto& c : cases) {
        devtree_node* n = find_tree(root, c.name);
        ASSERT_NE(n, nullptr) << c.name;
        // Masked, so that other bits in dt_flags do not decide the result.
        EXPECT_EQ(n->dt_flags & (DT_IO_BUS | DT_IO_CHILD), c.flags) << c.name;
        const std::string* h = devtree_getval(n, "node_hierarchy");
        EXPECT_EQ(h ? *h : "", c.hierarchy) << c.name;
        // The comparison above treats a missing property as an empty text; this one makes sure
        // that a node without a path has no property at all, not an empty one.
        EXPECT_EQ(h == nullptr, c.hierarchy.empty()) << c.name;
    }
}

// An SNMP_table property decides before anything else: "slot(2)" has the device type "disk" but
// goes to io_adaptor, where "card(1)" is already number 1, so it becomes number 2. Below a bus the
// device type chooses the table, with io_device for types without a table of their own. Parents
// come before their children, so io_controller precedes disk.
TEST_F(Cache, AssignsTablesInFirstSeenOrder) {
    cache({"system",
           {},
           {{"cpu-unit(4)"},
            {"disk_fan(1)"},
            {"disk_backplane(0)"},
            {"card(1)", {{"SNMP_table", "io_adaptor"}}},
            {"pci(0)",
             {},
             {{"sd(1)", {{"device_type", "disk"}}},
              {"cd(0)", {{"device_type", "CD-ROM"}}},
              {"st(0)", {{"device_type", "tape drive"}}},
              {"hme(0)", {{"device_type", "network"}}},
              {"se(0)", {{"device_type", "serial"}}},
              {"foo(0)"},
              {"slot(2)", {{"device_type", "disk"}, {"SNMP_table", "io_adaptor"}}}}},
            {"diskette(0)"},
            {"cpu-unit(5)"}}});
    EXPECT_EQ(table_names(), (std::vector<std::string>{
                                 "system", "cpu-unit", "disk_fan", "disk_backplane", "io_adaptor",
                                 "io_controller", "disk", "tape", "network", "io_device"}));
    struct {
        const char *name, *table;
        int index;
    } cases[] = {
        {"system", "system", 1},
        {"cpu-unit(4)", "cpu-unit", 1},
        {"cpu-unit(5)", "cpu-unit", 2},
        {"disk_fan(1)", "disk_fan", 1},
        {"disk_backplane(0)", "disk_backplane", 1},
        {"card(1)", "io_adaptor", 1},
        {"slot(2)", "io_adaptor", 2},
        {"pci(0)", "io_controller", 1},
        {"sd(1)", "disk", 1},
        {"cd(0)", "disk", 2},
        {"diskette(0)", "disk", 3},
        {"st(0)", "tape", 1},
        {"hme(0)", "network", 1},
        {"se(0)", "io_device", 1},
        {"foo(0)", "io_device", 2},
    };
    // The index counts from 1 within a table, in tree order: "diskette(0)" comes after the whole
    // pci subtree and so is third in disk. With no sort row declared, snmp_index stays at -1.
    for (const auto& c : cases) {
        cache_node* n = find_cached(c.name);
        ASSERT_NE(n, nullptr) << c.name;
        EXPECT_EQ(n->table->name, c.table) << c.name;
        EXPECT_EQ(n->index, c.index) << c.name;
        EXPECT_EQ(n->snmp_index, -1) << c.name;
    }
    EXPECT_EQ(chain("disk"), (std::vector<std::string>{"sd(1)", "cd(0)", "diskette(0)"}));
    EXPECT_EQ(global_cache->first->name, "system");
}

// Order, empty values and change marks must reach the cache as the tree has them. The tree is
// cached without the I/O marking, which this test does not need.
TEST_F(Cache, CopiesPropertiesInOrder) {
    root = build({"system", {{"b", "2"}, {"a", "1"}, {"c", ""}}});
    // Set by hand in place of a refresh, on the middle property only, so that a mark lost or
    // copied to a neighbour shows.
    devtree_getprop(root, "a")->p_flags = PROP_CHANGED;
    cache_data(root);
    const cache_node* n = global_cache->first;
    EXPECT_EQ(n->propcnt, 3);
    using prop = std::tuple<std::string, std::string, int>;
    std::vector<prop> got;
    for (const cache_prop* p = n->props; p; p = p->p_next)
        got.emplace_back(p->p_name, p->p_value, p->p_flags);
    EXPECT_EQ(got, (std::vector<prop>{{"b", "2", 0}, {"a", "1", PROP_CHANGED}, {"c", "", 0}}));
    // Compares addresses: the lookup must return the element of the node's own list, here the
    // second one, not a copy. An unknown name and a null name both give null.
    EXPECT_EQ(get_cache_prop(n, "a"), n->props->p_next);
    EXPECT_EQ(get_cache_prop(n, "d"), nullptr);
    EXPECT_EQ(get_cache_prop(n, nullptr), nullptr);
}

TEST_F(Cache, PropertiesOfEveryNodeStayApartAcrossRebuilds) {
    // Small nodes, one node of more properties than the cache takes in one piece, and small
    // nodes again; rebuilt twice, as successive cycles do with the cache released between.
    const std::vector<int> counts = {1, 700, 700, 700, 3000, 5, 0, 900};
    N top("system");
    for (std::size_t i = 0; i < counts.size(); i++) {
        props p;
        for (int k = 0; k < counts[i]; k++)
            p.emplace_back("p" + std::to_string(k), std::to_string(i) + "." + std::to_string(k));
        // Each value names its node and its place in that node, so "3.699" is the last property of
        // board(3). If one node's properties ran into another's, the first wrong value would tell
        // where.
        top.kids.emplace_back("board(" + std::to_string(i) + ")", p);
    }
    root = build(top);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // In the first round nothing is cached yet, so this also covers releasing an empty cache;
        // in the second it releases what the first round built.
        free_list_node();
        cache_data(root);
        for (std::size_t i = 0; i < counts.size(); i++) {
            const cache_node* n = find_cached("board(" + std::to_string(i) + ")");
            ASSERT_NE(n, nullptr) << i;
            int k = 0;
            for (const cache_prop* p = n->props; p; p = p->p_next, k++)
                ASSERT_EQ(p->p_value, std::to_string(i) + "." + std::to_string(k)) << i;
            // The loop above checks only the properties it meets, so a list cut short would pass
            // it. The count catches that, and it also covers board(6), which has no properties.
            EXPECT_EQ(k, counts[i]) << i;
            EXPECT_EQ(n->propcnt, counts[i]) << i;
        }
    }
}

// A cached system with three boards, the first with a child. The doubled image_name is made by
// renaming the cached "dup" property, so it exists in the cache alone: a cache made again from
// root shows "dup" and the image_name "first".
class Query : public Cache {
protected:
    void SetUp() override {
        Cache::SetUp();
        cache({"system",
               {{"image_name", "sys.gif"}},
               {{"board(0)", {{"status", "ok"}, {"empty", ""}}, {{"cpu-unit(0)"}}},
                {"board(1)"},
                {"board(2)", {{"pdistr", "a"}, {"image_name", "first"}, {"dup", "second"}}}}});
        // Two properties of one name: the later one is the one shown.
        find_cached("board(2)")->props->p_next->p_next->p_name = "image_name";
    }
};

// The fields are the name, the child's table, the next sibling's table, the child's index and the
// sibling's index, then the six property fields. Here the child is number 1 of cpu-unit and the
// sibling, board(1), is number 2 of board.
const std::string rec_b0 = "board(0):cpu-unit:board:1:2:" + six_nulls;
// A missing link shows as the table "null" with index 0; the sibling is board(2), number 3 of its
// table.
const std::string rec_b1 = "board(1):null:board:0:3:" + six_nulls;
// Neither child nor sibling. The value "second" comes from the later of the two image_name
// properties.
const std::string rec_b2 = "board(2):null:null:0:0:second:a:null:null:null:null";

TEST_F(Query, RootAndLeafRecords) {
    // A "system" query would sample the machine: continue an open walk at the root instead.
    walk_node = global_cache->first;
    // With a walk open the asked type is not looked up, so a type that names no table still gives
    // the node the walk stands at.
    EXPECT_EQ(query("ignored", 0),
              (reply{0, {"system:board:null:1:0:sys.gif:null:null:null:null:null", "system"}}));
    // Gets the node that was asked for, which shows that the single query before it closed the
    // walk.
    EXPECT_EQ(query("cpu-unit", 0),
              (reply{0, {"cpu-unit(0):null:null:0:0:" + six_nulls, "cpu-unit(0)"}}));
}

// The steps run in order, each from the state the one before it left. A walk step returns the
// record, the name, the index and then the asked properties; a single query leaves the index out.
// A property that is present but empty gives an empty string, while an absent one or a null name
// gives "--". The walk's -1 ends it, and the single query after it starts afresh.
TEST_F(Query, WalksAndSingleQueries) {
    struct {
        const char* spec;
        int walk;
        std::vector<const char*> names;
        reply want;
    } steps[] = {
        {"board", 1, {"status"}, {1, {rec_b0, "board(0)", "1", "ok"}}},
        // an open walk goes on whatever the type asked for
        {"elsewhere", 1, {"status"}, {1, {rec_b1, "board(1)", "2", "--"}}},
        {"board", 1, {}, {1, {rec_b2, "board(2)", "3"}}},
        {"board", 1, {}, {-1, {}}},
        {"board",
         0,
         {"status", "empty", "nothing", nullptr},
         {0, {rec_b0, "board(0)", "ok", "", "--", "--"}}},
        {"board", 0, {}, {0, {rec_b0, "board(0)"}}},
        {"nothing", 0, {"status"}, {-1, {}}},
        {"nothing", 1, {}, {-1, {}}},
        {"boar", 0, {}, {-1, {}}},
        {"board", 0, {}, {0, {rec_b0, "board(0)"}}},
    };
    int i = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(query(s.spec, s.walk, s.names), s.want) << "step " << i;
        i++;
    }
    // The state of rest after a query that found nothing: no node to continue from, and walk_open
    // at 1.
    EXPECT_EQ(walk_node, nullptr);
    EXPECT_EQ(walk_open, 1);
}

// Nothing may be cut or dropped: the record is 643 characters long, made of a name of 303, a view
// of 300 and the fields around them, and the reply has 42 elements: the record, the name and 40
// properties.
TEST_F(Query, LongRecordsAndManyPropertiesComeBackWhole) {
    free_devtree(root);
    root = nullptr;
    cache_reset();
    const std::string name = "n(" + std::string(300, 'x') + ")", view(300, 'v');
    props p{{"view_points", view}};
    std::vector<const char*> names;
    std::vector<std::string> want{name + ":null:null:0:0:null:null:" + view + ":null:null:null",
                                  name};
    std::vector<std::string> prop_names;
    // Filled completely before the next loop takes c_str() pointers from it. Adding to the vector
    // later could move the strings and leave those pointers dangling.
    for (int i = 0; i < 40; i++) prop_names.push_back("p" + std::to_string(i));
    for (int i = 0; i < 40; i++) {
        // Only properties with an even number exist, so long values and "--" take turns and an
        // element in the wrong place shows at once.
        if (i % 2 == 0) p.emplace_back(prop_names[i], std::string(260, 'a' + i % 26));
        names.push_back(prop_names[i].c_str());
        want.push_back(i % 2 == 0 ? std::string(260, 'a' + i % 26) : "--");
    }
    cache({"system", {}, {{name, p}}});
    EXPECT_EQ(query("n", 0, names), (reply{0, want}));
}

// walk_node points into the cache, so releasing the cache has to reset it, or the next query would
// read a freed node. After the release a walk finds nothing, and once the same tree is cached
// again a query answers as before.
TEST_F(Query, ReleasingTheCacheClosesAnOpenWalk) {
    ASSERT_EQ(query("board", 1).rc, 1);
    ASSERT_NE(walk_node, nullptr);
    free_list_node();
    EXPECT_EQ(global_cache, nullptr);
    EXPECT_EQ(walk_node, nullptr);
    EXPECT_EQ(walk_open, 1);
    EXPECT_EQ(query("board", 1), (reply{-1, {}}));
    cache_data(root);
    EXPECT_EQ(query("board", 0), (reply{0, {rec_b0, "board(0)"}}));
}

// SNMP ordering

struct keyed {
    const char* name;
    const char* key;  // null: no key property
};

// Puts nodes into a chosen table through their SNMP_table property, so the node names can be
// picked freely to test how ties are broken.
class Snmp : public Cache {
protected:
    // A root "system" whose children are all cached in table `table`.
    void cache_keyed(const char* table, const char* prop, const std::vector<keyed>& nodes) {
        N top{"system"};
        for (const keyed& k : nodes) {
            N child{k.name, {{"SNMP_table", table}}};
            // A null key leaves the property out altogether, which is the missing-key case; it is
            // not the same as a key with an empty value.
            if (k.key) child.p.emplace_back(prop, k.key);
            top.kids.push_back(child);
        }
        cache(top);
    }
    // The library keeps a pointer to these rows and makes no copy (match_cache_index returns
    // addresses inside the declared array), so they are a member that outlives the sort. The
    // second row stays null and ends the table.
    sort_row rows[2] = {{nullptr, nullptr, 0}, {nullptr, nullptr, 0}};
    // Overwrites the first row in place. A test that declares twice therefore changes the very
    // array the library was given before.
    void declare(const char* table, const char* prop, int type) {
        rows[0] = {table, prop, type};
        declare_snmp_sort_table(rows);
    }
};

// Type 2 compares integers read from the start of the text, so " 12" is 12 and "7x" is 7, and the
// number also becomes snmp_index. Type 1 compares texts, the shorter first: "b", then "aa", then
// "ab"; snmp_index stays -1. For qrvxMgNodeName, which no node here carries, the node's name
// serves as the key, so "x(9)" comes before the longer "x(10)".
TEST_F(Snmp, OrdersDeclaredTables) {
    struct {
        sort_row row;  // sr_table null: nothing declared
        std::vector<keyed> nodes;
        std::vector<std::string> order;
        std::vector<int> snmp;
    } cases[] = {
        {{"disk", "int_snmp_index", 2},
         {{"disk(x)", "7"}, {"disk(y)", "2"}, {"disk(z)", "5"}},
         {"disk(y)", "disk(z)", "disk(x)"},
         {2, 5, 7}},
        {{"disk", "int_snmp_index", 2},
         {{"d(a)", " 12"}, {"d(b)", "-3"}, {"d(c)", "7x"}, {"d(d)", "0"}},
         {"d(b)", "d(d)", "d(c)", "d(a)"},
         {-3, 0, 7, 12}},
        {{"disk", "int_snmp_index", 2}, {{"d(a)", "4"}}, {"d(a)"}, {4}},
        {{"disk", "key", 1},
         {{"d(1)", "ab"}, {"d(2)", "b"}, {"d(3)", "aa"}},
         {"d(2)", "d(3)", "d(1)"},
         {-1, -1, -1}},
        {{"disk", "qrvxMgNodeName", 1},
         {{"x(10)", nullptr}, {"x(9)", nullptr}, {"x(1a)", nullptr}},
         {"x(9)", "x(10)", "x(1a)"},
         {-1, -1, -1}},
        // no row for the table, or nothing declared: cached order, no key
        {{"tape", "int_snmp_index", 2},
         {{"disk(x)", "7"}, {"disk(y)", "2"}},
         {"disk(x)", "disk(y)"},
         {-1, -1}},
        {{nullptr, nullptr, 0},
         {{"disk(x)", "7"}, {"disk(y)", "2"}},
         {"disk(x)", "disk(y)"},
         {-1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodes.front().name + std::string(" ") +
                     (c.row.sr_property ? c.row.sr_property : "-"));
        // Each case starts with nothing declared, which the cases with a null table depend on.
        cache_reset();
        free_devtree(root);
        root = nullptr;
        if (c.row.sr_table) declare(c.row.sr_table, c.row.sr_property, c.row.sr_type);
        // When nothing is declared the nodes still get keys under int_snmp_index, so the case
        // shows that keys alone, without a row, do not reorder a table.
        cache_keyed("disk", c.row.sr_property ? c.row.sr_property : "int_snmp_index", c.nodes);
        EXPECT_EQ(chain("disk"), c.order);
        int position = 1;
        for (std::size_t i = 0; i < c.order.size(); i++, position++) {
            const cache_node* n = find_cached(c.order[i]);
            // Sorting renumbers the nodes: the index is the new position, whatever place the node
            // had in the tree.
            EXPECT_EQ(n->index, position) << n->name;
            EXPECT_EQ(n->snmp_index, c.snmp[i]) << n->name;
        }
    }
}

// The tree links stay while the numbers in them follow the sort. The root's child is still
// disk(x), the first in the tree, but its record now gives index 3; disk(x)'s sibling disk(y) is
// number 1.
TEST_F(Snmp, WalkAndReferencesFollowTheOrder) {
    declare("disk", "int_snmp_index", 2);
    cache_keyed("disk", "int_snmp_index", {{"disk(x)", "7"}, {"disk(y)", "2"}, {"disk(z)", "5"}});
    walk_node = global_cache->first;  // the system node, without sampling
    EXPECT_EQ(query("", 0).elements.at(0), "system:disk:null:3:0:" + six_nulls);
    std::vector<std::pair<std::string, std::string>> got;
    // The guard ends the loop if the walk never does, so that such a fault fails the comparison
    // instead of hanging the test.
    for (int guard = 0; guard < 10 && query("disk", 1).rc == 1; guard++)
        got.emplace_back(a[1], a[2]);
    // In a sorted table the walk's third element is the SNMP index, 2, 5 and 7, not the position
    // 1, 2 and 3.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"disk(y)", "2"}, {"disk(z)", "5"}, {"disk(x)", "7"}}));
    walk_node = find_cached("disk(x)");
    EXPECT_EQ(query("", 0).elements.at(0), "disk(x):null:disk:0:1:" + six_nulls);
}

// A table of one node has nothing to compare, yet it must still get its numbers: the stale index 9
// becomes 1 and snmp_index is read from the key.
TEST_F(Snmp, RenumbersASingleNode) {
    cache_table table{"disk"};
    auto* n = new cache_node;
    n->name = "d(1)";
    n->props = new cache_prop{"int_snmp_index", "4"};
    n->index = 9;
    n->table = &table;
    table.first = n;
    table.number = 1;
    sort_row row{"disk", "int_snmp_index", 2};
    EXPECT_EQ(do_the_snmp_sort(&table, &row), &table);
    EXPECT_EQ(n->index, 1);
    EXPECT_EQ(n->snmp_index, 4);
    free_cache_node(table.first);
}

// Keys that input makes equal or missing: the table is still ordered whole, every node in
// it, each such node reported once, and the query goes on.
TEST_F(Snmp, EqualAndMissingKeysAreOrderedAndReported) {
    // Equal keys are ordered by name, with the number in brackets compared by value, so ssd(9)
    // comes before ssd(10). Three equal nodes give two reports, one for each pair of neighbours in
    // the final order, not three. Missing keys are reported in the cached order, ahead of any
    // ties.
    struct {
        sort_row row;
        std::vector<keyed> nodes;
        std::vector<std::string> order;
        std::vector<int> snmp;
        // Written without the program name in front of the first line, which the check adds; the
        // later lines carry it themselves.
        std::string reports;
    } cases[] = {
        {{"disk", "processor-id", 2},
         {{"cpu-unit(2)", "3"}, {"cpu-unit(1)", "5"}, {"cpu-unit(0)", "3"}},
         {"cpu-unit(0)", "cpu-unit(2)", "cpu-unit(1)"},
         {3, 3, 5},
         "snmp_integer_cmp: cpu-unit(0) & cpu-unit(2) snmp index entries are equal (3)\n"},
        // three alike in name order (numbers by value), each after the first named once
        {{"disk", "int_snmp_index", 2},
         {{"ssd(10)", "9"},
          {"sd(0)", "320000"},
          {"ssd(0)", "320000"},
          {"ssd(9)", "9"},
          {"ssd(1)", "9"}},
         {"ssd(1)", "ssd(9)", "ssd(10)", "sd(0)", "ssd(0)"},
         {9, 9, 9, 320000, 320000},
         "snmp_integer_cmp: ssd(1) & ssd(9) snmp index entries are equal (9)\n"
         "tallydzephr1D: snmp_integer_cmp: ssd(9) & ssd(10) snmp index entries are equal (9)\n"
         "tallydzephr1D: snmp_integer_cmp: sd(0) & ssd(0) snmp index entries are equal "
         "(320000)\n"},
        // a major too large for an int: the keys of that driver saturate to one value
        {{"disk", "int_snmp_index", 2},
         {{"sd(1)", "32000000000001"}, {"sd(0)", "32000000000000"}, {"st(0)", "2147483646"}},
         {"st(0)", "sd(0)", "sd(1)"},
         {2147483646, 2147483647, 2147483647},
         "snmp_integer_cmp: sd(0) & sd(1) snmp index entries are equal (2147483647)\n"},
        // without a key: after the keyed nodes, in name order, with no SNMP index
        {{"disk", "int_snmp_index", 2},
         {{"pci(3)", nullptr}, {"io(2)", "7"}, {"pci(1)", nullptr}, {"io(1)", "4"}},
         {"io(1)", "io(2)", "pci(1)", "pci(3)"},
         {4, 7, -1, -1},
         "do_the_snmp_sort: pci(3) missing snmp int_snmp_index sort property\n"
         "tallydzephr1D: do_the_snmp_sort: pci(1) missing snmp int_snmp_index sort property\n"},
        {{"disk", "k", 1},
         {{"x(3)", "ab"}, {"x(2)", "b"}, {"x(1)", "ab"}, {"x(0)", nullptr}},
         {"x(2)", "x(1)", "x(3)", "x(0)"},
         {-1, -1, -1, -1},
         "do_the_snmp_sort: x(0) missing snmp k sort property\n"
         "tallydzephr1D: snmp_var_string_cmp: x(1) & x(3) snmp index entries are equal (ab)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodes.front().name);
        cache_reset();
        free_devtree(root);
        root = nullptr;
        clear_log();
        declare(c.row.sr_table, c.row.sr_property, c.row.sr_type);
        cache_keyed("disk", c.row.sr_property, c.nodes);
        EXPECT_EQ(chain("disk"), c.order);
        for (std::size_t i = 0; i < c.order.size(); i++) {
            const cache_node* n = find_cached(c.order[i]);
            EXPECT_EQ(n->index, static_cast<int>(i + 1)) << n->name;
            EXPECT_EQ(n->snmp_index, c.snmp[i]) << n->name;
        }
        // Compares the whole log, so a repeated report or one in another order fails too.
        EXPECT_EQ(log_text(), "tallydzephr1D: " + c.reports);
    }
}

// One cycle's table, then the next cycle's: the order follows every change of the input, and
// the reports of equal or missing keys are made in every cycle, a table unchanged included.
TEST_F(Snmp, TheOrderFollowsEachChangeFromCycleToCycle) {
    // The first cycle uses before_row and before, the second row and nodes; the expected values
    // describe the second cycle only. In "reconfigured" the integers -1 and 5 put x(2) first, but
    // read as texts "5" is shorter than "-1", so x(1) must lead and no integer may remain in
    // snmp_index.
    struct {
        const char* what;
        sort_row before_row;
        std::vector<keyed> before;
        sort_row row;
        std::vector<keyed> nodes;
        std::vector<std::string> order;
        std::vector<int> snmp;
        std::string reports;  // of the second cycle
    } cases[] = {
        {"unchanged",
         {"disk", "int_snmp_index", 2},
         {{"d(x)", "7"}, {"d(y)", "2"}, {"d(z)", "5"}},
         {"disk", "int_snmp_index", 2},
         {{"d(x)", "7"}, {"d(y)", "2"}, {"d(z)", "5"}},
         {"d(y)", "d(z)", "d(x)"},
         {2, 5, 7},
         ""},
        {"a key's value changed",
         {"disk", "int_snmp_index", 2},
         {{"d(x)", "7"}, {"d(y)", "2"}, {"d(z)", "5"}},
         {"disk", "int_snmp_index", 2},
         {{"d(x)", "1"}, {"d(y)", "2"}, {"d(z)", "5"}},
         {"d(x)", "d(y)", "d(z)"},
         {1, 2, 5},
         ""},
        {"a node added",
         {"disk", "int_snmp_index", 2},
         {{"d(x)", "7"}, {"d(y)", "2"}},
         {"disk", "int_snmp_index", 2},
         {{"d(x)", "7"}, {"d(y)", "2"}, {"d(z)", "5"}},
         {"d(y)", "d(z)", "d(x)"},
         {2, 5, 7},
         ""},
        {"a node removed",
         {"disk", "int_snmp_index", 2},
         {{"d(x)", "7"}, {"d(y)", "2"}, {"d(z)", "5"}},
         {"disk", "int_snmp_index", 2},
         {{"d(x)", "7"}, {"d(z)", "5"}},
         {"d(z)", "d(x)"},
         {5, 7},
         ""},
        {"a node renamed, its key kept",
         {"disk", "int_snmp_index", 2},
         {{"d(b)", "3"}, {"d(c)", "3"}},
         {"disk", "int_snmp_index", 2},
         {{"d(d)", "3"}, {"d(c)", "3"}},
         {"d(c)", "d(d)"},
         {3, 3},
         "snmp_integer_cmp: d(c) & d(d) snmp index entries are equal (3)\n"},
        {"a tie made",
         {"disk", "int_snmp_index", 2},
         {{"d(x)", "7"}, {"d(y)", "2"}, {"d(z)", "5"}},
         {"disk", "int_snmp_index", 2},
         {{"d(x)", "7"}, {"d(y)", "7"}, {"d(z)", "5"}},
         {"d(z)", "d(x)", "d(y)"},
         {5, 7, 7},
         "snmp_integer_cmp: d(x) & d(y) snmp index entries are equal (7)\n"},
        {"a tie kept: reported again",
         {"disk", "int_snmp_index", 2},
         {{"d(y)", "7"}, {"d(x)", "7"}, {"d(z)", "5"}},
         {"disk", "int_snmp_index", 2},
         {{"d(y)", "7"}, {"d(x)", "7"}, {"d(z)", "5"}},
         {"d(z)", "d(x)", "d(y)"},
         {5, 7, 7},
         "snmp_integer_cmp: d(x) & d(y) snmp index entries are equal (7)\n"},
        {"a missing key kept: reported again",
         {"disk", "int_snmp_index", 2},
         {{"d(y)", nullptr}, {"d(x)", "4"}},
         {"disk", "int_snmp_index", 2},
         {{"d(y)", nullptr}, {"d(x)", "4"}},
         {"d(x)", "d(y)"},
         {4, -1},
         "do_the_snmp_sort: d(y) missing snmp int_snmp_index sort property\n"},
        {"a text tie kept: reported again",
         {"disk", "k", 1},
         {{"x(3)", "ab"}, {"x(2)", "b"}, {"x(1)", "ab"}},
         {"disk", "k", 1},
         {{"x(3)", "ab"}, {"x(2)", "b"}, {"x(1)", "ab"}},
         {"x(2)", "x(1)", "x(3)"},
         {-1, -1, -1},
         "snmp_var_string_cmp: x(1) & x(3) snmp index entries are equal (ab)\n"},
        {"a text key changed at its length",
         {"disk", "k", 1},
         {{"x(3)", "ab"}, {"x(2)", "b"}},
         {"disk", "k", 1},
         {{"x(3)", "ab"}, {"x(2)", "c"}},
         {"x(2)", "x(3)"},
         {-1, -1},
         ""},
        // The same nodes and texts read under another sort row.
        {"reconfigured",
         {"disk", "k", 2},
         {{"x(1)", "5"}, {"x(2)", "-1"}},
         {"disk", "k", 1},
         {{"x(1)", "5"}, {"x(2)", "-1"}},
         {"x(1)", "x(2)"},
         {-1, -1},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A full reset between cases, so that nothing carries over from the case before. Between
        // the two cycles of one case only the cache's nodes are released, so what the library
        // keeps from cycle to cycle is still there to be tested.
        cache_reset();
        free_devtree(root);
        root = nullptr;
        declare(c.before_row.sr_table, c.before_row.sr_property, c.before_row.sr_type);
        cache_keyed("disk", c.before_row.sr_property, c.before);
        // The next cycle: the cache and its tree go, as sample lets them.
        free_list_node();
        // After the cache, whose properties refer to this tree's texts.
        free_devtree(root);
        root = nullptr;
        // Drops the first cycle's reports. A tie that is kept must be reported by the second cycle
        // itself to pass.
        clear_log();
        declare(c.row.sr_table, c.row.sr_property, c.row.sr_type);
        cache_keyed("disk", c.row.sr_property, c.nodes);
        EXPECT_EQ(chain("disk"), c.order);
        for (std::size_t i = 0; i < c.order.size(); i++) {
            const cache_node* n = find_cached(c.order[i]);
            ASSERT_NE(n, nullptr) << c.order[i];
            EXPECT_EQ(n->index, static_cast<int>(i + 1)) << n->name;
            EXPECT_EQ(n->snmp_index, c.snmp[i]) << n->name;
            // Checks the links themselves, the null after the last node included, as an order
            // taken over from the cycle before could leave an old link behind.
            EXPECT_EQ(n->next, i + 1 < c.order.size() ? find_cached(c.order[i + 1]) : nullptr);
        }
        EXPECT_EQ(log_text(), c.reports.empty() ? "" : "tallydzephr1D: " + c.reports);
    }
}

// A row is refused if its type is neither 1 nor 2 or if it has no property name.
TEST_F(Snmp, BadRowsAreFatal) {
    const sort_row bad[] = {{"cpu-unit", "int_snmp_index", 3}, {"cpu-unit", nullptr, 2}};
    for (const sort_row& r : bad) {
        cache_reset();
        free_devtree(root);
        root = nullptr;
        clear_log();
        declare(r.sr_table, r.sr_property, r.sr_type);
        // The error comes out of cache_data, after root has been set, so the next round or
        // TearDown can still free the tree.
        EXPECT_THROW(cache_keyed("cpu-unit", "x", {{"a(0)", "1"}}), fatal_error);
        EXPECT_EQ(log_text(), "tallydzephr1D: do_the_snmp_sort: bad SNMP table sort entry\n");
        // Stops the test before front() is called on an empty log.
        ASSERT_FALSE(logged().empty());
        EXPECT_EQ(logged().front().level, "error");
    }
}

// The table's count must agree with its list. One node with a count of 0 fails the check made
// before the nodes are counted, and one node with a count of 3 fails the comparison with the
// number found. The reports are matched word for word, including the file name and line number in
// them.
TEST_F(Snmp, Assertions) {
    struct {
        unsigned number;
        const char* report;
    } cases[] = {
        {0, "Assertion failed [table_head->number >= 1], cache, line 914\n"},
        {3, "Assertion failed [table_head->number == nument], cache, line 974\n"},
    };
    sort_row row{"disk", "int_snmp_index", 2};
    for (const auto& c : cases) {
        clear_log();
        cache_table table{"disk"};
        // Node and key live on the stack and are never passed to free_cache_node; the table is
        // used for this one call.
        cache_node n;
        n.name = "d(1)";
        cache_prop key{"int_snmp_index", "1"};
        n.props = &key;
        table.first = &n;
        table.number = c.number;
        EXPECT_THROW(do_the_snmp_sort(&table, &row), fatal_error);
        EXPECT_EQ(log_text(), std::string("tallydzephr1D: ") + c.report);
    }
    // An empty table is left alone, but a bad row is refused first.
    cache_table empty{"disk"};
    EXPECT_EQ(do_the_snmp_sort(&empty, &row), &empty);
    sort_row bad{"disk", "int_snmp_index", 0};
    // The row is checked before the nodes, so type 0 is fatal even where there is nothing to sort.
    EXPECT_THROW(do_the_snmp_sort(&empty, &bad), fatal_error);
}

// The result is a pointer into the caller's array. Of two rows for "disk" the first wins, and the
// table name must match exactly: neither "cpu-unit(1)" nor the prefix "dis" finds a row.
TEST_F(Snmp, MatchCacheIndexTakesTheFirstExactRow) {
    const sort_row table[] = {
        {"disk", "a", 2}, {"disk", "b", 2}, {"cpu-unit", "c", 2}, {nullptr, nullptr, 0}};
    EXPECT_EQ(match_cache_index("disk"), nullptr);  // nothing declared yet
    EXPECT_EQ(declare_snmp_sort_table(table), table);
    EXPECT_EQ(match_cache_index("disk"), &table[0]);
    EXPECT_EQ(match_cache_index("cpu-unit"), &table[2]);
    EXPECT_EQ(match_cache_index("cpu-unit(1)"), nullptr);
    EXPECT_EQ(match_cache_index("dis"), nullptr);
}

// A "system" call samples the machine before it looks at the walk: a walk must end on the
// resampling call, or the command repeating calls while they return 1 would never stop.
class SystemQuery : public ::testing::Test {
protected:
    // Reads the bootnode text from the demo domain in the source tree, so the test needs that
    // directory at run time.
    void SetUp() override {
        std::ifstream in(TALLYD_SOURCE_DIR "/domains/demo/dev/bootnode.dts");
        std::stringstream dts;
        dts << in.rdbuf();
        d.supported_identity().bootnode(dts.str()).use();
    }
    // The queries sample a machine and leave a tree, a cache and a walk in global state; the reset
    // keeps them from the next test.
    void TearDown() override { reset_library(); }
    domain d;
};

// The second call samples again, which replaces the cache the walk stood in, and must still answer
// -1 rather than start over at the system node.
TEST_F(SystemQuery, WalkEndsOnTheResamplingCall) {
    reply first = query("system", 1, {"nothing"});
    EXPECT_EQ(first.rc, 1);
    // Guards the begin() + 1 below, and prints the log if the sampling gave nothing.
    ASSERT_FALSE(first.elements.empty()) << log_text();
    // The record itself is left out here, as it depends on the sampled tree; the single query at
    // the end must return the same one.
    EXPECT_EQ(std::vector<std::string>(first.elements.begin() + 1, first.elements.end()),
              (std::vector<std::string>{"system", "1", "--"}));
    EXPECT_EQ(query("system", 1, {"nothing"}), (reply{-1, {}}));
    EXPECT_EQ(walk_node, nullptr);
    EXPECT_EQ(walk_open, 1);
    reply single = query("system", 0);
    EXPECT_EQ(single.rc, 0);
    // A single query gives the record and the name, the first two elements of the walk's reply,
    // without the index.
    EXPECT_EQ(single.elements,
              std::vector<std::string>(first.elements.begin(), first.elements.begin() + 2));
}

}  // namespace
