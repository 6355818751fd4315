/*
 * Builds a folder tree of a FAT volume from a boot sector or a scanned candidate's parameters, the
 * volume's FAT copies and its directory entries. BuildExistingVolumeTreeNow reads the root folder,
 * then BuildFolders drains workList, walking each folder's cluster chain with WalkDirectoryChain
 * and turning entry sets into nodes through ParseDirectoryBuffer and AddEntrySet;
 * ReadFreeFolderMiddles may then read free clusters. BuildScannedVolumeTreeNow starts from scanned
 * directory sectors instead: WalkFoundFolders, HangOrphans, ReadFolderMiddles, then
 * MergeAllFoundDirectories. The builder's directoryMap (first cluster to folder node), workList,
 * visitedClusters and clusterUse are shared by all these steps, so SetFat and SetGeometry must
 * come before MakeVolumeRoot and any walk. Both builds end with ReleaseFat, PruneTree and
 * TakeRoot, which hands the root to the caller.
 */
#include "fat/fat_tree.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "fat/fat_directory_entry.h"
#include "fat/fat_search_controller.h"
#include "model/volume_tree.h"
#include "raw/raw_type_table.h"
#include "support/byte_reader.h"
#include "support/log.h"
#include "support/string_table.h"
#include "support/utf16.h"

