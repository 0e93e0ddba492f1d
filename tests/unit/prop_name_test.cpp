// Property names held once: equal texts share an entry, names whose lookup keys agree stay
// apart, and the table keeps only the names some property still holds.
#include "core/prop_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/devtree_subr.h"

namespace {

TEST(PropName, EqualTextsShareOneEntryWhileHeld) {
    const std::size_t before = prop_name::count();
    // Both 22 bytes with the same first and last eight: the same lookup key.
    const std::string a = "serial-number-of-board", b = "serial-number_of-board";
    ASSERT_EQ(prop_name_key(a), prop_name_key(b));
    devtree_node* n = new_devtree_node("n");
    devtree_node* m = new_devtree_node("m");
    devtree_addprop(n, a.c_str(), "1");
    devtree_addprop(m, a.c_str(), "2");
    devtree_addprop(m, b.c_str(), "3");
    EXPECT_EQ(prop_name::count(), before + 2);
    EXPECT_EQ(devtree_getprop(n, a.c_str())->p_name.data(),
              devtree_getprop(m, a.c_str())->p_name.data());
    EXPECT_EQ(*devtree_getval(m, a.c_str()), "2");
    EXPECT_EQ(*devtree_getval(m, b.c_str()), "3");
    EXPECT_FALSE(devtree_getprop(m, a.c_str())->p_name == devtree_getprop(m, b.c_str())->p_name);

    free_devtree_node(m);
    EXPECT_EQ(prop_name::count(), before + 1);
    EXPECT_EQ(devtree_getprop(n, a.c_str())->p_name, a);
    free_devtree_node(n);
    EXPECT_EQ(prop_name::count(), before);
}

// Names that come and go, many more than the table's first size: each is found while held,
// and none is left once its holders are gone.
TEST(PropName, TheTableHoldsOnlyLiveNames) {
    const std::size_t before = prop_name::count();
    for (int round = 0; round < 3; round++) {
        std::vector<prop_name> held;
        for (int i = 0; i < 1000; i++) {
            std::string text = "name-" + std::to_string(round) + "-" + std::to_string(i);
            held.emplace_back(text, prop_name_key(text));
        }
        EXPECT_EQ(prop_name::count(), before + 1000);
        for (int i = 0; i < 1000; i += 37) {
            std::string text = "name-" + std::to_string(round) + "-" + std::to_string(i);
            prop_name again(text, prop_name_key(text));
            EXPECT_TRUE(again == held[i]) << text;
            EXPECT_EQ(again, text);
        }
        prop_name copy = held[5];
        held.clear();
        EXPECT_EQ(prop_name::count(), before + 1);
        EXPECT_EQ(copy, "name-" + std::to_string(round) + "-5");
    }
    EXPECT_EQ(prop_name::count(), before);
}

}  // namespace
