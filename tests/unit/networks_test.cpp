// Network interfaces: the interface socket and data-link devices of the snapshot, discovery
// over cycles, symbols, every acknowledgement case, the bounded wait (which leaves the agent's
// signals and timer alone), and the attaching of records to the kernel's network nodes.
#include "peripherals/networks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ether.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "control/diag.h"
#include "core/devtree_subr.h"
#include "domain_builder.h"
#include "host/host.h"
#include "kernel/pti.h"
#include "kernel/storage.h"
#include "library_reset.h"
#include "log_capture.h"
#include "tree_helpers.h"

namespace {

using nlohmann::json;

// Looks a record up by interface name. Before the first search there may be no table, so a null
// network_list reads as "no such record". The pointer is borrowed: the table goes on owning the
// record.
network_info* record(const char* name) {
    return network_list ? static_cast<network_info*>(h_lookup(network_list, name)) : nullptr;
}

// Gives the address text, or "<null>" when none was stored, so that an unset ether can sit in the
// same string column as a real one. The record itself must not be null.
std::string ether_of(const network_info* r) { return r->ether ? *r->ether : "<null>"; }

// A style-2 device for the net driver: one address per point of attachment.
json style2(json ppas) { return {{"kind", "dlpi"}, {"ppa", std::move(ppas)}}; }

// Each test starts with a reset library, an empty log and a snapshot whose host is h.d1.d2, which
// makes "d1.d2" the host's own domain in the symbol checks. The interface list and the devices are
// added by the test itself.
class Networks : public ::testing::Test {
protected:
    void SetUp() override {
        reset_library();
        clear_log();
        d.supported_identity().sysinfo("hostname", "h.d1.d2").use();
    }
    // Runs before the member d is destroyed, so the library lets go of its state while the
    // snapshot it read from still exists.
    void TearDown() override { reset_library(); }

    // Sets just the "interfaces" key. Other manifest keys set before or after stay in force: tests
    // add "interface_errors" afterwards and still find this list.
    void interfaces(const json& list) { d.manifest({{"interfaces", list}}); }

