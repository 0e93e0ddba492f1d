// Disks and tapes joining the merged tree under their controllers, from hand-built kernel
// records, disk and tape records and a small instance table; the SNMP index of device nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/diag.h"
#include "domain_builder.h"
#include "kernel/devtree.h"
#include "kernel/kvm.h"
#include "kernel/pti.h"
#include "kernel/storage.h"
#include "library_reset.h"
#include "log_capture.h"
#include "output/cache.h"
#include "peripherals/disks.h"
#include "peripherals/tapes.h"
#include "platform/zephr1.h"
#include "tree_helpers.h"

namespace {

// kchild stores this address in kd_driver_ops. A record made with driver = false gets a null
// pointer there instead, and that difference alone decides whether its device may join the tree.
const int attached_driver = 1;  // any non-null driver operations

// Builds a kernel record with krec, then sets whether a driver is attached and replaces its
// property list with the given pairs. The records hang below kroot, so TearDown frees them through
// kdev_root_node and a test never deletes one itself.
kdevinfo* kchild(kdevinfo* parent, const char* binding, int instance, bool driver = true,
                 std::vector<std::pair<const char*, const char*>> props = {}) {
    kdevinfo* k = krec(parent, binding, instance);
    k->kd_driver_ops = driver ? &attached_driver : nullptr;
    // Appending through the tail pointer keeps the properties in the order the test wrote them.
    // That order matters: with target 1 followed by target 3, the disk test expects the later
    // value to win, and a list built from the front would turn the result round.
    kdevinfo_prop** tail = &k->kd_props;
    for (auto [n, v] : props) {
        *tail = new kdevinfo_prop{nullptr, n, v};
        tail = &(*tail)->kp_next;
    }
    return k;
}

// Enters one record in two tables, by driver and unit and by disk name, and returns it so that a
// test can look at its flags later. A null vol leaves vol_name as the record was constructed,
// which stands for a drive without a volume name.
disk_info* disk_record(const char* driver, int unit, const char* name, std::uint32_t flags,
                       const char* vol = nullptr) {
    // The check looks at disk_byni alone, so both tables have to be created and dropped together.
    // It also lets a test call disks_reset and then add records again for its next case.
    if (disk_byni == nullptr) {
        disk_byni = h_create(17);
        disk_byname = h_create(17);
    }
    auto* r = new disk_info;
    r->driver = driver;
    r->unit = unit;
    r->name = name;
    r->flags = flags;
    if (vol) r->vol_name = vol;
    // The table by driver and unit is given the function that frees the record, while the table by
    // name gets none. The record sits in both, so a second free function would release it twice.
    h_enter(disk_byni, makekey_ni(driver, unit), r, free_disk_infot);
    h_enter(disk_byname, name, r, nullptr);
    diskcnt = h_entries(disk_byni);
    return r;
}

// Puts the record at the front of tape_ll and enters it in tape_list under its physical name,
// which the attach pass reaches from driver and instance through the instance table. TAPE_LISTED
// is added whatever flags the test passes, so flags of 0 make a listed drive that is not present.
tape_info* tape_record(const char* phys, const char* path, std::uint32_t flags, const char* model) {
    if (tape_list == nullptr) tape_list = h_create(17);
    auto* t = new tape_info;
    t->phys_name = phys;
    t->path = path;
    t->flags = flags | TAPE_LISTED;
    if (model) t->model = model;
    t->next = tape_ll;
    tape_ll = t;
    tapecnt++;
    h_enter(tape_list, phys, t, nullptr);
    return t;
}

// Children of a node as "name[instance]" in sibling order.
std::vector<std::string> kids(const devtree_node* n) {
    // A node without an instance shows its bare name, so "sd" and "sd[3]" tell a generic child
    // from an attached disk. The siblings are not sorted: the tests also check where a new node is
    // put.
    std::vector<std::string> out;
    for (devtree_node* c = n->dt_child; c; c = c->dt_next) {
        const std::string* i = devtree_getval(c, "instance");
        out.push_back(c->dt_name + (i ? "[" + *i + "]" : ""));
    }
    return out;
}

// Gives each test a fresh domain directory, an empty device tree with its totals at 0 and an empty
// kernel tree. A test adds kernel records, disk or tape records and a controller with a generic
// child, then calls the attach function on that child.
class Attach : public ::testing::Test {
protected:
    domain d;
    devtree_node* root = nullptr;
    kdevinfo* kroot = nullptr;

