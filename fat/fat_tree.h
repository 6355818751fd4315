// The directory tree of one FAT12/16/32 volume: live and deleted directory entries, folder
// cluster chains with loop guards, claims of one folder cluster by several entries, and the
// synthetic folders ("LOST DIR", "DIR%d") that the whole-disk scan hangs lost folders under.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "fat/fat_properties.h"
#include "fat/fat_boot_sector.h"
#include "fat/fat_candidate.h"
#include "fat/fat_directory_entry.h"
#include "fat/fat_extents.h"
#include "fat/fat_table.h"
#include "model/build_callback.h"
#include "model/file_node.h"
#include "model/run_on_worker.h"

namespace fat {

// State bits of the folders the scan makes.
inline constexpr std::uint8_t kStateFoundFolder = 0x29;  // deleted | lost | group: "DIR%d"
inline constexpr std::uint8_t kStateLostFolder = 0x09;   // deleted | lost: "LOST DIR"

// What a whole-device scan saw of folder data: sector -> (own cluster, parent cluster) for a
// sector that begins a folder ("." and ".."), kNoCluster twice for other folder data.
inline constexpr std::uint32_t kNoCluster = 0xFFFFFFFF;
using DirectorySectorMap = std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>>;

// Type codes of the file-type table (RawFileType) a build keeps or leaves out; none: no list.
using TypeList = std::vector<std::int32_t>;

// The working context of one build.
class CFATTreeBuilder {
public:
    CFATTreeBuilder(IStorageDev* device, IDIRBuildCallback* callback);
    ~CFATTreeBuilder();  // disposes a tree still held

    // The volume's layout; totalSectors is capped by what the device holds past the volume start.
    void SetGeometry(const FatGeometry& geometry);
    void SetFat(std::unique_ptr<CTwoFATTable> table) { fat = std::move(table); }
    void ReleaseFat() { fat.reset(); }
    void SetTypeLists(const TypeList* include, const TypeList* exclude) {
        includeTypes = include;
        excludeTypes = exclude;
    }
    // The date and time rules the entries are held to (both by default).
    void SetEntryChecks(const EntryChecks& value) { checks = value; }
    // The count behind the "DIR%d" names: by default the build's own, from 0; a scan that
    // builds several volumes shares one so that its names do not repeat.
    void ShareFolderNumbers(std::uint32_t* count) { folderNumbers = count != nullptr ? count : &ownFolderNumbers; }

    // "%d FAT12" / "%d FAT16" / "%d FAT32" / "%d UNKNOWN" with index + 1, at the data area start.
    CFileSystemNode* MakeVolumeRoot(std::int32_t index);
    // The fixed root (FAT12/16) or the root cluster chain (FAT32); false when it gave nothing.
    bool ReadRootDirectory(bool includeLive);
    // Breadth-first over the folders found so far; false when cancelled.
    bool BuildFolders(bool includeLive);
    // Reads one folder's chain in chunks of up to 128 sectors; false on a loop, a bad first
    // chunk or cancellation.
    bool WalkDirectoryChain(CFileNode* folder, std::uint32_t firstCluster, bool isRoot, bool includeLive);
    // Walks 32-byte entries; the offset of a long-name run still pending at the end (or where a
    // strict walk stopped, or the length), -1 after a third dot-named entry.
    std::int64_t ParseDirectoryBuffer(Bytes buffer, CFileNode* parent, bool strict, bool includeLive);
    // One entry set (long-name run and its short entry, or the short entry alone).
    bool AddEntrySet(Bytes entries, bool parentDeleted, std::uint32_t parentCluster, bool strict,
                     CFileNode* parent);
    [[nodiscard]] std::unique_ptr<CFATDataRunList> BuildClusterRunList(std::uint32_t firstCluster,
                                                                       std::uint64_t size, bool deleted);

