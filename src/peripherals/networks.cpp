// Network interface discovery: the interface list over an IPv4 socket, each listed
// interface's address (and the host name of that address when it changes), and for each
// interface seen for the first time its hardware address asked of its data-link driver.
#include "peripherals/networks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ether.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "control/cr.h"
#include "control/diag.h"
#include "host/host.h"
#include "tallydzephr1D/tallydzephr1D.h"

hash_t network_list = nullptr;
network_info* network_ll = nullptr;
std::int32_t networkcnt = 0;
std::int32_t dlpi_timeout = 60;

namespace {

constexpr int ctl_size = 32772;  // room for one acknowledgement

bool timeout_settled = false;  // by the setter, or once the environment has been read
bool have_domain = false;
std::string own_domain;  // empty: names are never shortened
std::string last_symbol;

void apply_timeout_environment() {
    if (timeout_settled) return;
    timeout_settled = true;
    const char* text = host::getenv("TALLYD_DLPI_TIMEOUT");
    if (!text || !*text) return;
    char* end = nullptr;
    int saved = errno;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    bool ok = errno == 0 && *end == '\0' && n >= 1 && n <= INT32_MAX;
    errno = saved;
    if (!ok) {
        _error2(
            "TALLYD_DLPI_TIMEOUT=%s is not a whole number of seconds from 1 up; waiting %d "
            "seconds\n",
            text, dlpi_timeout);
        return;
    }
    dlpi_timeout = static_cast<std::int32_t>(n);
}

// Waits for one acknowledgement, at most dlpi_timeout seconds in all: the wait is a poll of
// the stream, so no signal or timer of the agent's is touched; a signal of the agent's that
// ends a poll early is followed by a poll for what is left. The timeout report names the
// request (the attach's or the address's); the interrupted read's follows it, as after an alarm.
int await_ack(int fd, host::strbuf& ctl, bool attach) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::seconds(dlpi_timeout);
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            if (attach)
                _error2("attach failed: timeout waiting for attach acknowledgement\n");
            else
                _error2("phys_addr failed: timeout waiting for phys_addr acknowledgement\n");
            errno = EINTR;  // as an interrupted read reports it
            _error("getmsg");
            return -1;
        }
        struct ::pollfd p = {fd, POLLIN, 0};
        int r = host::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (r > 0) break;
        if (r < 0 && errno != EINTR) {
            _error("poll");
            return -1;
        }
    }
    int flags = 0;
    if (host::getmsg(fd, &ctl, nullptr, &flags) >= 0) return 0;
    _error("getmsg");
    return -1;
}

int send_request(int fd, void* req, int len) {
    host::strbuf out{0, len, static_cast<char*>(req)};
    if (host::putmsg(fd, &out, nullptr, 0) < 0) {
        _error("putmsg");
        return -1;
    }
    return 0;
}

std::uint32_t word_at(const std::vector<char>& buf, std::size_t at) {
    std::uint32_t w;
    std::memcpy(&w, buf.data() + at, sizeof w);
    return w;
}

std::uint32_t trailing_number(const std::string& name, std::size_t from) {
    std::uint32_t n = 0;
    for (std::size_t i = from; i < name.size(); ++i)
        n = n * 10u + static_cast<std::uint32_t>(name[i] - '0');
    return n;
}

std::size_t digits_start(const std::string& name) {
    std::size_t i = name.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
    return i;
}

// Style 2: one device for every unit of a driver, "/dev/" and the name without its digits.
std::string ifnametotype2device(const std::string& name) {
    return "/dev/" + name.substr(0, digits_start(name));
}

// Style 1: one device per unit, "/dev/" and the whole name.
std::string ifnametotype1device(const std::string& name) { return "/dev/" + name; }

bool ifname2device_ppa(const std::string& name, std::string& path, std::uint32_t& ppa, int& style) {
    ppa = trailing_number(name, digits_start(name));
    struct ::stat sb;
    path = ifnametotype2device(name);
    if (host::stat(path.c_str(), &sb) == 0) {
        style = 2;
        return true;
    }
    if (errno == ENOENT) {
        path = ifnametotype1device(name);
        if (host::stat(path.c_str(), &sb) == 0) {
            style = 1;
            return true;
        }
    }
    errno = ENXIO;
    return false;
}

int close_failed(int fd) {
    host::close(fd);
    return -1;
}

