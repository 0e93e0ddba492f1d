// The generic tree assembly: board and slot nodes, the firmware copy with its property
// mapping, and the final pass that names and keys the nodes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "control/machines.h"
#include "core/devtree_subr.h"
#include "domain_builder.h"
#include "kernel/devtree.h"
#include "kernel/storage.h"
#include "log_capture.h"
#include "peripherals/disks.h"
#include "platform/pdevinfo.h"
#include "platform/zephr1.h"
#include "tree_helpers.h"

namespace {

// The value is stored with a closing NUL and name_len counts one for the name, so the name "reg"
// has a name_len of 4.
prom_prop* text_prop(const std::string& name, const std::string& text) {
    auto* p = new prom_prop;
    p->name = name;
    p->name_len = static_cast<std::uint32_t>(name.size() + 1);
    p->value.assign(text.begin(), text.end());
    p->value.push_back(0);
    return p;
}

// Takes the name fields from text_prop but stores the bytes exactly as given: no NUL is added, so
// string lists must bring their own.
prom_prop* bytes_prop(const std::string& name, std::vector<std::uint8_t> bytes) {
    auto* p = text_prop(name, "");
    p->value = std::move(bytes);
    return p;
}

// The most significant byte goes first, as firmware words are stored: 0xFFFFFFFE becomes FF FF FF
// FE.
prom_prop* word_prop(const std::string& name, std::uint32_t w) {
    return bytes_prop(name, {std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8),
                             std::uint8_t(w)});
}

// Properties are given in list order.
prom_node* pnode(std::vector<prom_prop*> props) {
    auto* n = new prom_node;
    // Points at the link to fill next, first the node's own and then that of the last property, so
    // the list keeps the given order without a special first case.
    prom_prop** at = &n->props;
    for (prom_prop* p : props) {
        *at = p;
        at = &p->next;
    }
    return n;
}

machvec generic{};  // no platform operations: the generic steps alone

// The assembly works through globals such as the board list, the tree root and machv, so they are
// reset around each case. A case adds boards, calls combine_data and reads the tree from
// rootp_cur.
class Assembly : public ::testing::Test {
protected:
    void SetUp() override {
        hash_reset();
        devtree_reset();
        cycle_reset();
        prom_reset();
        clear_log();
        machv = &generic;
        // The root node's properties are partly answers of the host layer, so a snapshot has to be
        // in use before combine_data runs.
        d.supported_identity().use();
    }
    void TearDown() override {
        // A case that frees its tree itself must set rootp_cur to null, or the tree would be freed
        // twice here.
        if (rootp_cur) free_devtree(rootp_cur);
        rootp_cur = nullptr;
        prom_reset();
        machv = nullptr;
        platform = nullptr;
        storagevec_list = nullptr;
    }
    // A non-zero in_slot asks for a slot node between the root and the board; a null name gives
    // the board the name board(num).
    board_node* board(int num, int in_slot, const char* name, prom_node* nodes) {
        board_node* b = insert_board_opt(num, in_slot, name);
        b->nodes = nodes;
        return b;
    }
    domain d;
};

// Searches n, its later siblings and everything below them, going into a node's children before
// its next sibling. Names are compared whole, so after combine_data the number belongs to the
// name, as in "board(4)".
devtree_node* find(devtree_node* n, const std::string& name) {
    for (; n; n = n->dt_next) {
        if (n->dt_name == name) return n;
        if (devtree_node* c = find(n->dt_child, name)) return c;
    }
    return nullptr;
}

TEST_F(Assembly, BoardWithoutNameOrSlotHangsUnderTheRoot) {
    board(4, 0, nullptr, pnode({text_prop("name", "mem-unit")}));
    combine_data();
    devtree_node* b = find(rootp_cur, "board(4)");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->dt_parent, rootp_cur);
    EXPECT_EQ(val(b, "board-num"), "4");
    EXPECT_EQ(val(b, "type"), "<unknown>");
    EXPECT_EQ(val(b, "type-int"), "-1");
    EXPECT_EQ(val(b, "fru"), "yes");
    EXPECT_EQ(val(b, "state"), "active");
    // A plain node's key is its parent's key, a dot and its own name, starting from "system" at
    // the root.
    EXPECT_EQ(*b->dt_pathname, "system.board(4)");
    ASSERT_NE(b->dt_child, nullptr);
    EXPECT_EQ(b->dt_child->dt_name, "mem-unit");
    EXPECT_EQ(*b->dt_child->dt_pathname, "system.board(4).mem-unit");
    // The root, the board and its firmware node.
    EXPECT_EQ(total_node_cnt, 3);
}

