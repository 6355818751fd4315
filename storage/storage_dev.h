// The one interface every scanner reads its source through: N sectors from sector S.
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

    IStorageDev() = default;
    IStorageDev(const IStorageDev&) = delete;
    IStorageDev& operator=(const IStorageDev&) = delete;
};
