/*
 * Builds the found-file tree in two passes. The first pass reads every folder of the mounted
 * volume into the volume's ExFATNode tree, depth-first. The second copies that tree into
 * CFileNodes that carry CExFATFileProperties with their data extents. FolderProgress drives one
 * progress stage across both passes and is polled for cancellation. BuildExFATRunList turns a
 * file's first cluster and size into extents, either one contiguous extent or a chain followed
 * through the FAT.
 */
#include "exfat/exfat_tree.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "exfat/exfat_directory.h"
#include "model/build_callback.h"
#include "model/file_node.h"
#include "model/volume_tree.h"
#include "support/dos_time.h"
#include "support/string_table.h"

namespace {

using support::DosDateTimeToFileTime;

constexpr std::uint64_t kStageRange = 100;
// Cancellation is polled once per this many nodes created.
constexpr std::size_t kNodesPerPoll = 1024;

// The stage shows folders read against folders known, which grows as folders are read.
class FolderProgress {
public:
    FolderProgress(IDIRBuildCallback* callback, std::uint64_t known) : callback(callback), known(known) {}
    bool Begin() {
        return callback == nullptr ||
               callback->BeginStage(callback->LoadText(kStrBuildingTree), kStageRange) != kCancelled;
    }
    // One folder read, which revealed `found` more; false when the user cancelled.
    bool FolderRead(std::uint64_t found) {
        known += found;
        ++read;
        if (callback == nullptr) return true;
        // The denominator grows as folders reveal more folders, and max keeps the position at or
        // below 100. Example: 3 known, and the first folder read reveals 2 more, giving 1 · 100 /
        // 5 = 20.
        const std::uint64_t total = std::max(known, read);
        return callback->SetPosition(read * kStageRange / total) != kCancelled;
    }
    bool Poll() { return callback == nullptr || callback->Poll() != kCancelled; }

private:
    IDIRBuildCallback* callback;
    std::uint64_t known;
    std::uint64_t read = 0;
};

// Reads every folder below the root, depth-first without recursion. A folder whose first
// cluster was read already (a loop or a cross-link) is not read again and stays empty. False
// when cancelled.
bool ReadAllFolders(CExFATVolume& volume, FolderProgress& progress) {
    // The root's cluster counts as read, since the mount has read the root already.
    std::unordered_set<std::uint32_t> readClusters{volume.root->firstCluster};
    // Each stack slot holds the next sibling still to visit at one depth; a null slot means that
    // level is done.
    std::vector<ExFATNode*> stack{volume.root->firstChild};
    while (!stack.empty()) {
        ExFATNode* child = stack.back();
        if (child == nullptr) {
            stack.pop_back();
            continue;
        }
        // The slot advances before the folder is read, so the folder's children are visited next
        // and its later siblings after them.
        stack.back() = child->nextSibling;
        if (!child->IsFolder()) continue;
        if (!progress.Poll()) return false;
        std::uint32_t found = 0;
        // A folder with an invalid first cluster bypasses the set of read clusters and is still
        // passed to ReadExFATDirectory; a valid cluster seen before is not read again.
        if (!volume.IsValidCluster(child->firstCluster) || readClusters.insert(child->firstCluster).second) {
            (void)ReadExFATDirectory(volume, child, &found);  // an unreadable folder stays empty
        }
        if (!progress.FolderRead(found)) return false;
        // ReadExFATDirectory has filled this folder's children by now.
        stack.push_back(child->firstChild);
    }
    return true;
}

std::unique_ptr<CExFATFileProperties> RootProperties() {
    auto p = std::make_unique<CExFATFileProperties>();
    p->SetName(u"1 exFAT");
    p->SetAttributes(exfat::kAttrFolder);
    p->SetFirstCluster(0);
    p->SetParentCluster(CExFATFileProperties::kNoParentCluster);
    return p;
}

}  // namespace

