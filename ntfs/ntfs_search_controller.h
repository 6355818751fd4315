// The NTFS controller of a whole-device scan: boot sectors (at a volume's first sector or its
// backup at its last), $MFT records (with the $MFTMirr record beside them), $LogFile restart
// pages and index records of folders tell where NTFS volumes began; $AttrDef, $UpCase and log
// page content seen where a candidate's metafiles put their data confirms it. Agreeing evidence
// merges into one candidate, which is scored and, when the user opens it, built from the file
// records seen inside it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <memory>
#include <utility>
#include <vector>

#include "model/search_controller.h"
#include "ntfs/ntfs_structures.h"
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
    std::uint64_t confirmedLogSectors = kUnknown;
    std::uint64_t confirmedAttrDefSectors = kUnknown;
    std::uint64_t confirmedUpCaseSectors = kUnknown;
    std::uint64_t mftRecordSector = kUnknown;
    std::uint64_t logFileRecordSector = kUnknown;
    std::uint64_t attrDefRecordSector = kUnknown;
    std::uint64_t upCaseRecordSector = kUnknown;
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
inline constexpr std::int32_t kIndexRecord = 0x20;   // 0: an index record its folder maps
inline constexpr std::int32_t kRestartPage1 = 0x40;  // +10: the first $LogFile restart page
inline constexpr std::int32_t kRestartPage2 = 0x80;  // +10: the second, 8 sectors later
}  // namespace found

// The evidence weights of a candidate.
[[nodiscard]] std::int64_t EvidenceScore(std::int32_t evidence);
// The weights of the confirmed content: +10 for each of at least 256 $UpCase sectors, 10,000
// log sectors and 5 $AttrDef sectors.
[[nodiscard]] std::int64_t ContentScore(const CSearchedNTFSPartitionInfo& candidate);

// Sectors of runs placed from a first sector (the record's $DATA) that lie inside observed
// sector runs (sorted, not overlapping).
using SectorRun = std::pair<std::uint64_t, std::uint64_t>;  // first sector, count
[[nodiscard]] std::uint64_t SectorsInside(const VcnRuns& runs, std::uint64_t firstSector,
                                          std::uint32_t sectorsPerCluster, const std::vector<SectorRun>& seen);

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
    VcnRuns runs;  // the $MFT's runs as its own record gives them, sorted by VCN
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
    // The found volume's tree from the file records the scan saw inside it (its files, then the
    // carved finds in its free clusters under "Raw Files"), else through its boot sector; none
    // when it cannot be read or the user cancelled.
    CFileSystemNode* BuildTree(CSearchedPartitionInfo* partition, IStorageDev* device, std::int32_t index,
                               std::int32_t reserved1, std::int32_t reserved2, IDIRBuildCallback* progress) override;
    [[nodiscard]] bool Supports(std::int32_t fsType) const override { return fsType == 3; }

    // The evidence steps, in disk order (public for the tests).
    void BootSectorFound(std::uint64_t sector, std::span<const std::uint8_t> bytes);
    void MftRecordFound(const ntfs::MftSighting& sighting);
    void RestartPageFound(std::uint64_t sector);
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

    // What the scan keeps for building found volumes: where $MFTs and file records were seen.
    struct RecordEvidence {
        std::vector<ntfs::MftSighting> mfts;
        std::vector<ntfs::SectorRun> recordRuns;  // each record counted as 2 sectors
    };
    [[nodiscard]] const RecordEvidence& Records() const { return records; }