    domain d;
};

// ---------------------------------------------------------------- the snapshot's side

TEST_F(Networks, InterfaceSocketAnswersFromTheManifest) {
    // The entries cover an assigned address, a missing one, a failing request and a name of 17
    // characters, one more than the record's name field holds.
    interfaces({{{"name", "lo0"}, {"inet", "127.0.0.1"}},
                {{"name", "net0"}, {"inet", "10.0.0.1"}},
                {{"name", "net1"}},
                {{"name", "net2"}, {"inet_errno", "EIO"}},
                {{"name", "abcdefghijklmnopq"}, {"inet", "10.0.0.5"}}});
    int s = host::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    int n = -1;
    ASSERT_EQ(host::ioctl(s, host::SIOCGIFNUM, &n), 0);
    // The count takes in lo0 and the interfaces without a usable address. Leaving out the loopback
    // is up to the search, not the socket.
    EXPECT_EQ(n, 5);

    // Only as many records as the room holds, in list order.
    std::vector<host::ifreq> room(2);
    // Room for two of the five entries. A record is 32 bytes, so the length reported back is 2 *
    // 32 = 64, and room[1] is the second entry of the manifest, net0.
    host::ifconf conf{static_cast<int>(2 * sizeof(host::ifreq)),
                      reinterpret_cast<char*>(room.data())};
    ASSERT_EQ(host::ioctl(s, host::SIOCGIFCONF, &conf), 0);
    EXPECT_EQ(conf.ifc_len, 64);
    EXPECT_STREQ(room[1].ifr_name, "net0");

    const struct {
        const char* name;
        int err;  // 0: answered
        const char* inet;
    } cases[] = {
        {"net0", 0, "10.0.0.1"},
        {"net1", EADDRNOTAVAIL, nullptr},  // listed, no address assigned
        {"net2", EIO, nullptr},
        {"net9", ENXIO, nullptr},
        {"abcdefghijklmnop", 0, "10.0.0.5"},  // the 16 bytes the record holds
    };
    for (const auto& c : cases) {
        // Zeroed first, so that names under 16 bytes end in a NUL. The 16-character name fills the
        // field and has no terminator, which the host layer must cope with when it compares.
        host::ifreq req{};
        std::memcpy(req.ifr_name, c.name, std::min<std::size_t>(std::strlen(c.name), 16));
        errno = 0;
        int r = host::ioctl(s, host::SIOCGIFADDR, &req);
        // errno counts just after a failure, since a successful call need not clear it. Success is
        // therefore mapped to 0 before the comparison.
        EXPECT_EQ(r == 0 ? 0 : errno, c.err) << c.name;
        if (c.inet) {
            sockaddr_in sin;
            // Copied out instead of cast, because the generic address field may not be read
            // through a sockaddr_in pointer.
            std::memcpy(&sin, &req.ifr_addr, sizeof sin);
            EXPECT_STREQ(inet_ntoa(sin.sin_addr), c.inet) << c.name;
        }
    }
    EXPECT_EQ(host::close(s), 0);
    // The number is no longer an open descriptor, so the request fails with EBADF and does not
    // answer from the manifest.
    EXPECT_EQ(host::ioctl(s, host::SIOCGIFNUM, &n), -1);
    EXPECT_EQ(errno, EBADF);

    errno = 0;
    EXPECT_EQ(host::socket(AF_INET6, SOCK_DGRAM, 0), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    // An error named for "socket" makes the call itself fail with that errno, even for the family
    // that worked above.
    d.manifest({{"interface_errors", {{"socket", "EMFILE"}}}});
    EXPECT_EQ(host::socket(AF_INET, SOCK_DGRAM, 0), -1);
    EXPECT_EQ(errno, EMFILE);
}

TEST_F(Networks, DataLinkDescriptionsThatCannotBeAnsweredFailToOpen) {
    // One fault in each description: a byte that is not hex, an empty byte between colons, an
    // unknown member, an unknown primitive name, an unknown errno name, a PPA key that is not a
    // number, and an address that is not a string. They are found at open, so a mistyped test
    // description cannot pass for a driver's answer later on.
    const json bad[] = {
        {{"kind", "dlpi"}, {"address", "2:3:7c:zz:0:1"}},
        {{"kind", "dlpi"}, {"address", "8::20:1:2:3"}},
        {{"kind", "dlpi"}, {"attach", {{"no_such_member", 1}}}},
        {{"kind", "dlpi"}, {"phys_addr", {{"primitive", "DL_BOGUS"}}}},
        {{"kind", "dlpi"}, {"phys_addr", {{"getmsg_errno", "ENOTANERROR"}}}},
        {{"kind", "dlpi"}, {"ppa", {{"x", json::object()}}}},
        {{"kind", "dlpi"}, {"ppa", {{"0", {{"address", 7}}}}}},
    };
    for (const auto& desc : bad) {
        // The same path is described anew in each round, and the open that follows must see the
        // latest description.
        d.device("/dev/net", desc);
        errno = 0;
        EXPECT_EQ(host::open("/dev/net", O_RDWR), -1) << desc.dump();
        EXPECT_EQ(errno, EIO) << desc.dump();
    }
}

TEST_F(Networks, StreamsMessagesOnlyOnDataLinkDevices) {
    d.file("/etc/plain", "text\n")
        .device("/dev/qfe0", {{"kind", "dlpi"}, {"address", "1:2:3:4:5:6"}});
    int plain = host::open("/etc/plain", O_RDONLY);
    char buf[64];
    // The fields are the room, the length and the buffer. getmsg reads the room and fills in the
    // length; putmsg, further down, takes the length as the number of bytes to send and leaves the
    // room at 0.
    host::strbuf ctl{sizeof buf, 0, buf};
    int flags = 0;
    EXPECT_EQ(host::getmsg(plain, &ctl, nullptr, &flags), -1);
    EXPECT_EQ(errno, ENOSTR);
    host::close(plain);

    // An answer longer than the room offered comes cut, with MORECTL.
    int fd = host::open("/dev/qfe0", O_RDWR);
    ASSERT_GE(fd, 0);
    host::dl_phys_addr_req req{host::DL_PHYS_ADDR_REQ, host::DL_CURR_PHYS_ADDR};
    host::strbuf out{0, sizeof req, reinterpret_cast<char*>(&req)};
    ASSERT_EQ(host::putmsg(fd, &out, nullptr, 0), 0);
    // The acknowledgement has a 12-byte header (primitive, address length, address offset) before
    // the address, so 8 bytes of room cannot hold it. The length then gives what was delivered,
    // not what was waiting.
    host::strbuf small{8, 0, buf};
    EXPECT_EQ(host::getmsg(fd, &small, nullptr, &flags), host::MORECTL);
    EXPECT_EQ(small.len, 8);
    host::close(fd);
}

TEST_F(Networks, PollSaysWhenAnAnswerWaits) {
    d.file("/etc/plain", "text\n")
        .device("/dev/qfe0", {{"kind", "dlpi"}, {"address", "1:2:3:4:5:6"}})
        .device("/dev/qfe1", {{"kind", "dlpi"}, {"phys_addr", {{"getmsg_errno", "EIO"}}}});
    // Asks about one descriptor with a zero timeout, so it never blocks. The result is the event
    // bits, 0 when nothing is ready, or -1 when poll itself failed.
    auto events = [](int fd) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = host::poll(&p, 1, 0);
        return r < 0 ? -1 : p.revents;
    };
    int fd = host::open("/dev/qfe0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(events(fd), 0);  // nothing asked, nothing to read
    host::dl_phys_addr_req req{host::DL_PHYS_ADDR_REQ, host::DL_CURR_PHYS_ADDR};
    host::strbuf out{0, sizeof req, reinterpret_cast<char*>(&req)};
    ASSERT_EQ(host::putmsg(fd, &out, nullptr, 0), 0);
    EXPECT_EQ(events(fd), POLLIN);
    char buf[64];
    host::strbuf ctl{sizeof buf, 0, buf};
    int flags = 0;
    ASSERT_EQ(host::getmsg(fd, &ctl, nullptr, &flags), 0);
    EXPECT_EQ(events(fd), 0);  // read: empty again

    // A read that fails at once is ready at once.
    int failing = host::open("/dev/qfe1", O_RDWR);
    ASSERT_GE(failing, 0);
    ASSERT_EQ(host::putmsg(failing, &out, nullptr, 0), 0);
    // POLLERR is reported although just POLLIN was asked for, as poll always does with error
    // conditions. A waiter that tests for POLLIN alone would miss that getmsg can now return.
    EXPECT_EQ(events(failing), POLLERR);

    // Several at once: only the ready ones count; a plain file is always readable.
    int plain = host::open("/etc/plain", O_RDONLY);
    struct pollfd all[] = {{fd, POLLIN, 0}, {failing, POLLIN, 0}, {plain, POLLIN, 0}, {999, POLLIN, 0}};
    // The result counts entries with any bits set, POLLNVAL included: failing, plain and 999 make
    // 3. fd is quiet because its answer was read above, while the failure on the other device has
    // not been collected by a getmsg yet.
    EXPECT_EQ(host::poll(all, 4, 0), 3);
    EXPECT_EQ(all[0].revents, 0);
    EXPECT_EQ(all[1].revents, POLLERR);
    EXPECT_EQ(all[2].revents, POLLIN);
    EXPECT_EQ(all[3].revents, POLLNVAL);  // not a descriptor of the host layer's
    for (int f : {fd, failing, plain}) host::close(f);
}

TEST_F(Networks, AddressesResolveThroughTheSnapshotHosts) {
    d.file("/etc/hosts", "# comment\n10.0.0.1 first.d1 alias\n10.0.0.1 second\n10.0.0.2\n");
    const struct {
        const char* addr;
        const char* name;  // nullptr: no answer
    } cases[] = {{"10.0.0.1", "first.d1"}, {"10.0.0.2", nullptr}, {"10.0.0.3", nullptr}};
    for (const auto& c : cases) {
        in_addr a{};
        inet_pton(AF_INET, c.addr, &a);
        hostent* he = host::gethostbyaddr(&a, sizeof a, AF_INET);
        EXPECT_STREQ(he ? he->h_name : nullptr, c.name) << c.addr;
    }
    in_addr a{};
    inet_pton(AF_INET, "10.0.0.1", &a);
    // The same four bytes under the IPv6 family give no answer, even though the address is in the
    // hosts file.
    EXPECT_EQ(host::gethostbyaddr(&a, sizeof a, AF_INET6), nullptr);
}

// ---------------------------------------------------------------- discovery

TEST_F(Networks, OneCycleMakesARecordPerListedInterface) {
    d.file("/etc/hosts", "10.0.0.1 x.d1.d2\n10.0.0.2 x.y.d1.d2\n");
    d.device("/dev/net",
             style2({{"0", {{"address", "2:3:7c:a:b:c"}}}, {"1", {{"address", "2:3:7c:0:0:1"}}}}));
    // The device path carries the full interface name, so it is a style-1 device: opening it
    // already selects the interface, and no attach request is needed.
    d.device("/dev/qfe0", {{"kind", "dlpi"}, {"address", "0:3:ba:1:2:3"}});
    // Eight entries, of which lo0 must be skipped. qfe1 and qfe2 fail their address request in
    // different ways, and no device is described for either of them.
    interfaces({{{"name", "lo0"}, {"inet", "127.0.0.1"}},
                {{"name", "net0"}, {"inet", "10.0.0.1"}},
                {{"name", "net0:1"}, {"inet", "10.0.0.2"}},
                {{"name", "net1"}},
                {{"name", "qfe0"}, {"inet", "10.0.0.3"}},
                {{"name", "qfe1"}, {"inet_errno", "EIO"}},
                {{"name", "qfe2"}, {"inet_errno", "EAFNOSUPPORT"}},
                {{"name", "abcdefghijklmnopq"}, {"inet", "10.0.0.4"}}});
    ASSERT_EQ(network_search(), 0);

    const struct {
        const char* name;
        const char* inet;
        const char* symbol;
        const char* ether;
    } want[] = {
        {"net0", "10.0.0.1", "x", "2:3:7c:a:b:c"},               // style 2, PPA 0, own domain
        {"net0:1", "10.0.0.2", "x.y.d1.d2", "<null>"},           // logical: no device path exists
        {"net1", "0.0.0.0", "0.0.0.0", "2:3:7c:0:0:1"},          // no address; style 2, PPA 1
        {"qfe0", "10.0.0.3", "10.0.0.3", "0:3:ba:1:2:3"},        // style 1; no name
        {"qfe1", "0.0.0.0", "0.0.0.0", "<null>"},                // address request failed
        {"qfe2", "0.0.0.0", "0.0.0.0", "<null>"},                // no IPv4 address: silent
        {"abcdefghijklmnop", "10.0.0.4", "10.0.0.4", "<null>"},  // a full 16-byte name
    };
    for (const auto& w : want) {
        network_info* r = record(w.name);
        ASSERT_NE(r, nullptr) << w.name;
        EXPECT_EQ(r->inet, w.inet) << w.name;
        EXPECT_EQ(r->symbol, w.symbol) << w.name;
        EXPECT_EQ(ether_of(r), w.ether) << w.name;
        // The flags are compared as a whole, so a new record must not carry NET_ATTACHED either.
        EXPECT_EQ(r->flags, NET_PRESENT | NET_SAVED) << w.name;
    }
    EXPECT_EQ(record("lo0"), nullptr);
    // Eight listed less lo0 is seven. The counter is kept beside the table, so both are checked to
    // agree.
    EXPECT_EQ(networkcnt, 7);
    EXPECT_EQ(h_entries(network_list), 7);
    // Just qfe1's EIO is reported. A missing address (net1), an unsupported family (qfe2) and an
    // interface without a device are ordinary states and stay silent, or each cycle would fill the
    // log.
    EXPECT_EQ(log_text(), "SIOCGIFADDR: Input/output error\n");
}

TEST_F(Networks, RecordsOutliveTheirInterfaceAndTakeTheirNewAddress) {
    d.file("/etc/hosts", "10.0.0.1 first.d1.d2\n10.0.0.9 later.d1.d2\n");
    d.device("/dev/net", style2({{"0", {{"address", "2:3:7c:a:b:c"}}}}));
    interfaces({{{"name", "net0"}, {"inet", "10.0.0.1"}}, {{"name", "lo0"}}});
    ASSERT_EQ(network_search(), 0);
    network_info* first = record("net0");
    ASSERT_NE(first, nullptr);
    // Set by hand in place of a real attach, to show that the next cycle clears it.
    first->flags |= NET_ATTACHED;

    interfaces({{{"name", "lo0"}}});
    ASSERT_EQ(network_search(), 0);
    // The pointer is compared, not just the name: the record must be kept in place and not freed
    // and made again, so a pointer taken in an earlier cycle still holds.
    EXPECT_EQ(record("net0"), first);
    EXPECT_EQ(first->flags, 0u);  // kept, not present, attachable again later

    // Back with another address, and a driver that would now fail: the address and its name
    // are the new ones, the hardware address is not asked again.
    interfaces({{{"name", "net0"}, {"inet", "10.0.0.9"}}});
    // If the search asked the driver again, this open would fail and could cost the record its
    // address. The unchanged ether and the empty log show that the stored one is used.
    d.device("/dev/net", {{"kind", "dlpi"}, {"open_errno", "ENXIO"}});
    ASSERT_EQ(network_search(), 0);
    EXPECT_EQ(record("net0"), first);
    EXPECT_EQ(first->flags, NET_PRESENT | NET_SAVED);
    EXPECT_EQ(first->inet, "10.0.0.9");
    EXPECT_EQ(first->symbol, "later");
    EXPECT_EQ(ether_of(first), "2:3:7c:a:b:c");
    EXPECT_EQ(networkcnt, 1);
    EXPECT_EQ(network_ll, nullptr);  // nothing new this cycle
    EXPECT_EQ(log_text(), "");
}

TEST_F(Networks, ListFailuresEndTheCycleWithNothingPresent) {
    const struct {
        const char* request;
        const char* report;
    } cases[] = {
        {"socket", "socket: Too many open files\n"},
        {"SIOCGIFCONF", "ioctl(SIOCGIFCONF): Input/output error\n"},
    };
    for (const auto& c : cases) {
        networks_reset();
        // Null takes the previous round's errors out of the manifest. Without it the preparing
        // search of the second case would fail as the first case did.
        d.manifest({{"interface_errors", nullptr}});
        interfaces({{{"name", "net0"}, {"inet", "10.0.0.1"}}});
        ASSERT_EQ(network_search(), 0);
        // The record has to exist and be present first, or the flag check after the failure would
        // prove nothing.
        ASSERT_NE(record("net0"), nullptr);
        d.manifest({{"interface_errors",
                     {{c.request, std::string(c.request) == "socket" ? "EMFILE" : "EIO"}}}});
        clear_log();
        EXPECT_EQ(network_search(), -1) << c.request;
        EXPECT_EQ(log_text(), c.report);
        // The flags are cleared even though no list could be read. Records from an earlier cycle
        // stay in the table but do not count as present, so nothing is attached on old knowledge.
        EXPECT_EQ(record("net0")->flags, 0u) << c.request;
    }
}

TEST_F(Networks, WithoutAnInterfaceCountRoomFor256IsUsed) {
    // Names run from e0 to e299. With the count request failing, room for 256 records takes e0 to
    // e255 and the other 44 are dropped. The fallback writes nothing to the log.
    json list = json::array();
    for (int i = 0; i < 300; ++i) list.push_back({{"name", "e" + std::to_string(i)}});
    interfaces(list);
    d.manifest({{"interface_errors", {{"SIOCGIFNUM", "EINVAL"}}}});
    ASSERT_EQ(network_search(), 0);
    EXPECT_EQ(networkcnt, 256);
    EXPECT_NE(record("e255"), nullptr);
    EXPECT_EQ(record("e256"), nullptr);
    EXPECT_EQ(log_text(), "");
}

TEST_F(Networks, AnInterfaceListedTwiceIsOneRecord) {
    // The first cycle meets the name twice and must find its own new record the second time. A
    // second record for the name would upset the table and the count.
    interfaces({{{"name", "net0"}}, {{"name", "net0"}}});
    ASSERT_EQ(network_search(), 0);
    ASSERT_EQ(network_search(), 0);  // the second cycle walks only what the table holds
    EXPECT_EQ(h_entries(network_list), 1);
    EXPECT_EQ(record("net0")->flags, NET_PRESENT | NET_SAVED);
}

TEST_F(Networks, SymbolsAreShortenedOnlyInTheHostsOwnDomain) {
    // The comparison is on the whole domain and on case: D1.d2 differs from d1.d2, and d1.d2.d3 is
    // not cut at its start. A name without a dot stays as it is. For host "h" the domain is empty,
    // and so is the rest of "x." after its dot; that match must not shorten the name.
    const struct {
        const char* own;       // the host's own name; nullptr: the request fails
        const char* resolved;  // the address's host name; nullptr: none
        const char* symbol;
    } cases[] = {
        {"h.d1.d2", "x.d1.d2", "x"},
        {"h.d1.d2", "x.y.d1.d2", "x.y.d1.d2"},
        {"h.d1.d2", nullptr, "10.1.1.1"},
        {"h.d1.d2", "x.D1.d2", "x.D1.d2"},
        {"h.d1.d2", "x", "x"},
        {"h.d1.d2", "x.d1.d2.d3", "x.d1.d2.d3"},
        {"h", "x.d1.d2", "x.d1.d2"},
        {"h", "x.", "x."},  // a host without domain shortens nothing
        {nullptr, "x.d1.d2", "x.d1.d2"},
    };
    in_addr a{};
    inet_pton(AF_INET, "10.1.1.1", &a);
    for (const auto& c : cases) {
        // The domain is remembered after its first use, so without this reset each case would be
        // judged by the host name of the first.
        networks_reset();
        if (c.own)
            d.sysinfo("hostname", c.own);
        else
            d.sysinfo_fails("hostname");
        // With no resolved name the hosts file is written empty, which also removes the line of
        // the case before, and the symbol falls back to the dotted address.
        d.file("/etc/hosts", c.resolved ? std::string("10.1.1.1 ") + c.resolved + "\n" : "");
        // The address goes in as inet_pton left it, in network byte order.
        EXPECT_STREQ(netsymbol(a.s_addr), c.symbol)
            << (c.own ? c.own : "<fails>") << " " << c.symbol;
    }
}

TEST_F(Networks, TheDomainIsTakenOnce) {
    d.file("/etc/hosts", "10.1.1.1 x.d1.d2\n");
    in_addr a{};
    inet_pton(AF_INET, "10.1.1.1", &a);
    EXPECT_STREQ(netsymbol(a.s_addr), "x");
    // Were the host name read again, the domain would now be "other" and the second call would
    // give x.d1.d2. The unchanged "x" shows that the first domain is kept until a reset.
    d.sysinfo("hostname", "h.other");
    EXPECT_STREQ(netsymbol(a.s_addr), "x");
}

// ---------------------------------------------------------------- acknowledgements

TEST_F(Networks, EveryAcknowledgementCase) {
    // Used wherever a case goes wrong for some other reason than the address itself, so that the
    // address cannot be what makes it fail.
    const json addr = "2:3:7c:a:b:c";
    // The reply sizes sit just below what each step needs. Three bytes cannot hold the 4-byte
    // primitive; 7 hold it but not the 8-byte attach acknowledgement; 11 miss the 12-byte physical
    // address header by one; 15 hold that header but just 3 of the 6 address bytes. Each shortfall
    // has its own outcome, so the size must be checked again once the primitive is known.
    const struct {
        const char* label;
        // An offset from the driver is checked against the bytes received. 40 is past the end, and
        // 4294967295 plus 6 would wrap to 5 in 32 bits, so the sum must not be formed that way.
        // Offset 0 lies inside the reply and is accepted: the result 32:0:0:0:6:0 is the header's
        // own start, primitive 0x32 and length 6 in little-endian order.
        json desc;  // for /dev/net (style 2, net0) unless "kind" says style 1 below
        // True puts the device at /dev/net0 instead of /dev/net. The attach step is then skipped,
        // which is why a description with a failing attach still gives the address.
        bool style1;
        // An Ethernet address has 6 bytes, so a reply claiming 8 or 4 is refused without a
        // message, like an address that lies outside the reply.
        const char* ether;  // nullptr: dlpi_get_address fails
        // The exact text, or "" when the failure must be silent. A refused attach and a driver
        // that does not support the request are silent; other error acknowledgements to the
        // address request give both error numbers, such as dl_errno 4 with EIO as unix_errno 5.
        const char* log;
    } cases[] = {
        {"answered", {{"address", addr}}, false, "2:3:7c:a:b:c", ""},
        {"style 1: no attach",
         {{"address", addr}, {"attach", {{"primitive", "DL_ERROR_ACK"}}}},
         true,
         "2:3:7c:a:b:c",
         ""},
        {"driver not open", {{"open_errno", "ENXIO"}}, false, nullptr, ""},
        {"attach putmsg",
         {{"attach", {{"putmsg_errno", "EIO"}}}},
         false,
         nullptr,
         "putmsg: Input/output error\n"},
        {"attach getmsg",
         {{"attach", {{"getmsg_errno", "EIO"}}}},
         false,
         nullptr,
         "getmsg: Input/output error\n"},
        {"attach short reply",
         {{"attach", {{"reply_bytes", 3}}}},
         false,
         nullptr,
         "attach failed:  short reply to attach request\n"},
        {"attach error ack",
         {{"address", addr}, {"attach", {{"primitive", "DL_ERROR_ACK"}}}},
         false,
         nullptr,
         ""},
        {"attach unknown PPA", {{"ppa", {{"3", {{"address", addr}}}}}}, false, nullptr, ""},
        {"attach other primitive",
         {{"attach", {{"primitive", 153}}}},
         false,
         nullptr,
         "attach failed:  unrecognizable dl_primitive 153 received\n"},
        {"attach short ack",
         {{"attach", {{"reply_bytes", 7}}}},
         false,
         nullptr,
         "attach failed:  short attach acknowledgement received\n"},
        {"attach wrong prim",
         {{"attach", {{"correct_primitive", 49}}}},
         false,
         nullptr,
         "attach failed:  returned prim 49 != requested prim 11\n"},
        {"phys putmsg",
         {{"phys_addr", {{"putmsg_errno", "EIO"}}}},
         false,
         nullptr,
         "putmsg: Input/output error\n"},
        {"phys getmsg",
         {{"phys_addr", {{"getmsg_errno", "EPROTO"}}}},
         false,
         nullptr,
         "getmsg: Protocol error\n"},
        {"phys short reply",
         {{"address", addr}, {"phys_addr", {{"reply_bytes", 0}}}},
         false,
         nullptr,
         "phys_addr failed:  short reply to phys_addr request\n"},
        {"phys error ack",
         {{"phys_addr", {{"primitive", "DL_ERROR_ACK"}, {"dl_errno", 4}, {"unix_errno", "EIO"}}}},
         false,
         nullptr,
         "phys_addr failed:  dl_errno 4 unix_errno 5\n"},
        {"phys error ack cut short",
         {{"phys_addr", {{"primitive", "DL_ERROR_ACK"}, {"dl_errno", 4}, {"reply_bytes", 8}}}},
         false,
         nullptr,
         "phys_addr failed:  dl_errno 0 unix_errno 0\n"},  // fields not received read as 0
        {"phys unsupported",
         {{"phys_addr", {{"primitive", "DL_ERROR_ACK"}, {"dl_errno", 7}}}},
         false,
         nullptr,
         ""},
        {"phys not supported", json::object(), false, nullptr, ""},
        {"phys other primitive",
         {{"phys_addr", {{"primitive", "DL_OK_ACK"}}}},
         false,
         nullptr,
         "phys_addr failed:  unrecognizable dl_primitive 6 received\n"},
        {"phys short ack",
         {{"address", addr}, {"phys_addr", {{"reply_bytes", 11}}}},
         false,
         nullptr,
         "phys_addr failed:  short phys_addr acknowledgement received\n"},
        {"phys length 8", {{"address", "1:2:3:4:5:6:7:8"}}, false, nullptr, ""},
        {"phys length field 4",
         {{"address", addr}, {"phys_addr", {{"addr_length", 4}}}},
         false,
         nullptr,
         ""},
        {"phys address cut off",
         {{"address", addr}, {"phys_addr", {{"reply_bytes", 15}}}},
         false,
         nullptr,
         ""},
        {"phys offset past the reply",
         {{"address", addr}, {"phys_addr", {{"addr_offset", 40}}}},
         false,
         nullptr,
         ""},
        {"phys offset wraps",
         {{"address", addr}, {"phys_addr", {{"addr_offset", 4294967295u}}}},
         false,
         nullptr,
         ""},
        {"phys offset at the header",
         {{"address", addr}, {"phys_addr", {{"addr_offset", 0}}}},
         false,
         "32:0:0:0:6:0",
         ""},
    };
    for (const auto& c : cases) {
        networks_reset();
        clear_log();
        std::error_code ec;
        // Both paths are cleared, since a /dev/net0 left by the style-1 case would be opened in
        // place of /dev/net in the cases after it. The error code keeps an absent file from
        // throwing.
        std::filesystem::remove(d.real("/dev/net"), ec);
        std::filesystem::remove(d.real("/dev/net0"), ec);
        json desc = c.desc;
        desc["kind"] = "dlpi";
        d.device(c.style1 ? "/dev/net0" : "/dev/net", desc);
        // A filler that none of the expected addresses contain. A failed call must leave it whole,
        // so a caller never finds half an address in its buffer.
        unsigned char buf[6] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
        int r = dlpi_get_address("net0", buf);
        if (c.ether) {
            ASSERT_EQ(r, 0) << c.label;
            ether_addr ea;
            std::memcpy(ea.ether_addr_octet, buf, 6);
            EXPECT_STREQ(ether_ntoa(&ea), c.ether) << c.label;
        } else {
            EXPECT_EQ(r, -1) << c.label;
            EXPECT_EQ(std::vector<unsigned char>(buf, buf + 6), std::vector<unsigned char>(6, 0xee))
                << c.label;
        }
        EXPECT_EQ(log_text(), c.log) << c.label;
    }
}

TEST_F(Networks, AHostileOffsetLeavesTheRecordWithoutEther) {
    d.device(
        "/dev/net",
        {{"kind", "dlpi"}, {"address", "2:3:7c:a:b:c"}, {"phys_addr", {{"addr_offset", 32760}}}});
    interfaces({{{"name", "net0"}, {"inet", "10.0.0.1"}}});
    // The offset 32760 is far beyond the reply, so the address is refused, yet the cycle succeeds
    // and the record is entered with its other fields. A bad hardware address costs that one
    // field.
    ASSERT_EQ(network_search(), 0);
    ASSERT_NE(record("net0"), nullptr);
    EXPECT_EQ(ether_of(record("net0")), "<null>");
    EXPECT_EQ(log_text(), "");
}

TEST_F(Networks, AttachErrorAckLeavesErrnoNoSuchDevice) {
    d.device("/dev/net", {{"kind", "dlpi"}, {"attach", {{"primitive", "DL_ERROR_ACK"}}}});
    unsigned char buf[6];
    // Cleared before each call, so the ENXIO seen afterwards must come from the call itself and
    // not from earlier setup.
    errno = 0;
    EXPECT_EQ(dlpi_get_address("net0", buf), -1);
    EXPECT_EQ(errno, ENXIO);
    errno = 0;
    EXPECT_EQ(dlpi_get_address("net7:2", buf), -1);  // neither device path exists
    EXPECT_EQ(errno, ENXIO);
}

// ---------------------------------------------------------------- the agent's alarm

std::atomic<int> agent_alarms{0};
// Kept as a bare count of clock ticks, because a lock-free atomic may be written from a signal
// handler. The reader rebuilds a duration from it and subtracts the start of the wait.
std::atomic<long long> agent_alarm_at{0};  // steady-clock nanoseconds of the last one
void agent_handler(int) {
    agent_alarms++;
    agent_alarm_at = std::chrono::steady_clock::now().time_since_epoch().count();
}

// The agent's own SIGALRM use: a handler with SA_RESTART and a mask, a pending periodic alarm.
class AgentAlarm {
public:
    // The handler goes in before the timer starts: an alarm arriving under the default action
    // would end the process. SIGUSR1 in the mask, SA_RESTART and the period of 7 seconds are marks
    // that the checks below look for afterwards.
    explicit AgentAlarm(double seconds) {
        struct sigaction sa {};
        sa.sa_handler = agent_handler;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGUSR1);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &sa, &saved_);
        itimerval t{};
        t.it_value.tv_sec = static_cast<time_t>(seconds);
        // Splits the seconds into whole seconds and microseconds, so 0.3 would become 0 s and
        // 300000 us, and 100 becomes 100 s and 0 us.
        t.it_value.tv_usec =
            static_cast<suseconds_t>((seconds - static_cast<double>(t.it_value.tv_sec)) * 1e6);
        t.it_interval.tv_sec = 7;
        setitimer(ITIMER_REAL, &t, nullptr);
        agent_alarms = 0;
    }
    // The reverse order of the constructor. The timer is stopped while the handler is still in
    // place, and then the earlier disposition comes back, so no late alarm meets the default
    // action.
    ~AgentAlarm() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &saved_, nullptr);
    }
    // A copy would stop the timer and restore the signal a second time, perhaps in the middle of
    // another test's wait.
    AgentAlarm(const AgentAlarm&) = delete;
    AgentAlarm& operator=(const AgentAlarm&) = delete;

    // The agent's handler, flags and mask are in place again.
    static void expect_disposition_back(const char* label) {
        struct sigaction now {};
        // A null new action makes this a query, so the check itself changes nothing. It reads the
        // state of the process, not of the object, hence a static method.
        sigaction(SIGALRM, nullptr, &now);
        EXPECT_EQ(now.sa_handler, &agent_handler) << label;
        EXPECT_TRUE(now.sa_flags & SA_RESTART) << label;
        EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR1), 1) << label;
    }
    // Seconds until the next expiry. The period is checked as well, because a timer set again with
    // the right time left but no period would fire once and then stop.
    static double remaining() {
        itimerval t{};
        getitimer(ITIMER_REAL, &t);
        EXPECT_EQ(t.it_interval.tv_sec, 7);
        return static_cast<double>(t.it_value.tv_sec) +
               static_cast<double>(t.it_value.tv_usec) / 1e6;
    }

