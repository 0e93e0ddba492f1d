// The view tree file written from the cache of small merged trees, and its file operations.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "control/diag.h"
#include "core/devtree_subr.h"
#include "log_capture.h"
#include "output/cache.h"

namespace {

namespace fs = std::filesystem;
using props = std::vector<std::pair<std::string, std::string>>;

// Lets a test write a whole tree as one nested initialiser; only build turns it into real nodes.
struct N {
    N(std::string n, props pr = {}, std::vector<N> k = {})
        : name(std::move(n)), p(std::move(pr)), kids(std::move(k)) {}
    std::string name;
    props p;  // in list order
    std::vector<N> kids;
};

// Works depth first: without a parent it makes a root, which the caller must free with
// free_devtree, otherwise it inserts under parent.
devtree_node* build(const N& n, devtree_node* parent = nullptr) {
    devtree_node* node = parent ? insert_devtree_node(parent, nullptr, n.name.c_str())
                                : new_devtree_node(n.name.c_str());
    for (const auto& [name, value] : n.p) devtree_addprop_append(node, name.c_str(), value.c_str());
    // Children go in last to first, because each insert lands ahead of those already there:
    // board(1) goes in before board(0), and the list then reads board(0), board(1).
    for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) build(*it, node);
    return node;
}

// The tail of a line whose node has none of image_name, pdistr, view_points, pv_parent, link_to
// and has_menu, in that order. A property that is present but empty gives an empty field instead.
const std::string six_nulls = "null:null:null:null:null:null";

