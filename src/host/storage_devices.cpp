// Disk and tape device node files, volume management's symbolic names, record locks and the
// directory fault switches: what the disk and tape discovery asks of the host.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/snapshot.h"

namespace host::detail {

namespace {

// Integer member `key` of `obj` within [lo, hi]; a missing member keeps `out`. False when
// present but not such an integer.
template <typename T>
bool read_int(const nlohmann::json& obj, const char* key, long long lo, long long hi, T& out) {
    // Callers zero the target first, so a missing member reads as 0, and a refused value leaves
    // `out` untouched.
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    // Checks the JSON type, not the value: 5 passes, while 5.0, "5" and null are refused.
    if (!it->is_number_integer()) return false;
    long long v = it->get<long long>();
    if (v < lo || v > hi) return false;
    out = static_cast<T>(v);
    return true;
}

// Text member `key` copied into a fixed name field of `size` bytes: it may fill the field
// (then it has no NUL, as on the target) but not exceed it.
bool read_name(const nlohmann::json& obj, const char* key, char* field, std::size_t size) {
    // Cleared before the lookup, so a missing member leaves only NULs and a shorter text is padded
    // with them.
    std::memset(field, 0, size);
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_string()) return false;
    const std::string& text = it->get_ref<const std::string&>();
    // Text of exactly `size` bytes passes. An embedded NUL is refused, since a reader stopping at
    // the first NUL would see a shorter name.
    if (text.size() > size || text.find('\0') != std::string::npos) return false;
    std::memcpy(field, text.data(), text.size());
    return true;
}

int fail(int e) {
    errno = e;
    return -1;
}

class disk final : public device {
public:
    disk(description_ptr desc, bool has_info, const dk_cinfo& info)
        : device(std::move(desc)), has_info_(has_info), info_(info) {}

    // The answer is fixed at construction and ioctl only reads it, so one object can serve many
    // opens. A request that stored something here would break that.
    bool shareable() const override { return true; }

    int ioctl(int request, void* arg) override {
        if (request != DKIOCINFO) return fail(ENOTTY);
        if (!has_info_) return fail(ENOTTY);  // a node that is no disk slice
        // Only null is caught: `arg` must point to room for a whole dk_cinfo, as the request
        // carries no size.
        if (!arg) return fail(EFAULT);
        std::memcpy(arg, &info_, sizeof info_);
        return 0;
    }

private:
    bool has_info_;
    dk_cinfo info_;
};

// Holds two independent answers, status and drive type, each with its own flag. A known request
// without its answer fails with EIO, so it can be told from an unknown one, which gets ENOTTY.
class tape final : public device {
public:
    tape(description_ptr desc, bool has_status, const mtget& status, bool has_name,
         const mtdrivetype& type)
        : device(std::move(desc)),
          has_status_(has_status),
          status_(status),
          has_name_(has_name),
          type_(type) {}

    bool shareable() const override { return true; }

    int ioctl(int request, void* arg) override {
        if (request == MTIOCGET) {
            if (!has_status_) return fail(EIO);
            if (!arg) return fail(EFAULT);
            std::memcpy(arg, &status_, sizeof status_);
            return 0;
        }
        if (request == MTIOCGETDRIVETYPE) {
            if (!has_name_) return fail(EIO);
            auto* req = static_cast<mtdrivetype_request*>(arg);
            if (!req || !req->mtdtp) return fail(EFAULT);
            // Bounds the copy to the stored struct. A smaller size gets only the leading bytes,
            // and 0 succeeds without copying anything.
            if (req->size < 0 || static_cast<std::size_t>(req->size) > sizeof type_)
                return fail(EINVAL);
            std::memcpy(req->mtdtp, &type_, static_cast<std::size_t>(req->size));
            return 0;
        }
        return fail(ENOTTY);
    }

private:
    bool has_status_;
    mtget status_;
    bool has_name_;
    mtdrivetype type_;
};

}  // namespace

