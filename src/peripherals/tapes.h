// Tape drives found under /dev/rmt, one record per physical drive kept across cycles.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/hash.h"

enum : std::uint32_t {
    TAPE_PRESENT = 0x01,
    TAPE_ATTACHED = 0x02,
    TAPE_LISTED = 0x04,
    TAPE_BUSY = 0x08,
    TAPE_NOINFO = 0x10,
};

struct tape_info {
    std::string path;
    std::optional<std::string> model;
    std::string phys_name;  // the record's key
    std::uint32_t flags = 0;
    tape_info* next = nullptr;
};

struct tape_type_name {
    std::int16_t type;
    const char* name;  // null in the end row
};

extern tape_info* tape_ll;
extern hash_t tape_list;  // phys_name -> record
extern std::int32_t tapecnt;
extern const char* const directories[];
extern const tape_type_name tape_info_list[];

int tape_search();
int tapename(const char* entry);
void readtdir(const char* directory);
void add_device_to_tapelist(const char* directory, const char* entry);
void save_tape_list();
void free_tape_info(void* record);
void free_tape_data();
void show_tape_list();

// Tests only: release every record and the table, as at load.
void tapes_reset();
