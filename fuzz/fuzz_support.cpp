/*
 * Gives the fuzz targets one directory per process to use as a file system root. The first call of
 * scratch() creates it, write_file fills it before the library reads, and the static object's
 * destructor removes it at normal exit. A directory or file that cannot be made ends the process,
 * so no input runs against stale files.
 */
#include "fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "control/diag.h"

namespace fs = std::filesystem;

// The agent's log: the targets look for crashes, not for reports.
extern "C" void ddlPrintf(const char*, const char*, ...) {}

namespace fuzz {

namespace {

struct scratch_dir {
    std::string path;
    scratch_dir() {
        // mkdtemp replaces the X characters in place, so templ holds the real name afterwards.
        std::string templ = (fs::temp_directory_path() / "tallyd-fuzz-XXXXXX").string();
        if (!::mkdtemp(templ.data())) std::abort();
        path = templ;
    }
    ~scratch_dir() {
        // With an error code, remove_all reports failure without throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

const std::string& scratch() {
    static scratch_dir dir;
    return dir.path;
}

void write_file(const std::string& path, const void* data, std::size_t size) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    // Checked after close, because buffered bytes may fail only when flushed.
    if (!out) std::abort();
}

void write_file(const std::string& path, const std::string& text) {
    write_file(path, text.data(), text.size());
}

void empty_dir(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

std::string supported_manifest() {
    return R"({"sysinfo": {"hostname": "fuzz-domain", "machine": "zephr1",
  "platform": "QRVX,Corvane-Frame-9000", "sysname": "UNIX_SV", "release": "5.8",
  "version": "Generic_fuzz", "architecture": "zarv9", "hw_serial": "2170000009"},
 "time": 1767225600}
)";
}

}  // namespace fuzz
