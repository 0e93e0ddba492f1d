// The firmware tree reader over the snapshot's firmware device, and the platform's walk,
// board typing, property copy and node display.
#include "platform/pdevinfo.h"

#include <gtest/gtest.h>

#include <libfdt.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/diag.h"
#include "control/machines.h"
#include "core/devtree_subr.h"
#include "domain_builder.h"
#include "host/host.h"
#include "log_capture.h"
#include "platform/zephr1.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// The terminating NUL is part of the value, as in a firmware string: text("a") is two bytes, and
// an empty string still gives one byte, unlike an empty value written {}.
bytes text(const std::string& s) {
    bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Builds devicetree cells, which are big-endian whatever the host: 0x12345678 becomes 12 34 56 78.
// The shifts keep the result free of the host's byte order.
bytes words(std::initializer_list<std::uint32_t> ws) {
    bytes b;
    for (std::uint32_t w : ws)
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(static_cast<std::uint8_t>(w >> shift));
    return b;
}

// The value is raw bytes, so a test can give lengths that are no multiple of four, values without
// a NUL, or nothing at all.
struct prop_def {
    std::string name;
    bytes value;
};

// An in-memory firmware node; props are given in list order.
prom_node* make_node(const std::vector<prop_def>& props) {
    auto* node = new prom_node;
    // tail holds the address of the link to fill next, so appending keeps the given order and the
    // first property needs no special case. An empty list leaves the node's props as they were
    // initialised.
    prom_prop** tail = &node->props;
    for (const auto& d : props) {
        auto* p = new prom_prop;
        p->name = d.name;
        // The length counts the terminating NUL, so "reg" has 4. The reader keeps the same rule,
        // which PropertiesComeInReverseDeviceOrder checks.
        p->name_len = static_cast<std::uint32_t>(d.name.size() + 1);
        p->value = d.value;
        *tail = p;
        tail = &p->next;
    }
    return node;
}

using node_ptr = std::unique_ptr<prom_node, decltype(&free_prom_node)>;
// Takes over the node and releases it through free_prom_node when the pointer goes out of scope,
// also after a failed ASSERT. Tests that link several nodes wrap just the top one.
node_ptr owned(prom_node* n) { return node_ptr(n, &free_prom_node); }

// A node with properties but no name gives "?". On a node with no properties at all find_prop also
// prints a line to stdout, which matters while output is being captured.
std::string name_of(const prom_node* n) {
    const prom_prop* p = find_prop(n, "name");
    return p ? prom_text(p) : "?";
}

// Follows sibling links from n itself and does not go down to children, so one call shows exactly
// one level. A null start gives an empty list, which is how an empty chain is compared.
std::vector<std::string> chain(const prom_node* n) {
    std::vector<std::string> names;
    for (; n; n = n->sibling) names.push_back(name_of(n));
    return names;
}

// The POST hand-off record as a DTS value: magic, 68 bytes, then `entries` 16-bit words.
std::string post_value(const std::string& magic = "BVPOST_2ZFW", int entries = 160) {
    // The magic string takes 11 characters and a NUL, so with the default arguments the value is
    // 12 + 68 + 160 * 2 = 400 bytes, the full record. Fewer entries give a short record: 10 of
    // them make 100 bytes.
    std::string v = "\"" + magic + "\", [";
    for (int i = 0; i < 68; i++) v += "00 ";
    v += "]";
    if (entries > 0) {
        v += ", /bits/ 16 <";
        for (int i = 0; i < entries; i++) v += i % 10 == 0 ? "0x0008 " : "0x8888 ";
        v += ">";
    }
    return v;
}

// Ready to paste into a node body. It goes before child nodes, because dtc wants a node's
// properties ahead of its subnodes.
const std::string POST = "post-to-zfw = " + post_value() + ";\n";

// A firmware tree whose root is named "root" and holds `root_body`.
std::string tree(const std::string& root_body) {
    // The name is written first, so it ends up last in the reader's list, which is reversed.
    // root_body is pasted as it stands and must keep its properties before its child nodes.
    return "/dts-v1/;\n/ {\n\tname = \"root\";\n" + root_body + "};\n";
}

// The tail of a log line that reports an errno. It takes the text from strerror instead of
// spelling it out, so the expectations follow the C library's wording.
std::string err(int e) { return std::string(": ") + std::strerror(e) + "\n"; }

// Whole entries in logging order, so that comparing the vector also catches an additional message,
// a lost one or a changed order.
std::vector<std::string> log_texts() {
    std::vector<std::string> texts;
    for (const auto& l : logged()) texts.push_back(l.text);
    return texts;
}

// The reader, the walk and the board list keep their results in globals, so each test starts and
// ends with a reset. Tests that loop over cases must call fresh() themselves before each case.
class Prom : public ::testing::Test {
protected:
    // Value-initialised, so the hooks that SetUp does not assign stay null. The code under test
    // reaches it through machv.
    machvec vec{};

    void SetUp() override {
        vec.walk_prom_tree = walk_prom_tree_zephr1;
        vec.set_board_types = set_board_types_zephr1;
        vec.show_props = show_props_zephr1;
        machv = &vec;
        // Log lines begin with this name, and the expected texts in the tests spell it out as
        // "tallydzephr1D: ".
        progname = "tallydzephr1D";
        fresh();
    }
    void TearDown() override {
        fresh();
        // vec is a member of the fixture and goes away with it, so the global pointer must not
        // stay behind.
        machv = nullptr;
    }
    // Clears the generic reader state, the platform state, the captured log, the recorded sleeps
    // and errno together. Leaving one out would let a case see results of the case before it.
    static void fresh() {
        prom_reset();
        pdevinfo_zephr1_reset();
        clear_log();
        host::clear_slept();
        errno = 0;
    }
    // Reads the firmware tree of `dts`; false when the read ended with a fatal error.
    static bool read_tree(domain& d, const std::string& dts,
                          const nlohmann::json& extra = nlohmann::json::object()) {
        // extra is merged into the device's description and is how a test asks for failures, such
        // as {"fail_request", "BNODECHILD"}. The domain must be put in use before do_prominfo
        // opens the device.
        d.supported_identity().bootnode(dts, extra).use();
        try {
            // Just fatal_error becomes false. Another exception type passes through and fails the
            // test instead of looking like an expected refusal.
            do_prominfo(0);
        } catch (const fatal_error&) {
            return false;
        }
        return true;
    }
};

// ---- the device and its failures

TEST_F(Prom, DeviceAnswersAndFailures) {
    // The single child is there to tell a complete read from one where the request for children
    // failed.
    const std::string dts = tree(POST + "\tkid@0 { name = \"kid\"; };\n");
    const std::string P = "tallydzephr1D: ";
    struct Case {
        const char* what;
        bool no_device;
        nlohmann::json extra;
        std::vector<std::string> log;
        bool read;  // the read completes
        bool has_child;
    } cases[] = {
        {"missing device",
         true,
         {},
         {P + "openeepr device open failed" + err(ENXIO)},
         false,
         false},
        {"open refused",
         false,
         {{"open_errno", "EACCES"}},
         {P + "open(/dev/bootnode)" + err(EACCES)},
         false,
         false},
        {"console without tree", false, {{"console", 3}}, {P + "is bootnode?\n"}, false, false},
        {"console with tree", false, {{"console", 5}}, {}, true, true},
        {"console request",
         false,
         {{"fail_request", "BNODEGETCONS"}},
         {P + "BNODEGETCONS" + err(EIO)},
         false,
         false},
        {"no root",
         false,
         {{"fail_request", "BNODENEXT"}},
         {P + "BNODENEXT" + err(EIO), P + "Can't read PROM\n"},
         false,
         false},
        {"property names",
         false,
         {{"fail_request", "BNODENXTPROP"}},
         {P + "BNODENXTPROP" + err(EIO)},
         false,
         false},
        {"property value",
         false,
         {{"fail_request", "BNODEGETPROP"}},
         {P + "BNODEGETPROP" + err(EIO)},
         false,
         false},
        {"children",
         false,
         {{"fail_request", "BNODECHILD"}},
         {P + "BNODECHILD" + err(EIO)},
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        domain d;
        bool read;
        // read_tree always installs a boot node, so the case without a device sets up the identity
        // alone and repeats the same try block.
        if (c.no_device) {
            d.supported_identity().use();
            read = true;
            try {
                do_prominfo(0);
            } catch (const fatal_error&) {
                read = false;
            }
        } else {
            read = read_tree(d, dts, c.extra);
        }
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(log_texts(), c.log);
        if (c.read) {
            ASSERT_NE(root_node, nullptr);
            EXPECT_EQ(chain(root_node), std::vector<std::string>{"root"});
            // False with a completed read in the "children" case: the BNODECHILD error is logged,
            // but the root is kept and simply has no children. The other failing requests end the
            // read.
            EXPECT_EQ(root_node->child != nullptr, c.has_child);
            EXPECT_EQ(prom_fd, -1);  // closed again
        }
    }
}

TEST_F(Prom, BusyDeviceIsRetriedEveryFiveSeconds) {
    domain d;
    // Two busy answers lead to two waits, and the third attempt succeeds. The sleeps are recorded
    // by the host layer and compared in seconds; the retries leave nothing in the log.
    ASSERT_TRUE(read_tree(d, tree(POST), {{"eagain_count", 2}}));
    EXPECT_EQ(host::slept(), (std::vector<unsigned>{5, 5}));
    EXPECT_EQ(chain(root_node), std::vector<std::string>{"root"});
    EXPECT_TRUE(logged().empty());
}

// ---- properties

TEST_F(Prom, PropertiesComeInReverseDeviceOrder) {
    domain d;
    // tree() puts name first and POST second, so the device order is name, post-to-zfw, first,
    // second, empty. The list must show exactly the reverse, since each property read goes to the
    // front.
    ASSERT_TRUE(read_tree(d, tree(POST + "\tfirst = \"a\";\n\tsecond = <1 2>;\n\tempty;\n")));
    std::vector<std::string> names;
    for (const prom_prop* p = root_node->props; p; p = p->next) {
        names.push_back(p->name);
        EXPECT_EQ(p->name_len, p->name.size() + 1) << p->name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "second", "first", "post-to-zfw", "name"}));
    // A property without a value is still a list entry with size zero, so its presence can be told
    // from its absence.
    EXPECT_EQ(find_prop(root_node, "empty")->value.size(), 0u);
    EXPECT_EQ(find_prop(root_node, "second")->value, words({1, 2}));
    EXPECT_EQ(find_prop(root_node, "first")->value, text("a"));
    EXPECT_EQ(find_prop(root_node, "post-to-zfw")->value.size(), P2ZFW_SIZE);
}

