// The instance table read from /etc/path_to_inst, and the assignment of instances to the tree.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.h"
#include "core/misc.h"

struct devtree_node;
struct kdevinfo;

enum : unsigned { PTI_CLAIMED = 0x2 };

struct pti_info {
    std::string pt_physname;
    int pt_physlen = 0;
    std::string pt_bus;
    std::string pt_device;
    std::optional<std::string> pt_binding;  // unset: the line names no driver
    int pt_board = 0;
    int pt_slot = 0;
    int pt_offset = 0;
    int pt_instance = 0;
    int pt_depth = 0;
    int pt_xpb_mid = 0;
    unsigned pt_flags = 0;
};

extern const char* ptifile;
extern file_data ptibuf;
extern pti_info** pinfolist;  // ended by a null pointer; null before the first parse
extern int pti_entries;
extern hash_t pti_by_ni;   // driver-instance key (sd3) to entry
extern hash_t pti_by_nbs;  // physical path followed by 0 to entry

// Generic table
// One line of the file (without its newline): the new entry, or null for a line the table
// does not take (comment, empty, malformed, outside sbus and pci).
pti_info* parse_pti_line(std::string_view line);
int clear_pti_flags(int arg);
int free_pti_data(int arg);
void free_pti(void* entry);
int pticmp_di(const pti_info* a, const pti_info* b);
pti_info** get_pti(const char* name, int instance);
pti_info** get_pti_first(const char* name);
pti_info* get_pti_bypathname(const char* path);
void print_pti_info(pti_info** list);

// This platform's operations
int process_pti_zephr1(int arg);
devtree_node* assign_instances_zephr1(devtree_node* root, int arg);

using doreg_fn = std::string& (*)(std::string& text, int a, int b);
void lcl_assign_instances(devtree_node* node, int port_id, const std::string& path,
                          doreg_fn format);
std::string& doreg_normal(std::string& text, int a, int b);
std::string& doreg_pci(std::string& text, int a, int b);
void set_dtname_using_reg(devtree_node* node, const std::string& unit);
void assign_PCI_child_instances(devtree_node* node, int instance);
devtree_node* traverse_PCI_trees(devtree_node* node, kdevinfo* krecord);
kdevinfo* kdev_pcictrl_search(kdevinfo* record, int instance);

// Tests only: the table released and the file forgotten, as at load.
void pti_reset();
