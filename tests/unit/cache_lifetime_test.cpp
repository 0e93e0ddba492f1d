// The cache shares the texts of the merged tree it was made from: a cycle shows it again only
// when the tree is as before (its nodes took the same lists), and otherwise releases it before
// a query reads it, so what a query reads is always the current tree's (the sanitizer build
// checks that no freed text is read).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "control/pkgtallyd_state.h"
#include "core/devtree_subr.h"
#include "core/hash.h"
#include "core/sanitizer.h"
#include "core/tree_arena.h"
#include "host/host.h"
#include "kernel/devtree.h"
#include "library_reset.h"
#include "log_capture.h"
#include "output/cache.h"

namespace {

const std::string demo = TALLYD_BINARY_DIR "/domains/demo";

// Addresses of the texts of every node the name table holds.
std::set<const char*> live_texts() {
    std::set<const char*> texts;
    h_next(node_byname, 0);
    while (auto* n = static_cast<devtree_node*>(h_next(node_byname, 1)))
        for (const devtree_prop* p = n->dt_props; p; p = p->p_next) {
            texts.insert(p->p_name.data());
            texts.insert(p->p_value.data());
        }
    return texts;
}

// Every cached text lies in a live node of the current tree; the number of cached nodes.
int check_cache() {
    const std::set<const char*> live = live_texts();
    int nodes = 0;
    for (const cache_table* t = global_cache; t; t = t->next)
        for (const cache_node* c = t->first; c; c = c->next, nodes++)
            for (const cache_prop* p = c->props; p; p = p->p_next) {
                EXPECT_TRUE(live.count(p->p_name.data())) << c->name << " " << p->p_name;
                EXPECT_TRUE(live.count(p->p_value.data())) << c->name << " " << p->p_name;
            }
    return nodes;
}

TEST(CacheLifetime, EachCycleReleasesTheCacheBeforeItsTree) {
    ASSERT_TRUE(std::filesystem::exists(demo + "/snapshot.json")) << demo;
    reset_library();
    progname = "tallydzephr1D";
    host::set_root(demo);
    // Cycles run directly, without the query's release of the cache before each.
    do_main(0);
    const int nodes = check_cache();
    EXPECT_EQ(nodes, total_node_cnt);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        do_main(0);
        EXPECT_EQ(check_cache(), nodes);
    }
    // And as the query runs it, whose reply reads the cached texts.
    const char* names[] = {"hostname", "total_processors"};
    ASSERT_EQ(config_get_properties(a, "system", 0, 2, names), 0);
    EXPECT_EQ(check_cache(), nodes);
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(a[3], *devtree_getval(static_cast<devtree_node*>(h_lookup(node_byname, "system")),
                                    "total_processors"));
    g_index = 0;
    reset_library();
    progname.clear();
}

// Every table's walk, as the query gives it.
std::vector<std::string> all_walks() {
    std::vector<std::string> tables;
    for (const cache_table* t = global_cache; t; t = t->next) tables.push_back(t->name);
    std::vector<std::string> out;
    for (const std::string& t : tables)
        for (int guard = 0;
             guard < 100000 && config_get_properties(a, t.c_str(), 1, 0, nullptr) == 1; guard++)
            for (int i = 0; i < g_index; i++) out.push_back(a[static_cast<std::size_t>(i)]);
    return out;
}

// A steady domain: every cycle gives the replies of the first and makes the same reports.
TEST(CacheLifetime, ASteadyCycleKeepsItsAnswers) {
    ASSERT_TRUE(std::filesystem::exists(demo + "/snapshot.json")) << demo;
    reset_library();
    progname = "tallydzephr1D";
    host::set_root(demo);
    ASSERT_EQ(config_get_properties(a, "system", 0, 0, nullptr), 0);
    const std::vector<std::string> walks = all_walks();
    std::string reports;  // of the first steady cycle
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        clear_log();
        ASSERT_EQ(config_get_properties(a, "system", 0, 0, nullptr), 0);
        EXPECT_EQ(all_walks(), walks);
        EXPECT_EQ(check_cache(), total_node_cnt);
        if (round == 0) {
            reports = log_text();
        } else {
            EXPECT_EQ(log_text(), reports);
        }
    }
    g_index = 0;
    reset_library();
    progname.clear();
}

