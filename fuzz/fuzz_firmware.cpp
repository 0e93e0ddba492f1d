// The firmware tree with its POST record, through a whole first sampling cycle: the input
// is the compiled tree (DTB) that the firmware property device answers from.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "control/cr.h"
#include "control/diag.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "library_reset.h"
#include "output/cache.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz::scratch();
    fuzz::write_file(root + "/snapshot.json", fuzz::supported_manifest());
    // Never the busy switch: its retry has no end by design.
    fuzz::write_file(root + "/dev/bootnode", R"({"kind": "bootnode", "dtb": "bootnode.dtb"})");
    // The smallest kernel tree: the cycle takes its snapshot before it builds the tree.
    fuzz::write_file(root + "/devices/pseudo/devinfo@0:devinfo",
                     R"({"kind": "devinfo", "tree": {"name": "QRVX,Corvane-Frame-9000",
                         "driver": "root", "instance": 0}})");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& root = fuzz::scratch();
    fuzz::write_file(root + "/dev/bootnode.dtb", data, size);
    reset_library();
    host::set_root(root);
    try {
        free_list_node();
        do_main(0);
    } catch (const fatal_error&) {
    } catch (const std::bad_alloc&) {
    }
    reset_library();
    return 0;
}
