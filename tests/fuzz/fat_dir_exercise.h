// One small FAT volume's bytes through the FAT engine: boot sector, FAT copies, directory
// entries and the whole tree build (on the calling thread). Shared by the libFuzzer target and
// the seeded mutation test of the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fat/fat_properties.h"
#include "fat/fat_search_controller.h"
#include "fat/fat_structures.h"
#include "fat/fat_tree.h"
#include "model/file_node.h"
#include "testkit/memory_dev.h"

namespace fat_fuzz {

// Whether every extent below root (none: true) ends inside the device.
inline bool ExtentsInside(CFileNode* root, std::uint64_t deviceSectors) {
    if (root == nullptr) return true;
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    root->GetVolumeLocation(first, perCluster);
    bool sound = true;
    VisitPreOrder(root, [&](CFileNode* n, int) {
        const IDataRunList* runs = n->GetProperties()->GetDataRunList();
        if (runs == nullptr) return true;
        for (const DataRun& r : runs->Runs()) {
            const std::uint64_t end = static_cast<std::uint64_t>(r.start) + r.length;
            if (r.start < 0 || first + end * static_cast<std::uint64_t>(perCluster) > deviceSectors) sound = false;
        }
        return true;
    });
    return sound;
}

// False when a result breaks an invariant (an extent past the device).
inline bool ExerciseFatVolume(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 512) return true;
    (void)IsBootSectorPresent(bytes);
    (void)IsFATStartSector(bytes);
    const CFATBootSector boot(bytes.subspan(0, 512));
    (void)boot.TotalSectors();
    for (std::size_t off = 0; off + 32 <= bytes.size() && off < 4096; off += 32) {
        const auto entry = bytes.subspan(off, 32);
        (void)fat::IsValidEntry(entry, true, true, true);
        (void)fat::IsDotEntry(entry);
        (void)fat::ShortNameText(entry, false);
    }
    (void)fat::PropertiesFromEntrySet(bytes.subspan(0, std::min<std::size_t>(bytes.size(), 4096) / 32 * 32));

    testkit::MemoryDev dev(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    std::u16string label;
    CFATVolumeLabelReader reader(&dev);
    (void)reader.ReadVolumeLabel(0, bytes.subspan(0, 512), label);
    CFATSearchedPartitionInfo candidate;
    candidate.evidenceFlags = 0x0F | 0xC0 | 0x300;
    TreePtr root(fat::BuildExistingVolumeTreeNow(nullptr, candidate, &dev, true, nullptr, nullptr));
    bool sound = ExtentsInside(root.get(), dev.GetSectorCount());

    // The same bytes as a volume the whole-device scan found by its folder sectors, with a
    // layout taken from a few of the bytes.
    // The device's bytes, which are the input padded to whole sectors.
    const std::span<const std::uint8_t> sectors(dev.Bytes());
    fat::DirectorySectorMap seen;
    for (std::uint64_t s = 0; s < dev.GetSectorCount(); ++s) {
        const fat::DirectorySector kind = fat::ClassifyDirectorySector(sectors.subspan(s * 512, 512));
        if (kind.kind == 2) seen[s] = {kind.ownCluster, kind.parentCluster};
        if (kind.kind == 1) seen[s] = {fat::kNoCluster, fat::kNoCluster};
    }
    CFATSearchedPartitionInfo scanned;
    scanned.fsType = bytes[20] % 3;
    scanned.sectorsPerCluster = 1 << (bytes[21] % 6);
    scanned.firstSector = bytes[22] % dev.GetSectorCount();
    scanned.sectorCount = dev.GetSectorCount() + bytes[23];
    scanned.reservedSectors = 1;
    scanned.sectorsPerFat = bytes[24];
    scanned.rootSectorsOrCluster = bytes[25];
    scanned.evidenceFlags = (bytes[26] | (std::uint32_t{bytes[27]} << 8)) & 0x3FF;
    TreePtr fromFolders(fat::BuildScannedVolumeTreeNow(nullptr, scanned, &dev, seen, {}));
    return sound && ExtentsInside(fromFolders.get(), dev.GetSectorCount());
}

}  // namespace fat_fuzz
