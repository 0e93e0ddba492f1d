// Reports to the agent's debug log, allocation, and the fatal-error unwind.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>

#include "tallydzephr1D/tallydzephr1D.h"

// The agent's debug log ddlPrintf is declared in the public header; the library carries a
// default definition (ddlprintf.cpp) that an agent exporting its own overrides.

// Prefix of every report; empty means unset.
extern std::string progname;

// Thrown by do_exit; caught by the four command procedures, never crosses into Tcl.
struct fatal_error {
    int status;
};

// Appends the formatted text to `out` (ap is used once).
void append_vformat(std::string& out, const char* format, va_list ap);

int _error(const char* format, ...) __attribute__((format(printf, 1, 2)));
int _error2(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void do_exit(int status);
[[noreturn]] void assfail(const char* condition, const char* file, int line);

void* cfmalloc(std::size_t size);
void* cfcalloc(std::size_t count, std::size_t size);
char* cfstrdup(const char* text);
char* cfstrndup(const char* text, std::size_t length);
void* cfbzero(void* memory, std::size_t length);
const char* setprogname(const char* path);

// Assertion with the report's condition text, source base name and line given as constants:
// they are log texts, part of the interface.
inline void tallyd_assert(bool ok, const char* condition, const char* file, int line) {
    if (!ok) assfail(condition, file, line);
}
