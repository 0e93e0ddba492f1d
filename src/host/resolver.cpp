// Host-name resolver over the snapshot's /etc/hosts: IPv4 entries, the first line that
// names the host (as its name or an alias) wins.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <sstream>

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

}  // namespace

struct ::hostent* gethostbyname(const char* name) {
    h_errno = HOST_NOT_FOUND;
    if (!name || !*name) return nullptr;
    std::FILE* f = host::fopen("/etc/hosts", "r");
    if (!f) return nullptr;
    std::string line;
    struct ::hostent* found = nullptr;
    char buf[512];
    while (!found && std::fgets(buf, sizeof buf, f)) {
        line += buf;
        if (line.back() != '\n' && !std::feof(f)) continue;  // a long line: read the rest
        std::string text = line.substr(0, line.find('#'));
        line.clear();
        std::istringstream words(text);
        std::string addr_text;
        std::vector<std::string> names;
        words >> addr_text;
        for (std::string w; words >> w;) names.push_back(w);
        struct in_addr addr {};
        if (names.empty() || inet_pton(AF_INET, addr_text.c_str(), &addr) != 1) continue;
        for (const auto& n : names) {
            if (strcasecmp(n.c_str(), name) == 0) {
                found = fill(names, addr);
                break;
            }
        }
    }
    std::fclose(f);
    if (found) h_errno = 0;
    return found;
}

}  // namespace host
