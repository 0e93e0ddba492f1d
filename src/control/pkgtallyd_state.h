// Command-layer state outside the Tcl glue, so the core library and its tests can reach it.
#pragma once

// Tests only: the state of a freshly initialised package (not exited, no change bits).
void pkgtallyd_reset();