int dlpi_open_attach(const char* ifname) {
    std::string path;
    std::uint32_t ppa = 0;
    int style = 0;
    if (!ifname2device_ppa(ifname, path, ppa, style)) return -1;
    int fd = host::open(path.c_str(), O_RDWR);
    if (fd < 0) return -1;
    if (style == 1) return fd;

    host::dl_attach_req req{host::DL_ATTACH_REQ, ppa};
    if (send_request(fd, &req, sizeof req) < 0) return close_failed(fd);
    std::vector<char> buf(ctl_size);  // zeroed: fields past a short answer read as 0
    host::strbuf in{ctl_size, 0, buf.data()};
    if (await_ack(fd, in, true) < 0) return close_failed(fd);

    if (in.len < 4) {
        _error2("attach failed:  short reply to attach request\n");
        return close_failed(fd);
    }
    std::uint32_t prim = word_at(buf, 0);
    if (prim == host::DL_ERROR_ACK) {
        close_failed(fd);
        errno = ENXIO;
        return -1;
    }
    if (prim != host::DL_OK_ACK) {
        _error2("attach failed:  unrecognizable dl_primitive %d received", static_cast<int>(prim));
        return close_failed(fd);
    }
    if (in.len < static_cast<int>(sizeof(host::dl_ok_ack))) {
        _error2("attach failed:  short attach acknowledgement received\n");
        return close_failed(fd);
    }
    std::uint32_t correct = word_at(buf, offsetof(host::dl_ok_ack, dl_correct_primitive));
    if (correct != host::DL_ATTACH_REQ) {
        _error2("attach failed:  returned prim %d != requested prim %d\n",
                static_cast<int>(correct), static_cast<int>(host::DL_ATTACH_REQ));
        return close_failed(fd);
    }
    return fd;
}

int dlpi_get_phys(int fd, unsigned char* buffer) {
    host::dl_phys_addr_req req{host::DL_PHYS_ADDR_REQ, host::DL_CURR_PHYS_ADDR};
    if (send_request(fd, &req, sizeof req) < 0) return -1;
    std::vector<char> buf(ctl_size);
    host::strbuf in{ctl_size, 0, buf.data()};
    if (await_ack(fd, in, false) < 0) return -1;

    if (in.len < 4) {
        _error2("phys_addr failed:  short reply to phys_addr request\n");
        return -1;
    }
    std::uint32_t prim = word_at(buf, 0);
    if (prim == host::DL_ERROR_ACK) {
        std::uint32_t dl_errno = word_at(buf, offsetof(host::dl_error_ack, dl_errno));
        if (dl_errno != host::DL_UNSUPPORTED && dl_errno != host::DL_NOTSUPPORTED)
            _error2("phys_addr failed:  dl_errno %d unix_errno %d\n", static_cast<int>(dl_errno),
                    static_cast<int>(word_at(buf, offsetof(host::dl_error_ack, dl_unix_errno))));
        return -1;
    }
    if (prim != host::DL_PHYS_ADDR_ACK) {
        _error2("phys_addr failed:  unrecognizable dl_primitive %d received\n",
                static_cast<int>(prim));
        return -1;
    }
    if (in.len < static_cast<int>(sizeof(host::dl_phys_addr_ack))) {
        _error2("phys_addr failed:  short phys_addr acknowledgement received\n");
        return -1;
    }
    if (word_at(buf, offsetof(host::dl_phys_addr_ack, dl_addr_length)) != 6) return -1;
    // Only bytes that arrived are copied: an offset past them would read what was never sent.
    std::size_t got = static_cast<std::size_t>(in.len);
    std::size_t offset = word_at(buf, offsetof(host::dl_phys_addr_ack, dl_addr_offset));
    if (offset > got || got - offset < 6) return -1;
    std::memcpy(buffer, buf.data() + offset, 6);
    return 0;
}

// The interface's address (all zero when it has none); 0, or the error of a failed request
// other than "no address" (EADDRNOTAVAIL, EAFNOSUPPORT), which leaves `addr` untouched.
int ask_address(int sock, const std::string& name, struct ::in_addr& addr) {
    host::ifreq req{};
    std::memcpy(req.ifr_name, name.data(), std::min(name.size(), host::IFNAMSIZ));
    if (host::ioctl(sock, host::SIOCGIFADDR, &req) == 0) {
        struct ::sockaddr_in sin;
        std::memcpy(&sin, &req.ifr_addr, sizeof sin);
        addr = sin.sin_addr;
        return 0;
    }
    if (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) {
        addr = {};
        return 0;
    }
    return errno;
}

void set_address(network_info* rec, const struct ::in_addr& addr) {
    rec->inet = inet_ntoa(addr);
    rec->symbol = netsymbol(inet_addr(rec->inet.c_str()));
}

// A known interface listed again: its address is asked every cycle (a renewal or a
// renumbering changes it); the resolver only when it changed. A failed request keeps the
// last address and is reported when its error differs from the last request's.
void refresh_address(int sock, network_info* rec) {
    struct ::in_addr addr {};
    int failure = ask_address(sock, rec->name, addr);
    if (failure != 0) {
        if (failure != rec->inet_failure) {
            errno = failure;
            _error("SIOCGIFADDR");
        }
        rec->inet_failure = failure;
        return;
    }
    rec->inet_failure = 0;
    if (std::strcmp(inet_ntoa(addr), rec->inet.c_str()) != 0) set_address(rec, addr);
}

