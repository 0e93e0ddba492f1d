/*
 * Sends the agent's own messages and the library's ddlPrintf output through one function, emit,
 * which writes to stderr until log_to_syslog switches it over.
 */
#include "log.h"

#include <syslog.h>
#include <tallydzephr1D/tallydzephr1D.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace agentx {

namespace {
// Guards to_syslog and keeps lines from different threads from mixing.
std::mutex mutex;
bool to_syslog = false;

void emit(int priority, const char* level, const std::string& text) {
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard<std::mutex> lock(mutex);
    if (to_syslog) {
        // The text goes in as an argument, so a percent sign in it is not read as a format.
        syslog(priority, "%s", line.c_str());
    } else {
        std::fprintf(stderr, "tallyd-agentx: [%s] %s\n", level, line.c_str());
        std::fflush(stderr);
    }
}
}  // namespace

void log_to_syslog(const char* ident) {
    std::lock_guard<std::mutex> lock(mutex);
    // openlog may keep the pointer, so ident must outlive the logging.
    openlog(ident, LOG_PID, LOG_DAEMON);
    to_syslog = true;
}

void log(Level level, const std::string& text) {
    emit(level == Level::error ? LOG_ERR : LOG_INFO, level == Level::error ? "error" : "info",
         text);
}

void log_library(const char* level, const std::string& text) {
    // A null level counts as info.
    const bool error = level && std::strcmp(level, "error") == 0;
    emit(error ? LOG_ERR : LOG_INFO, level ? level : "", text);
}

}  // namespace agentx

// The agent's debug log that the library writes to: exported by the executable, so that the
// package binds to it instead of its own fallback.
extern "C" void ddlPrintf(const char* level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // The measuring call uses up ap, so the second pass needs its own copy.
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // One byte more for the terminator: "id %d" with 42 measures 5 and gets 6.
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) + 1 : 1);
    std::vsnprintf(buf.data(), buf.size(), format, again);
    va_end(again);
    agentx::log_library(level, std::string(buf.data()));
}
