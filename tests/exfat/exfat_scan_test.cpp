// The exFAT scan over volumes made by real tools (mkfs.exfat and exfat-fuse, see
// tests/fixtures/images/exfat.manifest and mbr3.manifest), saved through the recovered-file
// writer; cancel, unreadable sectors, and other people's damaged volumes.
#include "exfat/exfat_scan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "exfat/exfat_properties.h"
#include "model/build_callback.h"
#include "model/file_node.h"
#include "recover/file_writer.h"
#include "storage/devices.h"
#include "model/file_filter.h"
#include "support/utf16.h"
#include "testkit/fixtures.h"
#include "testkit/saved_files.h"
#include "testkit/tree_helpers.h"
#include "testkit/memory_dev.h"

namespace {

using testkit::Paths;
using testkit::ReadAll;
using testkit::UnixTime;

// Holds the scanned tree and a map from slash-joined paths to its nodes; the map's pointers point
// into the tree that root holds.
struct Scanned {
    TreePtr root;
    std::map<std::string, CFileNode*> paths;
};

// When the scan returns null (a refused volume or a cancel), root stays null and paths stays
// empty, so callers check root before looking paths up.
Scanned Scan(IStorageDev& dev, std::uint64_t firstSector, IDIRBuildCallback* progress = nullptr) {
    Scanned s;
    s.root.reset(ScanExFatVolume(&dev, firstSector, progress));
    if (s.root) s.paths = Paths(s.root.get());
    return s;
}

// A fixture volume: the image, where the volume starts, and the manifest's path prefix.
struct FixtureVolume {
    const char* image;
    std::uint64_t firstSector;
    const char* prefix;
    const char16_t* label;
};
// The mbr3 entry reads the volume that starts at device sector 43008, whose manifest paths carry
// the "p2/" prefix; the other two images are bare volumes starting at sector 0.
constexpr FixtureVolume kFixtures[] = {
    {"exfat", 0, "", u"FIXEXFAT"}, {"mbr3", 43008, "p2/", u"FIXEXFAT"}, {"exfat-4k", 0, "", u"K4EXFAT"}};

// The manifest entries of one volume, prefix removed.
std::vector<testkit::ManifestEntry> VolumeEntries(const testkit::Manifest& m, const std::string& prefix) {
    std::vector<testkit::ManifestEntry> out;
    // Each entry is taken by value, so the manifest keeps its own paths; rfind(prefix, 0) == 0 is
    // a starts-with test, and an empty prefix keeps every entry unchanged.
    for (testkit::ManifestEntry e : m.entries) {
        if (e.path.rfind(prefix, 0) != 0) continue;
        e.path = e.path.substr(prefix.size());
        out.push_back(std::move(e));
    }
    return out;
}

// A deleted entry marked "overwritten" in the manifest is still listed by the scan, but it is not
// expected to be kept by the filter or saved.
bool Recoverable(const testkit::ManifestEntry& e) { return e.deleted && !e.Has("overwritten"); }

// A live folder stays in the undelete view only when a recoverable entry lies below it.
bool LeadsToDeleted(const std::vector<testkit::ManifestEntry>& entries, const std::string& folder) {
    for (const auto& e : entries) {
        // The trailing slash keeps a sibling such as "Old Folder2/x" from counting for "Old
        // Folder", and the folder's own entry never matches itself.
        if (Recoverable(e) && e.path.rfind(folder + "/", 0) == 0) return true;
    }
    return false;
}

// The scan lists every manifest entry, live and deleted, with its state (what --include-live
// shows); the state filter of the undelete view keeps the recoverable entries and the live
// folders that lead to them.
TEST(ExFatScan, FixturesListEveryEntryAndTheStateFilterKeepsDeletedOnes) {
    for (const FixtureVolume& f : kFixtures) {
        SCOPED_TRACE(f.image);
        const std::string image = testkit::FixtureImage(f.image);
        const auto manifest = testkit::LoadManifest(f.image);
        // GTEST_SKIP returns from the whole test, so one absent fixture also skips every fixture
        // listed after it.
        if (image.empty() || !manifest) GTEST_SKIP() << "fixture " << f.image << " absent";
        CVolumeDevice dev(image);
        ASSERT_TRUE(dev.IsOpen());
        Scanned s = Scan(dev, f.firstSector);
        ASSERT_NE(s.root, nullptr);
        // The scan's root is the volume node, which carries the file system type, the label and
        // the volume's properties.
        auto* volume = static_cast<CFileSystemNode*>(s.root.get());
        EXPECT_EQ(volume->GetFileSystemType(), kFsExFat);
        EXPECT_EQ(volume->GetLabel(), f.label);
        EXPECT_EQ(volume->GetProperties()->NameString(), u"1 exFAT");
        const std::vector<testkit::ManifestEntry> entries = VolumeEntries(*manifest, f.prefix);
        std::set<std::string> all;
        std::set<std::string> deleted;
        for (const testkit::ManifestEntry& e : entries) {
            SCOPED_TRACE(e.path);
            all.insert(e.path);
            // These are the expected survivors of the state filter: recoverable entries, plus live
            // folders with a recoverable entry somewhere below them. Deleted but overwritten
            // entries end up in all only.
            if (Recoverable(e) || (e.dir && !e.deleted && LeadsToDeleted(entries, e.path))) deleted.insert(e.path);
            ASSERT_EQ(s.paths.count(e.path), 1U);
            const IFileProperties* p = s.paths.at(e.path)->GetProperties();
            // Every listed entry is expected to report all eight low bits of its valid mask.
            EXPECT_EQ(p->GetValidMask(), 0xFFU);
            EXPECT_EQ((p->GetState() & kStateDeleted) != 0, e.deleted);
            EXPECT_EQ(p->IsFolder(), e.dir);
            // Size and modification time are compared for files only, and the time only where the
            // manifest records one.
            if (!e.dir) {
                EXPECT_EQ(p->GetSize(), static_cast<std::int64_t>(e.size));
                if (e.mtime) {
                    EXPECT_EQ(UnixTime(p->GetModificationTime()), *e.mtime);
                }
            }
        }
        std::set<std::string> found;
        for (const auto& [path, node] : s.paths) found.insert(path);
        // Comparing the full path sets also catches nodes that the manifest does not list.
        EXPECT_EQ(found, all);

        // release() hands the tree to FilterTreeCopy; s.paths is not used after this point.
        TreePtr filtered(FilterTreeCopy(s.root.release(), CFileStateFilter(kDeletedStateMask)));
        std::set<std::string> kept;
        for (const auto& [path, node] : Paths(filtered.get())) kept.insert(path);
        EXPECT_EQ(kept, deleted);
    }
}

TEST(ExFatScan, FixturesSaveEveryDeletedFileByteIdentical) {
    for (const FixtureVolume& f : kFixtures) {
        SCOPED_TRACE(f.image);
        const std::string image = testkit::FixtureImage(f.image);
        const auto manifest = testkit::LoadManifest(f.image);
        if (image.empty() || !manifest) GTEST_SKIP() << "fixture " << f.image << " absent";
        CVolumeDevice dev(image);
        ASSERT_TRUE(dev.IsOpen());
        TreePtr root(ScanExFatVolume(&dev, f.firstSector, nullptr));
        ASSERT_NE(root, nullptr);
        // Every node is saved through the recovered-file writer into a folder named after the
        // image, and each recoverable file is then compared with its manifest entry.
        const std::string folder = testkit::SaveWholeTree(dev, root.get(), std::string("exfat-") + f.image);
        ASSERT_FALSE(folder.empty());
        int checked = 0;
        for (const testkit::ManifestEntry& e : VolumeEntries(*manifest, f.prefix)) {
            if (e.dir || !Recoverable(e)) continue;
            SCOPED_TRACE(e.path);
            checked += testkit::ExpectSavedAsManifest(folder + "/" + e.path, e) ? 1 : 0;
        }
        // Requiring at least one checked file keeps a manifest without recoverable files from
        // passing unnoticed.
        EXPECT_GE(checked, 1);
    }
}

TEST(ExFatScan, ProbeReportsTypeLengthAndLabel) {
    struct Case {
        const char* image;
        std::uint64_t at;
        bool found;
        std::uint64_t sectors;
    };
    // The mbr3 disk holds its exFAT volume at sector 43008 with 16384 sectors. The other three
    // mbr3 starting sectors must be refused, and for them the result's fsType is expected to be 7.
    const Case cases[] = {
        {"exfat", 0, true, 24576},
        {"mbr3", 43008, true, 16384},
        {"mbr3", 2048, false, 0},   // the FAT16 partition
        {"mbr3", 26624, false, 0},  // the NTFS partition
        {"mbr3", 0, false, 0},      // the partition table
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " at " + std::to_string(c.at));
        const std::string image = testkit::FixtureImage(c.image);
        if (image.empty()) GTEST_SKIP() << "fixture " << c.image << " absent";
        CVolumeDevice dev(image);
        FsProbeResult r;
        ASSERT_EQ(ProbeExFat(&dev, c.at, r), c.found);
        if (!c.found) {
            EXPECT_EQ(r.fsType, 7);
            continue;
        }
        // A recognised volume reports type 8, its length in sectors, and its label.
        EXPECT_EQ(r.fsType, 8);
        EXPECT_EQ(r.totalSectors, c.sectors);
        EXPECT_EQ(r.label, u"FIXEXFAT");
    }
}