// A compiled tree written property by property, so that it may hold what dtc refuses to
// write: repeated and empty property names (as one flipped bit in a name offset gives).
std::string raw_tree(const std::vector<prop_def>& kid_props) {
    std::vector<char> buf(1 << 16);
    void* fdt = buf.data();
    // The sequential writer of libfdt takes the name and value unchecked against earlier ones,
    // which is what lets a node hold the same name twice.
    auto prop = [fdt](const std::string& name, const bytes& value) {
        EXPECT_EQ(fdt_property(fdt, name.c_str(), value.data(), static_cast<int>(value.size())), 0);
    };
    bytes post = text("BVPOST_2ZFW");
    // The walk refuses a tree without a full record, so the magic is padded with zeros to the
    // record size: 12 bytes of text, the rest zero.
    post.resize(P2ZFW_SIZE, 0);
    // The writer's calls must come in this order: create, reserve map, nodes with their properties
    // before their subnodes, finish. The checks are EXPECT because ASSERT needs a function that
    // returns void.
    EXPECT_EQ(fdt_create(fdt, static_cast<int>(buf.size())), 0);
    EXPECT_EQ(fdt_finish_reservemap(fdt), 0);
    EXPECT_EQ(fdt_begin_node(fdt, ""), 0);
    prop("name", text("root"));
    prop("post-to-zfw", post);
    EXPECT_EQ(fdt_begin_node(fdt, "kid@0"), 0);
    for (const prop_def& p : kid_props) prop(p.name, p.value);
    EXPECT_EQ(fdt_end_node(fdt), 0);
    // A healthy node after the damaged one, to show that the reader goes on to the next sibling.
    EXPECT_EQ(fdt_begin_node(fdt, "next@1"), 0);
    prop("name", text("next"));
    prop("after", text("x"));
    EXPECT_EQ(fdt_end_node(fdt), 0);
    EXPECT_EQ(fdt_end_node(fdt), 0);
    EXPECT_EQ(fdt_finish(fdt), 0);
    // After fdt_finish the total size covers just the finished tree, so the unused rest of the
    // buffer is not copied. The string is binary and holds NULs, hence the explicit length.
    return std::string(buf.data(), fdt_totalsize(fdt));
}

