// The host layer's kernel interfaces over a snapshot: the device-information library from the
// devinfo device file, processor_info from the manifest, kmem offsets and nlist over ksyms.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "domain_builder.h"
#include "host/host.h"

namespace {

using json = nlohmann::json;

// A three-level tree: the root, an SBus nexus with a SCSI controller and its disk, a
// pseudo node.
json small_tree() {
    // Several tests lean on details of this tree: "sbus" has no "binding", "sd" has a driver but
    // is marked as not attached, and the properties of "sd" include an empty name, a bare type
    // number and three entries without a value.
    return json::parse(R"({
      "name": "QRVX,Corvane-Frame-9000", "driver": "root", "instance": 0,
      "children": [
        {"name": "sbus", "addr": "1f,0", "driver": "sbus", "instance": 7,
         "props": [{"name": "reg", "type": "int", "value": [31, 0]}],
         "children": [
           {"name": "QRVX,fas", "binding": "fas", "addr": "e,8800000", "driver": "fas",
            "instance": 0,
            "children": [
              {"name": "sd", "addr": "3,0", "driver": "sd", "instance": 3, "attached": false,
               "props": [
                 {"name": "inquiry-vendor-id", "type": "string", "value": ["VENDOR", "X"]},
                 {"name": "removable-media", "type": "boolean"},
                 {"name": "inquiry-serial", "type": "byte", "value": [1, 2, 255]},
                 {"name": "", "type": "int", "value": 1},
                 {"name": "odd", "type": 9},
                 {"name": "mystery", "type": "unknown"}]}]}]},
        {"name": "pseudo", "driver": "pseudo", "instance": 0}]
    })");
}

// Building a std::string from a null pointer is undefined, so null becomes a visible text. This
// also keeps a null result apart from an empty string in the comparisons.
std::string text(const char* s) { return s ? s : "(null)"; }

TEST(Devinfo, WalkGivesTheTreeInOrderWithItsFields) {
    domain d;
    d.kernel_tree(small_tree()).use();
    host::di_node_t root = host::di_init("/", host::DINFOCPYALL);
    ASSERT_NE(root, host::DI_NODE_NIL);
    EXPECT_EQ(text(host::di_node_name(root)), "QRVX,Corvane-Frame-9000");
    // The root has no "addr" in the file. The result must be an empty string, since text() would
    // turn null into "(null)" and fail here.
    EXPECT_EQ(text(host::di_bus_addr(root)), "");
    EXPECT_EQ(host::di_sibling_node(root), host::DI_NODE_NIL);

    host::di_node_t sbus = host::di_child_node(root);
    host::di_node_t pseudo = host::di_sibling_node(sbus);
    EXPECT_EQ(text(host::di_node_name(pseudo)), "pseudo");
    EXPECT_EQ(host::di_sibling_node(pseudo), host::DI_NODE_NIL);
    EXPECT_EQ(text(host::di_bus_addr(sbus)), "1f,0");
    EXPECT_EQ(host::di_instance(sbus), 7);

    host::di_node_t fas = host::di_child_node(sbus);
    EXPECT_EQ(text(host::di_node_name(fas)), "QRVX,fas");
    EXPECT_EQ(text(host::di_binding_name(fas)), "fas");
    EXPECT_EQ(text(host::di_binding_name(sbus)), "sbus");  // defaults to the node name
    EXPECT_NE(host::di_driver_ops(fas), nullptr);          // a driver implies attached

    host::di_node_t sd = host::di_child_node(fas);
    EXPECT_EQ(text(host::di_driver_name(sd)), "sd");
    // The explicit member wins over the default: "sd" still reports its driver name, but has no
    // driver operations.
    EXPECT_EQ(host::di_driver_ops(sd), nullptr);  // "attached": false
    EXPECT_EQ(host::di_child_node(sd), host::DI_NODE_NIL);
    // The snapshot is released before the count is read, so a count of zero shows that di_fini
    // gave it back.
    host::di_fini(root);
    EXPECT_EQ(host::di_snapshots(), 0u);
}

