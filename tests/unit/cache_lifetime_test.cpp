// The cache shares the texts of the merged tree it was made from: each cycle releases the
// cache before it frees or replaces that tree's nodes, so what a query reads is always the
// current tree's (the sanitizer build checks that no freed text is read).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "core/devtree_subr.h"
#include "core/hash.h"
#include "host/host.h"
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

}  // namespace