// The device enumerates by the previous name: a repeated or empty name would lead back to
// an earlier property for ever. The node's walk stops there, keeps what it read and says so;
// the rest of the tree is read as usual.
TEST_F(Prom, RepeatedOrEmptyPropertyNameEndsTheNodesProperties) {
    const std::string P = "tallydzephr1D: ";
    // Shared end of the expected messages; the part before it tells a repeated name from an empty
    // one.
    const std::string stop = "; the node's later properties are not read\n";
    struct Case {
        const char* what;
        std::vector<prop_def> props;
        std::vector<std::string> kept;  // list order: the last read first
        std::string log;
    } cases[] = {
        {"repeated name",
         {{"name", text("kid")}, {"a", text("1")}, {"b", text("2")}, {"a", text("3")},
          {"c", text("4")}},
         {"b", "a", "name"},
         P + "BNODENXTPROP: property \"a\" repeats" + stop},
        {"repeated at once",
         {{"name", text("kid")}, {"name", text("kid")}},
         {"name"},
         P + "BNODENXTPROP: property \"name\" repeats" + stop},
        {"empty name",
         {{"name", text("kid")}, {"a", text("1")}, {"", text("x")}, {"c", text("4")}},
         {"a", "name"},
         P + "BNODENXTPROP: empty property name" + stop},
        {"empty first name", {{"", text("x")}, {"a", text("1")}}, {},
         P + "BNODENXTPROP: empty property name" + stop},
    };
    // Traced for "repeated name": name, a and b are read, then a comes again and the node's walk
    // stops. The list is b, a, name with the first value of a kept, and c is not reached.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        domain d;
        d.supported_identity()
            .file("/dev/bootnode.dtb", raw_tree(c.props))
            .device("/dev/bootnode", {{"kind", "bootnode"}, {"dtb", "bootnode.dtb"}})
            .use();
        // Damage of this kind is logged but not fatal, unlike the failed requests in
        // DeviceAnswersAndFailures.
        ASSERT_NO_THROW(do_prominfo(0));
        EXPECT_EQ(log_text(), c.log);
        ASSERT_NE(root_node, nullptr);
        prom_node* kid = root_node->child;
        ASSERT_NE(kid, nullptr);
        std::vector<std::string> names;
        for (const prom_prop* p = kid->props; p; p = p->next) names.push_back(p->name);
        EXPECT_EQ(names, c.kept);
        ASSERT_NE(kid->sibling, nullptr);
        // The sibling was read with its properties, so stopping one node's walk did not end the
        // tree's.
        EXPECT_EQ(prom_text(find_prop(kid->sibling, "after")), "x");
        EXPECT_EQ(prom_fd, -1);
    }
}

// A tree nested deeper than any firmware nests: `depth` nodes, each the only child of the
// one before, below a root that holds the POST record.
std::string nested_tree(int depth) {
    // A level needs 28 bytes in the structure block: 8 to begin the node, 16 for the name property
    // and 4 to end it. 64 per level leaves room, and the further 64 KiB hold the root, the record
    // and the strings.
    std::vector<char> buf(static_cast<std::size_t>(depth) * 64 + (1 << 16));
    void* fdt = buf.data();
    bytes post = text("BVPOST_2ZFW");
    post.resize(P2ZFW_SIZE, 0);
    EXPECT_EQ(fdt_create(fdt, static_cast<int>(buf.size())), 0);
    EXPECT_EQ(fdt_finish_reservemap(fdt), 0);
    EXPECT_EQ(fdt_begin_node(fdt, ""), 0);
    EXPECT_EQ(fdt_property(fdt, "post-to-zfw", post.data(), static_cast<int>(post.size())), 0);
    const bytes name = text("n");
    for (int i = 0; i < depth; i++) {
        EXPECT_EQ(fdt_begin_node(fdt, "n"), 0);
        EXPECT_EQ(fdt_property(fdt, "name", name.data(), static_cast<int>(name.size())), 0);
    }
    // One more end than the loop above has begins, because the root has to be closed as well.
    for (int i = 0; i <= depth; i++) EXPECT_EQ(fdt_end_node(fdt), 0);
    EXPECT_EQ(fdt_finish(fdt), 0);
    return std::string(buf.data(), fdt_totalsize(fdt));
}