private:
    struct sigaction saved_ {};
};

TEST_F(Networks, TheAgentsAlarmIsUntouchedWhateverTheWaitGave) {
    const struct {
        // Three ways out of the exchange without a timeout: complete, failed at the attach reply,
        // and failed at the address reply. Each must leave the signal state as it was.
        const char* label;
        json desc;
    } cases[] = {
        {"both answered", {{"kind", "dlpi"}, {"address", "2:3:7c:a:b:c"}}},
        {"read failed at once", {{"kind", "dlpi"}, {"attach", {{"getmsg_errno", "EIO"}}}}},
        {"second read failed", {{"kind", "dlpi"}, {"phys_addr", {{"getmsg_errno", "EIO"}}}}},
    };
    for (const auto& c : cases) {
        d.device("/dev/net", c.desc);
        // Lives for one round, so its destructor disarms the timer and puts the handler back
        // before the next case sets its own.
        AgentAlarm agent(100);
        unsigned char buf[6];
        dlpi_get_address("net0", buf);
        AgentAlarm::expect_disposition_back(c.label);
        double left = AgentAlarm::remaining();
        // A timer left stopped would read 0, and one that had fired would be down to its period of
        // 7 seconds. The 2 seconds allowed are for the call itself.
        EXPECT_GT(left, 98.0) << c.label;
        EXPECT_LE(left, 100.0) << c.label;
        EXPECT_EQ(agent_alarms, 0) << c.label;
    }
    // No alarm of the agent's: none is started.
    struct sigaction dfl {};
    // With the default action in force, a stray SIGALRM would end the test process, so a wait that
    // relied on an alarm of its own would be noticed here.
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGALRM, &dfl, nullptr);
    unsigned char buf[6];
    dlpi_get_address("net0", buf);
    itimerval t{};
    getitimer(ITIMER_REAL, &t);
    EXPECT_EQ(t.it_value.tv_sec, 0);
    EXPECT_EQ(t.it_value.tv_usec, 0);
}

