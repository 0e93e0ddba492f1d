// Recovery after a fatal error: a cycle cut short at any step leaves nothing that stops the
// next one once the library has been initialised again, and a fatal error in the firmware
// read leaves no descriptor open. Each case runs whole cycles on a small snapshot; the
// sanitizer build checks that every piece is freed, and freed once.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "control/pkgtallyd_state.h"
#include "core/devtree_subr.h"
#include "core/hash.h"
#include "domain_builder.h"
#include "host/host.h"
#include "kernel/devtree.h"
#include "library_reset.h"
#include "log_capture.h"
#include "output/cache.h"
#include "platform/pdevinfo.h"

namespace {

// A POST record for boards 0 and 1, both Good with everything on them.
std::string record() {
    std::string v = "\"BVPOST_2ZFW\", [";
    for (int i = 0; i < 68; i++) v += "00 ";
    v += "], /bits/ 16 <";
    for (int b = 0; b < 16; b++)
        v += b < 2 ? "0x0088 0x8888 0x0888 0x8888 0x8888 0x0088 0x0088 0x8888 0x8888 0x8888 "
                   : "0 0 0 0 0 0 0 0 0 0 ";
    return v + ">";
}

// Two boards with a processor each; `extra` goes into the root node.
std::string firmware(const std::string& extra = "") {
    return "/dts-v1/;\n/ {\n name = \"root\";\n handoff { name = \"post-handoff\"; post-to-zfw = " +
           record() +
           "; };\n"
           " cpu@0 { name = \"QRVX,Helixcore-II\"; board# = <0>; xpb-portid = <0>; };\n"
           " cpu@4 { name = \"QRVX,Helixcore-II\"; board# = <1>; xpb-portid = <4>; };\n" +
           extra + "};\n";
}

int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) n++;
        ::closedir(d);
    }
    return n;
}

class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        reset_library();
        clear_log();
        d.supported_identity();
    }
    void TearDown() override { reset_library(); }
    domain d;
};

TEST_F(Recovery, FatalFirmwareReadLeavesNoDescriptorOpen) {
    const nlohmann::json faults[] = {
        {{"console", 0}},
        {{"fail_request", "BNODEGETCONS"}},
        {{"fail_request", "BNODENEXT"}},
        {{"fail_request", "BNODENXTPROP"}, {"fail_after", 3}},
        {{"fail_request", "BNODEGETPROP"}, {"fail_after", 5}},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.dump());
        d.bootnode(firmware(), fault).use();
        struct ::stat sb;
        ASSERT_EQ(host::stat("/", &sb), 0);  // the layer holds its root open from here on
        int before = open_descriptors();
        EXPECT_FALSE(run_cycle());
        EXPECT_EQ(open_descriptors(), before);
        EXPECT_EQ(prom_fd, -1);
        init_again();
    }
}

// Each case: the first cycle ends fatally at another step; the snapshot is then mended and,
// after a new init, the next cycle gives the whole tree with every unit once.
TEST_F(Recovery, NextCycleAfterACycleCutShortSamplesCleanly) {
    struct Case {
        const char* what;
        std::string dts;
        nlohmann::json fault;
        const char* log;
    } cases[] = {
        {"firmware read cut short after a board",
         firmware(),
         {{"fail_request", "BNODEGETPROP"}, {"fail_after", 6}},
         "BNODEGETPROP"},
        {"assembly: a processor without its id",
         firmware(" cpu@9 { name = \"cpu-unit\"; board# = <1>; };\n"), nlohmann::json::object(),
         "kp != NULL"},
        {"refresh: two nodes with one key",
         firmware(" cpu@5 { name = \"QRVX,Helixcore-II\"; board# = <1>; xpb-portid = <4>; };\n"),
         nlohmann::json::object(), "h_entries(node_byname) == total_node_cnt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_library();
        clear_log();
        d.bootnode(c.dts, c.fault).use();
        ASSERT_FALSE(run_cycle()) << log_text();
        EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();

        init_again();
        EXPECT_EQ(rootp_cur, nullptr);
        EXPECT_EQ(kdev_root_node, nullptr);
        d.bootnode(firmware()).use();
        clear_log();
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(run_cycle()) << log_text();
            EXPECT_EQ(h_entries(node_byname), total_node_cnt);
            EXPECT_EQ(board_cnt, 2);
            for (const char* unit : {"system-board(0)", "system-board(1)", "cpu-unit(0)",
                                     "cpu-unit(4)", "ASIC(0)", "ASIC(1)"})
                EXPECT_EQ(cached_named(unit), 1) << unit;
        }
        EXPECT_EQ(log_text(), "");
    }
}

// Released twice (or when nothing was cut short), nothing is freed twice and nothing seen
// before looks new: the firmware is read again, the name table still knows every node.
TEST_F(Recovery, ReleasingTwiceIsHarmless) {
    d.bootnode(firmware()).use();
    ASSERT_TRUE(run_cycle());
    const int entries = h_entries(node_byname);
    int model = 0, config = 0;
    get_prom_changed_value(&model, 0);
    get_prom_changed_value(&config, 1);
    release_interrupted_cycle(0);
    release_interrupted_cycle(0);
    EXPECT_EQ(h_entries(node_byname), entries);
    EXPECT_EQ(board_cnt, 0);
    ASSERT_TRUE(run_cycle()) << log_text();
    EXPECT_EQ(board_cnt, 2);
    EXPECT_EQ(h_entries(node_byname), entries);
    int model2 = 0, config2 = 0;
    get_prom_changed_value(&model2, 0);
    get_prom_changed_value(&config2, 1);
    EXPECT_EQ(model2, model);
    EXPECT_EQ(config2, config);
}

// The majors are read once per library: only the recovery after a fatal error forgets them,
// so a repaired /etc/name_to_major counts from the next cycle on, and the made-up numbers
// start again at 1000.
TEST_F(Recovery, MajorsAreReadAgainAfterAFatalError) {
    auto keys = [](const std::vector<std::pair<const char*, int>>& devices) {
        std::vector<std::string> out;
        devtree_node* top = new_devtree_node("system");
        for (const auto& [name, instance] : devices) {
            devtree_node* n = insert_devtree_node(top, nullptr, name);
            device_SNMP_index(n, instance);
            out.push_back(*devtree_getval(n, "int_snmp_index"));
        }
        free_devtree(top);
        return out;
    };
    d.file("/etc/name_to_major", "sd 32\nssd 32\n").use();
    const std::vector<std::pair<const char*, int>> devices{
        {"sd", 0}, {"ssd", 0}, {"x", 1}, {"y", 2}};
    EXPECT_EQ(keys(devices),
              (std::vector<std::string>{"320000", "320000", "10000001", "10010002"}));
    d.file("/etc/name_to_major", "sd 32\nssd 33\n");
    EXPECT_EQ(keys(devices),
              (std::vector<std::string>{"320000", "320000", "10000001", "10010002"}));
    library_has_exited = 1;
    init_again();
    EXPECT_EQ(keys({{"y", 2}, {"ssd", 0}, {"sd", 0}, {"x", 1}}),
              (std::vector<std::string>{"10000002", "330000", "320000", "10010001"}));
}

}  // namespace
