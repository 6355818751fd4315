#include "storage/storage_dev_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <system_error>

#include "storage/read_guard.h"
#include "support/log.h"

void StorageDevieBufferAsyn::FreeRegion::operator()(std::uint8_t* p) const {
    std::free(p);
}

StorageDevieBufferAsyn::StorageDevieBufferAsyn(IStorageDev* device, std::uint64_t deviceSectors)
    : deviceSectors(deviceSectors), device(device) {
    // One region aligned to 2 MiB, offered to the kernel as huge pages: the reader's copies
    // and the controllers' passes then walk 30 pages instead of 15,360.
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    constexpr std::size_t kRegionBytes =
        kRingBlockBytes * kRingSlots; // 60 MiB, a multiple of 2 MiB
    region.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, kRegionBytes)));
    if (!region) {
        ok = false;
        return;
    }
    (void)::madvise(region.get(), kRegionBytes, MADV_HUGEPAGE);
    for (std::size_t i = 0; i < kRingSlots; ++i)
        slots[i].data = region.get() + i * kRingBlockBytes;
}

bool StorageDevieBufferAsyn::BatchRead(std::uint8_t* data, std::uint64_t start, std::uint64_t count,
                                       std::uint64_t& covered, std::vector<std::uint64_t>& unreadable) {
    covered = 0;
    unreadable.clear();
    if (start >= deviceSectors) return true;
    count = std::min(count, deviceSectors - start);
    for (std::uint64_t offset = 0; offset < count; offset += kRingPieceSectors) {
        if (stop.load(std::memory_order_acquire)) return false;
        const std::uint64_t piece = std::min<std::uint64_t>(kRingPieceSectors, count - offset);
        std::uint8_t* at = data + offset * kSectorSize;
        std::lock_guard lock(readLock);
        if (device->ReadSectors(at, start + offset, piece)) continue;
        LogA3("batch_read_sector start %llu, count: %llu",
              static_cast<unsigned long long>(start + offset),
              static_cast<unsigned long long>(piece));
        // Only the sectors that cannot be read cost anything: the rest of the piece is read
        // again in smaller runs.
        (void)storage::SalvageSectorsListing(*device, at, start + offset, piece, unreadable);
    }
    covered = count;
    return true;
}

void StorageDevieBufferAsyn::ReadAhead() {
    for (std::uint64_t position = startSector; position < deviceSectors;) {
        {
            std::unique_lock lock(eventLock);
            roomEvent.wait(lock, [&] {
                return stop.load(std::memory_order_acquire) ||
                       filledCount.load(std::memory_order_acquire) <
                           static_cast<std::int32_t>(kRingSlots);
            });
        }
        if (stop.load(std::memory_order_acquire)) break;
        const std::int32_t index = writeIndex.load(std::memory_order_relaxed);
        Buffer& slot = slots[index];
        std::uint64_t covered = 0;
        if (!BatchRead(slot.data, position, kRingBlockSectors, covered, slot.unreadableSectors)) break;  // stopped
        slot.firstSector = position;
        slot.sectorCount = covered;
        slot.unreadable = slot.unreadableSectors.size();
        writeIndex.store((index + 1) % static_cast<std::int32_t>(kRingSlots),
                         std::memory_order_release);
        {
            std::lock_guard lock(eventLock);
            filledCount.fetch_add(1, std::memory_order_acq_rel);
        }
        filledEvent.notify_all();
        position += kRingBlockSectors;
    }
    {
        std::lock_guard lock(eventLock);
        readerDone.store(true, std::memory_order_release);
    }
    filledEvent.notify_all();
}

std::unique_ptr<StorageDevCache> StorageDevCache::Create(IStorageDev* device, std::uint64_t firstSector) {
    if (device == nullptr) return nullptr;
    auto ring = std::make_shared<StorageDevieBufferAsyn>(device, device->GetSectorCount());
    ring->startSector = firstSector;
    if (!ring->Ok()) {
        LogA3("read-ahead ring: cannot allocate %u blocks of %zu bytes", kRingSlots,
              kRingBlockBytes);
        return nullptr;
    }
    std::unique_ptr<StorageDevCache> cache(new StorageDevCache(ring));
    try {
        // The thread keeps the ring alive for as long as it runs.
        cache->reader = std::thread([ring] { ring->ReadAhead(); });
    } catch (const std::system_error&) {
        LogA3("read-ahead ring: cannot start the reader thread");
        return nullptr;
    }
    return cache;
}

StorageDevCache::~StorageDevCache() {
    {
        std::lock_guard lock(ring->eventLock);
        ring->stop.store(true, std::memory_order_release);
    }
    ring->roomEvent.notify_all();
    ring->filledEvent.notify_all();
    if (!reader.joinable()) return;
    bool ended = false;
    {
        std::unique_lock lock(ring->eventLock);
        ended = ring->filledEvent.wait_for(lock, std::chrono::milliseconds(500), [&] {
            return ring->readerDone.load(std::memory_order_acquire);
        });
    }
    if (!ended) LogA3("read-ahead ring: the reader is still in a device read after 500 ms; waiting for it");
    reader.join();
}

bool StorageDevCache::WaitForBlock() {
    std::unique_lock lock(ring->eventLock);
    ring->filledEvent.wait(lock, [&] {
        return ring->filledCount.load(std::memory_order_acquire) > 0 ||
               ring->readerDone.load(std::memory_order_acquire) ||
               ring->stop.load(std::memory_order_acquire);
    });
    return ring->filledCount.load(std::memory_order_acquire) > 0;
}

