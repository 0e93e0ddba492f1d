// Disks and CD-ROM drives found under /dev/rdsk, kept from cycle to cycle.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/hash.h"
#include "host/host.h"

enum : std::uint32_t {
    DI_PRESENT = 0x01,   // found in the current cycle
    DI_ATTACHED = 0x02,  // hung on the tree in the current cycle (cleared as each cycle starts)
    DI_CDROM = 0x20,
    DI_DISK = 0x40,
};

// A mounted partition (nothing fills these lists; the cycle keeps them empty).
struct mnt_info {
    std::string partname;  // the partition node's name
    std::string name;
    std::string total_bytes;
    std::string used_bytes;
    std::string avail_bytes;
    std::string percent_used;
    mnt_info* next = nullptr;
};

struct ctlr_type {
    std::uint16_t type = 0;
    std::string name;
    ctlr_type* next = nullptr;
};

struct ctlr_info {
    host::dk_cinfo cinfo{};  // of the first device seen on the controller
    ctlr_type* type = nullptr;
    ctlr_info* next = nullptr;
};

struct disk_name {
    std::string name;
    std::string path;
    disk_name* next = nullptr;
};

struct disk_info {
    ctlr_info* ctlr = nullptr;  // null for a CD-ROM recorded through volume management
    std::int32_t unit = 0;
    std::uint32_t flags = 0;
    std::string name;
    std::optional<std::string> vol_name;
    std::string path;
    std::string phys_name;
    std::string driver;
    mnt_info* mounts = nullptr;
};

extern hash_t disk_byni;    // driver name + unit -> record; owns the records
extern hash_t disk_byname;  // name -> the same record
extern std::int32_t diskcnt;
extern const char* disk_directory;
extern ctlr_type* ctlr_types;
extern int ctlrtypecnt;
extern ctlr_info* ctlr_list;
extern int ctlrcnt;
extern disk_name* disk_names;
extern int disk_name_count;

int disk_search();
int whole_disk_name(const char* name);
int conventional_name(const char* name);
int canonical_name(const char* name);
std::string& canonicalize_name(std::string& dst, const char* src);
int get_disk_name_list();
void check_disk(const char* name, const char* path);
int device_present(const char* path, host::dk_cinfo* cinfo);
void check_cdrom(const char* path, const char* name, const char* symname);
int disk_is_known(const host::dk_cinfo* cinfo);
void free_disk_infot(void* record);
void free_mnt_list(mnt_info* list);
void show_disk_list();
std::string& byteconv(unsigned long long blocks, unsigned long long block_size, std::string& buf);
int lock_mnttab();

// Tests only: release every record, list and table, as at load.
void disks_reset();
