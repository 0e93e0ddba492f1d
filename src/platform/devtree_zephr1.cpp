// The board model of the merged tree: system boards and their status from the POST record,
// processor, memory and ASIC units, and the regrouping of each board's I/O buses into
// I/O unit, controllers and card adaptors.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "control/diag.h"
#include "core/devtree_subr.h"
#include "core/misc.h"
#include "platform/board_zephr1.h"
#include "platform/pdevinfo.h"
#include "platform/zephr1.h"

namespace {

// Source name and lines of this file's assertion reports.
constexpr const char* SOURCE = "devtree_zephr1";
constexpr int LINE_BOARD_NUM = 161;
constexpr int LINE_MEM_BOARD_PROP = 283;
constexpr int LINE_MEM_BOARD_RANGE = 285;
constexpr int LINE_MEM_SIZE_PROP = 288;
constexpr int LINE_PORTID = 381;
constexpr int LINE_CTRL_NUM = 393;
constexpr int LINE_SCARD_NUM = 418;

// POST has no word on a board outside the record: every code reads as unknown.
constexpr std::uint16_t NO_POST_WORD = 0xFFFF;

// Codes 0, 3, 4 and 5 read Unused, Failed, Blacklisted and Redlisted in bdan_string. A unit with
// one of them can still get a node, while codes 1 and 2, tested by is_absent, mean there is
// nothing to show.
bool is_placeholder(int code) { return code == 0 || code == 3 || code == 4 || code == 5; }
bool is_absent(int code) { return code == 1 || code == 2; }

int board_code(const p2zfw_board& e) { return p2zfw_code(e.bd_status, 0); }
int mem_unit_code(const p2zfw_board& e) { return p2zfw_code(e.bd_status, 1); }

// The record holds its words high byte first whatever the host's own order: bytes 0x12 0x34 give
// 0x1234. There is no bounds check here; p2zfw_entry makes it for a whole board entry beforehand.
std::uint16_t word_at(std::size_t offset) {
    return static_cast<std::uint16_t>((p2zfw[offset] << 8) | p2zfw[offset + 1]);
}

int int_value(const std::string* text) { return text ? std::atoi(text->c_str()) : 0; }

void set_int(devtree_node* node, const char* name, int value) {
    devtree_addprop(node, name, itoa(value));
}

// Counts kept in properties are read, added to and written back as text.
void add_to_count(devtree_node* node, const char* name, int amount) {
    // A count that does not exist yet starts at the amount itself, so callers need not create the
    // property first.
    const std::string* old = devtree_getval(node, name);
    set_int(node, name, old ? int_value(old) + amount : amount);
}

// Units made here have no firmware path, so their own name, which includes the unit identifier,
// also serves as the path name.
devtree_node* insert_unit(devtree_node* parent, const std::string& name) {
    devtree_node* node = insert_devtree_node(parent, nullptr, name.c_str());
    node->dt_pathname = node->dt_name;
    return node;
}

devtree_node* child_named(const devtree_node* parent, const std::string& name) {
    for (devtree_node* c = parent->dt_child; c; c = c->dt_next)
        if (c->dt_name == name) return c;
    return nullptr;
}

// A firmware processor node (named "cpu-unit" by the pre-processing walk) with that id,
// anywhere below `node`: its final key will be cpu-unit(id).
devtree_node* find_firmware_cpu(devtree_node* node, const std::string& id) {
    // The search goes depth first through the siblings and their subtrees. A leaf passes its null
    // child down, which skips the loop and returns null, so no separate check is needed.
    for (devtree_node* n = node; n; n = n->dt_next) {
        if (n->dt_name == "cpu-unit") {
            const std::string* pid = devtree_getval(n, "processor-id");
            if (pid && *pid == id) return n;
        }
        if (devtree_node* found = find_firmware_cpu(n->dt_child, id)) return found;
    }
    return nullptr;
}

devtree_node* top_of(devtree_node* node) {
    while (node->dt_parent) node = node->dt_parent;
    return node;
}

// A firmware node that shows a unit POST reports as not good takes the placeholder's word:
// one node per unit, so keys and SNMP indexes stay unique.
void add_if_missing(devtree_node* node, const char* name, const std::string& value) {
    if (devtree_getprop(node, name) == nullptr) devtree_addprop(node, name, value);
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Word `index` of a firmware value, 0 past its end.
std::uint32_t word_or_zero(const prom_prop* prop, std::size_t index) {
    std::uint32_t word = 0;
    return prom_word(prop, index, &word) ? word : 0;
}

// The summary keeps to its size: what does not fit is dropped.
void append_limited(std::string& summary, std::string_view text, std::size_t limit) {
    // One character is kept back from the limit, so 256 allows at most 255. The test for zero must
    // come first, because limit - 1 is unsigned and would wrap to a huge value.
    if (limit == 0 || summary.size() >= limit - 1) return;
    summary.append(text.substr(0, limit - 1 - summary.size()));
}

}  // namespace

p2zfw_board p2zfw_entry(int board) {
    p2zfw_board e;
    // The order of this array is the order of the words in the record: word i is read at base + 2
    // * i, so bd_memgroups, the tenth, comes from base + 18. Moving an entry changes which field
    // receives which word.
    std::uint16_t* words[] = {&e.bd_status,   &e.bd_procs,    &e.bd_zat,     &e.bd_hul,
                              &e.bd_vog,      &e.bd_rimlane,  &e.bd_ioctrls, &e.bd_slots[0],
                              &e.bd_slots[1], &e.bd_memgroups};
    std::size_t base = P2ZFW_BOARD_OFFSET + static_cast<std::size_t>(board) * P2ZFW_BOARD_SIZE;
    // A missing record, a board number out of range and a record too short for the whole entry are
    // treated alike: no word is read and each field becomes NO_POST_WORD. Callers therefore need
    // no check of their own.
    bool known = p2zfw != nullptr && board >= 0 && board < MAX_SYSBDS &&
                 base + P2ZFW_BOARD_SIZE <= p2zfw_len;
    for (std::size_t i = 0; i < std::size(words); ++i)
        *words[i] = known ? word_at(base + 2 * i) : NO_POST_WORD;
    return e;
}

const char* bdan_string(unsigned code) {
    static const char* const texts[] = {"Unused",        "Architecturally Missing",
                                        "Not Present",   "Failed",
                                        "Blacklisted",   "Redlisted",
                                        "Not in Domain", "Unconfigured",
                                        "Good",          "** Unknown BDAN code **"};
    // Codes from 9 up share the last text. A negative code cast to unsigned becomes very large and
    // ends there too, so the index stays inside the table.
    return texts[code < 9 ? code : 9];
}

int configured_by_post(const devtree_node* node) {
    const std::string* status = devtree_getval(node, "post-status");
    return status && *status == "Good" ? 1 : 0;
}

// Returns 1 only when each component code of the board is 0, 1 or 2; a single code of 3 or more,
// including the unknown code, gives 0. The board's own code is left out, since the caller has
// already looked at it.
int all_components_crunched(int board) {
    p2zfw_board e = p2zfw_entry(board);
    struct field {
        std::uint16_t word;
        int count;
    };
    // Shifting bd_status right by four drops the board's own code, so that position 0 of the
    // result is the memory unit's code.
    const field fields[] = {{static_cast<std::uint16_t>(e.bd_status >> 4), 1},
                            {e.bd_procs, 4},
                            {e.bd_zat, 3},
                            {e.bd_hul, 4},
                            {e.bd_vog, 4},
                            {e.bd_rimlane, 2},
                            {e.bd_ioctrls, 2},
                            {e.bd_slots[0], 4},
                            {e.bd_slots[1], 4},
                            {e.bd_memgroups, 4}};
    for (const field& f : fields)
        for (int i = 0; i < f.count; ++i)
            if (p2zfw_code(f.word, i) >= 3) return 0;
    return 1;
}

// Placeholder boards are inserted first so that the loop after it meets them as children of the
// root and fills them in like the boards the firmware listed.
devtree_node* add_p2zfw_zephr1(devtree_node* root, devtree_node* platform_node) {
    add_notgood_boards(root, platform_node);
    for (devtree_node* c = root->dt_child; c; c = c->dt_next)
        if (starts_with(c->dt_name, "system-board")) add_board_p2zfw_info(c);
    return root;
}

// Counts and lists the boards with code 0, 3, 4, 5 or 8, and makes sure each of them except the
// good ones has a node. With boards 0 and 2 good, board 5 failed and the rest not present,
// sysbrd_count is 3, sysbrd_list is "0 2 5 " with its trailing blank, and only board 5 is handled
// as a placeholder.
devtree_node* add_notgood_boards(devtree_node* root, devtree_node* platform_node) {
    int count = 0;
    std::string list;
    for (int b = 0; b < MAX_SYSBDS; ++b) {
        int c = board_code(p2zfw_entry(b));
        // An unused board is passed over only if nothing on it has a code of 3 or more; otherwise
        // it is kept so that its components have a parent node.
        if (c == 0 && all_components_crunched(b)) continue;
        if (c != 8 && !is_placeholder(c)) continue;
        ++count;
        list += itoa(b) + " ";
        if (is_placeholder(c)) {
            // A board the firmware shows is that node, not a second one beside it.
            std::string name = make_devname("system-board", itoa(b));
            devtree_node* node = child_named(root, name);
            if (node == nullptr) node = insert_devtree_node(root, nullptr, name.c_str());
            set_int(node, "board-num", b);
            devtree_addprop(node, "type", "System Board");
            devtree_addprop(node, "type-int", "0");
            devtree_addprop(node, "fru", "yes");
            devtree_addprop(node, "state", "inactive");
        }
    }
    set_int(platform_node, "sysbrd_count", count);
    devtree_addprop(platform_node, "sysbrd_list", list);
    return root;
}

// Completes one board in a fixed order: status and ASIC node, processors, memory, then I/O. Only a
// board with code 0 or 8 goes past the ASIC step. The node must carry "board-num", from which the
// POST entry is found.
devtree_node* add_board_p2zfw_info(devtree_node* node) {
    const std::string* num = devtree_getval(node, "board-num");
    tallyd_assert(num != nullptr, "kp", SOURCE, LINE_BOARD_NUM);
    int board = int_value(num);
    p2zfw_board e = p2zfw_entry(board);
    int c = board_code(e);

    devtree_addprop(node, "post-status", bdan_string(static_cast<unsigned>(c)));
    devtree_addprop(node, "hpu", "yes");
    node->dt_pathname = node->dt_name;
    add_asic_info(node, board);
    if (c != 0 && c != 8) {
        // POST does not let this board be modelled, yet the firmware may list its buses: they
        // stay where they are, named by unit address and cached as I/O controllers, so they
        // carry a controller's identity, with the board's word as their status.
        for (devtree_node* ch = node->dt_child; ch; ch = ch->dt_next) {
            if ((ch->dt_name != "sbus" && ch->dt_name != "pci") ||
                devtree_getprop(ch, "xpb-portid") == nullptr)
                continue;
            // add_ioc_prop writes "Good" as the status, so the board's own word has to be written
            // after it, not before.
            add_ioc_prop(ch, board);
            devtree_addprop(ch, "post-status", bdan_string(static_cast<unsigned>(c)));
        }
        return node;
    }

    int cpus = 0;
    // Processors already on this board are counted and marked "Good" first; the loop over the POST
    // codes then overwrites the status of those that are not.
    for (devtree_node* ch = node->dt_child; ch; ch = ch->dt_next) {
        if (ch->dt_name == "cpu-unit") {
            devtree_addprop(ch, "post-status", "Good");
            ++cpus;
        }
    }
    for (int i = 0; i < 4; ++i) {
        int code = p2zfw_code(e.bd_procs, i);
        if (!is_placeholder(code)) continue;
        // Processor numbers run on across boards, four to a board: position 2 on board 3 is 3 * 4
        // + 2 = 14, which proc_string turns back into "3.2".
        int id = board * 4 + i;
        // The search starts at the top of the tree because the firmware node for this processor
        // may hang somewhere other than under its board.
        devtree_node* cpu = find_firmware_cpu(top_of(node), itoa(id));
        if (cpu == nullptr) {
            add_cpu_unit(node, board, i, code);
            ++cpus;
            continue;
        }
        devtree_addprop(cpu, "post-status", bdan_string(static_cast<unsigned>(code)));
        add_if_missing(cpu, "board#", itoa(board));
        add_if_missing(cpu, "device_type", "cpu");
        add_if_missing(cpu, "unit", proc_string(id));
        if (cpu->dt_parent != node) ++cpus;  // counted above when it is on this board
    }
    set_int(node, "number_cpus", cpus);

    int mem = mem_unit_code(e);
    // Only a placeholder code needs work here. A good memory unit has its status, groups and size
    // from attach_memory_groups_zephr1, and an absent one gets no node.
    if (is_placeholder(mem)) {
        // The firmware's memory unit has its groups and size already.
        if (devtree_node* unit = child_named(node, make_devname("mem-unit", itoa(board)))) {
            devtree_addprop(unit, "post-status", bdan_string(static_cast<unsigned>(mem)));
            add_if_missing(unit, "board#", itoa(board));
            add_if_missing(unit, "device-type", "mem-unit");
            devtree_addprop(unit, "fru", "yes");
        } else {
            add_mem_unit(node, board, mem);
        }
    }
    // A size that attach_memory_groups_zephr1 has already stored on the board must survive, so
    // zero is written only where there is none.
    if (devtree_getprop(node, "memory_size") == nullptr) devtree_addprop(node, "memory_size", "0");

    int ctrl[2] = {p2zfw_code(e.bd_ioctrls, 0), p2zfw_code(e.bd_ioctrls, 1)};
    // With both controllers absent there is no I/O unit at all, just a card count of zero. One
    // controller with any other code is enough to go on.
    if (is_absent(ctrl[0]) && is_absent(ctrl[1])) {
        devtree_addprop(node, "number_IO_cards", "0");
        return node;
    }
    devtree_node* io_unit = add_io_unit(node, board);
    // Placeholders must be settled before create_IO_subtree runs: that marks each bus without a
    // status as "Good", and add_io_ctrl passes over buses that already have one.
    for (int j = 0; j < 2; ++j)
        if (is_placeholder(ctrl[j])) add_io_ctrl(io_unit, board, j, ctrl[j]);
    for (devtree_node* ch = io_unit->dt_child; ch; ch = ch->dt_next) create_IO_subtree(ch, board);
    return node;
}

// ---- Processor, memory and ASIC units

std::string unit_id_2(int x, int y) { return itoa(x) + "." + itoa(y); }

std::string unit_id_3(int x, int y, int z) { return unit_id_2(x, y) + "." + itoa(z); }

// The inverse of board * 4 + position: 14 gives board 14 / 4 = 3 and position 14 % 4 = 2, so
// "3.2".
std::string proc_string(int id) { return unit_id_2(id / 4, id % 4); }

// Packs the identifier into one number, two decimal digits each for y and z: 2.1.3 becomes 2 *
// 10000 + 1 * 100 + 3 = 20103. Indexes stay distinct as long as y and z are below 100.
devtree_node* add_snmp_index_prop(devtree_node* node, int x, int y, int z) {
    // Wide enough for any slot number a firmware "reg" gives.
    long long index = static_cast<long long>(x) * 10000 + static_cast<long long>(y) * 100 + z;
    devtree_addprop(node, "int_snmp_index", std::to_string(index));
    return node;
}

// Adds a processor the firmware did not show. add_board_p2zfw_info calls it only after
// find_firmware_cpu found nothing; otherwise the same cpu-unit name would appear twice and
// total_processors would count it twice.
devtree_node* add_cpu_unit(devtree_node* board_node, int b, int i, int code) {
    int id = b * 4 + i;
    devtree_node* node = insert_unit(board_node, make_devname("cpu-unit", itoa(id)));
    set_int(node, "board#", b);
    devtree_addprop(node, "device_type", "cpu");
    devtree_addprop(node, "post-status", bdan_string(static_cast<unsigned>(code)));
    set_int(node, "processor-id", id);
    devtree_addprop(node, "unit", proc_string(id));
    if (rootp_cur) add_to_count(rootp_cur, "total_processors", 1);
    return board_node;
}

// Builds a memory unit from POST data alone. No sizes are known this way, so the board's
// memory_size is set to zero and groups are made with size 0; call it only when the board has no
// firmware memory unit.
devtree_node* add_mem_unit(devtree_node* board_node, int b, int code) {
    devtree_node* unit = insert_unit(board_node, make_devname("mem-unit", itoa(b)));
    set_int(unit, "board#", b);
    devtree_addprop(unit, "device-type", "mem-unit");
    devtree_addprop(unit, "fru", "yes");
    devtree_addprop(unit, "post-status", bdan_string(static_cast<unsigned>(code)));
    devtree_addprop(board_node, "memory_size", "0");
    // Under a failed, blacklisted or redlisted unit the groups are not listed one by one; the
    // unit's own status speaks for them.
    if (code == 0 || code == 8) {
        std::uint16_t groups = p2zfw_entry(b).bd_memgroups;
        for (int g = 0; g < 4; ++g) {
            int gcode = p2zfw_code(groups, g);  // listed by its own code, shown under the unit's
            if (gcode == 3 || gcode == 4 || gcode == 5) add_mem_group(unit, b, g, 0, code);
        }
    }
    return board_node;
}

// Shared by the POST placeholders and the firmware memory path. The index has 0 as its last part,
// so group 1 of board 2 gets 20100, the same number as its first dimm, 2.1.0.
devtree_node* add_mem_group(devtree_node* unit_node, int b, int g, int size, int code) {
    std::string id = unit_id_2(b, g);
    devtree_node* group = insert_unit(unit_node, make_devname("mem-group", id));
    add_snmp_index_prop(group, b, g, 0);
    set_int(group, "board#", b);
    devtree_addprop(group, "group#", id);
    devtree_addprop(group, "post-status", bdan_string(static_cast<unsigned>(code)));
    // Only a good group carries a size; for any other code the size argument is ignored.
    if (code == 8) set_int(group, "size", size);
    devtree_addprop(group, "type", "memory");
    return group;
}

// Gives the board one ASIC node with a property for each chip position, such as "vog0" to "vog3",
// holding the status text. It is built from the POST entry alone, so a board without an entry
// still gets the node, with each status unknown.
devtree_node* add_asic_info(devtree_node* board_node, int b) {
    p2zfw_board e = p2zfw_entry(b);
    devtree_node* node = insert_unit(board_node, make_devname("ASIC", itoa(b)));
    set_int(node, "board#", b);
    struct kind {
        const char* name;
        std::uint16_t word;
        int count;
    };
    const kind kinds[] = {{"vog", e.bd_vog, 4},
                          {"rimlane", e.bd_rimlane, 2},
                          {"zat", e.bd_zat, 3},
                          {"hul", e.bd_hul, 4}};
    for (const kind& k : kinds)
        for (int i = 0; i < k.count; ++i)
            devtree_addprop(node, (k.name + itoa(i)).c_str(),
                            bdan_string(static_cast<unsigned>(p2zfw_code(k.word, i))));
    return board_node;
}

// Turns a firmware memory node into the board's mem-unit, with a group for each part that has
// memory or a placeholder code and eight dimms under each group that has memory. The firmware node
// must have "board#" and "size"; the totals go to the unit, its parent board and the platform
// root.
devtree_node* attach_memory_groups_zephr1(devtree_node* mem_node, prom_node* pnode) {
    const prom_prop* bprop = find_prop(pnode, "board#");
    std::uint32_t word = 0;
    // A value too short to hold its word is as good as none.
    bool have_board = prom_word(bprop, 0, &word);
    tallyd_assert(have_board, "prop != NULL", SOURCE, LINE_MEM_BOARD_PROP);
    int board = static_cast<std::int32_t>(word);
    tallyd_assert(board >= 0 && board < MAX_SYSBDS, "board >= 0 && board < MAX_SYSBDS", SOURCE,
                  LINE_MEM_BOARD_RANGE);
    const prom_prop* size = find_prop(pnode, "size");
    tallyd_assert(size != nullptr, "prop != NULL", SOURCE, LINE_MEM_SIZE_PROP);

    std::uint16_t groups = p2zfw_entry(board).bd_memgroups;
    unsigned total = 0;
    for (int g = 0; g < 4; ++g) {
        // Groups a short value leaves out have no memory.
        unsigned mb = word_or_zero(size, static_cast<std::size_t>(g)) >> 20;
        total += mb;
        int code = p2zfw_code(groups, g);
        // An empty group is still shown if POST calls it unused, failed, blacklisted or redlisted,
        // but it gets no dimms.
        if (mb == 0 && !is_placeholder(code)) continue;
        devtree_node* group = add_mem_group(mem_node, board, g, static_cast<int>(mb), code);
        if (mb == 0) continue;
        for (int m = 0; m < 8; ++m) {
            std::string id = unit_id_3(board, g, m);
            devtree_node* dimm =
                insert_devtree_node(group, nullptr, make_devname("dimm", id).c_str());
            add_snmp_index_prop(dimm, board, g, m);
            dimm->dt_pathname = dimm->dt_name;
            // A group's memory is spread evenly over its eight dimms. A size word of 0x10000000
            // shifted right by 20 is 256, and 256 >> 3 gives 32 for each dimm.
            set_int(dimm, "size", static_cast<int>(mb >> 3));
            devtree_addprop(dimm, "device_type", "dram");
            devtree_addprop(dimm, "dimm_id", id);
            char ref[32];
            std::snprintf(ref, sizeof ref, "MM%d_%d", g, m);
            devtree_addprop(dimm, "board_reference_number", ref);
        }
    }

    // add_board_p2zfw_info looks the unit up by exactly this name; with another one it would add a
    // second memory unit for a placeholder code.
    mem_node->dt_name = make_devname("mem-unit", itoa(board));
    mem_node->dt_pathname = mem_node->dt_name;
    std::string total_text = std::to_string(total);
    devtree_addprop(mem_node, "fru", "yes");
    devtree_addprop(mem_node, "post-status", "Good");
    devtree_addprop(mem_node, "size", total_text);
    if (mem_node->dt_parent) devtree_addprop(mem_node->dt_parent, "memory_size", total_text);
    if (total != 0 && rootp_cur) {
        // The leading number alone: the " mb" of the initial value is not carried over.
        if (const std::string* old = devtree_getval(rootp_cur, "total_memory"))
            devtree_addprop(rootp_cur, "total_memory",
                            std::to_string(std::strtol(old->c_str(), nullptr, 10) + total));
    }
    return mem_node;
}

// ---- I/O units, controllers and adaptors

devtree_node* unlink_devtree_node(devtree_node* node) {
    // A first child has no previous sibling, so the parent's child pointer must move on instead.
    // It is changed only if it really points at this node, as the parent's list may already have
    // been detached.
    if (node->dt_prev)
        node->dt_prev->dt_next = node->dt_next;
    else if (node->dt_parent && node->dt_parent->dt_child == node)
        node->dt_parent->dt_child = node->dt_next;
    if (node->dt_next) node->dt_next->dt_prev = node->dt_prev;
    // The node keeps its children but loses all links to its surroundings, so a caller walking
    // siblings has to save dt_next before the call.
    node->dt_parent = node->dt_prev = node->dt_next = nullptr;
    return node;
}

// Creates the board's I/O unit and moves the sbus and pci nodes from the board to it. From then on
// the controllers are children of the unit, which is where add_io_ctrl and create_IO_subtree
// expect them.
devtree_node* add_io_unit(devtree_node* board_node, int b) {
    devtree_node* unit = insert_unit(board_node, make_devname("io-unit", itoa(b)));
    set_int(unit, "board#", b);
    devtree_addprop(unit, "fru", "yes");
    std::string last;
    for (devtree_node* ch = board_node->dt_child; ch;) {
        devtree_node* next = ch->dt_next;
        if (ch->dt_name == "sbus" || ch->dt_name == "pci") {
            last = ch->dt_name;
            insert_devtree_node(unit, unlink_devtree_node(ch), nullptr);
        }
        ch = next;
    }
    // The type is the name of the last bus moved; a placeholder controller copies it later. A
    // board without firmware buses leaves the property unset.
    if (!last.empty()) devtree_addprop(unit, "device_type", last);
    return unit;
}

// Puts POST's word on controller k of board b: on the firmware bus node if there is one, else on a
// new io-controller node. It returns the I/O unit in either case, not the controller.
devtree_node* add_io_ctrl(devtree_node* io_unit, int b, int k, int code) {
    if (k < 0 || k > 1) return io_unit;  // a board has two controllers
    std::uint16_t slots = p2zfw_entry(b).bd_slots[k];
    if (code == 0) {
        // An unused controller is worth a node only if at least one of its four slots has a code
        // other than 1 or 2.
        bool any = false;
        for (int s = 0; s < 4; ++s) any = any || !is_absent(p2zfw_code(slots, s));
        if (!any) return io_unit;
    }
    // A bus node of the firmware that is controller k takes the placeholder's word.
    for (devtree_node* bus = io_unit->dt_child; bus; bus = bus->dt_next) {
        const std::string* portid = devtree_getval(bus, "xpb-portid");
        if ((bus->dt_name != "sbus" && bus->dt_name != "pci") || portid == nullptr ||
            devtree_getprop(bus, "post-status") != nullptr || (int_value(portid) & 1) != k)
            continue;
        // This call also writes the status "Good", so the real code must be stored after it.
        add_ioc_prop(bus, b);
        devtree_addprop(bus, "post-status", bdan_string(static_cast<unsigned>(code)));
        return io_unit;
    }
    // The placeholder gets its controller number and status here because it has no "xpb-portid".
    // With the status set, create_IO_subtree does not call add_ioc_prop, which would assert on the
    // missing port id.
    devtree_node* ctrl = insert_devtree_node(
        io_unit, nullptr, make_devname("io-controller", unit_id_2(b, k)).c_str());
    add_snmp_index_prop(ctrl, b, k, 0);
    set_int(ctrl, "board#", b);
    if (const std::string* type = devtree_getval(io_unit, "device_type"))
        devtree_addprop(ctrl, "device_type", std::string(*type));
    devtree_addprop(ctrl, "io-controller-num", unit_id_2(b, k));
    devtree_addprop(ctrl, "post-status", bdan_string(static_cast<unsigned>(code)));
    return io_unit;
}

devtree_node* add_ioc_prop(devtree_node* ctrl_node, int b) {
    const std::string* portid = devtree_getval(ctrl_node, "xpb-portid");
    tallyd_assert(portid != nullptr, "kp", SOURCE, LINE_PORTID);
    // The low bit of the port id selects the controller: 6 gives 0 and 7 gives 1, so port 7 on
    // board 3 becomes controller "3.1".
    int k = int_value(portid) & 1;
    devtree_addprop(ctrl_node, "io-controller-num", unit_id_2(b, k));
    add_snmp_index_prop(ctrl_node, b, k, 0);
    devtree_addprop(ctrl_node, "post-status", "Good");
    return ctrl_node;
}

// Regroups a controller's devices under one io-adaptor node per card, then adds the cards only
// POST knows about. Devices with the same slot share an adaptor. Call it once per controller,
// while its children are still the devices themselves.
devtree_node* create_IO_subtree(devtree_node* ctrl_node, int b) {
    ctrl_node->dt_flags |= DT_IO_BUS;
    // A status already present was set by add_io_ctrl from a POST code and must not be replaced by
    // "Good".
    if (devtree_getprop(ctrl_node, "post-status") == nullptr) add_ioc_prop(ctrl_node, b);
    const std::string* num = devtree_getval(ctrl_node, "io-controller-num");
    tallyd_assert(num != nullptr, "kp", SOURCE, LINE_CTRL_NUM);
    std::size_t dot = num->find('.');
    // The controller number is the part after the dot: "3.1" gives 1.
    int k = dot == std::string::npos ? 0 : std::atoi(num->c_str() + dot + 1);
    bool sbus = ctrl_node->dt_name == "sbus";

    devtree_node* child = ctrl_node->dt_child;
    // The child list is emptied first, because the same pointer then collects the new adaptors.
    // The devices are walked through the saved next pointers, and their parent link is cleared so
    // that unlinking leaves the new list alone.
    ctrl_node->dt_child = nullptr;
    while (child) {
        devtree_node* next = child->dt_next;
        child->dt_parent = nullptr;
        unlink_devtree_node(child);
        int s = 0;  // every device of a PCI controller shares one adaptor
        if (sbus) {
            const std::string* reg = devtree_getval(child, "reg");
            // An SBus device without "reg" cannot be assigned to a slot, so it is removed with its
            // subtree and does not appear in the tree.
            if (reg == nullptr) {
                free_devtree(child);
                child = next;
                continue;
            }
            // The slot is the leading decimal number of "reg". On board 2, controller 1, a value
            // that starts with 3 gives the card number "2.1.3".
            s = static_cast<int>(std::strtoul(reg->c_str(), nullptr, 10));
        }
        std::string id = unit_id_3(b, k, s);
        devtree_node* adaptor = nullptr;
        for (devtree_node* ad = ctrl_node->dt_child; ad && !adaptor; ad = ad->dt_next) {
            const std::string* scard = devtree_getval(ad, "scard-num");
            tallyd_assert(scard != nullptr, "kp", SOURCE, LINE_SCARD_NUM);
            if (*scard == id) adaptor = ad;
        }
        if (adaptor == nullptr) {
            adaptor =
                insert_devtree_node(ctrl_node, nullptr, make_devname("io-adaptor", id).c_str());
            add_snmp_index_prop(adaptor, b, k, s);
            adaptor->dt_pathname = adaptor->dt_name;
            devtree_addprop(adaptor, "scard-num", id);
            devtree_addprop(adaptor, "post-status", "Good");
            devtree_addprop(adaptor, "SNMP_table", "io_adaptor");
            devtree_addprop(adaptor, "fru", "yes");
        }
        insert_devtree_node(adaptor, child, nullptr);
        child = next;
    }
    add_unconfigured_scards(ctrl_node, b, k);
    return ctrl_node;
}

// Adds or marks the cards POST rejected. It runs after the firmware devices have their adaptors,
// so that a rejected card that is also in the firmware tree changes status instead of appearing
// twice.
devtree_node* add_unconfigured_scards(devtree_node* ctrl_node, int b, int k) {
    if (k < 0 || k > 1) return ctrl_node;  // a board has two controllers
    p2zfw_board e = p2zfw_entry(b);
    int code = p2zfw_code(e.bd_ioctrls, k);
    // Slot codes are used only below an unused or good controller; under any other one no card is
    // added or changed.
    if (code != 0 && code != 8) return ctrl_node;
    for (int s = 0; s < 4; ++s) {
        int scode = p2zfw_code(e.bd_slots[k], s);
        // Code 0 is left out here, unlike in is_placeholder: an unused slot gets no adaptor.
        if (scode != 3 && scode != 4 && scode != 5) continue;
        std::string id = unit_id_3(b, k, s);
        // A card the firmware shows in that slot keeps its adaptor, with POST's word on it.
        devtree_node* adaptor = nullptr;
        for (devtree_node* ad = ctrl_node->dt_child; ad && !adaptor; ad = ad->dt_next) {
            const std::string* scard = devtree_getval(ad, "scard-num");
            if (scard && *scard == id) adaptor = ad;
        }
        if (adaptor) {
            devtree_addprop(adaptor, "post-status", bdan_string(static_cast<unsigned>(scode)));
            continue;
        }
        adaptor = insert_devtree_node(ctrl_node, nullptr, make_devname("io-adaptor", id).c_str());
        add_snmp_index_prop(adaptor, b, k, s);
        devtree_addprop(adaptor, "SNMP_table", "io_adaptor");
        devtree_addprop(adaptor, "post-status", bdan_string(static_cast<unsigned>(scode)));
        devtree_addprop(adaptor, "scard-num", id);
        devtree_addprop(adaptor, "fru", "yes");
    }
    return ctrl_node;
}

devtree_node* add_scard_info_to_io_nodes(devtree_node* ctrl_node) {
    // The port id changes from decimal to hexadecimal text: "31" becomes "0x1F". int_value reads
    // such text as 0, so this must come after add_io_ctrl and add_ioc_prop, and only once per
    // controller.
    if (const std::string* portid = devtree_getval(ctrl_node, "xpb-portid")) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(int_value(portid)));
        devtree_addprop(ctrl_node, "xpb-portid", hex);
    }
    for (devtree_node* adaptor = ctrl_node->dt_child; adaptor; adaptor = adaptor->dt_next) {
        const std::string* scard = devtree_getval(adaptor, "scard-num");
        if (scard == nullptr) continue;
        int counts[3] = {0, 0, 0};
        std::string summary;
        // The walk comes before the status test, so devices below a card that is not good still
        // receive their card number.
        add_props_to_io_subtree(adaptor->dt_child, std::string(*scard), counts[0], counts[1],
                                counts[2], summary, SCARD_SUMMARY_SIZE);
        devtree_delpropn(adaptor, "instance");
        if (!configured_by_post(adaptor)) continue;
        if (devtree_node* card = adaptor->dt_child) {
            // When the first device is a PCI node with something below it, the model is taken from
            // its first child, one level down, since the upper node is a bridge.
            if (starts_with(card->dt_name, "pci") && card->dt_child) card = card->dt_child;
            if (const std::string* model = devtree_getval(card, "model"))
                devtree_addprop(adaptor, "model", std::string(*model));
        }
        devtree_addprop(adaptor, "device_summary", summary);
        const char* const names[] = {"disk_count", "tape_count", "network_count"};
        // A missing count is written even when it is zero, so a good card ends up with all three
        // properties. An existing one is only added to.
        for (int i = 0; i < 3; ++i) {
            if (devtree_getprop(adaptor, names[i]) == nullptr)
                set_int(adaptor, names[i], counts[i]);
            else if (counts[i] != 0)
                add_to_count(adaptor, names[i], counts[i]);
        }
    }
    return ctrl_node;
}

