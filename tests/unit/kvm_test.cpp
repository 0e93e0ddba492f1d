// The cycle's copy of the kernel device tree (copy, property decoding, search, dump, release)
// and the kernel-memory operations, over small snapshots.
#include "tallydzephr1D/tallydzephr1D.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/diag.h"
#include "domain_builder.h"
#include "host/host.h"
#include "kernel/kvm.h"
#include "log_capture.h"

namespace {

using json = nlohmann::json;

// Builds one node of a described tree. merge_patch follows JSON Merge Patch: keys in `more` are
// added or replace the two defaults, a null value removes a key, and an array such as children is
// taken whole. The default argument has to be an empty object, because a patch that is not an
// object would replace the node itself.
json node(const char* name, int instance, json more = json::object()) {
    json n = {{"name", name}, {"instance", instance}};
    n.merge_patch(more);
    return n;
}

// The copy hangs from the global kdev_root_node, not from the fixture, so kvm_reset runs on both
// sides of a test to keep one test's copy away from the next.
class KernelCopy : public ::testing::Test {
protected:
    void SetUp() override {
        clear_log();
        kvm_reset();
    }
    void TearDown() override { kvm_reset(); }
    // Installs the tree as the host's, then has do_kdevinfo build the copy from it. The result is
    // the global pointer itself, not a second copy, so a test that releases it must also clear
    // kdev_root_node.
    kdevinfo* take(const json& tree) {
        d.kernel_tree(tree).use();
        do_kdevinfo(0);
        return kdev_root_node;
    }
    domain d;
};

TEST_F(KernelCopy, CopiesTheShapeAndFieldsWithRootInstanceZero) {
    // The root is given instance 5 so that the 0 expected below cannot have come from the
    // snapshot.
    json tree = node("QRVX,Corvane-Frame-9000", 5, {{"driver", "root"}});
    tree["children"] = {
        node("sbus", 7,
             {{"addr", "1f,0"},
              {"driver", "sbus"},
              {"children",
               {node("QRVX,fas", 0,
                     {{"binding", "fas"}, {"addr", "e,8800000"}, {"driver", "fas"}})}}}),
        node("pseudo", 0,
             {{"driver", "pseudo"}, {"children", {node("devinfo", 0), node("dr", 0)}}}),
        node("options", -1),
    };
    kdevinfo* root = take(tree);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->kd_instance, 0);  // whatever the library says of the root
    EXPECT_EQ(root->kd_parent, nullptr);
    EXPECT_EQ(root->kd_sibling, nullptr);
    EXPECT_EQ(root->kd_node_name, "QRVX,Corvane-Frame-9000");
    EXPECT_EQ(host::di_snapshots(), 0u);  // the library's snapshot is released at once

    kdevinfo* sbus = root->kd_child;
    ASSERT_NE(sbus, nullptr);
    EXPECT_EQ(sbus->kd_parent, root);
    EXPECT_EQ(sbus->kd_bus_addr, "1f,0");
    EXPECT_EQ(sbus->kd_instance, 7);
    // A driver operations pointer is expected where the tree names a driver; options names none
    // and has a null one.
    EXPECT_NE(sbus->kd_driver_ops, nullptr);
    kdevinfo* fas = sbus->kd_child;
    ASSERT_NE(fas, nullptr);
    EXPECT_EQ(fas->kd_parent, sbus);
    // Binding and node name differ here, fas against QRVX,fas, so a mix-up of the two fields would
    // show.
    EXPECT_EQ(fas->kd_binding_name, "fas");
    EXPECT_EQ(fas->kd_node_name, "QRVX,fas");
    EXPECT_EQ(fas->kd_driver_name, "fas");

    // Siblings keep the order of the snapshot: sbus, pseudo, options. Leaving out the children of
    // pseudo must not break the chain, so options is still reached from it.
    kdevinfo* pseudo = sbus->kd_sibling;
    ASSERT_NE(pseudo, nullptr);
    EXPECT_EQ(pseudo->kd_node_name, "pseudo");
    EXPECT_EQ(pseudo->kd_parent, root);
    EXPECT_EQ(pseudo->kd_child, nullptr);  // its subtree is left out

