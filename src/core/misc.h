// Name and string utilities: name order, device names and keys, file reading, /dev links.
#pragma once
#include <ctime>
#include <string>
#include <string_view>

#include "host/host.h"

int strnumcmp(const char* a, const char* b);
// list: array of texts ended by a null entry.
const char* strinlist(const char* const* list, const char* name);
std::string itoa(int n);
std::string makekey_ni(std::string_view name, int n);
std::string makekey_nii(std::string_view name, int first, int second);
std::string makekey_niii(std::string_view name, int first, int second, int third);
std::string make_devname(std::string_view name, std::string_view instance);
char* replace_chars(char* text, char from, char to);
std::string& replace_chars(std::string& text, char from, char to);

struct file_data {
    std::string fd_text;
    int fd_size = 0;
    int fd_lines = 0;
    time_t fd_mtime = 0;
    // The file as it was read: it is read again when it is another file or changed in any
    // way, also when its time went back (a backup restored).
    host::file_stamp fd_stamp;
};

// Size read, -1 on failure, -2 when the file is unchanged since it was last read into rec.
int read_file(const char* path, file_data* rec);
// Physical path below /devices of a device link, without the minor suffix; "" otherwise.
std::string get_physical_name(const char* path);