namespace fat {

namespace {

// Sectors per device read when walking a chain or reading free clusters: contiguous clusters are
// merged up to this many sectors, e.g. 32 clusters of 4 sectors.
constexpr std::uint32_t kChunkSectors = 128;
// Free clusters of this many sectors and more are tested by their first sector alone (8 KiB).
constexpr std::uint32_t kFirstSectorReadClusterSectors = 16;
// Most bytes of an unfinished entry run (long-name entries still waiting for their short entry)
// kept at the end of one chunk and put before the next chunk; a longer tail is dropped.
constexpr std::size_t kMaxCarry = 1024;

// Casts the node's properties to FAT properties without a check; a null node gives null.
CFATFileProperties* Props(const CFileNode* node) {
    return node ? static_cast<CFATFileProperties*>(node->GetProperties()) : nullptr;
}

// 0 for a null node or a node without properties, the same value as an entry with no cluster.
std::uint32_t FirstClusterOf(const CFileNode* node) {
    const CFATFileProperties* p = Props(node);
    return p ? p->GetFirstCluster() : 0;
}

bool IsDeleted(const CFileNode* node) {
    return node && node->GetProperties() && (node->GetProperties()->GetState() & kStateDeleted) != 0;
}

// Builds directory properties: self becomes the first cluster, parent the parent cluster, state
// the given flags.
std::unique_ptr<CFATFileProperties> FolderProperties(std::u16string_view name, std::uint8_t state,
                                                     std::uint32_t self, std::uint32_t parent) {
    auto p = std::make_unique<CFATFileProperties>();
    p->SetName(name);
    p->SetAttributes(kAttrDirectory);
    p->SetState(state);
    p->SetFirstCluster(self);
    p->SetParentCluster(parent);
    return p;
}

// Frees the node together with everything below it.
void FreeNode(CFileNode* node) { FreeTree(node, true); }

// previous is a copy of current: a small file of the same name, size and first extent.
bool IsDuplicateOf(const IFileProperties& previous, const IFileProperties& current) {
    // Only the first run's start is compared. Example: two adjacent 512-byte entries A.TXT
    // starting at cluster 100 match; a 2048-byte pair never does, since current must be at most
    // 1024 bytes, and files without runs never match.
    const IDataRunList* a = previous.GetDataRunList();
    const IDataRunList* b = current.GetDataRunList();
    return current.GetSize() <= 1024 && a != nullptr && b != nullptr && a->Count() > 0 && b->Count() > 0 &&
           previous.GetSize() == current.GetSize() && previous.NameString() == current.NameString() &&
           a->Runs().front().start == b->Runs().front().start;
}

}  // namespace

// Geometry, FAT and type lists come later through their setters; nothing is read here.
CFATTreeBuilder::CFATTreeBuilder(IStorageDev* device, IDIRBuildCallback* callback)
    : device(device), callback(callback) {}

// Frees any tree that TakeRoot did not hand out, including folders not yet hung.
CFATTreeBuilder::~CFATTreeBuilder() { DisposeTree(); }

// Example: a 1000-sector device, volumeStart 200 and a boot sector claiming 5000 sectors give room
// 800, so totalSectors becomes 800.
void CFATTreeBuilder::SetGeometry(const FatGeometry& g) {
    geometry = g;
    const std::uint64_t deviceSectors = device ? device->GetSectorCount() : 0;
    const std::uint64_t room = deviceSectors > g.volumeStart ? deviceSectors - g.volumeStart : 0;
    // A boot sector may claim far more than the device holds: nothing past the device is read,
    // and nothing is sized for it.
    geometry.totalSectors = std::min(g.totalSectors, room);
    // Nor for more clusters than the FAT can name.
    clusterCount = g.DataClusters(deviceSectors);
    // Cluster numbers start at 2, so both bitmaps are indexed by cluster number directly: with
    // clusterCount 10, clusters 2 .. 11 use indices up to 11 of the 12 visited flags.
    clusterUse.assign(static_cast<std::size_t>(clusterCount + 3), false);
    visitedClusters.assign(static_cast<std::size_t>(clusterCount + 2), false);
}

// The test on 2 comes first so cluster - 2 cannot wrap; with clusterCount 10, cluster 11 is in and
// 12 is out.
bool CFATTreeBuilder::InVolume(std::uint32_t cluster) const { return cluster >= 2 && cluster - 2 < clusterCount; }

// Passes the callback's answer through and, on kCancelled, sets cancelState to 2 so the cancel
// outlives the call that saw it.
std::int32_t CFATTreeBuilder::Check(std::int32_t answer) {
    if (answer == kCancelled) cancelState = 2;
    return answer;
}

// Example: index 0 on FAT32 gives the name "1 FAT32". Any earlier tree is disposed first. The root
// is filed under cluster 0, so a folder entry naming cluster 0 meets it in AddEntrySet and is
// dropped: the root's state is 0, for which CompareDirectoryClaims answers 0.
CFileSystemNode* CFATTreeBuilder::MakeVolumeRoot(std::int32_t index) {
    const char* typeName = geometry.fatType == kFsFat12   ? "FAT12"
                           : geometry.fatType == kFsFat16 ? "FAT16"
                           : geometry.fatType == kFsFat32 ? "FAT32"
                                                          : "UNKNOWN";
    const std::string name = std::to_string(index + 1) + " " + typeName;
    auto props = FolderProperties(support::Utf8ToUtf16(name), 0, 0, CFATFileProperties::kUnknownCluster);
    DisposeTree();
    root = ::MakeVolumeRoot(std::move(props), geometry.dataAreaStart,
                            static_cast<std::int32_t>(geometry.sectorsPerCluster), geometry.fatType);
    directoryMap[0] = root;
    return root;
}

// Hands the unshown run builder the FAT pair, cluster size, data-area size and the clusterUse
// bitmap of this builder.
std::unique_ptr<CFATDataRunList> CFATTreeBuilder::BuildClusterRunList(std::uint32_t firstCluster,
                                                                      std::uint64_t size, bool deleted) {
    ClusterRunContext context;
    context.fat = fat.get();
    context.sectorsPerCluster = geometry.sectorsPerCluster;
    // Extents are counted from the data area: they must end inside it, not merely within the
    // volume's size counted from the data area start.
    context.totalSectors = DataSectors();
    context.clusterUse = &clusterUse;
    return fat::BuildClusterRunList(context, firstCluster, size, deleted);
}

// With an include list, a file whose name maps to no known type, or to an unlisted one, is left
// out; an exclude list removes only listed types; with neither list nothing is left out.
bool CFATTreeBuilder::TypeLeftOut(const IFileProperties& p) const {
    if (includeTypes == nullptr && excludeTypes == nullptr) return false;
    const RawTypeEntry* type = RawTypeTable::Get().FindByName(p.NameString());
    const auto listed = [&](const TypeList* list) {
        return type != nullptr && std::find(list->begin(), list->end(), type->code) != list->end();
    };
    if (includeTypes != nullptr && !listed(includeTypes)) return true;
    return excludeTypes != nullptr && listed(excludeTypes);
}

// The caller still has to append incoming to a parent. Since incoming now holds existing's
// children, BuildFolders, which walks only childless folders, does not walk it again when existing
// had been walked; otherwise the queued incoming is walked in its place. existing is freed only
// after its children are moved off.
void CFATTreeBuilder::ReplaceFolder(CFileNode* existing, CFileNode* incoming, std::uint32_t cluster) {
    if (CFileNode* oldParent = existing->GetParent()) oldParent->RemoveChild(existing);
    while (CFileNode* child = existing->GetFirstChild()) {
        existing->RemoveChild(child);
        incoming->AppendChild(child);
    }
    directoryMap[cluster] = incoming;
    workList.erase(std::remove(workList.begin(), workList.end(), existing), workList.end());
    FreeNode(existing);
    workList.push_back(incoming);
}

// Returns false only when the entry set yields no properties or parent is null; a file left out by
// type still counts as handled.
bool CFATTreeBuilder::AddEntrySet(Bytes entries, bool parentDeleted, std::uint32_t parentCluster, bool strict,
                                  CFileNode* parent) {
    std::unique_ptr<CFATFileProperties> props = PropertiesFromEntrySet(entries);
    if (!props || parent == nullptr) return false;
    if (parentDeleted) props->SetState(static_cast<std::uint8_t>(props->GetState() | kStateDeleted));
    props->SetParentCluster(parentCluster);
    const std::uint32_t cluster = props->GetFirstCluster();
    if (props->IsFolder()) {
        auto node = std::make_unique<CFileNode>(props.get());
        // From here node owns the properties; incomingProps is only a view of them.
        CFATFileProperties* incomingProps = props.release();
        const auto it = directoryMap.find(cluster);
        if (it == directoryMap.end()) {
            directoryMap[cluster] = node.get();
            workList.push_back(node.get());
            parent->AppendChild(node.release());
            return true;
        }
        CFileNode* existing = it->second;
        // A claim on a folder that holds this entry (directly or further up) would hang the
        // folder below itself: the existing folder stays.
        const int r = IsAncestorOrSelf(existing, parent) ? 0 : CompareDirectoryClaims(*existing->GetProperties(), *incomingProps);
        // The existing folder wins ties; freeing node frees the incoming properties with it.
        if (r >= 0) {
            FreeNode(node.release());
            return true;
        }
        // In a strict parse the existing node keeps its place and children but takes the incoming
        // properties, with the old parent cluster kept; node's properties are cleared first so
        // freeing node does not free them.
        if (strict) {
            incomingProps->SetParentCluster(Props(existing)->GetParentCluster());
            delete existing->GetProperties();
            existing->SetProperties(incomingProps);
            node->SetProperties(nullptr);
            FreeNode(node.release());
            return true;
        }
        // Otherwise the incoming node takes over existing's children, map slot and work-list
        // place.
        ReplaceFolder(existing, node.get(), cluster);
        parent->AppendChild(node.release());
        return true;
    }
    if (TypeLeftOut(*props)) return true;
    // No file is larger than the data area that holds it.
    const std::uint64_t dataBytes = DataSectors() * kSectorSize;
    // Example: a data area of 8000 sectors caps a claimed 100 MB size at 8000 x kSectorSize bytes.
    if (props->GetSize() > 0 && static_cast<std::uint64_t>(props->GetSize()) > dataBytes) props->SetSize(dataBytes);
    const bool deleted = (props->GetState() & kStateDeleted) != 0;
    // A size of 0 or below builds the run list for 0 bytes.
    props->SetDataRunList(BuildClusterRunList(cluster, props->GetSize() > 0 ? static_cast<std::uint64_t>(props->GetSize()) : 0, deleted));
    parent->AppendChild(new CFileNode(props.release()));
    return true;
}

// Returns the offset where parsing stopped: in strict mode the first invalid or out-of-range
// entry, -1 on a third dot entry, else the start of a long-name run still waiting for its short
// entry, or the buffer size. Example: a 4096-byte buffer ending in two long-name entries returns
// 4032, so the caller carries 64 bytes.
std::int64_t CFATTreeBuilder::ParseDirectoryBuffer(Bytes buffer, CFileNode* parent, bool strict, bool includeLive) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t pending = kNone;
    int dots = 0;
    const bool parentDeleted = IsDeleted(parent);
    const std::uint32_t parentCluster = FirstClusterOf(parent);
    for (std::size_t off = 0; support::InBounds(buffer.size(), off, entry::kSize); off += entry::kSize) {
        const Bytes e = buffer.subspan(off, entry::kSize);
        // An invalid entry also drops any long-name run collected so far.
        if (!IsValidEntry(e, false, checks)) {
            pending = kNone;
            if (strict) return static_cast<std::int64_t>(off);
            continue;
        }
        const std::uint8_t attributes = e[entry::kAttributes];
        // A run of long-name entries is remembered from its first entry so the whole set goes to
        // AddEntrySet.
        if (attributes == entry::kAttrLongName) {
            if (pending == kNone) pending = off;
            continue;
        }
        if (attributes == entry::kAttrVolumeLabel) {
            // Only non-strict parses set the label, and never from a deleted label entry.
            if (!strict && root != nullptr && e[0] != entry::kDeletedMark) root->SetLabel(ShortNameText(e, true));
            pending = kNone;
            continue;
        }
        if (e[0] == '.') {
            pending = kNone;
            // More than two dot entries means the bytes are not one folder; -1 ends the walk of
            // this chain.
            if (dots >= 2) return -1;
            ++dots;
            continue;
        }
        const std::size_t runStart = pending == kNone ? off : pending;
        pending = kNone;
        const bool folder = (attributes & entry::kAttrDirectory) != 0;
        // Live files are skipped unless includeLive is set or the parent is deleted; folders are
        // always kept so their contents can be searched.
        if (!includeLive && !parentDeleted && !folder && e[0] != entry::kDeletedMark) continue;
        const std::uint32_t cluster = EntryFirstCluster(e);
        // Example: 8 sectors per cluster and 8000 data sectors: cluster 2000 gives 15984 sectors,
        // beyond the data area, so the entry is skipped (strict parses stop there).
        if (cluster > 2 && std::uint64_t{cluster - 2} * geometry.sectorsPerCluster > DataSectors()) {
            if (strict) return static_cast<std::int64_t>(off);
            continue;
        }
        // An entry naming its own folder's cluster (cluster 0: only empty files, which stay).
        if (cluster != 0 && cluster == parentCluster) continue;
        // The set spans the first pending long-name entry through this short entry.
        if (!AddEntrySet(buffer.subspan(runStart, off + entry::kSize - runStart), parentDeleted, parentCluster,
                         strict, parent)) {
            LogA2("DisposeFileProperty fail.");
        }
    }
    // A pending run is reported so the caller can carry it into the next chunk.
    return static_cast<std::int64_t>(pending != kNone ? pending : buffer.size());
}

