// The merged tree's nodes and properties: linking, sorting, comparing, freeing, listing.
#include "core/devtree_subr.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "control/diag.h"
#include "core/hash.h"
#include "core/misc.h"
#include "core/tree_arena.h"
#include "kernel/kvm.h"

// Builds and edits a tree whose nodes link to parent, first child and both siblings, each owning a
// singly linked property list. Property lookups test the node's bit mask, then the key, then the
// text, so edits must keep mask, key and name in step. List comparison and digest both go by
// position, so two lists must be in the same order before they are compared. Freeing goes through
// the types' own delete operators, which know where a block came from. The globals and the static
// sort buffers are shared without locking.
devtree_node* rootp_cur = nullptr;
hash_t node_byname = nullptr;
devtree_node* rootp_table = nullptr;
// Must be above zero before create_nametable, which sizes the table from it.
int total_node_cnt = 0;
kdevinfo* kdev_root_node = nullptr;
// Nonzero makes compare_prop_lists report the changes it otherwise ignores.
int ailmode = 0;
// Nonzero limits print_devtree to nodes marked DT_CHANGED.
int Cflg = 0;
// Nonzero makes print_node write the depth as a number instead of indenting by it.
int fflg = 0;

namespace {

constexpr const char* kFile = "devtree_subr";

// A nameless node never matches a name.
bool name_is(const std::string& have, std::string_view want) {
    return !have.empty() && std::string_view(have) == want;
}

bool name_before(const std::string& a, const std::string& b) {
    return strnumcmp(a.c_str(), b.c_str()) < 0;
}

// The key is stored as given: one that does not belong to the name would make the property
// unfindable.
devtree_prop* new_prop(std::string_view name, std::uint64_t key, const char* value) {
    auto* p = new devtree_prop;
    p->p_name = prop_name(name, key);
    p->p_value = value;
    p->p_key = key;
    return p;
}

// The key's top six bits: the multiply in the key leaves its best mixed bits there.
std::uint64_t mask_bit(std::uint64_t key) { return std::uint64_t{1} << (key >> 58); }

// A nameless property never matches a name.
devtree_prop* find_by_key(const devtree_node* node, std::string_view want, std::uint64_t key) {
    // A clear bit proves the name absent. A set bit proves nothing: another name may share it, and
    // deleting a property leaves its bit set, so the walk decides.
    if (want.empty() || !(node->dt_propmask & mask_bit(key))) return nullptr;
    for (devtree_prop* p = node->dt_props; p; p = p->p_next)
        if (p->p_key == key && p->p_name == want) return p;
    return nullptr;
}

// Unlinks `prop` (by identity) from the node's list and frees it.
void unlink_prop(devtree_node* node, devtree_prop* prop) {
    // `link` addresses the pointer that leads to the current property, so the head and a middle
    // entry are unlinked by the same assignment.
    for (devtree_prop** link = &node->dt_props; *link; link = &(*link)->p_next) {
        if (*link != prop) continue;
        *link = prop->p_next;
        delete prop;
        // A list built outside this module may not be counted: never wrap below zero.
        if (node->dt_propcnt > 0) node->dt_propcnt--;
        return;
    }
}

}  // namespace

// ---- Allocation ----

static_assert(sizeof(devtree_prop) == 64, "a property is one cache line");

void* devtree_prop::operator new(std::size_t size) {
    return tree_arena::take(size, tree_arena::kind::prop);
}

// A destroying delete must run the destructor itself, because the delete expression does not. The
// block then returns to the allocator it came from, so a list may mix settled and arena properties
// and still be freed with plain delete.
void devtree_prop::operator delete(devtree_prop* prop, std::destroying_delete_t) {
    bool settled = !tree_arena::owns(prop);
    prop->~devtree_prop();
    if (settled)
        ::operator delete(prop);
    else
        tree_arena::give(prop);
}

void devtree_prop::operator delete(void* block) noexcept { tree_arena::give(block); }

