// The command face: argument lists for the four Tcl commands, one command per input line
// (words separated by single blanks; the first word picks the command). The two file
// arguments of tallyd_pvlv_tree are mapped to names inside a fresh scratch directory, so
// nothing outside it is ever written or deleted; that directory holds a subdirectory and a
// symbolic link for the command to meet. The library reads the demo domain.
#include <tcl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "control/cr.h"
#include "control/pkgtallyd_state.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "library_reset.h"

extern "C" int Tallydzephr1d_Init(Tcl_Interp* interp);

namespace {

Tcl_Interp* interp = nullptr;
const char* const commands[] = {"tallyd", "tallyd_errdev_add", "tallyd_errdev_clear",
                                "tallyd_pvlv_tree"};

std::string tree_dir() { return fuzz::scratch() + "/tree"; }

// Any text becomes a plain name inside the scratch directory.
std::string scratch_path(const std::string& arg) {
    std::string name;
    for (char c : arg)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-')
            name += c;
    if (name.empty() || name == "." || name == "..") name = "x";
    return tree_dir() + "/" + name.substr(0, 64);
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    for (;;) {
        std::size_t blank = line.find(' ', at);
        words.push_back(line.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
        if (blank == std::string::npos || words.size() == 64) return words;
        at = blank + 1;
    }
}

void run(std::vector<std::string> words) {
    const char* name = commands[0];
    bool named = false;
    for (const char* c : commands)
        if (words[0] == c) name = c, named = true;
    if (!named) name = commands[static_cast<unsigned char>(words[0].empty() ? 0 : words[0][0]) % 4];
    words[0] = name;
    if (words[0] == "tallyd_pvlv_tree")
        for (std::size_t i = 1; i < words.size() && i <= 2; ++i) words[i] = scratch_path(words[i]);
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    Tcl_CmdInfo info;
    if (!Tcl_GetCommandInfo(interp, name, &info) || info.proc == nullptr) abort();
    info.proc(info.clientData, interp, static_cast<int>(words.size()), argv.data());
    Tcl_ResetResult(interp);
    // An agent initialises the package again when it has exited.
    if (library_has_exited) Tallydzephr1d_Init(interp);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    Tcl_FindExecutable((*argv)[0]);
    interp = Tcl_CreateInterp();
    if (Tallydzephr1d_Init(interp) != TCL_OK) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    fuzz::empty_dir(fuzz::scratch());
    fs::create_directories(tree_dir() + "/d");
    fs::create_symlink("d/target", tree_dir() + "/l");
    fuzz::write_file(tree_dir() + "/f", "an existing tree file\n");
    reset_library();
    host::set_root(TALLYD_DEMO_DIR);
    Tallydzephr1d_Init(interp);

    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    for (int lines = 0; at <= text.size() && lines < 64; ++lines) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty()) run(split(line));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    reset_library();
    return 0;
}