// Returns false on cancel, on reaching a cluster already walked, or when the first cluster's dot
// entries do not fit isRoot; true otherwise, even when reads fail.
bool CFATTreeBuilder::WalkDirectoryChain(CFileNode* folder, std::uint32_t firstCluster, bool isRoot,
                                         bool includeLive) {
    const std::uint32_t spc = std::max<std::uint32_t>(geometry.sectorsPerCluster, 1);
    // Example: 4 sectors per cluster merge up to 32 clusters per read; 256 sectors per cluster
    // read one cluster at a time into a buffer of 256 sectors plus the carry room.
    const std::uint32_t maxChunkClusters = std::max<std::uint32_t>(1, kChunkSectors / spc);
    std::vector<std::uint8_t> buffer(std::size_t{std::max(kChunkSectors, spc)} * kSectorSize + kMaxCarry);
    std::size_t carry = 0;
    std::uint32_t cluster = firstCluster;
    while (cluster != 0 && cluster < kEndOfChain) {
        // A chain that leaves the volume ends there (so every walk is bounded by the volume).
        if (!InVolume(cluster)) break;
        std::uint32_t last = cluster;
        std::uint32_t count = 1;
        std::uint32_t next = fat ? fat->GetNextCluster(last) : 0;
        // Consecutive clusters are merged into one read. Example: chain 10, 11, 12, 40 reads 10 ..
        // 12 together (count 3) and continues at 40.
        while (next == last + 1 && count < maxChunkClusters && InVolume(next)) {
            last = next;
            ++count;
            next = fat->GetNextCluster(last);
        }
        if (callback && Check(callback->Poll()) == kCancelled) return false;
        // Marked before the read, so that a loop through unreadable clusters ends as well.
        if (visitedClusters[cluster]) return false;
        for (std::uint32_t c = cluster; c <= last; ++c) visitedClusters[c] = true;
        const std::size_t chunkBytes = std::size_t{count} * spc * kSectorSize;
        // A failed read drops any carry, since the run it began cannot be completed across the
        // gap.
        if (!device->ReadSectors(buffer.data() + carry, geometry.ClusterToSector(cluster), std::uint64_t{count} * spc)) {
            carry = 0;
            cluster = next;
            continue;
        }
        const Bytes chunk(buffer.data() + carry, chunkBytes);
        // Only the first cluster is tested: the root must not begin with "." and "..", any other
        // folder must; a mismatch adds nothing from this chain.
        if (cluster == firstCluster) {
            const bool dots = IsDotEntry(chunk.subspan(0, 32)) && IsDotDotEntry(chunk.subspan(32, 32));
            if (dots == isRoot) return false;
        }
        const std::size_t length = carry + chunkBytes;
        const std::int64_t result = ParseDirectoryBuffer(Bytes(buffer.data(), length), folder, false, includeLive);
        if (result < 0) return true;
        // Example: result 4032 of length 4096 leaves a 64-byte tail that moves to the buffer's
        // front; a tail of 0 or above kMaxCarry is dropped.
        const std::size_t tail = length - static_cast<std::size_t>(result);
        if (tail >= 1 && tail <= kMaxCarry) {
            std::memmove(buffer.data(), buffer.data() + result, tail);
            carry = tail;
        } else {
            carry = 0;
        }
        cluster = next;
    }
    // The chain stopped on a free or out-of-volume cluster past its first: e.g. a deleted folder
    // at cluster 50 whose FAT entry now reads 0 ends with cluster 0, which is not 50, so free
    // clusters may still hold its entries.
    if (cluster != firstCluster && cluster < kEndOfChain) folderCutShort = true;
    return true;
}

