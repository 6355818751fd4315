// A FAT volume as the whole-disk scan finds it or as it is opened directly, with the evidence
// that speaks for it.
#pragma once

#include <cstdint>
#include <string>

#include "model/search_controller.h"

namespace fat {

// Evidence bits of a FAT partition record.
namespace evidence {
inline constexpr std::uint32_t kFat12Boot = 0x001;
inline constexpr std::uint32_t kFat16Boot = 0x002;
inline constexpr std::uint32_t kFat32Boot = 0x004;
inline constexpr std::uint32_t kFat32Backup = 0x008;
inline constexpr std::uint32_t kDotEntry = 0x010;
inline constexpr std::uint32_t kFirstFatSeen = 0x040;
inline constexpr std::uint32_t kFirstFatUsable = 0x080;
inline constexpr std::uint32_t kSecondFatSeen = 0x100;
inline constexpr std::uint32_t kSecondFatUsable = 0x200;
inline constexpr std::uint32_t kAnyBoot = kFat12Boot | kFat16Boot | kFat32Boot;
}  // namespace evidence

}  // namespace fat

// One FAT volume: a candidate of the whole-disk scan or a volume opened directly. The base's
// firstSector is the data area start (sector of cluster 2); startSector the boot sector.
class CFATSearchedPartitionInfo : public CSearchedPartitionInfo {
public:
    [[nodiscard]] std::int32_t GetKind() const override { return 1; }
    [[nodiscard]] std::u16string Label() const override { return volumeLabel; }

    std::u16string volumeLabel;
    std::uint16_t reservedSectors = 0;
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t clusterCount = 0;
    std::uint32_t rootSectorsOrCluster = 0;  // FAT12/16 root directory sectors, FAT32 root cluster
    std::uint32_t evidenceFlags = 0;
};
