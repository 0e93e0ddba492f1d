// The firmware property device: the tree requests answered from a compiled device tree
// (DTB). Node ids are structure offsets + 1, so the root is never id 0 (0 means none).
#include <fcntl.h>
#include <libfdt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/snapshot.h"

namespace host::detail {

namespace {

constexpr int no_node = -1;

const std::map<std::string, int>& request_codes() {
    static const std::map<std::string, int> codes = {
        {"BNODENEXT", BNODENEXT},       {"BNODECHILD", BNODECHILD},
        {"BNODEGETPROP", BNODEGETPROP}, {"BNODENXTPROP", BNODENXTPROP},
        {"BNODEGETCONS", BNODEGETCONS},
    };
    return codes;
}

// Every node of the tree in structure order, with its first child and next sibling found
// once: libfdt finds a sibling by walking the subtree between, which for a deep tree would
// make each request cost the whole tree below.
struct tree_links {
    std::vector<int> offsets;  // ascending; the first is the root
    std::vector<int> child;    // offset of the first child, or no_node
    std::vector<int> sibling;  // offset of the next sibling, or no_node
};

bool link_tree(const void* fdt, tree_links& t) {
    std::vector<std::size_t> open;  // per depth, the index of the last node seen there
    int depth = 0;  // each node's begin counts one: the root is at 1
    for (int off = fdt_next_node(fdt, -1, &depth); off >= 0; off = fdt_next_node(fdt, off, &depth)) {
        if (depth < 1 || static_cast<std::size_t>(depth) > open.size() + 1) return false;
        std::size_t i = t.offsets.size();
        t.offsets.push_back(off);
        t.child.push_back(no_node);
        t.sibling.push_back(no_node);
        auto d = static_cast<std::size_t>(depth - 1);
        if (d < open.size()) {
            t.sibling[open[d]] = off;
            open.resize(d + 1);
            open[d] = i;
        } else {
            if (d > 0) t.child[open[d - 1]] = off;
            open.push_back(i);
        }
    }
    if (t.offsets.empty()) return false;
    t.sibling.front() = no_node;  // the root has no siblings, whatever follows it
    return true;
}

struct settings {
    int console = 4;
    int fail_request = 0;  // 0: none
    long fail_after = 0;
};

class bootnode final : public device {
public:
    bootnode(description_ptr desc, std::vector<char> blob, tree_links nodes, settings set)
        : device(std::move(desc)), blob_(std::move(blob)), nodes_(std::move(nodes)), set_(set) {}

