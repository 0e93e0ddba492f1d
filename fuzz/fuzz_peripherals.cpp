// Disk, CD-ROM, tape and network discovery over the demo domain: the input replaces the
// interface list, /etc/hosts, the two data-link devices and the disk and tape device files,
// and two sampling cycles run over it, each followed by the peripheral tables, as an agent
// queries. The input is sections separated by lines "----" (see kFiles); a missing section
// keeps the demo's file. A driver that never answers would make every run wait a timeout:
// "no_answer" is taken out of the data-link descriptions. Besides crashes and leaks, it
// checks that the second cycle, over unchanged files, makes no new interface record.
#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/cr.h"
#include "control/pkgtallyd_state.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "library_reset.h"
#include "peripherals/networks.h"

extern "C" int Tallydzephr1d_Init(Tcl_Interp* interp);

namespace {

namespace fs = std::filesystem;

#define check(ok)  \
    ((ok) ? void() \
          : (std::fprintf(stderr, "check failed: %s, line %d\n", #ok, __LINE__), std::abort()))

// What each section of the input replaces, in order. The first is a JSON object whose
// "interfaces", "interface_errors" and "volmgt" members go into the demo's manifest.
const char* const kFiles[] = {
    "/snapshot.json",
    "/etc/hosts",
    "/dev/hme",   // style 2
    "/dev/qfe0",  // style 1
    "/devices/pci@20,4000/QRVX,glm@1/sd@0,0:c,raw",  // a disk (/dev/rdsk/c0t0d0s2)
    "/devices/pci@20,4000/QRVX,glm@1/sd@6,0:c,raw",  // the CD-ROM (volmgt names it)
    "/devices/sbus@21,0/esp@0,800000/st@4,0:bn",     // a tape (/dev/rmt/0bn)
    "/devices/sbus@21,0/esp@0,800000/st@5,0:bn",     // another (/dev/rmt/1bn)
};
constexpr std::size_t kSections = sizeof kFiles / sizeof kFiles[0];

Tcl_Interp* interp = nullptr;
std::string root;
std::vector<std::string> originals;  // the demo's files, for the sections not given

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> sections(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (out.size() < kSections) {
        std::size_t sep = text.find("\n----\n", at);
        out.push_back(text.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
        if (sep == std::string::npos) break;
        at = sep + 6;
    }
    return out;
}

bool drop_no_answer(nlohmann::json& v) {
    bool dropped = false;
    if (v.is_object()) dropped = v.erase("no_answer") > 0;
    if (v.is_structured())
        for (auto& member : v) dropped = drop_no_answer(member) || dropped;
    return dropped;
}

std::string manifest_with(const std::string& section) {
    nlohmann::json manifest = nlohmann::json::parse(originals[0]);
    nlohmann::json given = nlohmann::json::parse(section, nullptr, false);
    if (given.is_object())
        for (const char* key : {"interfaces", "interface_errors", "volmgt"})
            if (auto it = given.find(key); it != given.end()) manifest[key] = *it;
    return manifest.dump();
}

void eval(const char* script) {
    Tcl_Eval(interp, script);
    Tcl_ResetResult(interp);
    if (library_has_exited) Tallydzephr1d_Init(interp);  // as an agent does
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    Tcl_FindExecutable((*argv)[0]);
    root = fuzz::scratch() + "/domain";
    fs::copy(TALLYD_DEMO_DIR, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const char* f : kFiles) originals.push_back(read_whole(root + f));
    interp = Tcl_CreateInterp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> given =
        sections(std::string(reinterpret_cast<const char*>(data), size));
    for (std::size_t i = 0; i < kSections; ++i) {
        std::string text = i < given.size() ? given[i] : originals[i];
        if (i == 0) text = manifest_with(i < given.size() ? given[0] : "");
        if (i == 2 || i == 3) {
            nlohmann::json desc = nlohmann::json::parse(text, nullptr, false);
            if (!desc.is_discarded() && drop_no_answer(desc)) text = desc.dump();
        }
        fuzz::write_file(root + kFiles[i], text);
    }
    reset_library();
    host::set_root(root);
    Tallydzephr1d_Init(interp);
    std::int32_t records = -1;
    bool whole = true;
    for (int cycle = 0; cycle < 2; ++cycle) {
        Tcl_Eval(interp, "tallyd system 0");
        whole = whole && !library_has_exited;
        Tcl_ResetResult(interp);
        if (library_has_exited) Tallydzephr1d_Init(interp);
        eval("tallyd disk 1 name instance");
        eval("tallyd tape 1");
        eval("tallyd network 1 name symbol inet ether");
        if (cycle == 0) records = networkcnt;
    }
    if (whole) check(networkcnt == records);
    reset_library();
    return 0;
}