// Absent members have their own answers: a null driver name, and -1 for the instance, which cannot
// be mistaken for the valid instance 0. Without a driver the node does not count as attached
// either.
TEST(Devinfo, NodeWithoutDriverOrInstance) {
    domain d;
    d.kernel_tree({{"name", "root"}, {"children", {{{"name", "pci"}}}}}).use();
    host::di_node_t root = host::di_init("/", host::DINFOCPYALL);
    ASSERT_NE(root, host::DI_NODE_NIL);
    host::di_node_t pci = host::di_child_node(root);
    EXPECT_EQ(host::di_driver_name(pci), nullptr);
    EXPECT_EQ(host::di_instance(pci), -1);
    EXPECT_EQ(host::di_driver_ops(pci), nullptr);
    host::di_fini(root);
}

TEST(Devinfo, PropertiesKeepTheirOrderTypesAndValues) {
    domain d;
    d.kernel_tree(small_tree()).use();
    host::di_node_t root = host::di_init("/", host::DINFOCPYALL);
    ASSERT_NE(root, host::DI_NODE_NIL);
    // Three steps down lead from the root over "sbus" and "QRVX,fas" to "sd".
    host::di_node_t sd = host::di_child_node(host::di_child_node(host::di_child_node(root)));
    struct seen {
        std::string name;
        int type;
        int count;
    };
    std::vector<seen> props;
    // DI_PROP_NIL has two roles: passed in as the previous property it asks for the first one, and
    // as a result it ends the walk.
    for (host::di_prop_t p = host::di_prop_next(sd, host::DI_PROP_NIL); p != host::DI_PROP_NIL;
         p = host::di_prop_next(sd, p)) {
        int* ints = nullptr;
        char* strings = nullptr;
        // Every property that is not an integer is read as strings, on purpose: the boolean, byte,
        // unknown and numbered types must refuse that with -1 and EINVAL.
        int n = host::di_prop_type(p) == host::DI_PROP_TYPE_INT
                    ? host::di_prop_ints(p, &ints)
                    : host::di_prop_strings(p, &strings);
        if (host::di_prop_type(p) == host::DI_PROP_TYPE_STRING) {
            EXPECT_STREQ(strings, "VENDOR");
            // "VENDOR" takes six characters and its NUL, so the second string begins at offset 7.
            EXPECT_STREQ(strings + 7, "X");  // NUL-separated, in order
        } else if (host::di_prop_type(p) == host::DI_PROP_TYPE_INT) {
            // The only integer property of this node is the one with the empty name, whose value
            // is the plain number 1. A single number counts as a list of one.
            EXPECT_EQ(ints[0], 1);
        } else {
            EXPECT_EQ(n, -1);  // not strings
            EXPECT_EQ(errno, EINVAL);
        }
        props.push_back({host::di_prop_name(p), host::di_prop_type(p), n});
    }
    // The order is that of the "props" array in small_tree(). The type given there as the number 9
    // must come through unchanged, and the empty name must not end or skip anything.
    const std::vector<std::pair<std::string, int>> want = {
        {"inquiry-vendor-id", host::DI_PROP_TYPE_STRING},
        {"removable-media", host::DI_PROP_TYPE_BOOLEAN},
        {"inquiry-serial", host::DI_PROP_TYPE_BYTE},
        {"", host::DI_PROP_TYPE_INT},
        {"odd", 9},
        {"mystery", host::DI_PROP_TYPE_UNKNOWN},
    };
    // This has to stop the test on a mismatch, because the loop below indexes props by the size of
    // want.
    ASSERT_EQ(props.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(props[i].name, want[i].first);
        EXPECT_EQ(props[i].type, want[i].second) << want[i].first;
    }
    // For strings the count is the number of strings, here "VENDOR" and "X", not the number of
    // bytes.
    EXPECT_EQ(props[0].count, 2);

    host::di_node_t sbus = host::di_child_node(root);
    int* reg = nullptr;
    host::di_prop_t p = host::di_prop_next(sbus, host::DI_PROP_NIL);
    // A wrong count ends the test here, before reg is dereferenced while it might still be null.
    ASSERT_EQ(host::di_prop_ints(p, &reg), 2);
    EXPECT_EQ(reg[0], 31);
    EXPECT_EQ(reg[1], 0);
    host::di_fini(root);
}

