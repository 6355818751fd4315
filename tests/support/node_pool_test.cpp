/*
 * Tests the small-object pool: PoolAllocate and PoolFree take the object size on both calls, the
 * pooled-storage macro gives a class pooled new and delete, and PoolAllocator adapts the pool for
 * standard containers. The tests check 16-byte alignment and distinct storage on both sides of
 * kPoolMaxObject. They also check reuse of a freed derived object and use from several threads at
 * once. Objects freed on one thread must be handed out again on another without reserving more
 * memory. PoolReservedBytes reads 0 in the sanitizer build, where the ordinary heap serves
 * requests.
 */
#include "support/node_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(NodePool, ObjectsAreDistinctAlignedAndKeepTheirBytes) {
    // Every size up to the limit and a few above it, several objects each.
    std::vector<std::pair<unsigned char*, std::size_t>> taken;
    // The sizes include kPoolMaxObject and sizes on both sides of it.
    for (std::size_t size : {std::size_t{1}, std::size_t{8}, std::size_t{16}, std::size_t{17}, std::size_t{48},
                             std::size_t{200}, support::kPoolMaxObject, support::kPoolMaxObject + 1,
                             std::size_t{4096}}) {
        for (int i = 0; i < 50; ++i) {
            auto* p = static_cast<unsigned char*>(support::PoolAllocate(size));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0U) << size;
            // Each object is filled with the low byte of its index, so the later check finds any
            // overlap: a shared byte would hold the later object's fill.
            std::memset(p, static_cast<int>(taken.size() & 0xFF), size);
            taken.emplace_back(p, size);
        }
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto [p, size] = taken[i];
        for (std::size_t b = 0; b < size; ++b) ASSERT_EQ(p[b], static_cast<unsigned char>(i & 0xFF)) << "object " << i;
    }
    // Each free passes the same size the object was taken with.
    for (const auto& [p, size] : taken) support::PoolFree(p, size);
}

TEST(NodePool, ClassesAndContainersGiveBackWhatTheyTook) {
    struct Base {
        HALYARD_POOLED_STORAGE
        virtual ~Base() = default;
        std::uint64_t a = 1;
    };
    struct Derived : Base {
        std::uint64_t more[20] = {};
    };
    // Deleting through the base returns the derived size: the next object of that size reuses it.
    Base* d = new Derived;
    // Only the address is kept, to compare with the next allocation; it is not dereferenced.
    const void* where = d;
    delete d;
    Base* again = new Derived;
    if (support::PoolReservedBytes() > 0) {  // not under ASan, whose heap stays in charge
        EXPECT_EQ(static_cast<const void*>(again), where);
    }
    delete again;

    // Ten thousand node allocations and frees go through PoolAllocator, with i % 100 giving 100
    // values per key.
    std::multimap<int, int, std::less<>, support::PoolAllocator<std::pair<const int, int>>> index;
    for (int i = 0; i < 10'000; ++i) index.emplace(i % 100, i);
    EXPECT_EQ(index.count(7), 100U);
    index.clear();
    EXPECT_TRUE(index.empty());
}

TEST(NodePool, ThreadsTakeAndGiveConcurrently) {
    // Trees are built on a worker and freed on the interface thread.
    std::vector<void*> built(20'000);
    std::thread worker([&] {
        for (auto& p : built) p = support::PoolAllocate(64);
    });
    std::thread other([] {
        for (int i = 0; i < 20'000; ++i) support::PoolFree(support::PoolAllocate(48), 48);
    });
    worker.join();
    other.join();
    // All 20,000 addresses the worker got are distinct, even while the other thread kept recycling
    // 48-byte objects.
    EXPECT_EQ(std::set<void*>(built.begin(), built.end()).size(), built.size());
    for (void* p : built) support::PoolFree(p, 64);
}

TEST(NodePool, ATreeFreedOnOneThreadServesTheNextBuiltOnAnother) {
    if (support::PoolReservedBytes() == 0) GTEST_SKIP() << "the sanitizer build uses the ordinary heap";
    constexpr std::size_t kObjects = 5'000;
    std::vector<void*> first(kObjects);
    std::thread([&] {
        for (auto& p : first) p = support::PoolAllocate(80);
    }).join();
    std::thread([&] {
        for (void* p : first) support::PoolFree(p, 80);
    }).join();
    // This is the reserve after the frees; building the same number of objects again must not add
    // to it.
    const std::size_t reserved = support::PoolReservedBytes();
    std::vector<void*> second(kObjects);
    std::thread([&] {
        for (auto& p : second) p = support::PoolAllocate(80);
    }).join();
    // The second set equals the first, so every freed object was reused.
    EXPECT_EQ(std::set<void*>(second.begin(), second.end()), std::set<void*>(first.begin(), first.end()));
    EXPECT_EQ(support::PoolReservedBytes(), reserved);
    for (void* p : second) support::PoolFree(p, 80);
}

}  // namespace
