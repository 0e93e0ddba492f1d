// The board model: POST record decoding, boards, processor, memory and ASIC units, and the
// regrouping of I/O buses into units, controllers and adaptors.
#include "platform/board_zephr1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "control/diag.h"
#include "core/devtree_subr.h"
#include "log_capture.h"
#include "platform/pdevinfo.h"
#include "platform/zephr1.h"
#include "tree_helpers.h"

namespace {

// Word positions of a board entry.
enum word_index { STATUS, PROCS, ZAT, HUL, VOG, RIMLANE, IOCTRLS, SLOTS0, SLOTS1, MEMGROUPS };

// A whole POST record in memory, zero but for the magic at its start, so every component code
// begins as 0, "Unused". A test sets the words it needs with word() and publishes the record with
// use().
struct post_record {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(P2ZFW_SIZE, 0);
    post_record() { std::memcpy(bytes.data(), P2ZFW_MAGIC, sizeof P2ZFW_MAGIC); }
    post_record& word(int board, word_index w, std::uint16_t value) {
        // The entries have a fixed size and lie one after another, and each word takes two bytes
        // with the high one first. For value 0x3288 the byte at the computed place becomes 0x32
        // and the next one 0x88. No range check is made, so the board number must lie inside the
        // record.
        std::size_t at = P2ZFW_BOARD_OFFSET + board * P2ZFW_BOARD_SIZE + 2 * w;
        bytes[at] = static_cast<std::uint8_t>(value >> 8);
        bytes[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
        return *this;
    }
    // Publishes a pointer into this object's vector, not a copy. Later word() calls show through
    // it, but assigning a new post_record may change the buffer, so use() has to be called again
    // after that.
    void use() {
        p2zfw = bytes.data();
        p2zfw_len = bytes.size();
    }
};

// Matches the whole name, so "mem-unit" does not find "mem-unit(1)". A null result is often the
// point of the check, and callers that go on to use the node assert on it first.
devtree_node* kid(const devtree_node* parent, const std::string& name) {
    for (devtree_node* c = parent->dt_child; c; c = c->dt_next)
        if (c->dt_name == name) return c;
    return nullptr;
}

// Children's names, sorted, blank-separated.
std::string kids(const devtree_node* parent) {
    // Sorting makes the result independent of insertion order. Capitals sort before small letters,
    // so "ASIC(0)" comes before "cpu-unit" in the expected texts.
    std::vector<std::string> names;
    for (devtree_node* c = parent->dt_child; c; c = c->dt_next) names.push_back(c->dt_name);
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto& n : names) all += (all.empty() ? "" : " ") + n;
    return all;
}

// Comparing the whole map catches a property too many as well as one that is missing or wrong. If
// a name stood twice in the list, the later value would hide the earlier one.
std::map<std::string, std::string> props_of(const devtree_node* n) {
    std::map<std::string, std::string> m;
    for (const devtree_prop* p = n->dt_props; p; p = p->p_next) m[p->p_name] = p->p_value;
    return m;
}

// name_len counts the terminating zero, so "size" has length 5. The bytes are taken by value, so
// the caller's vector may go away afterwards.
prom_prop* prom_value(const char* name, std::vector<std::uint8_t> bytes) {
    auto* p = new prom_prop;
    p->name = name;
    p->name_len = static_cast<std::uint32_t>(std::strlen(name) + 1);
    p->value = std::move(bytes);
    return p;
}

// Writes each number as four bytes with the highest first, the form in which these tests give
// firmware values. For example, 2048u << 20 is 0x80000000 and becomes 80 00 00 00.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> list) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t w : list)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(w >> shift));
    return out;
}

// Gives each test an empty POST record and a root with its totals at 0. The root is also published
// as rootp_cur. Firmware nodes made by mem_prom are kept in proms until TearDown.
class board_test : public ::testing::Test {
protected:
    post_record post;
    devtree_node* root = nullptr;
    std::vector<prom_node*> proms;

    void SetUp() override {
        clear_log();
        post.use();
        root = new_devtree_node("system");
        rootp_cur = root;
        // The total starts with its unit on purpose: the memory tests check that "0 mb" stays as
        // it is until memory is found and then becomes a plain number.
        devtree_addprop(root, "total_memory", "0 mb");
        devtree_addprop(root, "total_processors", "0");
    }
    void TearDown() override {
        free_devtree(root);
        devtree_reset();
        rootp_cur = nullptr;
        // p2zfw points into post, which is destroyed with the fixture, so the pointer and its
        // length are cleared here.
        p2zfw = nullptr;
        p2zfw_len = 0;
        for (prom_node* p : proms) free_prom_node(p);
    }

    // A firmware memory unit with the given "board#" and "size" values (either may be absent).
    prom_node* mem_prom(const std::vector<std::uint8_t>* board,
                        const std::vector<std::uint8_t>* size) {
        auto* p = new prom_node;
        // The node is listed before it is filled or used. The assertion tests leave the code under
        // test by an exception, and TearDown can still free the node then.
        proms.push_back(p);
        prom_prop** tail = &p->props;
        *tail = prom_value("name", {'m', 'e', 'm', '-', 'u', 'n', 'i', 't', 0});
        tail = &(*tail)->next;
        if (board) {
            *tail = prom_value("board#", *board);
            tail = &(*tail)->next;
        }
        if (size) *tail = prom_value("size", *size);
        return p;
    }

    // A firmware-made memory unit on a new board node, filled from its firmware node.
    devtree_node* mem_unit_from(int board, std::initializer_list<std::uint32_t> sizes) {
        // Makes the board node, a "mem-unit" below it and the matching firmware node, then runs
        // the function under test. Sizes are in bytes, one for each group. The board's word in the
        // POST record has to be set before this call, since the group codes are read from it.
        devtree_node* bd = add(root, ("system-board(" + std::to_string(board) + ")").c_str());
        devtree_node* mem = add(bd, "mem-unit");
        auto b = words({static_cast<std::uint32_t>(board)});
        auto s = words(sizes);
        attach_memory_groups_zephr1(mem, mem_prom(&b, &s));
        return mem;
    }

    std::string fatal_report(const std::function<void()>& f) {
        // Clears the log first, so the returned text holds only what f reported. If f does not
        // throw, the expectation fails but the text is still returned and compared.
        clear_log();
        EXPECT_THROW(f(), fatal_error);
        return log_text();
    }
};

// Builds the report that a failed check is expected to log. The condition text and the number are
// compared literally, so a change to either in the code under test has to be repeated here.
std::string assertion(const char* cond, int line) {
    std::string prefix = progname.empty() ? "" : progname + ": ";
    return prefix + "Assertion failed [" + cond + "], devtree_zephr1, line " +
           std::to_string(line) + "\n";
}

// ---- POST record

