// The FAT scan over volumes made by mkfs.fat and mtools (tests/fixtures/images): every file
// of the manifests is listed in its folder with its name, size and time, and what can come
// back byte-identical does.
#include "fat/fat_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "fat/fat_properties.h"
#include "model/build_callback.h"
#include "model/file_node.h"
#include "recover/file_writer.h"
#include "storage/devices.h"
#include "volume/fs_probe.h"
#include "model/file_filter.h"
#include "support/string_table.h"
#include "support/utf16.h"
#include "testkit/cancel_at_stage.h"
#include "testkit/fixtures.h"
#include "testkit/saved_files.h"
#include "testkit/tree_helpers.h"
#include "testkit/memory_dev.h"

namespace {

using testkit::CancelAtStage;
using testkit::ReadAll;
using testkit::UnixTime;

// The name as UTF-8, so it compares with manifest paths and std::string keys.
std::string NameOf(const CFileNode* node) { return support::Utf16ToUtf8(node->GetProperties()->NameString()); }

// The child of folder shown for a manifest name: the same name (a short name alone in the
// case its entry's lower-case flags give), with the first letter of a deleted short name shown
// as '#'.
CFileNode* Child(CFileNode* folder, const std::string& name, bool deleted) {
    // The first child whose shown name matches wins; a deleted entry also matches when only its
    // first character differs and is '#'.
    for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
        const std::string shown = NameOf(c);
        if (shown == name) return c;
        if (deleted && !name.empty() && shown == "#" + name.substr(1)) return c;
    }
    return nullptr;
}

// Follows a manifest path ("pN/" already removed) down from the volume root.
CFileNode* Find(CFileNode* root, const testkit::ManifestEntry& e, const std::string& path) {
    // Splits path at each '/': folders on the way are searched with deleted allowed, so a deleted
    // parent shown with '#' still matches, and the last part uses the entry's own flag. Any
    // missing step yields nullptr.
    CFileNode* node = root;
    std::size_t from = 0;
    while (node != nullptr) {
        const std::size_t slash = path.find('/', from);
        const bool last = slash == std::string::npos;
        node = Child(node, path.substr(from, last ? std::string::npos : slash - from), last ? e.deleted : true);
        if (last) return node;
        from = slash + 1;
    }
    return nullptr;
}

struct Volume {
    std::string image;
    std::uint64_t start = 0;
    std::string prefix;  // "pN/" on partitioned disks
};

// Each row is an image and the start sector of one FAT volume in it; images with several volumes
// list each one with the prefix its manifest paths carry.
const Volume kVolumes[] = {
    {"fat12", 0, ""},         {"fat16", 0, ""},           {"fat32", 0, ""},
    {"fat16-badfat", 0, ""},  {"fat32-badboot", 0, ""},   {"mbr3", 2048, "p0/"},
    {"mbr-logical", 2048, "p0/"}, {"mbr-logical", 8192, "p1/"}, {"mbr-logical", 14336, "p2/"},
    {"mbr-logical", 20480, "p3/"}, {"gpt", 26624, "p2/"},
    {"fat32-4k", 0, ""},      {"fat12-4k", 0, ""},  // 4096-byte sectors; 4 KiB and 512 KiB clusters
};

// Keeps the entries whose path begins with the volume's prefix; an empty prefix keeps all.
std::vector<const testkit::ManifestEntry*> EntriesOf(const testkit::Manifest& m, const Volume& v) {
    std::vector<const testkit::ManifestEntry*> out;
    for (const auto& e : m.entries) {
        if (e.path.rfind(v.prefix, 0) == 0) out.push_back(&e);
    }
    return out;
}


}  // namespace

