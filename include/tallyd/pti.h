// The instance table read from /etc/path_to_inst, and the assignment of instances to the tree.
#pragma once
#include <string>

#include "tallyd/hash.h"
#include "tallyd/misc.h"

struct devtree_node;
struct kdevinfo;

// Set on an entry while instances are assigned; a refresh clears it, even when the file is
// unchanged.
enum : unsigned { PTI_CLAIMED = 0x2 };

struct pti_info {
    std::string pt_physname;
    int pt_physlen = 0;
    std::string pt_bus;
    std::string pt_device;
    std::string pt_binding;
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
// Sorted by pticmp_di, with a null pointer after the last of pti_entries records.
extern pti_info** pinfolist;
extern int pti_entries;
// Keyed by binding and instance; the later line wins a duplicate key.
extern hash_t pti_by_ni;
// Keyed by makekey_ni(path, 0), one entry per path.
extern hash_t pti_by_nbs;

int process_pti_zephr1(int arg);
int clear_pti_flags(int arg);
int free_pti_data(int arg);
void free_pti(void* entry);
int pticmp_di(const pti_info* a, const pti_info* b);
// Points into pinfolist; a negative instance matches any.
pti_info** get_pti(const char* name, int instance);
pti_info** get_pti_first(const char* name);
pti_info* get_pti_bypathname(const char* path);
void print_pti_info(pti_info** list);
devtree_node* assign_instances_zephr1(devtree_node* root, int arg);
