// What a sampling cycle reads, from the host layer's record: the demo domain's first and
// steady cycles read the manifest at most once and no other file twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "control/diag.h"
#include "host/host.h"
#include "library_reset.h"
#include "log_capture.h"
#include "output/cache.h"

namespace {

const std::string demo = TALLYD_BINARY_DIR "/domains/demo";

std::vector<host::io_op> recorded_query() {
    const char* props[] = {"hostname", "OS", "total_processors"};
    host::record_io(true);
    int rc = config_get_properties(a, "system", 0, 3, props);
    host::record_io(false);
    g_index = 0;
    EXPECT_EQ(rc, 0);
    return host::take_io_record();
}

// Files (not devices, not directories) opened or read whole more than once.
std::map<std::string, int> read_twice(const std::vector<host::io_op>& ops) {
    std::map<std::string, int> n;
    for (const auto& op : ops) {
        if (op.kind != host::io_op::kind_t::open && op.kind != host::io_op::kind_t::slurp) continue;
        if (op.target.rfind("/dev/", 0) == 0 || op.target.rfind("/devices/", 0) == 0) continue;
        if (!std::filesystem::is_regular_file(host::path(op.target))) continue;
        ++n[op.target];
    }
    std::erase_if(n, [](const auto& e) { return e.second < 2; });
    return n;
}

TEST(CycleReads, EachFileOncePerCycle) {
    ASSERT_TRUE(std::filesystem::exists(demo + "/snapshot.json")) << demo;
    reset_library();
    progname = "tallydzephr1D";
    host::set_root(demo);
    for (const char* which : {"first", "steady", "steady again"}) {
        SCOPED_TRACE(which);
        auto ops = recorded_query();
        std::size_t manifest = 0, names = 0;
        for (const auto& op : ops) {
            manifest += op.kind == host::io_op::kind_t::slurp && op.target == "/snapshot.json";
            names += op.target == "/etc/name_to_major";
        }
        EXPECT_LE(manifest, 1u);
        EXPECT_LE(names, 1u);
        EXPECT_EQ(read_twice(ops), (std::map<std::string, int>{}));
    }
    reset_library();
    progname.clear();
}

}  // namespace
