/*
 * Runs the tallyd command in an embedded Tcl interpreter and gathers its replies into one sample.
 * It starts from the system reply, whose root record names the first tables, and follows the
 * references of each record to further ones. The flag exited_ links the calls: a failed query sets
 * it, sampling then gives up with an unavailable result, and the next call begins with a new
 * interpreter. The property list fixes the layout of the replies.
 */
#include "sampler.h"

#include <tcl.h>

#include <cstdlib>
#include <set>
#include <stdexcept>

#include "log.h"

namespace agentx {

namespace {

long to_long(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

}  // namespace

Sampler::Sampler(std::vector<std::string> props) : props_(std::move(props)) {}

Sampler::~Sampler() {
    if (interp_) Tcl_DeleteInterp(interp_);
}

// A new interpreter and `package require`: initialising the package again is what brings an
// exited library back.
void Sampler::load() {
    if (interp_) Tcl_DeleteInterp(interp_);
    interp_ = Tcl_CreateInterp();
    if (Tcl_Init(interp_) != TCL_OK)
        log(Level::error, std::string("Tcl_Init: ") + Tcl_GetStringResult(interp_));
    if (Tcl_Eval(interp_, "package require tallydzephr1D") != TCL_OK) {
        // The message is copied first because it belongs to the interpreter. Setting interp_ to
        // null keeps the destructor off a deleted interpreter and makes the next sample call load
        // again.
        std::string message = Tcl_GetStringResult(interp_);
        Tcl_DeleteInterp(interp_);
        interp_ = nullptr;
        throw std::runtime_error("cannot load the package tallydzephr1D: " + message);
    }
    exited_ = false;
}

std::vector<std::string> Sampler::query(const std::string& table, bool walk) {
    std::vector<Tcl_Obj*> objv;
    objv.push_back(Tcl_NewStringObj("tallyd", -1));
    objv.push_back(Tcl_NewStringObj(table.data(), static_cast<int>(table.size())));
    objv.push_back(Tcl_NewIntObj(walk ? 1 : 0));
    for (const auto& p : props_)
        objv.push_back(Tcl_NewStringObj(p.data(), static_cast<int>(p.size())));
    // New objects start with a count of zero. They are held while the command runs, and the
    // decrement afterwards frees those that nothing else has kept.
    for (auto* o : objv) Tcl_IncrRefCount(o);
    int code;
    code = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
    for (auto* o : objv) Tcl_DecrRefCount(o);
    std::vector<std::string> out;
    if (code != TCL_OK) {
        // An exited library refuses every table but system.
        log(Level::error, "tallyd " + table + ": " + Tcl_GetStringResult(interp_));
        exited_ = true;
        return out;
    }
    int n = 0;
    Tcl_Obj** elems = nullptr;
    // The elements belong to the result, which the next evaluation replaces, so they are copied
    // into strings here.
    if (Tcl_ListObjGetElements(interp_, Tcl_GetObjResult(interp_), &n, &elems) != TCL_OK)
        return out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        int len = 0;
        const char* s = Tcl_GetStringFromObj(elems[i], &len);
        out.emplace_back(s, static_cast<size_t>(len));
    }
    return out;
}

Sample Sampler::sample() {
    if (!interp_ || exited_) {
        if (exited_) log(Level::info, "the library exited on error: loading it again");
        load();
    }
    Sample s;
    const size_t nprops = props_.size();
    auto fill = [&](Record& r, const std::vector<std::string>& reply, size_t from) {
        r.props.resize(nprops);
        for (size_t k = 0; k < nprops; ++k) {
            const std::string& v = reply[from + k];
            // "--" stands for no value and leaves the property unset; an empty string is kept as a
            // value.
            if (v != "--") r.props[k] = v;
        }
    };
    std::vector<std::string> reply = query("system", false);
    // The reply holds bits, state, model, config, the root's record and its name, then one value
    // per property: 26 elements for 20 properties.
    if (reply.size() < 6 + nprops || reply[1] != "AVAILABLE") {
        exited_ = true;
        return s;
    }
    s.bits = to_long(reply[0]);
    s.model = to_long(reply[2]);
    s.config = to_long(reply[3]);
    Record root;
    root.name = reply[5];
    root.snmp_index = 1;
    parse_record(reply[4], root.name, root);
    fill(root, reply, 6);
    s.tables.push_back(Table{"system", {root}});

    // Every table the records refer to, each walked once.
    std::set<std::string> seen{"system"};
    std::vector<Ref> queue{root.child, root.sibling};
    const size_t width = 3 + nprops;
    while (!queue.empty()) {
        // Taken from the back, so the reference pushed last is followed first. insert fails for a
        // table already seen, which ends cycles; "system" is in the set from the start because its
        // record is already in hand.
        Ref ref = queue.back();
        queue.pop_back();
        if (ref.table.empty() || !seen.insert(ref.table).second) continue;
        std::vector<std::string> rows = query(ref.table, true);
        if (exited_) {
            // Exited in the middle (only a fatal error in a later query could do it).
            return Sample{};
        }
        Table t{ref.table, {}};
        // A row is record, name, index and the property values. With 4 properties the width is 7,
        // and 15 elements give two rows, the odd one being left out.
        for (size_t i = 0; i + width <= rows.size(); i += width) {
            Record r;
            r.name = rows[i + 1];
            r.snmp_index = to_long(rows[i + 2]);
            parse_record(rows[i], r.name, r);
            fill(r, rows, i + 3);
            queue.push_back(r.child);
            queue.push_back(r.sibling);
            t.records.push_back(std::move(r));
        }
        s.tables.push_back(std::move(t));
    }
    s.available = true;
    return s;
}

}  // namespace agentx