    kdevinfo* options = pseudo->kd_sibling;
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->kd_instance, -1);
    // A missing driver name is an optional without a value, which differs from an empty string.
    EXPECT_FALSE(options->kd_driver_name.has_value());
    EXPECT_EQ(options->kd_driver_ops, nullptr);
    EXPECT_EQ(options->kd_sibling, nullptr);
}

TEST_F(KernelCopy, PropertiesOnlyForDiskAndTapeBindingsDecodedByType) {
    // Nine properties, of which eight are expected: the one with the empty name is dropped. Ints
    // and strings give their first value, so 7, 8, 9 becomes "7". Booleans and bytes give a fixed
    // text, and the type codes 5 and -1 end as "unknown".
    json props = json::parse(R"([
        {"name": "int-multi", "type": "int", "value": [7, 8, 9]},
        {"name": "int-negative", "type": "int", "value": -12},
        {"name": "str-multi", "type": "string", "value": ["first", "second"]},
        {"name": "flag", "type": "boolean"},
        {"name": "bytes", "type": "byte", "value": [1, 2]},
        {"name": "", "type": "int", "value": 1},
        {"name": "unknown", "type": "unknown"},
        {"name": "code-5", "type": 5},
        {"name": "code-minus-1", "type": -1}
    ])");
    // The choice goes by binding name: the second sd is bound as QRVX,sd and gets no properties,
    // although its node name matches. The children given no binding here have their node name as
    // binding name.
    json tree = node("root", 0);
    tree["children"] = {node("sd", 3, {{"props", props}}), node("ssd", 0, {{"props", props}}),
                        node("st", 1, {{"props", props}}),
                        node("sd", 4, {{"binding", "QRVX,sd"}, {"props", props}}),
                        node("esp", 0, {{"props", props}})};
    kdevinfo* root = take(tree);
    // Comparing vectors checks the order of the kp_next list as well as its contents.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"int-multi", "7"},        {"int-negative", "-12"},     {"str-multi", "first"},
        {"flag", "Boolean Value"}, {"bytes", "Byte Value"},     {"unknown", "unknown"},
        {"code-5", "unknown"},     {"code-minus-1", "unknown"},
    };
    // Counts the nodes compared, since a loop that met no sd, ssd or st would otherwise pass
    // without testing anything. Three of the five children qualify.
    int copied = 0;
    for (kdevinfo* k = root->kd_child; k; k = k->kd_sibling) {
        bool disk_or_tape =
            k->kd_binding_name == "sd" || k->kd_binding_name == "ssd" || k->kd_binding_name == "st";
        if (!disk_or_tape) {
            EXPECT_EQ(k->kd_props, nullptr) << k->kd_binding_name;
            continue;
        }
        copied++;
        std::vector<std::pair<std::string, std::string>> got;
        for (kdevinfo_prop* p = k->kd_props; p; p = p->kp_next)
            got.emplace_back(p->kp_name, p->kp_value);
        EXPECT_EQ(got, want) << k->kd_binding_name;
    }
    EXPECT_EQ(copied, 3);
}

