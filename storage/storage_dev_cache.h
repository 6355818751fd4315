// The read-ahead front of a whole-device scan: a ring of 20 blocks of 6144 sectors (3 MiB
// each) filled in device order by one reader thread, in reads of at most 1024 sectors.
//
// The consumer (the block loop) takes the blocks in the same order: WaitForBlock, work on
// the block, ReleaseBlock. Reads of sectors that lie in the filled blocks are served from
// memory; any other read goes to the device under the read lock, so that the device is
// never entered by two threads at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "storage/storage_dev.h"

inline constexpr std::uint32_t kRingSlots = 20;
inline constexpr std::uint32_t kRingBlockSectors = 6144;
inline constexpr std::uint32_t kRingPieceSectors = 1024;
inline constexpr std::size_t kRingBlockBytes = std::size_t{kRingBlockSectors} * kSectorSize;

// One slot of the ring.
struct Buffer {
    std::uint8_t* data = nullptr; // kRingBlockBytes inside the ring's region; not owned
    std::uint64_t firstSector = 0;
    std::uint64_t sectorCount = 0; // sectors read (unreadable ones hold zeros)
    std::uint64_t unreadable = 0;  // sectors of the block that could not be read
    std::vector<std::uint64_t> unreadableSectors;  // which, in order
};

// The ring and its synchronisation, shared by the cache and its reader thread.
class StorageDevieBufferAsyn {
public:
    // Allocates the 20 blocks; Ok() is false when that fails.
    StorageDevieBufferAsyn(IStorageDev* device, std::uint64_t deviceSectors);
    [[nodiscard]] bool Ok() const { return ok; }

    struct FreeRegion {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t, FreeRegion> region; // the 20 blocks, 60 MiB in one piece
    Buffer slots[kRingSlots];
    std::atomic<std::int32_t> filledCount{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> readerDone{false};
    std::uint64_t deviceSectors;
    std::uint64_t startSector = 0; // where the reader begins
    IStorageDev* device; // not owned
    std::atomic<std::int32_t> readIndex{0};
    std::atomic<std::int32_t> writeIndex{0};

    std::mutex readLock; // serialises every call into the device
    std::mutex eventLock;
    std::condition_variable roomEvent;
    std::condition_variable filledEvent;

    // The reader thread's body.
    void ReadAhead();
    // Reads [start, start + count) into data in pieces of 1024 sectors; a piece that fails is
    // read again in smaller pieces, and only its unreadable sectors become zeros. Sets the
    // sectors covered and how many of them are zeros; false only when stopped.
    [[nodiscard]] bool BatchRead(std::uint8_t* data, std::uint64_t start, std::uint64_t count,
                                 std::uint64_t& covered, std::vector<std::uint64_t>& unreadable);

private:
    bool ok = true;
};

class StorageDevCache : public IStorageDev {
public:
    // The cache in front of device (not owned), with its reader started; none when the blocks
    // cannot be allocated or the thread cannot be started.
    // The reader starts at firstSector (a scan taken up again), else at the device's start.
    static std::unique_ptr<StorageDevCache> Create(IStorageDev* device, std::uint64_t firstSector = 0);

    [[nodiscard]] bool ReadSectors(void* buffer, std::uint64_t firstSector,
                                   std::uint64_t sectorCount) override;
    std::uint64_t GetSectorCount() override { return ring->deviceSectors; }
    std::int32_t GetDeviceType() override { return kDevCached; }
    std::uint64_t ReadSectorsSalvaging(void* buffer, std::uint64_t firstSector,
                                       std::uint64_t sectorCount) override;
    // Stops the reader (waking it when it waits for room) and waits for it: the device it reads
    // belongs to the caller and is freed after the cache, so the reader may not outlive it,
    // even while a read hangs on a failing disk.
    ~StorageDevCache() override;

    // Consumer protocol: waits until the oldest block is filled; false when no block will
    // come any more (the reader ended, or the cache is stopping).
    [[nodiscard]] bool WaitForBlock();
    // The oldest filled block (valid after WaitForBlock until ReleaseBlock).
    [[nodiscard]] const Buffer& CurrentBlock() const;
    void ReleaseBlock();
    // Blocks filled and not yet released.
    [[nodiscard]] std::int32_t FilledBlocks() const {
        return ring->filledCount.load(std::memory_order_acquire);
    }
    // The bytes of [first, first + count) when they lie wholly inside one filled block, else
    // an empty span: lets a controller look at the sectors where they lie, without a copy
    // (unreadable sectors are zeros there).
    [[nodiscard]] std::span<const std::uint8_t> FindInRing(std::uint64_t first,
                                                           std::uint64_t count) const;

private:
    explicit StorageDevCache(std::shared_ptr<StorageDevieBufferAsyn> ring)
        : ring(std::move(ring)) {}

    std::shared_ptr<StorageDevieBufferAsyn> ring;
    std::thread reader;
};

// The sectors [first, first + count) as a whole-device scan's controllers look at them: where
// the read-ahead ring holds them in one filled block, the ring's own bytes (no copy); else read
// into fallback, which must hold count sectors. Either way an unreadable sector is zeros.
[[nodiscard]] std::span<const std::uint8_t> SalvagedSectors(IStorageDev* device, std::uint64_t first,
                                                           std::uint64_t count,
                                                           std::span<std::uint8_t> fallback);