// A file that cannot be opened reads as an empty string, just like an empty file; fs::exists tells
// them apart.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test an empty cache, an empty log and its own directory. A tree goes from build into
// root, then through cache_data into the cache, and write_tree turns the cache into text to
// compare.
class TreeFile : public ::testing::Test {
protected:
    void SetUp() override {
        cache_reset();
        clear_log();
        progname = "tallydzephr1D";
        std::string templ = (fs::path(::testing::TempDir()) / "pvlvtree-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override {
        // The cache is emptied before the tree it was filled from is freed, and the loops over
        // cases keep that order.
        cache_reset();
        free_devtree(root);
        progname.clear();
        fs::remove_all(dir);
    }
    void cache(const N& top) {
        // The old root is overwritten, not freed, so a test that calls this again must free it
        // first.
        root = build(top);
        cache_data(root);
    }
    // Writes the tree file as the command does and returns its text.
    std::string write_tree(int* rc) {
        // If the open fails, rc keeps the caller's value, which is why tests start it at -1.
        std::FILE* f = open_pvlv_tree(path().c_str());
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return "";
        *rc = config_get_pvlv_properties(f);
        EXPECT_EQ(close_pvlv_tree(f), 0);
        return slurp(path());
    }
    std::string path() const { return (dir / "tree").string(); }
    fs::path dir;
    devtree_node* root = nullptr;
};

// After the node name, a line gives the types of the first child and the next sibling, then their
// instance numbers, with 0 for none. The board(0) line in the first case has null:board:0:2 there:
// no child, and board number 2 as its sibling.
TEST_F(TreeFile, OneLinePerNodeInPreOrder) {
    struct {
        N tree;
        std::string text;
    } cases[] = {
        {{"system", {}, {{"board(0)"}, {"board(1)"}}},
         "system:1:\"1\":system:board:null:1:0:" + six_nulls + "\n" +
             "board:1:\"1\":board(0):null:board:0:2:" + six_nulls + "\n" +
             "board:2:\"2\":board(1):null:null:0:0:" + six_nulls + "\n"},
        {{"system",
          {},
          {{"board(0)",
            {{"image_name", "b.gif"},
             {"pdistr", "pd"},
             {"view_points", "vp"},
             {"pv_parent", "pp"},
             {"link_to", "l"},
             {"has_menu", "yes"}},
            {{"cpu-unit(0)", {{"image_name", "c1"}, {"dup", "c2"}}}}},
           {"board(1)", {{"image_name", ""}}}}},
         "system:1:\"1\":system:board:null:1:0:" + six_nulls + "\n" +
             "board:1:\"1\":board(0):cpu-unit:board:1:2:b.gif:pd:vp:pp:l:yes\n" +
             "cpu-unit:1:\"1\":cpu-unit(0):null:null:0:0:c2:null:null:null:null:null\n" +
             "board:2:\"2\":board(1):null:null:0:0::null:null:null:null:null\n"},
    };
    for (auto& c : cases) {
        cache_reset();
        free_devtree(root);
        root = build(c.tree);
        // Two properties of one name: the later one is written.
        devtree_prop* dup =
            devtree_getprop(root->dt_child ? root->dt_child->dt_child : nullptr, "dup");
        // Renaming in place gives cpu-unit(0) two image_name entries, c1 and then c2. In the first
        // case board(0) has no child, so nothing is renamed.
        if (dup) dup->p_name = "image_name";
        cache_data(root);
        int rc = -1;
        EXPECT_EQ(write_tree(&rc), c.text);
        EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(log_text(), "");
}

// Keys decide the instance numbers, while lines and sibling links keep the tree's order. The tree
// holds c, a, b with keys 12, 1, 5, so dimm(c) is number 3 although it is written first, and its
// sibling is dimm(a), number 1. With keys 0, -2, -1 it is number 3 again, and the quoted field
// shows 3 because 0 is not positive. The query replaces only the negative keys, so it gives 0 as
// it is.
TEST_F(TreeFile, SnmpIndexFieldShowsPositiveKeysOnly) {
    struct {
        const char* keys[3];
        std::string line;                      // of the third node
        std::vector<std::string> query_index;  // the query's index elements of the table
    } cases[] = {
        {{"1", "5", "12"},
         "dimm:3:\"12\":dimm(c):null:dimm:0:1:" + six_nulls + "\n",
         {"1", "5", "12"}},
        {{"-2", "-1", "0"},
         "dimm:3:\"3\":dimm(c):null:dimm:0:1:" + six_nulls + "\n",
         {"1", "2", "0"}},
    };
    static const sort_row rows[] = {{"dimm", "int_snmp_index", 2}, {nullptr, nullptr, 0}};
    for (const auto& c : cases) {
        cache_reset();
        free_devtree(root);
        declare_snmp_sort_table(rows);
        cache({"system",
               {},
               {{"dimm(c)", {{"int_snmp_index", c.keys[2]}}},
                {"dimm(a)", {{"int_snmp_index", c.keys[0]}}},
                {"dimm(b)", {{"int_snmp_index", c.keys[1]}}}}});
        int rc = -1;
        std::string text = write_tree(&rc);
        EXPECT_NE(text.find("\n" + c.line), std::string::npos) << text;
        std::vector<std::string> indexes;
        for (int guard = 0; guard < 10 && config_get_properties(a, "dimm", 1, 0, nullptr) == 1;
             guard++)
            indexes.push_back(a[2]);
        EXPECT_EQ(indexes, c.query_index);
    }
}

TEST_F(TreeFile, EmptyCacheGivesAnEmptyFile) {
    int rc = -1;
    EXPECT_EQ(write_tree(&rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fs::exists(path()));
}

TEST_F(TreeFile, FailedLinesAreReportedAndTheWalkGoesOn) {
    cache({"system", {}, {{"board(0)"}, {"board(1)"}}});
    std::ofstream(path()) << "old\n";
    // A stream opened for reading refuses each fprintf with EBADF, so every line fails and the
    // file stays untouched.
    std::FILE* f = std::fopen(path().c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_NE(config_get_pvlv_properties(f), 0);
    std::fclose(f);
    const std::regex report(
        "tallydzephr1D: fprintf\\(0x[0-9a-f]+\\) n -1\\. cache [0-9]+\n: Bad file descriptor\n");
    std::vector<std::string> lines;
    for (const auto& l : logged()) lines.push_back(l.text);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], report)) << lines[0];
    // one report per node: the root, then both boards
    EXPECT_EQ(lines, std::vector<std::string>(3, lines[0]));
    EXPECT_EQ(slurp(path()), "old\n");
}

TEST_F(TreeFile, FileOperationReports) {
    const std::string missing = (dir / "no" / "tree").string();
    EXPECT_EQ(open_pvlv_tree(missing.c_str()), nullptr);
    EXPECT_TRUE(std::regex_match(
        log_text(), std::regex("tallydzephr1D: fopen\\(" + missing +
                               ",w\\)\\. pvlvtree [0-9]+\n: No such file or directory\n")))
        << log_text();

    clear_log();
    // 22 is EINVAL: a null name is refused through the return value alone.
    EXPECT_EQ(remove_pvlv_tree(nullptr), 22);
    EXPECT_EQ(log_text(), "");

    EXPECT_EQ(remove_pvlv_tree(missing.c_str()), -1);
    EXPECT_TRUE(std::regex_match(
        log_text(),
        std::regex("tallydzephr1D: fremove\\(" + missing +
                   "\\) err ffffffff\\. pvlvtree [0-9]+\n: No such file or directory\n")))
        << log_text();

    clear_log();
    std::ofstream(path()) << "x";
    EXPECT_EQ(remove_pvlv_tree(path().c_str()), 0);
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(close_pvlv_tree(nullptr), 0);
    EXPECT_EQ(log_text(), "");
}

TEST_F(TreeFile, StaleTemporaryNameThatCannotBeRemovedFailsTheOpen) {
    // No one may remove a name of the process file system: the open fails with the
    // removal's error, and the name stays as it was.
    EXPECT_EQ(open_pvlv_tree("/proc/version"), nullptr);
    // The report names fopen even though it was the removal that failed.
    EXPECT_TRUE(std::regex_match(
        log_text(), std::regex("tallydzephr1D: fopen\\(/proc/version,w\\)\\. pvlvtree "
                               "[0-9]+\n: Operation not permitted\n")))
        << log_text();
    EXPECT_TRUE(fs::exists("/proc/version"));
}

TEST_F(TreeFile, CloseFailureIsReportedAndReturned) {
    // A full device takes the buffered line and refuses it when the file is closed.
    cache({"system"});
    // Opened here: the tree file's own open makes a new file, never writing into a device.
    std::FILE* f = std::fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    // The walk returns 0 although nothing has reached the device yet, so a caller must also check
    // close_pvlv_tree before relying on the file.
    EXPECT_EQ(config_get_pvlv_properties(f), 0);
    EXPECT_EQ(close_pvlv_tree(f), EOF);
    EXPECT_TRUE(std::regex_match(
        log_text(), std::regex("tallydzephr1D: fclose\\(0x[0-9a-f]+\\) err ffffffff\\. pvlvtree "
                               "[0-9]+\n: No space left on device\n")))
        << log_text();
}

TEST_F(TreeFile, Truncate) {
    std::ofstream(path()) << "old tree\n";
    EXPECT_EQ(trunc_pvlv_tree(path().c_str()), 0);
    EXPECT_TRUE(fs::exists(path()));
    EXPECT_EQ(fs::file_size(path()), 0u);
    // Truncating a tree that does not exist counts as success, and neither file nor directory is
    // made.
    EXPECT_EQ(trunc_pvlv_tree((dir / "no" / "tree").string().c_str()), 0);
    EXPECT_FALSE(fs::exists(dir / "no"));
    EXPECT_EQ(log_text(), "");
}

}  // namespace
