// The firmware device tree, read through the firmware property device and kept with each
// node's raw properties; the platform's walk groups the nodes by board while it is read.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control/diag.h"
#include "control/machines.h"
#include "host/host.h"
#include "platform/pdevinfo.h"

const char* promdev = "/dev/bootnode";
int prom_fd = -1;
prom_node* root_node = nullptr;
board_node* board_list = nullptr;
int board_cnt = 0;

namespace {

// The request records are large (32 KiB of data): two live on the heap for the library's
// lifetime, one for the property enumeration and one for the other requests. Each request
// starts from a record that is all zeros, as a fresh one would be; only the bytes the last
// request can have changed are cleared again: what the caller put in and what the device
// answered (the length it reports; the first word for the node requests), everything after
// a failed request.
struct request_record {
    std::unique_ptr<host::bnode_record> rec;
    std::size_t dirty = 0;  // bytes of rec->data that may be non-zero

    host::bnode_record& clean() {
        if (!rec)
            rec = std::make_unique<host::bnode_record>();
        else
            std::memset(rec->data, 0, dirty);
        dirty = 0;
        return *rec;
    }
    void touched(std::size_t n) {
        if (n > host::BNODE_MAXVAL) n = host::BNODE_MAXVAL;
        if (n > dirty) dirty = n;
    }
};

request_record enumeration_record, request_rec;

int first_word(const host::bnode_record& rec) {
    int word;
    std::memcpy(&word, rec.data, sizeof word);
    return word;
}

// Node id requests: a failure is reported and reads as "no node", so the walk ends in order.
int node_request(int request, const char* request_name, int id) {
    host::bnode_record& rec = request_rec.clean();
    rec.size = host::BNODE_MAXVAL;
    std::memcpy(rec.data, &id, sizeof id);
    request_rec.touched(sizeof id);
    if (host::ioctl(prom_fd, request, &rec) < 0) {
        request_rec.touched(host::BNODE_MAXVAL);
        _error("%s", request_name);
        return 0;
    }
    return first_word(rec);
}

// The device reports lengths; never trust one beyond the data area.
std::size_t returned_length(const host::bnode_record& rec) {
    return rec.size < host::BNODE_MAXVAL ? rec.size : host::BNODE_MAXVAL;
}

}  // namespace

int promopen(int flags) {
    for (;;) {
        prom_fd = host::open(promdev, flags);
        if (prom_fd >= 0) return 0;
        if (errno == EAGAIN) {
            // Busy: someone else holds the device; it gives way eventually.
            host::sleep(5);
            continue;
        }
        if (errno == ENXIO) return -1;
        _error("open(%s)", promdev);
        do_exit(1);
    }
}

int promclose(int value) {
    if (host::close(prom_fd) < 0) {
        _error("close error on %s", promdev);
        do_exit(1);
    }
    prom_fd = -1;
    return value;
}

int is_bootnode() {
    host::bnode_record& rec = request_rec.clean();
    rec.size = host::BNODE_MAXVAL;
    request_rec.touched(host::BNODE_MAXVAL);  // rare: the next request clears the whole record
    if (host::ioctl(prom_fd, host::BNODEGETCONS, &rec) < 0) {
        _error("BNODEGETCONS");
        do_exit(1);
    }
    return (static_cast<unsigned char>(rec.data[0]) & 4) ? 1 : 0;
}

int next(int id) { return node_request(host::BNODENEXT, "BNODENEXT", id); }

int child(int id) { return node_request(host::BNODECHILD, "BNODECHILD", id); }

std::vector<std::uint8_t> getpropval(const char* name) {
    host::bnode_record& rec = request_rec.clean();
    rec.size = host::BNODE_MAXVAL;
    std::size_t len = strnlen(name, host::BNODE_MAXVAL - 1);
    std::memcpy(rec.data, name, len);
    rec.data[len] = '\0';
    request_rec.touched(len + 1);
    if (host::ioctl(prom_fd, host::BNODEGETPROP, &rec) < 0) {
        request_rec.touched(host::BNODE_MAXVAL);
        _error("BNODEGETPROP");
        do_exit(1);
    }
    request_rec.touched(returned_length(rec));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rec.data);
    return std::vector<std::uint8_t>(bytes, bytes + returned_length(rec));
}

