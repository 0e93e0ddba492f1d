// Back to a freshly loaded library: every module's globals reset, what the cache and the name
// table hold released. Tests and benchmarks that run whole cycles start from here.
#pragma once

#include <string>

void reset_library();

// One sampling cycle as the query command runs it: a fatal error marks the library exited.
bool run_cycle();

// What the package init does for an exited library before it is used again.
void init_again();

// How many nodes of the cache's tables have this name.
int cached_named(const std::string& name);
