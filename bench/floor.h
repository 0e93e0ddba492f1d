// The I/O floor of a sampling cycle: the host operations one cycle makes, recorded from the
// host layer, made again with plain system calls on the snapshot's files and nothing else
// (no containment, no parsing, no tree). What a cycle costs above this is the library's.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "host/host.h"

namespace floorplan {

struct plan {
    std::vector<host::io_op> ops;  // target paths made real (root + target)
    std::size_t count(host::io_op::kind_t kind) const;
    std::size_t bytes() const;  // bytes read
};

// The library as freshly loaded, pointed at `dir`.
void fresh_library(const std::string& dir);
// One `system` query as the agent makes it; false when it failed.
bool query();
// Cached nodes of the last cycle.
double cached_nodes();

// The host operations of the next query (the library's state is what the caller left).
bool record(const std::string& dir, plan& out);
// The first and a steady cycle of a freshly loaded library on `dir`.
bool record_first_and_steady(const std::string& dir, plan& first, plan& steady);
// Makes the plan's operations; returns the number that failed (a failure costs its call too).
std::size_t replay(const plan& p);
// One line per kind: how many of each, and the bytes read.
std::string summary(const plan& p);

}  // namespace floorplan