// FAT32 roots are cluster chains; FAT12 and FAT16 roots are a fixed area after the FATs. True once
// that area was read, whatever the parse found.
bool CFATTreeBuilder::ReadRootDirectory(bool includeLive) {
    if (root == nullptr) return false;
    if (geometry.fatType == kFsFat32) return WalkDirectoryChain(root, geometry.rootCluster, true, includeLive);
    if (geometry.rootDirectorySectors == 0) return false;
    std::vector<std::uint8_t> bytes(std::size_t{geometry.rootDirectorySectors} * kSectorSize);
    if (!device->ReadSectors(bytes.data(), geometry.rootDirectoryStart, geometry.rootDirectorySectors)) return false;
    ParseDirectoryBuffer(bytes, root, false, includeLive);
    return true;
}

// Breadth first over workList; folders that already have children are not walked again. Progress
// example: 3 done with 1 queued gives 75; reported starts at 1 so the first report lies above the
// caller's 1.
bool CFATTreeBuilder::BuildFolders(bool includeLive) {
    std::uint64_t processed = 0;
    std::uint64_t reported = 1;
    while (!workList.empty()) {
        CFileNode* node = workList.front();
        workList.pop_front();
        if (node->GetFirstChild() == nullptr) WalkDirectoryChain(node, FirstClusterOf(node), false, includeLive);
        if (Cancelled()) return false;
        ++processed;
        const std::uint64_t position = processed * 100 / (processed + workList.size());
        if (position > reported) {
            reported = position;
            if (callback && Check(callback->SetPosition(position)) == kCancelled) return false;
        }
    }
    return true;
}

// Created on first need and appended to the root once; null without a root.
CFileNode* CFATTreeBuilder::LostFolder() {
    if (lostFolder == nullptr && root != nullptr) {
        lostFolder = MakeLostDirNode();
        root->AppendChild(lostFolder);
    }
    return lostFolder;
}

// Only a sector that is the first of its own cluster is walked. Example: data area at 1000, 8
// sectors per cluster: sector 1080 is offset 80, cluster 12, so own must be 12.
bool CFATTreeBuilder::WalkFoundFolders(const DirectorySectorMap& sectors, std::uint64_t first, std::uint64_t end) {
    const std::uint32_t spc = std::max<std::uint32_t>(geometry.sectorsPerCluster, 1);
    for (auto it = sectors.lower_bound(first); it != sectors.end() && it->first < end; ++it) {
        if (callback) callback->Advance(1);
        const auto [own, parent] = it->second;
        if (own == kNoCluster) continue;
        const std::uint64_t offset = it->first - geometry.dataAreaStart;
        if (offset % spc != 0 || offset / spc + 2 != own || !InVolume(own)) continue;
        CFileNode* folder = nullptr;
        // A folder already known by cluster is reused; otherwise a new DIRn without a parent is
        // filed, to be hung by HangOrphans.
        if (const auto known = directoryMap.find(own); known != directoryMap.end()) {
            folder = known->second;
        } else {
            folder = MakeFoundDirectoryNode((*folderNumbers)++, own, parent);
            directoryMap[own] = folder;
        }
        WalkDirectoryChain(folder, own, false, true);
        // Folders are read only through the first sectors the scan saw.
        workList.clear();
        if (Cancelled()) return false;
    }
    return true;
}

