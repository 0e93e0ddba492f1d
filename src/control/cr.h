// The sampling cycle and its change counters.
#pragma once
#include <string>

struct devtree_node;

// Sampling cycle
extern std::string hostname;     // empty: unset
extern std::string machinetype;  // empty: unset
extern int number_model_changed;
extern int number_config_changed;
extern int node_removed;
extern int first_call;
extern int first_cycle;

int do_main(int x);
int server_init(int x);
int machine_config(int x);
int sample(int x);
// The refresh of the name table with the cycle's tree, the removal of vanished nodes, the
// counters, then the cache: shown again when the tree is the one it was made from, made
// anew otherwise.
devtree_node* refresh_and_cache(devtree_node* root);
int scan_remove(int x);
int find_if_changes(int x);
int get_prom_changed_value(int* out, int selector);
// Recovery for a library that has exited: releases what the cycle cut short by the fatal
// error had built (its merged tree, the kernel copy, the firmware device and a partial
// firmware read), so the next cycle samples cleanly. Called by the package init.
int release_interrupted_cycle(int x);

// Tests only: back to the state of a freshly loaded library.
void cycle_reset();

// A sysinfo answer as text (the buffer grows past `size` when the answer is longer).
// Returns the request's result; `out` holds the text when it is above 0.
long sysinfo_text(int command, long size, std::string& out);
