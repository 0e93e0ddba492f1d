// The merged tree's allocator: blocks are handed out in order within a chunk, a chunk whose
// blocks all came back is taken again, and the property lists a refresh keeps leave it.
#include "core/tree_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/devtree_subr.h"
#include "core/sanitizer.h"

namespace {

TEST(TreeArena, BlocksFollowEachOtherAndChunksAreTakenAgain) {
    if (!tallyd_pool::pooled) GTEST_SKIP() << "the sanitizer builds take every block from new";
    const std::size_t before = tree_arena::chunks_in_use();
    std::vector<char*> live;
    for (int i = 0; i < 2000; i++)
        live.push_back(static_cast<char*>(tree_arena::take(84, tree_arena::kind::prop)));
    std::size_t in_order = 0;
    for (std::size_t i = 1; i < live.size(); i++) in_order += live[i] == live[i - 1] + 88;
    // Rounded to 8; a new chunk every 370 blocks or so.
    EXPECT_GE(in_order, live.size() - 1 - live.size() * 88 / (32 * 1024) - 1);
    for (char* b : live) EXPECT_TRUE(tree_arena::owns(b));
    int on_stack = 0;
    EXPECT_FALSE(tree_arena::owns(&on_stack));
    EXPECT_EQ(std::set<char*>(live.begin(), live.end()).size(), live.size());
    const std::size_t held = tree_arena::chunks_in_use();
    EXPECT_GE(held - before, 2u);  // 2000 blocks of 88 bytes fill several chunks
    for (char* b : live) tree_arena::give(b);
    EXPECT_LE(tree_arena::chunks_in_use(), before + 1);  // the current one stays
    // As many again take the chunks given back, none new.
    const std::size_t spare = tree_arena::chunks_free();
    for (char*& b : live) b = static_cast<char*>(tree_arena::take(88, tree_arena::kind::prop));
    EXPECT_EQ(tree_arena::chunks_in_use(), held);
    EXPECT_LT(tree_arena::chunks_free(), spare);
    for (char* b : live) tree_arena::give(b);
}

TEST(TreeArena, SettledListsKeepEverythingAndLeaveTheArena) {
    devtree_node* n = new_devtree_node("disk(0)");
    const std::string long_value(100, 'v');
    devtree_addprop(n, "a", "1");
    devtree_addprop(n, "long", long_value.c_str());
    devtree_addprop(n, "b", "2");
    n->dt_props->p_flags = PROP_CHANGED;
    n->dt_props->p_next->p_reserved = 7;
    const char* long_text = devtree_getprop(n, "long")->p_value.data();
    EXPECT_EQ(tree_arena::owns(n->dt_props), tallyd_pool::pooled);
    settle_props(n);
    std::vector<std::string> got;
    for (devtree_prop* p = n->dt_props; p; p = p->p_next) {
        EXPECT_FALSE(tree_arena::owns(p)) << p->p_name;
        EXPECT_EQ(p->p_key, prop_name_key(p->p_name));
        got.push_back(p->p_name.str() + "=" + p->p_value);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"b=2", "long=" + long_value, "a=1"}));
    EXPECT_EQ(n->dt_props->p_flags, PROP_CHANGED);
    EXPECT_EQ(n->dt_props->p_next->p_reserved, 7);
    // The long text moved with its property: no copy of it was made.
    EXPECT_EQ(devtree_getprop(n, "long")->p_value.data(), long_text);
    // A settled list takes new properties from the arena beside it, and both kinds go.
    devtree_addprop(n, "c", "3");
    EXPECT_EQ(tree_arena::owns(n->dt_props), tallyd_pool::pooled);
    settle_props(n);
    for (devtree_prop* p = n->dt_props; p; p = p->p_next) EXPECT_FALSE(tree_arena::owns(p));
    devtree_delpropn(n, "long");
    EXPECT_EQ(devtree_getprop(n, "long"), nullptr);
    free_devtree_node(n);
}

}  // namespace
