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
#include "fat/fat_directory_entry.h"
#include "model/search_controller.h"
#include "raw/raw_result_set.h"
#include "support/scan_options.h"

namespace fat {

// The scores of the two kinds of evidence: FAT copies seen (A) and boot sectors (B).
[[nodiscard]] std::int64_t FatStructureScore(const CFATSearchedPartitionInfo& candidate);

// A candidate for the volume whose boot sector bytes claim to start at sector start (the
// primary reading, or the backup reading six sectors before a FAT32 copy); none when the
// sizes do not fit the type or the device.
[[nodiscard]] std::unique_ptr<CFATSearchedPartitionInfo> CandidateFromBootSector(std::span<const std::uint8_t> bytes,
                                                                              std::uint64_t start, bool backup,
                                                                              std::uint64_t deviceSectors);

// What one sector is as folder data: kind 0 not folder data, 1 folder data that does not begin
// a folder, 2 the first sector of a folder (its "." and ".." give its own and parent cluster);
// count is the entries counted (deleted ones too, not the dot entries nor long-name parts). The
// entries are held to checks.
struct DirectorySector {
    int kind = 0;
    std::uint32_t ownCluster = 0;
    std::uint32_t parentCluster = 0;
    std::uint32_t count = 0;
};
[[nodiscard]] DirectorySector ClassifyDirectorySector(std::span<const std::uint8_t> sector,
                                                     const EntryChecks& checks = {});

// The layout of a volume known only by where its data area starts and its cluster size:
// FAT32, else FAT16, else FAT12 as the sectors from dataStart to the device's end allow, with
// one reserved sector, two FATs right before the data (and a root folder of up to 32 sectors
// for FAT12/16). None when no type fits.
[[nodiscard]] std::unique_ptr<CFATSearchedPartitionInfo> GuessFatLayout(std::uint64_t dataStart,
                                                                     std::uint32_t sectorsPerCluster,
                                                                     std::uint64_t deviceSectors);

}  // namespace fat

class CFATSearchController : public IFileSystemSearchController {
public:
    // With the default scan options.
    CFATSearchController();
    // Keeps what it needs of options: whether boot sectors are used, which FAT copies may be
    // used, and the date and time rules of directory entries.
    explicit CFATSearchController(const ScanOptions& options);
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
    bool ExamineSector(std::uint64_t sector, std::span<const std::uint8_t> bytes, SearchStatistics* statistics = nullptr);
    void SetDeviceSectors(std::uint64_t sectors) { deviceSectors = sectors; }
    [[nodiscard]] const std::multimap<std::uint64_t, std::unique_ptr<CFATSearchedPartitionInfo>>& Candidates() const {
        return candidates;
    }

    // A folder's first sector s whose "." names cluster own: each cluster size k of 2 to 32
    // puts the data area at s - k x (own - 2); the first that is a candidate's gains the
    // folder, else a candidate is guessed for each k.
    void CandidatesFromDirectory(std::uint64_t sector, std::uint32_t ownCluster);
    // The folder sectors seen: sector -> (own cluster, parent cluster), all ones for a sector
    // that does not begin a folder.
    [[nodiscard]] const std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>>& DirectorySectors() const {
        return directorySectors;
    }

private:
    struct FileEntry {
        std::int32_t type;
        std::uint32_t clusterIndex;  // first cluster - 2
        std::uint64_t sector;        // of the entry
    };
    void ExamineDirectorySector(std::uint64_t sector, std::span<const std::uint8_t> bytes, SearchStatistics* statistics);
    void ConfirmBySignatures(CFATSearchedPartitionInfo& candidate) const;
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
    std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> directorySectors;
    std::vector<FileEntry> fileEntries;
    std::vector<std::int32_t> rawTypes;
    bool carving = false;
    bool useBootSectors = true;
    bool useFirstFat = true;
    bool useSecondFat = true;
    fat::EntryChecks checks;
    // The count behind the "DIR%d" names of every volume this scan builds.
    std::uint32_t folderNumbers = 0;
};