// Runs each body in a child process of its own (its own signals and timer), all at once, and
// gives what each found ("" when it passed), or "stalled" for one still running after
// `bound` seconds, which is then killed.
std::vector<std::string> in_children(const std::vector<std::function<std::string()>>& bodies,
                                     double bound) {
    // out is the parent's read end of the pipe. done means that end of file was seen, as opposed
    // to the child being killed at the deadline.
    struct child {
        pid_t pid;
        int out;
        std::string text;
        bool done = false;
    };
    std::vector<child> kids;
    for (const auto& body : bodies) {
        int p[2];
        if (pipe(p) != 0) return {"pipe failed"};
        pid_t pid = fork();
        if (pid == 0) {
            // The child needs just the write end. What it finds travels as text because a failed
            // expectation in a child would be recorded in that process and never reach the
            // parent's test result.
            close(p[0]);
            std::string found = body();
            if (!found.empty() && write(p[1], found.data(), found.size()) < 0) _exit(2);
            // _exit skips exit handlers and the flushing of output buffers copied by fork, which
            // would otherwise print the parent's pending output again.
            _exit(0);
        }
        // Without this the parent would hold a write end itself and never see end of file. Closing
        // it before the next fork also keeps later children from inheriting it.
        close(p[1]);
        kids.push_back({pid, p[0], {}});
    }
    // One deadline serves the whole group: the children run side by side, so reading them in turn
    // takes at most about the bound in total and not the bound for each.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
    for (auto& k : kids) {
        while (!k.done) {
            // Rounded up, so 0.4 ms left becomes a wait of 1 ms and not a zero timeout that would
            // call the child stalled too early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            struct pollfd p = {k.out, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
                // The kill lets the waitpid below return. Partial findings are overwritten, since
                // a child that did not finish has no complete result.
                kill(k.pid, SIGKILL);
                k.text = "stalled";
                break;
            }
            char buf[512];
            ssize_t n = read(k.out, buf, sizeof buf);
            // Text may arrive in several pieces and is appended until read gives 0, which means
            // the child has closed its end by exiting.
            if (n > 0)
                k.text.append(buf, static_cast<std::size_t>(n));
            else if (n == 0)
                k.done = true;
        }
        close(k.out);
        // Reaps the child in both cases, finished or killed, so that no zombie is left behind. The
        // exit status is not looked at.
        waitpid(k.pid, nullptr, 0);
    }
    std::vector<std::string> out;
    for (auto& k : kids) out.push_back(k.text);
    return out;
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// However the agent uses SIGALRM, a driver that never answers costs one timeout, and the
// agent's handler, flags, mask, pending signals and timer are as it left them (its own alarm
// arriving when due). Each mode runs in a child, so a wait that never ends shows as "stalled".
TEST_F(Networks, EveryAgentAlarmModeEndsOnTimeAndIsLeftAlone) {
    // Set before the children are forked, so each inherits the one-second timeout along with the
    // device and the interface list.
    ASSERT_EQ(tallyd_set_dlpi_timeout(1), 0);
    // The attach request is accepted but never answered, so the timeout alone can properly end the
    // wait.
    d.device("/dev/net", {{"kind", "dlpi"}, {"attach", {{"no_answer", true}}}});
    interfaces({{{"name", "net0"}, {"inet", "10.0.0.1"}}});
    // Chooses between agent_handler and SIG_IGN for SIGALRM. Under the second a wait that counted
    // on being interrupted by that signal would never wake.
    enum class handler { agents, ignored };
    const struct mode {
        const char* label;
        handler how;
        // A blocked alarm that falls due must stay pending. It is neither delivered to the handler
        // nor used up by the wait.
        bool blocked;      // SIGALRM in the thread's mask
        double first;      // the agent's timer: first expiry (0: none) ...
        double interval;   // ... and period
        // A range, since timing varies: a 0.2 s period fires about five times in a one-second
        // wait, and 3 to 6 are accepted. Ignored and blocked alarms must give 0.
        int min_alarms;    // the agent's handler ran this often during the wait, or more
        int max_alarms;
    } modes[] = {
        {"own handler, alarm due later", handler::agents, false, 100, 7, 0, 0},
        {"own handler, alarm due during the wait", handler::agents, false, 0.3, 0, 1, 1},
        {"periodic timer", handler::agents, false, 0.2, 0.2, 3, 6},
        {"SIGALRM ignored", handler::ignored, false, 0.3, 0, 0, 0},
        {"SIGALRM blocked", handler::agents, true, 0.3, 0, 0, 0},
    };
    std::vector<std::function<std::string()>> bodies;
    for (const mode& m : modes) {
        // The mode is captured by value, so the body keeps its own copy when it runs in the child.
        bodies.push_back([m] {
            std::string found;
            // Collects failures instead of stopping at the first, so one run shows everything that
            // a mode disturbed.
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) found += what + "; ";
            };
            struct sigaction sa {};
            sa.sa_handler = m.how == handler::agents ? agent_handler : SIG_IGN;
            sigemptyset(&sa.sa_mask);
            sigaddset(&sa.sa_mask, SIGUSR1);
            sa.sa_flags = SA_RESTART;
            sigaction(SIGALRM, &sa, nullptr);
            sigset_t mask;
            sigemptyset(&mask);
            if (m.blocked) sigaddset(&mask, SIGALRM);
            sigaddset(&mask, SIGUSR2);
            // The mask is set before the timer starts, so the blocked mode cannot lose its alarm
            // to the handler. SIGUSR2 is a mark: it must still be blocked after the wait.
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            itimerval t{};
            // The cast to int drops the whole seconds, leaving the fraction for the microsecond
            // field: 0.3 gives 0 and 300000, 100 gives 100 and 0.
            t.it_value = {static_cast<time_t>(m.first),
                          static_cast<suseconds_t>((m.first - static_cast<int>(m.first)) * 1e6)};
            t.it_interval = {static_cast<time_t>(m.interval),
                             static_cast<suseconds_t>((m.interval - static_cast<int>(m.interval)) * 1e6)};
            setitimer(ITIMER_REAL, &t, nullptr);
            agent_alarms = 0;
            auto start = std::chrono::steady_clock::now();
            network_search();
            auto end = std::chrono::steady_clock::now();
            double took = std::chrono::duration<double>(end - start).count();
            // Read directly after the wait, like the timer below, because the periodic alarm goes
            // on firing while the checks run.
            int alarms = agent_alarms;
            itimerval after{};
            getitimer(ITIMER_REAL, &after);

            // The lower bound shows that the agent's alarm at 0.2 or 0.3 s did not cut the wait
            // short; the upper one that an alarm does not start the timeout afresh. One unit of 1
            // s is expected.
            check(took >= 0.99 && took < 3.0, "took " + std::to_string(took) + " s");
            // The log was empty at the fork, so these lines are the child's own. No address
            // request may follow the failed attach, as it would add lines here.
            check(log_text() ==
                      "attach failed: timeout waiting for attach acknowledgement\n"
                      "getmsg: Interrupted system call\n",
                  "log: " + log_text());
            struct sigaction now {};
            sigaction(SIGALRM, nullptr, &now);
            // Compared with what was installed above, so the same check serves both the handler
            // and SIG_IGN.
            check(now.sa_handler == sa.sa_handler, "handler changed");
            check((now.sa_flags & SA_RESTART) != 0, "flags changed");
            check(sigismember(&now.sa_mask, SIGUSR1) == 1, "handler mask changed");
            sigset_t mask_now;
            sigprocmask(SIG_SETMASK, nullptr, &mask_now);
            check(sigismember(&mask_now, SIGALRM) == (m.blocked ? 1 : 0) &&
                      sigismember(&mask_now, SIGUSR2) == 1,
                  "thread mask changed");
            sigset_t pending;
            sigpending(&pending);
            // The blocked alarm fell due during the wait: it is still pending, not taken.
            check(sigismember(&pending, SIGALRM) == (m.blocked ? 1 : 0), "pending SIGALRM");
            check(alarms >= m.min_alarms && alarms <= m.max_alarms,
                  "the agent's handler ran " + std::to_string(alarms) + " times");
            // Picks the mode with a single alarm at 0.3 s. The periodic mode has a minimum of 3
            // and is left out, because the stored time is that of its last alarm.
            if (m.first < 1 && m.min_alarms == 1) {
                // At its time, during the wait, not after it.
                double at = std::chrono::duration<double>(
                                std::chrono::steady_clock::duration(agent_alarm_at.load()) -
                                start.time_since_epoch())
                                .count();
                // An alarm held back until the timeout and delivered afterwards would show about 1
                // s here and fail the upper limit of 0.9.
                check(at > 0.25 && at < 0.9, "the agent's alarm ran at " + std::to_string(at));
            }
            double left = seconds_of(after.it_value);
            check(seconds_of(after.it_interval) == m.interval, "the timer's period changed");
            // With 100 s at the start and a wait of 1.0 s, between 98.5 and 99.05 s must be left.
            // The periodic timer may stand anywhere within its 0.2 s, and a one-shot alarm at 0.3
            // s has run out and reads 0.
            if (m.first > 1)
                check(left <= m.first - took + 0.05 && left > m.first - took - 0.5,
                      "the timer has " + std::to_string(left) + " s left");
            else if (m.interval > 0)
                check(left > 0 && left <= m.interval, "the periodic timer stopped");
            else
                check(left == 0, "a timer is running");
            return found;
        });
    }
    // Fifteen seconds is well above the 3 allowed for a single wait, so "stalled" means a wait
    // that did not end and not a slow machine.
    std::vector<std::string> found = in_children(bodies, 15);
    for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], "") << modes[i].label;
}