// Counts n and its line of first children, so a lone node gives 1 and null gives 0. Siblings are
// not looked at, which suits a tree with one child per node.
int depth_of(const prom_node* n) {
    int depth = 0;
    for (; n; n = n->child) depth++;
    return depth;
}

// Node keys are paths, so the reader bounds the levels it reads: a tree as deep as the
// bound is read whole; a deeper one is damaged, reported once and fatal, far deeper too.
TEST_F(Prom, NestingIsReadWholeToTheBoundAndDeeperIsFatal) {
    for (int levels : {PROM_MAX_DEPTH, PROM_MAX_DEPTH + 1, 100000}) {
        SCOPED_TRACE(levels);
        fresh();
        domain d;
        // The root counts as a level, so levels - 1 nested nodes below it make a tree of exactly
        // the wanted depth.
        d.supported_identity()
            .file("/dev/bootnode.dtb", nested_tree(levels - 1))
            .device("/dev/bootnode", {{"kind", "bootnode"}, {"dtb", "bootnode.dtb"}})
            .use();
        if (levels <= PROM_MAX_DEPTH) {
            ASSERT_NO_THROW(do_prominfo(0));
            EXPECT_EQ(depth_of(root_node), levels);
            EXPECT_EQ(log_text(), "");
        } else {
            EXPECT_THROW(do_prominfo(0), fatal_error);
            EXPECT_EQ(log_text(), "tallydzephr1D: firmware tree nested deeper than " +
                                      std::to_string(PROM_MAX_DEPTH) + " levels\n");
            // The read was cut off by the exception, so the clean-up is called here explicitly,
            // and after it the device descriptor must be marked closed.
            release_prom_read(0);
            EXPECT_EQ(prom_fd, -1);
        }
    }
}

TEST_F(Prom, FindPropTakesTheFirstOfEqualNames) {
    auto n = owned(make_node({{"a", text("one")}, {"b", text("x")}, {"a", text("two")}}));
    // Compares addresses: the result has to be the first list entry itself, not the later "a" with
    // another value.
    EXPECT_EQ(find_prop(n.get(), "a"), n->props);
    EXPECT_EQ(find_prop(n.get(), "A"), nullptr);  // exact comparison
    EXPECT_EQ(find_prop(n.get(), "c"), nullptr);
    EXPECT_EQ(find_prop(nullptr, "a"), nullptr);
}

TEST_F(Prom, NodeWithoutPropertiesStaysAndSaysSo) {
    domain d;
    ASSERT_TRUE(read_tree(d, tree(POST + "\tbare@0 { };\n")));
    prom_node* bare = root_node->child;
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->props, nullptr);
    // Three lookups follow but two lines are expected. find_prop reports a node without properties
    // on each call, while get_board_num has to find out the same thing silently.
    testing::internal::CaptureStdout();
    EXPECT_EQ(find_prop(bare, "name"), nullptr);
    EXPECT_EQ(find_prop(bare, "name"), nullptr);
    EXPECT_EQ(get_board_num(bare), -1);  // prints nothing
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Prom node has no properties\nProm node has no properties\n");
}

TEST_F(Prom, ValueReaders) {
    // "t" has a NUL inside the value and text reading stops there. "w" is nine bytes, two whole
    // words and one byte over, and "e" is present but empty.
    auto n = owned(make_node({{"t", {'a', 'b', 0, 'c'}},
                              {"raw", {'x', 'y'}},
                              {"w", {0x12, 0x34, 0x56, 0x78, 0xff, 0xff, 0xff, 0xfe, 0x01}},
                              {"e", {}}}));
    EXPECT_EQ(prom_text(find_prop(n.get(), "t")), "ab");
    EXPECT_EQ(prom_text(find_prop(n.get(), "raw")), "xy");  // no NUL: up to the value's end
    EXPECT_EQ(prom_text(find_prop(n.get(), "e")), "");
    const prom_prop* w = find_prop(n.get(), "w");
    std::uint32_t v = 0;
    EXPECT_EQ(prom_nwords(w), 2u);
    ASSERT_TRUE(prom_word(w, 0, &v));
    EXPECT_EQ(v, 0x12345678u);
    // The index counts words, not bytes: word 1 is bytes 4 to 7. The ASSERTs guard the
    // comparisons, since v would otherwise still hold an earlier value.
    ASSERT_TRUE(prom_word(w, 1, &v));
    EXPECT_EQ(v, 0xfffffffeu);
    // Word 2 would need bytes 8 to 11, and the value ends after byte 8.
    EXPECT_FALSE(prom_word(w, 2, &v));  // one stray byte is not a word
    EXPECT_FALSE(prom_word(find_prop(n.get(), "e"), 0, &v));
    EXPECT_FALSE(prom_word(nullptr, 0, &v));
}

