// The merged tree's nodes and properties, taken in the order a cycle makes them from chunks
// of 32 KiB: a node's properties, made one after another, lie side by side, and each pass
// over the tree reads memory in order. A chunk is taken again once every block in it was
// given back. A cycle's tree is freed by the next cycle's refresh, except the property lists
// that refresh keeps: they stay where they are when most of their chunk is kept too (a first
// cycle keeps nearly all), and move to the general allocator (settle_props) when their chunk
// is mostly given back, so that no chunk is held by a few blocks for long. Chunks are kept
// for the process's life, so the arena stays at the most ever held at once. A build with the
// address sanitizer takes every block from the general allocator. Not for use from more than
// one thread.
#pragma once
#include <cstddef>

namespace tree_arena {

enum class kind { node, prop };

void* take(std::size_t size, kind k);
void give(void* block) noexcept;
// Whether the block was taken from the arena (never, in a build that does not pool).
bool owns(const void* block);
// Whether at least half the blocks taken from this block's chunk since it was last empty are
// still out (always, in a build that does not pool).
bool mostly_live(const void* block);

// Chunks in use and kept free: for tests.
std::size_t chunks_in_use();
std::size_t chunks_free();

}  // namespace tree_arena