TEST(FatScan, EveryManifestEntryIsListedWithItsNameSizeAndTime) {
    // GTEST_SKIP returns from the test, so a missing fixture also leaves the volumes after it
    // unchecked.
    for (const Volume& v : kVolumes) {
        SCOPED_TRACE(v.image + " " + v.prefix);
        const std::string image = testkit::FixtureImage(v.image);
        const auto manifest = testkit::LoadManifest(v.image);
        if (image.empty() || !manifest) GTEST_SKIP() << "fixture " << v.image << " absent";
        CVolumeDevice dev(image);
        ASSERT_TRUE(dev.IsOpen());
        TreePtr root(ScanFatVolume(&dev, v.start, nullptr));
        ASSERT_NE(root, nullptr);
        // Every fixture volume carries the label FIX.
        EXPECT_EQ(static_cast<CFileSystemNode*>(root.get())->GetLabel(), u"FIX");
        int checked = 0;
        for (const testkit::ManifestEntry* e : EntriesOf(*manifest, v)) {
            SCOPED_TRACE(e->path);
            CFileNode* node = Find(root.get(), *e, e->path.substr(v.prefix.size()));
            ASSERT_NE(node, nullptr);
            const IFileProperties* p = node->GetProperties();
            EXPECT_EQ(p->IsFolder(), e->dir);
            EXPECT_EQ((p->GetState() & kStateDeleted) != 0, e->deleted);
            // Size and time are compared for files only.
            if (!e->dir) {
                EXPECT_EQ(p->GetSize(), static_cast<std::int64_t>(e->size));
            }
            if (e->mtime && !e->dir) {
                EXPECT_EQ(UnixTime(p->GetModificationTime()), *e->mtime);
            }
            // Hidden and read-only must match the manifest both ways: set when listed, clear
            // otherwise.
            EXPECT_EQ((p->GetAttributes() & kAttrHidden) != 0, e->Has("hidden"));
            EXPECT_EQ((p->GetAttributes() & kAttrReadOnly) != 0, e->Has("readonly"));
            ++checked;
        }
        // At least four entries per volume, so a prefix that matches nothing fails.
        EXPECT_GE(checked, 4);
    }
}

TEST(FatScan, FilesReadBackAsTheManifestSays) {
    for (const Volume& v : kVolumes) {
        SCOPED_TRACE(v.image + " " + v.prefix);
        const std::string image = testkit::FixtureImage(v.image);
        const auto manifest = testkit::LoadManifest(v.image);
        if (image.empty() || !manifest) GTEST_SKIP() << "fixture " << v.image << " absent";
        CVolumeDevice dev(image);
        TreePtr root(ScanFatVolume(&dev, v.start, nullptr));
        ASSERT_NE(root, nullptr);
        for (const testkit::ManifestEntry* e : EntriesOf(*manifest, v)) {
            // Folders and files marked overwritten have no content to compare.
            if (e->dir || e->Has("overwritten")) continue;
            SCOPED_TRACE(e->path);
            CFileNode* node = Find(root.get(), *e, e->path.substr(v.prefix.size()));
            ASSERT_NE(node, nullptr);
            // An empty file hashes as empty data without reading the device.
            const std::string sha = e->size == 0 ? testkit::Sha256Hex({}) : testkit::Sha256OfFoundFile(dev, node);
            // A deleted fragmented file is guessed contiguous from its first cluster: the
            // clusters between its pieces belong to other files.
            if (e->deleted && e->Has("fragmented")) {
                EXPECT_NE(sha, e->sha256);
                continue;
            }
            EXPECT_EQ(sha, e->sha256);
        }
    }
}

