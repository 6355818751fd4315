#include "storage/storage_dev_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/log.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"

namespace {

// Every sector holds its own number in its first 8 bytes.
std::vector<std::uint8_t> Numbered(std::uint64_t sectors) {
    std::vector<std::uint8_t> bytes(sectors * kSectorSize);
    for (std::uint64_t s = 0; s < sectors; ++s)
        std::memcpy(bytes.data() + s * kSectorSize, &s, sizeof s);
    return bytes;
}

std::uint64_t NumberAt(const std::vector<std::uint8_t>& bytes, std::size_t sector) {
    std::uint64_t n = 0;
    std::memcpy(&n, bytes.data() + sector * kSectorSize, sizeof n);
    return n;
}

// Waits (bounded) until the ring holds n filled blocks.
bool WaitFilled(const StorageDevCache& cache, std::int32_t n) {
    for (int i = 0; i < 5000 && cache.FilledBlocks() < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cache.FilledBlocks() >= n;
}

} // namespace

TEST(StorageDevCache, ReadAcrossTwoBlocksIsServedFromMemory) {
    testkit::MemoryDev dev(Numbered(3 * kRingBlockSectors));
    auto cache = StorageDevCache::Create(&dev);
    ASSERT_TRUE(cache);
    ASSERT_TRUE(WaitFilled(*cache, 3));
    const int readsBefore = dev.reads;
    std::vector<std::uint8_t> out(8 * kSectorSize);
    ASSERT_TRUE(cache->ReadSectors(out.data(), kRingBlockSectors - 4, 8));
    EXPECT_EQ(dev.reads, readsBefore);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(NumberAt(out, i), kRingBlockSectors - 4 + i);
    EXPECT_EQ(cache->GetDeviceType(), kDevCached);
    EXPECT_EQ(cache->GetSectorCount(), 3u * kRingBlockSectors);
}

TEST(StorageDevCache, ReadBeyondTheFilledBlocksGoesToTheDevice) {
    // 25 blocks: the reader stops after 20 and waits for room.
    testkit::MemoryDev dev(Numbered(25 * kRingBlockSectors));
    auto cache = StorageDevCache::Create(&dev);
    ASSERT_TRUE(cache);
    ASSERT_TRUE(WaitFilled(*cache, static_cast<std::int32_t>(kRingSlots)));
    const int readsBefore = dev.reads;
    std::vector<std::uint8_t> out(4 * kSectorSize);
    const std::uint64_t first = 22 * kRingBlockSectors + 5;
    ASSERT_TRUE(cache->ReadSectors(out.data(), first, 4));
    EXPECT_EQ(dev.reads, readsBefore + 1);
    EXPECT_EQ(NumberAt(out, 3), first + 3);
    // A request half inside the ring, half beyond it, is one device read too.
    ASSERT_TRUE(cache->ReadSectors(out.data(), 20 * kRingBlockSectors - 2, 4));
    EXPECT_EQ(dev.reads, readsBefore + 2);
    EXPECT_EQ(NumberAt(out, 2), 20 * kRingBlockSectors);
}

TEST(StorageDevCache, ConsumerSeesEveryBlockInOrderThenTheEnd) {
    struct Case {
        std::uint64_t sectors;
        std::vector<std::uint64_t> blockSizes;
    };
    const Case cases[] = {
        {10'000, {6144, 3856}},
        {6145, {6144, 1}},
        {0, {}},
        {45 * kRingBlockSectors + 7, {}}, // more blocks than slots: the ring turns round
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        testkit::MemoryDev dev(Numbered(c.sectors));
        auto cache = StorageDevCache::Create(&dev);
        ASSERT_TRUE(cache);
        std::uint64_t expectedFirst = 0;
        std::size_t blocks = 0;
        while (cache->WaitForBlock()) {
            const Buffer& b = cache->CurrentBlock();
            EXPECT_EQ(b.firstSector, expectedFirst);
            const std::uint64_t size =
                std::min<std::uint64_t>(kRingBlockSectors, c.sectors - expectedFirst);
            if (!c.blockSizes.empty()) {
                EXPECT_EQ(b.sectorCount, c.blockSizes[blocks]);
            }
            EXPECT_EQ(b.sectorCount, size);
            std::uint64_t n = 0;
            std::memcpy(&n, b.data + (size - 1) * kSectorSize, sizeof n);
            EXPECT_EQ(n, expectedFirst + size - 1);
            expectedFirst += kRingBlockSectors;
            ++blocks;
            cache->ReleaseBlock();
        }
        EXPECT_EQ(blocks, (c.sectors + kRingBlockSectors - 1) / kRingBlockSectors);
    }
}

TEST(StorageDevCache, AnUnreadableSectorCostsOnlyItselfAndIsLogged) {
    support::ResetLogForTests();
    const std::string log = testkit::TempDir() + "/ring-read-error.log";
    std::remove(log.c_str());
    InitLogA(log.c_str(), 0, 0);
    testkit::FaultyDev dev(2 * kRingBlockSectors);
    std::memset(dev.Bytes().data(), 0xAB, dev.Bytes().size());
    dev.FailSector(700);
    {
        auto cache = StorageDevCache::Create(&dev);
        ASSERT_TRUE(cache);
        ASSERT_TRUE(cache->WaitForBlock());
        const Buffer& first = cache->CurrentBlock();
        EXPECT_EQ(first.firstSector, 0u);
        EXPECT_EQ(first.sectorCount, kRingBlockSectors);
        EXPECT_EQ(first.unreadable, 1u);
        // Only sector 700 became zeros; the rest of its piece and block were read again.
        for (std::uint64_t s = 0; s < kRingBlockSectors; ++s) {
            const std::uint8_t* at = first.data + s * kSectorSize;
            const std::uint8_t want = s == 700 ? 0 : 0xAB;
            ASSERT_TRUE(std::all_of(at, at + kSectorSize, [&](auto b) { return b == want; })) << "sector " << s;
        }
        // The bad sector is still a failed read for a reader that asks for it; its good
        // neighbours read.
        std::vector<std::uint8_t> out(kSectorSize);
        EXPECT_FALSE(cache->ReadSectors(out.data(), 700, 1));
        EXPECT_TRUE(cache->ReadSectors(out.data(), 10, 1));
        EXPECT_EQ(cache->ReadSectorsSalvaging(out.data(), 700, 1), 1u);
        cache->ReleaseBlock();
        ASSERT_TRUE(cache->WaitForBlock());
        EXPECT_EQ(cache->CurrentBlock().sectorCount, kRingBlockSectors);
        EXPECT_EQ(cache->CurrentBlock().unreadable, 0u);
        EXPECT_EQ(cache->CurrentBlock().data[0], 0xAB);
        cache->ReleaseBlock();
    }
    support::ResetLogForTests();
    InitLogA("/dev/null", 4, 0);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("batch_read_sector start 0, count: 1024"), std::string::npos)
        << text.str();
}

TEST(StorageDevCache, StopsCleanlyWhileTheReaderWaitsForRoom) {
    testkit::MemoryDev dev(Numbered(30 * kRingBlockSectors));
    auto cache = StorageDevCache::Create(&dev);
    ASSERT_TRUE(cache);
    ASSERT_TRUE(WaitFilled(*cache, static_cast<std::int32_t>(kRingSlots)));
    cache.reset(); // the reader waits for room: it is woken and ends
    const int readsAfter = dev.reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dev.reads, readsAfter);
}

namespace {

// A device whose first read hangs until released.
class HangingDev : public testkit::MemoryDev {
public:
    using MemoryDev::MemoryDev;
    bool ReadSectors(void* buffer, std::uint64_t first, std::uint64_t count) override {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        returned = true;
        return MemoryDev::ReadSectors(buffer, first, count);
    }
    void WaitEntered() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    void Release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    std::atomic<bool> returned{false};
};

} // namespace

// Closing the scan while the reader hangs in a device read waits for that read: the device
// belongs to the caller, who frees it right after the cache (a reader left behind would read
// a freed device).
TEST(StorageDevCache, ClosingWaitsForAReaderHungInADeviceRead) {
    auto dev = std::make_unique<HangingDev>(std::uint64_t{4 * kRingBlockSectors});
    auto cache = StorageDevCache::Create(dev.get());
    ASSERT_TRUE(cache);
    dev->WaitEntered();
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        dev->Release();
    });
    cache.reset();  // past the 500 ms the cache used to wait before leaving the reader
    EXPECT_TRUE(dev->returned.load());
    release.join();
    EXPECT_EQ(dev->reads, 1);  // it stopped after the read it was in
    dev.reset();
}