prom_node* dump_node(prom_node* node) {
    node->props = nullptr;
    // One record for the whole enumeration: each request carries the name the previous
    // one returned (the first carries an empty name).
    host::bnode_record* rec = &enumeration_record.clean();
    // The device finds the next property by the previous name: after a repeated or empty
    // name it would lead back to an earlier property for ever. The node's walk ends there
    // with what it has read.
    std::set<std::string> seen;
    for (;;) {
        rec->size = host::BNODE_MAXVAL;
        if (host::ioctl(prom_fd, host::BNODENXTPROP, rec) < 0) {
            enumeration_record.touched(host::BNODE_MAXVAL);
            _error("BNODENXTPROP");
            do_exit(1);
        }
        enumeration_record.touched(returned_length(*rec));
        if (rec->size == 0) break;
        std::string name(rec->data, strnlen(rec->data, host::BNODE_MAXVAL));
        if (name.empty()) {
            _error2("BNODENXTPROP: empty property name; the node's later properties are not read\n");
            break;
        }
        if (!seen.insert(name).second) {
            _error2("BNODENXTPROP: property \"%s\" repeats; the node's later properties are not "
                    "read\n",
                    name.c_str());
            break;
        }
        auto* prop = new prom_prop;
        prop->name_len = rec->size;
        prop->name = std::move(name);
        prop->next = node->props;
        node->props = prop;  // on the node before the value is read: nothing is lost on a fatal
        prop->value = getpropval(prop->name.c_str());
    }
    return node;
}

prom_prop* find_prop(const prom_node* node, const char* name) {
    if (node == nullptr) return nullptr;
    if (node->props == nullptr) {
        std::fputs("Prom node has no properties\n", stdout);
        return nullptr;
    }
    for (prom_prop* p = node->props; p; p = p->next)
        if (p->name == name) return p;
    return nullptr;
}

int get_board_num(const prom_node* node) {
    if (node == nullptr) return -1;
    for (const prom_prop* p = node->props; p; p = p->next) {
        if (p->name != "board#") continue;
        std::uint32_t num;
        return prom_word(p, 0, &num) ? static_cast<int>(num) : -1;
    }
    return -1;
}

board_node* find_board(int num) {
    for (board_node* b = board_list; b; b = b->next)
        if (b->board_num == num) return b;
    return nullptr;
}

board_node* insert_board_opt(int num, int in_slot, const char* name) {
    auto* board = new board_node;
    board->board_num = num;
    board->in_slot = in_slot;
    board->type_int = -1;
    if (name) board->name = name;
    board_node** at = &board_list;
    while (*at && (*at)->board_num <= num) at = &(*at)->next;
    board->next = *at;
    *at = board;
    board_cnt++;
    return board;
}

board_node* insert_board(int num) { return insert_board_opt(num, 1, nullptr); }

int do_prominfo(int value) {
    (void)value;
    if (promopen(O_RDONLY) != 0) {
        _error("openeepr device open failed");
        do_exit(1);
    }
    try {
        if (!is_bootnode()) {
            _error2("is bootnode?\n");
            do_exit(1);
        }
        if (next(0) == 0) {
            _error2("Can't read PROM");
            do_exit(1);
        }
        root_node = machv->walk_prom_tree(nullptr, next(0), 0);
        machv->set_board_types(0);
    } catch (...) {
        // The one thing a fatal error does not leave behind: an open descriptor per failure.
        prom_close_quietly();
        throw;
    }
    promclose(0);
    return 0;
}

void prom_close_quietly() {
    if (prom_fd < 0) return;
    int e = errno;
    host::close(prom_fd);
    prom_fd = -1;
    errno = e;
}

int release_prom_read(int value) {
    prom_close_quietly();
    // A read cut short gathered part of the tree, and a whole tree may be what ended the
    // library: either way it goes, and the next cycle reads the firmware again.
    free_prom_data(0);
    return value;
}