TEST(FatScan, SavedUndeleteTreeMatchesTheManifest) {
    for (const char* name : {"fat12", "fat32"}) {
        SCOPED_TRACE(name);
        const std::string image = testkit::FixtureImage(name);
        const auto manifest = testkit::LoadManifest(name);
        if (image.empty() || !manifest) GTEST_SKIP() << "fixture absent";
        CVolumeDevice dev(image);
        TreePtr scanned(ScanFatVolume(&dev, 0, nullptr));
        ASSERT_NE(scanned, nullptr);
        // The filter keeps deleted entries and the folders leading to them.
        TreePtr root(FilterTreeCopy(scanned.release(), CFileStateFilter(kDeletedStateMask)));
        ASSERT_NE(root, nullptr);
        // Saves the filtered tree under a folder named fat-<image>; an empty path means the save
        // failed.
        const std::string folder = testkit::SaveWholeTree(dev, root.get(), std::string("fat-") + name);
        ASSERT_FALSE(folder.empty());
        int same = 0;
        for (const testkit::ManifestEntry& e : manifest->entries) {
            if (e.dir || !e.deleted || e.Has("overwritten")) continue;
            SCOPED_TRACE(e.path);
            // The saved path is the found one: a short-only deleted name starts with '#'.
            CFileNode* node = Find(root.get(), e, e.path);
            ASSERT_NE(node, nullptr);
            std::string path = folder;
            std::vector<std::string> parts;
            // Rebuilds the saved path from the node up to the root, the root itself left out.
            for (CFileNode* n = node; n != root.get(); n = n->GetParent()) parts.insert(parts.begin(), NameOf(n));
            for (const std::string& part : parts) path += "/" + part;
            // Fragmented deleted files are still saved and checked, but with whole false, and they
            // never add to same.
            const bool whole = !e.Has("fragmented");
            // Parsed as (match && whole) ? 1 : 0.
            same += testkit::ExpectSavedAsManifest(path, e, whole) && whole ? 1 : 0;
        }
        // At least 10 whole deleted files must come back byte for byte.
        EXPECT_GE(same, 10);
        // Live files are not in the undelete tree.
        EXPECT_FALSE(std::filesystem::exists(folder + "/Documents/readme.txt"));
    }
}

TEST(FatScan, UndeleteWithoutLiveFilesKeepsTheirFolders) {
    const std::string image = testkit::FixtureImage("fat16");
    if (image.empty()) GTEST_SKIP() << "fixture fat16 absent";
    CVolumeDevice dev(image);
    TreePtr root(ScanFatVolume(&dev, 0, nullptr));
    ASSERT_NE(root, nullptr);
    TreePtr deleted(FilterTreeCopy(root.release(), CFileStateFilter(kDeletedStateMask)));
    ASSERT_NE(deleted, nullptr);
    std::map<std::string, bool> seen;
    // Every non-folder node below the filtered root must be deleted; the names of all nodes,
    // folders included, are gathered for the checks below.
    VisitPreOrder(deleted.get(), [&](CFileNode* n, int) {
        if (n != deleted.get() && !n->IsFolder()) {
            EXPECT_NE(n->GetProperties()->GetState() & kStateDeleted, 0) << NameOf(n);
        }
        seen[NameOf(n)] = true;
        return true;
    });
    EXPECT_TRUE(seen["Long Names Deleted"]);
    EXPECT_FALSE(seen["Long Names"]) << "a live folder without deleted files is dropped";
}

TEST(FatScan, BackupBootSectorIsUsedWhenTheFirstIsDamaged) {
    const std::string image = testkit::FixtureImage("fat32-badboot");
    if (image.empty()) GTEST_SKIP() << "fixture fat32-badboot absent";
    CVolumeDevice dev(image);
    std::int32_t type = -1;
    // Detection through the backup boot sector still reports FAT32.
    EXPECT_TRUE(IsFatVolume(&dev, 0, &type));
    EXPECT_EQ(type, kFsFat32);
    TreePtr root(ScanFatVolume(&dev, 0, nullptr));
    ASSERT_NE(root, nullptr);
    // The volume node keeps the name "1 FAT32".
    EXPECT_EQ(NameOf(root.get()), "1 FAT32");
}

