// Network interfaces, STREAMS messages, the data-link provider records and the address
// resolver, in the target OS's shapes. Included by host.h.
#pragma once
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>

namespace host {

// ---- interface requests on an IPv4 datagram socket

enum : int {
    SIOCGIFADDR = 0x6901,  // ifreq: the interface's address
    SIOCGIFCONF = 0x6902,  // ifconf: the interface list
    SIOCGIFNUM = 0x6903,   // int: the number of interfaces
};

constexpr std::size_t IFNAMSIZ = 16;

// One interface request record: 32 bytes, a name (NUL-terminated only when shorter than 16
// bytes) and a socket address.
struct ifreq {
    char ifr_name[IFNAMSIZ];
    struct ::sockaddr ifr_addr;
};
static_assert(sizeof(ifreq) == 32);

struct ifconf {
    int ifc_len;  // in: bytes offered at ifc_buf; out: bytes of records written
    char* ifc_buf;
};

// In the snapshot backend only AF_INET/SOCK_DGRAM is served: a descriptor whose interface
// requests are answered from the manifest ("interfaces").
int socket(int domain, int type, int protocol);

// ---- STREAMS messages

struct strbuf {
    int maxlen;  // room at buf
    int len;     // bytes in the message part; -1 when there is none
    char* buf;
};

enum : int { MORECTL = 1, MOREDATA = 2 };

int putmsg(int fd, const strbuf* ctlptr, const strbuf* dataptr, int flags);
// Blocks until a message arrives (poll first to bound the wait). 0, MORECTL when the control
// part did not fit, or -1.
int getmsg(int fd, strbuf* ctlptr, strbuf* dataptr, int* flagsp);
// Waits up to `timeout` milliseconds (-1: no bound) until one of the descriptors is ready: a
// STREAMS device is readable (POLLIN) when a message waits, POLLERR when reading will fail at
// once. A signal ends the wait early with EINTR. The number of ready entries, 0, or -1.
int poll(struct ::pollfd* fds, ::nfds_t nfds, int timeout);

// ---- data-link provider primitives and records (all fields 32-bit, host byte order)

enum : std::uint32_t {
    DL_ERROR_ACK = 0x05,
    DL_OK_ACK = 0x06,
    DL_ATTACH_REQ = 0x0b,
    DL_PHYS_ADDR_REQ = 0x31,
    DL_PHYS_ADDR_ACK = 0x32,
};
enum : std::uint32_t { DL_UNSUPPORTED = 0x07, DL_NOTSUPPORTED = 0x12 };
enum : std::uint32_t { DL_CURR_PHYS_ADDR = 2 };

struct dl_attach_req {
    std::uint32_t dl_primitive;
    std::uint32_t dl_ppa;
};
struct dl_ok_ack {
    std::uint32_t dl_primitive;
    std::uint32_t dl_correct_primitive;
};
struct dl_error_ack {
    std::uint32_t dl_primitive;
    std::uint32_t dl_error_primitive;
    std::uint32_t dl_errno;
    std::uint32_t dl_unix_errno;
};
struct dl_phys_addr_req {
    std::uint32_t dl_primitive;
    std::uint32_t dl_addr_type;
};
struct dl_phys_addr_ack {
    std::uint32_t dl_primitive;
    std::uint32_t dl_addr_length;
    std::uint32_t dl_addr_offset;  // from the start of the control part
};

// The process's environment (library settings such as TALLYD_DLPI_TIMEOUT).
const char* getenv(const char* name);

// ---- resolver over the snapshot's /etc/hosts (IPv4 only)

struct ::hostent* gethostbyaddr(const void* addr, socklen_t len, int type);

}  // namespace host
