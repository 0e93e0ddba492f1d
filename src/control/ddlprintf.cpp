// Fallback debug log for hosts that do not supply their own ddlPrintf (plain tclsh).
// An agent that exports ddlPrintf takes precedence: this definition has default visibility
// and lives in its own file so that no call inside the library binds to it directly.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/diag.h"
#include "tallydzephr1D/tallydzephr1D.h"

extern "C" TALLYDZEPHR1D_API void ddlPrintf(const char* level, const char* format, ...) {
    const char* path = std::getenv("TALLYD_LOG");
    std::FILE* out = path && *path ? std::fopen(path, "a") : nullptr;
    if (!out && path && *path) {
        // Said once: the lines that follow on standard error are the log.
        static std::atomic<bool> told{false};
        int e = errno;
        if (!told.exchange(true))
            std::fprintf(stderr,
                         "tallydzephr1D: cannot open the log TALLYD_LOG=%s: %s; logging to "
                         "standard error\n",
                         path, std::strerror(e));
    }
    std::FILE* to = out ? out : stderr;
    std::fprintf(to, "[%s] ", level ? level : "");
    va_list ap;
    va_start(ap, format);
    std::vfprintf(to, format, ap);
    va_end(ap);
    if (out)
        std::fclose(out);
    else
        std::fflush(stderr);
}