private:
    // The candidates whose cluster `cluster` lies at sector: one for the given cluster size,
    // or one per size from 1 to 128 sectors when it is 0. None start before the device or
    // later than sector - 8.
    std::vector<std::unique_ptr<CSearchedNTFSPartitionInfo>> MakeCandidates(std::uint64_t sector, std::uint64_t cluster,
                                                                            std::uint32_t sectorsPerCluster,
                                                                            std::int32_t evidence) const;
    std::unique_ptr<CSearchedNTFSPartitionInfo> MakeCandidate(std::uint64_t sector, std::uint64_t cluster,
                                                              std::uint32_t sectorsPerCluster,
                                                              std::int32_t evidence) const;
    void Insert(std::unique_ptr<CSearchedNTFSPartitionInfo> candidate);
    // Merges the probe's evidence into the candidate with its key, else inserts it; true when
    // it merged.
    bool MergeOrInsert(std::unique_ptr<CSearchedNTFSPartitionInfo> probe, std::int32_t add);

    // One sector of the scan with `room` sectors of data from it on. False when the structure
    // that starts there needs more room than there is and `last` is not set: the caller keeps
    // it for the next chunk.
    bool ExamineSector(std::uint64_t sector, const std::uint8_t* bytes, std::uint64_t room, bool last,
                       SearchStatistics& statistics);
    void ExamineDeferred(std::uint64_t chunkFirst, const std::uint8_t* chunk, std::uint64_t chunkSectors,
                         SearchStatistics& statistics);
    void FileRecordCandidate(std::uint64_t sector, const std::uint8_t* bytes, std::uint64_t room);
    void IndexRecordCandidate(std::uint64_t sector, std::span<const std::uint8_t> bytes);
    void AddContent(std::vector<ntfs::SectorRun>& runs, std::uint64_t sector, std::uint64_t count);
    void AddRecordRun(std::uint64_t sector);

    // A metafile record ($LogFile, $AttrDef, $UpCase): where it lies and where its data is.
    struct MetafileRecord {
        std::uint64_t sector;
        ntfs::VcnRuns runs;
        std::uint32_t sectorsPerCluster;  // 0 unknown
    };
    void PairLogFile(const MetafileRecord& logFile, std::uint64_t page, bool second);
    // A folder whose index lies in clusters, and an index record the scan saw.
    struct FolderIndex {
        std::int64_t number;
        ntfs::VcnRuns runs;
        std::uint32_t sectorsPerCluster;
    };
    struct IndexSighting {
        std::uint64_t sector;
        std::uint64_t vcn;
        std::uint64_t logSequence;
    };
    void PairIndexRecord(const FolderIndex& folder, const IndexSighting& index);
    // An ordinary base record whose name gives a carvable type and whose data start is known.
    struct OrdinaryRecord {
        std::uint64_t sector;
        std::uint64_t firstCluster;
        std::int32_t type;
    };
    void ExamineOrdinaryRecord(std::uint64_t sector, ntfs::Bytes view);
    // Files of the candidate whose data starts where a carved find of their type starts.
    void CountMatchedFiles(CSearchedNTFSPartitionInfo& candidate) const;
    void ResolveMftSightings();
    static void AdoptBootSize(CSearchedNTFSPartitionInfo& candidate, const CSearchedNTFSPartitionInfo& boot);
    // The tree through the volume's boot sector (or the $MFT record seen), for a candidate
    // whose records the scan did not keep.
    CFileSystemNode* BuildThroughBootSector(const CSearchedNTFSPartitionInfo& p, IStorageDev* source,
                                            std::int32_t index, IDIRBuildCallback* progress);
    void ConfirmContent(CSearchedNTFSPartitionInfo& candidate) const;

    IStorageDev* device = nullptr;  // not owned: the scan's read-ahead ring
    std::uint64_t deviceSectors = 0;
    std::uint32_t chunkSectors = 0;
    // The previous chunk's last 16 sectors, then the chunk.
    std::vector<std::uint8_t> buffer;
    std::uint64_t carryFirst = 0;
    std::uint64_t carrySectors = 0;
    std::vector<std::uint64_t> deferred;  // sectors of the previous chunk waiting for the next
    std::uint64_t nextLogPage = 0;         // log pages are 8 sectors: the next one starts no sooner
    CRawResultSet* rawResults = nullptr;  // not owned
    std::map<Key, std::unique_ptr<CSearchedNTFSPartitionInfo>> candidates;
    RecordEvidence records;
    std::vector<MetafileRecord> logFileRecords, attrDefRecords, upCaseRecords;
    std::vector<ntfs::SectorRun> logContent, attrDefContent, upCaseContent;
    std::vector<std::uint64_t> restartPages;  // in disk order
    std::map<std::int64_t, std::vector<FolderIndex>> folders;            // by record number
    std::map<std::int64_t, std::vector<IndexSighting>> indexRecords;     // by folder number
    std::size_t folderCount = 0;
    std::size_t indexRecordCount = 0;
    std::vector<OrdinaryRecord> ordinaryRecords;  // in disk order
    std::vector<std::int32_t> rawTypes;
    bool carving = false;
};
