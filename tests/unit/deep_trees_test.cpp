// Deep trees through whole cycles: a firmware or kernel tree as deep as the bound is read
// whole and passes every walk of the cycle (merged tree, refresh, cache, SNMP ordering, view
// tree file, release), also on a small stack; one level deeper, or far deeper, ends the
// cycle as a damaged tree with one report, and the library samples again once it is mended.
#include <gtest/gtest.h>
#include <libfdt.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "control/pkgtallyd_state.h"
#include "core/devtree_subr.h"
#include "core/hash.h"
#include "domain_builder.h"
#include "host/host.h"
#include "kernel/kvm.h"
#include "library_reset.h"
#include "log_capture.h"
#include "output/cache.h"
#include "platform/pdevinfo.h"

namespace {

// The POST record of two boards, both Good with everything on them.
std::string post_record() {
    std::string v("BVPOST_2ZFW", 12);  // with its NUL
    v.append(68, '\0');
    const std::uint16_t good[] = {0x0088, 0x8888, 0x0888, 0x8888, 0x8888,
                                  0x0088, 0x0088, 0x8888, 0x8888, 0x8888};
    for (int b = 0; b < 16; b++)
        for (std::uint16_t w : good) {
            std::uint16_t word = b < 2 ? w : 0;
            v += static_cast<char>(word >> 8);
            v += static_cast<char>(word & 0xff);
        }
    return v;
}

// Two boards with a processor each, and on board 0 a chain of nodes named "n" that reaches
// firmware level `levels` (the root is level 1, the chain's head level 2). Built with the
// sequential-write API: the compiler cannot parse a source nested this deep.
std::string firmware(int levels) {
    std::vector<char> buf(static_cast<std::size_t>(levels) * 64 + (1 << 16));
    void* fdt = buf.data();
    auto text = [&](const char* name, const std::string& value) {
        EXPECT_EQ(fdt_property(fdt, name, value.c_str(), static_cast<int>(value.size() + 1)), 0);
    };
    auto word = [&](const char* name, std::uint32_t value) {
        EXPECT_EQ(fdt_property_u32(fdt, name, value), 0);
    };
    EXPECT_EQ(fdt_create(fdt, static_cast<int>(buf.size())), 0);
    EXPECT_EQ(fdt_finish_reservemap(fdt), 0);
    EXPECT_EQ(fdt_begin_node(fdt, ""), 0);
    text("name", "root");
    EXPECT_EQ(fdt_begin_node(fdt, "handoff"), 0);
    text("name", "post-handoff");
    std::string post = post_record();
    EXPECT_EQ(fdt_property(fdt, "post-to-zfw", post.data(), static_cast<int>(post.size())), 0);
    EXPECT_EQ(fdt_end_node(fdt), 0);
    for (std::uint32_t board : {0u, 1u}) {
        EXPECT_EQ(fdt_begin_node(fdt, board == 0 ? "cpu@0" : "cpu@4"), 0);
        text("name", "QRVX,Helixcore-II");
        word("board#", board);
        word("xpb-portid", board * 4);
        EXPECT_EQ(fdt_end_node(fdt), 0);
    }
    int chain = levels - 1;
    for (int i = 0; i < chain; i++) {
        EXPECT_EQ(fdt_begin_node(fdt, i == 0 ? "deep" : "n"), 0);
        text("name", i == 0 ? "deep" : "n");
        text("model", "m");  // a leaf without properties would be pruned
        if (i == 0) word("board#", 0);
    }
    for (int i = 0; i <= chain; i++) EXPECT_EQ(fdt_end_node(fdt), 0);  // and the root
    EXPECT_EQ(fdt_finish(fdt), 0);
    return std::string(buf.data(), fdt_totalsize(fdt));
}

// The devinfo file of a kernel tree whose root has a chain below it down to level `levels`
// (the root is level 1). Written as text: the JSON writer recurses by depth.
std::string kernel(int levels) {
    std::string text = R"({"kind": "devinfo", "tree": {"name": "QRVX,Corvane-Frame-9000",)"
                       R"( "driver": "root", "instance": 0)";
    if (levels > 1) {
        text += R"(, "children": [)";
        for (int i = 2; i < levels; ++i) text += R"({"name": "k", "children": [)";
        text += R"({"name": "k"})";
        for (int i = 2; i < levels; ++i) text += "]}";
        text += "]";
    }
    return text + "}}";
}

int kernel_levels() {
    int n = 0;
    for (const kdevinfo* k = kdev_root_node; k; k = k->kd_child) n++;
    return n;
}

// Runs `f` on a thread with `stack` bytes of stack: a walk that recursed by depth with a
// large frame would overflow it at the bound.
void on_stack(std::size_t stack, const std::function<void()>& f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

class DeepTrees : public ::testing::Test {
protected:
    void SetUp() override {
        reset_library();
        progname = "tallydzephr1D";
        clear_log();
        d.supported_identity();
        mend();
    }
    void TearDown() override { reset_library(); }

    void firmware_tree(int levels) {
        d.file("/dev/bootnode.dtb", firmware(levels))
            .device("/dev/bootnode", {{"kind", "bootnode"}, {"dtb", "bootnode.dtb"}});
    }
    void kernel_tree(int levels) {
        d.file("/devices/pseudo/devinfo@0:devinfo", kernel(levels));
    }
    void mend() {
        firmware_tree(3);
        kernel_tree(2);
        d.use();
    }
    domain d;
};

// The documented bound of both trees.
constexpr int bound = 1000;
static_assert(PROM_MAX_DEPTH == bound && KDEV_MAX_DEPTH == bound);

// 1 MiB: a tenth of the stack a process's main thread has here, and the size a thread
// library commonly gives an agent's threads is larger.
constexpr std::size_t small_stack = 1 << 20;

TEST_F(DeepTrees, TreesAtTheBoundAreReadWholeThroughEveryWalk) {
    firmware_tree(bound);
    kernel_tree(bound);
    d.use();
    std::string view = d.real("/tmp-view-tree");
    on_stack(small_stack, [&] {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(run_cycle()) << log_text();
            EXPECT_EQ(h_entries(node_byname), total_node_cnt);
            // The whole chain: its head at level 2, the rest down to the bound.
            EXPECT_EQ(cached_named("deep"), 1);
            EXPECT_EQ(cached_named("n"), bound - 2);
            EXPECT_EQ(cached_named("cpu-unit(0)"), 1);
            std::FILE* f = open_pvlv_tree(view.c_str());
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(config_get_pvlv_properties(f), 0);
            close_pvlv_tree(f);
        }
        // The copy of the kernel tree lives for one cycle: take it once more to look at it.
        kvm_reset();
        do_kdevinfo(0);
        EXPECT_EQ(kernel_levels(), bound);
        kvm_reset();
    });
    EXPECT_EQ(log_text(), "");
    // Every cached node is a line of the view tree file.
    std::FILE* f = std::fopen(view.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int lines = 0;
    for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
    std::fclose(f);
    EXPECT_GT(lines, bound);
}

TEST_F(DeepTrees, DeeperTreesEndTheCycleWithOneReportAndTheLibraryRecovers) {
    struct Case {
        const char* what;
        bool firmware;
        int levels;
        std::string log;
    } cases[] = {
        {"firmware one level deeper", true, bound + 1,
         "tallydzephr1D: firmware tree nested deeper than 1000 levels\n"},
        {"firmware 100,000 levels", true, 100000,
         "tallydzephr1D: firmware tree nested deeper than 1000 levels\n"},
        {"kernel one level deeper", false, bound + 1,
         "tallydzephr1D: kernel device tree nested deeper than 1000 levels\n"},
        {"kernel 100,000 levels", false, 100000,
         "tallydzephr1D: kernel device tree nested deeper than 1000 levels\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_library();
        progname = "tallydzephr1D";
        clear_log();
        if (c.firmware)
            firmware_tree(c.levels);
        else
            kernel_tree(c.levels);
        d.use();
        on_stack(small_stack, [&] {
            EXPECT_FALSE(run_cycle());
            EXPECT_EQ(log_text(), c.log);
            // No copy of a tree too deep is left, and the library's snapshot is released.
            EXPECT_EQ(kdev_root_node, nullptr);
            EXPECT_EQ(host::di_snapshots(), 0u);
            init_again();
        });
        EXPECT_EQ(rootp_cur, nullptr);
        EXPECT_EQ(kdev_root_node, nullptr);
        EXPECT_EQ(host::di_snapshots(), 0u);
        EXPECT_EQ(prom_fd, -1);

        mend();
        clear_log();
        ASSERT_TRUE(run_cycle()) << log_text();
        EXPECT_EQ(cached_named("n"), 1);
        for (const cache_table* t = global_cache; t; t = t->next)
        EXPECT_EQ(cached_named("cpu-unit(4)"), 1);
        EXPECT_EQ(log_text(), "");
    }
}

}  // namespace
