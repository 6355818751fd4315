/*
 * Builds a volume tree for a partition found by scanning. It reads sector windows over the known
 * file-record runs and parses each base file record into an entry. Each entry joins the MFT group
 * whose runs contain its sector, or a loose group. Duplicates are removed, a directory tree is
 * built per group, and all of it is moved under a new volume root, optionally followed by a folder
 * of carved raw files. The work runs through BuildTreeOnWorker. Progress stages can cancel at many
 * points, and each cancel returns null.
 */
#include "ntfs/ntfs_found_tree.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "model/build_callback.h"
#include "model/volume_tree.h"
#include "ntfs/ntfs_scan.h"
#include "raw/raw_result_set.h"
#include "raw/raw_tree_builder.h"
#include "storage/storage_dev.h"
#include "support/string_table.h"

namespace ntfs {

namespace {

// Entries added since the last removal of duplicates that start another removal.
constexpr std::size_t kDuplicateSweep = 200'000;
// Files of no extents larger than this cannot be read from their record.
constexpr std::int64_t kMaxResidentBytes = 900;

std::u16string_view NameOf(const CCommonFileRecordInfo& e) {
    if (!e.properties) return {};
    return {e.properties->GetName(), e.properties->GetNameLength()};
}

// -1, 0, 1 for the extents of two entries compared run by run, a shorter list first.
int CompareExtents(const CCommonFileRecordInfo& a, const CCommonFileRecordInfo& b) {
    // A missing properties object or run list counts as zero runs.
    const IDataRunList* ra = a.properties ? a.properties->GetDataRunList() : nullptr;
    const IDataRunList* rb = b.properties ? b.properties->GetDataRunList() : nullptr;
    const std::size_t na = ra ? ra->Count() : 0, nb = rb ? rb->Count() : 0;
    for (std::size_t i = 0; i < std::min(na, nb); ++i) {
        const DataRun& x = ra->Runs()[i];
        const DataRun& y = rb->Runs()[i];
        if (x.start != y.start) return x.start < y.start ? -1 : 1;
        if (x.length != y.length) return x.length < y.length ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

// Orders by record number, name, parent, then directories first. Extents are compared only when at
// least one size is non-zero, so two empty entries are equal whatever their runs.
int CompareEntries(const CCommonFileRecordInfo& a, const CCommonFileRecordInfo& b) {
    if (a.recordNumber != b.recordNumber) return a.recordNumber < b.recordNumber ? -1 : 1;
    if (const int n = NameOf(a).compare(NameOf(b)); n != 0) return n < 0 ? -1 : 1;
    if (a.parentNumber != b.parentNumber) return a.parentNumber < b.parentNumber ? -1 : 1;
    if (a.isDirectory != b.isDirectory) return a.isDirectory != 0 ? -1 : 1;
    const std::int64_t sa = a.properties ? a.properties->GetSize() : 0;
    const std::int64_t sb = b.properties ? b.properties->GetSize() : 0;
    if (sa == 0 && sb == 0) return 0;
    return CompareExtents(a, b);
}

std::int32_t Stage(IDIRBuildCallback* progress, std::int32_t text, std::uint64_t total) {
    // Returns 0 when there is no callback.
    return progress ? progress->BeginStage(progress->LoadText(text), total) : 0;
}

// The entry of the base record at sector (its bytes with fix-ups applied), made with the
// group's MFT when there is one; none when the entry is not kept.
std::unique_ptr<CCommonFileRecordInfo> MakeEntry(const NtfsVolume& v, RecordObject record, std::uint64_t sector,
                                                 RecordGroup* group) {
    const Bytes base = record.Base();
    auto entry = ParseRecordEntry(base, sector);
    std::vector<std::uint64_t> ext;
    if (group != nullptr) {
        // With a group, the record number comes from where the sector lies in that MFT's runs.
        // Extension records are then loaded into record before properties are made from it.
        entry->recordNumber = RecordNumberAt(group->mft.runs, v.Geometry(), sector);
        ext = CollectExtensionRecords(v, base, entry->recordNumber, group->mft.runs);
        record.LoadExtensions(v.device, ext, v.sectorsPerRecord, entry->recordNumber);
    }
    NtfsPropertiesResult made = MakeNtfsProperties(record, sector);
    if (!made.properties) return nullptr;
    // Size is first completed from the runs, then capped to the volume, before the checks below.
    CompleteSizeFromRuns(*made.properties, v.sectorsPerCluster);
    CapSizeToVolume(*made.properties, v.sectorsPerCluster, v.sectorCount);
    const std::int64_t size = made.properties->GetSize();
    const IDataRunList* runs = made.properties->GetDataRunList();
    const bool extents = runs != nullptr && runs->Count() > 0;
    // Drops negative sizes and non-directory files with no extents whose size exceeds what a
    // record can hold.
    if (size < 0 || (entry->isDirectory == 0 && !extents && size > kMaxResidentBytes)) return nullptr;
    if (!ext.empty()) made.properties->SetExtensionRecords(std::move(ext));
    entry->properties = std::move(made.properties);
    // Reads only the parent fields of made, which the move of its properties leaves in place. The
    // reported parent is used only when the record gave none.
    if (entry->parentNumber == -1 && made.hasParent && ReferenceNumber(made.reportedParent) >= 0) {
        entry->parentNumber = ReferenceNumber(made.reportedParent);
        entry->parentSequence = ReferenceSequence(made.reportedParent);
    }
    return entry;
}

// An entry made, with the group it joins (-1: none).
struct Found {
    std::unique_ptr<CCommonFileRecordInfo> entry;
    int group;
};

// Stable sort keeps discovery order among equal entries. Each run of equals then keeps only its
// last member with that member's group; e.g. equal A, B, C keep C.
void RemoveDuplicates(std::vector<Found>& found) {
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return CompareEntries(*a.entry, *b.entry) < 0;
    });
    std::vector<Found> kept;
    kept.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i + 1 < found.size() && CompareEntries(*found[i].entry, *found[i + 1].entry) == 0) continue;
        kept.push_back(std::move(found[i]));
    }
    found = std::move(kept);
}

}  // namespace

