// The interface socket: an IPv4 datagram socket whose interface requests are answered from
// the manifest's "interfaces" list (looked up at every request, like every manifest fact).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/host.h"
#include "host/snapshot.h"

namespace host {

namespace {

const nlohmann::json* member(const char* name) {
    const nlohmann::json* m = detail::manifest();
    if (!m) return nullptr;
    auto it = m->find(name);
    return it == m->end() ? nullptr : &*it;
}

// The error a switch of "interface_errors" sets for a request, 0 when none.
int switched_error(const char* request) {
    const nlohmann::json* errs = member("interface_errors");
    if (!errs || !errs->is_object()) return 0;
    auto it = errs->find(request);
    if (it == errs->end()) return 0;
    int e = it->is_string() ? detail::errno_by_name(it->get<std::string>()) : 0;
    return e ? e : EIO;
}

// The listed interfaces: entries that are objects with a text "name"; others are ignored.
std::vector<const nlohmann::json*> listed() {
    std::vector<const nlohmann::json*> out;
    const nlohmann::json* list = member("interfaces");
    if (!list || !list->is_array()) return out;
    for (const auto& e : *list) {
        auto name = e.is_object() ? e.find("name") : e.end();
        if (e.is_object() && name != e.end() && name->is_string()) out.push_back(&e);
    }
    return out;
}

const std::string& name_of(const nlohmann::json* e) {
    return e->at("name").get_ref<const std::string&>();
}

// The address of an entry: 0 with it, or the error SIOCGIFADDR gives.
int address_of(const nlohmann::json* e, struct ::in_addr& out) {
    auto err = e->find("inet_errno");
    if (err != e->end()) {
        int n = err->is_string() ? detail::errno_by_name(err->get<std::string>()) : 0;
        return n ? n : EIO;
    }
    auto inet = e->find("inet");
    if (inet == e->end()) return EADDRNOTAVAIL;  // configured, no address assigned yet
    if (!inet->is_string() || inet_pton(AF_INET, inet->get<std::string>().c_str(), &out) != 1)
        return EINVAL;
    return 0;
}

void put_address(struct ::sockaddr& to, const struct ::in_addr& addr) {
    struct ::sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    static_assert(sizeof sin <= sizeof to);
    std::memcpy(&to, &sin, sizeof sin);
}

int fail(int e) {
    errno = e;
    return -1;
}

// A socket answers from the manifest: it has no description of its own.
const detail::description_ptr& no_description() {
    static const detail::description_ptr empty =
        std::make_shared<const nlohmann::json>(nlohmann::json::object());
    return empty;
}

class interface_socket final : public detail::device {
public:
    interface_socket() : device(no_description()) {}

    int ioctl(int request, void* arg) override {
        if (request != SIOCGIFNUM && request != SIOCGIFCONF && request != SIOCGIFADDR)
            return fail(EINVAL);
        if (!arg) return fail(EFAULT);
        if (request == SIOCGIFNUM) return ifnum(*static_cast<int*>(arg));
        if (request == SIOCGIFCONF) return ifconf(*static_cast<host::ifconf*>(arg));
        return ifaddr(*static_cast<ifreq*>(arg));
    }

private:
    static int ifnum(int& count) {
        if (int e = switched_error("SIOCGIFNUM")) return fail(e);
        count = static_cast<int>(listed().size());
        return 0;
    }

    // As many records as fit in the room offered, in list order.
    static int ifconf(host::ifconf& conf) {
        if (int e = switched_error("SIOCGIFCONF")) return fail(e);
        if (conf.ifc_len < 0) return fail(EINVAL);
        if (conf.ifc_len > 0 && !conf.ifc_buf) return fail(EFAULT);
        auto list = listed();
        std::size_t room = static_cast<std::size_t>(conf.ifc_len) / sizeof(ifreq);
        std::size_t n = list.size() < room ? list.size() : room;
        for (std::size_t i = 0; i < n; ++i) {
            ifreq rec{};
            const std::string& name = name_of(list[i]);
            std::memcpy(rec.ifr_name, name.data(), name.size() < IFNAMSIZ ? name.size() : IFNAMSIZ);
            struct ::in_addr addr {};
            if (address_of(list[i], addr) == 0) put_address(rec.ifr_addr, addr);
            std::memcpy(conf.ifc_buf + i * sizeof rec, &rec, sizeof rec);
        }
        conf.ifc_len = static_cast<int>(n * sizeof(ifreq));
        return 0;
    }

    static int ifaddr(ifreq& req) {
        std::string name(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));
        for (const nlohmann::json* e : listed()) {
            const std::string& listed_name = name_of(e);
            if (listed_name.substr(0, IFNAMSIZ) != name) continue;
            struct ::in_addr addr {};
            if (int err = address_of(e, addr)) return fail(err);
            put_address(req.ifr_addr, addr);
            return 0;
        }
        return fail(ENXIO);
    }
};

}  // namespace

int socket(int domain, int type, int protocol) {
    if (domain != AF_INET) return fail(EAFNOSUPPORT);
    if (type != SOCK_DGRAM || (protocol != 0 && protocol != IPPROTO_UDP))
        return fail(EPROTONOSUPPORT);
    if (int e = switched_error("socket")) return fail(e);
    // A real descriptor to hold the place; it never carries traffic.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    detail::note_io(io_op::kind_t::open, fd, "socket");
    return detail::track_device(fd, std::make_unique<interface_socket>());
}

}  // namespace host
