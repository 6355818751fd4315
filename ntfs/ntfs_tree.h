// The NTFS directory tree: accepted file records grouped by MFT, joined to their folders by the
// parent named in their $FILE_NAME, with the files whose folder is gone under "LostFiles".
// Used by the scan of a known volume and by whoever rebuilds a volume found on a whole disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/cluster_use.h"
#include "model/file_node.h"
#include "ntfs/ntfs_properties.h"
#include "ntfs/ntfs_structures.h"
#include "support/node_pool.h"

class IDIRBuildCallback;

namespace ntfs {

// One accepted base file record, until its node is made.
struct CCommonFileRecordInfo {
    HALYARD_POOLED_STORAGE
    std::int32_t isDirectory = 0;
    std::uint64_t recordSector = 0;
    std::int64_t parentNumber = -1;
    std::unique_ptr<CNTFSFileProperties> properties;
    std::int64_t recordNumber = -1;
    // Sequence numbers: of the parent as this record names it, and of this record itself.
    // A folder whose record was reused for another file or folder does not adopt the files
    // that named its previous use.
    std::uint16_t parentSequence = 0;
    std::uint16_t sequence = 0;
    bool inUse = false;
};

// Where one $MFT lies.
struct MftLocation {
    std::uint64_t record0Sector = ntfs::kUnknownSector;
    ntfs::VcnRuns runs;  // sorted by VCN
    std::uint32_t sectorsPerRecord = 2;
    std::uint32_t derivedSectorsPerCluster = 0;  // 0: not derived
};

// One MFT location, the entries that belong to it and a holder whose children collect the
// group's top-level nodes (freed with it, properties included).
struct RecordGroup {
    MftLocation mft;
    std::vector<std::unique_ptr<CCommonFileRecordInfo>> entries;
    TreePtr holder{new CFileNode()};
    // Sectors of the records accepted so far: a hostile $MFT that maps one cluster twice
    // yields each record once.
    std::unordered_set<std::uint64_t, std::hash<std::uint64_t>, std::equal_to<>, support::PoolAllocator<std::uint64_t>>
        acceptedSectors;
};

// Fills an entry from a base record (fix-ups already applied) found at an absolute sector.
[[nodiscard]] std::unique_ptr<CCommonFileRecordInfo> ParseRecordEntry(Bytes record,
                                                                     std::uint64_t sector);
// The same from a record object's base record.
[[nodiscard]] std::unique_ptr<CCommonFileRecordInfo> ParseRecordEntry(const RecordObject& record,
                                                                     std::uint64_t sector);

// Builds the group's tree under its holder. geometry locates records whose number is unknown.
// Without fromRoot every entry goes to the lost files (entries whose MFT is unknown). False
// when the progress sink cancelled (what was built stays under the holder and is freed with
// the group).
bool BuildDirectoryTree(RecordGroup& group, const MftGeometry& geometry,
                        IDIRBuildCallback* progress, bool fromRoot = true);

// The volume root: "%d NTFS" with index + 1, the volume's location, type NTFS and its label
// (kept when it has 1 to 64 characters).
[[nodiscard]] CFileSystemNode* MakeVolumeRoot(std::uint64_t firstSector, std::int32_t sectorsPerCluster,
                                              std::int32_t index,
                                              const std::optional<std::u16string>& label);

// Which clusters of the volume the tree's files use; owns its bit set.
class CNtfsClusterUse {
public:
    CNtfsClusterUse(std::uint64_t firstSector, std::uint8_t sectorsPerCluster, std::uint64_t clusterCount);
    [[nodiscard]] const IIsClusterUsed& Map() const { return map; }
    [[nodiscard]] const std::vector<bool>& Bits() const { return bits; }
    void Mark(std::uint64_t cluster) {
        if (cluster < bits.size()) bits[static_cast<std::size_t>(cluster)] = true;
    }

    CNtfsClusterUse(const CNtfsClusterUse&) = delete;
    CNtfsClusterUse& operator=(const CNtfsClusterUse&) = delete;

private:
    std::vector<bool> bits;
    CClusterUseBitMap map;
};

// Largest bit set BuildClusterUseMap makes (2^32 clusters, 512 MiB of bits); clusters past it
// count as used.
inline constexpr std::uint64_t kMaxClusterUseBits = std::uint64_t{1} << 32;

// Marks the clusters used by every file of root's tree (root: a volume node).
[[nodiscard]] std::unique_ptr<CNtfsClusterUse> BuildClusterUseMap(CFileSystemNode* root,
                                                                 std::uint64_t clusterCount);

}  // namespace ntfs
