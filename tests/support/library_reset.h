// Back to a freshly loaded library: every module's globals reset, what the cache and the name
// table hold released. Tests and benchmarks that run whole cycles start from here.
#pragma once

void reset_library();