const Buffer& StorageDevCache::CurrentBlock() const {
    return ring->slots[ring->readIndex.load(std::memory_order_relaxed)];
}

void StorageDevCache::ReleaseBlock() {
    if (ring->filledCount.load(std::memory_order_acquire) <= 0) return;
    const std::int32_t index = ring->readIndex.load(std::memory_order_relaxed);
    ring->readIndex.store((index + 1) % static_cast<std::int32_t>(kRingSlots),
                          std::memory_order_release);
    {
        std::lock_guard lock(ring->eventLock);
        ring->filledCount.fetch_sub(1, std::memory_order_acq_rel);
    }
    ring->roomEvent.notify_all();
}

std::span<const std::uint8_t> StorageDevCache::FindInRing(std::uint64_t first,
                                                          std::uint64_t count) const {
    const std::int32_t filled = ring->filledCount.load(std::memory_order_acquire);
    std::int32_t index = ring->readIndex.load(std::memory_order_relaxed);
    for (std::int32_t n = 0; n < filled;
         ++n, index = (index + 1) % static_cast<std::int32_t>(kRingSlots)) {
        const Buffer& slot = ring->slots[index];
        if (first >= slot.firstSector && first - slot.firstSector < slot.sectorCount &&
            count <= slot.sectorCount - (first - slot.firstSector)) {
            return {slot.data + (first - slot.firstSector) * kSectorSize,
                    static_cast<std::size_t>(count * kSectorSize)};
        }
    }
    return {};
}

bool StorageDevCache::ReadSectors(void* buffer, std::uint64_t first, std::uint64_t count) {
    if (count == 0) return true;
    auto* out = static_cast<std::uint8_t*>(buffer);
    // Only the filled blocks count: with a full ring readIndex equals writeIndex.
    const std::int32_t filled = ring->filledCount.load(std::memory_order_acquire);
    std::int32_t index = ring->readIndex.load(std::memory_order_relaxed);
    std::uint64_t total = 0;
    for (std::int32_t n = 0; n < filled;
         ++n, index = (index + 1) % static_cast<std::int32_t>(kRingSlots)) {
        const Buffer& slot = ring->slots[index];
        const std::uint64_t lo = std::max(first, slot.firstSector);
        const std::uint64_t slotEnd = slot.firstSector + slot.sectorCount;
        const std::uint64_t hi =
            count > UINT64_MAX - first ? slotEnd : std::min(first + count, slotEnd);
        if (lo >= hi) continue;
        // A block with unreadable sectors holds zeros for them: such a read goes to the
        // device, which knows which sectors fail.
        if (slot.unreadable != 0) break;
        std::memcpy(out + (lo - first) * kSectorSize,
                    slot.data + (lo - slot.firstSector) * kSectorSize,
                    static_cast<std::size_t>((hi - lo) * kSectorSize));
        total += hi - lo;
        if (total >= count) return true;
    }
    std::lock_guard lock(ring->readLock);
    return ring->device->ReadSectors(buffer, first, count);
}

std::uint64_t StorageDevCache::ReadSectorsSalvaging(void* buffer, std::uint64_t first, std::uint64_t count) {
    if (count == 0) return 0;
    // From the filled blocks when they hold the whole run: their unreadable sectors are
    // zeros already, and each is counted.
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::int32_t filled = ring->filledCount.load(std::memory_order_acquire);
    std::int32_t index = ring->readIndex.load(std::memory_order_relaxed);
    std::uint64_t total = 0;
    std::uint64_t zeros = 0;
    for (std::int32_t n = 0; n < filled; ++n, index = (index + 1) % static_cast<std::int32_t>(kRingSlots)) {
        const Buffer& slot = ring->slots[index];
        const std::uint64_t lo = std::max(first, slot.firstSector);
        const std::uint64_t slotEnd = slot.firstSector + slot.sectorCount;
        const std::uint64_t hi = count > UINT64_MAX - first ? slotEnd : std::min(first + count, slotEnd);
        if (lo >= hi) continue;
        std::memcpy(out + (lo - first) * kSectorSize, slot.data + (lo - slot.firstSector) * kSectorSize,
                    static_cast<std::size_t>((hi - lo) * kSectorSize));
        const auto& bad = slot.unreadableSectors;
        zeros += static_cast<std::uint64_t>(std::lower_bound(bad.begin(), bad.end(), hi) -
                                            std::lower_bound(bad.begin(), bad.end(), lo));
        total += hi - lo;
        if (total >= count) return zeros;
    }
    std::lock_guard lock(ring->readLock);
    return ring->device->ReadSectorsSalvaging(buffer, first, count);
}

std::span<const std::uint8_t> SalvagedSectors(IStorageDev* device, std::uint64_t first, std::uint64_t count,
                                              std::span<std::uint8_t> fallback) {
    if (auto* ring = dynamic_cast<StorageDevCache*>(device)) {
        const std::span<const std::uint8_t> inRing = ring->FindInRing(first, count);
        if (!inRing.empty()) return inRing;
    }
    const std::size_t bytes = static_cast<std::size_t>(count * kSectorSize);
    if (fallback.size() < bytes) return {};
    (void)device->ReadSectorsSalvaging(fallback.data(), first, count);
    return fallback.first(bytes);
}
