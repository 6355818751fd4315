// The found-file tree of a mounted exFAT volume: every folder read depth-first and every entry,
// live and deleted, turned into a CFileNode with CExFATFileProperties (its state says which)
// and its extents. The undelete view cuts the tree to the deleted entries and the folders that
// lead to them through the state filter (FilterTreeCopy).
#pragma once

#include <cstdint>
#include <memory>

#include "exfat/exfat_properties.h"
#include "exfat/exfat_volume.h"

class CFileSystemNode;
class IDIRBuildCallback;

// The extents of data starting at firstCluster, size bytes long, in clusters from cluster 2:
// contiguous data is one extent; chained data follows the FAT, merging neighbouring clusters,
// and stops at the end of the chain, at a loop or when size is covered. A deleted file's chain
// that reaches a free FAT entry (its chain was cleared on deletion) goes on through the next
// clusters the allocation bitmap shows free. Empty for a size of 0 or a first cluster outside
// the volume.
[[nodiscard]] std::unique_ptr<CExFATDataRunList> BuildExFATRunList(CExFATVolume& volume,
                                                                   std::uint32_t firstCluster,
                                                                   std::uint64_t size, bool contiguous,
                                                                   bool deleted);

// Reads the folders of a mounted volume and builds its tree, reporting through callback (may
// be null). volumeFirstSector is where the volume starts on the device the tree's files will
// be read from. The root is named "1 exFAT", has type 8, the volume's label, and as location
// the device sector of cluster 2 with the cluster size in 512-byte sectors. None when
// cancelled. The caller owns the result (FreeTree with properties).
[[nodiscard]] CFileSystemNode* BuildExFATTree(CExFATVolume& volume, std::uint64_t volumeFirstSector,
                                              std::uint32_t rootFolderCount, IDIRBuildCallback* callback);

namespace exfat {

// The properties of one node (its extents included).
[[nodiscard]] std::unique_ptr<CExFATFileProperties> MakeProperties(CExFATVolume& volume, const ExFATNode& node);

}  // namespace exfat