TEST_F(board_test, entry_words_are_read_most_significant_byte_first) {
    // The entry's bytes count up from 0x10, so every word has its own value: word 0 is 0x1011 and
    // word 3 is 0x1617. A wrong offset or byte order would show at once. Boards 4 and 6 stay at
    // zero, which shows that the reading does not slip into a neighbour.
    std::size_t at = P2ZFW_BOARD_OFFSET + 5 * P2ZFW_BOARD_SIZE;
    for (std::size_t i = 0; i < P2ZFW_BOARD_SIZE; ++i)
        post.bytes[at + i] = static_cast<std::uint8_t>(0x10 + i);
    p2zfw_board e = p2zfw_entry(5);
    const std::uint16_t got[] = {e.bd_status,   e.bd_procs,    e.bd_zat,     e.bd_hul,
                                 e.bd_vog,      e.bd_rimlane,  e.bd_ioctrls, e.bd_slots[0],
                                 e.bd_slots[1], e.bd_memgroups};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(got[i], ((0x10 + 2 * i) << 8) | (0x11 + 2 * i)) << "word " << i;
    EXPECT_EQ(p2zfw_entry(4).bd_status, 0);
    EXPECT_EQ(p2zfw_entry(6).bd_status, 0);
}

TEST_F(board_test, boards_outside_the_record_read_as_unknown) {
    // Board 15 is the last one in the record. A number outside it, or no record at all, gives
    // words of 0xFFFF, so every code read from them is 15 and has the unknown text. Callers need
    // no range check of their own.
    post.word(15, MEMGROUPS, 0x1234);
    EXPECT_EQ(p2zfw_entry(15).bd_memgroups, 0x1234);
    for (int board : {-1, 16, 100}) {
        p2zfw_board e = p2zfw_entry(board);
        EXPECT_EQ(e.bd_status, 0xFFFF) << board;
        EXPECT_EQ(e.bd_memgroups, 0xFFFF) << board;
    }
    p2zfw = nullptr;
    EXPECT_EQ(p2zfw_entry(0).bd_procs, 0xFFFF);
}

TEST(bdan, code_texts) {
    // Codes 0 to 8 have texts, and everything from 9 up shares one. The argument is unsigned, so
    // even the largest value takes that branch and does not index a table from below.
    const std::pair<unsigned, const char*> cases[] = {{0, "Unused"},
                                                      {1, "Architecturally Missing"},
                                                      {2, "Not Present"},
                                                      {3, "Failed"},
                                                      {4, "Blacklisted"},
                                                      {5, "Redlisted"},
                                                      {6, "Not in Domain"},
                                                      {7, "Unconfigured"},
                                                      {8, "Good"},
                                                      {9, "** Unknown BDAN code **"},
                                                      {15, "** Unknown BDAN code **"},
                                                      {0xFFFFFFFFu, "** Unknown BDAN code **"}};
    for (const auto& [code, text] : cases) EXPECT_STREQ(bdan_string(code), text) << code;
}

TEST_F(board_test, crunched_boards_have_every_component_below_3) {
    // Each row sets one word in a record that is otherwise zero. Codes 0, 1 and 2 count as
    // crunched and any higher one does not, even 8, "Good": rimlane word 0x0080 gives 0. For an
    // example of position, 0x3000 in the processor word is code 3 for processor 3.
    struct row {
        word_index w;
        std::uint16_t value;
        int crunched;
    };
    const row rows[] = {
        {STATUS, 0x0028, 1},  // the board's own code is not looked at
        {STATUS, 0x0030, 0},  // memory unit code 3
        {STATUS, 0xFF00, 1},  // status bits 8-15 not read
        {PROCS, 0x2121, 1},     {PROCS, 0x3000, 0},   {ZAT, 0x0300, 0},
        {ZAT, 0xF222, 1},  // zat bits 12-15 not read
        {HUL, 0x4000, 0},       {VOG, 0x0005, 0},     {RIMLANE, 0x0080, 0},
        {RIMLANE, 0xFF11, 1},   {IOCTRLS, 0x0030, 0}, {IOCTRLS, 0xFF00, 1},
        {SLOTS0, 0x8000, 0},    {SLOTS1, 0x0003, 0},  {MEMGROUPS, 0x3000, 0},
        {MEMGROUPS, 0x2222, 1},
    };
    for (const row& r : rows) {
        post = post_record();
        // The assignment gave post another buffer, so it has to be published again before the
        // record is read.
        post.use();
        post.word(2, r.w, r.value);
        EXPECT_EQ(all_components_crunched(2), r.crunched) << "word " << r.w << " value " << r.value;
    }
}

// ---- Boards

TEST_F(board_test, notgood_boards_counted_and_placeholders_inserted) {
    // Codes 3, 4, 5 and 8 are counted and listed, while 6, 7 and 12 are not. A Good board gets no
    // placeholder even if the tree lacks it, so the first row lists boards 0, 3 and 5 but adds
    // board 3 alone. A board of code 0 counts as soon as one of its components is not crunched.
    struct row {
        std::vector<std::pair<int, std::uint16_t>> status;  // board, status word
        std::vector<std::pair<int, std::uint16_t>> procs;   // board, processor word
        const char* count;
        const char* list;
        const char* nodes;
    };
    const row rows[] = {
        {{{0, 8}, {5, 8}, {3, 3}, {7, 6}, {8, 7}}, {}, "3", "0 3 5 ", "system-board(3)"},
        {{}, {}, "0", "", ""},
        {{{4, 0}}, {{4, 0x0030}}, "1", "4 ", "system-board(4)"},  // one processor Failed
        {{{1, 4}, {2, 5}, {9, 12}}, {}, "2", "1 2 ", "system-board(1) system-board(2)"},
    };
    for (const row& r : rows) {
        post = post_record();
        post.use();
        for (auto [b, w] : r.status) post.word(b, STATUS, w);
        for (auto [b, w] : r.procs) post.word(b, PROCS, w);
        // Each row builds a tree of its own under top, so placeholders from one row cannot appear
        // in the next.
        devtree_node* top = new_devtree_node("system");
        devtree_node* plat = add(top, "Brimvale_platform");
        add_notgood_boards(top, plat);
        EXPECT_EQ(val(plat, "sysbrd_count"), r.count);
        EXPECT_EQ(val(plat, "sysbrd_list"), r.list);
        EXPECT_EQ(kids(top), std::string("Brimvale_platform") + (*r.nodes ? " " : "") + r.nodes);
        free_devtree(top);
    }
}

TEST_F(board_test, placeholder_board_properties) {
    // The placeholder has no post-status yet. That is added in a later step by
    // add_board_p2zfw_info, which finds the board by its board-num.
    post.word(3, STATUS, 3);
    devtree_node* plat = add(root, "Brimvale_platform");
    add_notgood_boards(root, plat);
    devtree_node* bd = kid(root, "system-board(3)");
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(props_of(bd), (std::map<std::string, std::string>{{"board-num", "3"},
                                                                {"type", "System Board"},
                                                                {"type-int", "0"},
                                                                {"fru", "yes"},
                                                                {"state", "inactive"}}));
}