// Each run is a first sector and a record count at 2 sectors per record. It is clipped to the
// partition and cut into windows of at most kWindowSectors.
std::vector<SectorWindow> RecordWindows(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& recordRuns,
                                        std::uint64_t firstSector, std::uint64_t sectorCount) {
    std::vector<SectorWindow> windows;
    // Saturates instead of wrapping when the partition reaches the top of the sector range.
    const std::uint64_t end = sectorCount > UINT64_MAX - firstSector ? UINT64_MAX : firstSector + sectorCount;
    for (const auto& [first, records] : recordRuns) {
        // Saturates so that first + sectors below cannot overflow.
        const std::uint64_t sectors = records > (UINT64_MAX - first) / 2 ? UINT64_MAX - first : 2 * records;
        std::uint64_t a = std::max(first, firstSector);
        const std::uint64_t b = std::min(first + sectors, end);
        while (a < b) {
            const std::uint64_t n = std::min(kWindowSectors, b - a);
            windows.emplace_back(a, n);
            a += n;
        }
    }
    return windows;
}

// Keeps the MFTs whose record 0 lies at the partition cluster given by VCN 0's LCN and whose runs
// all end inside the partition.
std::vector<MftLocation> FittingMfts(const std::vector<MftLocation>& mfts, const FoundPartition& p) {
    std::vector<MftLocation> kept;
    const std::uint64_t spc = p.sectorsPerCluster;
    if (spc == 0) return kept;
    for (const MftLocation& m : mfts) {
        if (m.runs.empty() || m.record0Sector < p.firstSector) continue;
        const std::uint64_t offset = m.record0Sector - p.firstSector;
        const std::int64_t first = VcnToLcn(m.runs, 0);
        // E.g. firstSector 2048, spc 8, record0Sector 2848: offset 800, 800 / 8 = 100 must equal
        // the first LCN.
        if (first < 0 || offset % spc != 0 || offset / spc != static_cast<std::uint64_t>(first)) continue;
        bool inside = true;
        for (const VcnRun& run : m.runs) {
            // Runs with a negative LCN have no clusters to check.
            if (run.lcn < 0) continue;
            const auto lcn = static_cast<std::uint64_t>(run.lcn);
            // The end of the run's last cluster, in sectors from the partition's start.
            if (lcn > p.sectorCount / spc || run.count > p.sectorCount / spc - lcn) {
                inside = false;
                break;
            }
        }
        if (inside) kept.push_back(m);
    }
    return kept;
}

