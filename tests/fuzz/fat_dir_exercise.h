// One small FAT volume's bytes through the FAT engine: boot sector, FAT copies, directory
// entries and the whole tree build (on the calling thread). Shared by the libFuzzer target and
// the seeded mutation test of the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fat/fat_properties.h"
#include "fat/fat_structures.h"
#include "fat/fat_tree.h"
#include "model/file_node.h"
#include "testkit/memory_dev.h"

namespace fat_fuzz {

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
    if (!root) return true;
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    root->GetVolumeLocation(first, perCluster);
    bool sound = true;
    VisitPreOrder(root.get(), [&](CFileNode* n, int) {
        const IDataRunList* runs = n->GetProperties()->GetDataRunList();
        if (runs == nullptr) return true;
        for (const DataRun& r : runs->Runs()) {
            const std::uint64_t end = static_cast<std::uint64_t>(r.start) + r.length;
            if (r.start < 0 || first + end * static_cast<std::uint64_t>(perCluster) > dev.GetSectorCount()) sound = false;
        }
        return true;
    });
    return sound;
}

}  // namespace fat_fuzz
