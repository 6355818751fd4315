// Partition and Full Recovery of FAT32 volumes made by mkfs.fat and mtools and then damaged by
// a script: one whose boot sectors and FATs were zeroed (found and built from its folders
// alone), and one formatted again over older files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "fat/fat_candidate.h"
#include "fullscan/scan_mode.h"
#include "fullscan/whole_device_scan_job.h"
#include "model/data_run_list.h"
#include "recover/file_writer.h"
#include "storage/devices.h"
#include "storage/fs_type.h"
#include "support/string_table.h"
#include "support/utf16.h"
#include "testkit/fixtures.h"
#include "testkit/saved_files.h"
#include "testkit/tree_helpers.h"

namespace {

struct Scanned {
    std::unique_ptr<CVolumeDevice> dev;
    WholeScanReport report;
};

Scanned Scan(const std::string& image, std::int32_t mode) {
    Scanned s;
    s.dev = std::make_unique<CVolumeDevice>(image);
    ScanOptions options = GetScanOptions();
    SetMode(mode, options);
    if (mode == kModePartition) options.rawScan = 0;  // the file systems alone
    s.report = RunWholeScanJob(s.dev.get(), options, nullptr);
    return s;
}

std::vector<const CSearchedPartitionInfo*> SuggestedOf(const WholeScanReport& r) {
    std::vector<const CSearchedPartitionInfo*> out;
    for (const auto& p : r.partitions) {
        if (p->suggestion != 0) out.push_back(p.get());
    }
    return out;
}

std::string NameOf(const CFileNode* node) { return support::Utf16ToUtf8(node->GetProperties()->NameString()); }


// The files of a tree by name (a deleted short name shows '#' for its first letter; both
// spellings are entered).
std::multimap<std::string, CFileNode*> FilesByName(CFileNode* root) {
    std::multimap<std::string, CFileNode*> out;
    for (const auto& [path, node] : testkit::Paths(root)) {
        if (node->IsFolder()) continue;
        const std::string name = NameOf(node);
        out.emplace(name, node);
    }
    return out;
}

CFileNode* FileNamed(const std::multimap<std::string, CFileNode*>& files, const std::string& name, std::uint64_t size) {
    for (const std::string& shown : {name, "#" + name.substr(1)}) {
        const auto range = files.equal_range(shown);
        for (auto it = range.first; it != range.second; ++it) {
            if (static_cast<std::uint64_t>(it->second->GetProperties()->GetSize()) == size) return it->second;
        }
    }
    return nullptr;
}

// The number after "check: data area (cluster 2) at sector" in the manifest.
std::uint64_t DataAreaOf(const testkit::Manifest& m) {
    const std::string key = "check: data area (cluster 2) at sector ";
    for (const std::string& c : m.comments) {
        if (c.rfind(key, 0) == 0) return std::stoull(c.substr(key.size()));
    }
    return 0;
}

}  // namespace

// Boot sector, FSInfo, backup boot sector and both FATs zeroed: the volume is found from its
// folders' "." and ".." sectors, with the data area and cluster size it had, and its tree is
// built from the folders the scan saw: folders at their paths (the root's entries, whose
// clusters begin with no "." entry, under "LOST DIR"), every file with its size, and the live
// files that were written in one piece read back whole.
TEST(FatPartitionRecovery, VolumeWithoutBootSectorsOrFatsIsRebuiltFromItsFolders) {
    const std::string image = testkit::FixtureImage("fat32-lost-fats");
    const auto manifest = testkit::LoadManifest("fat32-lost-fats");
    if (image.empty() || !manifest) GTEST_SKIP() << "fixture fat32-lost-fats absent";
    const std::uint64_t dataArea = DataAreaOf(*manifest);
    ASSERT_GT(dataArea, 0u);

    Scanned s = Scan(image, kModePartition);
    ASSERT_TRUE(s.report.started);
    const auto suggested = SuggestedOf(s.report);
    ASSERT_EQ(suggested.size(), 1u);
    const auto* fat = dynamic_cast<const CFATSearchedPartitionInfo*>(suggested[0]);
    ASSERT_NE(fat, nullptr);
    EXPECT_EQ(fat->fsType, kFsFat32);
    EXPECT_EQ(fat->firstSector, dataArea);
    EXPECT_EQ(fat->sectorsPerCluster, 2);
    EXPECT_EQ(fat->evidenceFlags & (fat::evidence::kAnyBoot | fat::evidence::kFat32Backup), 0u);
    EXPECT_GT(fat->foldersMatched, 5);

    const FoundTrees trees = BuildFoundPartitionTrees(s.report, s.dev.get(), DefaultPicks(s.report), nullptr);
    ASSERT_NE(trees.tree, nullptr);
    EXPECT_TRUE(trees.failed.empty());
    CFileNode* volume = trees.tree->GetFirstChild();
    ASSERT_NE(volume, nullptr);
    const auto paths = testkit::Paths(volume);
    const auto files = FilesByName(volume);
    const std::string lost = support::Utf16ToUtf8(LoadTextW(kStrLostDir));
    int folders = 0;
    int listed = 0;
    int same = 0;
    for (const testkit::ManifestEntry& e : manifest->entries) {
        if (e.Has("overwritten") || e.Has("longname-split")) continue;
        SCOPED_TRACE(e.path);
        if (e.dir) {
            if (e.deleted) continue;
            const auto it = paths.find(e.path);
            ASSERT_NE(it, paths.end());
            EXPECT_TRUE(it->second->IsFolder());
            ++folders;
            continue;
        }
        if (e.size == 0) continue;  // files of size 0 are pruned from found trees
        const std::string name = e.path.substr(e.path.rfind('/') + 1);
        CFileNode* node = FileNamed(files, name, e.size);
        ASSERT_NE(node, nullptr);
        ++listed;
        if (e.path.find('/') == std::string::npos) {
            // A root entry: below "LOST DIR/DIRn".
            const std::string at = [&] {
                std::string p;
                for (CFileNode* n = node->GetParent(); n != volume; n = n->GetParent()) p = NameOf(n) + "/" + p;
                return p;
            }();
            EXPECT_EQ(at.rfind(lost + "/DIR", 0), 0u) << at;
        }
        if (!e.deleted && !e.Has("fragmented")) {
            EXPECT_EQ(testkit::Sha256OfFoundFile(*s.dev, node), e.sha256);
            ++same;
        }
    }
    EXPECT_GE(folders, 8);
    EXPECT_GE(listed, 30);
    EXPECT_GE(same, 15);
}

