// This server family's operations: board model from the POST record, units, I/O regrouping,
// platform identity and the tree passes around the generic assembly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "output/cache.h"
#include "tallydzephr1D/tallydzephr1D.h"

struct devtree_node;
struct prom_node;

constexpr int MAX_SYSBDS = 16;

// The POST hand-off record: a view of the "post-to-zfw" value inside the firmware tree.
extern const std::uint8_t* p2zfw;
extern std::size_t p2zfw_len;
extern std::string* banner_name;     // null: none met
extern std::string* sys_clock_freq;  // null: none met
constexpr char P2ZFW_MAGIC[] = "BVPOST_2ZFW";
constexpr std::size_t P2ZFW_BOARD_OFFSET = 80;
constexpr std::size_t P2ZFW_BOARD_SIZE = 20;
constexpr std::size_t P2ZFW_SIZE = P2ZFW_BOARD_OFFSET + MAX_SYSBDS * P2ZFW_BOARD_SIZE;

// One board entry of the record, its words decoded (most significant byte first).
struct p2zfw_board {
    std::uint16_t bd_status, bd_procs, bd_zat, bd_hul, bd_vog, bd_rimlane, bd_ioctrls;
    std::uint16_t bd_slots[2];
    std::uint16_t bd_memgroups;
};
p2zfw_board p2zfw_entry(int board);
// Component i of a word: bits 4i to 4i+3.
inline int p2zfw_code(std::uint16_t word, int i) { return (word >> (4 * i)) & 0xF; }
const char* bdan_string(unsigned code);

extern const sort_row snmp_sort_table_zephr1[];

// Platform vector operations
int match_platform_zephr1(const char* name);
int set_platform_zephr1(int value);
int init_platform_zephr1(int value);
devtree_node* copy_properties_zephr1(devtree_node* dnode, prom_node* pnode);
devtree_node* find_failed_parts_zephr1(devtree_node* root);
devtree_node* attach_root_info_zephr1(devtree_node* root);
int get_numslots_zephr1();
devtree_node* preprocess_tree_zephr1(devtree_node* root);
devtree_node* postprocess_tree_zephr1(devtree_node* root);
prom_node* walk_prom_tree_zephr1(prom_node* parent, int id, int depth);
prom_node* show_props_zephr1(prom_node* node, int indent);
devtree_node* attach_memory_groups_zephr1(devtree_node* mem_node, prom_node* pnode);
int set_board_types_zephr1(int value);
devtree_node* attach_pvdata_zephr1(devtree_node* node);
int prom_changed_zephr1(devtree_node* root);

// The firmware walk behind walk_prom_tree_zephr1: nodes with a "board#" go to their board.
prom_node* do_walk_prom_tree_zephr1(prom_node* parent, int id, int depth);
prom_node* add_prom_node_zephr1(prom_node* node, int num);
// Tests only: forget what the walk set (p2zfw, banner_name, sys_clock_freq).
void pdevinfo_zephr1_reset();
// Tests only: forget the slot times (the next check is a first one again).
void dr_zephr1_reset();
