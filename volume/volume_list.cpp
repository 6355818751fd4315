#include "volume/volume_list.h"

#include "volume/fs_probe.h"

namespace volume {

namespace {

constexpr std::size_t kMaxLabel = 99;

// The one file system of a device without a table, at sector 0.
bool AddWholeDeviceVolume(IStorageDev* disk, PartitionList& list) {
    FsProbeResult probe;
    if (!ProbeFileSystem(disk, 0, probe)) return false;
    const std::uint64_t diskSize = disk->GetSectorCount();
    std::uint64_t count = probe.totalSectors;
    if (count == 0 || count > diskSize) count = diskSize;
    if (count == 0) return false;
    PartitionEntry entry;
    entry.firstSector = 0;
    entry.sectorCount = count;
    entry.fsType = probe.fsType;
    entry.label = probe.label.substr(0, kMaxLabel);
    entry.typeName = "no partition table";
    entry.device = std::make_unique<CPartitionDevice>(disk, 0, count);
    list.push_back(std::move(entry));
    return true;
}

// Recognises the entry's file system through its own window (so a backup boot sector is
// looked for at the partition's end) and takes the size it declares when that fits.
void Recognise(IStorageDev* disk, PartitionEntry& entry) {
    FsProbeResult probe;
    if (entry.device == nullptr || !ProbeFileSystem(entry.device.get(), 0, probe)) return;
    entry.fsType = probe.fsType;
    entry.label = probe.label.substr(0, kMaxLabel);
    const std::uint64_t room = disk->GetSectorCount() - entry.firstSector;
    if (probe.totalSectors > 0 && probe.totalSectors < room && probe.totalSectors != entry.sectorCount) {
        entry.sectorCount = probe.totalSectors;
        entry.device = std::make_unique<CPartitionDevice>(disk, entry.firstSector, entry.sectorCount);
    }
}

}  // namespace

int ListVolumes(IStorageDev* disk, PartitionList& list) {
    if (disk == nullptr || CPartitionTableAnalyze::IsDynamicDisk(disk)) return 0;
    if (!CPartitionTableAnalyze::IsGptDisk(disk)) AddWholeDeviceVolume(disk, list);
    PartitionList table;
    CPartitionTableAnalyze::ReadPartitionTable(disk, table);
    for (PartitionEntry& entry : table) {
        Recognise(disk, entry);
        list.push_back(std::move(entry));
    }
    return static_cast<int>(list.size());
}

}  // namespace volume
