/*
 * Mounts an exFAT volume through a window that starts at a given device sector. It then either
 * builds the volume's file tree on a worker thread or only reports its type, length and label to
 * the probe. Both paths unmount the volume before returning.
 */
#include "exfat/exfat_scan.h"

#include "exfat/exfat_tree.h"
#include "exfat/exfat_volume.h"
#include "model/build_callback.h"
#include "model/file_node.h"
#include "model/volume_tree.h"
#include "storage/devices.h"
#include "support/log.h"

CFileSystemNode* ScanExFatVolume(IStorageDev* device, std::uint64_t firstSector, IDIRBuildCallback* progress,
                                 const EventPump& pump) {
    if (device == nullptr) return nullptr;
    CVolumeDev window(device, firstSector);
    CExFATVolume volume;
    std::uint32_t rootFolders = 0;
    const std::int32_t mounted = MountExFAT(volume, &window, rootFolders);
    if (mounted != kExFatMounted) {
        LogA2("exFAT: volume at sector %llu not mounted (%d)", static_cast<unsigned long long>(firstSector), mounted);
        // EndStage is called on this failure path too, as BuildExFATTree calls it at the end of a
        // completed build.
        if (progress != nullptr) progress->EndStage();
        return nullptr;
    }
    // The lambda uses volume by reference, and the volume is unmounted only after
    // BuildTreeOnWorker has returned.
    CFileSystemNode* root = BuildTreeOnWorker(
        [&]() -> CFileSystemNode* { return BuildExFATTree(volume, firstSector, rootFolders, progress); }, progress,
        pump);
    UnmountExFAT(volume);
    return root;
}

bool ProbeExFat(IStorageDev* device, std::uint64_t atSector, FsProbeResult& result) {
    if (device == nullptr) return false;
    CVolumeDev window(device, atSector);
    CExFATVolume volume;
    std::uint32_t rootFolders = 0;
    if (MountExFAT(volume, &window, rootFolders) != kExFatMounted) return false;
    const std::uint64_t perSector = volume.boot.DeviceSectorsPerSector();
    const std::uint64_t length = volume.boot.volumeLength;
    result.fsType = 8;
    // Saturates instead of wrapping; e.g. 1,000 volume sectors of 4096 bytes (8 device sectors
    // each) give 8,000.
    result.totalSectors = length > UINT64_MAX / perSector ? UINT64_MAX : length * perSector;
    result.label = volume.label;
    UnmountExFAT(volume);
    return true;
}
