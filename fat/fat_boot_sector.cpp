/*
 * Classifies a 512-byte sector as FAT12, FAT16 or FAT32 from its signature, sector size, type text
 * and field ranges, and returns 7 for anything else. Classification happens once in the
 * constructor. Each accessor then reads its little-endian field, and most of them are gated on the
 * stored type. In the fat namespace, GeometryOf turns the boot fields into 512-byte device-sector
 * positions. DataClusters bounds the cluster count by the device and the FAT size, and
 * FindBackupBootSector locates a FAT32 backup boot sector for each possible sector size.
 */
#include "fat/fat_boot_sector.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "fat/fat_table.h"
#include "model/file_node.h"
#include "support/byte_reader.h"

namespace {

// The signature must be 0x55 at offset 510 followed by 0xAA at 511, and the sector must be at
// least 512 bytes long.
bool HasSignature(fat::Bytes s) { return s.size() >= kSectorSize && s[510] == 0x55 && s[511] == 0xAA; }

// The 8 bytes at off equal text, letter case ignored.
bool TypeTextIs(fat::Bytes s, std::size_t off, const char* text) {
    // Each byte is upper-cased before the compare, so text must be given in upper case and be
    // exactly 8 characters.
    if (!support::InBounds(s.size(), off, 8)) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (std::toupper(s[off + i]) != text[i]) return false;
    }
    return true;
}

// The expression x & (x - 1) is zero only for powers of two: 64 & 63 is 0, while 48 & 47 is 32.
bool IsClusterSize(std::uint32_t spc) { return spc >= 1 && spc <= 128 && (spc & (spc - 1)) == 0; }

bool IsSectorSize(std::uint64_t bps) { return bps >= 512 && bps <= 4096 && (bps & (bps - 1)) == 0; }

// The largest cluster number each type can name: clusters 2 .. this.
std::uint64_t LargestCluster(std::int32_t fatType) {
    // The default of 1 makes DataClusters cap an unknown type at 0 clusters.
    switch (fatType) {
    case kFsFat12: return 0xFF6;
    case kFsFat16: return 0xFFF6;
    case kFsFat32: return 0x0FFFFFF6;
    default: return 1;
    }
}

}  // namespace

// Byte 0 must also be nonzero.
bool IsBootSectorPresent(fat::Bytes sector) { return HasSignature(sector) && sector[0] != 0; }

CFATBootSector::CFATBootSector(fat::Bytes sector) : sector(sector) { fatType = Classify(); }

std::uint64_t CFATBootSector::Field(std::size_t off, std::size_t width) const {
    support::LeReader r(sector);
    return r.UN(off, width);
}

std::int32_t CFATBootSector::Classify() const {
    using namespace fat::boot;
    // Without a signature or with a sector size outside 512..4096, or not a power of two, the
    // sector is not FAT.
    if (!HasSignature(sector) || !IsSectorSize(Field(kBytesPerSector, 2))) return 7;
    const bool twoFats = Field(kNumberOfFats, 1) == 2;
    const bool clusterSize = IsClusterSize(static_cast<std::uint32_t>(Field(kSectorsPerCluster, 1)));
    const std::uint64_t rootEntries = Field(kRootEntryCount, 2);
    const std::uint64_t spf16 = Field(kSectorsPerFat16, 2);
    // FAT12 also requires 224 to 2048 root entries, a multiple of 16, and 1 to 200 sectors per
    // FAT. FAT16 has the same root limits but no upper bound on FAT size. FAT32 instead requires a
    // nonzero 32-bit FAT size and does not check root entries.
    if (TypeTextIs(sector, kTypeText16, "FAT12   ") && twoFats && clusterSize && rootEntries >= 224 &&
        rootEntries <= 2048 && rootEntries % 16 == 0 && spf16 != 0 && spf16 < 201) {
        return kFsFat12;
    }
    if (TypeTextIs(sector, kTypeText16, "FAT16   ") && twoFats && clusterSize && rootEntries > 223 &&
        rootEntries <= 2048 && rootEntries % 16 == 0 && spf16 != 0) {
        return kFsFat16;
    }
    if (TypeTextIs(sector, kTypeText32, "FAT32   ") && twoFats && clusterSize &&
        Field(kSectorsPerFat32, 4) != 0) {
        return kFsFat32;
    }
    return 7;
}

