// This platform's firmware walk: nodes grouped by system board, the POST hand-off record,
// board typing, the platform's copy of firmware properties and the firmware node display.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/diag.h"
#include "core/devtree_subr.h"
#include "core/misc.h"
#include "platform/pdevinfo.h"
#include "platform/zephr1.h"

const std::uint8_t* p2zfw = nullptr;
std::size_t p2zfw_len = 0;
std::string* banner_name = nullptr;
std::string* sys_clock_freq = nullptr;

namespace {

// Source name and lines of this file's assertion reports.
constexpr const char* SOURCE = "pdevinfo_zephr1";
constexpr int LINE_MAGIC = 64;
constexpr int LINE_P2ZFW_SET = 155;

// What a walk cut short by a fatal error had built of its chain: kept reachable, freed by
// the next walk. Nodes handed to a board are never in it.
prom_node* walk_partial = nullptr;

// Whole megahertz, halves going up.
std::string mhz_text(std::uint32_t hz) {
    return std::to_string((std::uint64_t{hz} + 500000) / 1000000);
}

void forget_walk_results() {
    delete banner_name;
    delete sys_clock_freq;
    banner_name = nullptr;
    sys_clock_freq = nullptr;
    p2zfw = nullptr;
    p2zfw_len = 0;
}

bool has_magic(const prom_prop* value) {
    return value->value.size() >= sizeof P2ZFW_MAGIC &&
           std::memcmp(value->value.data(), P2ZFW_MAGIC, sizeof P2ZFW_MAGIC) == 0;
}

// The first banner, clock and POST record met in the walk are the system's.
void note_system_properties(const prom_node* node) {
    if (banner_name == nullptr) {
        if (const prom_prop* p = find_prop(node, "banner-name"))
            banner_name = new std::string(prom_text(p));
    }
    if (sys_clock_freq == nullptr) {
        std::uint32_t hz;
        if (prom_word(find_prop(node, "clock-frequency"), 0, &hz))
            sys_clock_freq = new std::string(mhz_text(hz));
    }
    if (p2zfw == nullptr) {
        const prom_prop* post = find_prop(node, "post-to-zfw");
        if (post == nullptr) return;
        // Checked before it is published: nobody may read a record that is not whole.
        tallyd_assert(has_magic(post), "eq(p2zfw->p2o_magic, P2ZFW_MAGIC)", SOURCE, LINE_MAGIC);
        if (post->value.size() < P2ZFW_SIZE) {
            _error2("post-to-zfw record too short (%zu bytes)\n", post->value.size());
            do_exit(1);
        }
        p2zfw = post->value.data();
        p2zfw_len = post->value.size();
    }
}

// Reads node `id` and its following siblings into *slot, and their subtrees, in the order
// of the device's requests (a node's properties right after the request that gave it). The
// levels pending are on a list, not the stack. Every node is linked into the result as soon
// as it exists, so a fatal error loses nothing.
void walk_into(prom_node* parent, int id, int depth, prom_node** slot) {
    struct level {
        prom_node* parent;
        int id;            // the node to read, or the node read whose subtree is done
        prom_node** slot;  // where the node goes
        prom_node* node;   // null until the node is read
        bool on_board;
    };
    std::vector<level> levels{{parent, id, slot, nullptr, false}};
    while (!levels.empty()) {
        level& l = levels.back();
        if (l.node == nullptr) {
            if (l.id == 0) {
                levels.pop_back();
                continue;
            }
            auto* node = new prom_node;
            node->parent = l.parent;
            *l.slot = node;
            l.node = node;
            dump_node(node);
            note_system_properties(node);
            int num = get_board_num(node);
            l.on_board = num >= 0;
            if (l.on_board) {
                // Cut out of its chain with its subtree; its place goes to the next sibling.
                *l.slot = nullptr;
                add_prom_node_zephr1(node, num);
            }
            if (int first_child = child(l.id); first_child != 0) {
                // The child would be at level depth + levels.size() + 1.
                if (depth + static_cast<int>(levels.size()) >= PROM_MAX_DEPTH) {
                    _error2("firmware tree nested deeper than %d levels\n", PROM_MAX_DEPTH);
                    do_exit(1);
                }
                levels.push_back({node, first_child, &node->child, nullptr, false});
                continue;
            }
        }
        l.id = next(l.id);
        if (!l.on_board) l.slot = &l.node->sibling;
        l.node = nullptr;
    }
}

bool name_has(const std::string& name, const char* part) {
    return name.find(part) != std::string::npos;
}

// How the display shows a property's value.
std::string display_value(const prom_prop* p) {
    static const char* const text_props[] = {
        "device_type", "alias",      "chip",        "model",       "status", "bad-parts",
        "board-type",  "compatible", "driver-name", "banner-name", nullptr};
    static const char* const int_props[] = {
        "device-id", "slave",      "cpu-id",        "board#",     "size",     "sparc-version",
        "xpb-mid",   "xpb-portid", "board-version", "cache-size", "version#", nullptr};
    const char* name = p->name.c_str();
    std::uint32_t word;
    char buf[32];
    if (strinlist(text_props, name)) return prom_text(p);
    if (strinlist(int_props, name)) {
        if (!prom_word(p, 0, &word)) return "...";  // too short to hold a word
        std::snprintf(buf, sizeof buf, "%d", static_cast<std::int32_t>(word));
        return buf;
    }
    if (p->name == "reg") {
        if (!prom_word(p, 0, &word)) return "...";
        std::snprintf(buf, sizeof buf, "0x%x", word);
        return buf;
    }
    if (p->name == "clock-frequency") {
        if (!prom_word(p, 0, &word)) return "...";
        return mhz_text(word);
    }
    return "...";
}

}  // namespace