TEST_F(board_test, board_code_decides_what_a_board_gets) {
    // Boards of code 8 or 0 get their processor, memory and I/O details; the other codes in the
    // table leave a board with its status and an ASIC node. In status 0x58 the board is Good and
    // its memory unit has code 5. Memory codes 2 and 8 add no placeholder, while 0 and 5 do.
    struct row {
        std::uint16_t status;  // bits 0-3 the board, 4-7 its memory unit
        const char* post_status;
        const char* number_cpus;
        const char* cpu_status;
        const char* memory_size;
        const char* children;
        const char* mem_status;  // of the memory unit placeholder
    };
    const row rows[] = {
        {0x88, "Good", "1", "Good", "0", "ASIC(0) cpu-unit", ""},
        {0x80, "Unused", "1", "Good", "0", "ASIC(0) cpu-unit", ""},
        {0x08, "Good", "1", "Good", "0", "ASIC(0) cpu-unit mem-unit(0)", "Unused"},
        {0x58, "Good", "1", "Good", "0", "ASIC(0) cpu-unit mem-unit(0)", "Redlisted"},
        {0x28, "Good", "1", "Good", "0", "ASIC(0) cpu-unit", ""},
        {0x83, "Failed", "<none>", "<none>", "<none>", "ASIC(0) cpu-unit", ""},
        {0x04, "Blacklisted", "<none>", "<none>", "<none>", "ASIC(0) cpu-unit", ""},
        {0x87, "Unconfigured", "<none>", "<none>", "<none>", "ASIC(0) cpu-unit", ""},
        {0x8C, "** Unknown BDAN code **", "<none>", "<none>", "<none>", "ASIC(0) cpu-unit", ""},
    };
    for (const row& r : rows) {
        // All four processors are Not Present here and both I/O controllers have codes below 3, so
        // neither adds nodes. The one cpu-unit comes from the firmware and is still counted and
        // called Good: a processor in the tree outweighs its POST code.
        post.word(0, STATUS, r.status).word(0, PROCS, 0x2222).word(0, IOCTRLS, 0x12);
        devtree_node* bd = add(root, "system-board(0)", {{"board-num", "0"}});
        devtree_node* cpu = add(bd, "cpu-unit", {{"processor-id", "1"}});
        add_board_p2zfw_info(bd);
        EXPECT_EQ(val(bd, "post-status"), r.post_status) << r.status;
        EXPECT_EQ(val(bd, "hpu"), "yes");
        EXPECT_EQ(path(bd), "system-board(0)");
        EXPECT_EQ(val(bd, "number_cpus"), r.number_cpus) << r.status;
        EXPECT_EQ(val(cpu, "post-status"), r.cpu_status) << r.status;
        EXPECT_EQ(val(bd, "memory_size"), r.memory_size) << r.status;
        EXPECT_EQ(kids(bd), r.children) << r.status;
        if (devtree_node* mem = kid(bd, "mem-unit(0)")) {
            EXPECT_EQ(val(mem, "post-status"), r.mem_status);
        }
        remove_devtree(bd);
    }
}

TEST_F(board_test, failed_board_gets_status_and_asic_only) {
    // Every processor, controller and memory group is Failed too, and would get a placeholder on a
    // Good board. The Failed board code comes first and stops that, so total_processors stays at
    // 0.
    post.word(3, STATUS, 3)
        .word(3, PROCS, 0x3333)
        .word(3, IOCTRLS, 0x33)
        .word(3, MEMGROUPS, 0x3333);
    devtree_node* plat = add(root, "Brimvale_platform");
    add_p2zfw_zephr1(root, plat);
    devtree_node* bd = kid(root, "system-board(3)");
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(val(bd, "post-status"), "Failed");
    EXPECT_EQ(val(bd, "hpu"), "yes");
    EXPECT_EQ(kids(bd), "ASIC(3)");
    EXPECT_EQ(val(root, "total_processors"), "0");
}

TEST_F(board_test, good_board_without_io_controllers) {
    // These are the four ways in which both controllers have code 1 or 2. No io-unit is made then,
    // and the bus stays directly below the board.
    for (std::uint16_t io : {0x11, 0x12, 0x21, 0x22}) {
        post.word(1, STATUS, 0x88).word(1, PROCS, 0x1111).word(1, IOCTRLS, io);
        devtree_node* bd = add(root, "system-board(1)", {{"board-num", "1"}});
        add(bd, "sbus", {{"xpb-portid", "5"}});
        add_board_p2zfw_info(bd);
        EXPECT_EQ(val(bd, "number_IO_cards"), "0") << io;
        EXPECT_EQ(kids(bd), "ASIC(1) sbus") << io;
        remove_devtree(bd);
    }
}

TEST_F(board_test, good_board_model_from_post_and_firmware) {
    // Board 2: two processors shown by the firmware, processor 3 Failed, processor 2 absent;
    // controller 0 (pci) Good with slot 3 Redlisted; controller 1 (sbus) Good.
    post.word(2, STATUS, 0x88)
        .word(2, PROCS, 0x3288)
        .word(2, IOCTRLS, 0x88)
        .word(2, SLOTS0, 0x5222)
        .word(2, SLOTS1, 0x2222);
    devtree_node* bd = add(root, "system-board(2)", {{"board-num", "2"}});
    add(bd, "cpu-unit", {{"processor-id", "8"}});
    // Processor ids are four times the board number plus the position, so 8 and 9 are processors 0
    // and 1 of board 2. The Failed processor 3 becomes the placeholder cpu-unit(11).
    add(bd, "cpu-unit", {{"processor-id", "9"}});
    // An odd xpb-portid belongs to controller 1 and an even one to controller 0, so 9 makes this
    // bus 2.1. The card's "reg" starts with slot 1, hence the adaptor 2.1.1.
    devtree_node* sbus = add(bd, "sbus", {{"xpb-portid", "9"}});
    add(sbus, "cardA", {{"reg", "1,0"}});
    devtree_node* pci = add(bd, "pci", {{"xpb-portid", "10"}});
    add(pci, "QRVX,hme", {{"device_type", "network"}});
    devtree_node* plat = add(root, "Brimvale_platform");

    add_p2zfw_zephr1(root, plat);

    EXPECT_EQ(val(plat, "sysbrd_list"), "2 ");
    EXPECT_EQ(kids(bd), "ASIC(2) cpu-unit cpu-unit cpu-unit(11) io-unit(2)");
    EXPECT_EQ(val(bd, "number_cpus"), "3");
    // number_cpus covers the two firmware processors and the placeholder. The total grows by the
    // placeholder alone, because this step does not add processors that the firmware already
    // shows.
    EXPECT_EQ(val(root, "total_processors"), "1");
    devtree_node* io = kid(bd, "io-unit(2)");
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(kids(io), "pci sbus");
    EXPECT_EQ(kids(sbus), "io-adaptor(2.1.1)");
    // The pci device goes to adaptor 0. Slot 3 comes from SLOTS0 = 0x5222, whose top four bits are
    // 5, "Redlisted"; the other slots have code 2 and get no placeholder.
    EXPECT_EQ(kids(pci), "io-adaptor(2.0.0) io-adaptor(2.0.3)");
    EXPECT_EQ(val(kid(pci, "io-adaptor(2.0.3)"), "post-status"), "Redlisted");
    EXPECT_TRUE(pci->dt_flags & DT_IO_BUS);
    EXPECT_TRUE(sbus->dt_flags & DT_IO_BUS);
}

