// processor_info answered from the manifest's "processors": one member per processor id.
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>

#include "host/host.h"
#include "host/snapshot.h"

namespace host {

namespace {

// One shared map, so the iterators from find() and end() in separate calls can be compared.
const std::map<std::string, int>& state_names() {
    static const std::map<std::string, int> names = {
        {"offline", P_OFFLINE},
        {"online", P_ONLINE},
        {"no-intr", P_NOINTR},
        {"powered-off", P_POWEROFF},
    };
    return names;
}

int fail(int e) {
    errno = e;
    return -1;
}

}  // namespace

// The record is written only after every check has passed, so a failed call leaves *infop as it
// was.
int processor_info(int processorid, processor_info_t* infop) {
    if (!infop) return fail(EFAULT);
    const nlohmann::json* m = detail::manifest();
    if (!m) return fail(EINVAL);
    auto all = m->find("processors");
    if (all == m->end() || !all->is_object()) return fail(EINVAL);
    // Members are keyed by the id in decimal, so processor 0 is looked up as "0"; an id without a
    // member fails with EINVAL.
    auto it = all->find(std::to_string(processorid));
    if (it == all->end() || !it->is_object()) return fail(EINVAL);
    const nlohmann::json& p = *it;
    // This member wins over the others: its presence alone fails the call, with EINVAL when its
    // value is not a known name.
    if (auto e = p.find("errno"); e != p.end()) {
        int code = e->is_string() ? detail::errno_by_name(e->get<std::string>()) : 0;
        return fail(code ? code : EINVAL);
    }
    auto state = p.find("state");
    auto type = p.find("type");
    auto clock = p.find("clock");
    if (state == p.end() || type == p.end() || clock == p.end() || !type->is_string() ||
        !clock->is_number_integer())
        return fail(EINVAL);
    int code;
    if (state->is_string()) {
        auto s = state_names().find(state->get<std::string>());
        if (s == state_names().end()) return fail(EINVAL);
        code = s->second;
    } else if (state->is_number_integer() && state->get<long long>() >= INT_MIN &&
               state->get<long long>() <= INT_MAX) {
        code = state->get<int>();
    } else {
        return fail(EINVAL);
    }
    long long mhz = clock->get<long long>();
    const std::string& text = type->get_ref<const std::string&>();
    // The record's text field has a fixed size on the target: a longer type is no answer.
    if (mhz < 0 || mhz > INT_MAX || text.size() >= PI_TYPELEN) return fail(EINVAL);
    // Zeroed first so that no old bytes remain after the type text or in fields not set here.
    std::memset(infop, 0, sizeof *infop);
    infop->pi_state = code;
    std::memcpy(infop->pi_processor_type, text.c_str(), text.size() + 1);
    infop->pi_clock = static_cast<int>(mhz);
    return 0;
}

}  // namespace host
