// Name order, name and key builders, whole-file reading and /dev link resolution.
#include "core/misc.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "control/diag.h"
#include "host/host.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number starts at a digit, or at a minus sign directly followed by one.
bool starts_number(const char* p) { return is_digit(*p) || (*p == '-' && is_digit(p[1])); }

// The difference of two parsed numbers; when it does not fit an int only its sign is kept,
// so that sorting never sees a wrapped result.
int number_order(long x, long y) {
    // The subtraction is checked in long before it is narrowed: 10 against 2 gives 8, while
    // LONG_MAX against -1 overflows and falls through to the sign, 1.
    long d;
    if (!__builtin_sub_overflow(x, y, &d) && d >= INT_MIN && d <= INT_MAX)
        return static_cast<int>(d);
    // The one caller passes unequal numbers, so there is no zero case here.
    return x < y ? -1 : 1;
}

// The part before the last "/" ("/" when that is empty), or "." when there is no "/".
std::string dir_part(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool read_link(const std::string& name, std::string& text) {
    std::vector<char> buf(1024);
    for (;;) {
        // readlink() cuts a long text short without an error and adds no null, so a completely
        // filled buffer may hold only part of it. Only a count below the buffer size is accepted;
        // otherwise the buffer doubles and the link is read again.
        ssize_t n = host::readlink(name.c_str(), buf.data(), buf.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buf.size()) {
            text.assign(buf.data(), static_cast<std::size_t>(n));
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

bool current_dir(std::string& out) {
    std::vector<char> buf(1024);
    for (;;) {
        if (host::getcwd(buf.data(), buf.size()) != nullptr) {
            out = buf.data();
            return true;
        }
        // ERANGE means only that the buffer was too small; any other error would come back at
        // every size.
        if (errno != ERANGE) return false;
        buf.resize(buf.size() * 2);
    }
}

// Follows the link chain from the directory of `path`; the working directory is the
// caller's to restore.
std::string resolve_link(const char* path) {
    std::string dir = dir_part(path);
    if (host::chdir(dir.c_str()) != 0) {
        _error("cannot chdir() to %s", dir.c_str());
        return "";
    }
    std::string name = path;
    int links = 0;
    for (;;) {
        struct ::stat sb;
        // stat() follows the whole remaining chain, so a missing target or a ring of links ends
        // here with an empty result and no message. That is also what keeps this loop finite. The
        // lstat() after it looks at the link itself.
        if (host::stat(name.c_str(), &sb) != 0) return "";
        if (host::lstat(name.c_str(), &sb) != 0) {
            _error("%s: lstat() failed", name.c_str());
            return "";
        }
        if (S_ISLNK(sb.st_mode)) {
            std::string text;
            if (!read_link(name, text)) {
                _error("%s: readlink() failed", name.c_str());
                return "";
            }
            links++;
            std::size_t slash = text.rfind('/');
            if (slash != std::string::npos) {
                // A relative link text counts from the directory holding the link, which is the
                // working directory by now. Moving there at each step lets the next name be a bare
                // last component, and getcwd() then yields the physical directory at the end.
                std::string to = slash == 0 ? "/" : text.substr(0, slash);
                if (host::chdir(to.c_str()) != 0) {
                    _error("cannot chdir() to %s", to.c_str());
                    return "";
                }
                name = text.substr(slash + 1);
            } else {
                name = text;
            }
            continue;
        }
        // A path that was no link at all has no physical name to report.
        if (links == 0) return "";
        // The minor suffix goes: "sd@0,0:a" becomes "sd@0,0".
        std::size_t colon = name.rfind(':');
        if (colon != std::string::npos) name.erase(colon);
        std::string cwd;
        if (!current_dir(cwd)) {
            _error("getcwd() failed");
            return "";
        }
        std::string full = cwd + "/" + name;
        // Dropping the 8 characters of "/devices" keeps the slash after it: "/devices/pci@0/sd@0"
        // gives "/pci@0/sd@0".
        if (full.compare(0, 8, "/devices") == 0) return full.substr(8);
        return full;
    }
}

}  // namespace

// Walks both texts together, comparing digit runs by value and everything else by byte, so "sd2"
// sorts before "sd10" (2 - 10 = -8). Equal numbers are skipped whole, whatever their width: "sd01"
// and "sd1" compare equal.
int strnumcmp(const char* a, const char* b) {
    if (a == b) return 0;
    for (;;) {
        // Equal bytes are passed over only until a number starts, so that a number is parsed from
        // its first digit or its minus sign.
        while (*a == *b && !starts_number(a)) {
            if (*a == '\0') return 0;
            a++;
            b++;
        }
        if (!starts_number(a) || !starts_number(b))
            return static_cast<signed char>(*a) - static_cast<signed char>(*b);
        char* end_a;
        char* end_b;
        long x = std::strtol(a, &end_a, 10);
        long y = std::strtol(b, &end_b, 10);
        if (x != y) return number_order(x, y);
        a = end_a;
        b = end_b;
    }
}

const char* strinlist(const char* const* list, const char* name) {
    for (; *list != nullptr; list++) {
        // Most entries differ from the name in their first byte; an empty entry matches
        // "" and every name that starts with "(".
        if (**list != '\0' && **list != *name) continue;
        std::size_t n = std::strlen(*list);
        // The entry must end where the name ends or its instance begins: "sd" matches "sd" and
        // "sd(0)" but not "sda". The pointer returned is the list's own entry, not the name.
        if (std::strncmp(name, *list, n) == 0 && (name[n] == '\0' || name[n] == '(')) return *list;
    }
    return nullptr;
}

std::string itoa(int n) { return std::to_string(n); }

std::string makekey_ni(std::string_view name, int n) {
    std::string key(name);
    key += std::to_string(n);
    return key;
}

// The plus sign keeps the numbers apart: "c" with 1 and 12 gives "c1+12", with 11 and 2 "c11+2".
std::string makekey_nii(std::string_view name, int first, int second) {
    std::string key = makekey_ni(name, first);
    key += '+';
    key += std::to_string(second);
    return key;
}

std::string makekey_niii(std::string_view name, int first, int second, int third) {
    std::string key = makekey_nii(name, first, second);
    key += '+';
    key += std::to_string(third);
    return key;
}

// Builds the "name(instance)" form that strinlist matches by its name part.
std::string make_devname(std::string_view name, std::string_view instance) {
    std::string devname(name);
    devname += '(';
    devname += instance;
    devname += ')';
    return devname;
}

// Changes the caller's buffer in place up to its terminating null; the string overload below goes
// by length instead, so it passes embedded nulls.
char* replace_chars(char* text, char from, char to) {
    for (char* p = text; *p != '\0'; p++)
        if (*p == from) *p = to;
    return text;
}

std::string& replace_chars(std::string& text, char from, char to) {
    for (char& c : text)
        if (c == from) c = to;
    return text;
}

int read_file(const char* path, file_data* rec) {
    errno = 0;
    int fd;
    // Six attempts, sleeping 1, 2, 3, 4 and 5 seconds between them.
    for (unsigned attempt = 1;; attempt++) {
        fd = host::open(path, O_RDONLY);
        if (fd >= 0) break;
        // The sixth failure returns without a sleep, after 15 seconds of waiting in all.
        if (attempt == 6) return -1;
        host::sleep(attempt);
    }
    // The clock is read before fstat() and the contents, so the stamp made from it never claims a
    // time later than the read.
    struct ::timespec clock = host::file_clock();
    struct ::stat sb;
    if (host::fstat(fd, &sb) != 0) {
        host::close(fd);
        return -1;
    }
    // Nothing in rec has been touched yet, so on -2 the caller still has the earlier text and
    // counts.
    if (host::unchanged_since(rec->fd_stamp, sb)) {
        host::close(fd);
        return -2;
    }
    // The size is returned as an int, and negative results are kept for failures.
    if (sb.st_size < 0 || sb.st_size > INT_MAX) {
        host::close(fd);
        return -1;
    }
    std::size_t size = static_cast<std::size_t>(sb.st_size);
    std::string text(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = host::read(fd, text.data() + got, size - got);
        // An error and an early end of file both stop the loop; the short count then fails the
        // call.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    host::close(fd);
    if (got < size) return -1;
    int lines = 0;
    for (char c : text)
        if (c == '\n') lines++;
    // rec is filled only after a complete read, so a failed call leaves its old contents and stamp
    // together.
    rec->fd_text = std::move(text);
    rec->fd_size = static_cast<int>(size);
    rec->fd_lines = lines;
    rec->fd_mtime = sb.st_mtime;
    rec->fd_stamp = host::stamp_of(sb, clock);
    return rec->fd_size;
}

std::string get_physical_name(const char* path) {
    // The working directory belongs to the whole process and resolve_link moves it. An open
    // descriptor leads back on every way out of that function, without needing the directory's
    // path.
    int saved = host::open(".", O_RDONLY);
    if (saved < 0) {
        _error("open() of current directory failed");
        return "";
    }
    std::string result = resolve_link(path);
    if (host::fchdir(saved) != 0) _error("cannot fchdir() back to original directory");
    host::close(saved);
    return result;
}
