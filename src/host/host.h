// Every call into the operating system. The shapes are those of the target OS (request
// codes, records, error numbers); the snapshot backend answers them from a directory that
// holds what the target host would show. Absolute target paths are resolved inside that
// root: nothing in a snapshot can make the library reach outside it.
#pragma once
#include <dirent.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace host {

// The root: TALLYD_ROOT when the host is first needed, "/" when unset.
const std::string& root();
// Tests and tools: use another root (closes everything the host layer holds open).
void set_root(const std::string& dir);
// Tests only: as at load (closes everything; TALLYD_ROOT is read again when next needed).
void reset();

// The real path of a target path (for messages and tools; opening goes through open()).
std::string path(const std::string& target);

int open(const char* path, int flags, int mode = 0);
int close(int fd);
ssize_t read(int fd, void* buf, std::size_t count);
int ioctl(int fd, int request, void* arg);
int fstat(int fd, struct ::stat* st);
int stat(const char* path, struct ::stat* st);
int lstat(const char* path, struct ::stat* st);
ssize_t readlink(const char* path, char* buf, std::size_t size);
std::FILE* fopen(const char* path, const char* mode);  // read modes only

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

}  // namespace host