    void SetUp() override {
        // The reset comes before anything is set up because the library keeps state between tests.
        // Made-up major numbers are one example: two tests expect their first one to be 1000.
        reset_library();
        clear_log();
        d.file("/etc/name_to_major", "sd 32\nst 33\nssd 118\n");
        // Instances 4, 5 and 6 of st have a physical path here and no other st has. A tape record
        // is found only if its physical name equals one of these paths, so the texts must match
        // those given to tape_record.
        d.file("/etc/path_to_inst",
               "\"/pci@1f,4000/scsi@3\" 0 \"glm\"\n"
               "\"/pci@1f,4000/scsi@3/st@4,0\" 4 \"st\"\n"
               "\"/pci@1f,4000/scsi@3/st@5,0\" 5 \"st\"\n"
               "\"/pci@1f,4000/scsi@3/st@6,0\" 6 \"st\"\n");
        d.use();
        // The instance table is read from the domain's files, so this has to follow both the
        // writing of path_to_inst and d.use().
        process_pti_zephr1(0);
        root = new_devtree_node("system");
        devtree_addprop(root, "total_disks", "0");
        devtree_addprop(root, "total_tape_devices", "0");
        rootp_cur = root;
        kroot = new kdevinfo;
        kdev_root_node = kroot;
    }
    void TearDown() override {
        // The tree goes first, and rootp_cur is cleared straight after it so that it does not
        // point at freed nodes. The kernel records are released through kdev_root_node, the same
        // pointer as kroot, and must not be freed a second time.
        free_devtree(root);
        rootp_cur = nullptr;
        free_kdevinfo_data(kdev_root_node);
        kdev_root_node = nullptr;
        reset_library();
    }