void add_device_to_networklist(int sock, const std::string& name) {
    if (network_list) {
        if (auto* known = static_cast<network_info*>(h_lookup(network_list, name))) {
            known->flags |= NET_PRESENT | NET_SAVED;
            refresh_address(sock, known);
            return;
        }
    }
    auto rec = std::make_unique<network_info>();
    rec->name = name;
    rec->flags = NET_PRESENT;

    // Without an answer the address stays all zero, whatever the failure was.
    struct ::in_addr addr {};
    rec->inet_failure = ask_address(sock, name, addr);
    if (rec->inet_failure != 0) {
        errno = rec->inet_failure;
        _error("SIOCGIFADDR");
    }
    set_address(rec.get(), addr);
    // The hardware address is asked once per interface: its driver can take dlpi_timeout.
    unsigned char mac[6];
    if (dlpi_get_address(name.c_str(), mac) == 0) {
        struct ::ether_addr ea;
        std::memcpy(ea.ether_addr_octet, mac, sizeof mac);
        rec->ether = ether_ntoa(&ea);
    }
    rec->next = network_ll;
    network_ll = rec.release();
    networkcnt++;
}

void save_network_list() {
    if (networkcnt == 0) return;
    if (!network_list) {
        network_list = h_create(2u * static_cast<unsigned>(networkcnt));
        if (!network_list) {
            _error("malloc");
            do_exit(1);
        }
    }
    for (network_info* r = network_ll; r; r = r->next) {
        if (r->flags & NET_SAVED) continue;
        h_enter(network_list, r->name, r, free_network_info);
        r->flags |= NET_SAVED;
    }
}

}  // namespace

int network_search() {
    apply_timeout_environment();
    network_ll = nullptr;
    if (network_list) {
        h_next(network_list, 0);
        while (auto* r = static_cast<network_info*>(h_next(network_list, 1))) r->flags = 0;
    }
    int sock = host::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        _error("socket");
        return -1;
    }
    int count = 0;
    if (host::ioctl(sock, host::SIOCGIFNUM, &count) < 0 || count < 0) count = 256;
    std::vector<host::ifreq> room(static_cast<std::size_t>(count));
    host::ifconf conf{static_cast<int>(room.size() * sizeof(host::ifreq)),
                      reinterpret_cast<char*>(room.data())};
    if (host::ioctl(sock, host::SIOCGIFCONF, &conf) < 0) {
        _error("ioctl(SIOCGIFCONF)");
        host::close(sock);
        return -1;
    }
    std::size_t listed = static_cast<std::size_t>(conf.ifc_len) / sizeof(host::ifreq);
    for (std::size_t i = 0; i < listed && i < room.size(); ++i) {
        std::string name(room[i].ifr_name, strnlen(room[i].ifr_name, host::IFNAMSIZ));
        if (name != "lo0") add_device_to_networklist(sock, name);
    }
    host::close(sock);
    save_network_list();
    return 0;
}

const char* netsymbol(std::uint32_t address) {
    if (!have_domain) {
        have_domain = true;
        std::string own;
        if (sysinfo_text(host::SI_HOSTNAME, 256, own) > 0) {
            std::size_t dot = own.find('.');
            if (dot != std::string::npos) own_domain = own.substr(dot + 1);
        }
    }
    struct ::in_addr a {};
    a.s_addr = address;
    struct ::hostent* he = host::gethostbyaddr(&a, sizeof a, AF_INET);
    if (he && he->h_name) {
        std::string name = he->h_name;
        std::size_t dot = name.find('.');
        if (dot != std::string::npos && !own_domain.empty() &&
            name.compare(dot + 1, std::string::npos, own_domain) == 0)
            name.resize(dot);
        last_symbol = name;
    } else {
        last_symbol = inet_ntoa(a);
    }
    return last_symbol.c_str();
}

int dlpi_get_address(const char* ifname, unsigned char* buffer) {
    int fd = dlpi_open_attach(ifname);
    if (fd < 0) return -1;
    int r = dlpi_get_phys(fd, buffer);
    host::close(fd);
    return r == 0 ? 0 : -1;
}

void free_network_info(void* record) { delete static_cast<network_info*>(record); }

void free_network_data() {
    if (network_list) h_destroy(network_list, free_network_info);
    network_list = nullptr;
    network_ll = nullptr;
    networkcnt = 0;
}

void show_network_list() {
    std::printf("network list:\n");
    std::fflush(stdout);
    if (!network_list) return;
    h_next(network_list, 0);
    while (auto* r = static_cast<network_info*>(h_next(network_list, 1))) {
        std::printf("%s: %s\t%s\t%s\n", r->name.c_str(), r->symbol.c_str(), r->inet.c_str(),
                    r->ether ? r->ether->c_str() : "");
        std::fflush(stdout);
    }
}

extern "C" TALLYDZEPHR1D_API int tallyd_set_dlpi_timeout(std::int32_t seconds) {
    if (seconds < 1) return -1;
    dlpi_timeout = seconds;
    timeout_settled = true;
    return 0;
}

void networks_reset() {
    free_network_data();
    have_domain = false;
    own_domain.clear();
    last_symbol.clear();
    dlpi_timeout = 60;
    timeout_settled = false;
}