    int ioctl(int request, void* arg) override {
        if (request_name(request) == nullptr) {
            errno = ENOTTY;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        if (request == set_.fail_request && done_ >= set_.fail_after) {
            errno = EIO;
            return -1;
        }
        auto* rec = static_cast<unsigned char*>(arg);
        std::uint32_t size;
        std::memcpy(&size, rec, sizeof size);
        unsigned char* data = rec + sizeof size;
        int r = answer(request, size, data, rec);
        if (r == 0 && request == set_.fail_request) ++done_;
        return r;
    }

private:
    static const char* request_name(int request) {
        for (const auto& [name, code] : request_codes())
            if (code == request) return name.c_str();
        return nullptr;
    }

    static int invalid() {
        errno = EINVAL;
        return -1;
    }

    const void* fdt() const { return blob_.data(); }

    // The index of node `id` in nodes_.
    bool node_of(std::uint32_t id, std::size_t& at) const {
        if (id == 0 || id - 1 > static_cast<std::uint32_t>(INT_MAX)) return false;
        int off = static_cast<int>(id - 1);
        auto it = std::lower_bound(nodes_.offsets.begin(), nodes_.offsets.end(), off);
        if (it == nodes_.offsets.end() || *it != off) return false;
        at = static_cast<std::size_t>(it - nodes_.offsets.begin());
        return true;
    }

    static void put_word(unsigned char* data, std::uint32_t word) {
        std::memcpy(data, &word, sizeof word);
    }
    static void put_size(unsigned char* rec, std::uint32_t size) {
        std::memcpy(rec, &size, sizeof size);
    }

    // The node becomes current; its id (0 for none) is the answer.
    int move_to(int off, unsigned char* data) {
        current_ = off < 0 ? no_node : off;
        put_word(data, off < 0 ? 0 : static_cast<std::uint32_t>(off) + 1);
        return 0;
    }

    int answer(int request, std::uint32_t size, unsigned char* data, unsigned char* rec) {
        switch (request) {
            case BNODEGETCONS:
                if (size < 1) return invalid();
                data[0] = static_cast<unsigned char>(set_.console);
                return 0;
            case BNODENEXT: {
                if (size < sizeof(std::uint32_t)) return invalid();
                std::uint32_t id;
                std::memcpy(&id, data, sizeof id);
                if (id == 0) return move_to(nodes_.offsets.front(), data);
                std::size_t at;
                if (!node_of(id, at)) return invalid();
                return move_to(nodes_.sibling[at], data);  // the root has none
            }
            case BNODECHILD: {
                if (size < sizeof(std::uint32_t)) return invalid();
                std::uint32_t id;
                std::memcpy(&id, data, sizeof id);
                std::size_t at;
                if (!node_of(id, at)) return invalid();
                return move_to(nodes_.child[at], data);
            }
            case BNODENXTPROP:
                return next_property(size, data, rec);
            case BNODEGETPROP:
                return get_property(size, data, rec);
        }
        return invalid();
    }

    // The name in the data area must end within the area the caller offers.
    static bool name_in(std::uint32_t size, const unsigned char* data, std::string& name) {
        const void* end = size ? std::memchr(data, '\0', size) : nullptr;
        if (!end) return false;
        name.assign(reinterpret_cast<const char*>(data));
        return true;
    }

    std::string property_name(int poff) const {
        const char* name = nullptr;
        int len = 0;
        if (!fdt_getprop_by_offset(fdt(), poff, &name, &len) || !name) return {};
        return name;
    }

    // The first property of each name of the current node, so that a request by name costs
    // no walk over the node's properties (a node may have very many).
    int first_named(const std::string& name) {
        if (indexed_ != current_) {
            index_.clear();
            for (int p = fdt_first_property_offset(fdt(), current_); p >= 0;
                 p = fdt_next_property_offset(fdt(), p))
                index_.emplace(property_name(p), p);
            indexed_ = current_;
        }
        auto it = index_.find(name);
        return it == index_.end() ? -FDT_ERR_NOTFOUND : it->second;
    }

    int next_property(std::uint32_t size, unsigned char* data, unsigned char* rec) {
        std::string prev;
        if (!name_in(size, data, prev)) return invalid();
        int poff = -FDT_ERR_NOTFOUND;
        if (current_ != no_node) {
            poff = fdt_first_property_offset(fdt(), current_);
            if (!prev.empty()) {
                // As the firmware does: after the first property of that name.
                poff = first_named(prev);
                if (poff < 0) return invalid();  // not a property of this node
                poff = fdt_next_property_offset(fdt(), poff);
            }
        }
        if (poff < 0) {
            data[0] = '\0';
            put_size(rec, 0);
            return 0;
        }
        std::string name = property_name(poff);
        std::uint32_t len = static_cast<std::uint32_t>(name.size()) + 1;
        if (len > size) return invalid();
        std::memcpy(data, name.c_str(), len);
        put_size(rec, len);
        return 0;
    }

    int get_property(std::uint32_t size, unsigned char* data, unsigned char* rec) {
        std::string name;
        if (!name_in(size, data, name)) return invalid();
        int len = 0;
        int poff = current_ == no_node ? -FDT_ERR_NOTFOUND : first_named(name);
        const void* value = poff < 0 ? nullptr : fdt_getprop_by_offset(fdt(), poff, nullptr, &len);
        if (!value || len < 0) {
            put_size(rec, 0);
            return 0;
        }
        if (static_cast<std::uint32_t>(len) > size) return invalid();
        std::memcpy(data, value, static_cast<std::size_t>(len));
        put_size(rec, static_cast<std::uint32_t>(len));
        return 0;
    }

    std::vector<char> blob_;
    tree_links nodes_;
    settings set_;
    int current_ = no_node;
    int indexed_ = no_node;  // the node index_ describes
    std::unordered_map<std::string, int> index_;
    long done_ = 0;  // successful calls of the request set to fail
};

bool read_settings(const nlohmann::json& desc, settings& set) {
    if (auto it = desc.find("console"); it != desc.end()) {
        if (!it->is_number_integer() || it->get<long>() < 0 || it->get<long>() > 255) return false;
        set.console = it->get<int>();
    }
    if (auto it = desc.find("fail_request"); it != desc.end()) {
        if (!it->is_string()) return false;
        auto code = request_codes().find(it->get<std::string>());
        if (code == request_codes().end()) return false;
        set.fail_request = code->second;
    }
    if (auto it = desc.find("fail_after"); it != desc.end()) {
        if (!it->is_number_integer() || it->get<long>() < 0) return false;
        set.fail_after = it->get<long>();
    }
    return true;
}

}  // namespace

std::unique_ptr<device> make_bootnode(const description_ptr& shared, const std::string& dir) {
    const nlohmann::json& desc = *shared;
    settings set;
    auto dtb = desc.find("dtb");
    if (dtb == desc.end() || !dtb->is_string() || dtb->get_ref<const std::string&>().empty() ||
        !read_settings(desc, set)) {
        errno = EIO;
        return nullptr;
    }
    const std::string& name = dtb->get_ref<const std::string&>();
    std::string target = name[0] == '/' ? name : (dir == "/" ? "" : dir) + "/" + name;
    int fd = open_regular(target, O_RDONLY);
    if (fd < 0) {
        errno = EIO;
        return nullptr;
    }
    std::string text;
    bool ok = read_all(fd, text);
    ::close(fd);
    note_io(io_op::kind_t::slurp, -1, target, text.size());
    std::vector<char> blob(text.begin(), text.end());
    // A damaged tree is refused here, so that no request can read past the blob.
    if (!ok || blob.size() < sizeof(struct fdt_header) ||
        fdt_check_full(blob.data(), blob.size()) != 0) {
        errno = EIO;
        return nullptr;
    }
    tree_links nodes;
    if (!link_tree(blob.data(), nodes)) {
        errno = EIO;
        return nullptr;
    }
    return std::make_unique<bootnode>(shared, std::move(blob), std::move(nodes), set);
}

}  // namespace host::detail