TEST_F(KernelCopy, NoKernelTreeIsFatalAndLeavesNoCopy) {
    struct tc {
        const char* name;
        json extra;  // null: no devinfo file at all
        const char* log;
    };
    // nullptr makes `extra` a JSON null, so the first case installs no kernel tree. The second
    // makes the open fail with a chosen errno, and the third has a child without a name. The text
    // after the colon is the system's message for the error, which keeps the three causes apart in
    // the log.
    const tc cases[] = {
        {"missing", nullptr, "di_init fails: No such file or directory\n"},
        {"switch", {{"open_errno", "ENXIO"}}, "di_init fails: No such device or address\n"},
        {"damaged",
         {{"tree", {{"name", "r"}, {"children", {{{"instance", 1}}}}}}},
         "di_init fails: Invalid argument\n"},
    };
    for (const tc& c : cases) {
        // Each case has its own domain, so the tree or errno of one is not carried into the next.
        domain dom;
        if (!c.extra.is_null()) dom.kernel_tree(domain::minimal_kernel_tree(), c.extra);
        dom.use();
        // Cleared after use(), so the exact comparison below sees just what do_kdevinfo logs.
        clear_log();
        EXPECT_THROW(do_kdevinfo(0), fatal_error) << c.name;
        EXPECT_EQ(log_text(), c.log) << c.name;
        EXPECT_EQ(kdev_root_node, nullptr) << c.name;
        EXPECT_EQ(host::di_snapshots(), 0u) << c.name;
    }
}

TEST_F(KernelCopy, SearchByBindingNameAndInstance) {
    // root
    //   nexus(-1)            hides sd 1 below it
    //     sd 1
    //   sbus 0
    //     fas 0
    //       sd 2             another instance: sd 9 below it is not searched
    //         sd 9
    //       sd 3
    //   sd 4
    json tree = node("root", 0);
    tree["children"] = {
        node("nexus", -1, {{"children", {node("sd", 1)}}}),
        node("sbus", 0,
             {{"children",
               {node("fas", 0,
                     {{"children",
                       {node("sd", 2, {{"children", {node("sd", 9)}}}), node("sd", 3)}}})}}}),
        node("sd", 4),
    };
    kdevinfo* root = take(tree);
    struct tc {
        const char* name;
        int instance;
        bool found;
    };
    // The search goes down into children and on to siblings, but skips what lies below a node of
    // instance -1, or below a node that has the wanted binding and another instance. For sd 3 it
    // passes sd 2 without entering it and finds the sibling; sd 9 sits inside that skipped part.
    const tc cases[] = {
        {"sd", 1, false},                   // below a node without instance
        {"sd", 2, true},  {"sd", 3, true},  // the search goes on past a sibling of the same name
        {"sd", 4, true},                    // siblings after the hidden subtree are still searched
        {"sd", 9, false},                   // below another instance of the same binding
        {"fas", 0, true}, {"fas", 1, false},
    };
    for (const tc& c : cases) {
        kdevinfo* r = kdev_search(root, c.name, c.instance);
        EXPECT_EQ(r != nullptr, c.found) << c.name << c.instance;
        // A non-null result could still be the wrong sd, so binding and instance are checked too.
        if (r) {
            EXPECT_EQ(r->kd_binding_name, c.name);
            EXPECT_EQ(r->kd_instance, c.instance);
        }
    }
    // A null name or a null root gives "not found" instead of a crash.
    EXPECT_EQ(kdev_search(root, nullptr, 0), nullptr);
    EXPECT_EQ(kdev_search(nullptr, "sd", 2), nullptr);
}

TEST_F(KernelCopy, DumpShowsEveryRecordIndented) {
    json tree = node("root", 0, {{"driver", "root"}});
    // sd has a driver that is not attached and fas has no driver; both lines end with the same
    // remark, but fas also lacks the driver_name part. Indentation is four spaces a level, so sd
    // at depth 2 gets eight.
    tree["children"] = {
        node("sbus", 2,
             {{"driver", "sbus"},
              {"children", {node("sd", 3, {{"driver", "sd"}, {"attached", false}})}}}),
        node("QRVX,fas", -1, {{"binding", "fas"}})};
    kdevinfo* root = take(tree);
    ::testing::internal::CaptureStdout();
    // walk_devs hands back the node it was given. The second argument is the starting depth, and 0
    // puts the root at the margin.
    EXPECT_EQ(walk_devs(root, 0), root);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "root, node_name root, driver_name root, instance #0\n"
              "    sbus, node_name sbus, driver_name sbus, instance #2\n"
              "        sd, node_name sd, driver_name sd, instance #3 (driver not attached)\n"
              "    fas, node_name QRVX,fas, instance #-1 (driver not attached)\n");
}