TEST(FatScan, VolumeDetection) {
    struct Case {
        const char* image;
        std::uint64_t start;
        bool fat;
        std::int32_t type;
    };
    // mbr3 has no FAT volume at 0 or 26624 and a FAT16 one at 2048. type starts at 7 and must end
    // at c.type, so a rejected volume leaves it at 7 or sets it to 7.
    const Case cases[] = {
        {"fat12", 0, true, kFsFat12},     {"fat16", 0, true, kFsFat16}, {"fat32", 0, true, kFsFat32},
        {"mbr3", 0, false, 7},            {"mbr3", 2048, true, kFsFat16}, {"mbr3", 26624, false, 7},
        {"ntfs-basic", 0, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " at " + std::to_string(c.start));
        const std::string image = testkit::FixtureImage(c.image);
        // Here a missing image skips only its own row.
        if (image.empty()) continue;
        CVolumeDevice dev(image);
        std::int32_t type = 7;
        EXPECT_EQ(IsFatVolume(&dev, c.start, &type), c.fat);
        EXPECT_EQ(type, c.type);
        if (!c.fat) {
            // A volume that fails detection also yields no tree.
            EXPECT_EQ(ScanFatVolume(&dev, c.start, nullptr), nullptr);
        }
    }
}

TEST(FatScan, CancelWhileBuildingTreeReturnsNone) {
    const std::string image = testkit::FixtureImage("fat16");
    if (image.empty()) GTEST_SKIP() << "fixture fat16 absent";
    CVolumeDevice dev(image);
    // Cancels at the partition-reading stage and again at tree building; either way the scan
    // returns null rather than a partial tree.
    for (const std::int32_t stage : {kStrReadingPartitionInfo, kStrBuildingFatTree}) {
        SCOPED_TRACE(stage);
        CancelAtStage progress(LoadText(stage));
        EXPECT_EQ(ScanFatVolume(&dev, 0, &progress), nullptr);
    }
}

TEST(FatScan, ProgressReportsBothStages) {
    const std::string image = testkit::FixtureImage("fat12");
    if (image.empty()) GTEST_SKIP() << "fixture fat12 absent";
    CVolumeDevice dev(image);
    // A stage text that never appears, so the scan runs to the end while stages and positions are
    // recorded.
    CancelAtStage progress("never");
    TreePtr root(ScanFatVolume(&dev, 0, &progress));
    ASSERT_NE(root, nullptr);
    // Both stages are reported in this order, and the position ends at the total.
    EXPECT_EQ(progress.stages, (std::vector<std::string>{LoadText(kStrReadingPartitionInfo), LoadText(kStrBuildingFatTree)}));
    EXPECT_EQ(progress.Position(), progress.Total());
}

TEST(FatScan, UnreadableSectorsLoseOnlyWhatTheyHold) {
    const std::string image = testkit::FixtureImage("fat12");
    if (image.empty()) GTEST_SKIP() << "fixture fat12 absent";
    const std::vector<std::uint8_t> bytes = ReadAll(image);
    // fat12: 1 reserved sector, 2 FATs of 9 sectors, 14 root sectors from 19, data from 33.
    {
        SCOPED_TRACE("first FAT unreadable: the second copy serves");
        testkit::FaultyDev dev(bytes);
        // Sector 3 lies in the first FAT.
        dev.FailSector(3);
        TreePtr root(ScanFatVolume(&dev, 0, nullptr));
        ASSERT_NE(root, nullptr);
        CFileNode* docs = Child(root.get(), "Documents", false);
        ASSERT_NE(docs, nullptr);
        EXPECT_NE(Child(docs, "readme.txt", false), nullptr);
    }
    {
        SCOPED_TRACE("root directory unreadable: only the volume node");
        testkit::FaultyDev dev(bytes);
        // Sector 25 lies in the fixed root; the volume node survives with no children.
        dev.FailSector(25);
        TreePtr root(ScanFatVolume(&dev, 0, nullptr));
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->GetFirstChild(), nullptr);
    }
    {
        SCOPED_TRACE("boot sector unreadable: none");
        testkit::FaultyDev dev(bytes);
        // Without the boot sector nothing is scanned.
        dev.FailSector(0);
        EXPECT_EQ(ScanFatVolume(&dev, 0, nullptr), nullptr);
    }
    {
        SCOPED_TRACE("one folder unreadable: the others stay");
        // A scan of the intact image first, to learn Frag's first cluster.
        testkit::MemoryDev probe(bytes);
        TreePtr whole(ScanFatVolume(&probe, 0, nullptr));
        ASSERT_NE(whole, nullptr);
        CFileNode* frag = Child(whole.get(), "Frag", false);
        ASSERT_NE(frag, nullptr);
        const auto* p = static_cast<const CFATFileProperties*>(frag->GetProperties());
        testkit::FaultyDev dev(bytes);
        // Fails the sector 33 + (cluster − 2) where Frag's first cluster begins; Frag stays listed
        // but empty, and Documents keeps its file.
        dev.FailSector(33 + p->GetFirstCluster() - 2);
        TreePtr root(ScanFatVolume(&dev, 0, nullptr));
        ASSERT_NE(root, nullptr);
        CFileNode* damaged = Child(root.get(), "Frag", false);
        ASSERT_NE(damaged, nullptr);
        EXPECT_EQ(damaged->GetFirstChild(), nullptr);
        CFileNode* docs = Child(root.get(), "Documents", false);
        ASSERT_NE(docs, nullptr);
        EXPECT_NE(Child(docs, "readme.txt", false), nullptr);
    }
}