// A hand-made cycle tree: each node below the one it names ("" for the root), keyed by its
// path unless it is name-keyed, with its properties in order.
struct made {
    const char* name;
    const char* parent;
    std::vector<std::pair<std::string, std::string>> props;
    bool by_name = false;
};

devtree_node* make_tree(const std::vector<made>& nodes) {
    std::vector<std::pair<std::string, devtree_node*>> made_nodes;
    devtree_node* root = nullptr;
    total_node_cnt = 0;
    // Inserted last first, so each parent lists its children in the order given.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        devtree_node* n = new_devtree_node(it->name);
        if (!it->by_name) n->dt_pathname = std::string(it->parent) + "/" + it->name;
        for (auto p = it->props.rbegin(); p != it->props.rend(); ++p)
            devtree_addprop(n, p->first.c_str(), p->second.c_str());
        made_nodes.emplace_back(it->name, n);
        total_node_cnt++;
    }
    for (const made& m : nodes) {
        devtree_node* n = nullptr;
        devtree_node* parent = nullptr;
        for (auto& [name, node] : made_nodes) {
            if (name == m.name) n = node;
            if (name == m.parent) parent = node;
        }
        if (*m.parent == '\0') {
            root = n;
            continue;
        }
        n->dt_next = parent->dt_child;  // children arrive in reverse: see above
        if (parent->dt_child) parent->dt_child->dt_prev = n;
        parent->dt_child = n;
        n->dt_parent = parent;
        n->dt_level = parent->dt_level + 1;
    }
    return root;
}

// The cache as a query sees it: every table's records in order, with their positions, links
// and properties; with the change marks of the properties when asked.
std::string render_cache(bool marks = false) {
    std::string out;
    auto place = [](const cache_node* c) {
        return c ? c->table->name + "#" + std::to_string(c->index) : std::string("-");
    };
    for (const cache_table* t = global_cache; t; t = t->next)
        for (const cache_node* c = t->first; c; c = c->next) {
            out += place(c) + " snmp " + std::to_string(c->snmp_index) + " " + c->name + " child " +
                   place(c->child) + " sibling " + place(c->sibling);
            for (const cache_prop* p = c->props; p; p = p->p_next) {
                out += ' ';
                out += p->p_name;
                out += '=';
                out += p->p_value;
                if (marks && p->p_flags) out += '*';
            }
            out += "\n";
        }
    return out;
}

using tree_spec = std::vector<made>;

tree_spec base_tree() {
    return {{"system", "", {{"timestamp", "Mon"}, {"model", "x1"}}},
            {"board(0)", "system", {{"slot", "0"}}},
            {"board(1)", "system", {{"slot", "1"}, {"serial-number-of-board", "7"}}},
            {"d(1)", "board(0)", {{"SNMP_table", "disk"}, {"int_snmp_index", "5"}}},
            {"d(2)", "board(0)", {{"SNMP_table", "disk"}, {"int_snmp_index", "3"}}},
            {"d(4)", "board(1)", {{"SNMP_table", "disk"}, {"int_snmp_index", "3"}}},
            {"fan", "d(1)", {{"speed", "9"}}, true}};
}