TEST_F(KernelCopy, ReleaseTakesEverythingAndAcceptsNull) {
    EXPECT_EQ(free_kdevinfo_data(nullptr), nullptr);
    // sd owns a property list and st a child, so the release has to follow both of these besides
    // the sibling chain.
    json tree = node("root", 0);
    tree["children"] = {
        node("sd", 0, {{"props", {{{"name", "a"}, {"type", "int"}, {"value", 1}}}}}),
        node("st", 0, {{"children", {node("x", 0)}}})};
    kdevinfo* root = take(tree);
    EXPECT_EQ(free_kdevinfo_data(root), root);  // the sanitizer build sees a leak or a double free
    // The global still holds the address of the released root, so it is cleared before TearDown
    // calls kvm_reset.
    kdev_root_node = nullptr;
}

// ---------------------------------------------------------------- kernel memory

class KernelMemory : public ::testing::Test {
protected:
    void SetUp() override {
        clear_log();
        kvm_reset();
    }
    void TearDown() override { kvm_reset(); }
    domain d;
};

TEST_F(KernelMemory, ReadsAtAddressesOfTheImage) {
    // The image is a plain file whose offsets serve as kernel addresses: the text put at offset 16
    // is read back from address 16.
    std::string image(64, '\0');
    std::memcpy(&image[16], "counter!", 8);
    d.file("/dev/kmem", image).use();
    ASSERT_GE(config_kvm_open(), 0);
    // Nine zeroed bytes for a read of eight, so the text is terminated for EXPECT_STREQ.
    char buf[9] = {};
    EXPECT_EQ(config_kvm_read(16, buf, 8), 8);
    EXPECT_STREQ(buf, "counter!");
    EXPECT_EQ(log_text(), "");

    // 64 - 60 leaves 4 bytes. The short count is returned as it is, not as -1, but it is logged.
    EXPECT_EQ(config_kvm_read(60, buf, 8), 4);  // past the end: short
    // Address 0 is refused with its own message, although the image does have bytes at offset 0.
    EXPECT_EQ(config_kvm_read(0, buf, 8), -1);
    EXPECT_EQ(log_text(),
              "kvm_read: read(8 bytes) => 4 bytes\n"
              "kvm_read: addr = 0!\n");
    EXPECT_EQ(config_kvm_close(7), 7);
    clear_log();
    EXPECT_EQ(config_kvm_read(16, buf, 8), -1);  // closed: the seek fails
    // The address is printed in hexadecimal, so 16 shows as 10.
    EXPECT_EQ(log_text(), "kvm_read: vmem lseek failed on 10\n: Bad file descriptor\n");
}

TEST_F(KernelMemory, OpenWithoutImageReports) {
    d.use();
    // The domain holds no /dev/kmem. The caller gets a negative number and the reason goes to the
    // log; unlike a missing kernel tree, this throws nothing.
    EXPECT_LT(config_kvm_open(), 0);
    EXPECT_EQ(log_text(), "kvmopen: can't open /dev/kmem: No such file or directory\n");
}

TEST_F(KernelMemory, NlistLooksUpTheKernelSymbols) {
    d.elf_object("/dev/ksyms", "long kernel_counter = 1;\nint kernel_flag;\n").use();
    char a[] = "kernel_counter", b[] = "no_such_symbol";
    // The empty last entry ends the list. n_scnum starts at 0 and becomes nonzero for a symbol
    // that is found, which tells the two entries apart afterwards.
    struct nlist list[] = {{a, 0, 0, 0, 0, 0}, {b, 0, 0, 0, 0, 0}, {}};
    EXPECT_EQ(config_kvm_nlist(list), 1);
    EXPECT_NE(list[0].n_scnum, 0);
    EXPECT_EQ(list[1].n_scnum, 0);
}

}  // namespace