// -1 stands for "not on a board", since 0 is a valid board number. Of a longer value the first
// word counts, so 7, 9 gives 7.
TEST_F(Prom, BoardNumber) {
    struct Case {
        std::vector<prop_def> props;
        int num;
    } cases[] = {
        {{{"name", text("cpu")}}, -1},
        {{{"board#", words({0})}}, 0},
        {{{"name", text("cpu")}, {"reg", words({1, 2})}, {"board#", words({7, 9})}}, 7},
        {{{"board#", {0, 3}}}, -1},  // shorter than a word: absent
        {{{"board#", {}}}, -1},
        {{}, -1},
    };
    for (const auto& c : cases) {
        auto n = owned(make_node(c.props));
        EXPECT_EQ(get_board_num(n.get()), c.num);
    }
    EXPECT_EQ(get_board_num(nullptr), -1);
}

// ---- boards

TEST_F(Prom, BoardsKeepAscendingOrder) {
    // Inserted out of order on purpose: 5 starts the list, 1 goes to its head and 3 between the
    // two. insert_board_opt then adds 0 at the head with a slot flag of 0 and a name.
    insert_board(5);
    insert_board(1);
    insert_board(3);
    insert_board_opt(0, 0, "named");
    std::vector<int> nums;
    for (const board_node* b = board_list; b; b = b->next) nums.push_back(b->board_num);
    EXPECT_EQ(nums, (std::vector<int>{0, 1, 3, 5}));
    EXPECT_EQ(board_cnt, 4);
    const board_node* three = find_board(3);
    // A board from plain insert_board starts as in a slot, with type -1, and without name, type
    // text or nodes. The walk's set_board_types hook fills in the type later.
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->in_slot, 1);
    EXPECT_EQ(three->type_int, -1);
    EXPECT_FALSE(three->name.has_value());
    EXPECT_FALSE(three->type.has_value());
    EXPECT_EQ(three->nodes, nullptr);
    EXPECT_EQ(find_board(0)->name, "named");
    EXPECT_EQ(find_board(0)->in_slot, 0);
    EXPECT_EQ(find_board(2), nullptr);
    // Frees the boards and the firmware tree together and resets the globals, so nothing is left
    // pointing at freed nodes.
    free_prom_data(0);
    EXPECT_EQ(board_list, nullptr);
    EXPECT_EQ(board_cnt, 0);
    EXPECT_EQ(root_node, nullptr);
}

