#include "fat/fat_scan.h"

#include <vector>

#include "fat/fat_boot_sector.h"
#include "fat/fat_candidate.h"
#include "fat/fat_tree.h"
#include "model/file_node.h"
#include "storage/storage_dev.h"
#include "support/scan_options.h"

namespace {

// The type of the boot sector at sector, or 7.
std::int32_t TypeAt(IStorageDev* device, std::uint64_t sector) {
    std::vector<std::uint8_t> bytes(kSectorSize);
    if (!device->ReadSectors(bytes.data(), sector, 1)) return kFsUnknown;
    return CFATBootSector(bytes).FatType();
}

// The evidence a volume opened directly starts with: its boot sector kind, and which FAT
// copies the scan options let the build use. 0 when there is no FAT boot sector.
std::uint32_t DirectEvidence(IStorageDev* device, std::uint64_t firstSector, std::int32_t& fsType) {
    fsType = TypeAt(device, firstSector);
    if (fsType > kFsFat32) {
        if (!fat::FindBackupBootSector(device, firstSector)) return 0;
        fsType = kFsFat32;
    }
    std::uint32_t flags = fsType == kFsFat32 ? fat::evidence::kFat32Boot | fat::evidence::kFat32Backup
                                             : fat::evidence::kFat12Boot | fat::evidence::kFat16Boot;
    const ScanOptions& options = GetScanOptions();
    if (options.useFirstFat != 0) flags |= fat::evidence::kFirstFatSeen | fat::evidence::kFirstFatUsable;
    if (options.useSecondFat != 0) flags |= fat::evidence::kSecondFatSeen | fat::evidence::kSecondFatUsable;
    return flags;
}

}  // namespace

bool IsFatVolume(IStorageDev* device, std::uint64_t firstSector, std::int32_t* fsType) {
    if (device == nullptr) return false;
    std::int32_t type = kFsUnknown;
    if (DirectEvidence(device, firstSector, type) == 0) return false;
    if (fsType != nullptr) *fsType = type;
    return true;
}

CFileSystemNode* ScanFatVolume(IStorageDev* device, std::uint64_t firstSector, IDIRBuildCallback* progress,
                               const EventPump& pump) {
    if (device == nullptr) return nullptr;
    CFATSearchedPartitionInfo candidate;
    candidate.evidenceFlags = DirectEvidence(device, firstSector, candidate.fsType);
    if (candidate.evidenceFlags == 0) return nullptr;
    candidate.startSector = firstSector;
    return fat::BuildExistingVolumeTree(progress, candidate, device, true, nullptr, nullptr, pump);
}