TEST_F(board_test, board_without_board_num_fails_kp) {
    // Without board-num the board's entry cannot be chosen, so the missing property is fatal and
    // not read as board 0.
    devtree_node* bd = add(root, "system-board(0)");
    EXPECT_EQ(fatal_report([&] { add_board_p2zfw_info(bd); }), assertion("kp", 161));
}

TEST_F(board_test, board_outside_the_record_is_unknown_with_asic_only) {
    // Board 16 is one past the end of the record, so its words read as 0xFFFF and every code is
    // 15. Such a board is handled like one that is not Good, and its ASIC node still lists each
    // part with the unknown text.
    devtree_node* bd = add(root, "system-board(16)", {{"board-num", "16"}});
    add_board_p2zfw_info(bd);
    EXPECT_EQ(val(bd, "post-status"), "** Unknown BDAN code **");
    EXPECT_EQ(kids(bd), "ASIC(16)");
    EXPECT_EQ(val(kid(bd, "ASIC(16)"), "hul3"), "** Unknown BDAN code **");
}

TEST(configured, good_status_only) {
    // The status must be exactly "Good"; another case or a trailing blank does not count, and
    // neither does a node without the property.
    const std::pair<const char*, int> cases[] = {
        {"Good", 1}, {"good", 0}, {"Good ", 0}, {"Failed", 0}, {nullptr, 0}};
    for (const auto& [status, expect] : cases) {
        devtree_node* n = new_devtree_node("io-adaptor(0.0.0)");
        if (status) devtree_addprop(n, "post-status", status);
        EXPECT_EQ(configured_by_post(n), expect) << (status ? status : "none");
        free_devtree(n);
    }
}

// ---- Processor, memory and ASIC units

TEST(unit_ids, texts_and_indexes) {
    EXPECT_EQ(unit_id_2(3, 1), "3.1");
    EXPECT_EQ(unit_id_3(15, 0, 7), "15.0.7");
    // An id splits into board and position by division by 4: 11 is 2 with remainder 3, so "2.3".
    const std::pair<int, const char*> procs[] = {{0, "0.0"}, {9, "2.1"}, {11, "2.3"}, {63, "15.3"}};
    for (const auto& [id, text] : procs) EXPECT_EQ(proc_string(id), text) << id;
    devtree_node* n = new_devtree_node("x");
    EXPECT_EQ(add_snmp_index_prop(n, 3, 1, 2), n);
    // The index is board * 10000 + unit * 100 + slot, so 3, 1, 2 gives 30102. Setting it again
    // replaces the old value.
    EXPECT_EQ(val(n, "int_snmp_index"), "30102");
    add_snmp_index_prop(n, 15, 3, 99);
    EXPECT_EQ(val(n, "int_snmp_index"), "150399");
    // A card slot read from a firmware "reg" can be any number: no overflow, no wrap.
    add_snmp_index_prop(n, 0, 1, 2147483647);
    // 100 + 2147483647 no longer fits in 32 bits, and 150100 - 2147483648 is the same test with a
    // negative slot. The sum has to be made in a wider type.
    EXPECT_EQ(val(n, "int_snmp_index"), "2147483747");
    add_snmp_index_prop(n, 15, 1, -2147483647 - 1);
    EXPECT_EQ(val(n, "int_snmp_index"), "-2147333548");
    free_devtree(n);
}

TEST_F(board_test, processor_placeholder) {
    // The arguments after the node are board, processor position and POST code. The id is 2 * 4 +
    // 3 = 11, and code 3 gives "Failed".
    devtree_node* bd = add(root, "system-board(2)");
    EXPECT_EQ(add_cpu_unit(bd, 2, 3, 3), bd);
    devtree_node* cpu = kid(bd, "cpu-unit(11)");
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(path(cpu), "cpu-unit(11)");
    EXPECT_EQ(props_of(cpu), (std::map<std::string, std::string>{{"board#", "2"},
                                                                 {"device_type", "cpu"},
                                                                 {"post-status", "Failed"},
                                                                 {"processor-id", "11"},
                                                                 {"unit", "2.3"}}));
    EXPECT_EQ(val(root, "total_processors"), "1");
    // With the total missing, the count starts from nothing and ends at 1, so the property is not
    // a precondition of the call.
    devtree_delpropn(root, "total_processors");
    add_cpu_unit(bd, 2, 0, 0);
    EXPECT_EQ(val(root, "total_processors"), "1");
    EXPECT_EQ(val(kid(bd, "cpu-unit(8)"), "post-status"), "Unused");
}

TEST_F(board_test, memory_group_of_2048_mb_has_eight_modules) {
    // Group 0 has the lowest four bits, 8 for Good; the other three groups are Not Present. Their
    // sizes are 0 as well, so no node is made for them.
    post.word(1, MEMGROUPS, 0x2228);
    // 2048 MB is 0x80000000 bytes, which would be negative in a signed 32-bit number. A correct
    // result of 2048 shows that the size is read as unsigned.
    devtree_node* mem = mem_unit_from(1, {2048u << 20, 0, 0, 0});
    EXPECT_EQ(mem->dt_name, "mem-unit(1)");
    EXPECT_EQ(path(mem), "mem-unit(1)");
    EXPECT_EQ(kids(mem), "mem-group(1.0)");
    devtree_node* g = kid(mem, "mem-group(1.0)");
    EXPECT_EQ(path(g), "mem-group(1.0)");
    EXPECT_EQ(props_of(g), (std::map<std::string, std::string>{{"int_snmp_index", "10000"},
                                                               {"board#", "1"},
                                                               {"group#", "1.0"},
                                                               {"post-status", "Good"},
                                                               {"size", "2048"},
                                                               {"type", "memory"}}));
    // A group is split evenly over eight modules, so each has 2048 / 8 = 256 MB. The module number
    // takes the last place of the index, which makes module 0 share 10000 with its group.
    for (int m = 0; m < 8; ++m) {
        std::string id = "1.0." + std::to_string(m);
        devtree_node* d = kid(g, "dimm(" + id + ")");
        ASSERT_NE(d, nullptr) << m;
        EXPECT_EQ(path(d), "dimm(" + id + ")");
        EXPECT_EQ(props_of(d), (std::map<std::string, std::string>{
                                   {"int_snmp_index", std::to_string(10000 + m)},
                                   {"size", "256"},
                                   {"device_type", "dram"},
                                   {"dimm_id", id},
                                   {"board_reference_number", "MM0_" + std::to_string(m)}}));
    }
    EXPECT_EQ(val(mem, "fru"), "yes");
    EXPECT_EQ(val(mem, "post-status"), "Good");
    EXPECT_EQ(val(mem, "size"), "2048");
    EXPECT_EQ(val(mem->dt_parent, "memory_size"), "2048");
    EXPECT_EQ(val(root, "total_memory"), "2048");
}