// Folders without a parent go under the folder of their parent cluster, or into the lost folder
// when that folder is unknown or lies below them; folders whose parent cluster is unknown stay
// unhung. Returns the lost folder, creating it when a root exists.
CFileNode* CFATTreeBuilder::HangOrphans() {
    if (root == nullptr) return nullptr;
    for (const auto& [cluster, node] : directoryMap) {
        if (node == root || node->GetParent() != nullptr) continue;
        if (callback) callback->Advance(1);
        const std::uint32_t parentCluster = Props(node)->GetParentCluster();
        if (parentCluster == CFATFileProperties::kUnknownCluster) continue;
        const auto parent = directoryMap.find(parentCluster);
        // A parent below the folder itself (two folders naming each other) would cut both off.
        if (parent != directoryMap.end() && !IsAncestorOrSelf(node, parent->second)) {
            parent->second->AppendChild(node);
        } else {
            LostFolder()->AppendChild(node);
        }
    }
    return LostFolder();
}

// A strict parse stops at the first invalid entry, so only the leading run of sound entries of a
// cluster becomes the new DIRn's contents.
void CFATTreeBuilder::AddMiddle(Bytes cluster, CFileNode* lost) {
    CFileNode* middle = MakeFoundDirectoryNode((*folderNumbers)++, kNoCluster, kNoCluster);
    lost->AppendChild(middle);
    ParseDirectoryBuffer(cluster, middle, true, true);
}

// Reads scanned sectors that belong to no known folder start (kNoCluster) as folder middles, one
// cluster each, skipping clusters already walked.
bool CFATTreeBuilder::ReadFolderMiddles(const DirectorySectorMap& sectors, std::uint64_t first, std::uint64_t end,
                                        CFileNode* lost) {
    if (lost == nullptr) return true;
    const std::uint32_t spc = std::max<std::uint32_t>(geometry.sectorsPerCluster, 1);
    std::vector<std::uint8_t> bytes(std::size_t{spc} * kSectorSize);
    for (auto it = sectors.lower_bound(first); it != sectors.end() && it->first < end; ++it) {
        if (it->second.first != kNoCluster) continue;
        const std::uint64_t offset = it->first - geometry.dataAreaStart;
        // offset / spc above 0xFFFFFFFD would wrap when 2 is added: 0xFFFFFFFE + 2 becomes 0.
        if (offset % spc != 0 || offset / spc > 0xFFFFFFFD) continue;
        const auto cluster = static_cast<std::uint32_t>(offset / spc + 2);
        if (!InVolume(cluster) || visitedClusters[cluster]) continue;
        if (callback && Check(callback->Poll()) == kCancelled) return false;
        visitedClusters[cluster] = true;
        if (!device->ReadSectors(bytes.data(), it->first, spc)) continue;
        AddMiddle(bytes, lost);
        // Folders named in the middle are kept as entries only; they are not walked here.
        workList.clear();
    }
    return true;
}

// Returns true when there is nothing to read; false only on cancel.
bool CFATTreeBuilder::ReadFreeFolderMiddles(bool includeLive) {
    if (root == nullptr || fat == nullptr || (fat->First() == nullptr && fat->Second() == nullptr)) return true;
    // Only a folder whose chain was cut short can have entries in free clusters: without one,
    // the free space is not read (it may be most of a large card).
    if (!folderCutShort) return true;
    const std::uint32_t spc = std::max<std::uint32_t>(geometry.sectorsPerCluster, 1);
    // A cluster holds folder data only when its first sector is directory entries. Clusters of
    // up to 4 KiB are read whole, a run of them at a time (one large read costs less than one
    // read per cluster); of larger clusters only the first sector is read, and the rest of the
    // cluster only when that sector looks like entries.
    const bool firstSectorsOnly = spc >= kFirstSectorReadClusterSectors;
    const std::uint32_t perRead = firstSectorsOnly ? 1 : std::max<std::uint32_t>(1, kChunkSectors / spc);
    std::vector<std::uint8_t> buffer(std::size_t{perRead} * spc * kSectorSize);
    const std::uint64_t lastCluster = clusterCount + 1;
    const auto looksLikeEntries = [&](Bytes firstSector) {
        // A first byte of 0 marks an unused entry, so such a sector is not taken as folder data.
        return firstSector[0] != 0 && ClassifyDirectorySector(firstSector, checks).kind == 1;
    };
    for (std::uint64_t c = 2; c <= lastCluster;) {
        // A run of free clusters no folder reached, up to one read.
        const auto isCandidate = [&](std::uint64_t k) {
            // Free in the FAT (entry 0) and not yet read by any walk.
            return !visitedClusters[k] && fat->GetNextCluster(static_cast<std::uint32_t>(k)) == 0;
        };
        if (!isCandidate(c)) {
            ++c;
            continue;
        }
        std::uint32_t count = 1;
        while (count < perRead && c + count <= lastCluster && isCandidate(c + count)) ++count;
        if (callback && Check(callback->Poll()) == kCancelled) return false;
        const auto first = static_cast<std::uint32_t>(c);
        c += count;
        // Example: 16 sectors per cluster reads sector 1 of the cluster, and only when it looks
        // like entries the other 15.
        if (firstSectorsOnly) {
            const std::uint64_t sector = geometry.ClusterToSector(first);
            if (!device->ReadSectors(buffer.data(), sector, 1) || !looksLikeEntries(Bytes(buffer.data(), kSectorSize)) ||
                !device->ReadSectors(buffer.data() + kSectorSize, sector + 1, spc - 1)) {
                continue;
            }
            visitedClusters[first] = true;
            AddMiddle(Bytes(buffer.data(), std::size_t{spc} * kSectorSize), LostFolder());
            continue;
        }
        // One read covers the whole run; each cluster is then tested by its first sector alone.
        if (!device->ReadSectors(buffer.data(), geometry.ClusterToSector(first), std::uint64_t{count} * spc)) continue;
        for (std::uint32_t i = 0; i < count; ++i) {
            const Bytes cluster(buffer.data() + std::size_t{i} * spc * kSectorSize, std::size_t{spc} * kSectorSize);
            if (!looksLikeEntries(cluster.subspan(0, kSectorSize))) continue;
            visitedClusters[first + i] = true;
            AddMiddle(cluster, LostFolder());
        }
    }
    // The folders named in those clusters.
    return BuildFolders(includeLive);
}

