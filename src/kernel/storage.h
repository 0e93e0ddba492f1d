// Root identity, and the registry of storage-device handlers other code may register.
#pragma once
#include <cstdint>

struct devtree_node;
struct disk_info;

struct storagevec {
    const char* sv_name;
    const char* sv_value;
    int (*sv_owns_disk)(devtree_node* controller, disk_info* disk, const char* name, int unit);
    int (*sv_search)();  // called at the start of every disk discovery
    devtree_node* (*sv_attach)(devtree_node* root);
};

struct storagevec_entry {
    storagevec* sv;
    storagevec_entry* next;
};

extern "C" std::int32_t samplecount;
extern storagevec_entry* storagevec_list;

devtree_node* attach_root_info(devtree_node* root);
devtree_node* attach_storage_devices(devtree_node* root);
// The kernel-device pass: each returns the node's (old) next sibling.
devtree_node* attach_disks(devtree_node* node);
devtree_node* attach_tapes(devtree_node* node);
devtree_node* attach_networks(devtree_node* node);
devtree_node* add_partitions(devtree_node* node, disk_info* record);
int disk_owned_by_storage_device(devtree_node* controller, disk_info* disk, const char* name,
                                 int unit);
// Exported to other code in the agent, which may be C.
extern "C" storagevec* find_storage_by_prop(const char* name, const char* value);
const char* storage_config(const char* value);
