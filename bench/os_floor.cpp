#include "os_floor.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace osfloor {

namespace {

// One argument list of an strace line, split at its top-level commas; `end` is where the
// closing parenthesis stood.
std::vector<std::string> split_args(const std::string& line, std::size_t open, std::size_t& end) {
    std::vector<std::string> args;
    std::string cur;
    // Counts open brackets, so a comma inside a struct or array does not split: the list (3, {a,
    // b}, "x,y") gives three arguments.
    int depth = 0;
    bool quoted = false, comment = false, decoration = false;
    for (std::size_t i = open + 1; i < line.size(); ++i) {
        char ch = line[i];
        // "3</dev/x,y>": the path strace shows with a descriptor holds anything but '>'.
        if (decoration) {
            cur += ch;
            if (ch == '>') decoration = false;
            continue;
        }
        // A '<' opens a decoration only straight after a digit, as in "3<"; elsewhere it is
        // ordinary text.
        if (ch == '<' && !quoted && !comment && !cur.empty() &&
            std::isdigit(static_cast<unsigned char>(cur.back()))) {
            decoration = true;
            cur += ch;
            continue;
        }
        if (comment) {
            if (ch == '*' && i + 1 < line.size() && line[i + 1] == '/') comment = false, ++i;
            continue;
        }
        if (quoted) {
            cur += ch;
            // The character after a backslash is copied unseen, so an escaped quote does not end
            // the string. Escapes stay in place for unquote to resolve.
            if (ch == '\\' && i + 1 < line.size()) cur += line[++i];
            else if (ch == '"') quoted = false;
            continue;
        }
        if (ch == '"') quoted = true;
        else if (ch == '/' && i + 1 < line.size() && line[i + 1] == '*') {
            comment = true;
            ++i;
            continue;
        } else if (ch == '{' || ch == '[' || ch == '(') ++depth;
        else if (ch == '}' || ch == ']') --depth;
        else if (ch == ')') {
            // Only a parenthesis outside all nesting closes the list. An empty list still yields
            // one empty argument.
            if (depth == 0) {
                end = i;
                args.push_back(cur);
                return args;
            }
            --depth;
        } else if (ch == ',' && depth == 0) {
            args.push_back(cur);
            cur.clear();
            if (i + 1 < line.size() && line[i + 1] == ' ') ++i;
            continue;
        }
        cur += ch;
    }
    // The line ended before its list did, as an unfinished call does; npos tells read_trace to
    // skip it.
    end = std::string::npos;
    return args;
}

std::string trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

// A quoted strace string, unescaped.
std::string unquote(const std::string& tok) {
    std::string s = trim(tok), out;
    // Anything not starting with a quote, such as NULL or a number, is returned trimmed but
    // otherwise as it is.
    if (s.size() < 2 || s.front() != '"') return s;
    // Searching from the back drops what follows the closing quote, such as the dots strace puts
    // after a string it cut short.
    std::size_t last = s.rfind('"');
    for (std::size_t i = 1; i < last; ++i) {
        char ch = s[i];
        if (ch != '\\' || i + 1 >= last) {
            out += ch;
            continue;
        }
        char e = s[++i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'v': out += '\v'; break;
            case 'f': out += '\f'; break;
            case 'x': {
                // At most two hex digits are taken: \x2f is 2 * 16 + 15 = 47, a slash.
                int v = 0, n = 0;
                while (n < 2 && i + 1 < last && std::isxdigit(static_cast<unsigned char>(s[i + 1])))
                    v = v * 16 + std::stoi(std::string(1, s[++i]), nullptr, 16), ++n;
                out += static_cast<char>(v);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    // At most three octal digits are taken: \101 goes 1, 8, 65 and becomes 'A'.
                    int v = e - '0', n = 1;
                    while (n < 3 && i + 1 < last && s[i + 1] >= '0' && s[i + 1] <= '7')
                        v = v * 8 + (s[++i] - '0'), ++n;
                    out += static_cast<char>(v);
                } else {
                    // Any other escape stands for the character itself, which covers \" and \\.
                    out += e;
                }
        }
    }
    return out;
}

// "0x2|0x80000", "-100", "0644": a number, flags or'ed together.
long number(const std::string& tok) {
    std::string s = trim(tok);
    long v = 0;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t bar = s.find('|', start);
        std::string part = s.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        // Base 0 accepts hex, octal and decimal, so "0x2|0x80000" gives 0x80002. A symbolic flag
        // name parses as 0, so the trace has to show flags as numbers.
        v |= std::strtol(part.c_str(), nullptr, 0);
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return v;
}

// "3</tmp/dom>": the descriptor's number and the path strace decorated it with.
int descriptor(const std::string& tok, std::string* path = nullptr) {
    std::string s = trim(tok);
    // Parsing stops at the '<', so the decoration does not disturb the number.
    int fd = static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
    std::size_t lt = s.find('<');
    // Without a complete decoration *path keeps its old value. For "3</tmp/dom>" the '<' is at 1
    // and the length is 11, so 8 characters are taken: "/tmp/dom".
    if (path && lt != std::string::npos && s.back() == '>') *path = s.substr(lt + 1, s.size() - lt - 2);
    return fd;
}

// The value of "name=" inside a struct argument ("{flags=0x280000, resolve=0x12}").
long field(const std::string& tok, const char* name) {
    std::string key = std::string(name) + "=";
    std::size_t at = tok.find(key);
    // A field the struct does not show counts as 0.
    if (at == std::string::npos) return 0;
    std::size_t end = tok.find_first_of(",}", at);
    return number(tok.substr(at + key.size(), end - at - key.size()));
}

// Used both to recognise such paths in the trace and to build the renumbered ones in run.
const char* const proc_fd = "/proc/self/fd/";

// Indexed by the numeric value of call::kind_t, so the entries must stay in the order of its
// enumerators.
const char* const names[] = {"openat2",    "openat", "close",   "fstatat",    "fcntl",
                             "readlinkat", "read",   "pread64", "getdents64", "lseek",
                             "socket",     "socketpair", "faccessat", "write"};

}  // namespace