// The one test that waits for real: two drivers that never answer, one timeout each.
TEST_F(Networks, ADriverThatNeverAnswersCostsOneTimeout) {
    ASSERT_EQ(tallyd_set_dlpi_timeout(1), 0);
    // net0 stalls at the attach reply and qfe0, a style-1 device without that step, at the address
    // reply. Both waiting places are thus timed out in one search.
    d.device("/dev/net", {{"kind", "dlpi"}, {"attach", {{"no_answer", true}}}});
    d.device("/dev/qfe0", {{"kind", "dlpi"}, {"phys_addr", {{"no_answer", true}}}});
    interfaces(
        {{{"name", "net0"}, {"inet", "10.0.0.1"}}, {{"name", "qfe0"}, {"inet", "10.0.0.2"}}});
    AgentAlarm agent(100);
    auto start = std::chrono::steady_clock::now();
    // The search succeeds although neither driver answered: a timeout costs an interface its
    // ether, while the record is still entered.
    ASSERT_EQ(network_search(), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Two waits of 1 s come one after the other. The slack of 0.1 s below 2 allows for clock
    // rounding, and the limit of 4 shows that no request is tried again for a further timeout.
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 4.0);
    EXPECT_EQ(log_text(),
              "attach failed: timeout waiting for attach acknowledgement\n"
              "getmsg: Interrupted system call\n"
              "phys_addr failed: timeout waiting for phys_addr acknowledgement\n"
              "getmsg: Interrupted system call\n");
    for (const char* name : {"net0", "qfe0"}) {
        ASSERT_NE(record(name), nullptr) << name;
        EXPECT_EQ(ether_of(record(name)), "<null>") << name;
    }
    AgentAlarm::expect_disposition_back("after the timeouts");
    double left = AgentAlarm::remaining();
    // The agent's timer must have run on during the waits. After 2.0 s, what is left has to be
    // above 97 and at most 98.1 s; a timer paused and restored unchanged would still show close to
    // 100.
    EXPECT_LE(left, 100.0 - took + 0.1);
    EXPECT_GT(left, 100.0 - took - 1.0);
    EXPECT_EQ(agent_alarms, 0);
}

