// Network interfaces: one record per interface name ever listed, with its IPv4 address, the
// host name of that address and its hardware address read over the data-link interface.
// The wait per acknowledgement is set through tallyd_set_dlpi_timeout (public header).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/hash.h"
#include "tallydzephr1D/tallydzephr1D.h"

enum : std::uint32_t {
    NET_PRESENT = 0x1,   // listed in the current cycle
    NET_ATTACHED = 0x2,  // copied onto a tree node in this cycle
    NET_SAVED = 0x4,     // entered in network_list
};

struct network_info {
    std::string name;
    std::string inet;
    std::string symbol;
    std::optional<std::string> ether;  // unset when the data-link exchange failed
    std::uint32_t flags = 0;
    network_info* next = nullptr;
    // The error of the last address request other than "no address", 0 after an answer: a
    // failure is reported when it differs from the one before.
    int inet_failure = 0;
};

extern hash_t network_list;
extern network_info* network_ll;
extern std::int32_t networkcnt;
extern std::int32_t dlpi_timeout;  // seconds per acknowledgement

int network_search();
// The symbol of an IPv4 address (network byte order); valid until the next call.
const char* netsymbol(std::uint32_t address);
// 0 with the six address bytes in `buffer`, or -1.
int dlpi_get_address(const char* ifname, unsigned char* buffer);
void free_network_info(void* record);
void free_network_data();
void show_network_list();

// Tests only: as at load (records freed, domain forgotten, timeout 60, environment unread).
void networks_reset();