    // The folders a whole-device scan saw begin in [first, end) (keyed by sector: own and parent
    // cluster, or kNoCluster twice for a sector that does not begin a folder), each read from its
    // first cluster as a subfolder; false when cancelled.
    bool WalkFoundFolders(const DirectorySectorMap& sectors, std::uint64_t first, std::uint64_t end);
    // Hangs folders without a parent under the folder of their parent cluster, else under a
    // "LOST DIR" appended to the root (made in any case); that folder, or none without a root.
    CFileNode* HangOrphans();
    // Each cluster that begins with a sector the scan saw as folder data (not a folder's first
    // sector) and that no folder reached: one "DIR%d" under lost, its entries read strictly.
    bool ReadFolderMiddles(const DirectorySectorMap& sectors, std::uint64_t first, std::uint64_t end, CFileNode* lost);
    // The same over the clusters the FAT marks free that no folder reached, each classified by
    // its first sector; the folders named there are then read. Needs a FAT; false when
    // cancelled.
    bool ReadFreeFolderMiddles(bool includeLive);
    // MergeFoundDirectories over every folder, breadth-first; false when cancelled.
    bool MergeAllFoundDirectories();

    // Removes childless deleted folders and duplicate small files; clears the directory map.
    void PruneTree();
    // Frees the tree being built and forgets the maps.
    void DisposeTree();
    // Hands the tree to the caller.
    CFileSystemNode* TakeRoot();

    [[nodiscard]] bool Cancelled() const { return cancelState == 2; }
    [[nodiscard]] const std::vector<bool>& ClusterUseBitmap() const { return clusterUse; }
    [[nodiscard]] const std::map<std::uint32_t, CFileNode*>& DirectoryMap() const { return directoryMap; }
    [[nodiscard]] const FatGeometry& Geometry() const { return geometry; }

    CFATTreeBuilder(const CFATTreeBuilder&) = delete;
    CFATTreeBuilder& operator=(const CFATTreeBuilder&) = delete;

private:
    // -1 (and the cancel state set) when the sink says the user cancelled.
    std::int32_t Check(std::int32_t answer);
    [[nodiscard]] bool InVolume(std::uint32_t cluster) const;
    // Sectors of the data area that lie inside the volume (and the device).
    [[nodiscard]] std::uint64_t DataSectors() const { return clusterCount * std::max<std::uint32_t>(geometry.sectorsPerCluster, 1); }
    [[nodiscard]] bool TypeLeftOut(const IFileProperties& properties) const;
    void ReplaceFolder(CFileNode* existing, CFileNode* incoming, std::uint32_t cluster);
    // One cluster's entries (strict) under a new "DIR%d" appended to lost.
    void AddMiddle(Bytes cluster, CFileNode* lost);
    // The "LOST DIR" folder, made and appended to the root on first need.
    CFileNode* LostFolder();