TEST_F(board_test, memory_group_by_size_and_code) {
    // Size and code act separately. A group with memory gets its modules whatever its code is, but
    // the "size" property only when it is Good. An empty group gets a node only if its code is
    // none of 1, 2 and 8, so that a part that failed is still visible.
    struct row {
        unsigned mb;
        std::uint16_t code;
        const char* groups;  // group nodes of the unit
        const char* status;  // of mem-group(0.2)
        const char* size;
        const char* modules;  // first module name, if any
    };
    const row rows[] = {
        {0, 1, "", "", "", ""},
        {0, 2, "", "", "", ""},
        {0, 8, "", "", "", ""},
        {0, 3, "mem-group(0.2)", "Failed", "<none>", ""},
        {0, 0, "mem-group(0.2)", "Unused", "<none>", ""},
        {1024, 3, "mem-group(0.2)", "Failed", "<none>", "dimm(0.2.0)"},
        {1024, 8, "mem-group(0.2)", "Good", "1024", "dimm(0.2.0)"},
        {1024, 12, "mem-group(0.2)", "** Unknown BDAN code **", "<none>", "dimm(0.2.0)"},
    };
    for (const row& r : rows) {
        // Only group 2 is looked at: the others are 0 bytes and Not Present.
        post.word(0, MEMGROUPS, static_cast<std::uint16_t>(0x2022 | (r.code << 8)));
        devtree_node* mem = mem_unit_from(0, {0, 0, r.mb << 20, 0});
        EXPECT_EQ(kids(mem), r.groups) << r.mb << "/" << r.code;
        if (devtree_node* g = kid(mem, "mem-group(0.2)")) {
            EXPECT_EQ(val(g, "post-status"), r.status);
            EXPECT_EQ(val(g, "size"), r.size);
            // "dimm(0.2.0)" is 11 characters long, so this cuts the first module's name out of the
            // sorted list.
            std::string first = g->dt_child ? kids(g).substr(0, 11) : "";
            EXPECT_EQ(first, r.modules);
            if (g->dt_child) {
                EXPECT_EQ(val(g->dt_child, "size"), std::to_string(r.mb >> 3));
            }
        }
        remove_devtree(mem->dt_parent);
    }
}

TEST_F(board_test, total_memory_loses_its_unit_and_adds_up) {
    post.word(0, MEMGROUPS, 0x8888).word(1, MEMGROUPS, 0x8888).word(2, MEMGROUPS, 0x8888);
    // A unit without memory leaves the total untouched, unit text included. Board 1 then adds 1024
    // + 1024 + 2048 to the 0 read from "0 mb" and writes 4096 without the text; board 2 adds 2048
    // more.
    mem_unit_from(0, {0, 0, 0, 0});
    EXPECT_EQ(val(root, "total_memory"), "0 mb");
    devtree_node* empty = kid(root, "system-board(0)");
    EXPECT_EQ(val(kid(empty, "mem-unit(0)"), "size"), "0");
    EXPECT_EQ(val(empty, "memory_size"), "0");
    mem_unit_from(1, {1024u << 20, 1024u << 20, 2048u << 20, 0});
    EXPECT_EQ(val(root, "total_memory"), "4096");
    mem_unit_from(2, {0, 0, 0, 2048u << 20});
    EXPECT_EQ(val(root, "total_memory"), "6144");
}

TEST_F(board_test, short_size_value_counts_missing_groups_as_empty) {
    post.word(3, MEMGROUPS, 0x8888);
    devtree_node* bd = add(root, "system-board(3)");
    devtree_node* mem = add(bd, "mem-unit");
    auto b = words({3});
    // Two whole words describe groups 0 and 1. Groups 2 and 3 count as 0 bytes, and with a Good
    // code an empty group gets no node. The unit's size is 512 + 256 = 768.
    std::vector<std::uint8_t> s = words({512u << 20, 256u << 20});
    s.push_back(0xFF);  // a stray byte is no word
    attach_memory_groups_zephr1(mem, mem_prom(&b, &s));
    EXPECT_EQ(kids(mem), "mem-group(3.0) mem-group(3.1)");
    EXPECT_EQ(val(mem, "size"), "768");
}

TEST_F(board_test, firmware_memory_unit_assertions) {
    // A two-byte "board#" is too short for a number and is treated as a missing property. 16 is
    // the first board past the range, and 0xFFFFFFFF reads as -1, so both ends of the range are
    // tried. The board is checked before the size.
    auto good_board = words({1});
    auto short_board = std::vector<std::uint8_t>{0, 1};
    auto board16 = words({16});
    auto board_neg = words({0xFFFFFFFF});
    auto size = words({0, 0, 0, 0});
    struct row {
        const std::vector<std::uint8_t>* board;
        const std::vector<std::uint8_t>* size;
        std::string report;
    };
    const row rows[] = {
        {nullptr, &size, assertion("prop != NULL", 283)},
        {&short_board, &size, assertion("prop != NULL", 283)},
        {&board16, &size, assertion("board >= 0 && board < MAX_SYSBDS", 285)},
        {&board_neg, &size, assertion("board >= 0 && board < MAX_SYSBDS", 285)},
        {&good_board, nullptr, assertion("prop != NULL", 288)},
    };
    for (const row& r : rows) {
        devtree_node* mem = add(root, "mem-unit");
        prom_node* p = mem_prom(r.board, r.size);
        EXPECT_EQ(fatal_report([&] { attach_memory_groups_zephr1(mem, p); }), r.report);
    }
}

TEST_F(board_test, memory_unit_placeholder) {
    // Only a unit of code 0 looks at its groups. It shows the Failed and the Redlisted one and
    // leaves out the Not Present and the Good one. Units of code 3, 4 or 5 stay without groups.
    struct row {
        int code;
        const char* groups;
    };
    // Group codes: 0 Failed, 1 Not Present, 2 Redlisted, 3 Good.
    const row rows[] = {{0, "mem-group(4.0) mem-group(4.2)"}, {3, ""}, {4, ""}, {5, ""}};
    post.word(4, MEMGROUPS, 0x8513);
    for (const row& r : rows) {
        devtree_node* bd = add(root, "system-board(4)");
        // The value 77 shows that the board's size is overwritten with 0 and not kept or added to.
        devtree_addprop(bd, "memory_size", "77");
        EXPECT_EQ(add_mem_unit(bd, 4, r.code), bd);
        devtree_node* mem = kid(bd, "mem-unit(4)");
        ASSERT_NE(mem, nullptr);
        EXPECT_EQ(path(mem), "mem-unit(4)");
        EXPECT_EQ(props_of(mem), (std::map<std::string, std::string>{
                                     {"board#", "4"},
                                     {"device-type", "mem-unit"},
                                     {"fru", "yes"},
                                     {"post-status", bdan_string(static_cast<unsigned>(r.code))}}));
        EXPECT_EQ(val(bd, "memory_size"), "0");
        EXPECT_EQ(kids(mem), r.groups) << r.code;
        if (devtree_node* g = kid(mem, "mem-group(4.2)")) {
            EXPECT_EQ(val(g, "post-status"), "Unused");  // the unit's code, not the group's
            EXPECT_EQ(val(g, "size"), "<none>");
            EXPECT_EQ(g->dt_child, nullptr);
        }
        remove_devtree(bd);
    }
}

