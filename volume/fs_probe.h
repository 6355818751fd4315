// Recognising the file system that starts at a sector of a device.
#pragma once

#include <cstdint>
#include <string>

#include "storage/fs_type.h"
#include "storage/storage_dev.h"

// Tries NTFS, FAT, exFAT and the BitLocker signature at atSector, first success wins. The one
// detector of every command: a damaged boot sector gives way to its backup as the engines
// read it (FAT32 at volume sector 6, exFAT's backup region at sector 12, NTFS at the last
// sector of a device that ends with the volume).
[[nodiscard]] bool ProbeFileSystem(IStorageDev* device, std::uint64_t atSector, FsProbeResult& result);

// The label of a volume whose type is already known (read from its sector 0).
std::u16string ReadVolumeLabelOfType(IStorageDev* device, std::int32_t fsType);
