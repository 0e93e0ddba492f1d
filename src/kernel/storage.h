// Root identity, and the registry of storage-device handlers other code may register
// (the registry's records, samplecount and find_storage_by_prop are in the public header).
#pragma once
#include "tallydzephr1D/tallydzephr1D.h"

struct devtree_node;
struct disk_info;

devtree_node* attach_root_info(devtree_node* root);
devtree_node* attach_storage_devices(devtree_node* root);
// The kernel-device pass: each returns the node's (old) next sibling.
devtree_node* attach_disks(devtree_node* node);
devtree_node* attach_tapes(devtree_node* node);
devtree_node* attach_networks(devtree_node* node);
devtree_node* add_partitions(devtree_node* node, disk_info* record);
int disk_owned_by_storage_device(devtree_node* controller, disk_info* disk, const char* name,
                                 int unit);
const char* storage_config(const char* value);
