// A bump allocator over aligned chunks, each counting the blocks it has out.
#include "core/tree_arena.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/sanitizer.h"

namespace tree_arena {

namespace {

constexpr std::size_t chunk_size = 64 * 1024;  // also its alignment: a block finds its chunk

struct alignas(16) chunk {
    std::size_t live = 0;  // blocks taken and not given back
    std::size_t used = 0;  // bytes handed out from the start, this header included
};

chunk* current = nullptr;
std::vector<chunk*> spare;  // room for every chunk made: a give never allocates
std::size_t in_use = 0;
std::size_t made = 0;

chunk* chunk_of(void* block) {
    return reinterpret_cast<chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(chunk_size - 1));
}

chunk* fresh_chunk() {
    void* mem;
    if (!spare.empty()) {
        mem = spare.back();
        spare.pop_back();
    } else {
        spare.reserve(made + 1);
        mem = std::aligned_alloc(chunk_size, chunk_size);
        if (mem == nullptr) throw std::bad_alloc();
        made++;
    }
    in_use++;
    return ::new (mem) chunk{0, sizeof(chunk)};
}

}  // namespace

void* take(std::size_t size) {
    if (!tallyd_pool::pooled) return ::operator new(size);
    size = (size + 15) & ~std::size_t{15};
    if (size > chunk_size - sizeof(chunk)) throw std::bad_alloc();  // a tree record is far smaller
    if (current == nullptr || current->used + size > chunk_size) {
        if (current != nullptr && current->live == 0)
            current->used = sizeof(chunk);
        else
            current = fresh_chunk();
    }
    void* block = reinterpret_cast<char*>(current) + current->used;
    current->used += size;
    current->live++;
    return block;
}

void give(void* block) noexcept {
    if (block == nullptr) return;
    if (!tallyd_pool::pooled) return ::operator delete(block);
    chunk* c = chunk_of(block);
    if (--c->live > 0) return;
    if (c == current) {
        c->used = sizeof(chunk);  // empty: taken again from its start
        return;
    }
    in_use--;
    spare.push_back(c);
}

std::size_t chunks_in_use() { return in_use; }
std::size_t chunks_free() { return spare.size(); }

}  // namespace tree_arena