TEST_F(Assembly, SlotRequestsMakeSlotNodes) {
    board(1, 1, "system-board(1)", pnode({text_prop("name", "a")}));
    board(2, 1, "system-board(2)", pnode({text_prop("name", "b")}));
    combine_data();
    for (const char* n : {"slot(1)", "slot(2)"}) {
        devtree_node* s = find(rootp_cur, n);
        ASSERT_NE(s, nullptr) << n;
        EXPECT_EQ(s->dt_parent, rootp_cur);
        ASSERT_NE(s->dt_child, nullptr);
        // Character 5 of "slot(1)" is the digit, which ties each slot to the board of the same
        // number.
        EXPECT_EQ(s->dt_child->dt_name, std::string("system-board(") + n[5] + ")");
        EXPECT_EQ(val(s, "slot-num"), std::string(1, n[5]));
    }
    // Siblings come out in name order; the board and its firmware node are counted.
    EXPECT_EQ(rootp_cur->dt_child->dt_name, "slot(1)");
    EXPECT_EQ(rootp_cur->dt_childcnt, 2u);
    // One root, two slots, two boards and two firmware nodes: 1 + 2 + 2 + 2.
    EXPECT_EQ(total_node_cnt, 7);
}

TEST_F(Assembly, FirmwarePropertiesAreMapped) {
    board(
        0, 0, nullptr,
        pnode({text_prop("name", "ssd"),
               bytes_prop("compatible",
                          {'Q', 'R', 'V', 'X', ',', 's', 's', 'd', 0, 's', 's', 'd', 0}),
               word_prop("port-wwn", 0x20000020), word_prop("node-wwn", 0xFFFFFFFE),
               word_prop("board#", 0), text_prop("model", "m1"), text_prop("device_type", "block"),
               bytes_prop("device-id", {1, 2}), text_prop("unlisted", "x"), word_prop("reg", 5)}));
    combine_data();
    devtree_node* n = find(rootp_cur, "ssd");
    ASSERT_NE(n, nullptr);
    // The value is a list of strings split at the NULs, and each gets a numbered property of its
    // own; two strings end at compatible1.
    EXPECT_EQ(val(n, "compatible0"), "QRVX,ssd");
    EXPECT_EQ(val(n, "compatible1"), "ssd");
    EXPECT_EQ(val(n, "compatible2"), "<none>");
    EXPECT_EQ(val(n, "port-wwn"), "536870944");
    // Words are written as signed decimals, so 0xFFFFFFFE reads -2, while 0x20000020 stays
    // positive as 536870944.
    EXPECT_EQ(val(n, "node-wwn"), "-2");
    EXPECT_EQ(val(n, "board#"), "0");
    EXPECT_EQ(val(n, "model"), "m1");
    EXPECT_EQ(val(n, "device_type"), "block");
    EXPECT_EQ(val(n, "device-id"), "<none>");  // shorter than a word: left out
    EXPECT_EQ(val(n, "unlisted"), "<none>");
    // Having a full word as its value is not enough: without a platform hook, reg is not among the
    // properties copied.
    EXPECT_EQ(val(n, "reg"), "<none>");
    EXPECT_EQ(val(n, "fru"), "yes");  // ssd is a field-replaceable unit
}