// Same duplicate removal for callers without groups; order afterwards is the sorted order.
void RemoveDuplicateEntries(std::vector<std::unique_ptr<CCommonFileRecordInfo>>& entries) {
    std::vector<Found> found;
    found.reserve(entries.size());
    for (auto& e : entries) found.push_back({std::move(e), -1});
    RemoveDuplicates(found);
    entries.clear();
    for (auto& f : found) entries.push_back(std::move(f.entry));
}

CFileSystemNode* BuildFoundPartitionTree(const FoundPartition& p, const std::vector<MftLocation>& mfts,
                                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& recordRuns,
                                         IStorageDev* device, const FoundRawFinds& raw, IDIRBuildCallback* progress,
                                         const EventPump& pump) {
    if (device == nullptr || p.sectorsPerCluster == 0) return nullptr;
    const std::uint64_t deviceSectors = device->GetSectorCount();
    // A partition starting past the device end has nothing to read.
    if (p.firstSector >= deviceSectors) return nullptr;
    NtfsVolume v;
    v.device = device;
    v.firstSector = p.firstSector;
    v.sectorsPerCluster = p.sectorsPerCluster;
    // Two sectors per record, matching the span RecordWindows gives each record.
    v.sectorsPerRecord = 2;
    // Clipped so no read goes past the device end.
    v.sectorCount = std::min(p.sectorCount, deviceSectors - p.firstSector);
    auto job = [&]() -> CFileSystemNode* {
        const bool mftKnown = p.mftRecordSector != kUnknownSector;
        std::vector<RecordGroup> groups;
        for (MftLocation& m : FittingMfts(mfts, p)) {
            groups.emplace_back();
            groups.back().mft = std::move(m);
        }
        const std::vector<SectorWindow> windows = RecordWindows(recordRuns, v.firstSector, v.sectorCount);
        // One progress step per window.
        if (Stage(progress, kStrGetNtfsProperties, windows.size()) == kCancelled) return nullptr;
        std::vector<Found> found;
        std::size_t sinceSweep = 0;
        std::vector<std::uint8_t> bytes(kWindowSectors * kSectorSize);
        for (const auto& [first, count] : windows) {
            // An unreadable window still counts as progress and is skipped.
            if (!device->ReadSectors(bytes.data(), first, count)) {
                if (progress != nullptr && progress->Advance(1) == kCancelled) return nullptr;
                continue;
            }
            // Only records whose two sectors both lie in this window are examined.
            for (std::uint64_t j = 0; j + 2 <= count; ++j) {
                const Bytes at = Bytes(bytes).subspan(j * kSectorSize, 2 * kSectorSize);
                if (std::memcmp(at.data(), "FILE", 4) != 0) continue;
                auto record = RecordObject::Make(at, first + j);
                // Only base records (base reference 0) that are not hidden metafiles become
                // entries.
                if (!record || BaseRecordNumber(record->Base()) != 0 || IsHiddenMetafile(record->Base())) continue;
                const std::uint64_t sector = first + j;
                const std::uint64_t cluster = (sector - v.firstSector) / v.sectorsPerCluster;
                int group = -1;
                // The first group whose MFT runs map this cluster claims the record.
                for (std::size_t g = 0; g < groups.size(); ++g) {
                    if (LcnToVcn(groups[g].mft.runs, cluster) >= 0) {
                        group = static_cast<int>(g);
                        break;
                    }
                }
                // With a known MFT and onlyInsideMft, records outside every fitting MFT are
                // dropped.
                if (mftKnown && p.onlyInsideMft && group < 0) continue;
                // Grouping is kept only when the MFT is known and joining is asked for; otherwise
                // every entry is loose.
                if (!mftKnown || !p.joinMft) group = -1;
                auto entry = MakeEntry(v, std::move(*record), sector, group >= 0 ? &groups[static_cast<std::size_t>(group)] : nullptr);
                if (!entry) continue;
                found.push_back({std::move(entry), group});
                if (++sinceSweep >= kDuplicateSweep) {
                    RemoveDuplicates(found);
                    sinceSweep = 0;
                }
            }
            if (progress != nullptr && progress->Advance(1) == kCancelled) return nullptr;
        }
        RemoveDuplicates(found);
        RecordGroup loose;  // entries whose MFT is unknown
        // Entries move to their group's list, or to the loose group when they have none.
        for (Found& f : found) {
            (f.group >= 0 ? groups[static_cast<std::size_t>(f.group)] : loose).entries.push_back(std::move(f.entry));
        }
        found.clear();
        std::uint64_t total = loose.entries.size();
        for (const RecordGroup& g : groups) total += g.entries.size();
        if (Stage(progress, kStrBuildingNtfsTree, total) == kCancelled) return nullptr;
        for (RecordGroup& g : groups) {
            if (!BuildDirectoryTree(g, v.Geometry(), progress)) return nullptr;
        }
        std::optional<std::u16string> label;
        for (const RecordGroup& g : groups) {
            // The label comes from the group whose record 0 is the partition's MFT sector; the
            // last such group wins.
            if (mftKnown && g.mft.record0Sector == p.mftRecordSector) label = ReadLabelNearMft(v, g.mft);
        }
        TreePtr root(MakeVolumeRoot(v.firstSector, static_cast<std::int32_t>(v.sectorsPerCluster), p.index, label));
        for (RecordGroup& g : groups) {
            // Each group's tree is moved child by child from its holder to the root.
            while (CFileNode* child = g.holder->GetFirstChild()) {
                g.holder->RemoveChild(child);
                root->AppendChild(child);
            }
        }
        // Loose entries are built after the grouped ones and appended after them.
        if (!BuildDirectoryTree(loose, v.Geometry(), progress, false)) return nullptr;
        while (CFileNode* child = loose.holder->GetFirstChild()) {
            loose.holder->RemoveChild(child);
            root->AppendChild(child);
        }
        auto* volume = static_cast<CFileSystemNode*>(root.get());
        // Carving runs only when results and carving settings are given and the user has not
        // cancelled.
        if (raw.results != nullptr && raw.carving && (progress == nullptr || progress->Poll() != kCancelled)) {
            // The map covers the volume's whole clusters and is handed to the raw builder.
            if (const auto use = BuildClusterUseMap(volume, v.sectorCount / v.sectorsPerCluster)) {
                RawTreeBuilder builder(raw.types, raw.carving);
                SetIterator it(*raw.results);
                if (CFileSystemNode* rawFiles = builder.Build(device, it, &use->Map(), progress, false)) {
                    // An empty "Raw Files" folder is left out.
                    if (rawFiles->GetFirstChild() != nullptr) {
                        root->AppendChild(rawFiles);
                    } else {
                        FreeTree(rawFiles, true);
                    }
                }
            }
        }
        // A root with no children yields null.
        if (root->GetFirstChild() == nullptr) return nullptr;
        if (progress != nullptr) progress->EndStage();
        // Ownership passes to the caller.
        return static_cast<CFileSystemNode*>(root.release());
    };
    return BuildTreeOnWorker(job, progress, pump);
}

}  // namespace ntfs
