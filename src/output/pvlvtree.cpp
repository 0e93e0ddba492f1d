// The physical/logical view tree file: the cached tree, one line per node in pre-order,
// written into the agent's own file with stdio.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "control/diag.h"
#include "host/host.h"
#include "output/cache.h"

int config_get_pvlv_properties(std::FILE* file) {
    const cache_node* root = global_cache ? global_cache->first : nullptr;
    if (root == nullptr) return 0;
    return walk_cache_tree(root, file);
}

int walk_cache_tree(const cache_node* node, std::FILE* file) {
    // A failed line does not stop the walk; the results are gathered.
    int result = 0;
    for (const cache_node* n = node; n; n = n->sibling) {
        result |= print_tree_entry(n, file);
        if (n->child) result |= walk_cache_tree(n->child, file);
    }
    return result;
}

std::FILE* open_pvlv_tree(const char* path) {
    std::FILE* file = nullptr;
    if (path == nullptr)
        errno = EINVAL;
    else
        file = host::create_new_file(path);
    if (file == nullptr) _error("fopen(%s,w). %s %d\n", path ? path : "", "pvlvtree", __LINE__);
    return file;
}

int close_pvlv_tree(std::FILE* file) {
    if (file == nullptr) return 0;
    // The report shows the handle's value only, after it is gone.
    void* volatile handle = file;
    int rc = std::fclose(file);
    if (rc != 0)
        _error("fclose(%p) err %x. %s %d\n", handle, static_cast<unsigned>(rc), "pvlvtree",
               __LINE__);
    return rc;
}

int remove_pvlv_tree(const char* path) {
    if (path == nullptr) return EINVAL;
    // unlink, not remove: a directory at the path is reported and kept, never deleted.
    int rc = ::unlink(path);
    if (rc != 0)
        _error("fremove(%s) err %x. %s %d\n", path, static_cast<unsigned>(rc), "pvlvtree",
               __LINE__);
    return rc;
}

int trunc_pvlv_tree(const char* path) {
    std::FILE* file = path ? std::fopen(path, "w") : nullptr;
    if (file == nullptr) return 0;
    return std::fclose(file);
}
