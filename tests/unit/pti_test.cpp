// The instance table: parsing path_to_inst lines, the tables and lookups, the refresh that
// parses only a changed file, and the assignment of instances over hand-built merged trees
// and kernel copies.
#include "kernel/pti.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "core/devtree_subr.h"
#include "domain_builder.h"
#include "host/host.h"
#include "kernel/kvm.h"
#include "library_reset.h"
#include "log_capture.h"
#include "output/cache.h"
#include "tree_helpers.h"

namespace {

const char* const ptipath = "/etc/path_to_inst";

// ---- One line ----

struct line_case {
    const char* label;
    const char* line;
    const char* bus;
    int xpb_mid, board;
    const char* device;
    int slot, offset, instance, depth;
    const char* binding;  // null: no driver named
    const char* physname;
};

TEST(PtiLine, Fields) {
    const std::string long_name(300, 'x');  // longer than any fixed component text
    const std::string long_path = "/pci@1f,4000/" + long_name + "@2/sd@1,0";
    const std::string long_line = "\"" + long_path + "\" 4 \"sd\"";
    const line_case cases[] = {
        {"pci disk", "\"/pci@1f,4000/scsi@3/sd@0,0\" 5 \"sd\"", "pci", 0x1f, 7, "sd", 0, 0, 5, 3,
         "sd", "/pci@1f,4000/scsi@3/sd@0,0"},
        {"sbus controller", "\"/sbus@1f,0/QRVX,fas@e,8800000\" 0 \"fas\"", "sbus", 0x1f, 7,
         "QRVX,fas", 0xe, 0x8800000, 0, 2, "fas", "/sbus@1f,0/QRVX,fas@e,8800000"},
        {"board from 0x5d", "\"/sbus@5d,0\" 1 \"sbus\"", "sbus", 0x5d, 7, "sbus", 0x5d, 0, 1, 1,
         "sbus", "/sbus@5d,0"},
        {"board from 0x3c", "\"/pci@3c,2000\" 2 \"pci\"", "pci", 0x3c, 15, "pci", 0x3c, 0x2000, 2,
         1, "pci", "/pci@3c,2000"},
        {"no unit address", "\"/pci@1f,4000/ebus\" 0 \"ebus\"", "pci", 0x1f, 7, "ebus", -1, -1, 0,
         2, "ebus", "/pci@1f,4000/ebus"},
        {"@ with nothing after", "\"/pci@1f,4000/ebus@\" 0 \"ebus\"", "pci", 0x1f, 7, "ebus", -1,
         -1, 0, 2, "ebus", "/pci@1f,4000/ebus@"},
        {"unit address without comma", "\"/pci@1f,4000/scsi@3\" 1 \"glm\"", "pci", 0x1f, 7, "scsi",
         3, -1, 1, 2, "glm", "/pci@1f,4000/scsi@3"},
        {"tabs and carriage return", "\"/sbus@1f,0/sd@3,0\"\t3\t\"sd\"\r", "sbus", 0x1f, 7, "sd", 3,
         0, 3, 2, "sd", "/sbus@1f,0/sd@3,0"},
        {"no third field", "\"/sbus@1f,0/sd@3,0\" 3", "sbus", 0x1f, 7, "sd", 3, 0, 3, 2, nullptr,
         "/sbus@1f,0/sd@3,0"},
        {"third field not closed", "\"/sbus@1f,0/sd@3,0\" 3 \"sd", "sbus", 0x1f, 7, "sd", 3, 0, 3,
         2, nullptr, "/sbus@1f,0/sd@3,0"},
        {"long component kept whole", long_line.c_str(), "pci", 0x1f, 7, "sd", 1, 0, 4, 3, "sd",
         long_path.c_str()},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.label);
        pti_info* e = parse_pti_line(c.line);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->pt_bus, c.bus);
        EXPECT_EQ(e->pt_xpb_mid, c.xpb_mid);
        EXPECT_EQ(e->pt_board, c.board);
        EXPECT_EQ(e->pt_device, c.device);
        EXPECT_EQ(e->pt_slot, c.slot);
        EXPECT_EQ(e->pt_offset, c.offset);
        EXPECT_EQ(e->pt_instance, c.instance);
        EXPECT_EQ(e->pt_depth, c.depth);
        EXPECT_EQ(e->pt_physname, c.physname);
        EXPECT_EQ(e->pt_physlen, static_cast<int>(e->pt_physname.size()) + 1);
        if (c.binding)
            EXPECT_EQ(e->pt_binding, c.binding);
        else
            EXPECT_FALSE(e->pt_binding.has_value());
        EXPECT_EQ(e->pt_flags, 0u);
        free_pti(e);
    }
}