// Breadth first from the root; progress advances only after the first five folders, and cancel is
// polled after each folder.
bool CFATTreeBuilder::MergeAllFoundDirectories() {
    if (root == nullptr) return true;
    std::deque<CFileNode*> folders{root};
    std::uint64_t processed = 0;
    std::uint64_t reported = 0;
    while (!folders.empty()) {
        CFileNode* folder = folders.front();
        folders.pop_front();
        MergeFoundDirectories(folder);
        for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
            if (c->IsFolder()) folders.push_back(c);
        }
        ++processed;
        if (processed > 5) {
            const std::uint64_t position = processed * 100 / (processed + folders.size());
            if (position > reported) {
                reported = position;
                if (callback) callback->Advance(1);
            }
        }
        if (callback && Check(callback->Poll()) == kCancelled) return false;
    }
    return true;
}

// The maps are cleared first since pruning frees nodes they point at.
void CFATTreeBuilder::PruneTree() {
    directoryMap.clear();
    workList.clear();
    fat::PruneTree(root);
}

// Removes deleted, childless folders other than the root, and of two adjacent duplicate files
// drops the earlier one. A folder is tested when it is taken from the queue, after its parent was
// handled, so a parent emptied this way stays.
void PruneTree(CFileNode* root) {
    if (root == nullptr) return;
    std::deque<CFileNode*> folders{root};
    while (!folders.empty()) {
        CFileNode* folder = folders.front();
        folders.pop_front();
        if (folder != root && IsDeleted(folder) && folder->GetFirstChild() == nullptr) {
            folder->GetParent()->RemoveChild(folder);
            FreeNode(folder);
            continue;
        }
        CFileNode* previous = nullptr;
        for (CFileNode* current = folder->GetFirstChild(); current != nullptr;) {
            // The next sibling is taken before any removal so the walk survives it.
            CFileNode* following = current->GetNextSibling();
            if (previous != nullptr && IsDuplicateOf(*previous->GetProperties(), *current->GetProperties())) {
                folder->RemoveChild(previous);
                FreeNode(previous);
            }
            if (current->IsFolder()) folders.push_back(current);
            previous = current;
            current = following;
        }
    }
}

// lostFolder needs no free of its own: it hangs below the root and goes with the tree.
void CFATTreeBuilder::DisposeTree() {
    lostFolder = nullptr;
    // Folders not yet hung anywhere (a build cancelled before its orphans were placed).
    for (const auto& [cluster, node] : directoryMap) {
        if (node != root && node->GetParent() == nullptr) FreeNode(node);
    }
    directoryMap.clear();
    workList.clear();
    if (root != nullptr) FreeTree(root, true);
    root = nullptr;
}

// The caller owns the returned root; the builder keeps no pointers into it.
CFileSystemNode* CFATTreeBuilder::TakeRoot() {
    lostFolder = nullptr;
    directoryMap.clear();
    workList.clear();
    CFileSystemNode* out = root;
    root = nullptr;
    return out;
}

// Negative lets incoming replace existing. A found folder loses to any other claim and ties with
// another found one; a live existing folder always stays; a deleted existing folder beats a found
// one, loses to a live one, and against another deleted one the later modification time wins.
// Example: existing deleted at time 100, incoming deleted at 200 gives -1.
int CompareDirectoryClaims(const IFileProperties& existing, const IFileProperties& incoming) {
    const bool existingFound = (existing.GetState() & kStateLost) != 0;
    const bool incomingFound = (incoming.GetState() & kStateLost) != 0;
    if (existingFound) return incomingFound ? 0 : -1;
    if ((existing.GetState() & kStateDeleted) == 0) return 0;
    if (incomingFound) return 1;
    if ((incoming.GetState() & kStateDeleted) == 0) return -1;
    const std::uint64_t a = existing.GetModificationTime();
    const std::uint64_t b = incoming.GetModificationTime();
    return a < b ? -1 : a > b ? 1 : 0;
}

// Within one folder, pairs each deleted empty subfolder with a found folder whose first cluster
// has the same low 16 bits, and swaps their properties so the found folder's contents appear under
// the deleted entry's name. Example: deleted entry cluster 0x0034 matches a found folder at
// 0x00120034, and the entry's cluster becomes 0x00120034. Each found folder is used at most once.
void MergeFoundDirectories(CFileNode* folder) {
    if (folder == nullptr) return;
    std::vector<CFileNode*> found;
    std::vector<CFileNode*> emptied;
    for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
        if (!c->IsFolder()) continue;
        const std::uint16_t state = c->GetProperties()->GetState();
        if ((state & kStateLost) != 0) {
            found.push_back(c);
        } else if ((state & kStateDeleted) != 0 && c->GetFirstChild() == nullptr) {
            emptied.push_back(c);
        }
    }
    for (CFileNode* b : emptied) {
        const std::uint32_t lost = FirstClusterOf(b);
        const auto match = std::find_if(found.begin(), found.end(),
                                        [&](CFileNode* a) { return (FirstClusterOf(a) & 0xFFFF) == lost; });
        if (match == found.end()) continue;
        CFileNode* a = *match;
        IFileProperties* deletedProps = b->GetProperties();
        IFileProperties* foundProps = a->GetProperties();
        Props(b)->SetFirstCluster(FirstClusterOf(a));
        a->SetProperties(deletedProps);
        b->SetProperties(foundProps);
        found.erase(match);
    }
}