void* devtree_node::operator new(std::size_t size) {
    return tree_arena::take(size, tree_arena::kind::node);
}

void devtree_node::operator delete(void* node) { tree_arena::give(node); }

// Each arena property is replaced in its place by a general-allocator copy, so order, count and
// mask stay valid. Pointers to the replaced properties dangle afterwards. Properties already
// settled are stepped over, so a second call changes nothing.
devtree_node* settle_props(devtree_node* node) {
    devtree_prop** link = &node->dt_props;
    for (devtree_prop* p = *link; p; p = *link) {
        if (!tree_arena::owns(p)) {
            link = &p->p_next;
            continue;
        }
        // The leading :: bypasses the class's own operator new, which would take the block from
        // the arena again.
        auto* q = ::new (::operator new(sizeof(devtree_prop))) devtree_prop;
        q->p_name = std::move(p->p_name);
        q->p_value = std::move(p->p_value);
        q->p_flags = p->p_flags;
        q->p_reserved = p->p_reserved;
        q->p_next = p->p_next;
        q->p_key = p->p_key;
        *link = q;
        link = &q->p_next;
        // The successor was already copied into q, and `link` now points there, so the walk no
        // longer needs p.
        delete p;
    }
    return node;
}

// One arena property in a sparsely live place is enough for true. Settled properties do not count,
// and an empty list gives false.
bool props_stand_alone(const devtree_node* node) {
    for (const devtree_prop* p = node->dt_props; p; p = p->p_next)
        if (tree_arena::owns(p) && !tree_arena::mostly_live(p)) return true;
    return false;
}

// ---- Nodes and lists ----

devtree_node* new_devtree_node(const char* name) {
    auto* node = new devtree_node;
    if (name) node->dt_name = name;
    return node;
}

// The node becomes the first child, so inserting a and then b leaves the order b, a. The name is
// used only when no node is passed. The parent's dt_childcnt is not raised here, yet
// sort_devtree_ll asserts on it.
devtree_node* insert_devtree_node(devtree_node* parent, devtree_node* node, const char* name) {
    tallyd_assert(parent != nullptr, "parent", kFile, 345);
    if (node == nullptr) {
        tallyd_assert(name != nullptr, "name", kFile, 348);
        node = new_devtree_node(name);
    }
    node->dt_prev = nullptr;
    node->dt_next = parent->dt_child;
    if (parent->dt_child) parent->dt_child->dt_prev = node;
    parent->dt_child = node;
    node->dt_parent = parent;
    node->dt_level = parent->dt_level + 1;
    return node;
}

// The node is freed: the result is null, never the dangling address.
devtree_node* remove_devtree(devtree_node* node) {
    if (node == nullptr) return nullptr;
    // Without a previous sibling the parent's child pointer is moved on, but only if it really
    // points at this node.
    if (node->dt_prev)
        node->dt_prev->dt_next = node->dt_next;
    else if (node->dt_parent && node->dt_parent->dt_child == node)
        node->dt_parent->dt_child = node->dt_next;
    if (node->dt_next) node->dt_next->dt_prev = node->dt_prev;
    // Called on the child, not on the node: free_devtree follows dt_next and would free the node's
    // later siblings as well.
    free_devtree(node->dt_child);
    free_devtree_node(node);
    return nullptr;
}

// Removes the node alone and puts its children in its place: with siblings A, N, B and N holding
// x, y, the list becomes A, x, y, B. A childless node is simply removed.
devtree_node* remove_devtree_node(devtree_node* node) {
    if (node == nullptr) return nullptr;
    devtree_node* first = node->dt_child;
    if (first == nullptr) return remove_devtree(node);

    devtree_node* last = first;
    // Gives every child the new parent and finds the last one, which is joined to the node's next
    // sibling below.
    for (devtree_node* c = first; c; c = c->dt_next) {
        c->dt_parent = node->dt_parent;
        last = c;
    }
    first->dt_prev = node->dt_prev;
    if (node->dt_prev)
        node->dt_prev->dt_next = first;
    else if (node->dt_parent && node->dt_parent->dt_child == node)
        node->dt_parent->dt_child = first;
    last->dt_next = node->dt_next;
    if (node->dt_next) node->dt_next->dt_prev = last;

    node->dt_child = nullptr;
    free_devtree_node(node);
    return nullptr;
}

