/*
 * Builds a fake target file system under a fresh temporary directory and points the host layer at
 * it. Builder calls write their files, links and compiled objects below root_ at once and return
 * the domain, so they can be chained. manifest_ keeps the merged manifest in memory, and a change
 * to it rewrites the whole snapshot.json. Device nodes are plain files of JSON text; the bootnode
 * and ELF builders run external compilers for their data. use() has to be called before host calls
 * are meant to see this tree.
 */
#include "domain_builder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "host/snapshot.h"
#include "host/host.h"

namespace fs = std::filesystem;

namespace {

// The XXXXXX in the pattern is replaced in place, so the returned path is unique and already
// exists. With suffix_len 0 it is a directory; otherwise it is an empty file whose last suffix_len
// characters are kept, as 4 keeps ".dts".
std::string make_temp(const std::string& pattern, int suffix_len = 0) {
    std::string templ = (fs::temp_directory_path() / pattern).string();
    if (suffix_len) {
        int fd = ::mkstemps(templ.data(), suffix_len);
        if (fd < 0) throw std::runtime_error("mkstemps " + templ);
        ::close(fd);
    } else if (!::mkdtemp(templ.data())) {
        throw std::runtime_error("mkdtemp " + templ);
    }
    return templ;
}

void write_text(const std::string& real, const std::string& content) {
    fs::create_directories(fs::path(real).parent_path());
    std::ofstream out(real, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a write that fails only at the end still shows in the stream
    // state tested next.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + real);
}

// Inside single quotes the shell takes all but the quote itself literally, so a quote is written
// as close, escaped quote, reopen: a'b becomes 'a'\''b'.
std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a compiler command over a temporary source, which is removed afterwards; its output
// becomes the error when it fails.
void run_compiler(const std::string& cmd, const std::string& source, const char* what) {
    std::string output;
    // Stays -1 when popen fails, so a command that never started also counts as failed, with no
    // output to show.
    int status = -1;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
        status = ::pclose(p);
    }
    // The error_code form keeps a failed removal from throwing and hiding the compiler's own
    // result.
    std::error_code ec;
    fs::remove(source, ec);
    if (status != 0) throw std::runtime_error(std::string(what) + " failed: " + output);
}

}  // namespace

domain::domain() : root_(make_temp("tallyd-domain-XXXXXX")) {}

domain::~domain() {
    // The host root is global and outlives this object, so it is moved away before the directory
    // it names is deleted.
    host::set_root("/nonexistent-root");
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string domain::real(const std::string& target) const {
    // "dev/x" and "/dev/x" both give root_/dev/x, and an empty target gives root_ with a slash.
    return target.empty() || target[0] != '/' ? root_ + "/" + target : root_ + target;
}

domain& domain::file(const std::string& target, const std::string& content) {
    if (target != "/snapshot.json") {
        write_text(real(target), content);
        return *this;
    }
    // The manifest is known by its file's identity and times, and file times come from a
    // coarse clock: a new file renamed over the old one is always another file.
    std::string at = real(target);
    write_text(at + ".new", content);
    fs::rename(at + ".new", at);
    return *this;
}

domain& domain::link(const std::string& target, const std::string& link_text) {
    std::string at = real(target);
    fs::create_directories(fs::path(at).parent_path());
    std::error_code ec;
    // create_symlink fails on an existing name, so an old entry goes first; a missing one is no
    // error here.
    fs::remove(at, ec);
    fs::create_symlink(link_text, at);
    return *this;
}

domain& domain::device(const std::string& target, const nlohmann::json& desc) {
    return file(target, desc.dump(2) + "\n");
}

domain& domain::manifest(const nlohmann::json& part) {
    // A merge patch joins objects key by key, so earlier sysinfo answers survive a new one, and a
    // null value deletes its key.
    manifest_.merge_patch(part);
    return file("/snapshot.json", manifest_.dump(2) + "\n");
}

domain& domain::sysinfo(const std::string& key, const std::string& value) {
    return manifest({{"sysinfo", {{key, value}}}});
}

domain& domain::sysinfo_fails(const std::string& key, const std::string& errno_name) {
    // The answer becomes an object holding the errno name instead of a string; a later sysinfo()
    // for the same key replaces it again.
    return manifest({{"sysinfo", {{key, {{"errno", errno_name}}}}}});
}

domain& domain::supported_identity() {
    // Every cycle lists the disk and tape directories: empty ones are a domain without any.
    fs::create_directories(real("/dev/rdsk"));
    fs::create_directories(real("/dev/rmt"));
    return manifest({{"sysinfo",
                      {{"hostname", "demo-domain-a"},
                       {"machine", "zephr1"},
                       {"platform", "QRVX,Corvane-Frame-9000"},
                       {"sysname", "UNIX_SV"},
                       {"release", "5.8"},
                       {"version", "Generic_demo"},
                       {"architecture", "zarv9"},
                       {"hw_serial", "2170000001"}}},
                     {"time", 1767225600}})
        .kernel_tree(minimal_kernel_tree());
}

nlohmann::json domain::minimal_kernel_tree() {
    return {{"name", "QRVX,Corvane-Frame-9000"}, {"driver", "root"}, {"instance", 0}};
}

domain& domain::kernel_tree(const nlohmann::json& tree, const nlohmann::json& extra) {
    nlohmann::json desc = {{"kind", "devinfo"}, {"tree", tree}};
    // Merged last, so extra can also override the kind or the tree.
    desc.merge_patch(extra);
    return device("/devices/pseudo/devinfo@0:devinfo", desc);
}

domain& domain::processors(const nlohmann::json& part) { return manifest({{"processors", part}}); }

domain& domain::bootnode(const std::string& dts, const nlohmann::json& extra) {
    std::string source = make_temp("tallyd-dts-XXXXXX.dts", 4);
    write_text(source, dts);
    fs::create_directories(real("/dev"));
    std::string cmd = std::string(TALLYD_DTC) + " -q -E no-name_properties -I dts -O dtb -o " +
                      shell_quoted(real("/dev/bootnode.dtb")) + " " + shell_quoted(source) +
                      " 2>&1";
    // A failed compile throws here, before the device description that refers to the blob is
    // written.
    run_compiler(cmd, source, "dtc");
    nlohmann::json desc = {{"kind", "bootnode"}, {"dtb", "bootnode.dtb"}};
    desc.merge_patch(extra);
    return device("/dev/bootnode", desc);
}

domain& domain::elf_object(const std::string& target, const std::string& c_source) {
    std::string source = make_temp("tallyd-elf-XXXXXX.c", 2);
    write_text(source, c_source);
    fs::create_directories(fs::path(real(target)).parent_path());
    std::string cmd = std::string(TALLYD_CC) + " -c -o " + shell_quoted(real(target)) + " " +
                      shell_quoted(source) + " 2>&1";
    run_compiler(cmd, source, "cc");
    return *this;
}

domain& domain::use() {
    host::set_root(root_);
    return *this;
}

settled_files::settled_files() { host::detail::advance_file_clock(10000000000LL); }
settled_files::~settled_files() { host::detail::advance_file_clock(0); }
