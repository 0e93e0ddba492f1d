// Internals shared by the snapshot backend's files (not for the rest of the library).
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/host.h"
#include "host/net.h"

namespace host::detail {

// The absolute target path of `path` (relative paths are taken from the host layer's own
// working directory). False with errno when the working directory is gone.
bool absolute(const char* path, std::string& out);
// Opens an absolute target path inside the root (openat2, RESOLVE_IN_ROOT; where the kernel
// lacks openat2 or a filter refuses it, the same rules in user space). -1 with errno.
// `also` adds resolve flags of openat2 (RESOLVE_NO_SYMLINKS); in user space such a lookup
// fails with EINVAL, and the caller asks again without them.
int resolve(const std::string& target, int flags, int mode = 0, std::uint64_t also = 0);
// Tests only: resolve in user space (true) or through the kernel again (false). Pointing
// the layer at another root keeps the choice.
void use_user_resolver(bool on);
bool using_user_resolver();
// The target path of an open descriptor inside the root, from its real path.
std::optional<std::string> target_of_fd(int fd);
// Opens an absolute target path for reading as open(2) would, but only what is really a
// regular file (at most host::file_size_limit bytes, else EFBIG) or a directory: anything
// else fails with EIO without being opened, so no FIFO can make the layer wait. -1 with errno.
int open_regular(const std::string& target, int flags);
// Reads a whole descriptor from offset 0, at most host::file_size_limit bytes (EFBIG
// beyond). False with errno.
bool read_all(int fd, std::string& out);

// Notes one host operation for record_io (nothing when recording is off).
void note_io(io_op::kind_t kind, int fd, const std::string& target, std::size_t bytes = 0);
bool recording_io();

// The parsed manifest (snapshot.json) of the current root, read again when another file or
// one of another size or time is there (once per cycle within a cycle_scope); null
// when it is missing or not a JSON object.
const nlohmann::json* manifest();

// Error number of a name such as "EINVAL"; 0 when unknown.
int errno_by_name(const std::string& name);

// The error a directory fault switch of the manifest gives `operation` ("opendir",
// "closedir", "fchdir") on the directory at target path `dir`; 0 when none.
int directory_fault(const std::string& dir, const char* operation);

// A parsed device description. Never changed once parsed: the store that keeps it from one
// cycle to the next and every device made from it share one copy.
using description_ptr = std::shared_ptr<const nlohmann::json>;

// The description of a device node file, when the file open for reading at `fd` is a
// regular file that holds one (a JSON object with a "kind" text member). `st` is the file's
// status, taken from the O_PATH descriptor `fd` was reopened from: the same file.
std::optional<nlohmann::json> device_description(int fd, const struct ::stat& st);

// Tests only: the clock that tells a description settled reads `ns` ahead of the real one,
// as if time had passed since the files were written (0 puts it back).
void advance_file_clock(long long ns);

// An open device: the parsed description and the state its requests keep.
class device {
public:
    explicit device(description_ptr desc) : desc_(std::move(desc)) {}
    virtual ~device() = default;
    device(const device&) = delete;
    device& operator=(const device&) = delete;
    const nlohmann::json& description() const { return *desc_; }
    const description_ptr& shared_description() const { return desc_; }
    // True when requests change nothing in the device: one device then serves every open of
    // an unchanged description.
    virtual bool shareable() const { return false; }
    // Requests the kind does not know fail with ENOTTY.
    virtual int ioctl(int request, void* arg);
    // Kinds that are not STREAMS devices fail with ENOSTR.
    virtual int putmsg(const strbuf* ctl, const strbuf* data, int flags);
    virtual int getmsg(strbuf* ctl, strbuf* data, int* flagsp);
    // What poll watches for this device: a descriptor of its own, or -1 for the open file
    // itself; and events that are there without waiting (0 for none).
    virtual int poll_fd() const { return -1; }
    virtual short ready_now() const { return 0; }

private:
    description_ptr desc_;
};

// Makes the device for a description; `dir` is the target directory holding the device file
// (relative file members are taken from there). Null with errno when the description or
// what it refers to is unusable.
std::unique_ptr<device> make_device(const description_ptr& desc, const std::string& dir);
std::unique_ptr<device> make_bootnode(const description_ptr& desc, const std::string& dir);
std::unique_ptr<device> make_disk(const description_ptr& desc);
std::unique_ptr<device> make_tape(const description_ptr& desc);
std::unique_ptr<device> make_dlpi(const description_ptr& desc, const std::string& dir);

// The device behind an open descriptor; null with EBADF (not open here) or ENOSTR (a plain
// file or directory).
device* device_of(int fd);
// Hands a descriptor the host layer made itself (a socket) to the open-file table, so that
// ioctl, close and the rest find it. Returns fd.
int track_device(int fd, std::unique_ptr<device> dev);
std::unique_ptr<device> make_devinfo(const description_ptr& desc, const std::string& dir);

}  // namespace host::detail