// Throws when the file cannot be opened or holds no begin marker for the section. A supported call
// with too few arguments also throws, through args.at.
plan read_trace(const std::string& file, const std::string& section) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file);
    // The markers are matched with their quotes and the full section name, so a section whose name
    // merely begins the same way is not taken for this one.
    const std::string begin = "\"/@tallyd-floor/" + section + "/begin\"";
    const std::string end = "\"/@tallyd-floor/" + section + "/end\"";
    plan p;
    // True for a number the section made or has closed. Such a number no longer refers to a
    // descriptor from before the section, so use ignores it.
    std::vector<bool> live(1 << 16);  // made inside the section
    bool inside = false, found = false;
    std::string line;
    // What each descriptor named when last seen before the section ("5</dom/x>" anywhere).
    std::map<int, std::string> before;
    auto remember = [&](const std::string& l) {
        for (std::size_t lt = l.find('<'); lt != std::string::npos; lt = l.find('<', lt + 1)) {
            // Steps back over the digits in front of the '<' to find the number. Later lines
            // overwrite earlier ones, so the last name seen before the section wins.
            std::size_t d = lt;
            while (d > 0 && std::isdigit(static_cast<unsigned char>(l[d - 1]))) --d;
            std::size_t gt = l.find('>', lt);
            if (d == lt || gt == std::string::npos) continue;
            before[std::atoi(l.c_str() + d)] = l.substr(lt + 1, gt - lt - 1);
        }
    };
    auto use = [&](int fd, const std::string& path) {
        // Numbers outside the table are ignored, which lets run index its map with every held
        // descriptor.
        if (fd < 0 || fd >= static_cast<int>(live.size()) || live[fd]) return;
        // The first path seen is kept, and a later one only fills in an empty entry. When the line
        // shows no path, the name remembered from before the section is used.
        if (!p.held.count(fd) || p.held[fd].empty())
            p.held[fd] = path.empty() && before.count(fd) ? before[fd] : path;
    };
    auto made = [&](int fd) {
        if (fd >= 0 && fd < static_cast<int>(live.size())) live[fd] = true;
    };
    while (std::getline(in, line)) {
        if (line.find(begin) != std::string::npos) {
            inside = found = true;
            continue;
        }
        if (line.find(end) != std::string::npos) break;
        if (!inside) {
            remember(line);
            continue;
        }
        // "PID name(args) = ret"; strace pads a short pid to five columns.
        std::size_t sp = line.find(' ');
        // For "812   close(7) = 0" this lands on the 'c', so the name comes out as "close".
        if (sp != std::string::npos) sp = line.find_first_not_of(' ', sp);
        std::size_t open = sp == std::string::npos ? sp : line.find('(', sp);
        // Lines starting with '+' or '-' after the pid report exits and signals, not calls. The
        // npos test must come first, because line[sp] is not valid without a position.
        if (open == std::string::npos || line[sp] == '+' || line[sp] == '-') continue;
        std::string name = line.substr(sp, open - sp);
        std::size_t close_at;
        std::vector<std::string> args = split_args(line, open, close_at);
        if (close_at == std::string::npos) continue;
        // Searched from the closing parenthesis on, since arguments may contain the same
        // characters.
        std::size_t eq = line.find("= ", close_at);
        std::string ret = eq == std::string::npos ? "" : trim(line.substr(eq + 2));
        ++p.traced;
        call c{};
        // strace writes a failure as "-1 " followed by the error name.
        c.failed = ret.rfind("-1 ", 0) == 0;
        // Set by arg_fd and read by arg_path and the socket tests, so the descriptor argument must
        // be handled before the path.
        std::string held_path;
        auto arg_fd = [&](std::size_t i) {
            std::string path;
            int fd = descriptor(args.at(i), &path);
            // AT_FDCWD is negative and thus never becomes a held descriptor.
            if (fd >= 0) use(fd, path);
            held_path = path;
            return fd;
        };
        // A path taken relative to the working directory is made absolute with the
        // directory strace showed; "/proc/self/fd/N" is renumbered when replayed.
        auto arg_path = [&](std::size_t i, int dirfd) {
            std::string path = unquote(args.at(i));
            if (dirfd == AT_FDCWD && !path.empty() && path[0] != '/')
                path = held_path + "/" + path;
            if (path.rfind(proc_fd, 0) == 0) {
                c.self_fd = static_cast<int>(std::strtol(path.c_str() + std::strlen(proc_fd), nullptr, 10));
                // The number inside the path is a use of that descriptor too, so it has to be open
                // when the path is replayed.
                use(c.self_fd, "");
            }
            return path;
        };
        using k = call::kind_t;
        if (name == "openat2") {
            c.kind = k::openat2;
            c.fd = arg_fd(0);
            c.path = arg_path(1, c.fd);
            c.a = field(args.at(2), "flags");
            c.b = field(args.at(2), "resolve");
            c.c = field(args.at(2), "mode");
        } else if (name == "openat") {
            c.kind = k::openat;
            c.fd = arg_fd(0);
            c.path = arg_path(1, c.fd);
            c.a = number(args.at(2));
            // The mode is present only when the call may create a file.
            c.c = args.size() > 3 ? number(args[3]) : 0;
        } else if (name == "open") {
            c.kind = k::openat;
            c.fd = AT_FDCWD;
            c.path = arg_path(0, AT_FDCWD);
            c.a = number(args.at(1));
            c.c = args.size() > 2 ? number(args[2]) : 0;
        } else if (name == "close") {
            c.kind = k::close;
            c.fd = arg_fd(0);
        } else if (name == "newfstatat" || name == "fstatat64") {
            c.kind = k::fstatat;
            c.fd = arg_fd(0);
            c.path = arg_path(1, c.fd);
            c.a = number(args.at(3));
        } else if (name == "fstat") {
            c.kind = k::fstatat;
            c.fd = arg_fd(0);
            // fstat is replayed as fstatat on an empty path, which with this flag acts on the
            // descriptor itself.
            c.a = AT_EMPTY_PATH;
        } else if (name == "stat" || name == "lstat") {
            c.kind = k::fstatat;
            c.fd = AT_FDCWD;
            c.path = arg_path(0, AT_FDCWD);
            c.a = name == "lstat" ? AT_SYMLINK_NOFOLLOW : 0;
        } else if (name == "fcntl") {
            c.kind = k::fcntl;
            c.fd = arg_fd(0);
            c.a = number(args.at(1));
            // Commands without a third argument get 0.
            c.b = args.size() > 2 ? number(args[2]) : 0;
        } else if (name == "readlinkat") {
            c.kind = k::readlinkat;
            c.fd = arg_fd(0);
            c.path = arg_path(1, c.fd);
            c.a = number(args.at(3));
        } else if (name == "readlink") {
            c.kind = k::readlinkat;
            c.fd = AT_FDCWD;
            c.path = arg_path(0, AT_FDCWD);
            c.a = number(args.at(2));
        } else if (name == "read") {
            c.kind = k::read;
            c.fd = arg_fd(0);
            c.a = number(args.at(2));
            c.b = held_path.rfind("socket:", 0) == 0;  // never waits on a socket
        } else if (name == "write" && descriptor(args.at(0), &held_path) >= 0 &&
                   held_path.rfind("socket:", 0) == 0) {
            // A message to a socket (the device layer's channels); a write to a file (a log
            // line) is the library's and stays out.
            c.kind = k::write;
            c.fd = arg_fd(0);
            c.a = number(args.at(2));
        } else if (name == "pread64") {
            c.kind = k::pread;
            c.fd = arg_fd(0);
            c.a = number(args.at(2));
            c.b = number(args.at(3));
        } else if (name == "getdents64") {
            c.kind = k::getdents;
            c.fd = arg_fd(0);
            c.a = number(args.at(2));
        } else if (name == "lseek") {
            c.kind = k::lseek;
            c.fd = arg_fd(0);
            c.a = number(args.at(1));
            std::string w = trim(args.at(2));
            // Accepts the symbolic name as well as the plain number.
            c.b = w == "SEEK_SET" ? SEEK_SET : w == "SEEK_CUR" ? SEEK_CUR : w == "SEEK_END" ? SEEK_END : number(w);
        } else if (name == "socket") {
            c.kind = k::socket;
            c.a = number(args.at(0));
            c.b = number(args.at(1));
            c.c = number(args.at(2));
        } else if (name == "socketpair") {
            c.kind = k::socketpair;
            c.a = number(args.at(0));
            c.b = number(args.at(1));
            c.c = number(args.at(2));
            std::string sv = trim(args.at(3));
            if (sv.size() > 2) {
                // The pair looks like "[5<...>, 6<...>]": dropping the bracket leaves the first
                // number in front, and the second follows the comma.
                c.ret_fd = descriptor(sv.substr(1));
                std::size_t comma = sv.find(", ");
                if (comma != std::string::npos) c.ret_fd2 = descriptor(sv.substr(comma + 2));
            }
            made(c.ret_fd);
            made(c.ret_fd2);
        } else if (name == "faccessat" || name == "faccessat2" || name == "access") {
            c.kind = k::faccessat;
            // access has no directory argument, so its path and mode sit one place earlier.
            bool plain = name == "access";
            c.fd = plain ? AT_FDCWD : arg_fd(0);
            c.path = arg_path(plain ? 0 : 1, c.fd);
            c.a = number(args.at(plain ? 1 : 2));
            c.b = name == "faccessat2" ? number(args.at(3)) : 0;
        } else {
            // Counted by name for summary and not replayed. Writes to anything but a socket also
            // end up here.
            ++p.left[name];
            continue;
        }
        // A descriptor the call made: by its result, when it succeeded.
        bool makes = c.kind == k::openat2 || c.kind == k::openat || c.kind == k::socket ||
                     (c.kind == k::fcntl && (c.a == F_DUPFD || c.a == F_DUPFD_CLOEXEC));
        // A failed call made nothing, so its ret_fd is left alone and the number is not marked.
        if (makes && !c.failed) {
            c.ret_fd = descriptor(ret);
            made(c.ret_fd);
        }
        // arg_fd has already recorded the descriptor as held if it came from outside. From here on
        // the number can only mean something the section opens.
        if (c.kind == k::close && c.fd >= 0 && c.fd < static_cast<int>(live.size())) live[c.fd] = true;
        p.calls.push_back(std::move(c));
    }
    if (!found) throw std::runtime_error(file + " has no " + section + " cycle between markers");
    return p;
}

