// The engines that build a volume's tree, one per file-system type, and what every one of
// them promises.
//
// The scan contract: an engine's tree holds every entry it read, live and deleted alike, each
// with its state (0 live; kStateDeleted for a deleted entry; folders of lost entries marked
// kStateLost), under a CFileSystemNode root that knows its file-system type and its volume's
// location. No engine drops live entries: the workflow's state filter (FilterTreeCopy with
// kDeletedStateMask) does the cutting, so the modes, --include-live and the browser behave
// alike on every file system. An engine that fails or is cancelled returns no tree.
#pragma once

#include <cstdint>
#include <span>

#include "model/build_callback.h"
#include "model/file_node.h"
#include "storage/storage_dev.h"
#include "support/scan_options.h"

namespace volume {

struct EngineEntry {
    std::int32_t fsType;
    // Builds the tree of the volume whose first sector is firstSector with the scan's options;
    // none on failure.
    CFileSystemNode* (*scan)(IStorageDev* device, std::uint64_t firstSector, IDIRBuildCallback* progress,
                             const ScanOptions& options);
};

// The engines in the order the probe tries their file systems.
std::span<const EngineEntry> Engines();
// The engine of fsType (FAT12, FAT16 and FAT32 share one); none for a type without one.
const EngineEntry* FindEngine(std::int32_t fsType);

}  // namespace volume