TEST_F(board_test, asic_node_lists_every_asic) {
    // With Good in every field, the map below proves that the node has exactly 13 ASIC entries and
    // its board number. Equal codes cannot reveal a mixed-up field, which the second half checks
    // with different ones.
    post.word(6, VOG, 0x8888).word(6, RIMLANE, 0x8888).word(6, ZAT, 0x8888).word(6, HUL, 0x8888);
    devtree_node* bd = add(root, "system-board(6)");
    EXPECT_EQ(add_asic_info(bd, 6), bd);
    devtree_node* asic = kid(bd, "ASIC(6)");
    ASSERT_NE(asic, nullptr);
    EXPECT_EQ(path(asic), "ASIC(6)");
    std::map<std::string, std::string> expect{{"board#", "6"}};
    for (const char* n : {"vog0", "vog1", "vog2", "vog3", "rimlane0", "rimlane1", "zat0", "zat1",
                          "zat2", "hul0", "hul1", "hul2", "hul3"})
        expect[n] = "Good";
    EXPECT_EQ(props_of(asic), expect);

    // Each ASIC its own field: bits 4i to 4i+3 of its kind's word.
    post.word(7, VOG, 0x3210).word(7, RIMLANE, 0x0054).word(7, ZAT, 0x0876).word(7, HUL, 0x5438);
    devtree_node* asic7 = kid(add_asic_info(add(root, "system-board(7)"), 7), "ASIC(7)");
    const std::pair<const char*, const char*> fields[] = {
        {"vog0", "Unused"},        {"vog3", "Failed"},        {"rimlane0", "Blacklisted"},
        {"rimlane1", "Redlisted"}, {"zat0", "Not in Domain"}, {"zat2", "Good"},
        {"hul0", "Good"},          {"hul3", "Redlisted"}};
    for (const auto& [name, text] : fields) EXPECT_EQ(val(asic7, name), text) << name;
}

// ---- I/O

TEST_F(board_test, unlink_mends_the_sibling_chain) {
    // The children stand in the order a, b, c, so the three rounds remove the first, the middle
    // and the last one. Each case mends different pointers: the parent's child pointer, both
    // neighbours, or only the one before.
    for (const char* which : {"a", "b", "c"}) {
        devtree_node* p = add(root, "p");
        add(p, "c");
        add(p, "b");
        add(p, "a");
        devtree_node* n = kid(p, which);
        EXPECT_EQ(unlink_devtree_node(n), n);
        EXPECT_EQ(n->dt_parent, nullptr);
        EXPECT_EQ(n->dt_prev, nullptr);
        EXPECT_EQ(n->dt_next, nullptr);
        std::string forward, backward;
        devtree_node* last = nullptr;
        for (devtree_node* x = p->dt_child; x; x = x->dt_next) {
            forward += x->dt_name;
            last = x;
        }
        // The backward walk prepends each name, so it must give the same text as the forward one.
        // A dt_prev left pointing at the removed node would make them differ.
        for (devtree_node* x = last; x; x = x->dt_prev) backward = x->dt_name + backward;
        std::string rest = std::string("abc").erase(std::string("abc").find(which), 1);
        EXPECT_EQ(forward, rest) << which;
        EXPECT_EQ(backward, rest) << which;
        EXPECT_EQ(p->dt_child->dt_prev, nullptr);
        // The unlinked node no longer belongs to the tree, so removing the parent would not free
        // it.
        free_devtree(n);
        remove_devtree(p);
    }
}

TEST_F(board_test, io_unit_takes_the_bus_nodes) {
    post.word(3, IOCTRLS, 0x88);
    devtree_node* bd = add(root, "system-board(3)");
    devtree_node* pci = add(bd, "pci", {{"xpb-portid", "12"}});
    add(bd, "mem-unit(3)");
    devtree_node* sbus = add(bd, "sbus", {{"xpb-portid", "13"}});
    add(bd, "sbus-x");
    // Only nodes named exactly "pci" or "sbus" are moved; "sbus-x" and the memory unit stay on the
    // board.
    devtree_node* io = add_io_unit(bd, 3);
    EXPECT_EQ(kids(bd), "io-unit(3) mem-unit(3) sbus-x");
    EXPECT_EQ(kids(io), "pci sbus");
    EXPECT_EQ(path(io), "io-unit(3)");
    // Moved in board order, each first: the last one moved is the unit's type.
    EXPECT_EQ(io->dt_child, pci);
    EXPECT_EQ(pci->dt_parent, io);
    EXPECT_EQ(val(io, "device_type"), "pci");
    EXPECT_EQ(val(io, "board#"), "3");
    EXPECT_EQ(val(io, "fru"), "yes");
    // create_IO_subtree changes what lies below a bus and not the chain of buses, so the loop can
    // step through dt_next. It gives each bus its controller number: port 13 is odd and becomes
    // 3.1, with index 3 * 10000 + 1 * 100.
    for (devtree_node* c = io->dt_child; c; c = c->dt_next) create_IO_subtree(c, 3);
    EXPECT_EQ(val(sbus, "io-controller-num"), "3.1");
    EXPECT_EQ(val(sbus, "int_snmp_index"), "30100");
    EXPECT_EQ(val(sbus, "post-status"), "Good");
    EXPECT_EQ(val(pci, "io-controller-num"), "3.0");
    EXPECT_EQ(val(pci, "int_snmp_index"), "30000");

    devtree_node* bd2 = add(root, "system-board(4)");
    add(bd2, "cpu-unit");
    devtree_node* io2 = add_io_unit(bd2, 4);
    EXPECT_EQ(val(io2, "device_type"), "<none>");
    EXPECT_EQ(io2->dt_child, nullptr);
}

TEST_F(board_test, sbus_devices_grouped_by_slot) {
    // The first number of "reg" is the slot, so dev-a at 2,0 and dev-b at 2,16384 share one
    // adaptor. A device moves with its whole subtree, as below-b shows. The slot words are zero
    // here, and the adaptors are still Good because they hold devices.
    devtree_node* sbus = add(root, "sbus", {{"xpb-portid", "13"}});
    add(sbus, "dev-c", {{"reg", "0,0"}});
    add(sbus, "nameless-slot");  // no "reg": dropped
    add(add(sbus, "dev-b", {{"reg", "2,16384"}}), "below-b");
    add(sbus, "dev-a", {{"reg", "2,0"}});
    create_IO_subtree(sbus, 3);
    EXPECT_TRUE(sbus->dt_flags & DT_IO_BUS);
    EXPECT_EQ(kids(sbus), "io-adaptor(3.1.0) io-adaptor(3.1.2)");
    devtree_node* ad = kid(sbus, "io-adaptor(3.1.2)");
    EXPECT_EQ(kids(ad), "dev-a dev-b");
    EXPECT_EQ(kids(kid(ad, "dev-b")), "below-b");
    EXPECT_EQ(kid(ad, "dev-a")->dt_parent, ad);
    EXPECT_EQ(path(ad), "io-adaptor(3.1.2)");
    EXPECT_EQ(props_of(ad), (std::map<std::string, std::string>{{"int_snmp_index", "30102"},
                                                                {"scard-num", "3.1.2"},
                                                                {"post-status", "Good"},
                                                                {"SNMP_table", "io_adaptor"},
                                                                {"fru", "yes"}}));
    EXPECT_EQ(kids(kid(sbus, "io-adaptor(3.1.0)")), "dev-c");
}