replayer::replayer(const plan& p) : p_(p) {
    // Finds the highest traced number below 65536, so that run resets and sweeps only that part of
    // its map.
    for (const call& c : p.calls)
        for (int fd : {c.fd, c.ret_fd, c.ret_fd2, c.self_fd})
            if (fd > max_fd_ && fd < 1 << 16) max_fd_ = fd;
    for (const auto& held : p.held)
        if (held.first > max_fd_ && held.first < 1 << 16) max_fd_ = held.first;
    for (const auto& [fd, path] : p.held) {
        int ours = -1;
        // Sockets cannot be reopened by path, so a fresh unconnected one takes their place.
        if (path.rfind("socket:", 0) == 0 || path.rfind("UNIX", 0) == 0)
            ours = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        else if (!path.empty()) {
            ours = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // Where reading is not permitted, O_PATH still gives a descriptor that lookups can
            // start from.
            if (ours < 0) ours = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        }
        // Stays -1 when nothing could be opened or no path is known.
        held_[fd] = ours;
    }
}

replayer::~replayer() {
    // run leaves the held descriptors open for its next round, so they are closed only here.
    for (auto& [fd, ours] : held_)
        if (ours >= 0) ::close(ours);
}

std::size_t replayer::run(bool report) {
    // Allocated once and shared by all replayers, so runs must not overlap. Entries above max_fd_
    // may be stale, but this plan never reads them.
    static std::vector<int> map(1 << 16, -1);
    std::fill(map.begin(), map.begin() + max_fd_ + 1, -1);
    for (auto& [fd, ours] : held_) map[fd] = ours;
    // AT_FDCWD passes through unchanged. An unmapped number becomes -1, so the call fails instead
    // of touching one of the process's own descriptors.
    auto ours = [&](int fd) { return fd == AT_FDCWD ? AT_FDCWD : fd >= 0 && fd < 1 << 16 ? map[fd] : -1; };
    static char buf[1 << 16];
    static const char zeros[4096] = {};
    char self[32];
    std::size_t differ = 0;
    for (const call& c : p_.calls) {
        const char* path = c.path.c_str();
        if (c.self_fd >= 0) {
            // The traced path names a number of the traced process; the same file has another
            // number here.
            std::snprintf(self, sizeof self, "%s%d", proc_fd, ours(c.self_fd));
            path = self;
        }
        long r = 0;
        struct ::stat st;
        using k = call::kind_t;
        switch (c.kind) {
            case k::openat2: {
                struct open_how how {};
                how.flags = static_cast<unsigned long>(c.a);
                how.resolve = static_cast<unsigned long>(c.b);
                how.mode = static_cast<unsigned long>(c.c);
                // As the host layer does: a lookup that met a rename elsewhere is tried again.
                for (int tries = 0; tries < 8; ++tries) {
                    r = ::syscall(SYS_openat2, ours(c.fd), path, &how, sizeof how);
                    if (r >= 0 || errno != EAGAIN) break;
                }
                break;
            }
            case k::openat:
                r = ::syscall(SYS_openat, ours(c.fd), path, c.a, c.c);
                break;
            case k::close:
                // The mapping is compared as well as the number, because the number may since have
                // been reused for a descriptor this run opened, and that one must really be
                // closed.
                if (held_.count(c.fd) && map[c.fd] == held_.at(c.fd)) {
                    map[c.fd] = -1;  // a held descriptor stays ours to close at the end
                    continue;
                }
                r = ::close(ours(c.fd));
                if (c.fd >= 0 && c.fd < 1 << 16) map[c.fd] = -1;
                break;
            case k::fstatat:
                r = ::fstatat(ours(c.fd), path, &st, static_cast<int>(c.a));
                break;
            case k::fcntl:
                r = ::fcntl(ours(c.fd), static_cast<int>(c.a), c.b);
                break;
            case k::readlinkat:
                // Sizes above 65536 are cut to the buffer, here and in the reads below.
                r = ::readlinkat(ours(c.fd), path, buf, static_cast<std::size_t>(c.a) < sizeof buf ? static_cast<std::size_t>(c.a) : sizeof buf);
                break;
            case k::read:
                if (c.b) {
                    // MSG_DONTWAIT makes an empty socket fail at once instead of stopping the
                    // replay.
                    r = ::recv(ours(c.fd), buf, static_cast<std::size_t>(c.a) < sizeof buf ? static_cast<std::size_t>(c.a) : sizeof buf, MSG_DONTWAIT);
                    break;
                }
                r = ::read(ours(c.fd), buf, static_cast<std::size_t>(c.a) < sizeof buf ? static_cast<std::size_t>(c.a) : sizeof buf);
                break;
            case k::write:
                // The trace's message contents are not kept; zeros of the same length are sent, up
                // to 4096 bytes.
                r = ::write(ours(c.fd), zeros, static_cast<std::size_t>(c.a) < sizeof zeros ? static_cast<std::size_t>(c.a) : sizeof zeros);
                break;
            case k::pread:
                r = ::pread(ours(c.fd), buf, static_cast<std::size_t>(c.a) < sizeof buf ? static_cast<std::size_t>(c.a) : sizeof buf, c.b);
                break;
            case k::getdents:
                r = ::syscall(SYS_getdents64, ours(c.fd), buf, static_cast<std::size_t>(c.a) < sizeof buf ? static_cast<std::size_t>(c.a) : sizeof buf);
                break;
            case k::lseek:
                r = ::lseek(ours(c.fd), c.a, static_cast<int>(c.b));
                break;
            case k::socket:
                r = ::socket(static_cast<int>(c.a), static_cast<int>(c.b), static_cast<int>(c.c));
                break;
            case k::socketpair: {
                // Starts as -1 so that a failed pair leaves both traced numbers unmapped.
                int sv[2] = {-1, -1};
                r = ::socketpair(static_cast<int>(c.a), static_cast<int>(c.b), static_cast<int>(c.c), sv);
                if (c.ret_fd >= 0) map[c.ret_fd] = sv[0];
                if (c.ret_fd2 >= 0) map[c.ret_fd2] = sv[1];
                break;
            }
            case k::faccessat:
                // b holds the flags only faccessat2 can take; with none, the plain call is made.
                r = c.b ? ::syscall(SYS_faccessat2, ours(c.fd), path, c.a, c.b)
                        : ::syscall(SYS_faccessat, ours(c.fd), path, c.a);
                break;
        }
        // Only success against failure is compared, not the returned value or the error code.
        if ((r < 0) != c.failed) {
            ++differ;
            // Ten messages at most, though the count goes on.
            if (report && differ <= 10)
                std::fprintf(stderr, "replay: call %zu (%s %d %s) %s where the trace %s\n",
                             static_cast<std::size_t>(&c - p_.calls.data()),
                             names[static_cast<int>(c.kind)], c.fd, path,
                             r < 0 ? std::strerror(errno) : "succeeded",
                             c.failed ? "failed" : "succeeded");
        }
        // If the call failed here but not in the trace, the number maps to -1, so later calls on
        // it fail too instead of using a stale descriptor. socketpair has set both of its numbers
        // above.
        if (c.ret_fd >= 0 && c.kind != k::socketpair) map[c.ret_fd] = r >= 0 ? static_cast<int>(r) : -1;
    }
    // What the cycle left open (the library's held files) is closed here, outside the calls.
    for (int fd = 0; fd <= max_fd_; ++fd)
        if (map[fd] >= 0 && !(held_.count(fd) && held_.at(fd) == map[fd])) ::close(map[fd]);
    return differ;
}

std::string summary(const plan& p) {
    std::map<std::string, std::size_t> n;
    // Variants count under the kind they are replayed as, so stat, lstat and fstat all add to
    // "fstatat".
    for (const call& c : p.calls) ++n[names[static_cast<int>(c.kind)]];
    std::string out = std::to_string(p.calls.size());
    out += " calls:";
    auto list = [&out](const std::map<std::string, std::size_t>& counts) {
        for (const auto& [name, count] : counts) {
            out += ' ';
            out += std::to_string(count);
            out += ' ';
            out += name;
            out += ',';
        }
        // Removes the last comma. For a plan without calls it takes the colon instead, leaving "0
        // calls".
        out.pop_back();
    };
    list(n);
    if (!p.left.empty()) {
        out += "; not replayed:";
        list(p.left);
    }
    return out;
}

}  // namespace osfloor
