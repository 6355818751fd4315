/*
 * Adds second versions of FAT32 files whose data may start elsewhere. Carved finds that start
 * after the data area and up to the partition end are indexed by the low 16 bits of their start
 * sector. The folder tree is then walked depth first. Each file with an extension of a known raw
 * type is compared with the finds sharing the low 16 bits of its first data sector. Each find of
 * the same type code at a different sector becomes a new sibling placed right after the file, with
 * copied properties and a single run sized to the file.
 */
#include "fat/fat_alternative_starts.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fat/fat_extents.h"
#include "fat/fat_properties.h"
#include "raw/raw_type_table.h"
#include "storage/fs_type.h"

namespace fat {

namespace {

using NearFinds = std::multimap<std::uint16_t, const CRawFileInfo*>;

// Puts node right after child `after` of folder (the list has no insert: the children after
// it are taken off and put back behind node).
void InsertAfter(CFileNode* folder, CFileNode* after, CFileNode* node) {
    // Removing the later siblings and appending them again keeps their order; when after is the
    // last child the tail is empty and node is simply appended.
    std::vector<CFileNode*> tail;
    for (CFileNode* t = after->GetNextSibling(); t != nullptr; t = t->GetNextSibling()) tail.push_back(t);
    for (CFileNode* t : tail) folder->RemoveChild(t);
    folder->AppendChild(node);
    for (CFileNode* t : tail) folder->AppendChild(t);
}

// Inserts "#2" before the last dot, so "a.tar.gz" becomes "a.tar#2.gz"; a name without a dot comes
// back unchanged, though the caller only passes names with one.
std::u16string AlternativeName(std::u16string_view name) {
    const std::size_t dot = name.rfind(u'.');
    std::u16string out(name);
    if (dot != std::u16string_view::npos) out.insert(dot, u"#2");
    return out;
}

}  // namespace

std::size_t AddAlternativeStarts(CFileSystemNode* root, const CFATSearchedPartitionInfo& partition,
                                 const CRawResultSet& rawResults) {
    // A positive sectorsPerCluster is also needed because the run start below divides by it.
    if (root == nullptr || root->GetFileSystemType() != kFsFat32 || partition.sectorsPerCluster <= 0) return 0;
    const std::uint64_t dataStart = partition.firstSector;
    const auto perCluster = static_cast<std::uint64_t>(partition.sectorsPerCluster);
    const std::uint64_t end = partition.startSector + partition.sectorCount;
    NearFinds near;
    for (const auto& [start, find] : rawResults.Finds()) {
        // The key is the start sector truncated to 16 bits: a find at sector 0x12345 is filed
        // under 0x2345.
        if (start > dataStart && start <= end) near.emplace(static_cast<std::uint16_t>(start & 0xFFFF), find.get());
    }
    if (near.empty()) return 0;
    const RawTypeTable& table = RawTypeTable::Get();
    std::size_t added = 0;
    std::vector<CFileNode*> folders{root};
    while (!folders.empty()) {
        CFileNode* folder = folders.back();
        folders.pop_back();
        for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
            IFileProperties* p = c->GetProperties();
            // A node counts as a folder when it has children, has no properties, or carries the
            // directory attribute.
            if (c->GetFirstChild() != nullptr || p == nullptr || (p->GetAttributes() & kAttrDirectory) != 0) {
                // Raw-typed folders are not descended into, so carved files never get
                // alternatives.
                if (c->GetFileSystemType() != kFsRaw) folders.push_back(c);  // not the carved files
                continue;
            }
            IDataRunList* runs = p->GetDataRunList();
            if (runs == nullptr || runs->Runs().empty() || runs->Runs().front().start < 0) continue;
            const std::u16string_view name(p->GetName(), p->GetNameLength());
            if (name.rfind(u'.') == std::u16string_view::npos) continue;
            const RawTypeEntry* type = table.FindByName(name);
            if (type == nullptr) continue;
            // The first run's start is taken as a cluster index counted from dataStart: with
            // dataStart 32768, 8 sectors per cluster and start 100, d is 33568.
            const std::uint64_t d = dataStart + static_cast<std::uint64_t>(runs->Runs().front().start) * perCluster;
            const auto range = near.equal_range(static_cast<std::uint16_t>(d & 0xFFFF));
            CFileNode* last = c;
            for (auto it = range.first; it != range.second; ++it) {
                const CRawFileInfo& f = *it->second;
                // Skips the file's own start sector and finds whose type code differs from the one
                // the extension maps to.
                if (f.start == d || f.type != type->code) continue;
                auto alt = std::make_unique<CFATFileProperties>();
                alt->SetName(AlternativeName(name));
                alt->SetSize(static_cast<std::uint64_t>(std::max<std::int64_t>(p->GetSize(), 0)));
                alt->SetAttributes(p->GetAttributes());
                alt->SetCreationTime(p->GetCreationTime());
                alt->SetModificationTime(p->GetModificationTime());
                alt->SetAccessTime(p->GetAccessTime());
                alt->SetState(static_cast<std::uint8_t>(p->GetState()));
                alt->SetCheckState(p->GetCheckState());
                const std::uint64_t clusterBytes = perCluster * 512;
                const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(p->GetSize(), 0));
                auto list = std::make_unique<CFATDataRunList>();
                // Cluster index of the find and the length rounded up to whole clusters: a find at
                // 99104 gives (99104 - 32768) / 8 = 8292, and a size of 10000 with 4096-byte
                // clusters gives 3 clusters.
                list->Append(static_cast<std::int64_t>((f.start - dataStart) / perCluster),
                             (size + clusterBytes - 1) / clusterBytes);
                alt->SetDataRunList(std::move(list));
                // The properties are released into the new node, which takes them over.
                auto* node = new CFileNode(alt.release());
                // Each alternative goes after the previous one, so they follow the order of the
                // equal range.
                InsertAfter(folder, last, node);
                last = node;
                ++added;
            }
            // The loop resumes after the last inserted sibling.
            c = last;  // the alternatives are not examined again
        }
    }
    return added;
}

}  // namespace fat
