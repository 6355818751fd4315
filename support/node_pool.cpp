#include "support/node_pool.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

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
constexpr std::size_t kMinRest = 64 * 1024;                  // smaller rests of a block are dropped

struct FreeObject {
    FreeObject* next;
};

// A free list that can be handed over whole.
struct FreeList {
    FreeObject* head = nullptr;
    FreeObject* tail = nullptr;
    std::size_t count = 0;

    void Push(void* object) {
        auto* f = static_cast<FreeObject*>(object);
        f->next = head;
        if (head == nullptr) tail = f;
        head = f;
        ++count;
    }
    void* Pop() {
        FreeObject* f = head;
        if (f != nullptr) {
            head = f->next;
            --count;
        }
        return f;
    }
    void Splice(FreeList& other) {  // takes all of other
        if (other.head == nullptr) return;
        other.tail->next = head;
        if (head == nullptr) tail = other.tail;
        head = other.head;
        count += other.count;
        other = {};
    }
};

// A thread hands its free objects of a class to the shared store once it holds this many: a
// tree freed on one thread (the interface) then serves the next tree built on another.
constexpr std::size_t kDonateAt = 1024;

std::size_t ClassOf(std::size_t size) { return size == 0 ? 0 : (size - 1) / kGranule; }
std::size_t ClassBytes(std::size_t k) { return (k + 1) * kGranule; }

// A fresh 2 MiB block aligned to 2 MiB, so that it can be one huge page.
std::byte* NewBlock() {
    const std::size_t span = 2 * kBlockBytes;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kBlockBytes - 1) & ~(std::uintptr_t{kBlockBytes} - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t tail = start + span - (aligned + kBlockBytes);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + kBlockBytes), tail);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(aligned), kBlockBytes, MADV_HUGEPAGE);  // a hint only
#endif
    return reinterpret_cast<std::byte*>(aligned);
}

// What threads leave behind when they end: their free objects and the unused rest of their
// last block. Every thread's own pool takes from here before it asks the kernel for more, so
// the objects of a tree freed on one thread serve the next tree built on another.
class Shared {
public:
    void Donate(std::array<FreeList, kClasses>& lists, std::byte* next, std::byte* end) {
        const std::lock_guard<std::mutex> hold(lock);
        for (std::size_t k = 0; k < kClasses; ++k) DonateLocked(k, lists[k]);
        if (static_cast<std::size_t>(end - next) >= kMinRest) rests.emplace_back(next, end);
    }
    void Donate(std::size_t k, FreeList& list) {
        const std::lock_guard<std::mutex> hold(lock);
        DonateLocked(k, list);
    }
    // Whether objects of class k were donated (a hint read without the lock).
    bool Holds(std::size_t k) const { return holds[k].load(std::memory_order_relaxed); }
    // Moves every donated object of class k into list; false when there were none.
    bool TakeObjects(std::size_t k, FreeList& list) {
        const std::lock_guard<std::mutex> hold(lock);
        if (free[k].head == nullptr) return false;
        list.Splice(free[k]);
        holds[k].store(false, std::memory_order_relaxed);
        return true;
    }
    // Memory to carve objects from: a donated rest of at least bytes, else a new block.
    bool TakeSpan(std::size_t bytes, std::byte*& next, std::byte*& end) {
        {
            const std::lock_guard<std::mutex> hold(lock);
            for (auto it = rests.begin(); it != rests.end(); ++it) {
                if (static_cast<std::size_t>(it->second - it->first) < bytes) continue;
                next = it->first;
                end = it->second;
                rests.erase(it);
                return true;
            }
        }
        std::byte* block = NewBlock();
        if (block == nullptr) return false;
        next = block;
        end = block + kBlockBytes;
        reserved.fetch_add(kBlockBytes, std::memory_order_relaxed);
        return true;
    }
    // For a thread whose own pool is gone (objects freed by its static destructors).
    void FreeDirect(void* object, std::size_t k) {
        const std::lock_guard<std::mutex> hold(lock);
        free[k].Push(object);
        holds[k].store(true, std::memory_order_relaxed);
    }
    void* AllocateDirect(std::size_t k) {
        {
            const std::lock_guard<std::mutex> hold(lock);
            if (void* object = free[k].Pop()) {
                if (free[k].head == nullptr) holds[k].store(false, std::memory_order_relaxed);
                return object;
            }
        }
        std::byte* next = nullptr;
        std::byte* end = nullptr;
        if (!TakeSpan(ClassBytes(k), next, end)) throw std::bad_alloc();
        void* object = next;
        next += ClassBytes(k);
        const std::lock_guard<std::mutex> hold(lock);
        if (static_cast<std::size_t>(end - next) >= kMinRest) rests.emplace_back(next, end);
        return object;
    }
    std::size_t Reserved() const { return reserved.load(std::memory_order_relaxed); }

private:
    void DonateLocked(std::size_t k, FreeList& list) {
        if (list.head == nullptr) return;
        free[k].Splice(list);
        holds[k].store(true, std::memory_order_relaxed);
    }

