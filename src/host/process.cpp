// What belongs to the process itself, with no snapshot stand-in: the environment.
#include <cstdlib>

#include "host/host.h"

namespace host {

const char* getenv(const char* name) { return std::getenv(name); }

}  // namespace host