TEST(PtiLine, LinesTheTableDoesNotTake) {
    const std::pair<const char*, const char*> cases[] = {
        {"empty", ""},
        {"comment", "# \"/sbus@1f,0\" 0 \"sbus\""},
        {"no slash", "\"sbus@1f,0\" 0 \"sbus\""},
        {"pseudo device", "\"/pseudo/mm@0\" 0 \"mm\""},
        {"other nexus", "\"/options\" 0 \"options\""},
        {"bus name only a prefix", "\"/sbusx@1f,0\" 0 \"sbusx\""},
        {"bus without unit address", "\"/pci/sd@0,0\" 0 \"sd\""},
        {"path not closed", "\"/sbus@1f,0/sd@3,0 3 \"sd"},
        {"path not closed, end of line", "\"/sbus@1f,0/sd@3,0"},
        {"no instance", "\"/sbus@1f,0/sd@3,0\" \"sd\""},
        {"nothing after the path", "\"/sbus@1f,0/sd@3,0\""},
        {"instance out of range", "\"/sbus@1f,0/sd@3,0\" 99999999999 \"sd\""},
    };
    for (const auto& [label, line] : cases) {
        pti_info* e = parse_pti_line(line);
        EXPECT_EQ(e, nullptr) << label;
        if (e) free_pti(e);
    }
}

// The parser only ever sees its line: text after it, even without a newline, is not read.
TEST(PtiLine, StaysInsideItsLine) {
    const std::string text = "\"/sbus@1f,0/sd@3,0\" 3\n\"sd\"";
    pti_info* e = parse_pti_line(std::string_view(text).substr(0, text.find('\n')));
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->pt_binding.has_value());
    free_pti(e);
}

// ---- Tables from the file ----

class Pti : public ::testing::Test {
protected:
    void SetUp() override {
        reset_library();
        clear_log();
        d.use();
    }
    void TearDown() override {
        free_kdevinfo_data(kdev_root_node);
        kdev_root_node = nullptr;
        for (devtree_node* n : trees) free_devtree(n);
        reset_library();
    }
    // Writes the file with the given modification time and refreshes the table.
    void load(const std::string& text, time_t mtime = 1000000) {
        d.file(ptipath, text);
        utimbuf t{};
        t.actime = t.modtime = mtime;
        ASSERT_EQ(utime(d.real(ptipath).c_str(), &t), 0);
        process_pti_zephr1(0);
    }
    pti_info* by_ni(const char* key) { return static_cast<pti_info*>(h_lookup(pti_by_ni, key)); }
    pti_info* by_path(const std::string& path) {
        return static_cast<pti_info*>(h_lookup(pti_by_nbs, makekey_ni(path, 0)));
    }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (pti_info** p = pinfolist; p && *p; ++p)
            out.push_back((*p)->pt_device + std::to_string((*p)->pt_instance));
        return out;
    }
    devtree_node* root() {
        devtree_node* r = new_devtree_node("system");
        trees.push_back(r);
        return r;
    }
    domain d;
    std::vector<devtree_node*> trees;
};

const char* const five_lines =
    "\"/pci@1f,4000/scsi@3/sd@0,0\" 5 \"sd\"\n"
    "\"/pseudo/mm@0\" 0 \"mm\"\n"
    "\"/sbus@1f,0/QRVX,fas@e,8800000/sd@3,0\" 3 \"sd\"\n"
    "# a comment\n"
    "\"/sbus@1f,0/QRVX,fas@e,8800000\" 0 \"fas\"";  // no newline at the end

TEST_F(Pti, TablesFromTheFile) {
    load(five_lines);
    ASSERT_EQ(pti_entries, 3);
    EXPECT_EQ(listed(), (std::vector<std::string>{"QRVX,fas0", "sd3", "sd5"}));
    pti_info* sd5 = by_ni("sd5");
    ASSERT_NE(sd5, nullptr);
    EXPECT_EQ(sd5->pt_physname, "/pci@1f,4000/scsi@3/sd@0,0");
    EXPECT_EQ(by_path("/pci@1f,4000/scsi@3/sd@0,0"), sd5);
    EXPECT_EQ(get_pti_bypathname("/pci@1f,4000/scsi@3/sd@0,0"), sd5);
    EXPECT_EQ(by_ni("fas0"), by_path("/sbus@1f,0/QRVX,fas@e,8800000"));
    EXPECT_EQ(by_ni("mm0"), nullptr);
    EXPECT_EQ(get_pti_bypathname("/pseudo/mm@0"), nullptr);
    EXPECT_EQ(h_entries(pti_by_ni), 3);
    EXPECT_EQ(h_entries(pti_by_nbs), 3);
    // The text is not kept; the time is, so that an unchanged file is not parsed again.
    EXPECT_TRUE(ptibuf.fd_text.empty());
    EXPECT_EQ(ptibuf.fd_size, 0);
    EXPECT_EQ(ptibuf.fd_lines, 0);
    EXPECT_EQ(ptibuf.fd_mtime, 1000000);
}

