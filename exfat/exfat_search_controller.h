// The exFAT controller of a whole-device scan: main and backup boot regions (checksum
// verified, else consistent in their fields) give candidate volumes, the first sector of their
// FAT confirms them, and the label comes from the first cluster of their root folder. Opened
// candidates are built by the exFAT engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "model/search_controller.h"
#include "raw/raw_result_set.h"

class CSearchedExFatPartitionInfo : public CSearchedPartitionInfo {
public:
    [[nodiscard]] std::int32_t GetKind() const override { return 4; }
    [[nodiscard]] std::u16string Label() const override { return label; }

    std::u16string label;
    std::uint32_t serialNumber = 0;
    std::uint32_t evidence = 0;
    std::uint64_t fatSector = 0;     // where its FAT begins
    std::uint64_t rootSector = 0;    // the first sector of its root folder
};

namespace exfat {

namespace found {
inline constexpr std::uint32_t kMainVerified = 0x01;    // +35
inline constexpr std::uint32_t kBackupVerified = 0x02;  // +35
inline constexpr std::uint32_t kMainConsistent = 0x04;  // +10
inline constexpr std::uint32_t kBackupConsistent = 0x08;  // +10
inline constexpr std::uint32_t kFatSeen = 0x10;         // +30
}  // namespace found

[[nodiscard]] std::int64_t ExFatEvidenceScore(std::uint32_t evidence);

// What a boot region (12 volume sectors from its boot sector; fewer bytes allowed) says:
// 2 checksum verified, 1 consistent fields only, 0 not an exFAT boot region.
[[nodiscard]] int ClassifyBootRegion(std::span<const std::uint8_t> region);

}  // namespace exfat

class CExFATSearchController : public IFileSystemSearchController {
public:
    CExFATSearchController();
    ~CExFATSearchController() override;
    void SetDevice(IStorageDev* value) override;
    void SetChunkSectors(std::uint32_t count) override { chunkSectors = count; }
    void BeginSearch() override;
    void EndSearch() override;
    std::int32_t SearchChunk(std::uint64_t firstSector, std::uint64_t sectorCount,
                             SearchStatistics& statistics) override;
    void CollectResults(std::vector<std::unique_ptr<CSearchedPartitionInfo>>& list) override;
    void SetRawResultSet(CRawResultSet* set) override { rawResults = set; }
    [[nodiscard]] std::int32_t GetKind() const override { return 3; }
    CFileSystemNode* BuildTree(CSearchedPartitionInfo* partition, IStorageDev* device, std::int32_t index,
                               std::int32_t reserved1, std::int32_t reserved2, IDIRBuildCallback* progress) override;
    [[nodiscard]] bool Supports(std::int32_t fsType) const override { return fsType == 8; }

    void SetDeviceSectors(std::uint64_t sectors) { deviceSectors = sectors; }
    [[nodiscard]] const std::map<std::uint64_t, std::unique_ptr<CSearchedExFatPartitionInfo>>& Candidates() const {
        return candidates;
    }
    // A boot region found at sector (its bytes: 12 volume sectors, or fewer at the device's
    // end); answers whether it was taken.
    bool BootRegionFound(std::uint64_t sector, std::span<const std::uint8_t> region);
    // One sector in disk order after the boot regions: FAT starts and labels.
    void WatchSector(std::uint64_t sector, std::span<const std::uint8_t> bytes);

private:
    void Insert(std::unique_ptr<CSearchedExFatPartitionInfo> candidate);

    IStorageDev* device = nullptr;  // not owned
    std::uint64_t deviceSectors = 0;
    std::uint32_t chunkSectors = 0;
    std::vector<std::uint8_t> buffer;
    CRawResultSet* rawResults = nullptr;  // not owned
    std::map<std::uint64_t, std::unique_ptr<CSearchedExFatPartitionInfo>> candidates;  // by start sector
    std::multimap<std::uint64_t, CSearchedExFatPartitionInfo*> fatWatch;
    std::multimap<std::uint64_t, CSearchedExFatPartitionInfo*> labelWatch;
};
