// Storage for the many small objects of a found-file tree (nodes, their properties, their run
// lists). A tree of a million files is millions of objects of a few sizes; taking them from
// size-class free lists over large blocks skips the general heap's per-object header and asks
// the kernel for memory in 2 MiB pieces (huge pages where the system allows them on request),
// which cuts the page faults of building a tree by an order of magnitude.
//
// Each thread takes and gives back objects through its own free lists, without a lock; when a
// thread ends, what it holds goes to a shared store that the other threads draw on before they
// ask for a new block. Freed objects are so reused by the next tree, whichever thread builds
// it; the blocks themselves are kept until the process ends. Address-sanitizer builds use the ordinary heap,
// so that a use of a freed node is still reported.
#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace support {

// Objects up to this size come from the pool; larger ones from the ordinary heap.
inline constexpr std::size_t kPoolMaxObject = 512;

// Memory for one object of size bytes (aligned to 16); throws std::bad_alloc like new.
void* PoolAllocate(std::size_t size);
// Gives back what PoolAllocate(size) returned, with the same size.
void PoolFree(void* object, std::size_t size) noexcept;

// Blocks the pool holds, in bytes (for the benches).
std::size_t PoolReservedBytes();

// A standard allocator over the pool, for the node-based containers that index a tree while
// it is built (one small node per file).
template <typename T>
struct PoolAllocator {
    using value_type = T;
    PoolAllocator() = default;
    template <typename U>
    PoolAllocator(const PoolAllocator<U>& /*other*/) noexcept {}  // NOLINT: converting, as allocators are
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(PoolAllocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { PoolFree(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const PoolAllocator<U>& /*other*/) const noexcept {
        return true;
    }
};

// A text whose characters come from the pool (names of found files: one per node).
using PooledU16String = std::basic_string<char16_t, std::char_traits<char16_t>, PoolAllocator<char16_t>>;

}  // namespace support

// Gives a class (and every class derived from it) pooled storage. Polymorphic bases must have
// a virtual destructor, so that the size given back is the one taken.
#define HALYARD_POOLED_STORAGE                                                             \
    static void* operator new(std::size_t size) { return support::PoolAllocate(size); } \
    static void operator delete(void* object, std::size_t size) noexcept {              \
        support::PoolFree(object, size);                                                \
    }
