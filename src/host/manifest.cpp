// The manifest (snapshot.json): read once per cycle, it answers sysinfo, pins the clock, and
// names the error numbers its fault switches and the device descriptions give.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "control/diag.h"
#include "host/host.h"
#include "host/snapshot_state.h"

namespace host::detail {

namespace {

// Once per content: otherwise a broken manifest fails every sysinfo request silently.
void log_bad_manifest(const std::string& text) {
    // Kept when the text parses but is not an object, such as [1]. The text is parsed a second
    // time here because manifest() parses with exceptions off and so has no reason to report.
    std::string why = "not a JSON object";
    try {
        auto parsed = nlohmann::json::parse(text);
        (void)parsed;
    } catch (const nlohmann::json::exception& e) {  // parse errors, and numbers out of range
        why = e.what();
        // The library's messages start with a bracketed tag, as in
        // "[json.exception.parse_error.101] parse error"; end + 2 also drops the bracket and the
        // space after it.
        if (auto end = why.find("] "); why[0] == '[' && end != std::string::npos)
            why.erase(0, end + 2);
    }
    _error2("snapshot manifest %s: %s; every sysinfo request fails\n",
            path("/snapshot.json").c_str(), why.c_str());
}

// Takes ownership of pfd and closes the descriptor it replaces, unless both are the same one.
void pin_manifest(state& s, int pfd) {
    if (s.manifest_pin >= 0 && s.manifest_pin != pfd) close_quietly(s.manifest_pin);
    s.manifest_pin = pfd;
}

}  // namespace

// Returns null when the manifest cannot be read or is not a JSON object. The pointer refers to the
// shared state, so a later re-parse or set_root changes what it points at; don't keep it across
// cycles.
const nlohmann::json* manifest() {
    state& s = st();
    // Inside a cycle the first outcome is reused, failure included; outside one, each call looks
    // at the file again.
    if (s.cycles > 0 && s.manifest_known)
        return s.manifest_read && s.manifest_ok ? &s.manifest : nullptr;
    // Set before anything can fail, so that a missing file is not looked up again in the same
    // cycle.
    s.manifest_known = s.cycles > 0;
    note_io(io_op::kind_t::stat, -1, "/snapshot.json");
    struct ::stat sb;
    int pfd = resolve("/snapshot.json", O_PATH);
    if (pfd >= 0 && ::fstat(pfd, &sb) != 0) {
        close_quietly(pfd);
        pfd = -1;
    }
    // An unchanged file is neither read nor parsed. The pin held since the last read keeps the old
    // inode in use, so a replacement file cannot take over its number.
    if (pfd >= 0 && s.manifest_read && same_identity(sb, s.manifest_id)) {
        pin_manifest(s, pfd);
        return s.manifest_ok ? &s.manifest : nullptr;
    }
    std::string text;
    int fd = pfd >= 0 ? reopen(pfd, sb, O_RDONLY) : -1;
    bool ok = fd >= 0 && read_all(fd, text);
    if (fd >= 0) close_quietly(fd);
    if (fd >= 0) note_io(io_op::kind_t::slurp, -1, "/snapshot.json", text.size());
    if (!ok) {
        if (pfd >= 0) close_quietly(pfd);
        // Forgetting the read makes the next readable manifest parse afresh, even when its text
        // equals the last one.
        s.manifest_read = false;
        s.manifest_ok = false;
        return nullptr;
    }
    s.manifest_id = sb;
    pin_manifest(s, pfd);
    // Compared by content: a rewrite within one timestamp tick keeps mtime and often size.
    if (!s.manifest_read || text != s.manifest_text) {
        // With exceptions off, bad input gives a discarded value instead of throwing.
        s.manifest = nlohmann::json::parse(text, nullptr, false);
        s.manifest_ok = !s.manifest.is_discarded() && s.manifest.is_object();
        if (!s.manifest_ok) log_bad_manifest(text);
        // Moved only after log_bad_manifest has used the text.
        s.manifest_text = std::move(text);
        s.manifest_read = true;
    }
    return s.manifest_ok ? &s.manifest : nullptr;
}

int errno_by_name(const std::string& name) {
    static const std::map<std::string, int> names = {
        {"EPERM", EPERM},
        {"ENOENT", ENOENT},
        {"EINTR", EINTR},
        {"EIO", EIO},
        {"ENXIO", ENXIO},
        {"EAGAIN", EAGAIN},
        {"ENOMEM", ENOMEM},
        {"EACCES", EACCES},
        {"EFAULT", EFAULT},
        {"EBUSY", EBUSY},
        {"ENODEV", ENODEV},
        {"ENOTDIR", ENOTDIR},
        {"EINVAL", EINVAL},
        {"ENOTTY", ENOTTY},
        {"ENOSYS", ENOSYS},
        {"ETIMEDOUT", ETIMEDOUT},
        {"EROFS", EROFS},
        {"ENOSPC", ENOSPC},
        {"EOVERFLOW", EOVERFLOW},
        // interfaces and data-link streams
        {"EADDRNOTAVAIL", EADDRNOTAVAIL},
        {"EAFNOSUPPORT", EAFNOSUPPORT},
        {"EMFILE", EMFILE},
        {"ENOBUFS", ENOBUFS},
        {"ENETDOWN", ENETDOWN},
        {"EPROTO", EPROTO},
        {"ENOSTR", ENOSTR},
    };
    auto it = names.find(name);
    // 0 stands for an unknown name, since no error number is 0; callers turn it into EINVAL.
    return it == names.end() ? 0 : it->second;
}

}  // namespace host::detail

