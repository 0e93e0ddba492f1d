// Reconfiguration detection: a board added to or removed from the running domain changes the
// modification time of its slot's attachment point, so the firmware tree is read again only
// when one of those times moved.
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "host/host.h"
#include "platform/zephr1.h"

namespace {

constexpr const char* SLOT_PREFIX = "/devices/pseudo/dr@0:slot";

// The slot file being examined.
std::string devname;
// Last modification time seen per slot (whole seconds); a vanished file keeps its time.
std::time_t slot_times[MAX_SYSBDS] = {};
int first_check = 1;

}  // namespace

int prom_changed_zephr1(devtree_node* root) {
    (void)root;
    int changed = 0;
    for (int i = 0; i < MAX_SYSBDS; ++i) {
        devname = SLOT_PREFIX + std::to_string(i);
        struct ::stat sb;
        if (host::stat(devname.c_str(), &sb) != 0) continue;
        if (sb.st_mtime != slot_times[i]) {
            changed = 1;
            slot_times[i] = sb.st_mtime;
        }
    }
    // The first cycle reads the firmware anyway: this call only learns the times.
    if (first_check) {
        first_check = 0;
        changed = 0;
    }
    return changed;
}

void dr_zephr1_reset() {
    devname.clear();
    for (std::time_t& t : slot_times) t = 0;
    first_check = 1;
}