TEST_F(Assembly, ChildrenThePlatformCopyMadeStayBesideTheFirmwareChildren) {
    machvec making = generic;
    // Adds a child to mem-unit from the platform side while the firmware node has a child of its
    // own, so the two sources meet in one child list.
    making.copy_properties = [](devtree_node* dnode, prom_node*) {
        if (dnode->dt_name == "mem-unit") insert_devtree_node(dnode, nullptr, "mem-group(0.0)");
        return dnode;
    };
    machv = &making;
    prom_node* unit = pnode({text_prop("name", "mem-unit")});
    unit->child = pnode({text_prop("name", "fw-child")});
    board(0, 0, nullptr, unit);
    combine_data();
    devtree_node* mem = find(rootp_cur, "mem-unit");
    ASSERT_NE(mem, nullptr);
    std::vector<std::string> kids;
    for (devtree_node* c = mem->dt_child; c; c = c->dt_next) {
        kids.push_back(c->dt_name);
        EXPECT_EQ(c->dt_parent, mem);
    }
    EXPECT_EQ(kids, (std::vector<std::string>{"fw-child", "mem-group(0.0)"}));
    // The count has to cover the children from both sources, as the list does.
    EXPECT_EQ(mem->dt_childcnt, 2u);
    // making is local to this test, so machv must stop pointing at it before the function returns.
    machv = &generic;
}

TEST_F(Assembly, NamelessFirmwareNodeGetsNoProperties) {
    board(0, 0, nullptr, pnode({text_prop("model", "m1")}));
    combine_data();
    devtree_node* b = find(rootp_cur, "board(0)");
    ASSERT_NE(b->dt_child, nullptr);
    // The node's name comes from its name property. Without one the node still takes its place in
    // the tree, but its name is empty and even model is not copied.
    EXPECT_EQ(b->dt_child->dt_name, "");
    EXPECT_EQ(b->dt_child->dt_props, nullptr);
}

TEST_F(Assembly, FinalPassNamesAndKeys) {
    // This tree is made by hand and given straight to postprocess_tree, so no board, firmware copy
    // or platform hook takes part in the result.
    devtree_node* root = new_devtree_node("system");
    rootp_cur = root;
    // Starts at 0 so that the check below shows the final pass replacing it with the number of
    // processors it met.
    devtree_addprop(root, "total_processors", "0");
    auto add = [](devtree_node* parent, const char* name) {
        return insert_devtree_node(parent, nullptr, name);
    };
    devtree_node* bus = add(root, "sbus");
    devtree_node* pln = add(bus, "QRVX,pln");
    devtree_addprop(pln, "instance", "0");
    devtree_node* sd = add(bus, "sd");
    devtree_addprop(sd, "instance", "3");
    sd->dt_pathname = "sd";  // the driver name the instance table gave it
    devtree_node* cpu = add(bus, "cpu-unit");
    devtree_addprop(cpu, "processor-id", "9");
    devtree_addprop(add(bus, "cpu-unit"), "processor-id", "12");
    devtree_node* part = add(bus, "s0");
    devtree_addprop(part, "device_type", "partition");
    devtree_node* leaf = add(add(bus, "x"), "y");

    // The number in a final name comes from the instance property for devices and from
    // processor-id for processors: sd with instance 3 becomes sd(3), and cpu-unit with
    // processor-id 9 becomes cpu-unit(9).
    postprocess_tree(root);
    EXPECT_EQ(pln->dt_name, "QRVX,pln(0)");
    // A numbered device is keyed by its name and number alone, without the path through system and
    // sbus.
    EXPECT_EQ(*pln->dt_pathname, "QRVX,pln(0)");
    EXPECT_EQ(sd->dt_name, "sd(3)");
    // The key was already "sd" before the pass, which completes it with the instance number.
    EXPECT_EQ(*sd->dt_pathname, "sd(3)");
    EXPECT_EQ(val(sd, "fru"), "yes");
    EXPECT_EQ(cpu->dt_name, "cpu-unit(9)");
    EXPECT_EQ(*cpu->dt_pathname, "cpu-unit(9)");
    EXPECT_EQ(val(cpu, "fru"), "yes");
    // Both cpu-unit nodes are counted.
    EXPECT_EQ(val(root, "total_processors"), "2");
    // A partition is keyed by its bare name, unlike the plain node checked next, which gets the
    // full path.
    EXPECT_EQ(*part->dt_pathname, "s0");
    EXPECT_EQ(*leaf->dt_pathname, "system.sbus.x.y");
    // pln, sd, two cpu-units, s0 and x; y hangs one level lower, under x.
    EXPECT_EQ(bus->dt_childcnt, 6u);
    // The root, the bus, its six children and y.
    EXPECT_EQ(total_node_cnt, 9);
}