// Each flag adds one kind of content: DINFOSUBTREE alone gives children without properties, and
// DINFOPROP alone gives the one node without its children. DINFOCPYALL is used wherever a test
// needs both.
TEST(Devinfo, FlagsAndPathChooseWhatTheSnapshotHolds) {
    domain d;
    d.kernel_tree(small_tree()).use();
    host::di_node_t bare = host::di_init("/", host::DINFOSUBTREE);
    ASSERT_NE(bare, host::DI_NODE_NIL);
    // "sbus" has a "reg" property in the file, so an empty list here comes from the flags and not
    // from the tree.
    EXPECT_EQ(host::di_prop_next(host::di_child_node(bare), host::DI_PROP_NIL), host::DI_PROP_NIL);
    host::di_node_t alone = host::di_init("/", host::DINFOPROP);
    ASSERT_NE(alone, host::DI_NODE_NIL);
    EXPECT_EQ(host::di_child_node(alone), host::DI_NODE_NIL);
    // Each path component is the node name and its address joined by "@". The node found becomes
    // the root of its own snapshot.
    host::di_node_t sub = host::di_init("/sbus@1f,0/QRVX,fas@e,8800000", host::DINFOCPYALL);
    ASSERT_NE(sub, host::DI_NODE_NIL);
    EXPECT_EQ(text(host::di_node_name(sub)), "QRVX,fas");
    EXPECT_EQ(host::di_sibling_node(sub), host::DI_NODE_NIL);
    // The three snapshots are open at the same time and are counted one by one; releasing all of
    // them must bring the count back to zero.
    EXPECT_EQ(host::di_snapshots(), 3u);
    for (host::di_node_t r : {bare, alone, sub}) host::di_fini(r);
    EXPECT_EQ(host::di_snapshots(), 0u);
}

// Each failure must give the nil node, its exact errno and no snapshot left behind. ENOENT stands
// for an absent file, ENXIO for something that is not a devinfo device or for a path that is not
// in the tree, and EINVAL for malformed content or a relative path. The failure switch gives
// whatever errno the file names.
TEST(Devinfo, FailuresGiveNoSnapshotAndAnErrno) {
    struct tc {
        const char* name;
        const char* content;  // the devinfo file, nullptr for none
        const char* path;
        int err;
    };
    // The oversized instance is 2 to the power of 32, which would turn into a harmless-looking 0
    // if it were cut to 32 bits. The misspelt member shows that an unknown name is an error and is
    // not ignored.
    const tc cases[] = {
        {"no devinfo file", nullptr, "/", ENOENT},
        {"the failure switch",
         R"({"kind": "devinfo", "open_errno": "ENXIO", "tree": {"name": "r"}})", "/", ENXIO},
        {"no tree", R"({"kind": "devinfo"})", "/", EINVAL},
        {"tree not an object", R"({"kind": "devinfo", "tree": []})", "/", EINVAL},
        {"node without name", R"({"kind": "devinfo", "tree": {"children": []}})", "/", EINVAL},
        {"child without name",
         R"({"kind": "devinfo", "tree": {"name": "r", "children": [{"addr": "1"}]}})", "/", EINVAL},
        {"misspelt member", R"({"kind": "devinfo", "tree": {"name": "r", "instnace": 1}})", "/",
         EINVAL},
        {"instance not a number", R"({"kind": "devinfo", "tree": {"name": "r", "instance": "1"}})",
         "/", EINVAL},
        {"instance too large",
         R"({"kind": "devinfo", "tree": {"name": "r", "instance": 4294967296}})", "/", EINVAL},
        {"integer property without value",
         R"({"kind": "devinfo", "tree": {"name": "r", "props": [{"name": "a", "type": "int"}]}})",
         "/", EINVAL},
        {"string property with a number",
         R"({"kind": "devinfo", "tree": {"name": "r", "props": [{"name": "a", "type": "string", "value": 1}]}})",
         "/", EINVAL},
        {"unknown type name",
         R"({"kind": "devinfo", "tree": {"name": "r", "props": [{"name": "a", "type": "float"}]}})",
         "/", EINVAL},
        {"boolean with a value",
         R"({"kind": "devinfo", "tree": {"name": "r", "props": [{"name": "a", "type": "boolean", "value": 1}]}})",
         "/", EINVAL},
        {"not a device", "plain text\n", "/", ENXIO},
        {"another kind of device", R"({"kind": "disk"})", "/", ENXIO},
        {"no such path", R"({"kind": "devinfo", "tree": {"name": "r"}})", "/sbus@1f,0", ENXIO},
        {"relative path", R"({"kind": "devinfo", "tree": {"name": "r"}})", "sbus", EINVAL},
    };
    for (const tc& c : cases) {
        // Each case gets a domain of its own, so the devinfo file of one case does not serve the
        // next.
        domain d;
        // A null content writes no file at all, which is what the ENOENT case needs.
        if (c.content) d.file("/devices/pseudo/devinfo@0:devinfo", c.content);
        d.use();
        // Cleared so that an errno left over from the previous case cannot pass for the result of
        // this one.
        errno = 0;
        EXPECT_EQ(host::di_init(c.path, host::DINFOCPYALL), host::DI_NODE_NIL) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
        EXPECT_EQ(host::di_snapshots(), 0u) << c.name;
    }
}