void free_devtree(devtree_node* node) {
    // Siblings in a loop, depth by recursion: long sibling lists cost no stack.
    while (node) {
        // Read before the node is freed, since the link lies inside it.
        devtree_node* next = node->dt_next;
        free_devtree(node->dt_child);
        free_devtree_node(node);
        node = next;
    }
}

// Frees the node with its properties and meter data, but neither unlinks it nor touches its
// children. Callers must have dealt with both.
void free_devtree_node(devtree_node* node) {
    tallyd_assert(node != nullptr, "dnp", kFile, 285);
    free_kdevprops(node->dt_props);
    for (sysmeter_datum* d = node->dt_sysmeter; d;) {
        sysmeter_datum* next = d->sm_next;
        sm_free(d);
        d = next;
    }
    delete node;
}

void free_devtree_node_release(void* node) { free_devtree_node(static_cast<devtree_node*>(node)); }

void free_kdevprops(devtree_prop* prop) {
    while (prop) {
        devtree_prop* next = prop->p_next;
        delete prop;
        prop = next;
    }
}

void sm_free(sysmeter_datum* datum) { delete datum; }

// Looks at direct children only; among equal names the first in sibling order wins.
devtree_node* devtree_getchild(devtree_node* node, const char* name) {
    if (node == nullptr || name == nullptr) return nullptr;
    std::string_view want(name);
    for (devtree_node* c = node->dt_child; c; c = c->dt_next)
        if (name_is(c->dt_name, want)) return c;
    return nullptr;
}

// Builds on the parent's stored path, so parents must be keyed before their children. A parent
// path of "a.b" and the name "c" give "a.b.c"; an unset parent path gives ".c".
std::string make_nodepathname(const devtree_node* node) {
    if (node->dt_parent == nullptr) return node->dt_name;
    std::string path = node->dt_parent->dt_pathname.value_or("");
    path += '.';
    path += node->dt_name;
    return path;
}

// Marks the node, its later siblings and everything below them. Flags are ORed in, so earlier
// marks stay.
devtree_node* mark_devtree(devtree_node* node, int mask) {
    for (devtree_node* n = node; n; n = n->dt_next) {
        n->dt_flags |= mask;
        mark_devtree(n->dt_child, mask);
    }
    return node;
}

devtree_node* mark_devtree_up(devtree_node* node, int mask) {
    for (devtree_node* n = node; n; n = n->dt_parent) n->dt_flags |= mask;
    return node;
}

// Must be given the first sibling, since anything before it would drop out of the list. The
// parent's child pointer is updated; for a list without a parent, the caller must go on with the
// returned head.
devtree_node* sort_devtree_ll(devtree_node* head) {
    if (head == nullptr || head->dt_next == nullptr) return head;
    devtree_node* parent = head->dt_parent;
    if (parent)
        tallyd_assert(parent->dt_childcnt > 1, "head->dt_parent->dt_childcnt > 1", kFile, 103);

    // Sized by the list itself: a stale child count must not decide how much is written.
    // One buffer serves every call (sorting does not nest).
    static std::vector<devtree_node*> nodes;
    // Clearing keeps the capacity, so later sorts of similar size need no new allocation.
    nodes.clear();
    for (devtree_node* n = head; n; n = n->dt_next) nodes.push_back(n);
    // The name order is not a strict weak order for every pair of names (x-1, x-a, x-b);
    // a merge sort stays inside the array whatever the comparison answers.
    std::stable_sort(nodes.begin(), nodes.end(), [](const devtree_node* a, const devtree_node* b) {
        return name_before(a->dt_name, b->dt_name);
    });

    if (parent) parent->dt_child = nodes.front();
    nodes.front()->dt_prev = nullptr;
    for (std::size_t i = 0; i + 1 < nodes.size(); i++) {
        nodes[i]->dt_next = nodes[i + 1];
        nodes[i + 1]->dt_prev = nodes[i];
    }
    nodes.back()->dt_next = nullptr;
    return nodes.front();
}