TEST_F(board_test, pci_devices_share_adaptor_0) {
    // Unlike on an sbus, "reg" is not used: the 3 in "3,0" picks no slot, and dev-b is kept
    // although it has no "reg".
    devtree_node* pci = add(root, "pci", {{"xpb-portid", "12"}});
    add(pci, "dev-a", {{"reg", "3,0"}});
    add(pci, "dev-b");
    create_IO_subtree(pci, 3);
    EXPECT_EQ(kids(pci), "io-adaptor(3.0.0)");
    EXPECT_EQ(kids(pci->dt_child), "dev-a dev-b");
}

TEST_F(board_test, controller_and_adaptor_placeholders) {
    // A controller of code 0 gets a placeholder only if one of its slots has something to show. In
    // 0x2321, slot 2 has code 3; in 0x4005, slots 0 and 3 have 5 and 4. A controller of code 3 or
    // 4 gets its placeholder in any case, but its slots are not looked at.
    struct row {
        int code;
        std::uint16_t slots;   // of controller 1
        const char* ctrl;      // the unit's children
        const char* adaptors;  // the placeholder's children
    };
    const row rows[] = {
        {0, 0x2121, "", ""},
        {0, 0x2321, "io-controller(5.1)", "io-adaptor(5.1.2)"},
        {0, 0x4005, "io-controller(5.1)", "io-adaptor(5.1.0) io-adaptor(5.1.3)"},
        {3, 0x3333, "io-controller(5.1)", ""},
        {4, 0x2222, "io-controller(5.1)", ""},
    };
    for (const row& r : rows) {
        post.word(5, IOCTRLS, static_cast<std::uint16_t>(0x08 | (r.code << 4)))
            .word(5, SLOTS1, r.slots);
        devtree_node* io = add(root, "io-unit(5)", {{"device_type", "sbus"}});
        EXPECT_EQ(add_io_ctrl(io, 5, 1, r.code), io);
        EXPECT_EQ(kids(io), r.ctrl) << r.code << "/" << r.slots;
        if (devtree_node* ctrl = io->dt_child) {
            // Placeholders for controllers and adaptors have no key, unlike those for processors
            // and memory units.
            EXPECT_FALSE(ctrl->dt_pathname.has_value());
            EXPECT_EQ(props_of(ctrl),
                      (std::map<std::string, std::string>{
                          {"int_snmp_index", "50100"},
                          {"board#", "5"},
                          {"device_type", "sbus"},
                          {"io-controller-num", "5.1"},
                          {"post-status", bdan_string(static_cast<unsigned>(r.code))}}));
            // add_io_ctrl makes the controller node alone; its adaptors appear only with this
            // second step. Each carries its slot's own code, where a memory group under a
            // placeholder unit takes the unit's.
            create_IO_subtree(ctrl, 5);
            EXPECT_TRUE(ctrl->dt_flags & DT_IO_BUS);
            EXPECT_EQ(kids(ctrl), r.adaptors) << r.code << "/" << r.slots;
            if (devtree_node* ad = kid(ctrl, "io-adaptor(5.1.2)")) {
                EXPECT_FALSE(ad->dt_pathname.has_value());
                EXPECT_EQ(props_of(ad),
                          (std::map<std::string, std::string>{{"int_snmp_index", "50102"},
                                                              {"SNMP_table", "io_adaptor"},
                                                              {"post-status", "Failed"},
                                                              {"scard-num", "5.1.2"},
                                                              {"fru", "yes"}}));
            }
        }
        remove_devtree(io);
    }
    // A unit without a type gives its placeholders none.
    post.word(5, IOCTRLS, 0x30);
    devtree_node* io = add(root, "io-unit(5)");
    add_io_ctrl(io, 5, 1, 3);
    EXPECT_EQ(val(io->dt_child, "device_type"), "<none>");
}

TEST_F(board_test, good_controller_gets_adaptor_placeholders_beside_its_cards) {
    // In 0x0380, slot 1 is Good and slot 2 is Failed. The card in slot 1 makes that adaptor, and
    // slot 2 gets a placeholder beside it. Slots 0 and 3 are Unused and add nothing.
    post.word(6, IOCTRLS, 0x08).word(6, SLOTS0, 0x0380);
    devtree_node* sbus = add(root, "sbus", {{"xpb-portid", "0"}});
    add(sbus, "card", {{"reg", "1,0"}});
    create_IO_subtree(sbus, 6);
    EXPECT_EQ(kids(sbus), "io-adaptor(6.0.1) io-adaptor(6.0.2)");
    EXPECT_EQ(val(kid(sbus, "io-adaptor(6.0.2)"), "post-status"), "Failed");
    EXPECT_EQ(val(kid(sbus, "io-adaptor(6.0.1)"), "post-status"), "Good");
}

// The two bus nodes have no xpb-portid, so their controller number cannot be worked out. The
// placeholder carries nothing but a post-status and stops at a different check.
TEST_F(board_test, io_assertions) {
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { add_ioc_prop(add(root, "sbus"), 1); }, assertion("kp", 381)},
        {[&] { create_IO_subtree(add(root, "sbus"), 1); }, assertion("kp", 381)},
        {[&] {
             create_IO_subtree(add(root, "io-controller(1.0)", {{"post-status", "Failed"}}), 1);
         },
         assertion("kp", 393)},
    };
    for (const auto& [f, report] : cases) EXPECT_EQ(fatal_report(f), report);
}

// ---- Adaptor summaries

TEST_F(board_test, device_summary_texts) {
    // Each row builds a subtree below an adaptor and gives the text for it. A path follows the
    // first child at each level, so with sd in front of st only sd is named. A node starting with
    // "pci" directly below the adaptor is left out of the path, while one further down stays.
    struct row {
        std::function<void(devtree_node*)> build;  // below the adaptor
        std::string summary;
    };
    const row rows[] = {
        {[](devtree_node* ad) {
             add(add(add(ad, "QRVX,socal"), "sf"), "ssd", {{"device_type", "disk"}});
         },
         "QRVX,socal/sf/ssd(disk)"},
        {[](devtree_node* ad) {
             add(add(ad, "pci108e,1000"), "QRVX,hme", {{"device_type", "network"}});
         },
         "QRVX,hme(network)"},
        {[](devtree_node* ad) {
             devtree_node* esp = add(ad, "esp");
             add(esp, "st", {{"device_type", "byte"}});
             add(esp, "sd", {{"device_type", "block"}});
         },
         "esp/sd(block)"},
        {[](devtree_node* ad) {
             add(add(ad, "b"), "y");
             add(add(ad, "a"), "x");
         },
         "a/x; b/y"},
        {[](devtree_node* ad) {
             add(add(add(ad, "QRVX,card"), "pci"), "dev", {{"device_type", "t"}});
         },
         "QRVX,card/pci/dev(t)"},
        {[](devtree_node* ad) { add(ad, "lone"); }, "lone"},
        {[](devtree_node*) {}, ""},
        {[](devtree_node* ad) { add(ad, std::string(300, 'x').c_str()); }, std::string(255, 'x')},
        {[](devtree_node* ad) {
             add(add(ad, std::string(250, 'n').c_str()), "abcdef", {{"device_type", "disk"}});
         },
         std::string(250, 'n') + "/abcd"},
    };
    for (const row& r : rows) {
        devtree_node* ad = add(root, "io-adaptor(0.0.0)");
        r.build(ad);
        // The counts and the text are passed by reference and added to. The walk starts at the
        // adaptor's first child, so the adaptor itself is not part of the summary. The last rows
        // show the text cut at 255 characters, even in the middle of a name.
        int d = 0, t = 0, n = 0;
        std::string summary;
        add_props_to_io_subtree(ad->dt_child, "0.0.0", d, t, n, summary, SCARD_SUMMARY_SIZE);
        EXPECT_EQ(summary, r.summary);
        remove_devtree(ad);
    }
}