// The devinfo file of a chain of `levels` nodes, each the only child of the one above.
// Written as text: the tree is deeper than the JSON writer recurses safely.
std::string chain(int levels) {
    std::string text = R"({"kind": "devinfo", "tree": )";
    // Opens one node less than asked for, since the deepest is added after the loop. For 3 levels
    // it writes two "n" nodes around "deepest", and the second loop closes those two; for 1 level
    // neither loop runs.
    for (int i = 1; i < levels; ++i) text += R"({"name": "n", "children": [)";
    text += R"({"name": "deepest"})";
    for (int i = 1; i < levels; ++i) text += "]}";
    return text + "}";
}

// The library gives a tree of any depth (the copy bounds what it takes), without
// recursing by depth: reading one used to overflow the stack.
TEST(Devinfo, TreeOfAnyDepthIsGivenWhole) {
    // 1001 is one level more than the 1000 that the copy of the kernel tree accepts, so the limit
    // must not come from this layer. 100000 is the size at which recursion by depth would show.
    for (int levels : {64, 65, 1001, 100000}) {
        domain d;
        d.file("/devices/pseudo/devinfo@0:devinfo", chain(levels)).use();
        host::di_node_t root = host::di_init("/", host::DINFOCPYALL);
        ASSERT_NE(root, host::DI_NODE_NIL) << levels;
        host::di_node_t n = root;
        // The root is level 1, so levels - 1 steps reach the last node: 63 steps for 64 levels.
        for (int i = 1; i < levels; ++i) n = host::di_child_node(n);
        EXPECT_EQ(text(host::di_node_name(n)), "deepest") << levels;
        EXPECT_EQ(host::di_child_node(n), host::DI_NODE_NIL) << levels;
        host::di_fini(root);
        EXPECT_EQ(host::di_snapshots(), 0u) << levels;
    }
}

TEST(Devinfo, EachSnapshotIsReadAfresh) {
    domain d;
    d.kernel_tree({{"name", "r"}, {"children", {{{"name", "a"}, {"instance", 1}}}}}).use();
    host::di_node_t first = host::di_init("/", host::DINFOCPYALL);
    // The file is rewritten while the first snapshot is still open. The second di_init must read
    // the new content, and the first snapshot must keep the old one.
    d.kernel_tree({{"name", "r"}, {"children", {{{"name", "a"}, {"instance", 2}}}}});
    host::di_node_t second = host::di_init("/", host::DINFOCPYALL);
    ASSERT_NE(first, host::DI_NODE_NIL);
    ASSERT_NE(second, host::DI_NODE_NIL);
    EXPECT_EQ(host::di_instance(host::di_child_node(first)), 1);  // still valid
    EXPECT_EQ(host::di_instance(host::di_child_node(second)), 2);
    host::di_fini(first);
    host::di_fini(second);
}

// ---------------------------------------------------------------- processor_info