std::unique_ptr<device> make_disk(const description_ptr& shared) {
    const nlohmann::json& desc = *shared;
    dk_cinfo info{};
    auto it = desc.find("dkinfo");
    bool has = it != desc.end();
    // The chain stops at the first bad member and the whole description is then refused: a "ctype"
    // of 65536 fails with EIO instead of being cut to 0. An empty "dkinfo" object is accepted and
    // answers with zeros, unlike a missing one, which makes ioctl fail.
    bool ok = !has || (it->is_object() && read_name(*it, "cname", info.dki_cname, DK_DEVLEN) &&
                       read_int(*it, "ctype", 0, 0xffff, info.dki_ctype) &&
                       read_int(*it, "cnum", 0, 0xffff, info.dki_cnum) &&
                       read_int(*it, "addr", 0, 0xffffffffLL, info.dki_addr) &&
                       read_int(*it, "space", 0, 0xffffffffLL, info.dki_space) &&
                       read_name(*it, "dname", info.dki_dname, DK_DEVLEN) &&
                       read_int(*it, "unit", 0, 0xffffffffLL, info.dki_unit));
    if (!ok) {
        errno = EIO;
        return nullptr;
    }
    return std::make_unique<disk>(shared, has, info);
}

std::unique_ptr<device> make_tape(const description_ptr& shared) {
    const nlohmann::json& desc = *shared;
    mtget status{};
    mtdrivetype type{};
    auto st = desc.find("mtget");
    bool has_status = st != desc.end();
    bool ok = !has_status ||
              (st->is_object() && read_int(*st, "type", SHRT_MIN, SHRT_MAX, status.mt_type) &&
               read_int(*st, "flags", 0, 0xffff, status.mt_flags));
    auto name = desc.find("drive_name");
    bool has_name = name != desc.end();
    // The name text keeps its NUL inside the 64-byte field.
    if (ok && has_name)
        ok = name->is_string() && name->get_ref<const std::string&>().size() < sizeof type.name &&
             read_name(desc, "drive_name", type.name, sizeof type.name);
    if (!ok) {
        errno = EIO;
        return nullptr;
    }
    return std::make_unique<tape>(shared, has_status, status, has_name, type);
}

int directory_fault(const std::string& dir, const char* operation) {
    const nlohmann::json* m = manifest();
    if (!m) return 0;
    auto faults = m->find("directory_faults");
    if (faults == m->end() || !faults->is_object()) return 0;
    // The key must equal `dir` exactly; nothing is normalised here.
    auto entry = faults->find(dir);
    if (entry == faults->end() || !entry->is_object()) return 0;
    auto op = entry->find(operation);
    if (op == entry->end()) return 0;
    int e = op->is_string() ? errno_by_name(op->get<std::string>()) : 0;
    // Once the operation is listed it always faults: "EINVAL" gives EINVAL, while an unknown name
    // or a non-text value such as true falls back to EIO.
    return e ? e : EIO;
}

}  // namespace host::detail

namespace host {

char* volmgt_symname(const char* path) {
    std::string t;
    // The table is keyed by absolute target paths, so a relative path is made absolute before the
    // lookup.
    if (!detail::absolute(path, t)) return nullptr;
    const nlohmann::json* m = detail::manifest();
    if (!m) return nullptr;
    auto table = m->find("volmgt");
    if (table == m->end() || !table->is_object()) return nullptr;
    auto name = table->find(t);
    if (name == table->end() || !name->is_string()) return nullptr;
    // The caller owns the copy and releases it with free(); the manifest's own text may go when
    // the manifest is read again.
    return ::strdup(name->get_ref<const std::string&>().c_str());
}

// The leading `::` picks the system's lockf; without it the call would find this function and
// recurse. The lock is taken on the real descriptor, without consulting the open-file table.
int lockf(int fd, int cmd, off_t len) { return ::lockf(fd, cmd, len); }

}  // namespace host
