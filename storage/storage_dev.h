// The one interface every scanner reads its source through: N sectors from sector S.
//
// What every device promises (tests/storage/device_contract_test.cpp holds each device to it):
// - ReadSectors is true only when every sector of [firstSector, firstSector + sectorCount) was
//   read into buffer. A run that reaches past the last sector is false, whatever lies inside
//   the device; a run of 0 sectors is true. False says nothing of what the buffer holds: a
//   device may have written part of it, so a caller that goes on after a failed read either
//   ignores the buffer or asks again through ReadSectorsSalvaging.
// - ReadSectorsSalvaging always fills the whole buffer: every sector that could be read, and
//   zeros for each sector that could not (or lies past the end). It answers how many sectors
//   became zeros; 0 means the run was read whole. A failed run is gone over again in smaller
//   pieces down to single sectors, so an unreadable sector costs only itself.
// - No device zero-fills in ReadSectors, and no device writes to what it reads.
// - Reads may come from several threads at once: file and disk devices read with pread,
//   containers lock around their library, windows add no state of their own, and the
//   read-ahead ring serialises its own calls into the device it fronts.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kSectorSize = 512;

// Kinds of device, as reported by GetDeviceType.
enum StorageDevType : std::int32_t {
    kDevPhysicalDisk = 0,
    kDevPartition = 1,
    kDevVolume = 3,
    kDevCached = 4,
    kDevDynamicVolume = 5,
};

class IStorageDev;

namespace storage {
// Reads [first, first + count) of device piece by piece after a failed read, down to single
// sectors, with zeros for the sectors that still fail and for those past the end; answers how
// many became zeros. The default ReadSectorsSalvaging of every device.
std::uint64_t SalvageSectors(IStorageDev& device, void* buffer, std::uint64_t first, std::uint64_t count);
}  // namespace storage

class IStorageDev {
public:
    // Reads sectorCount sectors of 512 bytes starting at firstSector (relative to this
    // device) into buffer. True only when the whole run was read; never retried.
    [[nodiscard]] virtual bool ReadSectors(void* buffer, std::uint64_t firstSector,
                                           std::uint64_t sectorCount) = 0;
    // Number of 512-byte sectors; 0 when the device is not usable.
    virtual std::uint64_t GetSectorCount() = 0;
    virtual std::int32_t GetDeviceType() = 0;
    virtual ~IStorageDev() = default;
    // The run with every readable sector in place and zeros for the others; the number of
    // sectors that became zeros (see above).
    virtual std::uint64_t ReadSectorsSalvaging(void* buffer, std::uint64_t firstSector,
                                               std::uint64_t sectorCount) {
        return storage::SalvageSectors(*this, buffer, firstSector, sectorCount);
    }

    IStorageDev() = default;
    IStorageDev(const IStorageDev&) = delete;
    IStorageDev& operator=(const IStorageDev&) = delete;
};