// Each kind of change the refresh can find, one at a time: the cycle's cache is what a cache
// made anew from its tree would be, reports included, and the next cycle with the same input
// shows the very same records again.
TEST(CacheLifetime, TheCacheFollowsEachKindOfChange) {
    struct {
        const char* what;
        void (*change)(tree_spec&);
    } cases[] = {
        {"nothing", [](tree_spec&) {}},
        {"a value", [](tree_spec& t) { t[3].props[1].second = "1"; }},
        {"a value the counters ignore", [](tree_spec& t) { t[0].props[0].second = "Tue"; }},
        {"a property added",
         [](tree_spec& t) {
             t[1].props.push_back({"state", "ok"});
         }},
        {"a node added",
         [](tree_spec& t) {
             t.push_back({"d(3)", "board(1)", {{"SNMP_table", "disk"}, {"int_snmp_index", "4"}}});
         }},
        {"a node removed", [](tree_spec& t) { t.erase(t.begin() + 4); }},
        // The only child of either node: only its parent tells.
        {"a node moved, its key kept", [](tree_spec& t) { t[6].parent = "d(2)"; }},
        {"siblings in another order", [](tree_spec& t) { std::swap(t[1], t[2]); }},
        {"a tie undone", [](tree_spec& t) { t[5].props[1].second = "7"; }},
        // The same length, first and last eight bytes: the same lookup key.
        {"a long name changed inside",
         [](tree_spec& t) { t[2].props[1].first = "serial-number_of-board"; }},
    };
    const sort_row rows[] = {{"disk", "int_snmp_index", 2}, {nullptr, nullptr, 0}};
    auto fresh = [&] {
        hash_reset();
        devtree_reset();
        cycle_reset();
        cache_reset();
        declare_snmp_sort_table(rows);
        progname = "tallydzephr1D";
    };
    auto done = [] {
        cache_reset();
        if (node_byname) h_destroy(node_byname, free_devtree_node_release);
        hash_reset();
        devtree_reset();
        cycle_reset();
        progname.clear();
    };
    auto cycle = [](const tree_spec& spec) {
        devtree_node* root = make_tree(spec);
        if (first_cycle) {
            create_nametable(root);
            first_cycle = 0;
        }
        clear_log();
        refresh_and_cache(root);
        return root;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tree_spec changed = base_tree();
        c.change(changed);
        // What a freshly loaded library shows for the changed input, and reports.
        fresh();
        cycle(changed);
        const std::string expected = render_cache();
        const std::string expected_reports = log_text();
        done();

        fresh();
        cycle(base_tree());
        cycle(base_tree());  // a steady cycle, the tie reported again
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE(round);
            const cache_node* first_before = global_cache->first;
            devtree_node* root = cycle(changed);
            EXPECT_EQ(render_cache(), expected);
            EXPECT_EQ(log_text(), expected_reports);
            EXPECT_EQ(check_cache(), total_node_cnt);
            // The change marks are this cycle's: as a cache made anew from this tree has them.
            const std::string marked = render_cache(true);
            // Made anew for a change, shown again once the input holds still.
            const bool reused = global_cache->first == first_before;
            EXPECT_EQ(reused, round > 0 || std::string(c.what) == "nothing");
            // (And the next cycle shows this one again.)
            free_list_node();
            cache_data(root);
            EXPECT_EQ(render_cache(true), marked);
        }
        done();
    }
}

// Nodes changing now and then, each change kept for many cycles: the lists the refresh keeps
// hold no chunk of the cycle that made them, so the arena stays at what two trees take.
TEST(CacheLifetime, KeptListsHoldNoChunkOfTheirCycle) {
    if (!tallyd_pool::pooled) GTEST_SKIP() << "the sanitizer builds take every block from new";
    hash_reset();
    devtree_reset();
    cycle_reset();
    cache_reset();
    progname = "tallydzephr1D";
    tree_spec spec;
    spec.push_back({"system", "", {{"model", "x1"}}});
    for (int i = 0; i < 400; i++)
        spec.push_back({strdup(std::string("n").append(std::to_string(i)).c_str()),
                        "system",
                        {{"value", "0"}, {"description", std::string(40, 'd')}}});
    std::size_t early = 0, late = 0;
    for (int cycle = 0; cycle < 60; cycle++) {
        // One node a cycle takes a new value and keeps it from then on.
        spec[1 + (cycle * 7) % 400].props[0].second = std::to_string(cycle + 1);
        devtree_node* root = make_tree(spec);
        if (first_cycle) {
            create_nametable(root);
            first_cycle = 0;
        }
        refresh_and_cache(root);
        // The most held at once in the first twenty cycles and in the last twenty.
        std::size_t& most = cycle < 20 ? early : late;
        if (cycle >= 4) most = std::max(most, tree_arena::chunks_in_use());
    }
    EXPECT_LE(late, early + 1);  // give or take the chunk being filled
    cache_reset();
    h_destroy(node_byname, free_devtree_node_release);
    for (std::size_t i = 1; i < spec.size(); i++) free(const_cast<char*>(spec[i].name));
    hash_reset();
    devtree_reset();
    cycle_reset();
    progname.clear();
}

}  // namespace
