// File-system type codes, their display names, and what recognising a file system tells.
#pragma once

#include <cstdint>
#include <string>

enum FsType : std::int32_t {
    kFsFat12 = 0,
    kFsFat16 = 1,
    kFsFat32 = 2,
    kFsNtfs = 3,
    kFsRaw = 6,
    kFsUnknown = 7,  // nothing recognised
    kFsExFat = 8,
    kFsBitLocker = 9,
};

// Display text of a file-system type ("UNKNOWN" for kFsUnknown and any other value).
const char* FsTypeName(std::int32_t fsType);

// What the probe of one sector found.
struct FsProbeResult {
    std::int32_t fsType = kFsUnknown;
    // The size the file system declares in 512-byte sectors (NTFS and FAT: the low 32 bits
    // only; exFAT all 64).
    std::uint64_t totalSectors = 0;
    std::uint32_t sectorsPerCluster = 0;  // NTFS only, in 512-byte sectors
    std::u16string label;
};