    std::mutex lock;
    std::array<FreeList, kClasses> free{};
    std::array<std::atomic<bool>, kClasses> holds{};
    std::vector<std::pair<std::byte*, std::byte*>> rests;
    std::atomic<std::size_t> reserved{0};
};

// Never destroyed: objects may be freed by static destructors after main returns.
Shared& TheShared() {
    static Shared* shared = new Shared;
    return *shared;
}

// Each thread's own free lists and block: taking and giving back an object needs no lock.
class LocalPool {
public:
    ~LocalPool() { TheShared().Donate(free, next, end); }

    void* Allocate(std::size_t k) {
        if (void* object = free[k].Pop()) return object;
        if (TheShared().Holds(k) && TheShared().TakeObjects(k, free[k])) return free[k].Pop();
        const std::size_t bytes = ClassBytes(k);
        if (static_cast<std::size_t>(end - next) < bytes) {
            // The rest of this block (less than one object) is left unused.
            next = end = nullptr;
            if (!TheShared().TakeSpan(bytes, next, end)) throw std::bad_alloc();
        }
        void* object = next;
        next += bytes;
        return object;
    }
    void Free(void* object, std::size_t k) {
        free[k].Push(object);
        if (free[k].count >= kDonateAt) TheShared().Donate(k, free[k]);
    }

private:
    std::array<FreeList, kClasses> free{};
    std::byte* next = nullptr;
    std::byte* end = nullptr;
};

// The thread's pool while the thread lives; null before its first use and after its end.
thread_local LocalPool* tLocal = nullptr;
thread_local bool tEnded = false;

// Owns the thread's pool and hands what is left to the shared store when the thread ends.
struct LocalOwner {
    LocalPool pool;
    ~LocalOwner() {
        tLocal = nullptr;
        tEnded = true;
    }
};

LocalPool* Local() {
    if (tLocal != nullptr) return tLocal;
    if (tEnded) return nullptr;
    thread_local LocalOwner owner;
    tLocal = &owner.pool;
    return tLocal;
}

}  // namespace
#endif

void* PoolAllocate(std::size_t size) {
#ifdef HALYARD_POOL_BYPASS
    return ::operator new(size);
#else
    if (size > kPoolMaxObject) return ::operator new(size);
    const std::size_t k = ClassOf(size);
    if (LocalPool* local = Local()) return local->Allocate(k);
    return TheShared().AllocateDirect(k);
#endif
}

void PoolFree(void* object, std::size_t size) noexcept {
    if (object == nullptr) return;
#ifdef HALYARD_POOL_BYPASS
    ::operator delete(object);
#else
    if (size > kPoolMaxObject) {
        ::operator delete(object);  // the unsized form: clang offers the sized one only on request
        return;
    }
    const std::size_t k = ClassOf(size);
    if (LocalPool* local = Local()) {
        local->Free(object, k);
    } else {
        TheShared().FreeDirect(object, k);
    }
#endif
}

std::size_t PoolReservedBytes() {
#ifdef HALYARD_POOL_BYPASS
    return 0;
#else
    return TheShared().Reserved();
#endif
}

}  // namespace support
