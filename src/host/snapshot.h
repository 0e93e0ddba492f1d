// Internals shared by the snapshot backend's files (not for the rest of the library).
#pragma once
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace host::detail {

// The absolute target path of `path` (relative paths are taken from the host layer's own
// working directory). False with errno when the working directory is gone.
bool absolute(const char* path, std::string& out);
// Opens an absolute target path inside the root (openat2, RESOLVE_IN_ROOT). -1 with errno.
int resolve(const std::string& target, int flags, int mode = 0);
// The target path of an open descriptor inside the root, from its real path.
std::optional<std::string> target_of_fd(int fd);
// Reads a whole descriptor from offset 0. False with errno.
bool read_all(int fd, std::string& out);

// The parsed manifest (snapshot.json) of the current root, reread when it changed; null
// when it is missing or not a JSON object.
const nlohmann::json* manifest();

// Error number of a name such as "EINVAL"; 0 when unknown.
int errno_by_name(const std::string& name);

// The error a directory fault switch of the manifest gives `operation` ("opendir",
// "closedir", "fchdir") on the directory at target path `dir`; 0 when none.
int directory_fault(const std::string& dir, const char* operation);

// The description of a device node file, when the regular file open for reading at `fd`
// is one (a JSON object with a "kind" text member).
std::optional<nlohmann::json> device_description(int fd, const struct ::stat& st);

// An open device: the parsed description and the state its requests keep.
class device {
public:
    explicit device(nlohmann::json desc) : desc_(std::move(desc)) {}
    virtual ~device() = default;
    device(const device&) = delete;
    device& operator=(const device&) = delete;
    const nlohmann::json& description() const { return desc_; }
    // Requests the kind does not know fail with ENOTTY.
    virtual int ioctl(int request, void* arg);

private:
    nlohmann::json desc_;
};

// Makes the device for a description; `dir` is the target directory holding the device file
// (relative file members are taken from there). Null with errno when the description or
// what it refers to is unusable.
std::unique_ptr<device> make_device(const nlohmann::json& desc, const std::string& dir);
std::unique_ptr<device> make_bootnode(const nlohmann::json& desc, const std::string& dir);
std::unique_ptr<device> make_disk(const nlohmann::json& desc);
std::unique_ptr<device> make_tape(const nlohmann::json& desc);
std::unique_ptr<device> make_devinfo(const nlohmann::json& desc, const std::string& dir);

}  // namespace host::detail
