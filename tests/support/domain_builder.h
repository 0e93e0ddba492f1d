// Writes small domain snapshots into a temporary directory for one test.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

class domain {
public:
    domain();   // a fresh empty snapshot directory
    ~domain();  // removes it (and points the host layer back at a missing root)
    domain(const domain&) = delete;
    domain& operator=(const domain&) = delete;

    const std::string& root() const { return root_; }
    // Real path of a target path inside the snapshot.
    std::string real(const std::string& target) const;

    // A file at a target path (parent directories made).
    domain& file(const std::string& target, const std::string& content);
    // A symbolic link at a target path whose text is `link_text` (kept as given).
    domain& link(const std::string& target, const std::string& link_text);
    // A device node file: `desc` is its JSON description ("kind", "open_errno", ...).
    domain& device(const std::string& target, const nlohmann::json& desc);
    // Merges `part` into the manifest (snapshot.json).
    domain& manifest(const nlohmann::json& part);
    // One sysinfo answer ("hostname", "machine", "platform", "sysname", "release",
    // "version", "architecture", "hw_serial"), or the error a request gives.
    domain& sysinfo(const std::string& key, const std::string& value);
    domain& sysinfo_fails(const std::string& key, const std::string& errno_name = "EINVAL");
    // The usual identity of the supported platform (what the demo has), with the smallest
    // kernel tree (a root node alone), since a cycle cannot run without one, and empty disk
    // and tape directories.
    domain& supported_identity();
    // The kernel device tree: `tree` is its root node in the devinfo JSON form; `extra` is
    // merged into the device description (fault switches such as "open_errno").
    domain& kernel_tree(const nlohmann::json& tree,
                        const nlohmann::json& extra = nlohmann::json::object());
    static nlohmann::json minimal_kernel_tree();
    // Merges `part` into the manifest's "processors" (id -> state, type, clock).
    domain& processors(const nlohmann::json& part);
    // Compiles `dts` with dtc and makes /dev/bootnode answer from it; `extra` is merged into
    // the device description (fault switches).
    domain& bootnode(const std::string& dts,
                     const nlohmann::json& extra = nlohmann::json::object());

    // Compiles C source `c_source` into an object file at `target` (an ELF file whose symbol
    // table holds the source's globals, as /dev/ksyms is).
    domain& elf_object(const std::string& target, const std::string& c_source);

    // Points the host layer at this snapshot.
    domain& use();

private:
    std::string root_;
    nlohmann::json manifest_ = nlohmann::json::object();
};

// While it lives, files written before count as written long ago: their times are settled,
// so a file or directory that stays the same is not read again.
struct settled_files {
    settled_files();
    ~settled_files();
    settled_files(const settled_files&) = delete;
    settled_files& operator=(const settled_files&) = delete;
};