TEST(ProcessorInfo, AnswersFromTheManifest) {
    domain d;
    // Processor 2 gives its state as a number, which must pass through unchanged, and 3 names the
    // errno to fail with. The others are malformed in one way each: 4 has a type name of 20
    // characters, which is refused and not cut short, 5 has an unknown state word, and 6 lacks the
    // clock.
    d.processors({{"0", {{"state", "online"}, {"type", "zarv9-core"}, {"clock", 400}}},
                  {"1", {{"state", "powered-off"}, {"type", "zarv9-core"}, {"clock", 450}}},
                  {"2", {{"state", 9}, {"type", "zarv9-core"}, {"clock", 1}}},
                  {"3", {{"errno", "EIO"}}},
                  {"4", {{"state", "online"}, {"type", "a-type-name-too-long"}, {"clock", 1}}},
                  {"5", {{"state", "busy"}, {"type", "x"}, {"clock", 1}}},
                  {"6", {{"state", "online"}, {"type", "x"}}}})
        .use();
    struct tc {
        int id;
        int result;
        int err;
        int state;
        const char* type;
        int clock;
    };
    const tc cases[] = {
        {0, 0, 0, host::P_ONLINE, "zarv9-core", 400},
        {1, 0, 0, host::P_POWEROFF, "zarv9-core", 450},
        {2, 0, 0, 9, "zarv9-core", 1},
        {3, -1, EIO, 0, nullptr, 0},
        {4, -1, EINVAL, 0, nullptr, 0},
        {5, -1, EINVAL, 0, nullptr, 0},
        {6, -1, EINVAL, 0, nullptr, 0},
        {7, -1, EINVAL, 0, nullptr, 0},  // no such processor
    };
    for (const tc& c : cases) {
        host::processor_info_t info{};
        // Successful cases expect errno 0, so a call that succeeds must also leave errno
        // untouched.
        errno = 0;
        EXPECT_EQ(host::processor_info(c.id, &info), c.result) << c.id;
        EXPECT_EQ(errno, c.err) << c.id;
        // After a failure only the result and errno are specified here; the contents of info are
        // not looked at.
        if (c.result != 0) continue;
        EXPECT_EQ(info.pi_state, c.state) << c.id;
        EXPECT_STREQ(info.pi_processor_type, c.type) << c.id;
        EXPECT_EQ(info.pi_clock, c.clock) << c.id;
    }
}

// A manifest without any processor entries must answer like one that lacks the id asked for, with
// EINVAL.
TEST(ProcessorInfo, NoProcessorsInTheManifest) {
    domain d;
    d.supported_identity().use();
    host::processor_info_t info{};
    EXPECT_EQ(host::processor_info(0, &info), -1);
    EXPECT_EQ(errno, EINVAL);
}

// ---------------------------------------------------------------- kmem and ksyms

TEST(KernelMemory, SeekAndReadAPlainFileRefuseADevice) {
    domain d;
    // Each digit equals its own offset in the file, so a read after seeking to 4 must begin with
    // "4".
    d.file("/dev/kmem", "0123456789").device("/dev/tape", {{"kind", "tape"}}).use();
    int fd = host::open("/dev/kmem", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(host::lseek(fd, 4, SEEK_SET), 4);
    // One byte more than is read and zeroed beforehand, so the two bytes form a terminated string
    // for the comparison.
    char buf[3] = {};
    EXPECT_EQ(host::read(fd, buf, 2), 2);
    EXPECT_STREQ(buf, "45");
    host::close(fd);
    int dev = host::open("/dev/tape", O_RDONLY);
    ASSERT_GE(dev, 0);
    // The device opens normally, but seeking on it must fail with ESPIPE, as it does on a stream.
    EXPECT_EQ(host::lseek(dev, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, ESPIPE);
    host::close(dev);
}

// The entries start with -1 and 9 in their fields, so the zeros expected for the missing symbol
// must have been written by the call. The empty entry at the end terminates the list.
TEST(KernelSymbols, NlistFindsSymbolsAndZerosTheMissing) {
    domain d;
    d.elf_object("/dev/ksyms", "int first_sym = 1;\nlong second_sym[4] = {2};\n").use();
    char a[] = "first_sym", b[] = "second_sym", c[] = "missing_sym";
    ::nlist list[] = {{a, -1, -1, 9, 9, 9}, {b, -1, -1, 9, 9, 9}, {c, -1, -1, 9, 9, 9}, {}};
    // The result is the number of names that were not found: two of the three are defined, which
    // leaves 1.
    EXPECT_EQ(host::nlist("/dev/ksyms", list), 1);
    EXPECT_NE(list[0].n_scnum, 0);  // defined in a section
    EXPECT_NE(list[0].n_value, list[1].n_value);
    EXPECT_NE(list[1].n_scnum, 0);
    EXPECT_EQ(list[2].n_value, 0);
    EXPECT_EQ(list[2].n_scnum, 0);
    EXPECT_EQ(list[2].n_type, 0);
}

// Failure is -1 here, as opposed to a count of missing names.
TEST(KernelSymbols, NlistOfAFileThatIsNotElf) {
    domain d;
    d.file("/dev/ksyms", "not an object file\n").use();
    char a[] = "first_sym";
    ::nlist list[] = {{a, 5, 5, 5, 5, 5}, {}};
    EXPECT_EQ(host::nlist("/dev/ksyms", list), -1);
    // The value started as 5, so it is cleared even when the file could not be used as an object
    // file.
    EXPECT_EQ(list[0].n_value, 0);
    EXPECT_EQ(host::nlist("/dev/none", list), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