TEST_F(Prom, WalkCutsBoardNodesOutOfTheirChains) {
    domain d;
    // Board numbers are placed at the first level, nested under another board and on a node whose
    // value is too short, so that each way of cutting, or not cutting, a node out is seen.
    ASSERT_TRUE(read_tree(d, tree(POST + R"(
	a@0 { name = "bd0-a"; board# = <0>; akid@0 { name = "a-kid"; }; };
	o@0 { name = "plain"; okid@0 { name = "plain-kid"; }; };
	b@0 { name = "bd3-b"; board# = <3>;
		bk@0 { name = "b-kid-bd0"; board# = <0>; deep@0 { name = "deep"; }; };
		bp@0 { name = "b-kid-plain"; };
	};
	c@0 { name = "bd0-c"; board# = <0>; };
	short@0 { name = "short-board"; board# = /bits/ 16 <3>; };
)")));
    EXPECT_EQ(chain(root_node), std::vector<std::string>{"root"});
    // "short-board" stays in the chain because its 16-bit board# is shorter than a word and counts
    // as absent.
    EXPECT_EQ(chain(root_node->child), (std::vector<std::string>{"plain", "short-board"}));
    EXPECT_EQ(chain(root_node->child->child), std::vector<std::string>{"plain-kid"});

    // Four nodes carry a usable board number but name two boards: a board is made at its first
    // node, and later nodes join it.
    ASSERT_EQ(board_cnt, 2);
    const board_node* b0 = board_list;
    const board_node* b3 = board_list->next;
    ASSERT_EQ(b0->board_num, 0);
    ASSERT_EQ(b3->board_num, 3);
    // Most recently found first; subtrees go along, nested boards are cut out too.
    EXPECT_EQ(chain(b0->nodes), (std::vector<std::string>{"bd0-c", "b-kid-bd0", "bd0-a"}));
    EXPECT_EQ(chain(b3->nodes), std::vector<std::string>{"bd3-b"});
    // The board's chain is linked through the same sibling field that held the firmware order, so
    // position 2 is bd0-a and position 1 is b-kid-bd0.
    const prom_node* a = b0->nodes->sibling->sibling;
    const prom_node* bk = b0->nodes->sibling;
    EXPECT_EQ(chain(a->child), std::vector<std::string>{"a-kid"});
    EXPECT_EQ(chain(bk->child), std::vector<std::string>{"deep"});
    EXPECT_EQ(chain(b3->nodes->child), std::vector<std::string>{"b-kid-plain"});
    // Cutting a node out changes its sibling links but not its parent. This node hangs on board 0
    // while its parent is a node of board 3.
    EXPECT_EQ(bk->parent, b3->nodes);  // the parent it was read under
    EXPECT_EQ(a->parent, root_node);

    for (const board_node* b = board_list; b; b = b->next) {
        SCOPED_TRACE(b->board_num);
        // The platform's set_board_types has run as part of the read: 0 replaces the initial -1,
        // and name and type text are set.
        EXPECT_EQ(b->type_int, 0);
        EXPECT_EQ(b->type, "System Board");
        EXPECT_EQ(b->in_slot, 0);
    }
    EXPECT_EQ(b0->name, "system-board(0)");
    EXPECT_EQ(b3->name, "system-board(3)");
}

TEST_F(Prom, RootOnABoardLeavesNoRootChain) {
    domain d;
    ASSERT_TRUE(read_tree(d, tree(POST + "\tboard# = <2>;\n\tkid@0 { name = \"kid\"; };\n")));
    // With the root itself moved to board 2, nothing remains for the root chain. Code that uses
    // root_node after a successful read must therefore accept null.
    EXPECT_EQ(root_node, nullptr);
    ASSERT_NE(find_board(2), nullptr);
    EXPECT_EQ(chain(find_board(2)->nodes), std::vector<std::string>{"root"});
    EXPECT_EQ(chain(find_board(2)->nodes->child), std::vector<std::string>{"kid"});
}

// ---- what the walk notes for the system

TEST_F(Prom, FirstBannerAndClockOfTheWalk) {
    // An unset optional means the walk noted nothing, and "" means it noted an empty banner. The
    // clock is in MHz rounded to the nearest: 249999999 gives 250, 249499999 gives 249, and
    // 1500000 rounds up to 2. At 0xffffffff, adding half a million in 32 bits would wrap.
    struct Case {
        std::string root_props, kid_props;
        std::optional<std::string> banner, clock;
    } cases[] = {
        {"clock-frequency = <249999999>;", "", std::nullopt, "250"},
        {"clock-frequency = <249499999>;", "", std::nullopt, "249"},
        {"clock-frequency = <0xffffffff>;", "", std::nullopt, "4295"},
        {"", "clock-frequency = <100000000>; banner-name = \"Frame 9000\";", "Frame 9000", "100"},
        {"banner-name = \"first\";", "banner-name = \"second\"; clock-frequency = <83000000>;",
         "first", "83"},
        {"clock-frequency = /bits/ 16 <1>;", "clock-frequency = <1500000>;", std::nullopt, "2"},
        {"banner-name;", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root_props + " | " + c.kid_props);
        fresh();
        domain d;
        // Root properties are met before the child's, so the root's banner wins even when empty. A
        // clock too short for a word is passed over, and the child's value is taken instead.
        ASSERT_TRUE(read_tree(
            d, tree(POST + c.root_props + "\nkid@0 { name = \"kid\"; " + c.kid_props + " };\n")));
        EXPECT_EQ(banner_name ? std::optional<std::string>(*banner_name) : std::nullopt, c.banner);
        EXPECT_EQ(sys_clock_freq ? std::optional<std::string>(*sys_clock_freq) : std::nullopt,
                  c.clock);
    }
}

TEST_F(Prom, PostRecordIsCheckedBeforeUse) {
    // Four cases below share this text, which is compared character by character.
    const std::string magic_fail =
        "tallydzephr1D: Assertion failed [eq(p2zfw->p2o_magic, P2ZFW_MAGIC)], pdevinfo_zephr1, "
        "line 64\n";
    // The magic is checked before the length, so a 5-byte value reports the magic and not the
    // size. The NUL belongs to the magic: twelve bytes that end in 21 fail. The short sizes are 12
    // + 68 + 20 = 100 and 12 + 68 + 318 + 1 = 399.
    struct Case {
        const char* what;
        std::string body;
        std::string log;  // empty: read completes
    } cases[] = {
        {"whole record", POST, ""},
        {"first record wins", POST + "kid@0 { name = \"kid\"; post-to-zfw = \"junk\"; };\n", ""},
        {"record in a child", "kid@0 { name = \"kid\"; " + POST + "};\n", ""},
        {"other magic", "post-to-zfw = " + post_value("BVPOST_2ZFX") + ";\n", magic_fail},
        {"magic without its end", "post-to-zfw = [42 56 50 4f 53 54 5f 32 5a 46 57 21];\n",
         magic_fail},
        {"shorter than the magic", "post-to-zfw = [42 56 50 4f 53];\n", magic_fail},
        {"empty", "post-to-zfw;\n", magic_fail},
        {"short record", "post-to-zfw = " + post_value("BVPOST_2ZFW", 10) + ";\n",
         "tallydzephr1D: post-to-zfw record too short (100 bytes)\n"},
        {"one byte short", "post-to-zfw = " + post_value("BVPOST_2ZFW", 159) + ", [00];\n",
         "tallydzephr1D: post-to-zfw record too short (399 bytes)\n"},
        {"no record", "",
         "tallydzephr1D: Assertion failed [p2zfw != NULL], pdevinfo_zephr1, line 155\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        domain d;
        bool read = read_tree(d, tree(c.body));
        // An expected message stands for a fatal end here, so the outcome follows from whether the
        // log should be empty.
        EXPECT_EQ(read, c.log.empty());
        EXPECT_EQ(log_text(), c.log);
        if (read) {
            const prom_node* holder = dev_find_node(root_node, "kid");
            // The root is tried first, as in the walk. In the "first record wins" case this picks
            // the root's record, and the child's "junk" is neither used nor checked.
            const prom_prop* rec = find_prop(root_node, "post-to-zfw");
            if (rec == nullptr) rec = find_prop(holder, "post-to-zfw");
            ASSERT_NE(rec, nullptr);
            // Equal addresses show that no copy is made, so p2zfw is valid just as long as the
            // tree that holds the record.
            EXPECT_EQ(p2zfw, rec->value.data());  // points into the firmware tree
            EXPECT_EQ(p2zfw_len, P2ZFW_SIZE);
        } else {
            EXPECT_EQ(p2zfw, nullptr);  // a bad record is never published
        }
    }
}

// ---- the platform's copy of firmware properties

TEST_F(Prom, PlatformCopyOfProperties) {
    // An empty optional means the property must not appear on the devtree node. The clock is
    // copied, in MHz, for sbus and pci but not for ebus. Number properties take the first word as
    // signed, so 0xffffffff is "-1", while reg needs two words and shows them unsigned.
    struct Case {
        const char* node_name;
        std::vector<prop_def> props;
        std::vector<std::pair<const char*, std::optional<std::string>>> expect;
    } cases[] = {
        {"sbus", {{"clock-frequency", words({249999999})}}, {{"clock-frequency", "250"}}},
        {"pci", {{"clock-frequency", words({66666666})}}, {{"clock-frequency", "67"}}},
        {"pci", {{"clock-frequency", {0, 1}}}, {{"clock-frequency", std::nullopt}}},
        {"sbus", {{"reg", words({1, 2})}}, {{"clock-frequency", std::nullopt}, {"reg", "1,2"}}},
        {"ebus", {{"clock-frequency", words({25000000})}}, {{"clock-frequency", std::nullopt}}},
        {"cpu",
         {{"ecache-size", words({0x400000})},
          {"icache-size", words({16384, 9})},
          {"xpb-portid", words({9})},
          {"fpga-version#", words({0xffffffff})}},
         {{"ecache-size", "4194304"},
          {"icache-size", "16384"},
          {"xpb-portid", "9"},
          {"fpga-version#", "-1"}}},
        {"cpu",
         {{"xpb-portid-2", words({9})}, {"version", words({3})}},
         {{"xpb-portid-2", std::nullopt}, {"version", std::nullopt}}},
        {"card", {{"reg", words({0x10, 0xffffffff, 7})}}, {{"reg", "16,4294967295"}}},
        {"card",
         {{"reg", words({0x10})}, {"xpb-portid", {0, 0, 9}}},
         {{"reg", std::nullopt}, {"xpb-portid", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node_name);
        auto p = owned(make_node(c.props));
        devtree_node* dn = new_devtree_node(c.node_name);
        // The function returns the node it was given, also when a value was too short and nothing
        // was copied.
        EXPECT_EQ(copy_properties_zephr1(dn, p.get()), dn);
        for (const auto& [name, value] : c.expect) {
            const std::string* got = devtree_getval(dn, name);
            EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, value) << name;
        }
        free_devtree_node(dn);
    }
    auto p = owned(make_node({{"reg", words({1, 2})}}));
    // Without a target node there is nothing to copy to, and the null is handed back.
    EXPECT_EQ(copy_properties_zephr1(nullptr, p.get()), nullptr);
}

TEST_F(Prom, MemoryUnitGetsItsGroupsInsteadOfTheCopy) {
    // The size is in bytes, one word per group: 256u << 20 is 268435456, shown as "256" MB, and
    // the other three groups are zero.
    auto p = owned(make_node({{"board#", words({2})},
                              {"size", words({256u << 20, 0, 0, 0})},
                              {"reg", words({1, 2})},
                              {"xpb-portid", words({9})},
                              {"clock-frequency", words({25000000})}}));
    // A mem-unit takes the board number into its name and gets groups instead of reg and
    // xpb-portid. A node whose name merely begins the same way goes through the ordinary copy,
    // where size is not among the copied properties.
    struct Case {
        const char* node_name;
        const char* renamed;
        std::optional<std::string> size, reg, portid;
        bool groups;
    } cases[] = {
        {"mem-unit", "mem-unit(2)", "256", std::nullopt, std::nullopt, true},
        {"mem-units", "mem-units", std::nullopt, "1,2", "9", false},  // exact name only
    };
    auto value = [](const devtree_node* n, const char* name) {
        const std::string* v = devtree_getval(n, name);
        return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node_name);
        devtree_node* dn = new_devtree_node(c.node_name);
        EXPECT_EQ(copy_properties_zephr1(dn, p.get()), dn);
        EXPECT_EQ(dn->dt_name, c.renamed);
        EXPECT_EQ(value(dn, "size"), c.size);
        EXPECT_EQ(value(dn, "reg"), c.reg);
        EXPECT_EQ(value(dn, "xpb-portid"), c.portid);
        EXPECT_EQ(value(dn, "clock-frequency"), std::nullopt);
        // The first child's name is made of the board number and the group index, 2 and 0.
        EXPECT_EQ(dn->dt_child != nullptr && dn->dt_child->dt_name == "mem-group(2.0)", c.groups);
        // The whole subtree is freed, because copying a mem-unit may have added group nodes below
        // dn. The test before this one has childless nodes and frees just the node.
        free_devtree(dn);
    }
}

// ---- the display

TEST_F(Prom, DisplayValueFormats) {
    // The format depends on the property's name. Text ends at its first NUL, board# and xpb-portid
    // are signed decimals, reg shows its first word in hex, and the clock is rounded to MHz. Other
    // names, and values too short for their format, show "...".
    struct Case {
        prop_def prop;
        const char* shown;
    } cases[] = {
        {{"device_type", text("cpu")}, "cpu"},
        {{"compatible", {'a', 'b', 0, 'c', 0}}, "ab"},
        {{"board#", words({3})}, "3"},
        {{"xpb-portid", words({0xffffffff})}, "-1"},
        {{"size", {0, 1}}, "..."},  // too short for a word
        {{"reg", words({0x1c0, 0})}, "0x1c0"},
        {{"clock-frequency", words({249499999})}, "249"},
        {{"ecache-size", words({1})}, "..."},
        {{"local-mac-address", text("x")}, "..."},
    };
    for (const auto& c : cases) {
        auto n = owned(make_node({{"name", text("n")}, c.prop}));
        testing::internal::CaptureStdout();
        // Level 0 prints no indent. The node's name leads the line and is not repeated among the
        // properties.
        show_props_zephr1(n.get(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "n " + c.prop.name + "=\"" + c.shown + "\"\n");
    }
}

TEST_F(Prom, DisplayWrapsAfterThreeAndStopsAtANamelessNode) {
    // The name is second in the list but must still be printed first, and it does not count
    // towards the three properties on a line.
    prom_node* cpu = make_node({{"device_type", text("cpu")},
                                {"name", text("cpu")},
                                {"board#", words({2})},
                                {"reg", words({0x1c0})},
                                {"clock-frequency", words({249999999})},
                                {"other", words({1})}});
    prom_node* kid = make_node({{"name", text("cache")},
                                {"a", {}},
                                {"b", {}},
                                {"c", {}},
                                {"d", {}},
                                {"e", {}},
                                {"f", {}},
                                {"g", {}}});
    prom_node* nameless = make_node({{"device_type", text("x")}});
    prom_node* unseen = make_node({{"name", text("unseen")}});
    prom_node* uncle = make_node({{"name", text("uncle")}});
    cpu->child = kid;
    // The nameless node ends its own chain, so "unseen" after it is not printed. The chain above
    // is not affected, and "uncle" still is.
    kid->sibling = nameless;
    nameless->sibling = unseen;
    cpu->sibling = uncle;
    auto tree_owner = owned(cpu);
    testing::internal::CaptureStdout();
    // Level 1 indents by one space and the child by two. A backslash appears just where more
    // properties follow: cpu shows 3 + 2 and cache 3 + 3 + 1. Continuation lines start with a tab
    // and one space more than the node's indent.
    EXPECT_EQ(show_props_zephr1(cpu, 1), cpu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " cpu device_type=\"cpu\" board#=\"2\" reg=\"0x1c0\" \\\n"
              "\t  clock-frequency=\"250\" other=\"...\"\n"
              "  cache a=\"...\" b=\"...\" c=\"...\" \\\n"
              "\t   d=\"...\" e=\"...\" f=\"...\" \\\n"
              "\t   g=\"...\"\n"
              " uncle\n");
}

TEST_F(Prom, TreeDumpShowsBoardsThenRoot) {
    domain d;
    // The mem-unit has a board number, so the walk moves it to board 1 and it must not show up
    // again under the root. The root's device_type comes before the record because the list is
    // reversed.
    ASSERT_TRUE(read_tree(d, tree(POST + R"(
	device_type = "root";
	m@0 { name = "mem-unit"; board# = <1>; };
	p@0 { name = "plain"; };
)")));
    testing::internal::CaptureStdout();
    // The argument is returned unchanged; 7 is just a value that would not turn up by chance.
    EXPECT_EQ(show_prom_tree(7), 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n-------------------\n"
              "board 1 (System Board):\n"
              " mem-unit board#=\"1\"\n"
              "\n"
              "\n-------- prom root node ---------\n"
              "root device_type=\"root\" post-to-zfw=\"...\"\n"
              " plain\n");
}

// ---- searches

TEST_F(Prom, SearchesArePreOrder) {
    prom_node* top = make_node({{"name", text("top")}});
    prom_node* a = make_node(
        {{"name", text("disk")}, {"status", text("failed")}, {"device_type", text("block")}});
    prom_node* a_kid = make_node({{"name", text("disk")}, {"status", text("fail")}});
    prom_node* b = make_node(
        {{"name", text("net")}, {"status", text("okay")}, {"device_type", text("network")}});
    // The status is matched as a substring: "failed", "fail" and "was failing" all count as
    // failed, "okay" does not.
    prom_node* c = make_node({{"name", text("disk")}, {"status", text("was failing")}});
    top->child = a;
    a->child = a_kid;
    a->sibling = b;
    b->sibling = c;
    auto owner = owned(top);

    EXPECT_EQ(dev_find_node(top, "disk"), a);
    EXPECT_EQ(dev_find_node(a->child, "disk"), a_kid);
    // A search starts at the given node and runs on through its siblings, so from b it reaches c
    // but not a, which lies before it.
    EXPECT_EQ(dev_find_node(b, "disk"), c);
    EXPECT_EQ(dev_find_node(top, "tape"), nullptr);
    EXPECT_EQ(dev_find_type(top, "network"), b);
    EXPECT_EQ(dev_find_type(top, "displ"), nullptr);
    EXPECT_EQ(find_failed_node(top), a);
    EXPECT_EQ(find_failed_node(b), c);
    EXPECT_EQ(next_failed_node(a), a_kid);  // child before sibling
    // The search does not climb back to the parent: a_kid has neither child nor sibling, so c is
    // not found from here although it has failed too.
    EXPECT_EQ(next_failed_node(a_kid), nullptr);
    EXPECT_EQ(next_failed_node(b), c);        // no child: the sibling chain
    // The result is the head of the chain that holds a match, not the match itself. From top this
    // is a, although the node named "net" is b.
    EXPECT_EQ(dev_next_node(top, "net"), a);  // the child's chain holds it
    // The child chain of a holds just a_kid, which does not match, so the sibling chain is taken.
    // It starts at b, which here is also the match.
    EXPECT_EQ(dev_next_node(a, "net"), b);
    EXPECT_EQ(dev_next_node(c, "net"), nullptr);
}

}  // namespace