// ---------------------------------------------------------------- the timeout setting

TEST_F(Networks, TheTimeoutComesFromTheSetterOrTheEnvironment) {
    // Zero and negative values are refused, and the refused call leaves the default of 60 in
    // place.
    EXPECT_EQ(tallyd_set_dlpi_timeout(0), -1);
    EXPECT_EQ(tallyd_set_dlpi_timeout(-5), -1);
    EXPECT_EQ(dlpi_timeout, 60);

    // The setter wins over the environment: 3 is used although the variable says 7. Zero, trailing
    // text as in "5s" and a number too large for an int are reported and give 60, while an empty
    // value counts as unset and is silent.
    const struct {
        const char* env;  // nullptr: unset
        int set;          // 0: no setter call
        int want;
        bool reported;
    } cases[] = {
        {nullptr, 0, 60, false},      {"7", 0, 7, false}, {"0", 0, 60, true},
        {"5s", 0, 60, true},          {"", 0, 60, false}, {"7", 3, 3, false},
        {"99999999999", 0, 60, true},
    };
    for (const auto& c : cases) {
        // Takes the timeout back to its default and lets the environment be read again; otherwise
        // the first case would decide the rest.
        networks_reset();
        clear_log();
        if (c.env)
            setenv("TALLYD_DLPI_TIMEOUT", c.env, 1);
        else
            unsetenv("TALLYD_DLPI_TIMEOUT");
        if (c.set) {
            EXPECT_EQ(tallyd_set_dlpi_timeout(c.set), 0);
        }
        // The variable is looked at during a search, not when the library is reset, so it has to
        // be set before this call.
        network_search();
        EXPECT_EQ(dlpi_timeout, c.want) << (c.env ? c.env : "<unset>");
        EXPECT_EQ(!log_text().empty(), c.reported) << log_text();
        network_search();  // read once
        EXPECT_EQ(dlpi_timeout, c.want);
    }
    // The environment belongs to the whole test process, so a value left here would change the
    // timeout of later tests.
    unsetenv("TALLYD_DLPI_TIMEOUT");
}