std::unique_ptr<CExFATDataRunList> BuildExFATRunList(CExFATVolume& volume, std::uint32_t firstCluster,
                                                     std::uint64_t size, bool contiguous, bool deleted) {
    auto list = std::make_unique<CExFATDataRunList>();
    if (size == 0 || !volume.IsValidCluster(firstCluster)) return list;
    const std::uint64_t clusterBytes = volume.ClusterBytes();
    // Rounded up to whole clusters; e.g. 5,000 bytes in 4096-byte clusters need 2.
    const std::uint64_t needed = size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
    // Extents count from cluster 2, which is unit 0.
    const std::uint64_t start = firstCluster - exfat::kFirstDataCluster;
    if (contiguous) {
        // Capped at the clusters the volume holds from start.
        list->Append(static_cast<std::int64_t>(start), std::min(needed, volume.usableClusters - start));
        return list;
    }
    std::vector<DataRun> runs;
    exfat::ChainWalker walk(volume, firstCluster, false, deleted);
    std::uint64_t count = 0;
    // The first cluster is always taken; Next adds more until size is covered or the chain ends.
    do {
        const auto unit = static_cast<std::int64_t>(walk.Cluster() - exfat::kFirstDataCluster);
        // A cluster right after the last extent lengthens it; e.g. clusters 10, 11, 12, 20 give
        // extents (8, 3) and (18, 1).
        if (!runs.empty() && runs.back().start + static_cast<std::int64_t>(runs.back().length) == unit) {
            ++runs.back().length;
        } else {
            runs.push_back({unit, 1});
        }
        ++count;
    } while (count < needed && walk.Next());
    for (const DataRun& r : runs) list->Append(r);
    return list;
}

namespace exfat {

std::unique_ptr<CExFATFileProperties> MakeProperties(CExFATVolume& volume, const ExFATNode& node) {
    auto p = std::make_unique<CExFATFileProperties>();
    p->SetName(node.name);
    p->SetSize(node.size);
    p->SetAttributes(node.attributes);
    p->SetTimes(DosDateTimeToFileTime(node.creationDate, node.creationTime),
                DosDateTimeToFileTime(node.modificationDate, node.modificationTime),
                DosDateTimeToFileTime(node.accessDate, 0));
    p->SetState(node.deleted ? kStateDeleted : 0);
    p->SetFirstCluster(node.firstCluster);
    // The parent is recorded by its first cluster.
    p->SetParentCluster(node.parent != nullptr ? node.parent->firstCluster : CExFATFileProperties::kNoParentCluster);
    p->SetContiguous(node.contiguous);
    // A first cluster below 2 means no data, so no extent list is attached.
    if (node.firstCluster >= kFirstDataCluster) {
        p->SetDataRunList(BuildExFATRunList(volume, node.firstCluster, node.size, node.contiguous, node.deleted));
    }
    return p;
}

}  // namespace exfat

CFileSystemNode* BuildExFATTree(CExFATVolume& volume, std::uint64_t volumeFirstSector,
                                std::uint32_t rootFolderCount, IDIRBuildCallback* callback) {
    if (volume.root == nullptr) return nullptr;
    const exfat::BootSector& b = volume.boot;
    const std::uint64_t heapSector = std::uint64_t{b.clusterHeapOffset} * b.DeviceSectorsPerSector();
    // The heap's device sector, computed below, must not overflow.
    if (volumeFirstSector > UINT64_MAX - heapSector) return nullptr;

    FolderProgress progress(callback, rootFolderCount);
    // A cancelled folder pass yields no tree; the nodes read so far stay with the volume.
    if (!progress.Begin() || !ReadAllFolders(volume, progress)) return nullptr;

    // Held as 32 bits: at most 2^25 / 512 sectors per cluster.
    auto* rootNode = MakeVolumeRoot(RootProperties(), volumeFirstSector + heapSector,
                                    static_cast<std::int32_t>(b.DeviceSectorsPerCluster()), kFsExFat, volume.label);
    // TreePtr owns the root, so every early return below frees what was built.
    TreePtr root(rootNode);

    struct Pending {
        const ExFATNode* node;
        CFileNode* parent;
    };
    std::vector<Pending> stack;
    // Children are pushed last to first, so they are popped, and appended, in their original
    // order.
    for (const ExFATNode* c = volume.root->lastChild; c != nullptr; c = c->previousSibling) {
        stack.push_back({c, rootNode});
    }
    std::size_t made = 0;
    while (!stack.empty()) {
        const Pending item = stack.back();
        stack.pop_back();
        if (++made % kNodesPerPoll == 0 && !progress.Poll()) return nullptr;
        // The CFileNode takes ownership of the released properties.
        auto* out = new CFileNode(exfat::MakeProperties(volume, *item.node).release());
        item.parent->AppendChild(out);
        for (const ExFATNode* c = item.node->lastChild; c != nullptr; c = c->previousSibling) {
            stack.push_back({c, out});
        }
    }
    // Cancelling at the stage's end also discards the tree.
    if (callback != nullptr && callback->EndStage() == kCancelled) return nullptr;
    return static_cast<CFileSystemNode*>(root.release());
}