// Example: number 7 gives the name DIR7.
CFileNode* MakeFoundDirectoryNode(std::uint32_t number, std::uint32_t self, std::uint32_t parent) {
    const std::string name = "DIR" + std::to_string(number);
    return new CFileNode(FolderProperties(support::Utf8ToUtf16(name), kStateFoundFolder, self, parent).release());
}

CFileNode* MakeLostDirNode() {
    return new CFileNode(FolderProperties(LoadTextW(kStrLostDir), kStateLostFolder, CFATFileProperties::kUnknownCluster,
                                          CFATFileProperties::kUnknownCluster)
                             .release());
}

// Rejects a type above FAT32 and volumes smaller than their FATs (2 FATs of 1000 sectors in 1500
// sectors fail); then one of the two FAT copies must begin like a FAT.
bool IsUsableBootSector(IStorageDev* device, Bytes sector, std::uint64_t volumeStart) {
    const CFATBootSector boot(sector);
    if (boot.FatType() > kFsFat32) return false;
    if (boot.TotalSectors() < std::uint64_t{boot.SectorsPerFat()} * boot.NumberOfFats()) return false;
    const FatGeometry g = GeometryOf(boot, volumeStart);
    std::vector<std::uint8_t> fatSector(kSectorSize);
    for (const std::uint64_t at : {g.firstFat, g.secondFat}) {
        if (device->ReadSectors(fatSector.data(), at, 1) && IsFATStartSector(fatSector)) return true;
    }
    return false;
}

namespace {

// Returns 0 when there is no callback.
std::int32_t Stage(IDIRBuildCallback* callback, std::int32_t text, std::uint64_t total) {
    return callback ? callback->BeginStage(callback->LoadText(text), total) : 0;
}

// The first boot sector the candidate's flags allow that passes the check.
std::optional<std::vector<std::uint8_t>> FindBootSector(IDIRBuildCallback* callback,
                                                        const CFATSearchedPartitionInfo& candidate,
                                                        IStorageDev* device) {
    // Tries the sector at the start when the flags show a boot sector, then the FAT32 backup copy
    // when flagged; each try advances the stage by 30 either way.
    std::vector<std::uint8_t> sector(kSectorSize);
    const std::uint64_t start = candidate.startSector;
    bool found = (candidate.evidenceFlags & evidence::kAnyBoot) != 0 && device->ReadSectors(sector.data(), start, 1) &&
                 IsUsableBootSector(device, sector, start);
    if (callback) callback->Advance(30);
    if (!found && (candidate.evidenceFlags & evidence::kFat32Backup) != 0) {
        const auto backup = FindBackupBootSector(device, start);
        found = backup && device->ReadSectors(sector.data(), *backup, 1) && IsUsableBootSector(device, sector, start);
        if (found) LogA2("FAT: boot sector at %llu unusable, backup used", static_cast<unsigned long long>(start));
    }
    if (callback) callback->Advance(30);
    if (!found) return std::nullopt;
    return sector;
}

}  // namespace

// Returns null with no device, no usable boot sector, on cancel, or when the build did not
// complete; otherwise the caller owns the returned root.
CFileSystemNode* BuildExistingVolumeTreeNow(IDIRBuildCallback* callback, const CFATSearchedPartitionInfo& candidate,
                                            IStorageDev* device, bool includeLive, const TypeList* includeTypes,
                                            const TypeList* excludeTypes, const FoundVolumeOptions* found) {
    if (device == nullptr) return nullptr;
    Stage(callback, kStrReadingPartitionInfo, 100);
    const auto sector = FindBootSector(callback, candidate, device);
    if (!sector) {
        if (callback) callback->EndStage();
        return nullptr;
    }
    const CFATBootSector boot(*sector);
    const FatGeometry geometry = GeometryOf(boot, candidate.startSector);
    CFATTreeBuilder builder(device, callback);
    // The FAT is read only as far as the volume's clusters need it.
    const std::uint64_t entries = geometry.DataClusters(device->GetSectorCount()) + 2;
    builder.SetFat(CreateTwoFATTable(device, geometry.firstFat, geometry.fatType, geometry.sectorsPerFat,
                                     (candidate.evidenceFlags & evidence::kFirstFatUsable) != 0,
                                     (candidate.evidenceFlags & evidence::kSecondFatUsable) != 0, entries,
                                     callback));
    if (callback && callback->EndStage() == kCancelled) return nullptr;
    builder.SetGeometry(geometry);
    builder.SetTypeLists(includeTypes, excludeTypes);
    if (found != nullptr) {
        builder.SetEntryChecks(found->checks);
        builder.ShareFolderNumbers(found->folderNumbers);
    }
    Stage(callback, kStrBuildingFatTree, 100);
    builder.MakeVolumeRoot(found != nullptr ? found->index : 0);
    if (callback && callback->SetPosition(1) == kCancelled) return nullptr;
    builder.ReadRootDirectory(includeLive);
    // Then the entries of deleted folders past their first cluster: folder data in free clusters.
    const bool completed = !builder.Cancelled() && builder.BuildFolders(includeLive) &&
                           builder.ReadFreeFolderMiddles(includeLive);
    // The FAT is not needed for pruning, so it is freed before.
    builder.ReleaseFat();
    if (!completed || (callback && callback->EndStage() == kCancelled)) return nullptr;
    builder.PruneTree();
    CFileSystemNode* root = builder.TakeRoot();
    // finish receives the tree, the geometry and the cluster-use bitmap the run lists filled.
    if (root != nullptr && found != nullptr && found->finish) found->finish(root, geometry, builder.ClusterUseBitmap());
    return root;
}