std::uint32_t CFATBootSector::BytesPerSector() const {
    return fatType <= kFsFat32 ? static_cast<std::uint32_t>(Field(fat::boot::kBytesPerSector, 2)) : 0;
}

// Only FAT16 falls back to the 32-bit total when the 16-bit one is 0; FAT12 reads only the 16-bit
// field and FAT32 only the 32-bit one.
std::uint64_t CFATBootSector::TotalSectors() const {
    using namespace fat::boot;
    switch (fatType) {
    case kFsFat12: return Field(kTotalSectors16, 2);
    case kFsFat16: {
        const std::uint64_t small = Field(kTotalSectors16, 2);
        return small != 0 ? small : Field(kTotalSectors32, 4);
    }
    case kFsFat32: return Field(kTotalSectors32, 4);
    default: return 0;
    }
}

std::uint32_t CFATBootSector::NumberOfFats() const {
    return fatType <= kFsFat32 ? static_cast<std::uint32_t>(Field(fat::boot::kNumberOfFats, 1)) : 0;
}

std::uint32_t CFATBootSector::SectorsPerFat() const {
    if (fatType == kFsFat32) return static_cast<std::uint32_t>(Field(fat::boot::kSectorsPerFat32, 4));
    return fatType <= kFsFat16 ? static_cast<std::uint32_t>(Field(fat::boot::kSectorsPerFat16, 2)) : 0;
}

std::uint32_t CFATBootSector::ReservedSectors() const {
    return fatType <= kFsFat32 ? static_cast<std::uint32_t>(Field(fat::boot::kReservedSectors, 2)) : 0;
}

std::uint32_t CFATBootSector::SectorsPerCluster() const {
    return fatType <= kFsFat32 ? static_cast<std::uint32_t>(Field(fat::boot::kSectorsPerCluster, 1)) : 0;
}

// This is the one accessor not gated on the type, so it reads the field for any sector.
std::uint32_t CFATBootSector::RootEntryCount() const {
    return static_cast<std::uint32_t>(Field(fat::boot::kRootEntryCount, 2));
}

std::uint32_t CFATBootSector::RootCluster() const {
    return fatType == kFsFat32 ? static_cast<std::uint32_t>(Field(fat::boot::kRootCluster, 4)) : 0;
}