// A filled FAT32 volume formatted again (same layout, new label) and given two new files: the
// old folders' sectors speak for the same data area and cluster size, so both Partition and
// Full Recovery suggest the one volume mkfs.fat made. Full Recovery lists the new files in
// place and, of the old ones, the folder "Old Photos" (a "DIRn" below the root, whose old entry
// was cleared) with its files, read back whole; "Old Docs", whose first cluster the new folder
// took, and the old root's file are gone.
TEST(FatPartitionRecovery, ReformattedVolumeIsTheOneSuggestedAndKeepsTheOldFilesItCan) {
    const std::string image = testkit::FixtureImage("fat32-reformat");
    const auto manifest = testkit::LoadManifest("fat32-reformat");
    if (image.empty() || !manifest) GTEST_SKIP() << "fixture fat32-reformat absent";
    for (const std::int32_t mode : {kModePartition, kModeFull}) {
        SCOPED_TRACE(mode);
        Scanned s = Scan(image, mode);
        const auto suggested = SuggestedOf(s.report);
        ASSERT_EQ(suggested.size(), 1u);
        EXPECT_EQ(suggested[0]->fsType, kFsFat32);
        EXPECT_EQ(suggested[0]->startSector, 0u);
        EXPECT_EQ(suggested[0]->sectorCount, 147456u);
        EXPECT_EQ(support::Utf16ToUtf8(suggested[0]->Label()), "NEWVOL");
        if (mode != kModeFull) continue;

        const FoundTrees trees = BuildFoundPartitionTrees(s.report, s.dev.get(), DefaultPicks(s.report), nullptr);
        ASSERT_NE(trees.tree, nullptr);
        CFileNode* volume = trees.tree->GetFirstChild();
        ASSERT_NE(volume, nullptr);
        const auto paths = testkit::Paths(volume);
        // The found folder that holds the old photos.
        std::string oldPhotos;
        for (const auto& [path, node] : paths) {
            if (path.rfind("DIR", 0) == 0 && path.find('/') == std::string::npos &&
                paths.count(path + "/notes on photos.txt") == 1) {
                oldPhotos = path;
            }
        }
        ASSERT_FALSE(oldPhotos.empty());
        int found = 0;
        for (const testkit::ManifestEntry& e : manifest->entries) {
            if (e.dir) continue;
            SCOPED_TRACE(e.path);
            std::string at = e.path;
            if (e.Has("reformatted")) {
                if (e.path.rfind("Old Photos/", 0) != 0) {
                    for (const auto& [path, node] : paths) {
                        EXPECT_EQ(path.find(e.path.substr(e.path.rfind('/') + 1)), std::string::npos) << path;
                    }
                    continue;
                }
                at = oldPhotos + e.path.substr(std::strlen("Old Photos"));
            }
            const auto it = paths.find(at);
            ASSERT_NE(it, paths.end()) << at;
            EXPECT_EQ(testkit::Sha256OfFoundFile(*s.dev, it->second), e.sha256);
            ++found;
        }
        EXPECT_EQ(found, 7);  // two new files, five old ones
    }
}
