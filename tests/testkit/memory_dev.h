// Devices over memory for tests: a buffer of sectors, and one that fails chosen sectors.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "storage/storage_dev.h"

namespace testkit {

class MemoryDev : public IStorageDev {
public:
    explicit MemoryDev(std::vector<std::uint8_t> bytes) : bytes(std::move(bytes)) {
        this->bytes.resize((this->bytes.size() + kSectorSize - 1) / kSectorSize * kSectorSize);
    }
    explicit MemoryDev(std::uint64_t sectors) : bytes(sectors * kSectorSize, 0) {}

    [[nodiscard]] bool ReadSectors(void* buffer, std::uint64_t first, std::uint64_t count) override {
        ++reads;
        const std::uint64_t total = GetSectorCount();
        if (first > total || count > total - first) return false;
        sectorsRead += count;
        std::memcpy(buffer, bytes.data() + first * kSectorSize, count * kSectorSize);
        return true;
    }
    std::uint64_t GetSectorCount() override { return bytes.size() / kSectorSize; }
    std::int32_t GetDeviceType() override { return kDevVolume; }

    std::vector<std::uint8_t>& Bytes() { return bytes; }
    std::uint8_t* Sector(std::uint64_t n) { return bytes.data() + n * kSectorSize; }
    int reads = 0;
    std::uint64_t sectorsRead = 0;  // by the reads that succeeded

private:
    std::vector<std::uint8_t> bytes;
};

// Fails every read that touches one of the chosen sectors, as a failing disk does: the part
// of the buffer it reached holds junk (0xEE), so a caller that trusts a failed read shows.
class FaultyDev : public MemoryDev {
public:
    using MemoryDev::MemoryDev;
    void FailSector(std::uint64_t sector) { bad.insert(sector); }
    void FailSectors(std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t s = first; s < first + count; ++s) bad.insert(s);
    }

    [[nodiscard]] bool ReadSectors(void* buffer, std::uint64_t first, std::uint64_t count) override {
        auto it = bad.lower_bound(first);
        if (it != bad.end() && *it - first < count) {
            ++reads;
            ++failedReads;
            const std::uint64_t total = GetSectorCount();
            if (first < total) std::memset(buffer, 0xEE, std::min(count, total - first) * kSectorSize);
            return false;
        }
        return MemoryDev::ReadSectors(buffer, first, count);
    }
    [[nodiscard]] bool IsBad(std::uint64_t sector) const { return bad.count(sector) != 0; }
    int failedReads = 0;

private:
    std::set<std::uint64_t> bad;
};

// A device of any declared size that holds zeros except the sectors written to it (a sparse
// disk of terabytes in a few bytes of memory).
class SparseDev : public IStorageDev {
public:
    explicit SparseDev(std::uint64_t sectors) : sectors(sectors) {}

    [[nodiscard]] bool ReadSectors(void* buffer, std::uint64_t first, std::uint64_t count) override {
        ++reads;
        if (first > sectors || count > sectors - first) return false;
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memset(out, 0, count * kSectorSize);
        for (auto it = written.lower_bound(first); it != written.end() && it->first - first < count; ++it) {
            std::memcpy(out + (it->first - first) * kSectorSize, it->second.data(), kSectorSize);
        }
        return true;
    }
    std::uint64_t GetSectorCount() override { return sectors; }
    std::int32_t GetDeviceType() override { return kDevVolume; }

    // The bytes of one sector, zero until written.
    std::uint8_t* Sector(std::uint64_t n) { return written[n].data(); }
    int reads = 0;

private:
    std::uint64_t sectors;
    std::map<std::uint64_t, std::array<std::uint8_t, kSectorSize>> written;
};

}  // namespace testkit
