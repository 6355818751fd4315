#include "support/node_pool.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define HALYARD_POOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALYARD_POOL_BYPASS 1
#endif
#endif

namespace support {

#ifndef HALYARD_POOL_BYPASS
namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kPoolMaxObject / kGranule;
constexpr std::size_t kBlockBytes = std::size_t{2} << 20;  // one huge page

struct FreeObject {
    FreeObject* next;
};

class Pool {
public:
    void* Allocate(std::size_t size) {
        const std::size_t k = ClassOf(size);
        const std::lock_guard<std::mutex> hold(lock);
        if (FreeObject* f = free[k]) {
            free[k] = f->next;
            return f;
        }
        const std::size_t bytes = (k + 1) * kGranule;
        if (static_cast<std::size_t>(end - next) < bytes && !NewBlock()) throw std::bad_alloc();
        void* object = next;
        next += bytes;
        return object;
    }

    void Free(void* object, std::size_t size) {
        const std::size_t k = ClassOf(size);
        const std::lock_guard<std::mutex> hold(lock);
        auto* f = static_cast<FreeObject*>(object);
        f->next = free[k];
        free[k] = f;
    }

    std::size_t Reserved() {
        const std::lock_guard<std::mutex> hold(lock);
        return reserved;
    }

private:
    static std::size_t ClassOf(std::size_t size) { return size == 0 ? 0 : (size - 1) / kGranule; }

    // A fresh 2 MiB block aligned to 2 MiB, so that it can be one huge page. The tail of the
    // previous block (less than one object) is left unused.
    bool NewBlock() {
        const std::size_t span = 2 * kBlockBytes;
        void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return false;
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + kBlockBytes - 1) & ~(std::uintptr_t{kBlockBytes} - 1);
        if (aligned > start) munmap(raw, aligned - start);
        const std::uintptr_t tail = start + span - (aligned + kBlockBytes);
        if (tail > 0) munmap(reinterpret_cast<void*>(aligned + kBlockBytes), tail);
#ifdef MADV_HUGEPAGE
        madvise(reinterpret_cast<void*>(aligned), kBlockBytes, MADV_HUGEPAGE);  // a hint only
#endif
        next = reinterpret_cast<std::byte*>(aligned);
        end = next + kBlockBytes;
        reserved += kBlockBytes;
        return true;
    }

    std::mutex lock;
    std::array<FreeObject*, kClasses> free{};
    std::byte* next = nullptr;
    std::byte* end = nullptr;
    std::size_t reserved = 0;
};

// Never destroyed: objects may be freed by static destructors after main returns.
Pool& ThePool() {
    static Pool* pool = new Pool;
    return *pool;
}

}  // namespace
#endif

void* PoolAllocate(std::size_t size) {
#ifdef HALYARD_POOL_BYPASS
    return ::operator new(size);
#else
    if (size > kPoolMaxObject) return ::operator new(size);
    return ThePool().Allocate(size);
#endif
}

void PoolFree(void* object, std::size_t size) noexcept {
    if (object == nullptr) return;
#ifdef HALYARD_POOL_BYPASS
    ::operator delete(object, size);
#else
    if (size > kPoolMaxObject) {
        ::operator delete(object, size);
        return;
    }
    ThePool().Free(object, size);
#endif
}

std::size_t PoolReservedBytes() {
#ifdef HALYARD_POOL_BYPASS
    return 0;
#else
    return ThePool().Reserved();
#endif
}

}  // namespace support