// Answers -1 once the given number of positions have been reported.
class CancelAfterPositions : public CProgressState {
public:
    explicit CancelAfterPositions(int count) : left(count) {}
    // left counts down on each reported position, so a count of 1 asks for cancel at the very
    // first position; the base class's SetPosition is still called and its answer returned.
    std::int32_t SetPosition(std::uint64_t position) override {
        if (--left <= 0) RequestCancel();
        return CProgressState::SetPosition(position);
    }

private:
    int left;
};

TEST(ExFatScan, CancelReturnsNoTree) {
    const std::string image = testkit::FixtureImage("exfat");
    if (image.empty()) GTEST_SKIP() << "fixture exfat absent";
    CVolumeDevice dev(image);
    // With 0, RequestCancel is called before the scan starts; with 1 or 3, the cancel comes at
    // that reported position. Each must give no tree.
    for (int after : {0, 1, 3}) {
        SCOPED_TRACE(after);
        CancelAfterPositions progress(after);
        if (after == 0) progress.RequestCancel();
        EXPECT_EQ(ScanExFatVolume(&dev, 0, &progress), nullptr);
    }
    // A progress state that is never cancelled still gets a tree, and the stage text it is left
    // with is the tree-building one.
    CProgressState untouched;
    TreePtr root(ScanExFatVolume(&dev, 0, &untouched));
    EXPECT_NE(root, nullptr);
    EXPECT_EQ(untouched.StageText(), "Building directory tree...");
}

