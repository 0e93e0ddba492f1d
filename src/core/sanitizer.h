// Whether this build runs under the address sanitizer: the allocators of our own then take
// every block from the general allocator, which sees every use after free.
#pragma once

// gcc says so with __SANITIZE_ADDRESS__, clang (before 16) only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TALLYD_POOL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLYD_POOL_UNDER_ASAN 1
#endif
#endif

namespace tallyd_pool {
#if defined(TALLYD_POOL_UNDER_ASAN)
constexpr bool pooled = false;
#else
constexpr bool pooled = true;
#endif
}  // namespace tallyd_pool
