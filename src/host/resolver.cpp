// Host-name resolver over the snapshot's /etc/hosts: IPv4 entries; by name, the first line
// that names the host (as its name or an alias) wins; by address, the first line with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace host {

namespace {

// What the last successful lookup returned; the next lookup overwrites it.
struct answer {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<char*> alias_ptrs;
    struct in_addr addr {};
    char* addr_list[2] = {nullptr, nullptr};
    struct ::hostent ent {};
};

answer& last() {
    static answer a;
    return a;
}

struct ::hostent* fill(const std::vector<std::string>& names, const struct in_addr& addr) {
    answer& a = last();
    a.name = names.front();
    a.aliases.assign(names.begin() + 1, names.end());
    a.alias_ptrs.clear();
    for (auto& alias : a.aliases) a.alias_ptrs.push_back(alias.data());
    a.alias_ptrs.push_back(nullptr);
    a.addr = addr;
    a.addr_list[0] = reinterpret_cast<char*>(&a.addr);
    a.addr_list[1] = nullptr;
    a.ent.h_name = a.name.data();
    a.ent.h_aliases = a.alias_ptrs.data();
    a.ent.h_addrtype = AF_INET;
    a.ent.h_length = sizeof(struct in_addr);
    a.ent.h_addr_list = a.addr_list;
    return &a.ent;
}

struct hosts_line {
    struct in_addr addr;
    std::vector<std::string> names;
};

// The IPv4 lines of /etc/hosts, read once per cycle (at every lookup outside one); false
// when the file cannot be opened.
bool hosts_lines(const std::vector<hosts_line>*& out) {
    static unsigned long cycle = 0;
    static bool opened = false;
    static std::vector<hosts_line> lines;
    out = &lines;
    unsigned long now = cycle_id();
    if (now != 0 && now == cycle) return opened;
    cycle = now;
    lines.clear();
    std::FILE* f = host::fopen("/etc/hosts", "r");
    opened = f != nullptr;
    if (!f) return false;
    // Read whole, so that lines end at newlines only; a line holding a NUL byte is no
    // text line and is skipped whole.
    std::string content;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
    for (std::size_t at = 0; at < content.size();) {
        std::size_t end = content.find('\n', at);
        if (end == std::string::npos) end = content.size();
        std::string_view raw(content.data() + at, end - at);
        at = end + 1;
        if (raw.find('\0') != std::string_view::npos) continue;
        std::string text(raw.substr(0, raw.find('#')));
        std::istringstream words(text);
        std::string addr_text;
        std::vector<std::string> names;
        words >> addr_text;
        for (std::string w; words >> w;) names.push_back(w);
        struct in_addr addr {};
        if (names.empty() || inet_pton(AF_INET, addr_text.c_str(), &addr) != 1) continue;
        lines.push_back(hosts_line{addr, std::move(names)});
    }
    std::fclose(f);
    return true;
}

// The first IPv4 line of /etc/hosts that `wanted` accepts, as the resolver's answer.
template <class Pred>
struct ::hostent* scan_hosts(Pred wanted) {
    h_errno = HOST_NOT_FOUND;
    const std::vector<hosts_line>* lines;
    if (!hosts_lines(lines)) return nullptr;
    for (const hosts_line& l : *lines)
        if (wanted(l.addr, l.names)) {
            h_errno = 0;
            return fill(l.names, l.addr);
        }
    return nullptr;
}

}  // namespace

struct ::hostent* gethostbyname(const char* name) {
    if (!name || !*name) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    return scan_hosts([name](const struct in_addr&, const std::vector<std::string>& names) {
        for (const auto& n : names)
            if (strcasecmp(n.c_str(), name) == 0) return true;
        return false;
    });
}

struct ::hostent* gethostbyaddr(const void* addr, socklen_t len, int type) {
    if (!addr || type != AF_INET || len != sizeof(struct in_addr)) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    struct in_addr want;
    std::memcpy(&want, addr, sizeof want);
    return scan_hosts([want](const struct in_addr& a, const std::vector<std::string>&) {
        return a.s_addr == want.s_addr;
    });
}

}  // namespace host