// The first device sector of a found folder's first cluster.
std::uint64_t FolderSector(CFileNode* node) {
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    EXPECT_TRUE(node->GetVolumeLocation(first, perCluster));
    const auto* p = dynamic_cast<const CExFATFileProperties*>(node->GetProperties());
    EXPECT_NE(p, nullptr);
    // GetVolumeLocation gives the device sector where cluster 2 starts and the sectors per
    // cluster. For example, a heap at sector 32 with 8 sectors per cluster puts cluster 10 at 32 +
    // 8 * 8 = 96.
    return first + (p->GetFirstCluster() - 2) * static_cast<std::uint64_t>(perCluster);
}

TEST(ExFatScan, UnreadableSectorCostsOnlyTheEntriesItHolds) {
    const std::string image = testkit::FixtureImage("exfat");
    if (image.empty()) GTEST_SKIP() << "fixture exfat absent";
    // The same bytes back the clean device and the faulty ones, so the clean scan is the reference
    // listing.
    const std::vector<std::uint8_t> bytes = ReadAll(image);
    testkit::MemoryDev clean(bytes);
    const Scanned whole = Scan(clean, 0);
    ASSERT_NE(whole.root, nullptr);
    ASSERT_TRUE(whole.paths.count("Old Folder"));
    // Old Folder's first directory sector holds both of its entry sets.
    testkit::FaultyDev faulty(bytes);
    faulty.FailSector(FolderSector(whole.paths.at("Old Folder")));
    const Scanned s = Scan(faulty, 0);
    ASSERT_NE(s.root, nullptr);
    ASSERT_EQ(s.paths.count("Old Folder"), 1U);
    EXPECT_EQ(s.paths.at("Old Folder")->GetFirstChild(), nullptr);  // nothing read in it
    // Every path outside Old Folder must survive. Paths starting with "Old Folder" are skipped,
    // since its children are expected to be lost.
    for (const auto& [path, node] : whole.paths) {
        if (path.rfind("Old Folder", 0) == 0) continue;
        EXPECT_EQ(s.paths.count(path), 1U) << path;
    }
    // An unreadable boot sector: the backup boot region (sector 12) serves; both unreadable:
    // no volume.
    testkit::FaultyDev noBoot(bytes);
    noBoot.FailSector(0);
    EXPECT_EQ(Scan(noBoot, 0).paths.size(), whole.paths.size());
    noBoot.FailSector(12);
    EXPECT_EQ(Scan(noBoot, 0).root, nullptr);
}