devtree_node* sort_tree(devtree_node* node) {
    devtree_node* head = sort_devtree_ll(node);
    // Each level is fully relinked before the recursion reuses the static buffer, and this loop
    // follows the links, not the buffer.
    for (devtree_node* n = head; n; n = n->dt_next) sort_tree(n->dt_child);
    return head;
}

// Gives lists the common order that compare_prop_lists and digest_props depend on. Only links
// change, so pointers to properties stay valid.
devtree_node* sort_props(devtree_node* node) {
    if (node == nullptr || node->dt_props == nullptr || node->dt_props->p_next == nullptr)
        return node;
    tallyd_assert(node->dt_propcnt > 1, "dnp->dt_propcnt > 1", kFile, 159);

    static std::vector<devtree_prop*> props;  // one buffer for every call, as above
    props.clear();
    for (devtree_prop* p = node->dt_props; p; p = p->p_next) props.push_back(p);
    std::stable_sort(props.begin(), props.end(), [](const devtree_prop* a, const devtree_prop* b) {
        return name_before(a->p_name, b->p_name);
    });

    node->dt_props = props.front();
    for (std::size_t i = 0; i + 1 < props.size(); i++) props[i]->p_next = props[i + 1];
    props.back()->p_next = nullptr;
    return node;
}

devtree_node* create_nametable(devtree_node* node) {
    tallyd_assert(total_node_cnt > 0, "total_node_cnt > 0", kFile, 206);
    unsigned n = static_cast<unsigned>(total_node_cnt);
    // Half as many slots again as nodes: a count of 10 asks for 15.
    node_byname = h_create(n + n / 2);
    rootp_table = nullptr;
    if (node_byname == nullptr) {
        _error("alloc");
        do_exit(1);
    }
    return node;
}

void* free_devtree_data(void* x) {
    free_kdevinfo_data(kdev_root_node);
    kdev_root_node = nullptr;
    // The merged tree's nodes live on in the name table.
    rootp_cur = nullptr;
    return x;
}

// ---- Properties ----

devtree_prop* devtree_setprop(devtree_node* node, std::string_view name, std::uint64_t key,
                              const char* value, bool append) {
    // An existing property keeps its place and flags and only its value changes, so `append`
    // matters for new names alone. The value must not be null; the inline wrappers check that.
    if (devtree_prop* p = find_by_key(node, name, key)) {
        p->p_value = value;
        return p;
    }
    devtree_prop* p = new_prop(name, key, value);
    // Without this bit find_by_key would report the new property as absent.
    node->dt_propmask |= mask_bit(key);
    // Starts at the head, where a new property goes unless `append` walks to the end: adding a
    // then b gives b, a, or a, b when appending.
    devtree_prop** link = &node->dt_props;
    if (append)
        while (*link) link = &(*link)->p_next;
    p->p_next = *link;
    *link = p;
    node->dt_propcnt++;
    return p;
}

devtree_prop* devtree_findprop(const devtree_node* node, std::string_view name, std::uint64_t key) {
    return node ? find_by_key(node, name, key) : nullptr;
}

devtree_node* devtree_delprop(devtree_node* node, devtree_prop* prop) {
    if (node && prop) unlink_prop(node, prop);
    return node;
}

devtree_node* devtree_delpropn(devtree_node* node, const char* name) {
    if (devtree_prop* p = devtree_getprop(node, name)) unlink_prop(node, p);
    return node;
}

// New names go in at the front, so copying a, b into an empty list gives b, a. Names already in
// the target take the source's value; flags are not copied.
devtree_node* copy_props(const devtree_node* from, devtree_node* to) {
    if (from == nullptr || to == nullptr) return to;
    for (const devtree_prop* p = from->dt_props; p; p = p->p_next)
        devtree_setprop(to, p->p_name, p->p_key, p->p_value.c_str(), false);
    return to;
}