TEST_F(Assembly, ProcessorWithoutIdIsFatal) {
    board(0, 0, nullptr, pnode({text_prop("name", "cpu-unit")}));
    // A processor is named by its processor-id, so a cpu-unit without that property stops the
    // assembly instead of going on unnumbered.
    EXPECT_THROW(combine_data(), fatal_error);
    EXPECT_EQ(log_text(), "Assertion failed [kp != NULL], devtree, line 816\n");
}

TEST_F(Assembly, NoBoardsIsFatal) {
    // SetUp left the board list empty and this case adds nothing to it.
    EXPECT_THROW(combine_data(), fatal_error);
    EXPECT_EQ(log_text(), "No boards!\n");
}

TEST_F(Assembly, SecondAssemblyWhileATreeIsOpenIsFatal) {
    board(0, 0, nullptr, pnode({text_prop("name", "a")}));
    combine_data();
    // Kept apart from the global, so that the first tree can be put back and freed by TearDown
    // whatever the refused call does to rootp_cur.
    devtree_node* kept = rootp_cur;
    EXPECT_THROW(combine_data(), fatal_error);
    EXPECT_EQ(log_text(), "Assertion failed [rootp_cur == NULL], devtree, line 668\n");
    rootp_cur = kept;
}

// ctime_r writes local time: the zone is pinned so that the text is the same on every machine.
class utc_zone {
public:
    utc_zone() {
        const char* tz = getenv("TZ");
        // An unset TZ differs from an empty one, so its presence is remembered apart from its
        // text.
        had_ = tz != nullptr;
        // Copied, because the pointer from getenv may no longer be valid after setenv.
        if (had_) old_ = tz;
        setenv("TZ", "UTC", 1);
        // The reentrant time functions need not read TZ again by themselves; tzset makes the
        // change take effect.
        tzset();
    }
    // Runs on every way out of the test, so later tests find the zone as it was.
    ~utc_zone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    utc_zone(const utc_zone&) = delete;
    utc_zone& operator=(const utc_zone&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

TEST_F(Assembly, RootCarriesTheHostIdentity) {
    utc_zone utc;
    d.sysinfo_fails("hw_serial");
    // These three texts are read from globals, while architecture and the OS texts come from the
    // snapshot's sysinfo answers.
    hostname = "demo-domain-a";
    machinetype = "zephr1";
    platform = "QRVX,Corvane-Frame-9000";
    board(0, 0, nullptr, pnode({text_prop("name", "a")}));
    combine_data();
    // Both timestamp rows derive from the manifest's time, 1767225600, and OS joins sysname and
    // release with a space.
    const struct {
        const char* name;
        const char* value;
    } want[] = {
        {"serial_number", "<none>"},
        {"platform", "QRVX,Corvane-Frame-9000"},
        {"machine", "zephr1"},
        {"architecture", "zarv9"},
        {"OS_version", "Generic_demo"},
        {"OS", "UNIX_SV 5.8"},
        {"hostname", "demo-domain-a"},
        {"timestamp_raw", "1767225600"},
        {"timestamp", "Thu Jan  1 00:00:00 2026"},
        {"sample#", "0"},
        {"total_tape_devices", "0"},
        {"total_disks", "0"},
        {"total_memory", "0 mb"},
        {"total_processors", "0"},
        {"total_network_devices", "0"},
    };
    for (const auto& w : want) EXPECT_EQ(val(rootp_cur, w.name), w.value) << w.name;
    // Properties come out in name order.
    for (devtree_prop* p = rootp_cur->dt_props; p && p->p_next; p = p->p_next)
        EXPECT_LE(p->p_name, p->p_next->p_name);
}

TEST_F(Assembly, FailedHostAnswersLeaveTheirPropertyOut) {
    const struct {
        const char* request;  // the sysinfo answer that fails
        const char* missing;  // the one root property it takes away
    } cases[] = {
        {"hw_serial", "serial_number"},
        {"architecture", "architecture"},
        {"version", "OS_version"},
        {"sysname", "OS"},
        {"release", "OS"},
    };
    // Each case runs a whole assembly with a single failing answer. OS is built from two answers,
    // so losing either sysname or release removes it.
    for (const auto& c : cases) {
        // supported_identity writes good strings over the error left by the previous case, so just
        // one answer fails at a time.
        d.supported_identity().sysinfo_fails(c.request).use();
        // Drops the previous case's board before board 0 is made again.
        prom_reset();
        board(0, 0, nullptr, pnode({text_prop("name", "a")}));
        combine_data();
        for (const char* name : {"serial_number", "architecture", "OS_version", "OS"})
            EXPECT_EQ(val(rootp_cur, name) == "<none>", std::string(name) == c.missing)
                << c.request << ": " << name;
        // combine_data refuses to start while a tree is open, so each round frees its own.
        free_devtree(rootp_cur);
        rootp_cur = nullptr;
    }
}

TEST_F(Assembly, TextsNotSetAreLeftOut) {
    board(0, 0, nullptr, pnode({text_prop("name", "a")}));
    combine_data();  // no host name, machine type or platform text yet
    EXPECT_EQ(val(rootp_cur, "platform"), "<none>");
    EXPECT_EQ(val(rootp_cur, "machine"), "<none>");
    // The host name is the exception: when unset it is still present, with a fixed text as its
    // value.
    EXPECT_EQ(val(rootp_cur, "hostname"), "not found");
    EXPECT_EQ(val(rootp_cur, "serial_number"), "2170000001");
}

// What the passes and handlers saw, in the order they ran.
std::vector<std::string> seen;

// Adds a device late and leaves it with a bare name and an instance, so that the test can tell
// whether the final pass still reaches it.
devtree_node* storage_attach(devtree_node* root) {
    seen.push_back("storage");
    devtree_addprop(add(root, "array"), "instance", "2");
    return root;
}

TEST_F(Assembly, PassesRunInTheirOrder) {
    machvec ordered = generic;
    ordered.attach_root_info = [](devtree_node* r) {
        // The recorded text depends on the state of the tree, so the order is also checked against
        // steps that have no hook: at this point the root must not have children yet.
        seen.push_back(r->dt_child ? "root info after the boards" : "root info");
        return r;
    };
    ordered.preprocess_tree = [](devtree_node* r) {
        seen.push_back("preprocess");
        return r;
    };
    ordered.find_failed_parts = [](devtree_node* r) {
        seen.push_back("failed parts");
        return r;
    };
    ordered.assign_instances = [](devtree_node* r, int flag) {
        seen.push_back("instances " + std::to_string(flag));
        return r;
    };
    ordered.postprocess_tree = [](devtree_node* r) {
        // In the same way, a root that already has its key would show that this hook ran after the
        // final naming.
        seen.push_back(r->dt_pathname ? "postprocess after the final names" : "postprocess");
        return r;
    };
    machv = &ordered;
    storagevec sv{"array", "p1", nullptr, nullptr, storage_attach};
    storagevec_entry entry{&sv, nullptr};
    storagevec_list = &entry;
    seen.clear();
    board(0, 0, nullptr, pnode({text_prop("name", "a")}));
    combine_data();
    // Storage handlers come after the instances are assigned and before the platform's postprocess
    // hook, so the hook can see their devices.
    EXPECT_EQ(seen, (std::vector<std::string>{"root info", "preprocess", "failed parts",
                                              "instances 0", "storage", "postprocess"}));
    // The handler's device is named and keyed by the final pass.
    devtree_node* dev = find(rootp_cur, "array(2)");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(path(dev), "array(2)");
}

// Set by the last handler asked, to show that both pointers arrive unchanged.
devtree_node* asked_controller = nullptr;
disk_info* asked_disk = nullptr;

// Handler N records that it was asked; it claims a disk by answering N (handler 1 answers 0).
template <int N>
int owns(devtree_node* controller, disk_info* disk, const char* name, int unit) {
    seen.push_back(std::string("h") + std::to_string(N) + " " + name + " " + std::to_string(unit));
    asked_controller = controller;
    asked_disk = disk;
    return N == 1 ? 0 : N;
}

template <int N>
devtree_node* attach(devtree_node* root) {
    seen.push_back("h" + std::to_string(N) + " attach " + root->dt_name);
    return root;
}

TEST(StorageRegistry, HandlersAreMetInListOrder) {
    storagevec h0{nullptr, "p1", nullptr, nullptr, nullptr};  // nameless: never found
    storagevec h1{"array", "p1", owns<1>, nullptr, attach<1>};
    storagevec h2{"array", "p2", nullptr, nullptr, nullptr};
    storagevec h3{"array", "p2", owns<7>, nullptr, attach<7>};
    storagevec h4{"other", "p1", owns<4>, nullptr, nullptr};
    // Declared from the back, since each entry needs the address of the next; the list itself runs
    // h0, h1, h2, h3, h4.
    storagevec_entry e4{&h4, nullptr}, e3{&h3, &e4}, e2{&h2, &e3}, e1{&h1, &e2}, e0{&h0, &e1};

    devtree_node* controller = new_devtree_node("esp");
    disk_info disk;
    storagevec_list = nullptr;
    seen.clear();
    // With an empty list nobody owns the disk, no handler is found and attaching returns the root
    // it was given.
    EXPECT_EQ(disk_owned_by_storage_device(controller, &disk, "c0t3d0", 3), 0);
    EXPECT_EQ(find_storage_by_prop("array", "p1"), nullptr);
    EXPECT_EQ(attach_storage_devices(controller), controller);
    EXPECT_TRUE(seen.empty());

    storagevec_list = &e0;
    const struct {
        const char *name, *value;
        const storagevec* found;
    } lookups[] = {
        {"array", "p1", &h1},        {"array", "p2", &h2},   {"other", "p1", &h4},
        {"array", "p3", nullptr},    {"arr", "p1", nullptr}, {nullptr, "p1", nullptr},
        {"array", nullptr, nullptr},
    };
    // Name and value must both match in full: "arr" does not find "array", and a null on either
    // side finds nothing. h2 and h3 share both texts, so the earlier one is returned.
    for (const auto& l : lookups)
        EXPECT_EQ(find_storage_by_prop(l.name, l.value), l.found)
            << (l.name ? l.name : "null") << " " << (l.value ? l.value : "null");

    // The first handler that claims the disk decides; the later ones are not asked.
    EXPECT_EQ(disk_owned_by_storage_device(controller, &disk, "c0t3d0", 3), 1);
    // h1 answers 0, so the search goes on; h2 has no function to ask and is passed over; h3's
    // handler answers 7, which ends the search before h4. The result is 1, not the handler's own
    // 7.
    EXPECT_EQ(seen, (std::vector<std::string>{"h1 c0t3d0 3", "h7 c0t3d0 3"}));
    EXPECT_EQ(asked_controller, controller);
    EXPECT_EQ(asked_disk, &disk);

    seen.clear();
    storagevec_list = &e1;
    e2.next = nullptr;  // h1 (answers 0) and h2 (cannot answer): nobody claims the disk
    EXPECT_EQ(disk_owned_by_storage_device(controller, &disk, "c0t0d0", 0), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"h1 c0t0d0 0"}));

    seen.clear();
    // Joins the list again up to h4, so that attaching meets handlers with and without an attach
    // function.
    e2.next = &e3;
    EXPECT_EQ(attach_storage_devices(controller), controller);
    // Unlike ownership, attaching does not stop at the first handler: both that have the function
    // run, in list order, and h2 and h4 are skipped.
    EXPECT_EQ(seen, (std::vector<std::string>{"h1 attach esp", "h7 attach esp"}));
    // The entries are locals and no fixture cleans up here, so the global must let go of them
    // before the test returns.
    storagevec_list = nullptr;
    // This node was never made part of rootp_cur, so it is released by hand.
    free_devtree_node(controller);
}

}  // namespace