// Damaged volumes of other projects' test suites (loops, cross-links, an endless file, a boot
// sector that claims 1 TB): every scan ends, quickly, and every extent lies on the device.
TEST(FatScan, CorpusVolumesNeverCrashOrHang) {
    namespace fs = std::filesystem;
    // Images come from two corpus folders: hex dumps named check-*.xxd, rebuilt with xxd -r, and
    // gzip images, decompressed, all into the temporary fat-corpus folder; a failed command drops
    // only that image.
    const std::string corpus = testkit::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no shared corpus";
    const fs::path work = fs::path(testkit::TempDir()) / "fat-corpus";
    fs::create_directories(work);
    std::vector<fs::path> images;
    const fs::path checks = fs::path(corpus) / "dosfstools+dosfstools" / "tests";
    // Without the xxd tool the hex dumps are not used.
    const bool haveXxd = std::system("command -v xxd > /dev/null 2>&1") == 0;
    if (fs::exists(checks) && haveXxd) {
        for (const auto& f : fs::directory_iterator(checks)) {
            const std::string name = f.path().filename().string();
            if (name.rfind("check-", 0) != 0 || f.path().extension() != ".xxd") continue;
            const fs::path out = work / (f.path().stem().string() + ".img");
            const std::string cmd = "xxd -r '" + f.path().string() + "' > '" + out.string() + "'";
            if (std::system(cmd.c_str()) == 0) images.push_back(out);
        }
    }
    const fs::path gz = fs::path(corpus) / "Gregwar+fatcat" / "docs" / "images";
    if (fs::exists(gz)) {
        for (const auto& f : fs::directory_iterator(gz)) {
            if (f.path().extension() != ".gz") continue;
            const fs::path out = work / f.path().stem();
            const std::string cmd = "gzip -dc '" + f.path().string() + "' > '" + out.string() + "'";
            if (std::system(cmd.c_str()) == 0) images.push_back(out);
        }
    }
    if (images.empty()) GTEST_SKIP() << "no corpus FAT images (or no xxd)";
    int scanned = 0;
    for (const fs::path& path : images) {
        SCOPED_TRACE(path.filename().string());
        CVolumeDevice dev(path.string());
        // Images that fail to open or have no sectors are passed over.
        if (!dev.IsOpen() || dev.GetSectorCount() == 0) continue;
        const std::uint64_t began = TickCountMs();
        TreePtr root(ScanFatVolume(&dev, 0, nullptr));
        // Each scan must end within 20 seconds, whether or not it gives a tree.
        EXPECT_LT(TickCountMs() - began, 20000U);
        if (!root) continue;
        ++scanned;
        std::uint64_t first = 0;
        std::int32_t perCluster = 0;
        ASSERT_TRUE(root->GetVolumeLocation(first, perCluster));
        int read = 0;
        VisitPreOrder(root.get(), [&](CFileNode* n, int) {
            const IDataRunList* runs = n->GetProperties()->GetDataRunList();
            if (runs == nullptr) return true;
            for (const DataRun& r : runs->Runs()) {
                EXPECT_GE(r.start, 0);
                // Each extent must lie on the device: the data start plus (start + length) ×
                // sectors per cluster may not pass the sector count.
                EXPECT_LE(first + (static_cast<std::uint64_t>(r.start) + r.length) * static_cast<std::uint64_t>(perCluster),
                          dev.GetSectorCount());
            }
            // Up to 200 files of at most 1 MiB are also read into memory; the result is ignored,
            // and only that the read returns is tested.
            if (n->GetProperties()->GetSize() <= (1 << 20) && read < 200) {
                ++read;
                CRecoverContext context;
                context.device = &dev;
                std::vector<std::uint8_t> bytes;
                (void)recover::ReadFoundFileToMemory(context, n, bytes);
            }
            return true;
        });
    }
    // At least 10 corpus images must give a tree.
    EXPECT_GE(scanned, 10);
}

