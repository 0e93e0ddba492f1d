// The device-information library: snapshots of the kernel device tree, answered from the
// devinfo device file of the snapshot, whose "tree" member is the kernel's tree as JSON.
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/snapshot.h"

namespace host {

struct di_prop {
    std::string name;
    int type = DI_PROP_TYPE_UNKNOWN;
    std::vector<int> ints;
    std::string strings;  // each string with its NUL
    int count = 0;        // values of an integer or string property
};

struct di_node {
    std::string name;
    std::string binding;
    std::string addr;
    std::optional<std::string> driver;
    int instance = -1;
    bool attached = false;
    std::vector<di_prop> props;
    di_node* child = nullptr;
    di_node* sibling = nullptr;
};

namespace {

const char* const devinfo_path = "/devices/pseudo/devinfo@0:devinfo";
// The snapshot request of our devinfo device (its argument: where the new snapshot goes).
constexpr int DINFO_TAKE = 0xdf00;

// One snapshot owns every node it hands out. Nothing changes a node once the snapshot is
// built, so one snapshot of a whole tree is handed to every di_init that asks for it while
// the description it was read from stands; di_fini releases one hold.
struct snapshot {
    std::vector<std::unique_ptr<di_node>> nodes;
};

struct held {
    std::shared_ptr<const snapshot> snap;
    std::size_t holds = 0;
};

std::map<di_node*, held>& snapshots() {
    static std::map<di_node*, held> s;
    return s;
}

// The whole tree of the description last made into a device. An unchanged description is
// the same shared object from one cycle to the next (the host layer keeps it by the file's
// identity), so its next open takes this tree instead of reading the JSON again.
struct whole_tree {
    std::weak_ptr<const nlohmann::json> desc;
    std::shared_ptr<const snapshot> snap;
    di_node* root = nullptr;
};

whole_tree& last_tree() {
    static whole_tree t;
    return t;
}

const std::map<std::string, int>& type_names() {
    static const std::map<std::string, int> names = {
        {"boolean", DI_PROP_TYPE_BOOLEAN}, {"int", DI_PROP_TYPE_INT},
        {"string", DI_PROP_TYPE_STRING},   {"byte", DI_PROP_TYPE_BYTE},
        {"unknown", DI_PROP_TYPE_UNKNOWN},
    };
    return names;
}

bool is_int32(const nlohmann::json& v) {
    if (!v.is_number_integer()) return false;
    long long n = v.get<long long>();
    return n >= INT_MIN && n <= INT_MAX;
}

// A value that may be written as one item or as a list of them.
std::vector<const nlohmann::json*> items(const nlohmann::json& v) {
    std::vector<const nlohmann::json*> out;
    if (v.is_array())
        for (const auto& e : v) out.push_back(&e);
    else
        out.push_back(&v);
    return out;
}

bool read_prop(const nlohmann::json& j, di_prop& p) {
    static const std::set<std::string> members = {"name", "type", "value"};
    if (!j.is_object()) return false;
    for (const auto& [key, v] : j.items())
        if (!members.count(key)) return false;
    auto name = j.find("name");
    auto type = j.find("type");
    if (name == j.end() || !name->is_string() || type == j.end()) return false;
    p.name = name->get<std::string>();
    if (type->is_string()) {
        auto t = type_names().find(type->get<std::string>());
        if (t == type_names().end()) return false;
        p.type = t->second;
    } else if (is_int32(*type)) {
        p.type = type->get<int>();  // any code, as a damaged or newer kernel may give
    } else {
        return false;
    }
    auto value = j.find("value");
    switch (p.type) {
        case DI_PROP_TYPE_BOOLEAN:
            return value == j.end();
        case DI_PROP_TYPE_INT:
            if (value == j.end()) return false;
            for (const auto* e : items(*value)) {
                if (!is_int32(*e)) return false;
                p.ints.push_back(e->get<int>());
            }
            p.count = static_cast<int>(p.ints.size());
            return p.count > 0;
        case DI_PROP_TYPE_STRING:
            if (value == j.end()) return false;
            for (const auto* e : items(*value)) {
                if (!e->is_string()) return false;
                p.strings += e->get<std::string>();
                p.strings += '\0';
                p.count++;
            }
            return p.count > 0;
        default:  // bytes: the values are not handed out, but must be bytes
            if (value == j.end()) return true;
            for (const auto* e : items(*value))
                if (!e->is_number_unsigned() || e->get<unsigned long long>() > 255) return false;
            return true;
    }
}

bool optional_text(const nlohmann::json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Reads the fields and properties of node `j`; `kids` gets its children, if it lists any.
di_node* read_fields(const nlohmann::json& j, unsigned flags, snapshot& snap,
                     const nlohmann::json** kids) {
    static const std::set<std::string> members = {"name",     "binding",  "addr",  "driver",
                                                  "instance", "attached", "props", "children"};
    if (!j.is_object()) return nullptr;
    for (const auto& [key, v] : j.items())
        if (!members.count(key)) return nullptr;
    auto node = std::make_unique<di_node>();
    di_node* n = node.get();
    snap.nodes.push_back(std::move(node));
    auto name = j.find("name");
    if (name == j.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
        return nullptr;
    n->name = name->get<std::string>();
    n->binding = n->name;
    if (!optional_text(j, "binding", n->binding) || !optional_text(j, "addr", n->addr))
        return nullptr;
    if (auto d = j.find("driver"); d != j.end() && !d->is_null()) {
        if (!d->is_string() || d->get_ref<const std::string&>().empty()) return nullptr;
        n->driver = d->get<std::string>();
    }
    if (auto i = j.find("instance"); i != j.end()) {
        if (!is_int32(*i)) return nullptr;
        n->instance = i->get<int>();
    }
    n->attached = n->driver.has_value();
    if (auto a = j.find("attached"); a != j.end()) {
        if (!a->is_boolean()) return nullptr;
        n->attached = a->get<bool>();
    }
    if (auto props = j.find("props"); props != j.end()) {
        if (!props->is_array()) return nullptr;
        for (const auto& pj : *props) {
            di_prop p;
            if (!read_prop(pj, p)) return nullptr;
            if (flags & DINFOPROP) n->props.push_back(std::move(p));
        }
    }
    *kids = nullptr;
    if (auto k = j.find("children"); k != j.end()) {
        if (!k->is_array()) return nullptr;
        *kids = &*k;
    }
    return n;
}

// Builds the node of `j` and, as the flags ask, its properties and subtree. A kernel tree
// may nest as deep as it likes: the levels pending are on a list, not the stack.
di_node* read_node(const nlohmann::json& j, unsigned flags, snapshot& snap) {
    struct pending {
        const nlohmann::json* kids;
        std::size_t next;  // the next of them to read
        di_node** link;    // where it goes
    };
    const nlohmann::json* kids = nullptr;
    di_node* root = read_fields(j, flags, snap, &kids);
    if (!root) return nullptr;
    std::vector<pending> levels;
    if (kids) levels.push_back({kids, 0, &root->child});
    while (!levels.empty()) {
        pending& p = levels.back();
        if (p.next == p.kids->size()) {
            levels.pop_back();
            continue;
        }
        di_node* k = read_fields((*p.kids)[p.next++], flags, snap, &kids);
        if (!k) return nullptr;
        if (flags & DINFOSUBTREE) {
            *p.link = k;
            p.link = &k->sibling;
        }
        if (kids) levels.push_back({kids, 0, &k->child});
    }
    return root;
}

// The JSON node at a physical path ("/", or components name@addr, or name for a node
// without address), or null.
const nlohmann::json* find_path(const nlohmann::json& root, const std::string& path) {
    const nlohmann::json* at = &root;
    std::size_t i = 1;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string comp = path.substr(i, j - i);
        i = j + 1;
        if (comp.empty()) continue;
        auto kids = at->find("children");
        if (kids == at->end() || !kids->is_array()) return nullptr;
        const nlohmann::json* next = nullptr;
        for (const auto& k : *kids) {
            if (!k.is_object()) continue;
            std::string name = k.value("name", std::string());
            std::string addr = k.value("addr", std::string());
            if (comp == (addr.empty() ? name : name + "@" + addr)) {
                next = &k;
                break;
            }
        }
        if (!next) return nullptr;
        at = next;
    }
    return at;
}

std::unique_ptr<snapshot> take(const nlohmann::json& tree, const std::string& path, unsigned flags,
                               di_node** root) {
    auto snap = std::make_unique<snapshot>();
    const nlohmann::json* at = find_path(tree, path);
    if (!at) {
        errno = ENXIO;
        return nullptr;
    }
    *root = read_node(*at, flags, *snap);
    if (!*root) {
        errno = EINVAL;
        return nullptr;
    }
    return snap;
}

class devinfo final : public detail::device {
public:
    devinfo(detail::description_ptr desc, std::shared_ptr<const snapshot> whole, di_node* root)
        : device(std::move(desc)), whole_(std::move(whole)), root_(root) {}

    struct request {
        const char* path;
        unsigned flags;
        di_node* root;
        std::shared_ptr<const snapshot> snap;
    };

    int ioctl(int code, void* arg) override {
        if (code != DINFO_TAKE) return device::ioctl(code, arg);
        auto* req = static_cast<request*>(arg);
        if (req->flags == DINFOCPYALL && std::string_view(req->path) == "/") {
            req->root = root_;
            req->snap = whole_;
            return 0;
        }
        auto snap = take(description().at("tree"), req->path, req->flags, &req->root);
        if (!snap) return -1;
        req->snap = std::move(snap);
        return 0;
    }

private:
    std::shared_ptr<const snapshot> whole_;  // the tree from "/" with everything in it
    di_node* root_;
};

}  // namespace

namespace detail {

std::unique_ptr<device> make_devinfo(const description_ptr& shared, const std::string&) {
    whole_tree& last = last_tree();
    if (last.desc.lock() != shared) {
        // A damaged tree makes the device unusable: every open fails, so di_init does.
        auto tree = shared->find("tree");
        di_node* root = nullptr;
        std::unique_ptr<snapshot> snap;
        if (tree == shared->end() || !(snap = take(*tree, "/", DINFOCPYALL, &root))) {
            errno = EINVAL;
            return nullptr;
        }
        last = whole_tree{shared, std::move(snap), root};
    }
    return std::make_unique<devinfo>(shared, last.snap, last.root);
}

}  // namespace detail

di_node_t di_init(const char* phys_path, unsigned flags) {
    if (!phys_path || phys_path[0] != '/') {
        errno = EINVAL;
        return DI_NODE_NIL;
    }
    int fd = host::open(devinfo_path, O_RDONLY);
    if (fd < 0) return DI_NODE_NIL;
    devinfo::request req{phys_path, flags, nullptr, {}};
    int r = host::ioctl(fd, DINFO_TAKE, &req);
    int e = errno;
    host::close(fd);
    if (r != 0) {
        // Another kind of device (or a plain file) at the devinfo path.
        errno = e == ENOTTY ? ENXIO : e;
        return DI_NODE_NIL;
    }
    // A snapshot's root has no siblings: read_node links only the children it reads.
    held& h = snapshots()[req.root];
    h.snap = std::move(req.snap);
    ++h.holds;
    return req.root;
}

void di_fini(di_node_t root) {
    auto it = snapshots().find(root);
    if (it != snapshots().end() && --it->second.holds == 0) snapshots().erase(it);
}

std::size_t di_snapshots() {
    std::size_t n = 0;
    for (const auto& [root, h] : snapshots()) n += h.holds;
    return n;
}

di_node_t di_child_node(di_node_t node) { return node ? node->child : DI_NODE_NIL; }
di_node_t di_sibling_node(di_node_t node) { return node ? node->sibling : DI_NODE_NIL; }
const char* di_node_name(di_node_t node) { return node ? node->name.c_str() : nullptr; }
const char* di_binding_name(di_node_t node) { return node ? node->binding.c_str() : nullptr; }
const char* di_bus_addr(di_node_t node) { return node ? node->addr.c_str() : nullptr; }

const char* di_driver_name(di_node_t node) {
    return node && node->driver ? node->driver->c_str() : nullptr;
}

int di_instance(di_node_t node) { return node ? node->instance : -1; }

const void* di_driver_ops(di_node_t node) { return node && node->attached ? node : nullptr; }

di_prop_t di_prop_next(di_node_t node, di_prop_t prop) {
    if (!node || node->props.empty()) return DI_PROP_NIL;
    if (prop == DI_PROP_NIL) return &node->props.front();
    std::size_t at = static_cast<std::size_t>(prop - node->props.data()) + 1;
    return at < node->props.size() ? &node->props[at] : DI_PROP_NIL;
}

const char* di_prop_name(di_prop_t prop) { return prop ? prop->name.c_str() : nullptr; }

int di_prop_type(di_prop_t prop) { return prop ? prop->type : DI_PROP_TYPE_UNKNOWN; }

int di_prop_ints(di_prop_t prop, int** data) {
    if (!prop || !data || prop->type != DI_PROP_TYPE_INT) {
        errno = EINVAL;
        return -1;
    }
    *data = prop->ints.data();
    return prop->count;
}

int di_prop_strings(di_prop_t prop, char** data) {
    if (!prop || !data || prop->type != DI_PROP_TYPE_STRING) {
        errno = EINVAL;
        return -1;
    }
    *data = prop->strings.data();
    return prop->count;
}

}  // namespace host