void free_props(prom_prop* list) {
    while (list) {
        prom_prop* next_prop = list->next;
        delete list;
        list = next_prop;
    }
}

void free_prom_node(prom_node* node) {
    // Chains in a loop, the subtrees still to free on a list: no depth costs stack.
    std::vector<prom_node*> chains;
    while (node || !chains.empty()) {
        if (node == nullptr) {
            node = chains.back();
            chains.pop_back();
        }
        prom_node* sibling = node->sibling;
        if (node->child) chains.push_back(node->child);
        free_props(node->props);
        delete node;
        node = sibling;
    }
}

void free_board_node(board_node* list) {
    while (list) {
        board_node* next_board = list->next;
        free_prom_node(list->nodes);
        delete list;
        list = next_board;
    }
}

int free_prom_data(int value) {
    free_prom_node(root_node);
    free_board_node(board_list);
    root_node = nullptr;
    board_list = nullptr;
    board_cnt = 0;
    return value;
}

namespace {

// Pre-order search: the node, its child subtree, then its sibling chain.
template <typename Match>
prom_node* find_preorder(prom_node* node, const Match& match) {
    for (; node; node = node->sibling) {
        if (match(node)) return node;
        if (prom_node* found = find_preorder(node->child, match)) return found;
    }
    return nullptr;
}

bool text_is(const prom_node* node, const char* prop, const char* text) {
    const prom_prop* p = find_prop(node, prop);
    return p && prom_text(p) == text;
}

}  // namespace

prom_node* dev_find_node(prom_node* node, const char* name) {
    return find_preorder(node, [name](const prom_node* n) { return text_is(n, "name", name); });
}

prom_node* dev_find_type(prom_node* node, const char* type) {
    return find_preorder(node,
                         [type](const prom_node* n) { return text_is(n, "device_type", type); });
}

prom_node* find_failed_node(prom_node* node) {
    return find_preorder(node, [](const prom_node* n) {
        const prom_prop* p = find_prop(n, "status");
        return p && prom_text(p).find("fail") != std::string::npos;
    });
}

prom_node* next_failed_node(prom_node* node) {
    if (node == nullptr) return nullptr;
    if (prom_node* found = find_failed_node(node->child)) return found;
    return find_failed_node(node->sibling);
}

prom_node* dev_next_node(prom_node* node, const char* name) {
    if (node == nullptr) return nullptr;
    if (dev_find_node(node->child, name)) return node->child;
    if (dev_find_node(node->sibling, name)) return node->sibling;
    return nullptr;
}

int show_prom_tree(int value) {
    std::fputs("\n-------------------\n", stdout);
    for (board_node* b = board_list; b; b = b->next) {
        std::printf("board %d (%s):\n", b->board_num, b->type ? b->type->c_str() : "");
        machv->show_props(b->nodes, 1);
        std::fputs("\n", stdout);
    }
    std::fputs("\n-------- prom root node ---------\n", stdout);
    machv->show_props(root_node, 0);
    std::fflush(stdout);
    return value;
}

void prom_reset() {
    free_prom_data(0);
    // A read cut short by a fatal error has closed its descriptor already.
    prom_fd = -1;
}

std::string prom_text(const prom_prop* prop) {
    if (prop == nullptr || prop->value.empty()) return std::string();
    const auto* bytes = reinterpret_cast<const char*>(prop->value.data());
    return std::string(bytes, strnlen(bytes, prop->value.size()));
}

bool prom_word(const prom_prop* prop, std::size_t index, std::uint32_t* out) {
    if (prop == nullptr || prom_nwords(prop) <= index) return false;
    const std::uint8_t* w = prop->value.data() + 4 * index;
    *out = (std::uint32_t{w[0]} << 24) | (std::uint32_t{w[1]} << 16) | (std::uint32_t{w[2]} << 8) |
           std::uint32_t{w[3]};
    return true;
}

std::size_t prom_nwords(const prom_prop* prop) { return prop ? prop->value.size() / 4 : 0; }