TEST(FatScan, ProbeRecognisesFatVolumesWithSizeAndLabel) {
    struct Case {
        const char* image;
        std::uint64_t at;
        std::int32_t type;
        std::uint64_t totalSectors;
        std::u16string label;
    };
    const Case cases[] = {
        {"fat12", 0, kFsFat12, 2880, u"FIX"},
        {"fat16", 0, kFsFat16, 32768, u"FIX"},
        {"fat32", 0, kFsFat32, 81920, u"FIX"},
        {"mbr3", 2048, kFsFat16, 24576, u"FIX"},
        {"mbr-logical", 14336, kFsFat12, 4096, u"FIX"},
        {"gpt", 26624, kFsFat12, 8192, u"FIX"},
        {"fat32-badboot", 0, kFsFat32, 81920, u"FIX"},  // through its backup at sector 6
        {"ntfs-basic", 0, kFsNtfs, 0, u"FIX"},
        // Sizes in 512-byte sectors whatever the volume's own sector size.
        {"fat12-4k", 0, kFsFat12, 32768, u"FIX"},
        {"fat32-4k", 0, kFsFat32, 532480, u"FIX"},
        {"ntfs-4k-sector", 0, kFsNtfs, 49144, u"FIX"},
        {"ntfs-2m-cluster", 0, kFsNtfs, 196607, u"FIX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string image = testkit::FixtureImage(c.image);
        if (image.empty()) continue;
        CVolumeDevice dev(image);
        FsProbeResult probe;
        // Success means a known type; the total is checked for FAT types, those up to kFsFat32,
        // and for others only when the row gives a nonzero size.
        EXPECT_EQ(ProbeFileSystem(&dev, c.at, probe), c.type != kFsUnknown);
        EXPECT_EQ(probe.fsType, c.type);
        EXPECT_EQ(probe.label, c.label);
        if (c.type <= kFsFat32 || c.totalSectors != 0) {
            EXPECT_EQ(probe.totalSectors, c.totalSectors);
        }
        // For volumes at sector 0, reading the label as its own type gives FIX, and as the other
        // FAT kind (FAT16 for FAT32, FAT32 for the rest) gives an empty string.
        if (c.at == 0 && c.type <= kFsFat32) {
            EXPECT_EQ(ReadVolumeLabelOfType(&dev, c.type), c.label);
            EXPECT_EQ(ReadVolumeLabelOfType(&dev, c.type == kFsFat32 ? kFsFat16 : kFsFat32), u"");
        }
    }
}

// A folder grown in three pieces with other data between them, then deleted: its chain is
// freed, so its deleted entry reaches only the first piece; the entries of the other two are
// read from the free clusters that hold folder data and hang under "LOST DIR/DIRn" with their
// long names, but for one whose long name began in the second piece and ends in the third: it
// keeps the part in the third. (The Sleuth Kit's fls -r -p lists the seven as orphans under
// their short names.)
TEST(FatScan, EntriesOfADeletedFolderPastItsFirstClusterHangUnderLostDir) {
    const std::string image = testkit::FixtureImage("fat-deleted-folder");
    const auto manifest = testkit::LoadManifest("fat-deleted-folder");
    if (image.empty() || !manifest) GTEST_SKIP() << "fixture fat-deleted-folder absent";
    CVolumeDevice dev(image);
    ASSERT_TRUE(dev.IsOpen());
    TreePtr scanned(ScanFatVolume(&dev, 0, nullptr));
    ASSERT_NE(scanned, nullptr);
    TreePtr root(FilterTreeCopy(scanned.release(), CFileStateFilter(kDeletedStateMask)));
    ASSERT_NE(root, nullptr);
    // Maps each node's path in the filtered tree to the node.
    const auto paths = testkit::Paths(root.get());
    // The lost-folder name is a loaded text, so it is read rather than spelled out.
    const std::string lost = support::Utf16ToUtf8(LoadTextW(kStrLostDir));
    // "LOST DIR/DIRn/name" -> node, by name.
    std::map<std::string, CFileNode*> lostFiles;
    for (const auto& [path, node] : paths) {
        // Only files directly inside a DIRn folder of the lost folder: exactly two slashes.
        if (path.rfind(lost + "/DIR", 0) == 0 && std::count(path.begin(), path.end(), '/') == 2) {
            lostFiles[path.substr(path.rfind('/') + 1)] = node;
        }
    }
    int inFolder = 0;
    int inLost = 0;
    int cutName = 0;
    // Each deleted file is looked for at its own path, then by name among the lost files, and last
    // as a lost file whose name, 8 characters or more, begins the manifest name, since the part
    // kept from the third piece holds the name's start.
    for (const testkit::ManifestEntry& e : manifest->entries) {
        if (e.dir || !e.deleted) continue;
        SCOPED_TRACE(e.path);
        const std::string name = e.path.substr(e.path.rfind('/') + 1);
        CFileNode* node = nullptr;
        if (const auto it = paths.find(e.path); it != paths.end()) {
            node = it->second;
            ++inFolder;
        } else if (const auto lostIt = lostFiles.find(name); lostIt != lostFiles.end()) {
            node = lostIt->second;
            ++inLost;
        } else {
            for (const auto& [shown, n] : lostFiles) {
                // When several lost names match, the last in map order is taken.
                if (shown.size() >= 8 && name.rfind(shown, 0) == 0) node = n;
            }
            ++cutName;
        }
        ASSERT_NE(node, nullptr);
        EXPECT_NE(node->GetProperties()->GetState() & kStateDeleted, 0);
        EXPECT_EQ(testkit::Sha256OfFoundFile(dev, node), e.sha256);
        if (e.mtime) {
            EXPECT_EQ(UnixTime(node->GetProperties()->GetModificationTime()), *e.mtime);
        }
    }
    // The first piece (four files and the inner folder's file) in place, the seven others lost.
    EXPECT_EQ(inFolder, 5);
    EXPECT_EQ(inLost, 6);
    EXPECT_EQ(cutName, 1);
}

TEST(FatScan, LiveVolumesGainNoLostFolder) {
    for (const char* name : {"fat12", "fat16", "fat32"}) {
        SCOPED_TRACE(name);
        const std::string image = testkit::FixtureImage(name);
        if (image.empty()) GTEST_SKIP() << "fixture absent";
        CVolumeDevice dev(image);
        TreePtr root(ScanFatVolume(&dev, 0, nullptr));
        ASSERT_NE(root, nullptr);
        // A full scan of a volume with no deleted folder has no lost-folder path.
        EXPECT_EQ(testkit::Paths(root.get()).count(support::Utf16ToUtf8(LoadTextW(kStrLostDir))), 0u);
    }
}