prom_node* walk_prom_tree_zephr1(prom_node* parent, int id, int depth) {
    forget_walk_results();
    return do_walk_prom_tree_zephr1(parent, id, depth);
}

prom_node* do_walk_prom_tree_zephr1(prom_node* parent, int id, int depth) {
    free_prom_node(walk_partial);
    walk_partial = nullptr;
    walk_into(parent, id, depth, &walk_partial);
    prom_node* chain = walk_partial;
    walk_partial = nullptr;
    return chain;
}

prom_node* add_prom_node_zephr1(prom_node* node, int num) {
    board_node* board = find_board(num);
    if (board == nullptr) board = insert_board(num);
    node->sibling = board->nodes;
    board->nodes = node;
    return node;
}

int set_board_types_zephr1(int value) {
    tallyd_assert(p2zfw != nullptr, "p2zfw != NULL", SOURCE, LINE_P2ZFW_SET);
    for (board_node* b = board_list; b; b = b->next) {
        b->type_int = 0;
        b->type = "System Board";
        b->in_slot = 0;
        b->name = make_devname("system-board", itoa(b->board_num));
    }
    return value;
}

devtree_node* copy_properties_zephr1(devtree_node* dnode, prom_node* pnode) {
    if (dnode == nullptr || pnode == nullptr) return dnode;
    if (dnode->dt_name == "mem-unit") {
        attach_memory_groups_zephr1(dnode, pnode);
        return dnode;
    }
    std::uint32_t word;
    if (dnode->dt_name == "sbus" || dnode->dt_name == "pci") {
        if (prom_word(find_prop(pnode, "clock-frequency"), 0, &word))
            devtree_addprop(dnode, "clock-frequency", mhz_text(word));
    }
    // Values too short for the words read are left out.
    for (const prom_prop* p = pnode->props; p; p = p->next) {
        if (name_has(p->name, "cache-size") || p->name == "xpb-portid" ||
            name_has(p->name, "version#")) {
            if (prom_word(p, 0, &word))
                devtree_addprop(dnode, p->name.c_str(), itoa(static_cast<std::int32_t>(word)));
        } else if (p->name == "reg") {
            std::uint32_t second;
            if (prom_word(p, 0, &word) && prom_word(p, 1, &second))
                devtree_addprop(dnode, "reg", std::to_string(word) + "," + std::to_string(second));
        }
    }
    return dnode;
}

prom_node* show_props_zephr1(prom_node* node, int indent) {
    for (prom_node* n = node; n; n = n->sibling) {
        const prom_prop* name = find_prop(n, "name");
        if (name == nullptr) break;  // the display ends at a nameless node
        std::printf("%*s%s", indent, "", prom_text(name).c_str());
        int count = 0;
        for (const prom_prop* p = n->props; p; p = p->next) {
            if (p->name == "name") continue;
            if (++count > 3) {
                std::printf(" \\\n\t%*s", indent, "");
                count = 1;
            }
            std::printf(" %s=\"%s\"", p->name.c_str(), display_value(p).c_str());
        }
        std::fputs("\n", stdout);
        std::fflush(stdout);
        show_props_zephr1(n->child, indent + 1);
    }
    return node;
}

void pdevinfo_zephr1_reset() {
    forget_walk_results();
    free_prom_node(walk_partial);
    walk_partial = nullptr;
}