TEST_F(Pti, Lookups) {
    load(
        "\"/sbus@1f,0/sd@3,0\" 3 \"sd\"\n"
        "\"/sbus@1f,0/sd@1,0\" 1 \"sd\"\n"
        "\"/sbus@1f,0/st@4,0\" 4 \"st\"\n"
        "\"/sbus@1f,0/sd@2,0\" 2 \"sd\"\n"
        "\"/sbus@1f,0/esp@0,800000\" 0 \"esp\"\n");
    ASSERT_EQ(listed(), (std::vector<std::string>{"esp0", "sd1", "sd2", "sd3", "st4"}));
    struct {
        const char* name;
        int instance;
        int position;  // -1: not found
    } cases[] = {
        {"sd", 2, 2},  {"sd", 3, 3},   {"st", 4, 4}, {"esp", 0, 0},
        {"sd", 4, -1}, {"sdx", 1, -1}, {"a", 0, -1}, {"z", 0, -1},
    };
    for (const auto& c : cases) {
        pti_info** p = get_pti(c.name, c.instance);
        if (c.position < 0)
            EXPECT_EQ(p, nullptr) << c.name << c.instance;
        else
            EXPECT_EQ(p, pinfolist + c.position) << c.name << c.instance;
    }
    pti_info** any = get_pti("sd", -1);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ((*any)->pt_device, "sd");
    EXPECT_EQ(get_pti_first("sd"), pinfolist + 1);
    EXPECT_EQ(get_pti_first("esp"), pinfolist);
    EXPECT_EQ(get_pti_first("st"), pinfolist + 4);
    EXPECT_EQ(get_pti_first("tape"), nullptr);
    EXPECT_EQ(get_pti_bypathname("/sbus@1f,0/sd@9,0"), nullptr);
}

// A damaged line whose device name holds a NUL byte sorts after the name without it; the
// search must order names as the sort did, or it misses the entries around it.
TEST_F(Pti, DeviceNameWithNulByteDoesNotHideOthers) {
    using namespace std::string_literals;
    load(
        "\"/sbus@1f,0/sd@5,0\" 5 \"sd\"\n"
        "\"/sbus@1f,0/sd\0x@0,0\" 0 \"sd\"\n"
        "\"/sbus@1f,0/sd\0x@1,0\" 1 \"sd\"\n"s);
    ASSERT_EQ(pti_entries, 3);
    ASSERT_EQ(pinfolist[0]->pt_device, "sd");
    EXPECT_EQ(get_pti("sd", 5), pinfolist);
    EXPECT_EQ(get_pti("sd", 1), nullptr);  // only "sd\0x" has instance 1
    EXPECT_EQ(get_pti_first("sd"), pinfolist);
}

TEST_F(Pti, SortOrder) {
    // Byte order of the device name first (upper case before lower case), then the instance,
    // also at the ends of the int range.
    load(
        "\"/sbus@1f,0/b@1\" 2147483647 \"b\"\n"
        "\"/sbus@1f,0/b@2\" -2147483648 \"b\"\n"
        "\"/sbus@1f,0/a@0\" 7 \"a\"\n"
        "\"/sbus@1f,0/B@0\" 9 \"B\"\n");
    EXPECT_EQ(listed(), (std::vector<std::string>{"B9", "a7", "b-2147483648", "b2147483647"}));
    EXPECT_EQ(get_pti("b", INT_MAX), pinfolist + 3);
}

