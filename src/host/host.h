// Every call into the operating system. The shapes are those of the target OS (request
// codes, records, error numbers); the snapshot backend answers them from a directory that
// holds what the target host would show. Absolute target paths are resolved inside that
// root: nothing in a snapshot can make the library reach outside it.
#pragma once
#include <dirent.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tallydzephr1D/tallydzephr1D.h"

namespace host {

// The root: TALLYD_ROOT when the host is first needed (made absolute then), "/" when unset.
const std::string& root();
// Whether a root was named (TALLYD_ROOT, set_root) rather than "/" taken for want of one.
bool root_named();
// Tests and tools: use another root (closes everything the host layer holds open); a
// relative one is taken from the process's working directory now.
void set_root(const std::string& dir);
// Looks at the root's path again (every outermost cycle_scope does so too): when it names
// another directory than the one in use, that one is used for every lookup from here on,
// the working directory found again in it by its target path. When nothing is there, the
// root is let go: lookups fail until a directory is there again (within a cycle, until the
// cycle ends). Nothing before the host is first needed (TALLYD_ROOT is not read here).
void refresh_root();
// Tests only: as at load (closes everything; TALLYD_ROOT is read again when next needed).
void reset();

// One sampling cycle: the manifest is looked at once for the whole cycle (its answers hold
// still while the cycle runs; an edit made meanwhile is seen by the next cycle). Outside a
// cycle every manifest fact is looked up afresh. Nests.
struct cycle_scope {
    cycle_scope();
    ~cycle_scope();
    cycle_scope(const cycle_scope&) = delete;
    cycle_scope& operator=(const cycle_scope&) = delete;
};
// The current cycle's number (a new one for every outermost cycle_scope), 0 outside a cycle.
unsigned long cycle_id();

// The real path of a target path (for messages and tools; opening goes through open()).
std::string path(const std::string& target);

// The largest file the layer reads from the snapshot. A larger one (or one that grows past it
// while it is read) fails with EFBIG: it is never read as a shorter file. Special files
// (FIFOs, sockets, device nodes) are refused with EIO without being opened.
constexpr off_t file_size_limit = 16 * 1024 * 1024;

int open(const char* path, int flags, int mode = 0);
int close(int fd);
ssize_t read(int fd, void* buf, std::size_t count);
off_t lseek(int fd, off_t offset, int whence);
int ioctl(int fd, int request, void* arg);
int fstat(int fd, struct ::stat* st);
int stat(const char* path, struct ::stat* st);
int lstat(const char* path, struct ::stat* st);
ssize_t readlink(const char* path, char* buf, std::size_t size);
std::FILE* fopen(const char* path, const char* mode);  // read modes only

// The agent's own files (a real path, not one inside the snapshot): a new regular file for
// writing, mode 0666 less the umask. A name already there that is not a directory is
// removed first, so whatever it was (a link, another file's hard link, a device node, a
// FIFO) never takes the text; a directory is refused (EISDIR), and so is a name that
// cannot be removed, with the error of the removal. Null with errno.
std::FILE* create_new_file(const char* path);

// What tells a file or directory unchanged since it was last read: its identity (device,
// inode, size, modification and change times), whatever way its times moved. A stamp whose
// times were less than two seconds older than the clock when the status was taken is not
// settled (a file system keeps times to a tick, a second or two: a same-size rewrite within
// that keeps them), and never tells a file unchanged.
struct file_stamp {
    bool known = false;  // false: nothing read yet
    bool settled = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct ::timespec mtim {}, ctim{};
};
// The clock file times are taken from: read it before the status a stamp is made of.
struct ::timespec file_clock();
file_stamp stamp_of(const struct ::stat& sb, const struct ::timespec& clock);
// True when `sb` is the file `last` was made of, unchanged, and `last` is settled.
bool unchanged_since(const file_stamp& last, const struct ::stat& sb);

// Tests: what the library did with a plain file opened through open() since the root was
// set, by its target path: opens, status checks of the open file, and read calls.
struct file_use {
    unsigned opens = 0;
    unsigned stats = 0;
    unsigned reads = 0;
};
file_use file_uses(const std::string& target);

// Benchmarks: the host operations made while recording is on, in order, so that a floor
// program can make the same reads with nothing around them. Target paths; `fd` is the
// descriptor an open returned (the same number in its reads, requests and close).
struct io_op {
    // Scoped: the names are also host functions.
    enum class kind_t : unsigned char {
        open,  // a file or device opened for reading
        read,  // `bytes` read from fd
        close,
        request,  // one device or socket request on fd
        fstat,
        stat,
        lstat,
        readlink,
        listing,  // a directory opened, listed whole and closed
        slurp,    // a whole file read by the layer itself: open, `bytes` read, close
        cwd,      // a working-directory change or query
    };
    kind_t kind;
    int fd = -1;
    std::string target;
    std::size_t bytes = 0;
};
void record_io(bool on);
std::vector<io_op> take_io_record();

struct dir;
dir* opendir(const char* path);
struct ::dirent* readdir(dir* d);
int closedir(dir* d);

// The working directory is the host layer's own, inside the root.
int chdir(const char* path);
int fchdir(int fd);
char* getcwd(char* buf, std::size_t size);

// sysinfo requests of the target OS.
enum : int {
    SI_SYSNAME = 1,
    SI_HOSTNAME = 2,
    SI_RELEASE = 3,
    SI_VERSION = 4,
    SI_MACHINE = 5,
    SI_ARCHITECTURE = 6,
    SI_HW_SERIAL = 7,
    SI_PLATFORM = 513,
};
// Length of the answer including its NUL (the answer is cut to count bytes), -1 with errno.
long sysinfo(int command, char* buf, long count);

std::time_t time(std::time_t* out);
// Records the request and returns at once in the snapshot backend.
unsigned sleep(unsigned seconds);
const std::vector<unsigned>& slept();
void clear_slept();

// Host-name resolver over the snapshot's /etc/hosts (IPv4 only).
struct ::hostent* gethostbyname(const char* name);

// ---- The firmware property device: its requests and their record

enum : int {
    BNODENEXT = 0x4F05,
    BNODECHILD = 0x4F06,
    BNODEGETPROP = 0x4F07,
    BNODENXTPROP = 0x4F08,
    BNODEGETCONS = 0x4F0A,
};
constexpr std::uint32_t BNODE_MAXVAL = 32768;
struct bnode_record {
    std::uint32_t size;
    char data[BNODE_MAXVAL];
};

// ---- Disks, tapes and volume management (device node files of kinds "disk" and "tape")

// The request codes and records of the target OS, with the fields the library relies on.
enum : int {
    DKIOCINFO = 0x0403,
    MTIOCGET = 0x6d02,
    MTIOCGETDRIVETYPE = 0x6d03,
};
enum : std::uint16_t { DKC_CDROM = 1 };
enum : std::uint16_t { MTF_SCSI = 0x1 };
constexpr std::size_t DK_DEVLEN = 16;

// Filled by DKIOCINFO. The two names are NUL-terminated unless they fill all 16 bytes.
struct dk_cinfo {
    char dki_cname[DK_DEVLEN];
    std::uint16_t dki_ctype;
    std::uint16_t dki_cnum;
    std::uint32_t dki_addr;
    std::uint32_t dki_space;
    char dki_dname[DK_DEVLEN];
    std::uint32_t dki_unit;
};

// Filled by MTIOCGET.
struct mtget {
    std::int16_t mt_type;
    std::uint16_t mt_flags;
};

// The drive-type record of MTIOCGETDRIVETYPE: 120 bytes, the drive's name text first.
struct mtdrivetype {
    char name[64];
    unsigned char rest[56];
};
// MTIOCGETDRIVETYPE's argument: how many bytes of the record the caller offers, and where.
struct mtdrivetype_request {
    int size;
    mtdrivetype* mtdtp;
};

// Volume management's symbolic name of a raw device path (such as "cdrom0"), or null. The
// caller releases the text with free().
char* volmgt_symname(const char* path);

// Record locking on a descriptor opened for writing (F_LOCK waits, F_TLOCK does not).
int lockf(int fd, int cmd, off_t len);

// Processors, from the manifest's "processors".
enum : int { P_OFFLINE = 1, P_ONLINE = 2, P_NOINTR = 4, P_POWEROFF = 5 };
enum : std::size_t { PI_TYPELEN = 16, PI_FPUTYPE = 32 };
struct processor_info_t {
    int pi_state;
    char pi_processor_type[PI_TYPELEN];
    char pi_fputypes[PI_FPUTYPE];
    int pi_clock;  // MHz
};
// 0, or -1 with errno (EINVAL for an id the host does not have).
int processor_info(int processorid, processor_info_t* infop);

// Symbol lookup in an ELF file: for each entry up to the one without name, the symbol's
// value and section, or zeros when the file has no such symbol. Returns the number of
// names not found, or -1 when the file cannot be read as ELF.
int nlist(const char* path, struct ::nlist* list);

// The device-information library: a snapshot of the kernel device tree, taken by di_init and
// owned by the layer until di_fini.
struct di_node;
struct di_prop;
using di_node_t = di_node*;
using di_prop_t = di_prop*;
inline constexpr di_node_t DI_NODE_NIL = nullptr;
inline constexpr di_prop_t DI_PROP_NIL = nullptr;
enum : unsigned { DINFOSUBTREE = 0x01, DINFOMINOR = 0x02, DINFOPROP = 0x04, DINFOCPYALL = 0xdf07 };
enum : int {
    DI_PROP_TYPE_BOOLEAN = 0,
    DI_PROP_TYPE_INT = 1,
    DI_PROP_TYPE_STRING = 2,
    DI_PROP_TYPE_BYTE = 3,
    DI_PROP_TYPE_UNKNOWN = 4,
};
di_node_t di_init(const char* phys_path, unsigned flags);  // DI_NODE_NIL with errno
void di_fini(di_node_t root);
di_node_t di_child_node(di_node_t node);
di_node_t di_sibling_node(di_node_t node);
const char* di_node_name(di_node_t node);
const char* di_binding_name(di_node_t node);
const char* di_bus_addr(di_node_t node);                 // "" when the node has none
const char* di_driver_name(di_node_t node);              // null when no driver is bound
int di_instance(di_node_t node);                         // -1 when the node has none
const void* di_driver_ops(di_node_t node);               // non-null when a driver is attached
di_prop_t di_prop_next(di_node_t node, di_prop_t prop);  // DI_PROP_NIL: the first
const char* di_prop_name(di_prop_t prop);
int di_prop_type(di_prop_t prop);
int di_prop_ints(di_prop_t prop, int** data);  // number of values, -1 with errno
int di_prop_strings(di_prop_t prop, char** data);
// Tests: snapshots taken and not yet released.
std::size_t di_snapshots();

}  // namespace host

#include "host/net.h"
