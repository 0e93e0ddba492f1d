// Device node files: regular files whose JSON content describes a device's answers.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/snapshot.h"

namespace host::detail {

namespace {
// Larger files are data, never a device description.
constexpr off_t max_description = 16 * 1024 * 1024;
}  // namespace

std::optional<nlohmann::json> device_description(int fd, const struct ::stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_size < 2 || st.st_size > max_description) return std::nullopt;
    // Most files are not JSON: look at the first byte before reading everything. A
    // description is small: the first read nearly always holds all of it.
    char head[4096];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n <= 0) return std::nullopt;
    ssize_t i = 0;
    while (i < n && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
    if (i == n || head[i] != '{') return std::nullopt;
    std::string text(head, static_cast<std::size_t>(n));
    if (n == static_cast<ssize_t>(sizeof head) || n > st.st_size) {
        // The rest in one read when the file is as large as it said (one byte more tells).
        if (n > st.st_size) {
            if (!read_all(fd, text)) return std::nullopt;  // it grew: read it as it is now
        } else {
            std::size_t rest = static_cast<std::size_t>(st.st_size - n) + 1;
            std::string more(rest, '\0');
            ssize_t m = ::pread(fd, more.data(), rest, n);
            if (m < 0) return std::nullopt;
            if (static_cast<std::size_t>(m) == rest) {
                if (!read_all(fd, text)) return std::nullopt;  // it grew: read it as it is now
            } else {
                text.append(more.data(), static_cast<std::size_t>(m));
            }
        }
    }
    auto desc = nlohmann::json::parse(text, nullptr, false);
    if (desc.is_discarded() || !desc.is_object()) return std::nullopt;
    auto kind = desc.find("kind");
    if (kind == desc.end() || !kind->is_string()) return std::nullopt;
    return desc;
}

int device::ioctl(int, void*) {
    errno = ENOTTY;
    return -1;
}

int device::putmsg(const strbuf*, const strbuf*, int) {
    errno = ENOSTR;
    return -1;
}

int device::getmsg(strbuf*, strbuf*, int*) {
    errno = ENOSTR;
    return -1;
}

std::unique_ptr<device> make_device(const description_ptr& desc, const std::string& dir) {
    const std::string& kind = desc->at("kind").get_ref<const std::string&>();
    if (kind == "bootnode") return make_bootnode(desc, dir);
    if (kind == "disk") return make_disk(desc);
    if (kind == "tape") return make_tape(desc);
    if (kind == "dlpi") return make_dlpi(desc, dir);
    if (kind == "devinfo") return make_devinfo(desc, dir);
    return std::make_unique<device>(desc);
}

}  // namespace host::detail
