// What the subagent serves from one sample: every variable of the physical-entity table and
// of the private subtree, sorted by name, so that a GET is one lookup and a GETNEXT the
// next entry.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sample.h"

namespace agentx {

using Oid = std::vector<oid>;

struct Var {
    Oid name;
    u_char type = 0;
    long integer = 0;
    std::string bytes;  // octet strings; an object identifier's subidentifiers otherwise
    Oid objid;
    bool operator==(const Var& o) const {
        return name == o.name && type == o.type && integer == o.integer && bytes == o.bytes &&
               objid == o.objid;
    }
};

struct View {
    std::vector<Var> vars;  // sorted by name
    // The first variable whose name is greater than `name` (or equal, when `inclusive`).
    const Var* next(const oid* name, size_t len, bool inclusive) const;
    const Var* exact(const oid* name, size_t len) const;
};

// The OIDs the subagent serves.
extern const Oid kEntPhysicalEntry;   // entPhysicalTable's entry, 1.3.6.1.2.1.47.1.1.1.1
extern const Oid kEntLastChangeTime;  // its instance, 1.3.6.1.2.1.47.1.4.1.0
extern const Oid kEntConfigChange;    // the notification, 1.3.6.1.2.1.47.2.0.1
Oid private_base();                   // the private module's identity (from the MIB)

// Builds views and keeps what must stay the same for the life of the process: the
// entPhysicalIndex of every node name and the number of every table name.
class ViewBuilder {
public:
    explicit ViewBuilder(std::vector<std::string> props);
    // The view of `sample`; `entity_changed` says whether a row of entPhysicalTable came,
    // went or changed a value since the last build.
    std::shared_ptr<const View> build(const Sample& sample, bool& entity_changed);

private:
    long physical_index(const std::string& key);
    unsigned long table_number(const std::string& name);

    std::vector<std::string> props_;
    std::map<std::string, long> physical_;
    long next_physical_ = 2;  // 1 is the chassis's
    std::map<std::string, unsigned long> tables_;
    unsigned long next_table_ = 1;
    std::string chassis_name_;
    std::vector<Var> last_entity_;
};

}  // namespace agentx
