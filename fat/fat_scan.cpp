/*
 * Checks for, and opens, a FAT volume whose boot sector is at a known sector. The volume's type is
 * read from that sector; when the sector is not a FAT boot sector, a FAT32 backup boot sector is
 * searched for instead. The result becomes the candidate's boot evidence flags, and the FAT copies
 * the options allow are added to them. IsFatVolume stops at that check, while ScanFatVolume gives
 * the candidate to the tree builder with the options' entry checks.
 */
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
    // A failed read counts as no FAT boot sector, so a read error and a foreign sector end the
    // same way.
    if (!device->ReadSectors(bytes.data(), sector, 1)) return kFsUnknown;
    return CFATBootSector(bytes).FatType();
}

// The evidence a volume opened directly starts with: its boot sector kind. 0 when there is no
// FAT boot sector.
std::uint32_t BootEvidence(IStorageDev* device, std::uint64_t firstSector, std::int32_t& fsType) {
    fsType = TypeAt(device, firstSector);
    // Any type above FAT32 is not FAT12/16/32; only a backup boot sector found from firstSector
    // keeps the volume, and it is then taken as FAT32.
    if (fsType > kFsFat32) {
        if (!fat::FindBackupBootSector(device, firstSector)) return 0;
        fsType = kFsFat32;
    }
    // FAT12 and FAT16 both get both boot flags, whichever of the two was read, so the result is
    // never 0 once a type is known.
    return fsType == kFsFat32 ? fat::evidence::kFat32Boot | fat::evidence::kFat32Backup
                              : fat::evidence::kFat12Boot | fat::evidence::kFat16Boot;
}

// The FAT copies the options let the build use.
std::uint32_t FatCopyEvidence(const ScanOptions& options) {
    std::uint32_t flags = 0;
    if (options.useFirstFat != 0) flags |= fat::evidence::kFirstFatSeen | fat::evidence::kFirstFatUsable;
    if (options.useSecondFat != 0) flags |= fat::evidence::kSecondFatSeen | fat::evidence::kSecondFatUsable;
    return flags;
}

}  // namespace

bool IsFatVolume(IStorageDev* device, std::uint64_t firstSector, std::int32_t* fsType) {
    if (device == nullptr) return false;
    std::int32_t type = kFsUnknown;
    if (BootEvidence(device, firstSector, type) == 0) return false;
    // fsType is written only on success, so a caller's value stays as it was when false is
    // returned.
    if (fsType != nullptr) *fsType = type;
    return true;
}

CFileSystemNode* ScanFatVolume(IStorageDev* device, std::uint64_t firstSector, IDIRBuildCallback* progress,
                               const ScanOptions& options, const EventPump& pump) {
    if (device == nullptr) return nullptr;
    CFATSearchedPartitionInfo candidate;
    candidate.evidenceFlags = BootEvidence(device, firstSector, candidate.fsType);
    if (candidate.evidenceFlags == 0) return nullptr;
    // Options can only add FAT-copy flags, never clear boot flags, so the zero test above stays
    // the only rejection.
    candidate.evidenceFlags |= FatCopyEvidence(options);
    candidate.startSector = firstSector;
    fat::FoundVolumeOptions build;
    build.checks = fat::EntryChecksOf(options);
    return fat::BuildExistingVolumeTree(progress, candidate, device, true, nullptr, nullptr, pump, &build);
}
