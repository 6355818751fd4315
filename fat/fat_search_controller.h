// The FAT controller of a whole-device scan: boot sectors (and the FAT32 backup six sectors
// in) give candidate volumes, the first sectors of their FAT copies confirm them, and the
// volume label comes from the first sectors of their root folder. Opened candidates are built
// by the FAT engine, with the carved finds of their free clusters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fat/fat_candidate.h"
#include "model/search_controller.h"
#include "raw/raw_result_set.h"

namespace fat {

// The scores of the two kinds of evidence: FAT copies seen (A) and boot sectors (B).
[[nodiscard]] std::int64_t FatStructureScore(const CFATSearchedPartitionInfo& candidate);

// A candidate for the volume whose boot sector bytes claim to start at sector start (the
// primary reading, or the backup reading six sectors before a FAT32 copy); none when the
// sizes do not fit the type or the device.
[[nodiscard]] std::unique_ptr<CFATSearchedPartitionInfo> CandidateFromBootSector(std::span<const std::uint8_t> bytes,
                                                                              std::uint64_t start, bool backup,
                                                                              std::uint64_t deviceSectors);

}  // namespace fat

class CFATSearchController : public IFileSystemSearchController {
public:
    CFATSearchController();
    ~CFATSearchController() override;
    void SetDevice(IStorageDev* value) override;
    void SetChunkSectors(std::uint32_t count) override { chunkSectors = count; }
    void BeginSearch() override;
    void EndSearch() override;
    std::int32_t SearchChunk(std::uint64_t firstSector, std::uint64_t sectorCount,
                             SearchStatistics& statistics) override;
    void CollectResults(std::vector<std::unique_ptr<CSearchedPartitionInfo>>& list) override;
    void SetRawResultSet(CRawResultSet* set) override { rawResults = set; }
    [[nodiscard]] std::int32_t GetKind() const override { return 1; }
    CFileSystemNode* BuildTree(CSearchedPartitionInfo* partition, IStorageDev* device, std::int32_t index,
                               std::int32_t reserved1, std::int32_t reserved2, IDIRBuildCallback* progress) override;
    [[nodiscard]] bool Supports(std::int32_t fsType) const override { return fsType >= 0 && fsType <= 2; }

    void SetRawTypes(std::vector<std::int32_t> types, bool rawScan) {
        rawTypes = std::move(types);
        carving = rawScan;
    }
    // One sector in disk order (public for the tests); true when it was a boot sector taken.
    bool ExamineSector(std::uint64_t sector, std::span<const std::uint8_t> bytes);
    void SetDeviceSectors(std::uint64_t sectors) { deviceSectors = sectors; }
    [[nodiscard]] const std::multimap<std::uint64_t, std::unique_ptr<CFATSearchedPartitionInfo>>& Candidates() const {
        return candidates;
    }

private:
    bool BootSectorFound(std::uint64_t sector, std::span<const std::uint8_t> bytes);
    CFATSearchedPartitionInfo* Insert(std::unique_ptr<CFATSearchedPartitionInfo> candidate);
    void MarkFatStart(std::uint64_t sector, std::span<const std::uint8_t> bytes);
    void ReadLabel(std::uint64_t sector, std::span<const std::uint8_t> bytes);

    IStorageDev* device = nullptr;  // not owned
    std::uint64_t deviceSectors = 0;
    std::uint32_t chunkSectors = 0;
    std::vector<std::uint8_t> buffer;
    CRawResultSet* rawResults = nullptr;  // not owned
    // Keyed by data area start.
    std::multimap<std::uint64_t, std::unique_ptr<CFATSearchedPartitionInfo>> candidates;
    // Where each candidate's two FAT copies should begin.
    std::multimap<std::uint64_t, CFATSearchedPartitionInfo*> fatStarts;
    // The sectors [first, end) of each candidate's root folder where its label may lie.
    std::multimap<std::uint64_t, std::uint64_t> labelWatch;
    std::map<std::uint64_t, std::u16string> labels;
    std::vector<std::int32_t> rawTypes;
    bool carving = false;
};
