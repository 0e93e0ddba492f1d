// Command-layer state shared with the sampling code: the exited flag and the platform-data
// change bits that each `system` query reports and clears.
#include "control/pkgtallyd_state.h"

#include <cstring>

#include "core/devtree_subr.h"

int library_has_exited = 0;
int platform_data_changed = 0;

namespace {

// Name prefixes of the units whose changes the agent tracks, with their bit; first match wins.
struct unit_bit {
    const char* prefix;
    int bit;
};
constexpr unit_bit unit_bits[] = {
    {"dimm(", 2},
    {"cpu-unit(", 4},
    {"io-adaptor(", 8},
};

}  // namespace

devtree_node* propval_changed_zephr1(devtree_node* node) {
    if (node == nullptr || node->dt_name.empty()) return node;
    for (const unit_bit& u : unit_bits) {
        if (node->dt_name.compare(0, std::strlen(u.prefix), u.prefix) == 0) {
            platform_data_changed |= u.bit;
            break;
        }
    }
    return node;
}

void pkgtallyd_reset() {
    library_has_exited = 0;
    platform_data_changed = 0;
}
