// This platform's vector. Slots whose operations this reader does not have stay empty;
// the generic code calls an empty-capable slot only when it is filled.
#include "control/machines.h"

#include "kernel/pti.h"
#include "platform/zephr1.h"

machvec machinevec = {
    .match_platform = match_platform_zephr1,
    .set_platform = set_platform_zephr1,
    .init_platform = init_platform_zephr1,
    .copy_properties = copy_properties_zephr1,
    .assign_instances = assign_instances_zephr1,
    .find_failed_parts = find_failed_parts_zephr1,
    .attach_root_info = attach_root_info_zephr1,
    .get_numslots = get_numslots_zephr1,
    .process_pti = process_pti_zephr1,
    .preprocess_tree = preprocess_tree_zephr1,
    .postprocess_tree = postprocess_tree_zephr1,
    .walk_prom_tree = walk_prom_tree_zephr1,
    .show_props = show_props_zephr1,
    .attach_memory_groups = attach_memory_groups_zephr1,
    .after_kdevinfo = nullptr,
    .set_board_types = set_board_types_zephr1,
    .attach_pvdata = attach_pvdata_zephr1,
    .storage_port_lookup = nullptr,
    .prom_changed = prom_changed_zephr1,
};

machvec* machv = nullptr;
