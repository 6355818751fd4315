// Recognising the file system that starts at a sector of a device.
#pragma once

#include <cstdint>
#include <string>

#include "storage/storage_dev.h"

struct FsProbeResult {
    std::int32_t fsType = 7;  // FsType; 7 when nothing was recognised
    // The size the file system declares in 512-byte sectors, whatever the volume's own sector
    // size (NTFS and FAT: the low 32 bits only; exFAT all 64).
    std::uint64_t totalSectors = 0;
    std::uint32_t sectorsPerCluster = 0;  // NTFS only, in 512-byte sectors
    std::u16string label;
};

// Tries NTFS, FAT, exFAT and the BitLocker signature at atSector, first success wins.
[[nodiscard]] bool ProbeFileSystem(IStorageDev* device, std::uint64_t atSector, FsProbeResult& result);

// The label of a volume whose type is already known (read from its sector 0).
std::u16string ReadVolumeLabelOfType(IStorageDev* device, std::int32_t fsType);
