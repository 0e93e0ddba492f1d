// The subagent's log: one line per message, to standard error or to syslog.
#pragma once

#include <string>

namespace agentx {

enum class Level { error, info };

// Sends every later line to syslog (facility daemon) instead of standard error.
void log_to_syslog(const char* ident);
void log(Level level, const std::string& text);
// A line of the library's, at its own level name ("info", "error").
void log_library(const char* level, const std::string& text);

}  // namespace agentx
