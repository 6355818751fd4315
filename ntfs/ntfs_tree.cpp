#include "ntfs/ntfs_tree.h"

#include <algorithm>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "model/build_callback.h"
#include "model/volume_tree.h"
#include "support/string_table.h"

namespace ntfs {

namespace {

constexpr std::int64_t kRootFolder = 5;
constexpr std::int64_t kLastReservedRecord = 24;  // records 0..24 never adopt lost files

std::int32_t Poll(IDIRBuildCallback* progress) { return progress ? progress->Poll() : 0; }
std::int32_t Advance(IDIRBuildCallback* progress) { return progress ? progress->Advance(1) : 0; }

// Whether a file that names (number, parentSequence) as its parent belongs in folder.
// Sequence 0 on either side means "not recorded". A record's sequence is raised when it is
// freed, so a deleted folder matches the files made while it was in use.
bool SequenceMatches(const CCommonFileRecordInfo& child, const CCommonFileRecordInfo* folder) {
    if (folder == nullptr || child.parentSequence == 0 || folder->sequence == 0) return true;
    if (child.parentSequence == folder->sequence) return true;
    return !folder->inUse && static_cast<std::uint16_t>(child.parentSequence + 1) == folder->sequence;
}

CFileNode* MakeNode(CCommonFileRecordInfo* entry) {
    auto* node = new CFileNode(entry->properties.release());
    node->SetLink(entry);
    return node;
}

CCommonFileRecordInfo* EntryOf(const CFileNode* node) {
    return static_cast<CCommonFileRecordInfo*>(node->GetLink());
}

// Whether a record's node may hold other nodes: its header and the name it shows must both say
// folder. A damaged record whose header says folder but whose name says file would otherwise
// hide its children under a file, where nothing that walks folders (saving, listing, pruning
// empty files) finds them; they go to the lost files instead.
bool HoldsChildren(const CFileNode* node) {
    return EntryOf(node)->isDirectory != 0 && node->IsFolder();
}

std::int64_t FolderKey(const CCommonFileRecordInfo& entry, const RecordGroup& group,
                       const ntfs::MftGeometry& geometry) {
    if (entry.recordNumber >= 0) return entry.recordNumber;
    return ntfs::RecordNumberAt(group.mft.runs, geometry, entry.recordSector);
}

// The entries still waiting for their folder, sorted by the parent they name (entries that
// name the same parent keep their record order). An adopted entry leaves a null behind.
class WaitingEntries {
public:
    explicit WaitingEntries(const std::vector<std::unique_ptr<CCommonFileRecordInfo>>& entries) {
        items.reserve(entries.size());
        for (const auto& e : entries) items.emplace_back(e->parentNumber, e.get());
        std::stable_sort(items.begin(), items.end(),
                         [](const Item& a, const Item& b) { return a.first < b.first; });
    }
    // The entries that name key, in record order.
    std::span<std::pair<std::int64_t, CCommonFileRecordInfo*>> Naming(std::int64_t key) {
        const auto less = [](const Item& a, std::int64_t k) { return a.first < k; };
        const auto first = std::lower_bound(items.begin(), items.end(), key, less);
        auto last = first;
        while (last != items.end() && last->first == key) ++last;
        return {first, last};
    }
    std::vector<std::pair<std::int64_t, CCommonFileRecordInfo*>>& All() { return items; }

private:
    using Item = std::pair<std::int64_t, CCommonFileRecordInfo*>;
    std::vector<Item> items;
};

// Attaches the entries waiting for folder (key) at the front of its children. False on cancel.
bool AdoptChildren(WaitingEntries& waiting, std::int64_t key, CFileNode* folder,
                   const CCommonFileRecordInfo* folderEntry, std::deque<CFileNode*>& queue,
                   IDIRBuildCallback* progress) {
    for (auto& [parent, e] : waiting.Naming(key)) {
        if (e == nullptr) continue;  // adopted already
        if (!SequenceMatches(*e, folderEntry)) continue;  // named an earlier use of this record: stays for the lost files
        if (e->properties) {
            CFileNode* node = MakeNode(e);
            folder->AddChild(node);
            if (HoldsChildren(node)) queue.push_back(node);
            if (Advance(progress) == kCancelled) return false;
        }
        e = nullptr;
        if (Poll(progress) == kCancelled) return false;
    }
    return true;
}

// Nodes for the lost entries, keyed by the parent they name; parentless ones are freed with
// their subtrees when the builder leaves early (all found before any is freed: a freed
// subtree holds other nodes of the map).
class LostNodes {
public:
    ~LostNodes() {
        std::vector<CFileNode*> tops;
        for (auto& [key, node] : nodes) {
            if (node->GetParent() == nullptr) tops.push_back(node);
        }
        for (CFileNode* node : tops) FreeTree(node, true);
    }
    std::multimap<std::int64_t, CFileNode*> nodes;
};

std::u16string GroupName(int number) {
    return support::Utf8ToUtf16("#Dir" + std::to_string(number));
}

}  // namespace

namespace {

// The entry of a base record whose first two $FILE_NAME attributes findName(i) gives.
template <typename FindName>
std::unique_ptr<CCommonFileRecordInfo> MakeEntry(ntfs::Bytes record, std::uint64_t sector, FindName&& findName) {
    auto e = std::make_unique<CCommonFileRecordInfo>();
    const std::uint16_t flags = ntfs::RecordFlags(record);
    e->isDirectory = (flags & ntfs::rec::kDirectory) != 0 ? 1 : 0;
    e->inUse = (flags & ntfs::rec::kInUse) != 0;
    e->sequence = ntfs::RecordSequence(record);
    e->recordSector = sector;
    e->recordNumber = ntfs::HeaderRecordNumber(record);
    std::optional<ntfs::FileNameFields> names[2];
    for (std::size_t i = 0; i < 2; ++i) {
        if (const auto a = findName(i)) names[i] = ntfs::ReadFileNameFields(a->bytes);
    }
    for (const std::size_t i : {std::size_t{1}, std::size_t{0}}) {
        if (names[i] && ntfs::ReferenceNumber(names[i]->parentReference) >= kRootFolder) {
            e->parentNumber = ntfs::ReferenceNumber(names[i]->parentReference);
            e->parentSequence = ntfs::ReferenceSequence(names[i]->parentReference);
            break;
        }
    }
    return e;
}

}  // namespace

std::unique_ptr<CCommonFileRecordInfo> ParseRecordEntry(ntfs::Bytes record, std::uint64_t sector) {
    return MakeEntry(record, sector, [&](std::size_t i) { return ntfs::FindAttribute(record, ntfs::attr::kFileName, i); });
}

std::unique_ptr<CCommonFileRecordInfo> ParseRecordEntry(const ntfs::RecordObject& record, std::uint64_t sector) {
    return MakeEntry(record.Base(), sector,
                     [&](std::size_t i) { return record.FindBaseAttribute(ntfs::attr::kFileName, i); });
}

bool BuildDirectoryTree(RecordGroup& group, const ntfs::MftGeometry& geometry,
                        IDIRBuildCallback* progress, bool fromRoot) {
    if (Poll(progress) == kCancelled) return false;
    WaitingEntries waiting(group.entries);

    // Breadth-first from the root folder.
    std::deque<CFileNode*> queue;
    if (fromRoot && !AdoptChildren(waiting, kRootFolder, group.holder.get(), nullptr, queue, progress)) {
        return false;
    }
    while (!queue.empty()) {
        CFileNode* folder = queue.front();
        queue.pop_front();
        if (Poll(progress) == kCancelled) return false;
        const CCommonFileRecordInfo* entry = EntryOf(folder);
        const std::int64_t key = FolderKey(*entry, group, geometry);
        if (key < 0) continue;
        if (!AdoptChildren(waiting, key, folder, entry, queue, progress)) return false;
    }

    // Lost files.
    if (Poll(progress) == kCancelled) return false;
    LostNodes lost;
    for (auto& [key, e] : waiting.All()) {
        if (e != nullptr && e->properties) lost.nodes.emplace(key, MakeNode(e));
    }
    for (auto& [key, folder] : lost.nodes) {
        const CCommonFileRecordInfo* folderEntry = EntryOf(folder);
        const std::int64_t k = folderEntry->recordNumber;
        if (!HoldsChildren(folder) || k <= kLastReservedRecord) continue;
        auto [it, end] = lost.nodes.equal_range(k);
        for (; it != end; ++it) {
            CFileNode* x = it->second;
            if (x->GetParent() == nullptr && x != folder && !IsAncestorOrSelf(x, folder) &&
                SequenceMatches(*EntryOf(x), folderEntry)) {
                folder->AddChild(x);
            }
        }
        if (Advance(progress) == kCancelled) return false;
    }
    for (auto it = lost.nodes.begin(); it != lost.nodes.end();) {
        it = it->second->GetParent() != nullptr ? lost.nodes.erase(it) : std::next(it);
    }
    if (lost.nodes.empty()) return true;

    auto lostFolder = MakeNtfsFolderProperties(LoadTextW(kStrLostFiles), kStateLost);
    TreePtr lostNode(new CFileNode(lostFolder.release()));
    CFileNode* currentGroup = nullptr;
    std::int64_t currentKey = 0;
    int groups = 0;
    for (auto& [key, node] : lost.nodes) {
        if (HoldsChildren(node)) {
            lostNode->AppendChild(node);
            continue;
        }
        if (currentGroup == nullptr || key != currentKey) {
            currentGroup = new CFileNode(MakeNtfsFolderProperties(GroupName(++groups), kStateGroup).release());
            lostNode->AppendChild(currentGroup);
            currentKey = key;
        }
        currentGroup->AppendChild(node);
    }
    group.holder->AppendChild(lostNode.release());
    return true;
}

CFileSystemNode* MakeVolumeRoot(std::uint64_t firstSector, std::int32_t sectorsPerCluster,
                                std::int32_t index, const std::optional<std::u16string>& label) {
    auto props = MakeNtfsFolderProperties(support::Utf8ToUtf16(std::to_string(index + 1) + " NTFS"), 0);
    const bool keepLabel = label && label->size() <= 64;
    return ::MakeVolumeRoot(std::move(props), firstSector, sectorsPerCluster, kFsNtfs,
                            keepLabel ? std::u16string_view(*label) : std::u16string_view());
}

CNtfsClusterUse::CNtfsClusterUse(std::uint64_t firstSector, std::uint8_t sectorsPerCluster,
                                 std::uint64_t clusterCount)
    : bits(static_cast<std::size_t>(std::min(clusterCount, kMaxClusterUseBits)), false),
      map(&bits, firstSector, sectorsPerCluster, clusterCount) {}

std::unique_ptr<CNtfsClusterUse> BuildClusterUseMap(CFileSystemNode* root, std::uint64_t clusterCount) {
    if (root == nullptr) return nullptr;
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    root->GetVolumeLocation(first, perCluster);
    if (perCluster <= 0 || perCluster > 128) return nullptr;
    const auto p = static_cast<std::uint64_t>(perCluster);
    auto use = std::make_unique<CNtfsClusterUse>(first, static_cast<std::uint8_t>(perCluster), clusterCount);
    const std::uint64_t limit = use->Bits().size();
    // The cluster of a record's sector, and the next one when a record spans two clusters.
    auto markRecord = [&](std::uint64_t sector) {
        if (sector < first) return;
        const std::uint64_t c = (sector - first) / p;
        use->Mark(c);
        if (p == 1) use->Mark(c + 1);
    };
    std::deque<CFileNode*> queue{root};
    while (!queue.empty()) {
        CFileNode* node = queue.front();
        queue.pop_front();
        for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) queue.push_back(c);
        IFileProperties* props = node->GetProperties();
        if (props == nullptr) continue;
        const auto* ntfsProps = dynamic_cast<const CNTFSFileProperties*>(props);
        if (ntfsProps != nullptr && ntfsProps->GetRecordSector() != 0) markRecord(ntfsProps->GetRecordSector());
        const IDataRunList* runs = props->GetDataRunList();
        if (runs == nullptr) continue;
        if (runs->IsResident()) {
            if (!runs->Runs().empty()) markRecord(static_cast<std::uint64_t>(runs->Runs().front().start));
            continue;
        }
        const std::uint64_t size = props->GetSize() > 0 ? static_cast<std::uint64_t>(props->GetSize()) : 0;
        const std::uint64_t bytesPerCluster = p * 512;
        std::uint64_t marked = 0;
        for (const DataRun& run : runs->Runs()) {
            if (marked >= size) break;
            if (run.start < 0) continue;  // sparse: nothing on disk
            const auto start = static_cast<std::uint64_t>(run.start);
            for (std::uint64_t i = 0; i < run.length && marked < size; ++i) {
                if (start + i >= limit || start + i < start) break;  // past the bit set
                use->Mark(start + i);
                marked += bytesPerCluster;
            }
        }
    }
    return use;
}

}  // namespace ntfs