    // A controller as the instance pass leaves it: driver name as key, its instance.
    devtree_node* controller(const char* name, const char* driver, const char* instance,
                             const props_t& more = {}) {
        // add puts a new node in front of its siblings, so the child a test adds last is the first
        // one in the chain. A null driver leaves the key unset, and a null instance leaves the
        // property out.
        devtree_node* c = add(root, name, more);
        if (driver) c->dt_pathname = driver;
        if (instance) devtree_addprop(c, "instance", instance);
        return c;
    }
};

// ---------------------------------------------------------------- disks

TEST_F(Attach, DisksOfAKernelControllerReplaceTheGenericChild) {
    kdevinfo* glm = kchild(kroot, "glm", 0);
    kchild(glm, "sd", 0);
    kchild(glm, "sd", 3, true, {{"target", "1"}, {"target", "3"}});
    // Units 5 and 0 each fail on one condition alone. Unit 5 has a present record but no driver,
    // and unit 0 has a driver but its record lacks DI_PRESENT. Unit 3 meets both conditions and is
    // the one disk that joins.
    kchild(glm, "sd", 5, false);              // no driver attached: left out
    kchild(glm, "sd", -1);                    // no instance
    kchild(glm, "st", 4);                     // not a disk driver
    disk_record("sd", 0, "c0t0d0", DI_DISK);  // not present
    disk_info* r3 = disk_record("sd", 3, "c0t3d0", DI_PRESENT | DI_DISK);
    disk_record("sd", 5, "c0t5d0", DI_PRESENT | DI_DISK);

    devtree_node* c = controller("QRVX,glm", "glm", "0");
    devtree_node* after = add(c, "after");
    devtree_node* generic = add(c, "sd", {{"device_type", "block"}});
    // The generic child is taken out of the tree, so the call returns the sibling that followed
    // it. A caller walking the children has to go on from this value and not from the node it
    // passed in.
    EXPECT_EQ(attach_disks(generic), after);

    EXPECT_EQ(kids(c), (std::vector<std::string>{"sd[3]", "after"}));
    devtree_node* sd = c->dt_child;
    EXPECT_EQ(val(sd, "name"), "c0t3d0");
    EXPECT_EQ(val(sd, "device_type"), "disk");
    EXPECT_EQ(val(sd, "target"), "3");  // the last one
    // The index is the driver's major number times 10000 plus the instance: sd is 32 in
    // name_to_major, so instance 3 gives 320003.
    EXPECT_EQ(val(sd, "int_snmp_index"), "320003");
    EXPECT_EQ(val(sd, "mounted_partitions"), "0");
    EXPECT_EQ(sd->dt_child, nullptr);
    EXPECT_EQ(val(c, "disk_count"), "1");
    EXPECT_EQ(val(root, "total_disks"), "1");
    EXPECT_EQ(r3->flags, DI_PRESENT | DI_DISK | DI_ATTACHED);
    EXPECT_EQ(log_text(), "");
}

// The same two drives are attached under a new controller in each round, first without a
// disk_count and then with one of 2. CD-ROMs neither create the property nor change it, and
// total_disks stays at 0 as well.
TEST_F(Attach, CdromsTakeTheirVolumeNameAndLeaveTheDiskCountAlone) {
    kdevinfo* glm = kchild(kroot, "glm", 0);
    kchild(glm, "sd", 6);
    kchild(glm, "sd", 2);
    disk_record("sd", 6, "c0t6d0", DI_PRESENT | DI_CDROM, "cdrom0");
    disk_record("sd", 2, "c0t2d0", DI_PRESENT | DI_CDROM);  // opened directly: no volume name

    for (const char* before : {"", "2"}) {
        SCOPED_TRACE(before);
        devtree_node* c = controller("QRVX,glm", "glm", "0");
        if (*before) devtree_addprop(c, "disk_count", before);
        attach_disks(add(c, "sd", {{"device_type", "block"}}));
        EXPECT_EQ(kids(c), (std::vector<std::string>{"sd[2]", "cdrom0[6]"}));
        EXPECT_EQ(val(devtree_getchild(c, "cdrom0"), "device_type"), "CD-ROM");
        EXPECT_EQ(val(devtree_getchild(c, "cdrom0"), "name"), "c0t6d0");
        // The number comes from the driver sd, 32 * 10000 + 6, although the node is now called
        // cdrom0. Taken from the new name it would be a made-up one such as 10000006, so the index
        // must not depend on the volume name.
        EXPECT_EQ(val(devtree_getchild(c, "cdrom0"), "int_snmp_index"), "320006");
        EXPECT_EQ(val(c, "disk_count"), *before ? before : "<none>");
        EXPECT_EQ(val(root, "total_disks"), "0");
        // The first round marked both records DI_ATTACHED, and a marked record is not attached
        // again. The walk is started over with 0 and then stepped with 1 to clear the mark for the
        // next round.
        h_next(disk_byni, 0);
        while (auto* r = static_cast<disk_info*>(h_next(disk_byni, 1))) r->flags &= ~DI_ATTACHED;
    }
}

TEST_F(Attach, ControllersWithoutDisksCountNoneAndKeepTheirChild) {
    kdevinfo* glm = kchild(kroot, "glm", 0);
    kchild(glm, "sd", 3);
    // The kernel tree holds glm instance 0 with sd3 below it. The rows take away the record, the
    // controller's instance or the match with the kernel in turn, and the last row shows the same
    // setup succeeding. An unmatched kernel controller leaves disk_count unset, while the other
    // rows without disks write 0.
    struct {
        const char* name;
        bool disks;            // a present record sd3 exists
        const char* instance;  // the controller's
        const char* child_type;
        const char* disk_count;  // afterwards
        bool child_stays;
        // A child of type "disk" that stays is filed under io_device, because it stands for no
        // disk and has no SNMP index. A "block" child needs no such entry.
        const char* snmp_table;  // of the child that stays
    } cases[] = {
        {"no disks at all", false, "0", "disk", "0", true, "io_device"},
        {"no disks, block child", false, "0", "block", "0", true, "<none>"},
        {"controller without instance", true, nullptr, "disk", "0", true, "io_device"},
        {"no kernel controller", true, "7", "disk", "<none>", true, "io_device"},
        {"kernel controller with its disk", true, "0", "disk", "1", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        disks_reset();
        if (c.disks) disk_record("sd", 3, "c0t3d0", DI_PRESENT | DI_DISK);
        devtree_node* ctl = controller("QRVX,glm", "glm", c.instance);
        devtree_node* next = add(ctl, "next");
        devtree_node* generic = add(ctl, "sd", {{"device_type", c.child_type}});
        // The next sibling is returned whether the generic child stays or is replaced, so a walk
        // over the children works the same way in both cases.
        EXPECT_EQ(attach_disks(generic), next);
        EXPECT_EQ(val(ctl, "disk_count"), c.disk_count);
        if (c.child_stays) {
            EXPECT_EQ(ctl->dt_child, generic);
            EXPECT_EQ(val(generic, "SNMP_table"), c.snmp_table);
        } else {
            EXPECT_EQ(kids(ctl), (std::vector<std::string>{"sd[3]", "next"}));
        }
    }
}

TEST_F(Attach, KernelControllerFoundByDriverNameNameOrCompatibleName) {
    // The driver key, the node name and the compatible properties are each enough to find the
    // kernel's glm. The compatibles are read by number from compatible0 up to the first gap: in
    // the last row compatible1 is absent, so "glm" in compatible2 is not reached. The prefixed
    // name "QRVX,glm" does not match by itself.
    struct {
        const char *ctl_name, *driver;
        props_t props;
        bool found;
    } cases[] = {
        {"QRVX,glm", "glm", {}, true},
        {"glm", nullptr, {}, true},
        {"QRVX,glm", "other", {{"compatible0", "pci1000,f"}, {"compatible1", "glm"}}, true},
        {"QRVX,glm", nullptr, {{"compatible0", "pci1000,f"}, {"compatible2", "glm"}}, false},
    };
    kdevinfo* glm = kchild(kroot, "glm", 0);
    kchild(glm, "sd", 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ctl_name + std::string(" ") + (c.driver ? c.driver : "-"));
        disks_reset();
        disk_record("sd", 3, "c0t3d0", DI_PRESENT | DI_DISK);
        devtree_node* ctl = controller(c.ctl_name, c.driver, "0", c.props);
        attach_disks(add(ctl, "sd", {{"device_type", "block"}}));
        EXPECT_EQ(kids(ctl),
                  c.found ? std::vector<std::string>{"sd[3]"} : std::vector<std::string>{"sd"});
    }
}

TEST_F(Attach, AcceptedDriverNames) {
    // One kernel controller carries an ssd and an sd, so the attached list shows which driver
    // names a generic child accepts. Its own name counts in full, prefix included. Compatibles are
    // added to it, and "sd" is the fallback when there are none, which is why "QRVX,ssd" alone
    // finds only sd2.
    kdevinfo* ctl = kchild(kroot, "sf", 0);
    kchild(ctl, "ssd", 1, true, {{"target", "9"}});
    kchild(ctl, "sd", 2);
    disk_record("ssd", 1, "c1t1d0", DI_PRESENT | DI_DISK);
    disk_record("sd", 2, "c1t2d0", DI_PRESENT | DI_DISK);
    struct {
        const char* child;
        props_t props;
        std::vector<std::string> attached;
    } cases[] = {
        {"QRVX,ssd", {}, {"sd[2]"}},                         // its name, then "sd"
        {"QRVX,ssd", {{"compatible0", "ssd"}}, {"ssd[1]"}},  // compatibles instead of "sd"
        {"sd", {}, {"sd[2]"}},
        {"ssd", {{"compatible0", "x"}, {"compatible1", "sd"}}, {"sd[2]", "ssd[1]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.child);
        // The same two records serve every row, so the attached marks of the row before have to be
        // cleared. Otherwise the later rows would find nothing left to attach.
        h_next(disk_byni, 0);
        while (auto* r = static_cast<disk_info*>(h_next(disk_byni, 1))) r->flags &= ~DI_ATTACHED;
        devtree_node* sf = controller("sf", nullptr, "0");
        props_t p = c.props;
        p.push_back({"device_type", "block"});
        attach_disks(add(sf, c.child, p));
        EXPECT_EQ(kids(sf), c.attached);
    }
    EXPECT_EQ(val(devtree_getchild(root, "sf")->dt_child, "target"), "<none>");
}

TEST_F(Attach, DiskJoinsTheTreeOncePerCycleUnderTwoGenericChildren) {
    // The first call attaches both disks and the second finds them marked, so it adds no node and
    // leaves the counts at 2. Without the mark each disk would stand in the tree twice and both
    // counts would read 4.
    kdevinfo* glm = kchild(kroot, "glm", 0);
    kchild(glm, "sd", 3);
    kchild(glm, "sd", 4);
    disk_record("sd", 3, "c0t3d0", DI_PRESENT | DI_DISK);
    disk_record("sd", 4, "c0t4d0", DI_PRESENT | DI_DISK);
    devtree_node* c = controller("QRVX,glm", "glm", "0");
    devtree_node* second = add(c, "sd", {{"device_type", "block"}});
    devtree_node* first = add(c, "sd", {{"device_type", "disk"}});
    attach_disks(first);
    attach_disks(second);
    EXPECT_EQ(kids(c), (std::vector<std::string>{"sd[4]", "sd[3]"}));
    EXPECT_EQ(val(c, "disk_count"), "2");
    EXPECT_EQ(val(root, "total_disks"), "2");
}

// A firmware node typed "disk" or "CD-ROM" that the instance pass gave an instance is one
// disk the kernel knows: its record makes it that disk; without one it is filed as a
// generic child that found no disk; a second node for a disk attached already is left out.
TEST_F(Attach, KnownDiskNodesBecomeTheirDisk) {
    // The kernel knows sd3 alone. Unit 6 has no kernel record and still becomes its CD-ROM, since
    // the disk record is enough; it just has no target to show.
    kdevinfo* glm = kchild(kroot, "glm", 0);
    kchild(glm, "sd", 3, true, {{"target", "5"}});
    // Each row describes the node before the call and what is left of it afterwards. The record
    // overrules the firmware: a node typed "disk" becomes "CD-ROM" if its record says so. A volume
    // name replaces the node's name and also clears its key, while the other nodes that stay keep
    // "sd" for both.
    struct {
        const char* what;
        const char* type;
        const char* instance;
        std::uint32_t flags;  // of record sd<instance>; 0: none
        const char* vol;
        bool attached_before;
        // afterwards: the node's name and key, or "" when it was left out
        const char *node, *key, *device_type, *name, *snmp, *target, *snmp_table;
        const char *disk_count, *total_disks, *log;
    } cases[] = {
        {"disk", "disk", "3", DI_PRESENT | DI_DISK, nullptr, false, "sd", "sd", "disk", "c0t3d0",
         "320003", "5", "<none>", "1", "1", ""},
        {"CD-ROM with a volume name", "CD-ROM", "6", DI_PRESENT | DI_CDROM, "cdrom0", false,
         "cdrom0", "<unset>", "CD-ROM", "c0t6d0", "320006", "<none>", "<none>", "<none>", "0", ""},
        {"CD-ROM typed disk", "disk", "6", DI_PRESENT | DI_CDROM, nullptr, false, "sd", "sd",
         "CD-ROM", "c0t6d0", "320006", "<none>", "<none>", "<none>", "0", ""},
        {"no record", "disk", "4", 0, nullptr, false, "sd", "sd", "disk", "<none>", "<none>",
         "<none>", "io_device", "0", "0", ""},
        {"record not present", "CD-ROM", "4", DI_DISK, nullptr, false, "sd", "sd", "CD-ROM",
         "<none>", "<none>", "<none>", "io_device", "0", "0", ""},
        {"disk attached already", "disk", "3", DI_PRESENT | DI_DISK, nullptr, true, "", "", "", "",
         "", "", "", "<none>", "0",
         "attach_disks: QRVX,glm: disk c0t3d0 is attached already: node sd left "
         "out\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disks_reset();
        device_snmp_reset();
        // The rows share one root, and the row with a real disk raises the total to 1. Setting it
        // back lets each row state its own total.
        devtree_addprop(root, "total_disks", "0");
        clear_log();
        const int unit = std::atoi(c.instance);
        disk_info* rec = nullptr;
        if (c.flags) rec = disk_record("sd", unit, unit == 3 ? "c0t3d0" : "c0t6d0", c.flags, c.vol);
        // This unrelated record keeps the disk table from being empty in the "no record" row. The
        // row then tests a failed lookup for one unit and not the separate case of a domain
        // without disks.
        disk_record("sd", 99, "c0t99d0", DI_PRESENT | DI_DISK);  // some disk exists
        if (rec && c.attached_before) rec->flags |= DI_ATTACHED;
        devtree_node* ctl = controller("QRVX,glm", "glm", "0");
        devtree_node* next = add(ctl, "next");
        devtree_node* n = add(ctl, "sd", {{"device_type", c.type}, {"instance", c.instance}});
        n->dt_pathname = "sd";
        EXPECT_EQ(attach_disks(n), next);
        EXPECT_EQ(val(ctl, "disk_count"), c.disk_count);
        EXPECT_EQ(val(root, "total_disks"), c.total_disks);
        EXPECT_EQ(log_text(), c.log);
        // An empty expected name means that the node was taken out of the tree. n must not be read
        // after that, so the row ends once the remaining sibling has been checked.
        if (*c.node == '\0') {
            EXPECT_EQ(kids(ctl), (std::vector<std::string>{"next"}));
            continue;
        }
        ASSERT_EQ(ctl->dt_child, n);
        EXPECT_EQ(n->dt_name, c.node);
        EXPECT_EQ(path(n), c.key);
        EXPECT_EQ(val(n, "instance"), c.instance);
        EXPECT_EQ(val(n, "device_type"), c.device_type);
        EXPECT_EQ(val(n, "name"), c.name);
        EXPECT_EQ(val(n, "int_snmp_index"), c.snmp);
        EXPECT_EQ(val(n, "target"), c.target);
        EXPECT_EQ(val(n, "SNMP_table"), c.snmp_table);
        if (rec && *c.snmp != '<') {
            EXPECT_EQ(val(n, "mounted_partitions"), "0");
            EXPECT_TRUE(rec->flags & DI_ATTACHED);
        }
    }
}

// Generic children that found no disk stay; a second one of the same name would take the
// first one's key in the name table: it is left out, with one report each.
TEST_F(Attach, SecondGenericChildOfANameIsLeftOut) {
    for (bool any_disk : {false, true}) {
        SCOPED_TRACE(any_disk ? "no kernel controller" : "no disks at all");
        disks_reset();
        clear_log();
        if (any_disk) disk_record("sd", 3, "c0t3d0", DI_PRESENT | DI_DISK);
        devtree_node* ctl = controller("QRVX,glm", "glm", "7");
        // Because add inserts at the front, the walk meets sd, sd, st, sd. The "block" child added
        // last is met first and stays. The next sd and the "disk" one added first are both left
        // out, which gives two equal reports; st has a name of its own and stays.
        add(ctl, "sd", {{"device_type", "disk"}});
        add(ctl, "st", {{"device_type", "block"}});
        add(ctl, "sd", {{"device_type", "block"}});
        add(ctl, "sd", {{"device_type", "block"}});
        // The loop steps by the return value because the node just handled may be gone.
        for (devtree_node* n = ctl->dt_child; n;) n = attach_disks(n);
        EXPECT_EQ(kids(ctl), (std::vector<std::string>{"sd", "st"}));
        EXPECT_EQ(val(ctl->dt_child, "device_type"), "block");  // the first one stays
        const std::string report =
            "attach_disks: QRVX,glm: a second generic child sd stands for no "
            "disk: left out\n";
        EXPECT_EQ(log_text(), report + report);
    }
}

TEST_F(Attach, StorageArraysHandlersAndDeviceNodes) {
    kdevinfo* pln = kchild(kroot, "pln", 0);
    kchild(pln, "ssd", 1);
    disk_info* claimed = disk_record("ssd", 1, "c2t1d0", DI_PRESENT | DI_DISK);

    // The handler is a plain function pointer, so its lambda cannot capture anything; the static
    // variable carries the record it was asked about back to the test.
    static disk_info* asked = nullptr;
    storagevec sv{"array", "x",
                  [](devtree_node*, disk_info* disk, const char*, int) {
                      asked = disk;
                      return 1;
                  },
                  nullptr, nullptr};
    storagevec_entry e{&sv, nullptr};
    storagevec_list = &e;
    devtree_node* array = controller("QRVX,pln", "pln", "0");
    attach_disks(add(array, "ssd", {{"device_type", "block"}}));
    // The list points at entries on this test's stack, so it has to be emptied before they go out
    // of scope. It also keeps the handler out of the second half of the test.
    storagevec_list = nullptr;
    EXPECT_EQ(val(array, "device_type"), "Vespra Storage Array");
    EXPECT_EQ(asked, claimed);
    EXPECT_EQ(array->dt_child, nullptr);  // claimed by the handler: not attached here
    EXPECT_EQ(val(array, "disk_count"), "0");

    // A generic "block" child that has an instance already is a device node: it stays as it is.
    devtree_node* plain = controller("pln", nullptr, "0");
    // The instance tells this node apart from a generic "block" child: it is neither replaced nor
    // counted, and disk_count stays unset. The controller above it is still given its array type.
    devtree_node* dev = add(plain, "ssd", {{"device_type", "block"}, {"instance", "1"}});
    EXPECT_EQ(attach_disks(dev), nullptr);
    EXPECT_EQ(val(plain, "device_type"), "Vespra Storage Array");
    EXPECT_EQ(plain->dt_child, dev);
    EXPECT_EQ(val(plain, "disk_count"), "<none>");
    EXPECT_EQ(attach_disks(nullptr), nullptr);
}

TEST_F(Attach, DomainWithoutDisksKeepsServing) {
    // The generic child stays and must not make the disk table fail its SNMP sort.
    devtree_node* bus = add(root, "pci(0)", {{"int_snmp_index", "1"}});
    devtree_node* ctl = add(bus, "QRVX,glm", {{"instance", "0"}});
    // With no disk records the child stays and is filed under io_device. It has no int_snmp_index,
    // so it could not be sorted in the disk table by that property.
    devtree_node* generic = add(ctl, "sd", {{"device_type", "disk"}});
    attach_disks(generic);
    // This disk is added after attach_disks has run, so that call does not see it. It gives the
    // disk table one entry with an index to sort by.
    devtree_node* real = add(ctl, "sd(3)", {{"device_type", "disk"}, {"int_snmp_index", "320003"}});
    // The sort table is declared and the I/O nodes are marked before cache_data, which builds the
    // tables looked at below from the finished tree.
    declare_snmp_sort_table(snmp_sort_table_zephr1);
    mark_io_nodes(root, 0);
    cache_data(root);
    EXPECT_EQ(log_text(), "");
    const cache_table* disk_table = nullptr;
    const cache_table* io_devices = nullptr;
    for (cache_table* t = global_cache; t; t = t->next) {
        if (t->name == "disk") disk_table = t;
        if (t->name == "io_device") io_devices = t;
    }
    ASSERT_NE(disk_table, nullptr);
    ASSERT_NE(io_devices, nullptr);
    EXPECT_EQ(disk_table->number, 1u);
    EXPECT_EQ(disk_table->first->name, real->dt_name);
    std::vector<std::string> io_names;
    for (cache_node* n = io_devices->first; n; n = n->next) io_names.push_back(n->name);
    EXPECT_EQ(io_names, (std::vector<std::string>{"QRVX,glm", "sd"}));
    free_list_node();
}

// ---------------------------------------------------------------- tapes

TEST_F(Attach, TapesWithTheirStatusModelAndCounts) {
    kdevinfo* glm = kchild(kroot, "glm", 0);
    // Drives 4, 5 and 6 have both an instance-table entry and a record. Drive 7 has no entry and
    // is reported in the log. Drive 8 has no entry either, but it is passed over for its missing
    // driver first, so it leaves no line.
    kchild(glm, "st", 4, true, {{"target", "4"}});
    kchild(glm, "st", 5);
    kchild(glm, "st", 6);
    kchild(glm, "st", 7);         // no instance-table entry
    kchild(glm, "st", 8, false);  // no driver
    tape_record("/pci@1f,4000/scsi@3/st@4,0", "/dev/rmt/0bn", TAPE_PRESENT | TAPE_BUSY, "unknown");
    tape_record("/pci@1f,4000/scsi@3/st@5,0", "/dev/rmt/1bn", TAPE_PRESENT | TAPE_NOINFO, "DAT");
    tape_info* ok =
        tape_record("/pci@1f,4000/scsi@3/st@6,0", "/dev/rmt/2bn", TAPE_PRESENT, nullptr);

    devtree_node* c = controller("QRVX,glm", "glm", "0");
    devtree_node* next = add(c, "next");
    devtree_node* generic = add(c, "st", {{"device_type", "byte"}});
    EXPECT_EQ(attach_tapes(generic), next);
    EXPECT_EQ(kids(c), (std::vector<std::string>{"st[6]", "st[5]", "st[4]", "next"}));
    // Defaults differ from those of disks: a drive without a target property reads "0" and not as
    // absent, and one without a model text reads "unknown". The index follows the same rule with
    // st at 33, so drive 4 has 330004.
    struct {
        const char *instance, *status, *name, *model, *target, *snmp;
    } cases[] = {
        {"4", "drive present, but busy", "/dev/rmt/0bn", "unknown", "4", "330004"},
        {"5", "no tape loaded or drive offline (info not available)", "/dev/rmt/1bn", "DAT", "0",
         "330005"},
        {"6", "OK", "/dev/rmt/2bn", "unknown", "0", "330006"},  // a drive of no model text
    };
    for (const auto& t : cases) {
        devtree_node* n = c->dt_child;
        while (n && val(n, "instance") != t.instance) n = n->dt_next;
        ASSERT_NE(n, nullptr) << t.instance;
        EXPECT_EQ(val(n, "device_type"), "tape drive");
        EXPECT_EQ(val(n, "status"), t.status);
        EXPECT_EQ(val(n, "name"), t.name);
        EXPECT_EQ(val(n, "model"), t.model);
        EXPECT_EQ(val(n, "target"), t.target);
        EXPECT_EQ(val(n, "int_snmp_index"), t.snmp);
    }
    EXPECT_EQ(val(c, "tape_count"), "3");
    EXPECT_EQ(val(root, "total_tape_devices"), "3");
    EXPECT_TRUE(ok->flags & TAPE_ATTACHED);
    EXPECT_EQ(log_text(), "attach_tapes: ni lookup failed for st, 7\n");

    // Attached once per cycle: a second generic child finds nothing more, and the count
    // stands.
    clear_log();
    // The records are marked TAPE_ATTACHED by now, so this call adds no drive. It still removes
    // its generic child and must not write tape_count back to 0.
    attach_tapes(add(c, "st", {{"device_type", "byte"}}));
    EXPECT_EQ(kids(c), (std::vector<std::string>{"st[6]", "st[5]", "st[4]", "next"}));
    EXPECT_EQ(val(c, "tape_count"), "3");
    EXPECT_EQ(val(root, "total_tape_devices"), "3");
}

TEST_F(Attach, TapeControllersWithoutTapes) {
    kdevinfo* glm = kchild(kroot, "glm", 0);
    kchild(glm, "st", 4);
    // Every row ends alike: the generic child goes and tape_count is 0. That is unlike
    // attach_disks, which keeps its child and leaves disk_count unset when the kernel does not
    // know the controller.
    struct {
        const char* name;
        bool tapes;
        const char* instance;
    } cases[] = {
        {"no tapes at all", false, "0"},
        {"controller without instance", true, nullptr},
        {"no kernel controller", true, "3"},
        {"no present record", true, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tapes_reset();
        if (c.tapes) tape_record("/pci@1f,4000/scsi@3/st@4,0", "/dev/rmt/0bn", 0, "DAT");
        devtree_node* ctl = controller("QRVX,glm", "glm", c.instance);
        devtree_node* next = add(ctl, "next");
        EXPECT_EQ(attach_tapes(add(ctl, "st", {{"device_type", "byte"}})), next);
        EXPECT_EQ(kids(ctl), std::vector<std::string>{"next"});  // the generic child goes
        EXPECT_EQ(val(ctl, "tape_count"), "0");
    }
    EXPECT_EQ(val(root, "total_tape_devices"), "0");
    EXPECT_EQ(attach_tapes(nullptr), nullptr);
}

// ---------------------------------------------------------------- SNMP index

TEST_F(Attach, SnmpIndexFromTheMajorNumber) {
    // The rows depend on their order. cdrom0 is the first name missing from name_to_major and
    // takes 1000, xyz takes 1001, and the later cdrom0 row shows that the first number is kept:
    // 1000 * 10000 + 2 is 10000002.
    struct {
        const char* name;
        int instance;
        const char* index;
    } cases[] = {
        {"sd", 3, "320003"},       {"st", 0, "330000"},
        {"cdrom0", 6, "10000006"},  // not listed: made-up numbers from 1000
        {"xyz", 1, "10010001"},    {"sd", 7, "320007"},
        {"cdrom0", 2, "10000002"},  // keeps its made-up number
    };
    for (const auto& c : cases) {
        devtree_node* n = add(root, c.name);
        device_SNMP_index(n, c.instance);
        EXPECT_EQ(val(n, "int_snmp_index"), c.index) << c.name;
    }
    // A name once seen is not looked up again.
    d.file("/etc/name_to_major", "sd 99\nnew 5\n");
    // device_major_number reads the edited file and answers 99, while device_SNMP_index still uses
    // the 32 it has stored for sd. A device's index therefore does not move when the file is
    // edited.
    EXPECT_EQ(device_major_number("sd"), 99);
    devtree_node* n = add(root, "sd");
    device_SNMP_index(n, 1);
    EXPECT_EQ(val(n, "int_snmp_index"), "320001");
}

TEST_F(Attach, MajorNumbersReadOncePerCycleMadeUpInTheSameOrder) {
    d.file("/etc/name_to_major", "sd 32\nst 33\n");
    host::record_io(true);
    std::vector<int> got;
    {
        // The scope lasts to the end of the block. The lookups inside it share one reading of the
        // file, and the call after the block reads it again and finds glm at 7.
        host::cycle_scope cycle;
        for (const char* name : {"sd", "glm", "st", "hme", "glm"})
            got.push_back(device_major_number(name));
        // An edit within the cycle waits for the next one.
        d.file("/etc/name_to_major", "sd 40\nglm 7\n");
        got.push_back(device_major_number("sd"));
    }
    got.push_back(device_major_number("glm"));
    host::record_io(false);
    // glm is asked for twice and gets 1000 and then 1002, with hme taking 1001 between them. This
    // function does not remember a made-up number by name; device_SNMP_index does that. The sixth
    // value is still 32 because the edit to 40 falls within the cycle.
    EXPECT_EQ(got, (std::vector<int>{32, 1000, 33, 1001, 1002, 32, 7}));
    std::size_t reads = 0;
    for (const auto& op : host::take_io_record())
        reads += op.kind == host::io_op::kind_t::slurp && op.target == "/etc/name_to_major";
    EXPECT_EQ(reads, 2u);
}

TEST_F(Attach, MajorNumbersReadAsPairsUntilOneFails) {
    // These calls run outside a cycle, so each one reads the file anew. The made-up numbers go on
    // from row to row: 1000 after the bad pair, 1001 for the empty file and 1002 for none. Adding
    // or moving a row that finds no name shifts them.
    struct {
        const char* file;  // nullptr: no file
        const char* name;
        int major;
    } cases[] = {
        {"sd 32\nst 33\n", "st", 33},
        {"  sd\t32   st 33", "st", 33},
        {"sd 32\nbad x\nst 33\n", "st", 1000},  // reading stops at the pair that fails
        {"sd 32\nst 33 34\n", "st", 33},
        {"sd 32\nsd 40\n", "sd", 32},  // the first pair wins
        {"sd -5\n", "sd", -5},
        {"", "sd", 1001},
        {nullptr, "sd", 1002},
    };
    for (const auto& c : cases) {
        // The row before leaves its file in place, so a row without a file has to delete it.
        if (c.file)
            d.file("/etc/name_to_major", c.file);
        else
            std::remove(d.real("/etc/name_to_major").c_str());
        EXPECT_EQ(device_major_number(c.name), c.major) << (c.file ? c.file : "no file");
    }
}

}  // namespace