namespace fat {

std::uint64_t FatGeometry::ClusterToSector(std::uint32_t cluster) const {
    // Cluster numbers are unsigned 32-bit: 0 and 1 wrap to a sector far past the volume.
    const std::uint32_t index = cluster - 2;
    return dataAreaStart + std::uint64_t{index} * sectorsPerCluster;
}

std::uint64_t FatGeometry::DataClusters(std::uint64_t deviceSectors) const {
    // The usable volume is clipped to the device; a volume starting past the device end has no
    // room.
    const std::uint64_t room = deviceSectors > volumeStart ? deviceSectors - volumeStart : 0;
    const std::uint64_t end = volumeStart + std::min(totalSectors, room);
    // A floor of 1 avoids dividing by zero when the cluster size is 0.
    const std::uint64_t spc = std::max<std::uint32_t>(sectorsPerCluster, 1);
    std::uint64_t clusters = end > dataAreaStart ? (end - dataAreaStart) / spc : 0;
    // The FAT names no cluster past its entries; a FAT32 copy is never loaded past its window.
    std::uint64_t fatSectors = sectorsPerFat;
    std::uint64_t entries = 0;
    switch (fatType) {
    // Entries per 512-byte FAT sector: FAT12 packs 1.5 bytes each, so 1024/3 per sector; FAT16
    // fits 256 and FAT32 128. Entries 0 and 1 name no cluster, so 10 FAT16 sectors allow 2558
    // clusters.
    case kFsFat12: entries = fatSectors * 1024 / 3; break;
    case kFsFat16: entries = fatSectors * 256; break;
    case kFsFat32:
        fatSectors = std::min<std::uint64_t>(fatSectors, CFAT32Table::kMaxFat32Sectors);
        entries = fatSectors * 128;
        break;
    default: return 0;
    }
    clusters = std::min(clusters, entries > 2 ? entries - 2 : 0);
    // Clusters 2 through LargestCluster number LargestCluster - 1.
    return std::min(clusters, LargestCluster(fatType) - 1);
}

FatGeometry GeometryOf(const CFATBootSector& b, std::uint64_t volumeStart) {
    FatGeometry g;
    g.fatType = b.FatType();
    // Every count below is turned into 512-byte device sectors (factor 1 to 8).
    const std::uint64_t factor = std::max<std::uint32_t>(b.DeviceSectorsPerSector(), 1);
    g.bytesPerSector = static_cast<std::uint32_t>(factor * 512);
    g.volumeStart = volumeStart;
    // Held as 32 bits: at most 128 x 8, 65535 x 8.
    g.sectorsPerCluster = static_cast<std::uint32_t>(b.SectorsPerCluster() * factor);
    g.reservedSectors = static_cast<std::uint32_t>(b.ReservedSectors() * factor);
    g.numberOfFats = b.NumberOfFats();
    const std::uint64_t fatSectors = std::uint64_t{b.SectorsPerFat()} * factor;
    // Held as 32 bits, saturated: no copy's window comes near it.
    g.sectorsPerFat = static_cast<std::uint32_t>(std::min<std::uint64_t>(fatSectors, 0xFFFFFFFF));
    g.firstFat = volumeStart + g.reservedSectors;
    // The second FAT is placed right after the first whatever numberOfFats holds.
    g.secondFat = g.firstFat + fatSectors;
    const std::uint64_t fats = std::uint64_t{g.numberOfFats} * fatSectors;
    if (g.fatType == kFsFat32) {
        g.rootCluster = b.RootCluster();
        g.dataAreaStart = g.firstFat + fats;
    } else {
        g.rootDirectoryStart = g.firstFat + fats;
        // Whole volume sectors: at most 65535 x 32 bytes.
        const std::uint64_t rootBytes = std::uint64_t{b.RootEntryCount()} * 32;
        const std::uint64_t sectorBytes = factor * 512;
        // The root directory is rounded up to whole volume sectors, then converted: 224 entries
        // are 7168 bytes, which is 2 sectors of 4096 bytes and so 16 device sectors.
        g.rootDirectorySectors = static_cast<std::uint32_t>((rootBytes + sectorBytes - 1) / sectorBytes * factor);
        g.dataAreaStart = g.rootDirectoryStart + g.rootDirectorySectors;
    }
    g.totalSectors = b.TotalSectors() * factor;
    return g;
}

std::optional<std::uint64_t> FindBackupBootSector(IStorageDev* device, std::uint64_t volumeStart) {
    if (device == nullptr) return std::nullopt;
    std::vector<std::uint8_t> bytes(kSectorSize);
    // Tries each volume sector size from 512 to 4096. A position is accepted only when the sector
    // read there is FAT32 and its own sector size gives the same factor. Unreadable positions are
    // skipped, and when none fits the result is nullopt.
    for (std::uint32_t factor = 1; factor <= 8; factor *= 2) {
        const std::uint64_t at = volumeStart + std::uint64_t{boot::kBackupSector} * factor;
        if (!device->ReadSectors(bytes.data(), at, 1)) continue;
        const CFATBootSector backup(bytes);
        if (backup.FatType() == kFsFat32 && backup.DeviceSectorsPerSector() == factor) return at;
    }
    return std::nullopt;
}

}  // namespace fat