// The exfat fixture with its boot regions patched: a main checksum sector that no longer
// matches, both checksum sectors patched, a main boot sector overwritten. The listing stays
// that of the intact volume; only a volume without any usable boot sector is refused.
TEST(ExFatScan, PatchedBootRegionsOfARealVolume) {
    const std::string image = testkit::FixtureImage("exfat");
    if (image.empty()) GTEST_SKIP() << "fixture exfat absent";
    const std::vector<std::uint8_t> bytes = ReadAll(image);
    testkit::MemoryDev clean(bytes);
    const Scanned whole = Scan(clean, 0);
    ASSERT_NE(whole.root, nullptr);
    struct Case {
        const char* name;
        std::vector<std::size_t> flipped;  // byte offsets whose bits are inverted
        bool mounts;
    };
    // Each listed byte is inverted. 11 * 512 + 40 lies in the main checksum sector, 23 * 512 + 40
    // in the backup checksum sector, and bytes 3..5 in the main boot sector's file system name.
    const Case cases[] = {
        {"main checksum sector patched", {11 * 512 + 40}, true},
        {"both checksum sectors patched", {11 * 512 + 40, 23 * 512 + 40}, true},
        {"main boot sector overwritten (its name)", {3, 4, 5}, true},
        {"main name and backup checksum patched", {3, 23 * 512 + 40}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> patched = bytes;
        for (const std::size_t off : c.flipped) patched[off] ^= 0xFF;
        testkit::MemoryDev dev(patched);
        const Scanned s = Scan(dev, 0);
        // A case that mounts must list exactly the paths of the intact volume.
        ASSERT_EQ(s.root != nullptr, c.mounts);
        if (!c.mounts) continue;
        std::set<std::string> want;
        std::set<std::string> got;
        for (const auto& [path, node] : whole.paths) want.insert(path);
        for (const auto& [path, node] : s.paths) got.insert(path);
        EXPECT_EQ(got, want);
    }
}

// Other people's images, read from the shared corpus.
std::string CorpusFile(const std::string& relative) {
    const std::string corpus = testkit::CorpusDir();
    // Gives an empty path when no corpus folder is configured or the file is not in it, and the
    // tests then skip.
    if (corpus.empty()) return {};
    const std::string path = corpus + "/" + relative;
    return std::filesystem::exists(path) ? path : std::string();
}

TEST(ExFatScan, CorpusVolumeListsItsThreeDeletedFiles) {
    const std::string path = CorpusFile("dsoprea+go-exfat/test/assets/test.exfat");
    if (path.empty()) GTEST_SKIP() << "corpus absent";
    testkit::MemoryDev dev(ReadAll(path));
    const Scanned s = Scan(dev, 0);
    ASSERT_NE(s.root, nullptr);
    EXPECT_EQ(static_cast<CFileSystemNode*>(s.root.get())->GetLabel(), u"testvolumelabel");
    // The same contents as `icat -r` of The Sleuth Kit gives for these entries.
    const std::map<std::string, std::string> expected = {
        {"8fd71ab132c59bf33cd7890c0acebf12.jpg", "68870dfaacb8c1c555972dbdef5a607fe63aeaed059e82c102db0f3f33fa2a4f"},
        {"testdirectory2/file1", "acd495a8173edb6829cded2607823108e0da10cdaac52498dde549a5f0efa162"},
        {"testdirectory2/file2", "79dd120c83328ece59b734657402b2c36dae66f57ab06f5c41f790298f57ffec"},
    };
    std::map<std::string, std::string> files;
    for (const auto& [p, node] : s.paths) {
        // Only files whose state is exactly kStateDeleted are read. The result must equal the
        // expected map, so any further deleted file fails the test.
        if (node->IsFolder() || node->GetProperties()->GetState() != kStateDeleted) continue;
        SCOPED_TRACE(p);
        CRecoverContext context;
        context.device = &dev;
        std::vector<std::uint8_t> data;
        // Each file is read into memory through the recovered-file reader and reduced to its
        // SHA-256 hex digest.
        EXPECT_TRUE(recover::ReadFoundFileToMemory(context, node, data));
        files[p] = testkit::Sha256Hex(data);
    }
    EXPECT_EQ(files, expected);
}

// Extracts one of the damaged images (tar.xz, some sparse) into the test folder.
std::string ExtractCorpusImage(const std::string& archive, const std::string& name) {
    const std::string dir = testkit::TempDir() + "/exfatprogs/" + name;
    const std::string image = dir + "/exfat.img";
    // An image already extracted earlier is reused. Otherwise tar unpacks the archive through the
    // shell, and a failing tar or an archive without exfat.img gives an empty string.
    if (std::filesystem::exists(image)) return image;
    std::filesystem::create_directories(dir);
    const std::string cmd = "tar -xJf '" + archive + "' -C '" + dir + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(image)) return {};
    return image;
}

