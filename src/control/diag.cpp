// Reports to the agent's log, the allocation functions, and the fatal-error unwind.
#include "control/diag.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Builds a report as one string, program name first when set, and hands it to ddlPrintf in a
// single call. The allocators and assfail report this way and then call do_exit, whose exception
// unwinds the caller, so a failed allocation never comes back as null. errno links the steps:
// _error takes the reason from it and then clears it, while _error2 leaves it as found.
std::string progname;

// Formats twice: the first pass only measures, on a copy, because a va_list cannot be walked again
// once used. An empty result or a formatting error leaves the string as it was.
void append_vformat(std::string& out, const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return;
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, ap);
}

namespace {

bool ends_in_newline(const char* format) {
    std::size_t len = std::strlen(format);
    return len > 0 && format[len - 1] == '\n';
}

std::string start_report() {
    std::string text;
    if (!progname.empty()) {
        text = progname;
        text += ": ";
    }
    return text;
}

// The text is the argument of "%s": device and file names never act as directives.
void log_error(const std::string& text) { ddlPrintf("error", "%s", text.c_str()); }

}  // namespace

int _error(const char* format, ...) {
    // Saved first because building the text may change errno. With errno 2, "open" becomes "open:
    // No such file or directory"; with errno 0 only a missing newline is added.
    int saved = errno;
    if (format == nullptr) {
        errno = 0;
        return 1;
    }
    std::string text = start_report();
    va_list ap;
    va_start(ap, format);
    append_vformat(text, format, ap);
    va_end(ap);
    if (saved > 0) {
        text += ": ";
        text += std::strerror(saved);
        text += "\n";
    } else if (*format != '\0' && !ends_in_newline(format)) {
        text += "\n";
    }
    log_error(text);
    errno = 0;
    return 1;
}

int _error2(const char* format, ...) {
    if (format == nullptr) return 1;
    int saved = errno;
    std::string text = start_report();
    va_list ap;
    va_start(ap, format);
    append_vformat(text, format, ap);
    va_end(ap);
    if (!ends_in_newline(format)) text += "\n";
    log_error(text);
    errno = saved;
    return 1;
}

void do_exit(int status) { throw fatal_error{status}; }

void assfail(const char* condition, const char* file, int line) {
    _error2("Assertion failed [%s], %s, line %d\n", condition, file, line);
    do_exit(1);
}

void* cfmalloc(std::size_t size) {
    // One byte stands in for a zero size, so null can only mean failure.
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) {
        _error("malloc");
        do_exit(1);
    }
    return p;
}

void* cfcalloc(std::size_t count, std::size_t size) {
    std::size_t total = count * size;
    // Catches a wrapped product: with a 64-bit size_t, 2^61 items of 8 bytes give a total of 0,
    // and 0 / 8 is not 2^61.
    if (size != 0 && total / size != count) {
        errno = ENOMEM;
        _error("calloc");
        do_exit(1);
    }
    void* p = std::malloc(total ? total : 1);
    if (p == nullptr) {
        _error("calloc");
        do_exit(1);
    }
    return cfbzero(p, total);
}

char* cfstrdup(const char* text) {
    if (text == nullptr) return nullptr;
    return cfstrndup(text, std::strlen(text));
}

char* cfstrndup(const char* text, std::size_t length) {
    if (text == nullptr) return nullptr;
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) {
        _error("strdup (malloc)");
        do_exit(1);
    }
    std::size_t n = strnlen(text, length);
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

void* cfbzero(void* memory, std::size_t length) {
    auto* p = static_cast<unsigned char*>(memory);
    // The alignment step below takes at most 7 bytes, so a length of 16 or more cannot run out
    // there. From an address 5 past a boundary, 20 bytes are cleared as 3 single bytes, two words
    // and 1 single byte.
    if (length < 16) {
        for (std::size_t i = 0; i < length; i++) p[i] = 0;
        return memory;
    }
    // Bytes up to an 8-byte boundary, then whole words, then the tail.
    while (reinterpret_cast<std::uintptr_t>(p) % 8 != 0) {
        *p++ = 0;
        length--;
    }
    const std::uint64_t zero = 0;
    for (; length >= 8; length -= 8, p += 8) std::memcpy(p, &zero, 8);
    while (length-- > 0) *p++ = 0;
    return memory;
}

const char* setprogname(const char* path) {
    const char* slash = std::strrchr(path, '/');
    progname = slash ? slash + 1 : path;
    return path;
}
