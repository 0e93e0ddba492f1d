// The sampling cycle, its change counters and the command-layer state.
#pragma once
#include <string>

struct devtree_node;

// Command layer
extern int library_has_exited;
extern int platform_data_changed;
devtree_node* propval_changed_zephr1(devtree_node* node);

// Sampling cycle
extern std::string hostname;     // empty: unset
extern std::string machinetype;  // empty: unset
extern int number_model_changed;
extern int number_config_changed;
extern int node_removed;
extern int first_call;
extern int first_cycle;

// Set by the name-table refresh of each cycle.
extern int newnodes;
extern int propname_changed;
extern int propval_changed;

int do_main(int x);
int server_init(int x);
int machine_config(int x);
int sample(int x);
int scan_remove(int x);
int find_if_changes(int x);
int get_prom_changed_value(int* out, int selector);
// Recovery for a library that has exited: releases what the cycle cut short by the fatal
// error had built (its merged tree, the kernel copy, the firmware device and a partial
// firmware read), so the next cycle samples cleanly. Called by the package init.
int release_interrupted_cycle(int x);

// Tree assembly and refresh
int combine_data();
devtree_node* walk_and_copy(devtree_node* node, struct prom_node* pnode, devtree_node* prev);
devtree_node* copy_properties(devtree_node* node, struct prom_node* pnode);
devtree_node* preprocess_tree(devtree_node* node);
devtree_node* attach_iodevices(devtree_node* node);
devtree_node* tweak_soc_unit(devtree_node* node);
devtree_node* create_socmod_node(devtree_node* parent, struct kdevinfo* krecord, int instance);
devtree_node* tweak_socal_unit(devtree_node* node);
devtree_node* tweak_sf_unit(devtree_node* node);
devtree_node* postprocess_tree(devtree_node* node);
devtree_node* scan_newdevtree(devtree_node* root);
devtree_node* update_nametable(devtree_node* node);

// Tests only: back to the state of a freshly loaded library.
void cycle_reset();

// A sysinfo answer as text (the buffer grows past `size` when the answer is longer).
// Returns the request's result; `out` holds the text when it is above 0.
long sysinfo_text(int command, long size, std::string& out);