TEST_F(Networks, TheDebugDumpListsEveryRecord) {
    d.device("/dev/net", {{"kind", "dlpi"}, {"address", "2:3:7c:a:b:c"}});
    interfaces({{{"name", "net0"}, {"inet", "10.0.0.1"}}});
    testing::internal::CaptureStdout();
    // Called before any search, when it must print the heading alone. After the search the record
    // follows on one line: name and address, then symbol and ether after tabs.
    show_network_list();
    network_search();
    show_network_list();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "network list:\nnetwork list:\nnet0: 10.0.0.1\t10.0.0.1\t2:3:7c:a:b:c\n");
    // A null record must be accepted. The next call then drops the table and sets the count back
    // to 0, since a count without a table would mislead the code that tests it.
    free_network_info(nullptr);
    free_network_data();
    EXPECT_EQ(network_list, nullptr);
    EXPECT_EQ(networkcnt, 0);
}

// ---------------------------------------------------------------- attaching to the tree

class AttachNetworks : public ::testing::Test {
protected:
    // The two tables are built by hand instead of by a search, so each case can choose the flags
    // and entries it needs without a snapshot.
    void SetUp() override {
        reset_library();
        clear_log();
        pti_by_ni = h_create(7);
        network_list = h_create(7);
    }
    void TearDown() override {
        if (root) free_devtree(root);
        // The pointers are cleared after freeing because a test here calls TearDown itself between
        // cases, and the framework calls it once more at the end.
        root = nullptr;
        h_destroy(pti_by_ni, free_pti);
        pti_by_ni = nullptr;
        reset_library();
    }

