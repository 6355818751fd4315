/*
 * Identifies the file system at a given sector by trying NTFS, FAT, exFAT and a BitLocker
 * signature in turn. Each probe fills an FsProbeResult only on success. ProbeFileSystem resets the
 * result before each attempt, so a failed probe leaves no partial fields for the next one, and it
 * clears the result again when all probes fail. ReadVolumeLabelOfType reuses the same probes at
 * sector 0 to fetch only the label of a volume whose type is already known.
 */
#include "volume/fs_probe.h"

#include <cstring>
#include <vector>

#include "fat/fat_boot_sector.h"
#include "fat/fat_label_reader.h"
#include "exfat/exfat_scan.h"
#include "model/file_node.h"
#include "ntfs/ntfs_scan.h"
#include "ntfs/ntfs_structures.h"

namespace {

bool ProbeNtfs(IStorageDev* device, std::uint64_t at, FsProbeResult& result) {
    const auto found = ntfs::FindBootSector(device, at);
    if (!found) return false;
    const std::vector<std::uint8_t>& sector = *found;
    const auto boot = ntfs::ReadBootSector(sector);
    if (!boot) return false;
    result.fsType = kFsNtfs;
    // The declared size (in 512-byte sectors) is kept to its low 32 bits, as for FAT.
    result.totalSectors = boot->totalSectors & 0xFFFFFFFFu;
    result.sectorsPerCluster = boot->sectorsPerCluster;
    // A label that cannot be read leaves the label empty; the probe still succeeds.
    result.label = ntfs::ReadNtfsVolumeLabelAt(device, sector, at).value_or(std::u16string());
    return true;
}

bool ProbeFat(IStorageDev* device, std::uint64_t at, FsProbeResult& result) {
    std::vector<std::uint8_t> sectors(kSectorSize);
    // An unreadable boot sector is a damaged one: it reads as zeros, and the backup is tried.
    (void)device->ReadSectorsSalvaging(sectors.data(), at, 1);
    // A backup is located only when the primary does not parse as FAT12, FAT16 or FAT32. A backup
    // that is missing or cannot be read fails the probe.
    if (CFATBootSector(fat::Bytes(sectors.data(), kSectorSize)).FatType() > kFsFat32) {
        // A FAT32 volume whose boot sector is damaged keeps a copy at volume sector 6.
        const auto backup = fat::FindBackupBootSector(device, at);
        if (!backup || !device->ReadSectors(sectors.data(), *backup, 1)) return false;
    }
    const fat::Bytes boot(sectors.data(), kSectorSize);
    const CFATBootSector bootSector(boot);
    // The replacement sector is tested again, so a backup that also fails to parse rejects the
    // volume.
    if (bootSector.FatType() > kFsFat32) return false;
    result.fsType = bootSector.FatType();
    // The declared size (in 512-byte sectors) is kept to its low 32 bits, as for NTFS.
    result.totalSectors = (bootSector.TotalSectors() * bootSector.DeviceSectorsPerSector()) & 0xFFFFFFFFu;
    std::u16string label;
    CFATVolumeLabelReader reader(device);
    // A failed label read leaves the label empty without failing the probe.
    if (reader.ReadVolumeLabel(at, boot, label)) result.label = label;
    return true;
}

bool ProbeBitLocker(IStorageDev* device, std::uint64_t at, FsProbeResult& result) {
    std::vector<std::uint8_t> sector(kSectorSize);
    if (!device->ReadSectors(sector.data(), at, 1)) return false;
    static const std::uint8_t fve[9] = {'-', 'F', 'V', 'E', '-', 'F', 'S', '-', 0};
    static const std::uint8_t win[9] = {'M', 'S', 'W', 'I', 'N', '4', '.', '1', 0};
    // The 9 bytes at offset 3 must equal either signature, trailing zero included. A match reports
    // kFsBitLocker with no size and no label.
    if (std::memcmp(sector.data() + 3, fve, 9) != 0 && std::memcmp(sector.data() + 3, win, 9) != 0) {
        return false;
    }
    result.fsType = kFsBitLocker;
    result.totalSectors = 0;
    result.label.clear();
    return true;
}

}  // namespace

bool ProbeFileSystem(IStorageDev* device, std::uint64_t atSector, FsProbeResult& result) {
    result = FsProbeResult{};
    if (device == nullptr) return false;
    if (ProbeNtfs(device, atSector, result)) return true;
    result = FsProbeResult{};
    if (ProbeFat(device, atSector, result)) return true;
    result = FsProbeResult{};
    if (ProbeExFat(device, atSector, result)) return true;
    result = FsProbeResult{};
    if (ProbeBitLocker(device, atSector, result)) return true;
    result = FsProbeResult{};
    return false;
}

std::u16string ReadVolumeLabelOfType(IStorageDev* device, std::int32_t fsType) {
    FsProbeResult result;
    if (fsType == kFsNtfs && ProbeNtfs(device, 0, result)) return result.label;
    // For FAT the probed type must equal the type asked for, so asking for FAT16 on a FAT32 volume
    // returns no label.
    if (fsType >= kFsFat12 && fsType <= kFsFat32 && ProbeFat(device, 0, result) && result.fsType == fsType) {
        return result.label;
    }
    if (fsType == kFsExFat && ProbeExFat(device, 0, result)) return result.label;
    // Any other type, or a probe that fails, gives an empty label.
    return {};
}