devtree_node* change_status(devtree_node* node, const char* value) {
    if (value == nullptr) return node;
    devtree_prop* p = devtree_getprop(node, "status");
    if (p == nullptr)
        devtree_addprop(node, "status", value);
    else if (p->p_value != value)
        p->p_value = value;
    return node;
}

// The newest datum goes first, and equal names are not merged. The node owns it until
// free_devtree_node.
devtree_node* add_sysmeter_datum(devtree_node* node, const char* name, const char* text,
                                 int value) {
    auto* d = new sysmeter_datum;
    if (name) d->sm_name = name;
    if (text) d->sm_text = text;
    d->sm_value = value;
    d->sm_next = node->dt_sysmeter;
    node->dt_sysmeter = d;
    return node;
}

// Walks both lists in step. Old a=1, b=2 against new a=5, c=2 flags a as a changed value, then
// stops at b against c and returns both change bits. Values after a name mismatch are not
// examined.
int compare_prop_lists(devtree_node* old_node, devtree_node* new_node) {
    tallyd_assert(old_node && new_node, "dnp0 && dnp1", kFile, 378);
    // Either both lists are empty or the nodes share one list.
    if (old_node->dt_props == new_node->dt_props) return 0;

    // Clocks, sample counters and LEDs change on their own: not news unless asked for.
    bool led = old_node->dt_name.compare(0, 3, "led") == 0;
    int r = 0;
    devtree_prop* p0 = old_node->dt_props;
    devtree_prop* p1 = new_node->dt_props;
    for (; p0 && p1; p0 = p0->p_next, p1 = p1->p_next) {
        if (p0->p_key != p1->p_key || p0->p_name.empty() || p0->p_name != p1->p_name)
            return r | DT_NAMES_CHANGED;
        if (p0->p_value == p1->p_value) continue;
        bool ignored = p0->p_name.str().find("timestamp") != std::string::npos ||
                       p0->p_name == "sample#" || led;
        if (ailmode || !ignored) {
            // The mark goes on the new node's property; the old list is left as it was.
            p1->p_flags |= PROP_CHANGED;
            r |= DT_VALUES_CHANGED;
        }
    }
    // One list ran out first, so properties were added or removed at the end.
    if (p0 || p1) r |= DT_NAMES_CHANGED;
    return r;
}

