// Pools of fixed-size blocks for records a cycle makes by the thousand and frees whole at
// its end (the kernel copy's records): a block freed by one cycle is taken again by the
// next in a few instructions. Chunks are kept for the process's life, so a pool stays at
// the most blocks ever held at once. Not for the merged tree's nodes and properties: their
// lists are walked far more often than made, and blocks handed back in the order they were
// freed scatter a node's properties (measured slower than the general allocator; they have
// an allocator of their own, core/tree_arena.h). A build
// with the address sanitizer takes every block from the general allocator, which then sees
// every use after free. Not for use from more than one thread.
#pragma once
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "core/sanitizer.h"

namespace tallyd_pool {

template <std::size_t Size>
class block_pool {
public:
    void* take() {
        if (free_ == nullptr) refill();
        block* b = free_;
        free_ = b->next;
        return b;
    }
    void give(void* p) {
        auto* b = static_cast<block*>(p);
        b->next = free_;
        free_ = b;
    }

private:
    union block {
        block* next;
        alignas(std::max_align_t) unsigned char bytes[Size];
    };
    static constexpr std::size_t chunk_blocks = 256;
    void refill() {
        chunks_.push_back(std::make_unique<block[]>(chunk_blocks));
        block* chunk = chunks_.back().get();
        for (std::size_t i = chunk_blocks; i-- > 0;) give(&chunk[i]);
    }
    block* free_ = nullptr;
    std::vector<std::unique_ptr<block[]>> chunks_;
};

// Made on first use and never destroyed: a record freed while the process ends still has
// its pool.
template <class T>
block_pool<sizeof(T)>& pool_of() {
    static auto* pool = new block_pool<sizeof(T)>;
    return *pool;
}

template <class T>
inline void* take_block(std::size_t size) {
    if (!pooled || size != sizeof(T)) return ::operator new(size);
    return pool_of<T>().take();
}

template <class T>
inline void give_block(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    if (!pooled || size != sizeof(T)) return ::operator delete(block);
    pool_of<T>().give(block);
}

}  // namespace tallyd_pool

// The class-specific allocation functions of a pooled record type.
#define TALLYD_POOLED(T)                                                                 \
    void* T::operator new(std::size_t size) { return tallyd_pool::take_block<T>(size); } \
    void T::operator delete(void* block, std::size_t size) noexcept {                    \
        tallyd_pool::give_block<T>(block, size);                                         \
    }