// The geometry is built from the candidate alone, taking two FATs back to back; for FAT12 and
// FAT16 the root area follows the second FAT. Root entries are read only when a boot sector gave
// the root, and always with live files.
CFileSystemNode* BuildScannedVolumeTreeNow(IDIRBuildCallback* callback, const CFATSearchedPartitionInfo& candidate,
                                           IStorageDev* device, const DirectorySectorMap& sectors,
                                           const FoundVolumeOptions& found) {
    if (device == nullptr || candidate.sectorsPerCluster <= 0 || candidate.fsType < kFsFat12 ||
        candidate.fsType > kFsFat32) {
        return nullptr;
    }
    Stage(callback, kStrReadingFatParameters, 100);
    FatGeometry g;
    g.fatType = candidate.fsType;
    g.volumeStart = candidate.startSector;
    g.sectorsPerCluster = static_cast<std::uint32_t>(candidate.sectorsPerCluster);
    g.reservedSectors = candidate.reservedSectors;
    g.numberOfFats = 2;
    g.sectorsPerFat = candidate.sectorsPerFat;
    g.firstFat = g.volumeStart + g.reservedSectors;
    g.secondFat = g.firstFat + g.sectorsPerFat;
    g.dataAreaStart = candidate.firstSector;
    g.totalSectors = candidate.sectorCount;
    // The root folder is known only from a boot sector.
    const bool rootPresent = (candidate.evidenceFlags & (evidence::kAnyBoot | evidence::kFat32Backup)) != 0;
    if (g.fatType == kFsFat32) {
        g.rootCluster = rootPresent ? candidate.rootSectorsOrCluster : 0;
    } else {
        g.rootDirectoryStart = g.secondFat + g.sectorsPerFat;
        g.rootDirectorySectors = rootPresent ? candidate.rootSectorsOrCluster : 0;
    }
    CFATTreeBuilder builder(device, callback);
    const std::uint64_t entries = g.DataClusters(device->GetSectorCount()) + 2;
    builder.SetFat(CreateTwoFATTable(device, g.firstFat, g.fatType, g.sectorsPerFat,
                                     (candidate.evidenceFlags & evidence::kFirstFatUsable) != 0,
                                     (candidate.evidenceFlags & evidence::kSecondFatUsable) != 0, entries, callback));
    if (callback) callback->Advance(55);
    builder.SetGeometry(g);
    builder.SetEntryChecks(found.checks);
    builder.ShareFolderNumbers(found.folderNumbers);
    builder.MakeVolumeRoot(found.index);
    if (rootPresent) builder.ReadRootDirectory(true);

    const std::uint64_t first = g.dataAreaStart;
    // End is taken from the capped size, so no sector past the device is walked.
    const std::uint64_t end = g.volumeStart + builder.Geometry().totalSectors;
    std::uint64_t count = 0;
    // Counted here because WalkFoundFolders advances the stage by one for each of these sectors.
    for (auto it = sectors.lower_bound(first); it != sectors.end() && it->first < end; ++it) ++count;
    if (callback) callback->EndStage();
    Stage(callback, kStrBuildingFilesToDirectory, count);
    bool completed = !builder.Cancelled() && builder.WalkFoundFolders(sectors, first, end);
    if (completed) {
        CFileNode* lost = builder.HangOrphans();
        // HangOrphans runs first so that lost, the folder for middles, already exists.
        completed = builder.ReadFolderMiddles(sectors, first, end, lost) && builder.MergeAllFoundDirectories();
    }
    if (callback && callback->EndStage() == kCancelled) completed = false;
    builder.ReleaseFat();
    if (!completed) return nullptr;
    builder.PruneTree();
    CFileSystemNode* root = builder.TakeRoot();
    if (root != nullptr && found.finish) found.finish(root, builder.Geometry(), builder.ClusterUseBitmap());
    return root;
}

// Runs the build on a worker through RunOnWorker with the given pump; the lambda captures the
// arguments by reference.
CFileSystemNode* BuildScannedVolumeTree(IDIRBuildCallback* callback, const CFATSearchedPartitionInfo& candidate,
                                        IStorageDev* device, const DirectorySectorMap& sectors,
                                        const FoundVolumeOptions& found, const EventPump& pump) {
    return RunOnWorker([&]() -> CFileSystemNode* { return BuildScannedVolumeTreeNow(callback, candidate, device, sectors, found); },
                       pump);
}

// Same as above for a volume with a boot sector; found may be null.
CFileSystemNode* BuildExistingVolumeTree(IDIRBuildCallback* callback, const CFATSearchedPartitionInfo& candidate,
                                         IStorageDev* device, bool includeLive, const TypeList* includeTypes,
                                         const TypeList* excludeTypes, const EventPump& pump,
                                         const FoundVolumeOptions* found) {
    return RunOnWorker(
        [&]() -> CFileSystemNode* {
            return BuildExistingVolumeTreeNow(callback, candidate, device, includeLive, includeTypes, excludeTypes,
                                              found);
        },
        pump);
}

}  // namespace fat
