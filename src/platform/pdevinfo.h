// The firmware device tree as read through the firmware property device, grouped by board.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct prom_prop {
    prom_prop* next = nullptr;
    std::uint32_t name_len = 0;       // the length the device reported for the name
    std::string name;                 // the name up to its NUL
    std::vector<std::uint8_t> value;  // raw value bytes, big-endian words; size() = length
};

struct prom_node {
    prom_node* parent = nullptr;
    prom_node* child = nullptr;
    prom_node* sibling = nullptr;
    prom_prop* props = nullptr;
};

struct board_node {
    int board_num = 0;
    std::optional<std::string> name;
    int in_slot = 0;
    int type_int = -1;
    std::optional<std::string> type;
    prom_node* nodes = nullptr;
    board_node* next = nullptr;
};

extern const char* promdev;
extern int prom_fd;
extern prom_node* root_node;
extern board_node* board_list;
extern int board_cnt;

// Levels of the firmware tree that are read, the root chain being level 1: node keys are
// paths, so a tree cannot nest without bound. A deeper tree is damaged: its read is fatal.
constexpr int PROM_MAX_DEPTH = 1000;

int promopen(int flags);
int promclose(int value);
int is_bootnode();
int next(int id);
int child(int id);
std::vector<std::uint8_t> getpropval(
    const char* name);  // the value bytes as the device returned them
prom_node* dump_node(prom_node* node);
prom_prop* find_prop(const prom_node* node, const char* name);
int get_board_num(const prom_node* node);
board_node* find_board(int num);
board_node* insert_board_opt(int num, int in_slot, const char* name);
board_node* insert_board(int num);
int do_prominfo(int value);
int free_prom_data(int value);
void free_prom_node(prom_node* node);
void free_props(prom_prop* list);
void free_board_node(board_node* list);
prom_node* dev_find_node(prom_node* node, const char* name);
prom_node* dev_find_type(prom_node* node, const char* type);
prom_node* find_failed_node(prom_node* node);
prom_node* next_failed_node(prom_node* node);
prom_node* dev_next_node(prom_node* node, const char* name);
int show_prom_tree(int value);
// Closes the device if a read left it open (errors ignored: the read has failed already).
void prom_close_quietly();
// Recovery after a fatal error: closes the device and drops the firmware data, so that the
// next cycle reads the tree again, whole.
int release_prom_read(int value);

// Tests only: forget the firmware data (frees it).
void prom_reset();

// Value readers: text is the bytes up to the first NUL; words are 32-bit big-endian.
std::string prom_text(const prom_prop* prop);
// False when the value is too short to hold word `index`.
bool prom_word(const prom_prop* prop, std::size_t index, std::uint32_t* out);
std::size_t prom_nwords(const prom_prop* prop);