    // binding nullptr: the line named no driver (the entry is keyed by the device here).
    void pti(const char* device, const char* binding, int instance) {
        // Adds an entry under the driver name and instance, or the device name when no driver is
        // named, so attach_networks has to build the same key from the node. The table takes
        // ownership and frees it through free_pti.
        auto* e = new pti_info;
        e->pt_device = device;
        if (binding) e->pt_binding = binding;
        e->pt_instance = instance;
        h_enter(pti_by_ni, makekey_ni(binding ? binding : device, instance), e, free_pti);
    }
    // Enters a record as a search would have left it. The count is raised along with the table,
    // because attach_networks does nothing while it is 0. The table owns the record; the returned
    // pointer is for setting and checking flags.
    network_info* net(const char* name, std::uint32_t flags, const char* ether = "2:3:7c:a:b:c") {
        auto* r = new network_info;
        r->name = name;
        r->inet = "10.0.0.1";
        r->symbol = "x";
        if (ether) r->ether = ether;
        r->flags = flags;
        h_enter(network_list, name, r, free_network_info);
        networkcnt++;
        return r;
    }

    devtree_node* root = nullptr;
};

TEST_F(AttachNetworks, CopiesTheInterfaceOntoItsKernelNode) {
    // Each row breaks one link between the node and its interface: parent instance, node instance,
    // instance-table entry, record or flags. The chain is node to driver name and instance, then
    // to the interface name, so hme and 0 give hme0.
    struct tc {
        const char* label;
        bool parent_instance;
        const char* node_instance;  // nullptr: none
        // An existing count is continued, "2" becoming "3". When the node leads to no usable
        // record, the old value is kept, or the property may appear as "0".
        const char* parent_count;   // the parent's "network_count" before; nullptr: none
        bool pathname;              // dt_pathname "hme" set (else the name is used)
        bool has_pti;               // an instance-table entry exists
        const char* pti_binding;    // its driver; nullptr: none named
        std::uint32_t net_flags;    // 0 with no_record: no record
        bool no_record;
        const char* ether;
        // expected
        const char* count;
        const char* name;
        const char* want_ether;
        const char* total;
        const char* log;
    };
    const tc cases[] = {
        {"attached", true, "0", nullptr, true, true, "hme", NET_PRESENT, false, "2:3:7c:a:b:c", "1",
         "hme0", "2:3:7c:a:b:c", "1", ""},
        {"counted on", true, "0", "2", true, true, "hme", NET_PRESENT, false, "2:3:7c:a:b:c", "3",
         "hme0", "2:3:7c:a:b:c", "1", ""},
        {"no hardware address", true, "0", nullptr, true, true, "hme", NET_PRESENT, false, nullptr,
         "1", "hme0", "<none>", "1", ""},
        {"name when no key", true, "0", nullptr, false, true, "hme", NET_PRESENT, false,
         "2:3:7c:a:b:c", "1", "hme0", "2:3:7c:a:b:c", "1", ""},
        {"device when no binding", true, "0", nullptr, true, true, nullptr, NET_PRESENT, false,
         "2:3:7c:a:b:c", "1", "hme0", "2:3:7c:a:b:c", "1", ""},
        {"parent without instance", false, "0", nullptr, true, true, "hme", NET_PRESENT, false, "e",
         "<none>", "<none>", "<none>", "0", ""},
        {"node without instance", true, nullptr, nullptr, true, true, "hme", NET_PRESENT, false,
         "e", "0", "<none>", "<none>", "0", ""},
        {"node without instance, count kept", true, nullptr, "2", true, true, "hme", NET_PRESENT,
         false, "e", "2", "<none>", "<none>", "0", ""},
        {"no instance-table entry", true, "0", nullptr, true, false, nullptr, NET_PRESENT, false,
         "e", "<none>", "<none>", "<none>", "0", "attach_networks: ni lookup failed for hme, 0\n"},
        {"not listed", true, "0", nullptr, true, true, "hme", 0, true, "e", "0", "<none>", "<none>",
         "0", ""},
        {"gone this cycle", true, "0", "1", true, true, "hme", NET_SAVED, false, "e", "1", "<none>",
         "<none>", "0", ""},
        {"already attached", true, "0", nullptr, true, true, "hme", NET_PRESENT | NET_ATTACHED,
         false, "e", "<none>", "<none>", "<none>", "0", ""},
    };
    for (const auto& c : cases) {
        // The framework has already run SetUp once, so the old state is taken down first. Each
        // case then has its own tree, tables and log.
        TearDown();
        SetUp();
        root = new_devtree_node("system");
        devtree_addprop(root, "total_network_devices", "0");
        devtree_node* ctl = add(root, "pci");
        if (c.parent_instance) devtree_addprop(ctl, "instance", "1");
        if (c.parent_count) devtree_addprop(ctl, "network_count", c.parent_count);
        add(ctl, "other");
        devtree_node* node = add(ctl, "hme");  // first child: "other" is its next
        if (c.pathname) node->dt_pathname = "hme";
        if (c.node_instance) devtree_addprop(node, "instance", c.node_instance);
        if (c.has_pti) pti("hme", c.pti_binding, 0);
        network_info* r = c.no_record ? nullptr : net("hme0", c.net_flags, c.ether);
        // With a count of 0 the call would return early, and the case of an interface that is not
        // in the table would never be reached.
        if (c.no_record) networkcnt = 1;  // other interfaces exist

        ASSERT_NE(node->dt_next, nullptr);
        // The next sibling comes back whether or not anything was attached, so the caller can go
        // on through the tree in the same way.
        EXPECT_EQ(attach_networks(node), node->dt_next) << c.label;
        EXPECT_EQ(val(ctl, "network_count"), c.count) << c.label;
        EXPECT_EQ(val(node, "name"), c.name) << c.label;
        EXPECT_EQ(val(node, "ether"), c.want_ether) << c.label;
        EXPECT_EQ(val(root, "total_network_devices"), c.total) << c.label;
        EXPECT_EQ(log_text(), c.log) << c.label;
        // Just the attached rows expect this name. The others may have no record at all, so r must
        // not be followed outside this block.
        if (std::string(c.name) == "hme0") {
            EXPECT_EQ(val(node, "symbol"), "x") << c.label;
            EXPECT_EQ(val(node, "inet"), "10.0.0.1") << c.label;
            EXPECT_TRUE(r->flags & NET_ATTACHED) << c.label;
        }
    }
}

TEST_F(AttachNetworks, NothingHappensWithoutInterfaces) {
    root = new_devtree_node("system");
    devtree_node* ctl = add(root, "pci", {{"instance", "0"}});
    devtree_node* node = add(ctl, "hme", {{"instance", "0"}});
    // The node has no instance-table entry either, which would be logged if it were looked up. The
    // empty log shows that a count of 0 ends the call before that. The null result is simply the
    // absent next sibling.
    EXPECT_EQ(attach_networks(node), nullptr);
    EXPECT_EQ(val(ctl, "network_count"), "<none>");
    EXPECT_EQ(attach_networks(nullptr), nullptr);
    EXPECT_EQ(log_text(), "");
}

TEST_F(AttachNetworks, ARecordAttachesOncePerCycle) {
    root = new_devtree_node("system");
    devtree_node* ctl = add(root, "pci", {{"instance", "0"}});
    // Added before the other because new children go to the front, so the one named first also
    // stands first among the siblings. Both have the same driver and instance and therefore lead
    // to the same record.
    devtree_node* second = add(ctl, "hme", {{"instance", "0"}});
    devtree_node* first = add(ctl, "hme", {{"instance", "0"}});
    pti("hme", "hme", 0);
    net("hme0", NET_PRESENT);
    attach_networks(first);
    // The first call set NET_ATTACHED on hme0, so this one finds the record taken. It leaves its
    // node without a name and does not raise the parent's count, which stays at 1.
    attach_networks(second);
    EXPECT_EQ(val(first, "name"), "hme0");
    EXPECT_EQ(val(second, "name"), "<none>");
    EXPECT_EQ(val(ctl, "network_count"), "1");
}

}  // namespace
