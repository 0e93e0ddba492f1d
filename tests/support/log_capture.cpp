/*
 * Formats each ddlPrintf call into a whole string and appends it with its level to one
 * process-wide list, which tests read through logged() or log_text() and clear between cases.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>

#include "control/diag.h"

std::vector<log_line>& logged() {
    static std::vector<log_line> lines;
    return lines;
}

void clear_log() { logged().clear(); }

std::string log_text() {
    std::string all;
    for (const auto& l : logged()) all += l.text;
    return all;
}

extern "C" void ddlPrintf(const char* level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // The arguments are walked twice, to measure and then to write, and a va_list cannot be walked
    // again once used.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, ap);
    va_end(ap);
    logged().push_back({level ? level : "", text});
}