TEST_F(board_test, subtree_walk_adds_counts_and_slot_numbers) {
    devtree_node* ad = add(root, "io-adaptor(1.0.2)");
    devtree_node* card = add(ad, "card", {{"disk_count", "2"}, {"network_count", "1"}});
    devtree_node* inner =
        add(card, "inner", {{"disk_count", "3"}, {"tape_count", "4"}, {"scard-num", "9.9.9"}});
    devtree_node* other = add(ad, "other", {{"network_count", "5"}});
    // The disk count starts at 1 to show that the walk adds to it: 1 + 2 + 3 = 6. Inner's disks
    // and tapes count although it keeps its own scard-num; a slot number is set only where none
    // exists.
    int d = 1, t = 0, n = 0;
    std::string summary;
    add_props_to_io_subtree(ad->dt_child, "1.0.2", d, t, n, summary, SCARD_SUMMARY_SIZE);
    EXPECT_EQ(d, 6);
    EXPECT_EQ(t, 4);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(val(card, "scard-num"), "1.0.2");
    EXPECT_EQ(val(other, "scard-num"), "1.0.2");
    EXPECT_EQ(val(inner, "scard-num"), "9.9.9");
    EXPECT_EQ(val(ad, "scard-num"), "<none>");
}

TEST_F(board_test, adaptor_counts_merge) {
    // What the adaptor already had and what lies below it are added, 2 + 3 = 5. If neither side
    // has a count the result is "0", so a Good adaptor ends up with all three counts.
    struct row {
        const char* had;  // the adaptor's disk_count before, or null
        const char* below;
        const char* after;
    };
    const row rows[] = {{nullptr, nullptr, "0"},
                        {nullptr, "3", "3"},
                        {"2", "3", "5"},
                        {"2", nullptr, "2"},
                        {"2", "0", "2"}};
    for (const row& r : rows) {
        devtree_node* ctrl = add(root, "sbus");
        devtree_node* ad =
            add(ctrl, "io-adaptor(0.1.0)", {{"scard-num", "0.1.0"}, {"post-status", "Good"}});
        if (r.had) devtree_addprop(ad, "disk_count", r.had);
        devtree_node* dev = add(ad, "dev");
        if (r.below) devtree_addprop(dev, "disk_count", r.below);
        add_scard_info_to_io_nodes(ctrl);
        EXPECT_EQ(val(ad, "disk_count"), r.after)
            << (r.had ? r.had : "-") << "+" << (r.below ? r.below : "-");
        EXPECT_EQ(val(ad, "tape_count"), "0");
        EXPECT_EQ(val(ad, "network_count"), "0");
        remove_devtree(ctrl);
    }
}

TEST_F(board_test, adaptor_summary_properties) {
    // The port number is rewritten in place from decimal to hexadecimal with capital digits, so 28
    // becomes 0x1C. Steps that need the decimal number, such as create_IO_subtree, have to run
    // before this one.
    const std::pair<const char*, const char*> portids[] = {
        {"28", "0x1C"}, {"13", "0xD"}, {"0", "0x0"}};
    for (const auto& [dec, hex] : portids) {
        devtree_node* ctrl = add(root, "pci", {{"xpb-portid", dec}});
        add_scard_info_to_io_nodes(ctrl);
        EXPECT_EQ(val(ctrl, "xpb-portid"), hex);
        remove_devtree(ctrl);
    }

    // This controller has no port number and must not gain one. Its children cover the cases
    // together: a failed adaptor, a card behind a bridge, a plain card, a bridge with nothing
    // behind it and a node without scard-num.
    devtree_node* ctrl = add(root, "pci");
    devtree_node* failed =
        add(ctrl, "io-adaptor(0.0.3)",
            {{"scard-num", "0.0.3"}, {"post-status", "Failed"}, {"instance", "4"}});
    add(failed, "dev", {{"disk_count", "1"}});
    devtree_node* bridged =
        add(ctrl, "io-adaptor(0.0.1)", {{"scard-num", "0.0.1"}, {"post-status", "Good"}});
    add(add(bridged, "pci-bridge", {{"model", "bridge-model"}}), "card", {{"model", "card-model"}});
    devtree_node* plain = add(ctrl, "io-adaptor(0.0.0)",
                              {{"scard-num", "0.0.0"}, {"post-status", "Good"}, {"instance", "2"}});
    add(plain, "card", {{"model", "m-1"}, {"device_type", "network"}});
    devtree_node* lonebridge =
        add(ctrl, "io-adaptor(0.0.2)", {{"scard-num", "0.0.2"}, {"post-status", "Good"}});
    add(lonebridge, "pci", {{"model", "pm"}});
    devtree_node* no_scard =
        add(ctrl, "not-an-adaptor", {{"post-status", "Good"}, {"instance", "1"}});
    add(no_scard, "card", {{"model", "x"}});

    add_scard_info_to_io_nodes(ctrl);
    EXPECT_EQ(val(ctrl, "xpb-portid"), "<none>");
    // An adaptor that is not Good loses its instance and gets no counts, model or summary, even
    // though a device with a disk hangs below it.
    EXPECT_EQ(props_of(failed), (std::map<std::string, std::string>{{"scard-num", "0.0.3"},
                                                                    {"post-status", "Failed"}}));
    // The model is that of the card behind the bridge. For the bridge with nothing behind it, its
    // own model "pm" is used, but its summary stays empty because the bridge's name is left out of
    // the path.
    EXPECT_EQ(val(bridged, "model"), "card-model");
    EXPECT_EQ(val(bridged, "device_summary"), "card");
    EXPECT_EQ(val(plain, "model"), "m-1");
    EXPECT_EQ(val(plain, "device_summary"), "card(network)");
    EXPECT_EQ(val(plain, "instance"), "<none>");
    EXPECT_EQ(val(lonebridge, "model"), "pm");
    EXPECT_EQ(val(lonebridge, "device_summary"), "");
    // Without scard-num the node is not treated as an adaptor, so it keeps its instance and gets
    // none of the new properties.
    EXPECT_EQ(props_of(no_scard),
              (std::map<std::string, std::string>{{"post-status", "Good"}, {"instance", "1"}}));
}

}  // namespace
