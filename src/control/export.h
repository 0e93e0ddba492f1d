#pragma once
// The library is built with hidden visibility; this marks what the agent may reach.
#define TALLYD_EXPORT __attribute__((visibility("default")))
