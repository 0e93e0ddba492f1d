// The platform vector: the platform's operations in their fixed slot order.
#pragma once

// A table of function pointers through which the sampling cycle reaches platform code without
// naming it. machine_config points machv at machinevec and gives up with a fatal error when
// match_platform returns 0; sample then calls the platform's steps through machv.
struct devtree_node;
struct prom_node;

// machinevec is filled with designated initializers, which C++ requires in declaration order, so a
// slot moved here must move there too.
struct machvec {
    int (*match_platform)(const char* name);                                  // 0
    int (*set_platform)(int value);                                           // 1
    int (*init_platform)(int value);                                          // 2
    devtree_node* (*copy_properties)(devtree_node* dnode, prom_node* pnode);  // 3
    devtree_node* (*assign_instances)(devtree_node* root, int flag);          // 4
    devtree_node* (*find_failed_parts)(devtree_node* root);                   // 5
    devtree_node* (*attach_root_info)(devtree_node* root);                    // 6
    int (*get_numslots)();                                                    // 7
    int (*process_pti)(int value);                                            // 8
    devtree_node* (*preprocess_tree)(devtree_node* root);                     // 9
    devtree_node* (*postprocess_tree)(devtree_node* root);                    // 10
    prom_node* (*walk_prom_tree)(prom_node* parent, int id, int depth);       // 11
    prom_node* (*show_props)(prom_node* node, int indent);                    // 12
    devtree_node* (*attach_memory_groups)(devtree_node* mem, prom_node* pn);  // 13
    int (*after_kdevinfo)(int value);                                         // 14 (empty here)
    int (*set_board_types)(int value);                                        // 15
    devtree_node* (*attach_pvdata)(devtree_node* node);                       // 16
    void* (*storage_port_lookup)(void* arg);                                  // 17 (empty here)
    // A non-zero answer makes sample free the firmware data and read it again before do_kdevinfo
    // runs.
    int (*prom_changed)(devtree_node* root);                                  // 18
};

extern machvec machinevec;
// Null until machine_config has run, and again after cycle_reset, so no slot can be called through
// it before then.
extern machvec* machv;
