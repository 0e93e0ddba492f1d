// This server family's board model on the merged tree: system boards from the POST record,
// processor, memory and ASIC units, I/O regrouping into units, controllers and adaptors,
// and the platform's tree passes around the generic assembly.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

struct devtree_node;

// Unit identifiers and indexes
std::string unit_id_2(int x, int y);         // "x.y"
std::string unit_id_3(int x, int y, int z);  // "x.y.z"
std::string proc_string(int id);             // board.position of processor id
devtree_node* add_snmp_index_prop(devtree_node* node, int x, int y, int z);

// Boards
devtree_node* add_p2zfw_zephr1(devtree_node* root, devtree_node* platform_node);
devtree_node* add_notgood_boards(devtree_node* root, devtree_node* platform_node);
devtree_node* add_board_p2zfw_info(devtree_node* board_node);
int all_components_crunched(int board);
int configured_by_post(const devtree_node* node);

// Processor, memory and ASIC units
devtree_node* add_cpu_unit(devtree_node* board_node, int b, int i, int code);
devtree_node* add_mem_unit(devtree_node* board_node, int b, int code);
devtree_node* add_mem_group(devtree_node* unit_node, int b, int g, int size, int code);
devtree_node* add_asic_info(devtree_node* board_node, int b);

// I/O units, controllers and adaptors
constexpr std::size_t SCARD_SUMMARY_SIZE = 256;  // the summary holds one less character
devtree_node* add_io_unit(devtree_node* board_node, int b);
devtree_node* unlink_devtree_node(devtree_node* node);
devtree_node* add_io_ctrl(devtree_node* io_unit, int b, int k, int code);
devtree_node* add_ioc_prop(devtree_node* ctrl_node, int b);
devtree_node* create_IO_subtree(devtree_node* ctrl_node, int b);
devtree_node* add_unconfigured_scards(devtree_node* ctrl_node, int b, int k);
devtree_node* add_scard_info_to_io_nodes(devtree_node* ctrl_node);
// Walks node, its subtree and its following siblings; adds to the counts, appends to the
// summary while it stays below `limit` characters.
void add_props_to_io_subtree(devtree_node* node, const std::string& scard_num, int& disk_count,
                             int& tape_count, int& network_count, std::string& summary,
                             std::size_t limit);

// Physical-view data of I/O cards. The chains are an adaptor and its following siblings;
// they return how many adaptors the chain has.
int attach_sbus_images_zephr1(devtree_node* first_adaptor);
int attach_pci_images_zephr1(devtree_node* first_adaptor);
// 1 when the node has no usable "scard-num" (b.k.s); else k and s are stored and 0 returned.
int get_ctrl_slot(const devtree_node* node, int* controller_out, int* slot_out);
void attach_fibmod_images(devtree_node* card);

// Platform passes
devtree_node* walk_pp_tree_zephr1(devtree_node* node);
std::optional<std::string> find_host_ip_addr(const char* name);
devtree_node* recur_postprocess_tree_zephr1(devtree_node* node);

// Tests only: forget the platform name.
void platform_zephr1_reset();
