// Command-layer state outside the Tcl glue, so the core library and its tests can reach it.
#pragma once

struct devtree_node;

extern int library_has_exited;
extern int platform_data_changed;
devtree_node* propval_changed_zephr1(devtree_node* node);

// Tests only: the state of a freshly initialised package (not exited, no change bits).
void pkgtallyd_reset();
