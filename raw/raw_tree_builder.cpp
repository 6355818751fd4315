/*
 * Turns the scan's carved finds into a folder tree: a root folder holds one folder per type, and
 * each type folder holds that type's files in the order the finds arrive. Build either runs
 * BuildHere on the calling thread or hands it to a worker. BuildHere filters each find and gives
 * it to a Placer. The Placer creates a type's folder on that type's first find and, once the type
 * passes kFilesPerFolder files, moves them into numbered range folders. After the last find,
 * FinalNames corrects the newest range folder of each type, which Place names for a full range.
 */
#include "raw/raw_tree_builder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "raw/raw_properties.h"
#include "raw/raw_type_table.h"
#include "support/scan_options.h"
#include "support/string_table.h"
#include "support/utf16.h"

namespace {

// One slot per possible type code. BuildHere drops codes outside 1 to kTypeSlots-1 before Place
// uses them to index slots.
constexpr std::int32_t kTypeSlots = kRawTypeCodes;

CRAWFileProperties* FolderProperties(std::u16string_view name) {
    auto* p = new CRAWFileProperties();
    p->SetName(name);
    p->SetFromFind(CRawFileInfo{});
    p->SetAttributes(kAttrDirectory);
    p->SetState(static_cast<std::uint8_t>(kStateCarvedFolder));
    return p;
}

// Example: RangeName(301, 600) gives "301-600". The 48 bytes hold two 20-digit numbers and the
// dash.
std::u16string RangeName(std::uint64_t first, std::uint64_t last) {
    char text[48];
    std::snprintf(text, sizeof text, "%llu-%llu", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(last));
    return support::Utf8ToUtf16(text);
}

void Rename(CFileNode* folder, std::u16string_view name) {
    static_cast<CRAWFileProperties*>(folder->GetProperties())->SetName(name);
}

// Per type: the count so far, the type folder under the root, its newest range folder.
struct TypePlacement {
    std::uint64_t count = 0;
    CFileNode* folder = nullptr;
    CFileNode* range = nullptr;
};

class Placer {
public:
    explicit Placer(CFileSystemNode* root) : root(root) {}

    // The 1000th file of a type is named FILE1000, since %03llu pads only to three digits.
    void Place(const CRawFileInfo& find) {
        const RawTypeTable& table = RawTypeTable::Get();
        TypePlacement& t = slots[static_cast<std::size_t>(find.type)];
        if (t.folder == nullptr) {
            t.folder = new CFileNode(FolderProperties(FolderName(find.type)));
            root->AddChild(t.folder);
        }
        ++t.count;
        char name[64];
        std::snprintf(name, sizeof name, "FILE%03llu.%s", static_cast<unsigned long long>(t.count),
                      support::Utf16ToUtf8(table.Extension(find.type)).c_str());
        auto* p = new CRAWFileProperties();
        p->SetName(support::Utf8ToUtf16(name));
        p->SetFromFind(find);
        p->SetAttributes(kAttrArchive);
        p->SetState(0);
        auto* file = new CFileNode(p);
        if (t.count <= kFilesPerFolder) {
            t.folder->AddChild(file);
            return;
        }
        // At the 301st find, the existing type folder and its 300 files are detached from the
        // root, renamed to the first range and nested under a fresh type folder. The type
        // therefore keeps a single folder at root level.
        if (t.count == kFilesPerFolder + 1) {
            // The first 300 move down into "1-300" under a new type folder.
            root->RemoveChild(t.folder);
            Rename(t.folder, RangeName(1, kFilesPerFolder));
            CFileNode* first = t.folder;
            t.folder = new CFileNode(FolderProperties(FolderName(find.type)));
            root->AddChild(t.folder);
            t.folder->AddChild(first);
        }
        // Counts 301, 601, 901 and so on each open a range folder named for a full range, for
        // example 601-900. Later finds of that type go into it until the next one opens.
        if (t.count % kFilesPerFolder == 1) {
            t.range =
                new CFileNode(FolderProperties(RangeName(t.count, t.count + kFilesPerFolder - 1)));
            t.folder->AddChild(t.range);
        }
        t.range->AddChild(file);
    }

    // The newest range folder of each type runs to the type's final count.
    void FinalNames() {
        for (TypePlacement& t : slots) {
            if (t.count <= kFilesPerFolder || t.range == nullptr) continue;
            // Example: at count 450, first = 449 / 300 * 300 + 1 = 301, so the folder becomes
            // 301-450. At count 600 the name stays 301-600.
            const std::uint64_t first = (t.count - 1) / kFilesPerFolder * kFilesPerFolder + 1;
            Rename(t.range, RangeName(first, t.count));
        }
    }

private:
    static std::u16string FolderName(std::int32_t type) {
        const RawTypeTable& table = RawTypeTable::Get();
        std::u16string name = table.Description(type);
        return name.empty() ? table.Extension(type) : name;
    }

    CFileSystemNode* root;
    std::array<TypePlacement, kTypeSlots> slots{};
};

} // namespace

RawTreeBuilder::RawTreeBuilder(const ScanOptions& options)
    : types(options.rawTypeList), rawScan(options.rawScan != 0) {}

CFileSystemNode* RawTreeBuilder::Build(IStorageDev* /*device*/, IIterator& results,
                                       const IIsClusterUsed* clusterUse,
                                       IDIRBuildCallback* progress, bool ownThread,
                                       const EventPump& pump) {
    if (!rawScan) return nullptr;
    if (ownThread)
        return RunOnWorker([&] { return BuildHere(results, clusterUse, progress); }, pump);
    return BuildHere(results, clusterUse, progress);
}

CFileSystemNode* RawTreeBuilder::BuildHere(IIterator& results, const IIsClusterUsed* clusterUse,
                                           IDIRBuildCallback* progress) {
    auto* root = new CFileSystemNode(FolderProperties(LoadTextW(kStrRawFiles)));
    root->SetVolumeLocation(0, 1);
    root->SetFileSystemType(kFsRaw);
    const RawTypeTable& table = RawTypeTable::Get();
    // A find counts as free when no cluster map is given, or when its start is not in use.
    auto freeAt = [&](const CRawFileInfo& f) {
        return clusterUse == nullptr || !clusterUse->IsClusterUsed(f.start);
    };
    // The stage total counts finds by cluster use alone, so the type and size tests below may skip
    // some of the finds it counted.
    if (progress != nullptr) {
        std::uint64_t total = 0;
        for (results.First(); !results.IsDone(); results.Next())
            total += freeAt(*results.Current()) ? 1u : 0u;
        (void)progress->BeginStage(LoadText(kStrDisposeRaw), total);
    }
    Placer placer(root);
    for (results.First(); !results.IsDone(); results.Next()) {
        // A cancel from Poll or Advance ends the loop, but FinalNames and EndStage still run and
        // the partial tree is returned.
        if (progress != nullptr && progress->Poll() == kCancelled) break;
        const CRawFileInfo& find = *results.Current();
        // The range test keeps slots[find.type] in bounds. Table.Find searches only the six
        // groups, so view-only codes and codes without an entry are dropped here.
        if (find.type <= 0 || find.type >= kTypeSlots || table.Find(find.type) == nullptr) continue;
        if (std::find(types.begin(), types.end(), find.type) == types.end()) continue;
        if (!freeAt(find) || find.size == 0) continue;
        placer.Place(find);
        if (progress != nullptr && progress->Advance(1) == kCancelled) break;
    }
    placer.FinalNames();
    if (progress != nullptr) (void)progress->EndStage();
    return root;
}
