// A bump allocator over aligned chunks, each counting the blocks it has out.
#include "core/tree_arena.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/sanitizer.h"

namespace tree_arena {

namespace {

constexpr std::size_t chunk_size = 32 * 1024;  // also its alignment: a block finds its chunk

// A line of its own, so that blocks of a line's size (the properties) each fill one.
struct alignas(64) chunk {
    std::uint32_t live = 0;   // blocks taken and not given back
    std::uint32_t taken = 0;  // blocks taken since the chunk was last empty
    std::uint32_t used = 0;   // bytes handed out from the start, this header included
    std::uint32_t kind = 0;   // whose chunk it is
};

// Nodes and properties apart: a cycle's nodes live until the next refresh, most of its
// properties only until this one, and each frees its chunks whole.
chunk* current[2] = {nullptr, nullptr};
std::vector<chunk*> spare;  // room for every chunk made: a give never allocates
std::size_t in_use = 0;
std::size_t made = 0;

chunk* chunk_of(void* block) {
    return reinterpret_cast<chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(chunk_size - 1));
}

// Chunks are cut from slabs of 32 (1 MiB), each one allocation: the general allocator maps a block
// that large on its own, and a chunk not yet taken is not touched (a chunk allocated alone
// would leave an alignment's worth of heap beside it).
constexpr std::size_t slab_chunks = 32;
char* slab_next = nullptr;
char* slab_end = nullptr;
std::vector<char*> slabs;  // never freed: a block finds out whether it is ours

chunk* fresh_chunk() {
    void* mem;
    if (!spare.empty()) {
        mem = spare.back();
        spare.pop_back();
    } else {
        spare.reserve(made + 1);
        if (slab_next == slab_end) {
            auto* slab =
                static_cast<char*>(std::aligned_alloc(chunk_size, slab_chunks * chunk_size));
            if (slab == nullptr) throw std::bad_alloc();
            try {
                slabs.push_back(slab);
            } catch (...) {
                std::free(slab);
                throw;
            }
            slab_next = slab;
            slab_end = slab + slab_chunks * chunk_size;
        }
        mem = slab_next;
        slab_next += chunk_size;
        made++;
    }
    in_use++;
    return static_cast<chunk*>(mem);
}

}  // namespace

void* take(std::size_t size, kind k) {
    if (!tallyd_pool::pooled) return ::operator new(size);
    size = (size + 7) & ~std::size_t{7};
    if (size > chunk_size - sizeof(chunk)) throw std::bad_alloc();  // a tree record is far smaller
    chunk*& c = current[static_cast<int>(k)];
    if (c == nullptr || c->used + size > chunk_size) {
        if (c == nullptr || c->live > 0) c = fresh_chunk();
        ::new (c) chunk{0, 0, sizeof(chunk), static_cast<std::uint32_t>(k)};
    }
    void* block = reinterpret_cast<char*>(c) + c->used;
    c->used += static_cast<std::uint32_t>(size);
    c->live++;
    c->taken++;
    return block;
}

void give(void* block) noexcept {
    if (block == nullptr) return;
    if (!tallyd_pool::pooled) return ::operator delete(block);
    chunk* c = chunk_of(block);
    if (--c->live > 0) return;
    if (c == current[c->kind]) {
        *c = chunk{0, 0, sizeof(chunk), c->kind};  // empty: taken again from its start
        return;
    }
    in_use--;
    spare.push_back(c);
}

bool owns(const void* block) {
    if (!tallyd_pool::pooled) return false;
    auto* b = static_cast<const char*>(block);
    for (const char* slab : slabs)
        if (b >= slab && b < slab + slab_chunks * chunk_size) return true;
    return false;
}

bool mostly_live(const void* block) {
    if (!tallyd_pool::pooled) return true;
    const chunk* c = chunk_of(const_cast<void*>(block));
    return c->live * 2 >= c->taken;
}

std::size_t chunks_in_use() { return in_use; }
std::size_t chunks_free() { return spare.size(); }

}  // namespace tree_arena
