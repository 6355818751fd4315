// The FAT12/16/32 boot sector, where the parts of its volume lie, and its FAT32 backup.
//
// Devices read 512-byte sectors; a volume's own sectors may be 512 to 4096 bytes (its boot
// sector's bytes-per-sector field). The boot-sector view answers in volume sectors; the
// geometry and everything built on it count 512-byte device sectors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "storage/storage_dev.h"

namespace fat {

using Bytes = std::span<const std::uint8_t>;

// Offsets of the boot-sector fields the engine reads (no other field is read).
namespace boot {
inline constexpr std::size_t kJump = 0;
inline constexpr std::size_t kBytesPerSector = 11;
inline constexpr std::size_t kSectorsPerCluster = 13;
inline constexpr std::size_t kReservedSectors = 14;
inline constexpr std::size_t kNumberOfFats = 16;
inline constexpr std::size_t kRootEntryCount = 17;
inline constexpr std::size_t kTotalSectors16 = 19;
inline constexpr std::size_t kSectorsPerFat16 = 22;
inline constexpr std::size_t kTotalSectors32 = 32;
inline constexpr std::size_t kSectorsPerFat32 = 36;
inline constexpr std::size_t kRootCluster = 44;
inline constexpr std::size_t kTypeText16 = 54;
inline constexpr std::size_t kTypeText32 = 82;
inline constexpr std::size_t kSignature = 510;
inline constexpr std::uint32_t kBackupSector = 6;  // FAT32 backup boot sector, in volume sectors
}  // namespace boot

}  // namespace fat

// First byte non-zero and the 0x55 0xAA signature at 510.
[[nodiscard]] bool IsBootSectorPresent(fat::Bytes sector);

// A view over one 512-byte sector (not a copy: the bytes must outlive it) and the FAT type it
// declares: 0 FAT12, 1 FAT16, 2 FAT32, 7 not a FAT boot sector. The type comes from the type
// text, never from the cluster count; the bytes per sector must be a power of two from 512 to
// 4096. A type-7 view answers 0 for every field but the root entry count. Counts of sectors
// are in the volume's own sectors.
class CFATBootSector {
public:
    explicit CFATBootSector(fat::Bytes sector);

    [[nodiscard]] std::int32_t FatType() const { return fatType; }
    [[nodiscard]] std::uint32_t BytesPerSector() const;
    // 512-byte device sectors per volume sector (1, 2, 4 or 8; 0 for type 7).
    [[nodiscard]] std::uint32_t DeviceSectorsPerSector() const { return BytesPerSector() / 512; }
    [[nodiscard]] std::uint64_t TotalSectors() const;
    [[nodiscard]] std::uint32_t NumberOfFats() const;
    [[nodiscard]] std::uint32_t SectorsPerFat() const;
    [[nodiscard]] std::uint32_t ReservedSectors() const;
    [[nodiscard]] std::uint32_t SectorsPerCluster() const;
    [[nodiscard]] std::uint32_t RootEntryCount() const;
    [[nodiscard]] std::uint32_t RootCluster() const;

private:
    [[nodiscard]] std::int32_t Classify() const;
    [[nodiscard]] std::uint64_t Field(std::size_t off, std::size_t width) const;

    fat::Bytes sector;
    std::int32_t fatType = 7;
};

namespace fat {

// Where the parts of a volume lie, from its boot sector at volumeStart: all absolute 512-byte
// device sectors, and counts of 512-byte sectors, whatever the volume's sector size.
struct FatGeometry {
    std::int32_t fatType = 7;
    std::uint32_t bytesPerSector = 512;  // the volume's own sector size
    std::uint64_t volumeStart = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t reservedSectors = 0;
    std::uint32_t numberOfFats = 0;
    std::uint32_t sectorsPerFat = 0;  // saturates at 2^32 - 1 (outside every copy's window)
    std::uint64_t firstFat = 0;
    std::uint64_t secondFat = 0;
    std::uint64_t rootDirectoryStart = 0;   // FAT12/16
    std::uint32_t rootDirectorySectors = 0;  // FAT12/16
    std::uint32_t rootCluster = 0;           // FAT32
    std::uint64_t dataAreaStart = 0;
    std::uint64_t totalSectors = 0;

    // data area start + (c - 2) x sectors per cluster, in 64 bits.
    [[nodiscard]] std::uint64_t ClusterToSector(std::uint32_t cluster) const;
    // The data clusters the volume can have: those whose sectors lie inside the volume and
    // the deviceSectors of the device, at most as many as its FAT (up to the largest copy
    // that is ever loaded) has entries for, and at most the type's largest cluster number - 1.
    [[nodiscard]] std::uint64_t DataClusters(std::uint64_t deviceSectors) const;
};

[[nodiscard]] FatGeometry GeometryOf(const CFATBootSector& boot, std::uint64_t volumeStart);

// The device sector of the FAT32 backup boot sector of the volume at volumeStart whose main
// boot sector is damaged: volume sector 6 for the first sector size (512 to 4096) whose copy
// there is a FAT32 boot sector declaring that size. None when no such copy exists.
[[nodiscard]] std::optional<std::uint64_t> FindBackupBootSector(IStorageDev* device, std::uint64_t volumeStart);

}  // namespace fat