namespace host {

// Returns the size of the whole answer with its NUL, even when buf got less, so a caller can
// detect truncation; a count of 0 only asks for the size and leaves buf untouched.
long sysinfo(int command, char* buf, long count) {
    static const std::map<int, const char*> keys = {
        {SI_SYSNAME, "sysname"},     {SI_HOSTNAME, "hostname"}, {SI_RELEASE, "release"},
        {SI_VERSION, "version"},     {SI_MACHINE, "machine"},   {SI_ARCHITECTURE, "architecture"},
        {SI_HW_SERIAL, "hw_serial"}, {SI_PLATFORM, "platform"},
    };
    auto key = keys.find(command);
    if (key == keys.end() || count < 0) {
        errno = EINVAL;
        return -1;
    }
    const nlohmann::json* m = detail::manifest();
    const nlohmann::json* answers = nullptr;
    if (m) {
        auto it = m->find("sysinfo");
        if (it != m->end() && it->is_object()) answers = &*it;
    }
    // The empty iterator only gives both branches one type; the !answers test below keeps it from
    // being compared.
    auto answer = answers ? answers->find(key->second) : nlohmann::json::const_iterator();
    if (!answers || answer == answers->end()) {
        errno = EINVAL;
        return -1;
    }
    // An object in place of a string scripts a failure: {"errno": "EIO"} sets EIO, while a missing
    // or unknown name gives EINVAL.
    if (!answer->is_string()) {
        int e = EINVAL;
        if (answer->is_object()) {
            auto name = answer->find("errno");
            if (name != answer->end() && name->is_string())
                e = detail::errno_by_name(name->get<std::string>());
        }
        errno = e ? e : EINVAL;
        return -1;
    }
    const std::string& text = answer->get_ref<const std::string&>();
    long whole = static_cast<long>(text.size()) + 1;
    if (count > 0) {
        if (!buf) {
            errno = EFAULT;
            return -1;
        }
        // For the text "abc" and count 2, whole is 4 and n is 2: buf holds "a" and a NUL, and 4 is
        // returned.
        long n = count < whole ? count : whole;
        std::memcpy(buf, text.c_str(), static_cast<std::size_t>(n));
        buf[n - 1] = '\0';
    }
    return whole;
}

std::time_t time(std::time_t* out) {
    std::time_t now;
    const nlohmann::json* m = detail::manifest();
    auto pinned = m ? m->find("time") : nlohmann::json::const_iterator();
    // Only an integer pins the clock; a fraction, a string or an absent member falls through to
    // the real time.
    if (m && pinned != m->end() && pinned->is_number_integer())
        now = static_cast<std::time_t>(pinned->get<long long>());
    else
        now = ::time(nullptr);
    if (out) *out = now;
    return now;
}

}  // namespace host
