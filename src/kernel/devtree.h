// The assembly of the merged tree and its refresh, and the SNMP index of device nodes (the
// driver's major number and the instance).
#pragma once
#include <string>

struct devtree_node;
struct kdevinfo;
struct prom_node;

// Tree assembly and refresh
int combine_data();
devtree_node* walk_and_copy(devtree_node* node, prom_node* pnode, devtree_node* prev);
devtree_node* copy_properties(devtree_node* node, prom_node* pnode);
devtree_node* preprocess_tree(devtree_node* node);
devtree_node* attach_iodevices(devtree_node* node);
devtree_node* tweak_soc_unit(devtree_node* node);
devtree_node* create_socmod_node(devtree_node* parent, kdevinfo* krecord, int instance);
devtree_node* tweak_socal_unit(devtree_node* node);
devtree_node* tweak_sf_unit(devtree_node* node);
devtree_node* postprocess_tree(devtree_node* node);
devtree_node* scan_newdevtree(devtree_node* root);
// Whether the last refresh found the tree as the one before it: every node with the same
// names and values in the same place, none new (removals are scan_remove's to tell).
bool refresh_found_tree_as_before();
// After a cycle cut short: frees what the refresh had replaced and forgets that tree.
void forget_refreshed_tree();

// Set by the name-table refresh of each cycle.
extern int newnodes;
extern int propname_changed;
extern int propval_changed;

// SNMP index of device nodes
struct device_snmp {
    std::string ds_name;
    int ds_major = 0;
    device_snmp* ds_next = nullptr;
};

extern device_snmp* device_SNMP_head;

int device_major_number(const char* name);
// Sets the node's "int_snmp_index" to instance + 10000 x the major number of its name.
void device_SNMP_index(devtree_node* node, int instance);

// Forgets every record and restarts the made-up numbers at 1000, so /etc/name_to_major is
// read again: the recovery after a fatal error (a repaired file counts from then on), tests.
void device_snmp_reset();
