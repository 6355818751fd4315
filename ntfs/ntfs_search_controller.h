// The NTFS controller of a whole-device scan: boot sectors (at a volume's first sector or its
// backup at its last) and $MFT records (with the $MFTMirr record beside them) tell where NTFS
// volumes began; agreeing evidence merges into one candidate, which is scored and, when the
// user opens it, built by the NTFS engine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <memory>
#include <utility>
#include <vector>

#include "model/search_controller.h"
#include "raw/raw_result_set.h"

// An NTFS volume found by the scan. Fields from clusterCount on start unknown (all ones).
class CSearchedNTFSPartitionInfo : public CSearchedPartitionInfo {
public:
    static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
    [[nodiscard]] std::int32_t GetKind() const override { return 0; }

    std::uint64_t serialNumber = 0;
    std::int32_t sectorsPerRecord = 2;
    std::int32_t evidence = 0;
    std::int32_t treeFlagJoin = 0;
    std::int32_t treeFlagRestrict = 0;
    std::uint64_t clusterCount = kUnknown;
    std::uint64_t mftRecordSector = kUnknown;
    std::uint64_t bitmapSectors = kUnknown;
};

namespace ntfs {

// Evidence bits and their weights.
namespace found {
inline constexpr std::int32_t kBootPrimary = 0x01;   // +10
inline constexpr std::int32_t kBootBackup = 0x02;    // +10
inline constexpr std::int32_t kMftAndMirror = 0x04;  // +30: $MFT, $MFTMirr and their copies agree
inline constexpr std::int32_t kMftRecord = 0x08;     // +10
inline constexpr std::int32_t kMirrorCopy = 0x10;    // +10
}  // namespace found

// The evidence weights of a candidate.
[[nodiscard]] std::int64_t EvidenceScore(std::int32_t evidence);

// Each evidence store holds at most this many items; more are ignored.
inline constexpr std::size_t kMaxEvidenceItems = 500'000;
// With more candidates than this, those past it in key order stay only with a score above 10.
inline constexpr std::size_t kKeptCandidates = 1000;

// An $MFT record seen by the scan: its sector, the first cluster of its $DATA, the cluster
// size its runs give (0 unknown), the first cluster of the $MFTMirr record beside it (-1
// unknown) and the clusters its $Bitmap record counts (0 unknown).
struct MftSighting {
    std::uint64_t sector = 0;
    std::uint64_t mftCluster = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::int64_t mirrorCluster = -1;
    std::uint64_t bitmapClusters = 0;
};

// What one $MFT record (with the 7 records after it, 16 sectors; fewer allowed) tells; none
// unless the first record is a valid $MFT record with a mapped first cluster.
[[nodiscard]] std::optional<MftSighting> ReadMftSighting(std::span<const std::uint8_t> records,
                                                         std::uint64_t sector);

}  // namespace ntfs

class CNTFSSearchController : public IFileSystemSearchController {
public:
    using Key = std::pair<std::uint64_t, std::int32_t>;  // first sector, sectors per cluster

    CNTFSSearchController();
    ~CNTFSSearchController() override;
    void SetDevice(IStorageDev* value) override;
    void SetChunkSectors(std::uint32_t count) override { chunkSectors = count; }
    void BeginSearch() override;
    void EndSearch() override;
    std::int32_t SearchChunk(std::uint64_t firstSector, std::uint64_t sectorCount,
                             SearchStatistics& statistics) override;
    void CollectResults(std::vector<std::unique_ptr<CSearchedPartitionInfo>>& list) override;
    void SetRawResultSet(CRawResultSet* set) override { rawResults = set; }
    [[nodiscard]] std::int32_t GetKind() const override { return 0; }
    // The found volume's tree (its files, then the carved finds in its free clusters under
    // "Raw Files"); none when it cannot be read or the user cancelled.
    CFileSystemNode* BuildTree(CSearchedPartitionInfo* partition, IStorageDev* device, std::int32_t index,
                               std::int32_t reserved1, std::int32_t reserved2, IDIRBuildCallback* progress) override;
    [[nodiscard]] bool Supports(std::int32_t fsType) const override { return fsType == 3; }

    // The evidence steps, in disk order (public for the tests).
    void BootSectorFound(std::uint64_t sector, std::span<const std::uint8_t> bytes);
    void MftRecordFound(const ntfs::MftSighting& sighting);
    [[nodiscard]] const std::map<Key, std::unique_ptr<CSearchedNTFSPartitionInfo>>& Candidates() const {
        return candidates;
    }
    void SetDeviceSectors(std::uint64_t sectors) { deviceSectors = sectors; }
    // The carved types a built tree's "Raw Files" folder shows, and whether carving ran.
    void SetRawTypes(std::vector<std::int32_t> types, bool rawScan) {
        rawTypes = std::move(types);
        carving = rawScan;
    }

    // Adds add and clears remove on the candidate with key; one left without evidence is
    // freed. True when there was one.
    bool MergeEvidence(const Key& key, std::int32_t add, std::int32_t remove);

private:
    // A candidate whose cluster `cluster` lies at sector; none when it would start before the
    // device or later than sector - 8.
    std::unique_ptr<CSearchedNTFSPartitionInfo> MakeCandidate(std::uint64_t sector, std::uint64_t cluster,
                                                              std::uint32_t sectorsPerCluster,
                                                              std::int32_t evidence) const;
    void Insert(std::unique_ptr<CSearchedNTFSPartitionInfo> candidate);
    void ExamineMftRecord(std::uint64_t sector, const std::uint8_t* bytes, std::uint64_t available);

    // An ordinary base record whose name gives a carvable type and whose data start is known.
    struct OrdinaryRecord {
        std::uint64_t sector;
        std::uint64_t firstCluster;
        std::int32_t type;
    };
    void ExamineOrdinaryRecord(std::uint64_t sector, std::span<const std::uint8_t> record);
    // Files of the candidate whose data starts where a carved find of their type starts.
    void CountMatchedFiles(CSearchedNTFSPartitionInfo& candidate) const;

    IStorageDev* device = nullptr;  // not owned: the scan's read-ahead ring
    std::uint64_t deviceSectors = 0;
    std::uint32_t chunkSectors = 0;
    std::vector<std::uint8_t> buffer;
    CRawResultSet* rawResults = nullptr;  // not owned
    std::map<Key, std::unique_ptr<CSearchedNTFSPartitionInfo>> candidates;
    std::vector<ntfs::MftSighting> mftSightings;
    std::vector<OrdinaryRecord> ordinaryRecords;  // in disk order
    std::vector<std::int32_t> rawTypes;
    bool carving = false;
};