TEST_F(Pti, NoTableBeforeTheFirstRead) {
    process_pti_zephr1(0);  // no file
    EXPECT_EQ(pinfolist, nullptr);
    EXPECT_EQ(pti_entries, 0);
    EXPECT_EQ(get_pti("sd", 3), nullptr);
    EXPECT_EQ(get_pti_first("sd"), nullptr);
    EXPECT_EQ(get_pti_bypathname("/sbus@1f,0"), nullptr);
    EXPECT_EQ(host::file_uses(ptipath).opens, 0u);
    EXPECT_EQ(host::slept(), (std::vector<unsigned>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(logged().empty());
}

TEST_F(Pti, CommentsAndPseudoGiveAnEmptyTable) {
    load("# instances\n\"/pseudo/mm@0\" 0 \"mm\"\n\"/pseudo/log@0\" 0 \"log\"\n\n");
    ASSERT_NE(pinfolist, nullptr);
    EXPECT_EQ(pinfolist[0], nullptr);
    EXPECT_EQ(pti_entries, 0);
    EXPECT_EQ(h_entries(pti_by_ni), 0);
    devtree_node* r = root();
    devtree_node* mm = add(r, "mm", {{"reg", "0,0"}});
    assign_instances_zephr1(r, 0);
    EXPECT_EQ(val(mm, "instance"), "<none>");
}

// A later line with the same driver instance takes the key; the earlier entry stays in the
// list and under its path, and each entry is released once (the sanitizer build sees a
// second release or a use of a released entry).
TEST_F(Pti, StaleDuplicateLineIsReleasedOnce) {
    load(
        "\"/sbus@1f,0/sd@3,0\" 3 \"sd\"\n"
        "\"/sbus@1f,0/esp@0,800000/sd@3,0\" 3 \"sd\"\n");
    ASSERT_EQ(pti_entries, 2);
    pti_info* stale = by_path("/sbus@1f,0/sd@3,0");
    pti_info* later = by_path("/sbus@1f,0/esp@0,800000/sd@3,0");
    ASSERT_NE(stale, nullptr);
    ASSERT_NE(later, nullptr);
    EXPECT_NE(stale, later);
    EXPECT_EQ(by_ni("sd3"), later);
    EXPECT_EQ(h_entries(pti_by_ni), 1);
    EXPECT_EQ(stale->pt_physname, "/sbus@1f,0/sd@3,0");
    EXPECT_EQ(stale->pt_instance, 3);
    EXPECT_EQ(get_pti_bypathname("/sbus@1f,0/sd@3,0"), stale);

    // The stale entry still serves the walk by path.
    devtree_node* r = root();
    devtree_node* sbus = add(r, "sbus", {{"xpb-portid", "31"}});
    devtree_node* sd = add(sbus, "sd", {{"reg", "3,0"}});
    assign_instances_zephr1(r, 0);
    EXPECT_EQ(val(sd, "instance"), "3");
    EXPECT_TRUE(stale->pt_flags & PTI_CLAIMED);

    // A changed file replaces the table: every old entry released on the way.
    load("\"/sbus@1f,0/sd@3,0\" 4 \"sd\"\n", 2000000);
    ASSERT_EQ(pti_entries, 1);
    EXPECT_EQ(by_ni("sd4")->pt_physname, "/sbus@1f,0/sd@3,0");
    EXPECT_EQ(by_ni("sd3"), nullptr);
}

TEST_F(Pti, LineWithoutDriverHasNoDriverInstanceKey) {
    load("\"/sbus@1f,0/sd@3,0\" 3\n");
    ASSERT_EQ(pti_entries, 1);
    EXPECT_EQ(h_entries(pti_by_ni), 0);
    ASSERT_NE(by_path("/sbus@1f,0/sd@3,0"), nullptr);
    devtree_node* r = root();
    devtree_node* sbus = add(r, "sbus", {{"xpb-portid", "31"}});
    devtree_node* sd = add(sbus, "sd", {{"reg", "3,0"}});
    assign_instances_zephr1(r, 0);
    EXPECT_EQ(val(sd, "instance"), "3");
    EXPECT_EQ(path(sd), "<unset>");  // the final pass names it by its own name: sd(3)
}

// An unchanged file is opened and its status checked, nothing more: the same entries stay,
// with their claims cleared. A file that cannot be read keeps the table too.
TEST_F(Pti, UnchangedOrUnreadableFileKeepsTheTable) {
    settled_files settled;
    load("\"/sbus@1f,0\" 0 \"sbus\"\n");
    pti_info* entry = pinfolist[0];
    host::file_use first = host::file_uses(ptipath);
    EXPECT_EQ(first.opens, 1u);
    EXPECT_GT(first.reads, 0u);
    entry->pt_flags |= PTI_CLAIMED;

    process_pti_zephr1(0);
    host::file_use second = host::file_uses(ptipath);
    EXPECT_EQ(second.opens, first.opens + 1);
    EXPECT_EQ(second.stats, first.stats + 1);
    EXPECT_EQ(second.reads, first.reads);
    EXPECT_EQ(pinfolist[0], entry);
    EXPECT_EQ(entry->pt_flags, 0u);

    entry->pt_flags |= PTI_CLAIMED;
    std::remove(d.real(ptipath).c_str());
    process_pti_zephr1(0);
    EXPECT_EQ(pinfolist[0], entry);
    EXPECT_EQ(pti_entries, 1);
    EXPECT_EQ(entry->pt_flags, 0u);
}

TEST_F(Pti, DiagnosticDump) {
    load("\"/sbus@1f,0/QRVX,fas@e,8800000\" 0 \"fas\"\n\"/pci@1d,2000/ebus\" 1\n");
    testing::internal::CaptureStdout();
    print_pti_info(pinfolist);
    print_pti_info(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n**** path_to_inst data ****\n"
              "device QRVX,fas board 7 xpb-mid 31 slot e instance 0\n"
              "\t  binding_name fas physical_name /sbus@1f,0/QRVX,fas@e,8800000\n"
              "device ebus board 7 xpb-mid 29 slot ffffffff instance 1\n"
              "\t  binding_name ebus physical_name /pci@1d,2000/ebus\n"
              "\n**** path_to_inst data ****\n");
}

// ---- Unit addresses ----

TEST(PtiUnit, Formats) {
    struct {
        doreg_fn format;
        int a, b;
        const char* text;
    } cases[] = {
        {doreg_normal, 31, 0, "1f,0"},       {doreg_normal, 14, 0x8800000, "e,8800000"},
        {doreg_normal, -1, 0, "ffffffff,0"}, {doreg_pci, 6144, 99, "3"},
        {doreg_pci, 6400, 0, "3,1"},         {doreg_pci, 0x10000, 0, "0"},  // above the device bits
    };
    for (const auto& c : cases) {
        std::string text = "old";
        EXPECT_EQ(&c.format(text, c.a, c.b), &text);
        EXPECT_EQ(text, c.text) << c.a << "," << c.b;
    }
}

TEST(PtiUnit, NamesCarryTheUnitAddress) {
    const char* const cases[][3] = {
        {"sbus", "1f,0", "sbus(1f)"}, {"QRVX,fas", "e,8800000", "QRVX,fas(e,8800000)"},
        {"glm", "3,0", "glm(3)"},     {"glm", "3,a0000", "glm(3,a0000)"},
        {"scsi", "3", "scsi(3)"},     {"ide", "3,1", "ide(3,1)"},
    };
    for (const auto& c : cases) {
        devtree_node* n = new_devtree_node(c[0]);
        set_dtname_using_reg(n, c[1]);
        EXPECT_EQ(n->dt_name, c[2]);
        free_devtree(n);
    }
}

// ---- Assignment over the merged tree ----

TEST_F(Pti, AssignsByRebuiltPath) {
    load(
        "\"/sbus@1f,0\" 1 \"sbus\"\n"
        "\"/sbus@1f,0/QRVX,fas@e,8800000\" 0 \"fas\"\n"
        "\"/sbus@1f,0/QRVX,fas@e,8800000/sd@3,0\" 3 \"sd\"\n"
        "\"/sbus@1f,0/esp@0,800000\" 2 \"esp\"\n"
        "\"/sbus@1f,0/esp@0,800000/st@4,0\" 7 \"st\"\n"
        "\"/sbus@3,0/sd@1,0\" 9 \"sd\"\n"
        "\"/sbus@3,0/sd@2,0\" 10 \"sd\"\n");
    devtree_node* r = root();
    devtree_node* board = add(r, "system-board(0)", {{"board#", "0"}});
    // Processor and memory units are passed over with their subtrees, although these would
    // rebuild paths of the table.
    devtree_node* cpu = add(board, "cpu-unit");
    devtree_node* cpu_bus = add(cpu, "sbus", {{"xpb-portid", "3"}});
    devtree_node* cpu_sd = add(cpu_bus, "sd", {{"reg", "1,0"}});
    devtree_node* mem = add(board, "mem-unit(0)");
    devtree_node* mem_sd = add(add(mem, "sbus", {{"xpb-portid", "3"}}), "sd", {{"reg", "2,0"}});
    devtree_node* io = add(board, "io-unit(0)");
    devtree_node* sbus = add(io, "sbus", {{"xpb-portid", "31"}});
    sbus->dt_flags |= DT_IO_BUS;
    devtree_node* adaptor1 = add(sbus, "io-adaptor(0.1.1)");  // no reg: adds nothing to paths
    devtree_node* unmatched = add(adaptor1, "glm", {{"reg", "3,655360"}});
    devtree_node* esp = add(adaptor1, "esp", {{"reg", "0,8388608"}});
    devtree_node* st = add(esp, "st", {{"reg", "4,0"}});
    devtree_node* adaptor0 = add(sbus, "io-adaptor(0.1.0)");
    devtree_node* fas = add(adaptor0, "QRVX,fas", {{"reg", "14,142606336"}});
    devtree_node* sd = add(fas, "sd", {{"reg", "3,0"}});
    devtree_node* keyed = add(fas, "ses(1)", {{"reg", "1,0"}});  // named already: left alone
    devtree_node* no_reg = add(fas, "tape");  // no port id and no reg: nothing assigned

    EXPECT_EQ(assign_instances_zephr1(r, 0), r);
    struct {
        devtree_node* node;
        const char* name;
        const char* instance;
        const char* key;
    } cases[] = {
        {sbus, "sbus", "1", "sbus"},
        {adaptor0, "io-adaptor(0.1.0)", "1", "<unset>"},  // children of an I/O unit share it
        {adaptor1, "io-adaptor(0.1.1)", "1", "<unset>"},
        {fas, "QRVX,fas", "0", "fas"},
        {sd, "sd", "3", "sd"},
        {esp, "esp", "2", "esp"},
        {st, "st", "7", "st"},
        {unmatched, "glm(3,a0000)", "<none>", "/sbus@1f,0/glm@3,a0000"},
        {keyed, "ses(1)", "<none>", "<unset>"},
        {no_reg, "tape", "<none>", "<unset>"},
        {io, "io-unit(0)", "<none>", "<unset>"},
        {board, "system-board(0)", "<none>", "<unset>"},
        {cpu, "cpu-unit", "<none>", "<unset>"},
        {cpu_bus, "sbus", "<none>", "<unset>"},
        {cpu_sd, "sd", "<none>", "<unset>"},
        {mem_sd, "sd", "<none>", "<unset>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.node->dt_name, c.name);
        EXPECT_EQ(val(c.node, "instance"), c.instance) << c.name;
        EXPECT_EQ(path(c.node), c.key) << c.name;
    }
    EXPECT_FALSE(by_path("/sbus@3,0/sd@1,0")->pt_flags & PTI_CLAIMED);
}

// Only a node's own "xpb-portid" (or "xpb-mid") makes a component: a child without "reg"
// under it is passed over, and an unmatched one with "reg" 3,0 is named name(3).
TEST_F(Pti, PortIdentifiers) {
    load("\"/sbus@1f,0/sd@3,0\" 3 \"sd\"\n\"/sbus@1e,0\" 4 \"sbus\"\n");
    devtree_node* r = root();
    devtree_node* mid = add(r, "sbus", {{"xpb-mid", "30"}, {"reg", "5,0"}});
    devtree_node* portid = add(r, "sbus", {{"xpb-portid", "31"}});
    devtree_node* bare = add(portid, "slot");
    devtree_node* sd = add(bare, "sd", {{"reg", "3,0"}});
    devtree_node* other = add(portid, "dma", {{"reg", "3,0"}});
    assign_instances_zephr1(r, 0);
    EXPECT_EQ(val(mid, "instance"), "4");  // the port id, not reg, gives the first field
    EXPECT_EQ(portid->dt_name, "sbus(1f)");
    EXPECT_EQ(path(portid), "/sbus@1f,0");
    EXPECT_EQ(bare->dt_name, "slot");
    EXPECT_EQ(path(bare), "<unset>");
    EXPECT_EQ(val(sd, "instance"), "3");
    EXPECT_EQ(other->dt_name, "dma(3)");
    EXPECT_EQ(path(other), "/sbus@1f,0/dma@3,0");
}

// Paths, components and names longer than any fixed text are used whole.
TEST_F(Pti, LongNamesAreKeptWhole) {
    const std::string name(300, 'n');
    load("\"/sbus@1f,0/" + name + "@3,0\" 2 \"" + name + "\"\n");
    devtree_node* r = root();
    devtree_node* sbus = add(r, "sbus", {{"xpb-portid", "31"}});
    devtree_node* other = add(sbus, (name + "x").c_str(), {{"reg", "3,0"}});
    devtree_node* matched = add(sbus, name.c_str(), {{"reg", "3,0"}});
    assign_instances_zephr1(r, 0);
    EXPECT_EQ(val(matched, "instance"), "2");
    EXPECT_EQ(path(matched), name);
    EXPECT_EQ(other->dt_name, name + "x(3)");
    EXPECT_EQ(path(other), "/sbus@1f,0/" + name + "x@3,0");
}

TEST_F(Pti, SameRebuiltPathIsClaimedOnce) {
    load("\"/sbus@1f,0/sd@3,0\" 3 \"sd\"\n");
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        devtree_node* r = root();
        devtree_node* sbus = add(r, "sbus", {{"xpb-portid", "31"}});
        devtree_node* second = add(sbus, "sd", {{"reg", "3,0"}});
        devtree_node* first = add(sbus, "sd", {{"reg", "3,0"}});  // inserted last: walked first
        ASSERT_EQ(sbus->dt_child, first);
        assign_instances_zephr1(r, 0);
        EXPECT_EQ(val(first, "instance"), "3");
        EXPECT_EQ(path(first), "sd");
        EXPECT_EQ(val(second, "instance"), "<none>");
        EXPECT_EQ(path(second), "<unset>");
        EXPECT_EQ(second->dt_name, "sd");
        // The next cycle starts with every claim cleared.
        process_pti_zephr1(0);
    }
}

// ---- Below a PCI bus ----

TEST_F(Pti, PciNexusSearch) {
    kdevinfo* root_rec = krec(nullptr, "root", 0);
    kdev_root_node = root_rec;
    kdevinfo* hidden = krec(root_rec, "pci", -1);
    krec(hidden, "pci", 5);  // below a record without instance
    kdevinfo* top = krec(root_rec, "pci", 1);
    krec(top, "pci", 6);  // below a PCI nexus: not searched
    kdevinfo* bridge = krec(root_rec, "bridge", 0);
    kdevinfo* deep = krec(bridge, "pci", 2);
    kdevinfo* holder = krec(bridge, "holder", 0);
    krec(holder, "pci", 3);  // depth 3
    struct {
        int instance;
        kdevinfo* found;
    } cases[] = {{1, top}, {2, deep}, {3, nullptr}, {5, nullptr}, {6, nullptr}, {4, nullptr}};
    for (const auto& c : cases)
        EXPECT_EQ(kdev_pcictrl_search(kdev_root_node, c.instance), c.found) << c.instance;
    EXPECT_EQ(kdev_pcictrl_search(nullptr, 1), nullptr);
}

TEST_F(Pti, PciWalkTakesInstancesFromTheKernelCopy) {
    load(
        "\"/pci@20,4000\" 2 \"pcipsy\"\n"
        "\"/pci@20,4000/QRVX,glm@1\" 8 \"glm\"\n");
    kdevinfo* kroot = krec(nullptr, "root", 0);
    kdev_root_node = kroot;
    kdevinfo* nexus = krec(kroot, "pci", 2, "pcipsy");
    kdevinfo* kglm = krec(nexus, "QRVX,glm", 0, "glm");
    krec(kglm, "sd", 1, "sd");
    krec(kglm, "ses", 4);  // no driver name
    krec(nexus, "ebus", 0, "ebus");
    krec(nexus, "QRVX,hme", 3, "hme");

    devtree_node* r = root();
    devtree_node* pci = add(r, "pci", {{"xpb-portid", "32"}, {"reg", "1024,16384"}});
    pci->dt_flags |= DT_IO_BUS;
    devtree_node* adaptor = add(pci, "io-adaptor(0.0.0)");
    // Children are given last first: the firmware order is glm, network, QRVX,hme.
    devtree_node* hme = add(adaptor, "QRVX,hme", {{"reg", "4096,0"}});
    devtree_node* network = add(adaptor, "network", {{"reg", "8192,0"}});  // kernel: ebus
    devtree_node* glm = add(adaptor, "QRVX,glm", {{"reg", "2048,0"}});
    devtree_node* ses = add(glm, "ses");
    devtree_node* disk = add(glm, "disk", {{"device_type", "block"}});  // attached later
    // glm's children: disk, ses; the kernel's: sd, ses.
    ASSERT_EQ(glm->dt_child, disk);

    assign_instances_zephr1(r, 0);
    EXPECT_EQ(val(pci, "instance"), "2");
    EXPECT_EQ(path(pci), "pcipsy");
    EXPECT_EQ(val(adaptor, "instance"), "2");
    EXPECT_EQ(val(glm, "instance"), "0");
    EXPECT_EQ(path(glm), "glm");
    EXPECT_EQ(glm->dt_name, "QRVX,glm");  // not renamed: the walk did not use the table
    EXPECT_FALSE(by_path("/pci@20,4000/QRVX,glm@1")->pt_flags & PTI_CLAIMED);
    // A block device stops its chain; so does the first name that differs from the kernel's.
    EXPECT_EQ(val(disk, "instance"), "<none>");
    EXPECT_EQ(val(ses, "instance"), "<none>");
    EXPECT_EQ(val(network, "instance"), "<none>");
    EXPECT_EQ(val(hme, "instance"), "<none>");
    EXPECT_EQ(path(network), "<unset>");
    EXPECT_EQ(hme->dt_name, "QRVX,hme");
}

TEST_F(Pti, PciWalkGivesInstanceWithoutDriverName) {
    load("\"/pci@20,4000\" 2 \"pcipsy\"\n");
    kdevinfo* kroot = krec(nullptr, "root", 0);
    kdev_root_node = kroot;
    kdevinfo* nexus = krec(kroot, "pci", 2);
    krec(nexus, "ebus", 5);
    krec(nexus, "isa", -1, "isa");

    devtree_node* r = root();
    devtree_node* pci = add(r, "pci", {{"xpb-portid", "32"}, {"reg", "1024,16384"}});
    devtree_node* adaptor = add(pci, "io-adaptor(0.0.0)");
    devtree_node* isa = add(adaptor, "isa");
    devtree_node* ebus = add(adaptor, "ebus");
    assign_instances_zephr1(r, 0);
    EXPECT_EQ(val(adaptor, "instance"), "<none>");  // not an I/O unit here
    EXPECT_EQ(val(ebus, "instance"), "5");
    EXPECT_EQ(path(ebus), "<unset>");
    EXPECT_EQ(val(isa, "instance"), "<none>");  // the kernel has no instance for it
    EXPECT_EQ(path(isa), "<unset>");
}

// An unmatched PCI bus is walked with the table like any other node; its children's unit
// addresses take the PCI form.
TEST_F(Pti, UnmatchedPciBus) {
    load("\"/pci@20,4000/scsi@3,1\" 6 \"glm\"\n");
    devtree_node* r = root();
    devtree_node* pci = add(r, "pci", {{"xpb-portid", "32"}, {"reg", "1024,16384"}});
    devtree_node* other = add(pci, "ide", {{"reg", "6144,0"}});
    devtree_node* scsi = add(pci, "scsi", {{"reg", "6400,0"}});
    assign_instances_zephr1(r, 0);
    EXPECT_EQ(pci->dt_name, "pci(20,4000)");
    EXPECT_EQ(path(pci), "/pci@20,4000");
    EXPECT_EQ(val(scsi, "instance"), "6");
    EXPECT_EQ(other->dt_name, "ide(3)");
    EXPECT_EQ(path(other), "/pci@20,4000/ide@3");
}

// ---- Whole cycles ----

class PtiCycle : public Pti {
protected:
    void SetUp() override {
        Pti::SetUp();
        std::ifstream in(TALLYD_SOURCE_DIR "/domains/demo/dev/bootnode.dts");
        std::stringstream dts;
        dts << in.rdbuf();
        d.supported_identity().bootnode(dts.str()).use();
    }
};

TEST_F(PtiCycle, UnchangedFileIsNotReadAgain) {
    settled_files settled;
    d.file(ptipath, "\"/sbus@21,0\" 1 \"sbus\"\n\"/sbus@21,0/esp@0,800000\" 0 \"esp\"\n");
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        host::file_use before = host::file_uses(ptipath);
        free_list_node();  // as the system query does before it samples
        try {
            do_main(0);
        } catch (const fatal_error&) {
            FAIL() << log_text();
        }
        host::file_use after = host::file_uses(ptipath);
        EXPECT_EQ(after.opens, before.opens + 1);
        EXPECT_EQ(after.stats, before.stats + 1);
        if (cycle == 1)
            EXPECT_GT(after.reads, before.reads);
        else
            EXPECT_EQ(after.reads, before.reads);
        // Claims are cleared between cycles, so the second tree gets the instances too.
        EXPECT_NE(h_lookup(node_byname, "sbus(1)"), nullptr);
        EXPECT_NE(h_lookup(node_byname, "esp(0)"), nullptr);
        int model = 0, config = 0;
        get_prom_changed_value(&model, 0);
        get_prom_changed_value(&config, 1);
        EXPECT_EQ(model, 1);
        EXPECT_EQ(config, 1);
    }
}

}  // namespace
