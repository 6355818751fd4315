/*
 * Maps each file-system type to the function that builds its tree. Thin adapters give the NTFS,
 * FAT and exFAT scanners one shared signature, so the table can hold plain function pointers, and
 * FindEngine looks an entry up by type.
 */
#include "volume/engine_table.h"

#include <array>

#include "exfat/exfat_scan.h"
#include "fat/fat_scan.h"
#include "ntfs/ntfs_scan.h"

namespace volume {

namespace {

// The NTFS and exFAT engines take none of the options.
CFileSystemNode* Ntfs(IStorageDev* d, std::uint64_t at, IDIRBuildCallback* p, const ScanOptions&) {
    return ScanNtfsVolume(d, at, p);
}
CFileSystemNode* Fat(IStorageDev* d, std::uint64_t at, IDIRBuildCallback* p, const ScanOptions& o) {
    return ScanFatVolume(d, at, p, o);
}
CFileSystemNode* ExFat(IStorageDev* d, std::uint64_t at, IDIRBuildCallback* p, const ScanOptions&) {
    return ScanExFatVolume(d, at, p);
}

constexpr std::array<EngineEntry, 5> kEngines = {{
    {kFsNtfs, &Ntfs},
    {kFsFat12, &Fat},
    {kFsFat16, &Fat},
    {kFsFat32, &Fat},
    {kFsExFat, &ExFat},
}};

}  // namespace

std::span<const EngineEntry> Engines() { return kEngines; }

// This is a linear search over the five entries, and the first match wins. FAT12, FAT16 and FAT32
// all resolve to the same Fat adapter.
const EngineEntry* FindEngine(std::int32_t fsType) {
    for (const EngineEntry& e : kEngines) {
        if (e.fsType == fsType) return &e;
    }
    return nullptr;
}

}  // namespace volume