// Walks siblings in a loop and children by recursion, passing the same counters and summary down,
// so one call covers a whole card. A card number already on a node is kept.
void add_props_to_io_subtree(devtree_node* node, const std::string& scard_num, int& disk_count,
                             int& tape_count, int& network_count, std::string& summary,
                             std::size_t limit) {
    for (; node; node = node->dt_next) {
        if (devtree_getprop(node, "scard-num") == nullptr)
            devtree_addprop(node, "scard-num", scard_num);
        disk_count += int_value(devtree_getval(node, "disk_count"));
        tape_count += int_value(devtree_getval(node, "tape_count"));
        network_count += int_value(devtree_getval(node, "network_count"));
        // Leading PCI bridges say nothing about the card.
        if (!summary.empty() || !starts_with(node->dt_name, "pci")) {
            // A node with children adds its name and a slash, with "; " before it if it has an
            // earlier sibling. A leaf is named only when it is the first among its siblings. A
            // node "esp" over a leaf "sd" of type "block", followed by a leaf "hme", gives
            // "esp/sd(block)".
            if (node->dt_child) {
                if (node->dt_prev) append_limited(summary, "; ", limit);
                append_limited(summary, node->dt_name, limit);
                append_limited(summary, "/", limit);
            } else if (node->dt_prev == nullptr) {
                append_limited(summary, node->dt_name, limit);
                if (const std::string* type = devtree_getval(node, "device_type")) {
                    append_limited(summary, "(", limit);
                    append_limited(summary, *type, limit);
                    append_limited(summary, ")", limit);
                }
            }
        }
        add_props_to_io_subtree(node->dt_child, scard_num, disk_count, tape_count, network_count,
                                summary, limit);
    }
}