    IStorageDev* device;           // not owned
    IDIRBuildCallback* callback;   // not owned; may be none
    FatGeometry geometry;
    std::uint64_t clusterCount = 0;  // data clusters the volume (as far as the device holds it) has
    std::unique_ptr<CTwoFATTable> fat;
    const TypeList* includeTypes = nullptr;  // not owned
    const TypeList* excludeTypes = nullptr;  // not owned
    EntryChecks checks;
    std::uint32_t ownFolderNumbers = 0;
    std::uint32_t* folderNumbers = &ownFolderNumbers;  // the next "DIR%d" number
    int cancelState = 0;
    std::map<std::uint32_t, CFileNode*> directoryMap;  // first cluster -> folder; root under 0
    std::vector<bool> visitedClusters;                 // bit c: cluster c was read as a folder
    std::vector<bool> clusterUse;                      // bit i: cluster i + 2 holds live data
    std::deque<CFileNode*> workList;
    CFileSystemNode* root = nullptr;  // owned until TakeRoot
    CFileNode* lostFolder = nullptr;  // below root
    // A folder's chain stopped at a free or impossible cluster before its end marker (a deleted
    // folder): its later entries may lie in free clusters.
    bool folderCutShort = false;
};

// 0 keep the existing claim, 1 keep it (the existing is the better one), -1 take the new one.
[[nodiscard]] int CompareDirectoryClaims(const IFileProperties& existing, const IFileProperties& incoming);

// Gives deleted empty child folders whose start cluster lost its high word the content of the
// found "DIR%d" folder at the full cluster.
void MergeFoundDirectories(CFileNode* folder);

// Breadth-first from root: frees deleted folders left without children, and of two adjacent
// files with the same name, size (at most 1024 bytes) and first extent keeps the second.
void PruneTree(CFileNode* root);

// A "DIR%d" folder with the number given, and the "LOST DIR" folder.
[[nodiscard]] CFileNode* MakeFoundDirectoryNode(std::uint32_t number, std::uint32_t self, std::uint32_t parent);
[[nodiscard]] CFileNode* MakeLostDirNode();

// What the caller of a build adds: the root's index; the date and time rules of the scan's
// options; the scan's count behind the "DIR%d" names (none: the build counts from 0; the
// builds of one scan run one at a time); and a step run on the finished tree with the
// volume's layout and its cluster-use bits (bit i: cluster i + 2 holds live data), which may
// append to the root (the carved finds of free clusters).
struct FoundVolumeOptions {
    std::int32_t index = 0;
    EntryChecks checks;
    std::uint32_t* folderNumbers = nullptr;  // not owned
    std::function<void(CFileSystemNode* root, const FatGeometry& geometry, const std::vector<bool>& clusterUse)>
        finish;
};

// The tree of the volume the candidate describes, built on the calling thread; none when no
// boot sector passes, or cancelled. The candidate's start sector and evidence flags are used.
[[nodiscard]] CFileSystemNode* BuildExistingVolumeTreeNow(IDIRBuildCallback* callback,
                                                          const CFATSearchedPartitionInfo& candidate,
                                                          IStorageDev* device, bool includeLive,
                                                          const TypeList* includeTypes,
                                                          const TypeList* excludeTypes,
                                                          const FoundVolumeOptions* found = nullptr);
// The same on a worker thread while the caller pumps.
[[nodiscard]] CFileSystemNode* BuildExistingVolumeTree(IDIRBuildCallback* callback,
                                                       const CFATSearchedPartitionInfo& candidate,
                                                       IStorageDev* device, bool includeLive,
                                                       const TypeList* includeTypes,
                                                       const TypeList* excludeTypes,
                                                       const EventPump& pump = SleepPump,
                                                       const FoundVolumeOptions* found = nullptr);

// The tree of a volume the whole-device scan found (with or without a boot sector), from the
// candidate's layout and the folder sectors the scan saw: the root folder when a boot sector
// was seen, every folder from its first sector, orphans under their parent or "LOST DIR",
// folder data no folder reached as "DIR%d" under "LOST DIR". Built on the calling thread;
// none when cancelled.
[[nodiscard]] CFileSystemNode* BuildScannedVolumeTreeNow(IDIRBuildCallback* callback,
                                                         const CFATSearchedPartitionInfo& candidate,
                                                         IStorageDev* device, const DirectorySectorMap& sectors,
                                                         const FoundVolumeOptions& found);
// The same on a worker thread while the caller pumps.
[[nodiscard]] CFileSystemNode* BuildScannedVolumeTree(IDIRBuildCallback* callback,
                                                      const CFATSearchedPartitionInfo& candidate, IStorageDev* device,
                                                      const DirectorySectorMap& sectors,
                                                      const FoundVolumeOptions& found,
                                                      const EventPump& pump = SleepPump);

// Boot-sector check of a build: type 0-2, room for the FATs, a FAT start at either copy.
[[nodiscard]] bool IsUsableBootSector(IStorageDev* device, Bytes sector, std::uint64_t volumeStart);

}  // namespace fat