namespace {

// One 64-by-64 multiply folded to 64 bits: every input bit reaches every output bit.
inline std::uint64_t fold(std::uint64_t x, std::uint64_t y) {
    // The low half of a product depends only on the low bits of its factors, so the high half is
    // folded in.
    __uint128_t m = static_cast<__uint128_t>(x) * y;
    return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// Two lanes with their own constants: both would have to collide at once.
inline void digest_word(prop_digest& d, std::uint64_t w) {
    // Each lane feeds its last result into the next step, which makes the digest depend on the
    // order of the words.
    d.a = fold(d.a ^ w ^ 0xa0761d6478bd642fULL, 0x9e3779b97f4a7c15ULL);
    d.b = fold(d.b ^ w ^ 0xe7037ed1a0b428dbULL, 0xc2b2ae3d27d4eb4fULL);
}

// Copying avoids an unaligned read, as the text may start at any address.
inline std::uint64_t load8(const char* s) {
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    return w;
}

// A text eight bytes a step, the last step's bytes ending with the text (they may overlap
// the step before), its length in the last step: the bytes and the length decide the steps.
inline void digest_text(prop_digest& d, const std::string& text) {
    const char* s = text.data();
    const std::size_t n = text.size();
    std::uint64_t last;
    if (n >= 8) {
        // The strict comparison leaves the final bytes to the last step. For 20 bytes the loop
        // takes 0-7 and 8-15 and the last step 12-19; for 16 it takes 0-7 and leaves 8-15.
        for (std::size_t at = 0; at + 8 < n; at += 8) digest_word(d, load8(s + at));
        last = load8(s + n - 8);
    } else if (n >= 4) {
        // Two overlapping halves cover 4 to 7 bytes: for 6 they are bytes 0-3 and 2-5.
        std::uint32_t x, y;
        std::memcpy(&x, s, 4);
        std::memcpy(&y, s + n - 4, 4);
        last = static_cast<std::uint64_t>(x) << 32 | y;
    } else {
        // First, middle and last byte cover lengths 1 to 3; a single byte is simply used three
        // times.
        last = n == 0
                   ? 0
                   : static_cast<unsigned char>(s[0]) | static_cast<unsigned char>(s[n / 2]) << 8 |
                         static_cast<unsigned char>(s[n - 1]) << 16;
    }
    // Without the length, "a" and "aaa" would pack into the same word.
    digest_word(d, last ^ (static_cast<std::uint64_t>(n) * 0x9fb21c651e98df25ULL));
}

}  // namespace

// Name addresses and host byte order go into the result, so digests can be compared only within
// one running process.
prop_digest digest_props(const devtree_node* node) {
    prop_digest d{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};
    for (const devtree_prop* p = node->dt_props; p; p = p->p_next) {
        if (p->p_name.empty()) return {};
        // A name by its entry: the lists compared hold theirs, so equal addresses are equal
        // names, and the text is not read.
        digest_word(d, reinterpret_cast<std::uintptr_t>(p->p_name.identity()));
        digest_text(d, p->p_value);
    }
    // The node's stored count goes in, not a fresh count of the list.
    d.a ^= node->dt_propcnt;
    if (!d) d.a = 1;  // zero means none
    return d;
}

// ---- Diagnostic listing ----

void print_devtree(const devtree_node* node, int depth, std::FILE* out) {
    for (const devtree_node* n = node; n; n = n->dt_next) {
        // A node left out by Cflg still has its children visited, so a changed node below an
        // unmarked one is listed.
        if (!(Cflg && !(n->dt_flags & DT_CHANGED))) print_node(n, depth, out);
        print_devtree(n->dt_child, depth + 1, out);
    }
}

void print_node(const devtree_node* node, int depth, std::FILE* out) {
    const char* lead = depth == 1 ? "\n" : "";
    const char* name = node->dt_name.c_str();
    int column;
    if (fflg) {
        std::fprintf(out, "%s%d %s", lead, depth, name);
        column = static_cast<int>(std::to_string(depth).size() + node->dt_name.size()) + 1;
    } else {
        std::fprintf(out, "%s%*s%s", lead, depth, "", name);
        // Both branches track the printed width: depth 2 and the name "cpu" give 5, either as "2
        // cpu" or as two spaces and the name.
        column = static_cast<int>(node->dt_name.size()) + depth;
    }
    std::fflush(out);
    for (const devtree_prop* p = node->dt_props; p; p = p->p_next) {
        // The 4 stands for the space, the equals sign and two quotes: status="ok" takes 12
        // columns.
        int len = static_cast<int>(p->p_name.size() + p->p_value.size()) + 4;
        // Breaks the line before a property that would pass column 74. A property is never split,
        // so a long one may still run over.
        if (column + len > 74) {
            std::fprintf(out, " \\\n\t%*s", depth, "");
            // The tab counts as 8 columns, followed by the indent.
            column = depth + 8;
        }
        std::fprintf(out, " %s=\"%s\"", p->p_name.c_str(), p->p_value.c_str());
        column += len;
    }
    std::fputc('\n', out);
    std::fflush(out);
}

// A global added to this module needs its reset here too, or one test's value would reach the
// next.
void devtree_reset() {
    rootp_cur = nullptr;
    rootp_table = nullptr;
    node_byname = nullptr;
    total_node_cnt = 0;
    kdev_root_node = nullptr;
    ailmode = 0;
    Cflg = 0;
    fflg = 0;
}