TEST(ExFatScan, DamagedCorpusVolumesNeverCrashOrHang) {
    const std::string tests = CorpusFile("exfatprogs+exfatprogs/tests");
    if (tests.empty()) GTEST_SKIP() << "corpus absent";
    int scanned = 0;
    // Each corpus folder holding exfat.img.tar.xz is extracted, probed and scanned, and the probe
    // and the scan must agree on whether the volume is exFAT.
    for (const auto& entry : std::filesystem::directory_iterator(tests)) {
        const std::string archive = entry.path().string() + "/exfat.img.tar.xz";
        if (!std::filesystem::exists(archive)) continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const std::string image = ExtractCorpusImage(archive, name);
        ASSERT_FALSE(image.empty());
        CVolumeDevice dev(image);
        ASSERT_TRUE(dev.IsOpen());
        FsProbeResult probe;
        const bool recognised = ProbeExFat(&dev, 0, probe);
        TreePtr root(ScanExFatVolume(&dev, 0, nullptr));
        EXPECT_EQ(root != nullptr, recognised);
        if (root) {
            VisitPreOrder(root.get(), [&](CFileNode* node, int) {
                const IFileProperties* p = node->GetProperties();
                // Every file of at most 16 MiB (16 << 20 bytes) is read into memory. The result is
                // ignored, because only the run finishing is checked.
                if (node->IsFolder() || p->GetSize() > (16 << 20)) return true;
                CRecoverContext context;
                context.device = &dev;
                std::vector<std::uint8_t> data;
                (void)recover::ReadFoundFileToMemory(context, node, data);
                return true;
            });
        }
        ++scanned;
        std::filesystem::remove(image);  // the 2 TiB one is sparse, but no need to keep any
    }
    // This is the exact number of archives the corpus folder is expected to hold, so an archive
    // that is skipped or lost shows up.
    EXPECT_EQ(scanned, 19);
}

}  // namespace
