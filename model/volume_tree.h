// What every engine does around its tree: the volume node at its root, the ancestor test of
// its folder joins, and the build on a worker thread that a late cancel still discards.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "model/build_callback.h"
#include "model/file_node.h"
#include "model/run_on_worker.h"

// A new volume node owning props: the volume's first sector and sectors per cluster, its
// file-system type and its label (none when empty).
[[nodiscard]] CFileSystemNode* MakeVolumeRoot(std::unique_ptr<IFileProperties> props, std::uint64_t firstSector,
                                              std::int32_t sectorsPerCluster, std::int32_t fsType,
                                              std::u16string_view label = {});

// True when candidate is node or one of node's ancestors.
[[nodiscard]] bool IsAncestorOrSelf(const CFileNode* candidate, const CFileNode* node);

// Runs build (returning an owned root or null) on a worker thread while pump runs here. A
// cancel the progress sink reports after the build has finished still wins: the tree is freed
// and the answer is null.
template <typename Build>
CFileSystemNode* BuildTreeOnWorker(Build&& build, IDIRBuildCallback* progress, const EventPump& pump) {
    CFileSystemNode* root = RunOnWorker(std::forward<Build>(build), pump);
    if (root != nullptr && progress != nullptr && progress->Poll() == kCancelled) {
        FreeTree(root, true);
        return nullptr;
    }
    return root;
}
