// The manifest (snapshot.json): every sysinfo request with buffers of several sizes, the
// pinned clock, and the host identification of the first query.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "library_reset.h"

// Each input becomes the whole manifest, and state is dropped on both sides of the run, so what
// one input leaves in the library cannot change the result of the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& root = fuzz::scratch();
    fuzz::write_file(root + "/snapshot.json", data, size);
    reset_library();
    host::set_root(root);
    const int requests[] = {host::SI_SYSNAME, host::SI_HOSTNAME,     host::SI_RELEASE,
                            host::SI_VERSION, host::SI_MACHINE,      host::SI_ARCHITECTURE,
                            host::SI_HW_SERIAL, host::SI_PLATFORM, 0, 512};
    std::vector<char> buf(300);
    for (int r : requests) {
        // Size 0 goes with a null pointer. The largest size equals the length of buf, so a larger
        // one needs a larger buf.
        for (long n : {0L, 1L, 8L, 300L}) host::sysinfo(r, n ? buf.data() : nullptr, n);
        std::string text;
        sysinfo_text(r, 2, text);
    }
    host::time(nullptr);
    // These two exceptions are accepted outcomes for a bad manifest; another type would escape and
    // end the run as a crash.
    try {
        server_init(0);
    } catch (const fatal_error&) {
    } catch (const std::bad_alloc&) {
    }
    reset_library();
    return 0;
}
