/*
 * Tests BuildDynamicVolumes, which reads the databases on the given member disks and lists one
 * record per volume with a device that reads it. Fixture images and a manifest of expected volumes
 * check exact content by a SHA-256 of every sector; degraded cases leave member images out;
 * LdmBuilder databases with hostile or overlapping records check survival and warnings; kept
 * regression inputs are replayed; and an optional external corpus is unpacked and scanned for a
 * known file. OpenMembers and Pointers keep the CDiskDev objects owned by the test while
 * BuildDynamicVolumes gets raw pointers, so record devices are used only while those vectors live.
 */
#include "storage/dynamic_volumes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <functional>
#include <sstream>

#include "storage/devices.h"
#include "fuzz/ldm_exercise.h"
#include "support/sha256.h"
#include "testkit/fixtures.h"
#include "testkit/ldm_builder.h"
#include "testkit/tree_helpers.h"
#include "volume/fs_probe.h"
#include "volume/scan_job.h"

namespace {

// One manifest line: group, volume name, kind name, file-system name, sector count, content hash
// and comma-separated member image names.
struct FixtureVolume {
    std::string group, name, kind, fs;
    std::uint64_t sectors = 0;
    std::string sha256;
    std::vector<std::string> members;
};

std::vector<FixtureVolume> FixtureVolumes() {
    std::vector<FixtureVolume> out;
    const auto manifest = testkit::LoadManifest("ldm");
    // Without a manifest the list is empty, which the tests catch through their count of 5.
    if (!manifest) return out;
    for (const std::string& line : manifest->comments) {
        // Only comment lines starting with "volume: " describe volumes; substr(8) drops that
        // prefix.
        if (line.rfind("volume: ", 0) != 0) continue;
        std::istringstream in(line.substr(8));
        FixtureVolume v;
        std::string members;
        in >> v.group >> v.name >> v.kind >> v.fs >> v.sectors >> v.sha256 >> members;
        // The last field splits on commas into member names.
        std::istringstream m(members);
        for (std::string part; std::getline(m, part, ',');) v.members.push_back(part);
        out.push_back(v);
    }
    return out;
}

std::string VolumeSha256(IStorageDev& dev) {
    support::Sha256 hash;
    std::vector<std::uint8_t> buffer(256 * kSectorSize);
    const std::uint64_t total = dev.GetSectorCount();
    // Reads 256 sectors at a time, the last chunk cut to what remains; a failed read returns a
    // message in place of the hash, so the mismatch shows where reading stopped.
    for (std::uint64_t at = 0; at < total; at += 256) {
        const std::uint64_t n = std::min<std::uint64_t>(256, total - at);
        if (!dev.ReadSectors(buffer.data(), at, n)) return "unreadable at " + std::to_string(at);
        hash.Update(std::span(buffer.data(), n * kSectorSize));
    }
    return hash.FinalHex();
}

// Opens member images by fixture name, leaving out those named in `absent`.
std::vector<std::unique_ptr<CDiskDev>> OpenMembers(const std::vector<std::string>& names,
                                                   const std::vector<std::string>& absent = {}) {
    std::vector<std::unique_ptr<CDiskDev>> disks;
    for (const std::string& name : names) {
        // Absent names are skipped, so the result can be shorter than names.
        if (std::find(absent.begin(), absent.end(), name) != absent.end()) continue;
        const std::string path = testkit::FixtureImage(name);
        // An image that is not found is skipped too; callers catch this with size checks.
        if (path.empty()) continue;
        disks.push_back(std::make_unique<CDiskDev>(path));
    }
    return disks;
}

// Raw pointers for BuildDynamicVolumes; the unique_ptrs stay the owners.
std::vector<IStorageDev*> Pointers(const std::vector<std::unique_ptr<CDiskDev>>& disks) {
    std::vector<IStorageDev*> out;
    for (const auto& d : disks) out.push_back(d.get());
    return out;
}

// Returns the first record with that volume name, or null.
const DynamicVolumeRecord* Find(const std::vector<DynamicVolumeRecord>& list, const std::string& name) {
    for (const auto& r : list) {
        if (r.volumeName == name) return &r;
    }
    return nullptr;
}

// The first three are opened alone in the degraded test, which finds Raid5, Mirror and Simple
// among them.
const std::vector<std::string> kMembers = {"ldm3-a", "ldm3-b", "ldm3-c", "ldm4-d", "ldm4-e"};

TEST(DynamicVolumes, FixtureVolumesReadBackExactly) {
    const auto expected = FixtureVolumes();
    ASSERT_EQ(expected.size(), 5u) << "tests/fixtures/images/ldm.manifest";
    auto disks = OpenMembers(kMembers);
    ASSERT_EQ(disks.size(), kMembers.size());
    std::vector<DynamicVolumeRecord> list;
    // Each volume is found in the database of every member; it is listed once.
    EXPECT_EQ(BuildDynamicVolumes(Pointers(disks), list, ProbeFileSystem), 5);
    for (const FixtureVolume& v : expected) {
        SCOPED_TRACE(v.name);
        const DynamicVolumeRecord* r = Find(list, v.name);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->kindName, v.kind);
        EXPECT_STREQ(FsTypeName(r->fsType), v.fs.c_str());
        EXPECT_EQ(r->size, v.sectors);
        EXPECT_EQ(r->groupName, v.group);
        // Hashing every sector checks the whole assembled mapping, not only its start.
        EXPECT_EQ(VolumeSha256(*r->device), v.sha256);
        std::vector<DynamicExtent> extents;
        r->device->GetExtents(extents);
        // One extent per member image the manifest lists.
        EXPECT_EQ(extents.size(), v.members.size());
    }
}

TEST(DynamicVolumes, DegradedVolumesOfTheFixtures) {
    const auto expected = FixtureVolumes();
    ASSERT_EQ(expected.size(), 5u);
    std::map<std::string, FixtureVolume> byName;
    for (const auto& v : expected) byName[v.name] = v;
    // assembled maps a volume name to whether a record must exist; names not listed are not
    // checked.
    struct Case { const char* name; std::vector<std::string> absent; std::map<std::string, bool> assembled; };
    const Case cases[] = {
        {"RAID-5 without its second member is rebuilt from parity", {"ldm3-b"},
         {{"Raid5", true}, {"Simple", true}, {"Mirror", true}}},
        {"RAID-5 and the mirror without the first member", {"ldm3-a"}, {{"Raid5", true}, {"Mirror", true}, {"Simple", false}}},
        {"the mirror without its second plex reads the first", {"ldm3-c"}, {{"Mirror", true}, {"Raid5", true}}},
        {"RAID-5 with two members absent is not assembled", {"ldm3-a", "ldm3-b"}, {{"Raid5", false}, {"Mirror", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the three ldm3 members, less the absent ones.
        auto disks = OpenMembers({"ldm3-a", "ldm3-b", "ldm3-c"}, c.absent);
        std::vector<DynamicVolumeRecord> list;
        BuildDynamicVolumes(Pointers(disks), list, ProbeFileSystem);
        for (const auto& [name, assembled] : c.assembled) {
            SCOPED_TRACE(name);
            const DynamicVolumeRecord* r = Find(list, name);
            // Presence must match exactly: an unexpected record fails as a missing one does.
            ASSERT_EQ(r != nullptr, assembled);
            if (!assembled) continue;
            // A degraded volume must keep its full size and the same hash as with every member
            // present.
            EXPECT_EQ(r->size, byName[name].sectors);
            EXPECT_EQ(VolumeSha256(*r->device), byName[name].sha256);
        }
    }
}

// Hostile databases: each is assembled (or not) without a crash or a hang.
TEST(DynamicVolumes, HostileDatabasesAreSurvived) {
    // One GUID names both the database's disk record and the member disk built from it.
    const std::string guid = "11111111-2222-3333-4444-555555555555";
    struct Case { const char* name; std::function<void(testkit::LdmBuilder&)> build; int volumes; };
    const Case cases[] = {
        {"a simple volume as built",
         [&](testkit::LdmBuilder& b) {
             const auto disk = b.Disk("Disk1", guid);
             const auto vol = b.Volume("V", 3, 1, 100);
             const auto comp = b.Component(2, 1, vol);
             b.Partition(0, 0, 100, comp, disk);
         }, 1},
        {"a component that is its own parent",
         [&](testkit::LdmBuilder& b) {
             const auto disk = b.Disk("Disk1", guid);
             b.Volume("V", 3, 1, 100);
             b.Component(2, 1, 1000, 1000);
             b.Partition(0, 0, 100, 1000, disk);
         }, 0},
        {"a component of 10,000 children, as many extents as the database holds, sizes past the disk",
         [&](testkit::LdmBuilder& b) {
             const auto disk = b.Disk("Disk1", guid);
             const auto vol = b.Volume("V", 3, 1, ~std::uint64_t{0});
             const auto comp = b.Component(2, 10000, vol);
             // 8,100 partitions with starts of i << 40 and sizes of a third of 2^64 push offset
             // and size sums far past any disk; one volume must still be listed.
             for (int i = 0; i < 8100; ++i) b.Partition(std::uint64_t(i) * 7, std::uint64_t(i) << 40, ~std::uint64_t{0} / 3, comp, disk);
         }, 1},
        {"a partition whose disk record is missing", [&](testkit::LdmBuilder& b) {
             const auto vol = b.Volume("V", 3, 1, 100);
             const auto comp = b.Component(2, 1, vol);
             b.Partition(0, 0, 100, comp, 77);
         }, 0},
        {"a start past every sector", [&](testkit::LdmBuilder& b) {
             const auto disk = b.Disk("Disk1", guid);
             const auto vol = b.Volume("V", 4, 1, 100);
             const auto comp = b.Component(3, 3, vol);
             // Each start is 5 below the largest 64-bit value, so start plus 1000 wraps.
             for (int i = 0; i < 3; ++i) b.Partition(~std::uint64_t{0} - 5, 0, 1000, comp, disk, i);
         }, 0},
        {"a RAID-5 volume whose columns start past the disk's end", [&](testkit::LdmBuilder& b) {
             const auto disk = b.Disk("Disk1", guid);
             const auto vol = b.Volume("V", 4, 1, 100);
             const auto comp = b.Component(3, 3, vol);
             // Columns start at 2^30 sectors, past the 8192-sector member; unlike the wrapping
             // starts above, this volume is still listed.
             for (int i = 0; i < 3; ++i) b.Partition(1u << 30, 0, 1000, comp, disk, i);
         }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LdmBuilder b;
        c.build(b);
        // An 8192-sector in-memory member holding the built database.
        auto disk = b.MemberDisk(8192, guid);
        std::vector<DynamicVolumeRecord> list;
        EXPECT_EQ(BuildDynamicVolumes({disk.get()}, list, ProbeFileSystem), c.volumes);
        for (auto& r : list) {
            std::vector<std::uint8_t> buffer(300 * kSectorSize);
            const std::uint64_t size = r.device->GetSectorCount();
            (void)r.device->ReadSectors(buffer.data(), 0, std::min<std::uint64_t>(300, size));
            if (size > 300) (void)r.device->ReadSectors(buffer.data(), size - 300, 300);
        }
    }
}

// A database that places a volume over another volume's sectors, or past its member disk's
// end, lists it with the reason and a device that reads nothing; its neighbours are unharmed.
TEST(DynamicVolumes, MisplacedExtentsAreListedWithAWarningAndNotAssembled) {
    const std::string guid = "11111111-2222-3333-4444-555555555555";
    struct Vol { const char* name; std::vector<std::pair<std::uint64_t, std::uint64_t>> parts; const char* warning; };
    struct Case { const char* name; std::vector<Vol> volumes; };
    // Each part is a disk start and a sector count; a volume's parts follow one another in volume
    // offset.
    const Case cases[] = {
        {"two volumes side by side", {{"A", {{0, 100}}, ""}, {"B", {{100, 100}}, ""}}},
        {"two volumes over the same sectors",
         {{"A", {{0, 200}}, "overlap"}, {"B", {{100, 200}}, "overlap"}, {"C", {{400, 50}}, ""}}},
        {"a volume inside another", {{"A", {{0, 1000}}, "overlap"}, {"B", {{10, 20}}, "overlap"}}},
        {"a volume past the disk's end", {{"A", {{8000, 1000}}, "runs past the end of the disk"}, {"B", {{0, 100}}, ""}}},
        {"a spanned volume whose extents overlap each other", {{"A", {{0, 100}, {50, 100}}, "overlap"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LdmBuilder b;
        const auto disk = b.Disk("Disk1", guid);
        for (const Vol& v : c.volumes) {
            std::uint64_t size = 0;
            for (const auto& part : v.parts) size += part.second;
            // A volume's size is the sum of its parts.
            const auto vol = b.Volume(v.name, 3, 1, size);
            const auto comp = b.Component(2, v.parts.size(), vol);
            std::uint64_t offset = 0;
            for (const auto& [start, sectors] : v.parts) {
                b.Partition(start, offset, sectors, comp, disk);
                offset += sectors;
            }
        }
        auto member = b.MemberDisk(8192, guid);
        std::vector<DynamicVolumeRecord> list;
        // Misplaced volumes are still counted and listed, only with an empty device.
        ASSERT_EQ(BuildDynamicVolumes({member.get()}, list, ProbeFileSystem), static_cast<int>(c.volumes.size()));
        for (const Vol& v : c.volumes) {
            SCOPED_TRACE(v.name);
            const DynamicVolumeRecord* r = Find(list, v.name);
            ASSERT_NE(r, nullptr);
            std::vector<std::uint8_t> sector(kSectorSize);
            if (std::string(v.warning).empty()) {
                EXPECT_EQ(r->warning, "");
                // A volume without a warning must have sectors and read its first one.
                EXPECT_GT(r->device->GetSectorCount(), 0u);
                EXPECT_TRUE(r->device->ReadSectors(sector.data(), 0, 1));
            } else {
                EXPECT_NE(r->warning.find(v.warning), std::string::npos) << r->warning;
                EXPECT_NE(r->warning.find("not assembled"), std::string::npos) << r->warning;
                // The device and the record both report size 0.
                EXPECT_EQ(r->device->GetSectorCount(), 0u);
                EXPECT_EQ(r->size, 0u);
                EXPECT_FALSE(r->device->ReadSectors(sector.data(), 0, 1));
            }
        }
    }
}

TEST(DynamicVolumes, RegressionInputsAreHandled) {
    const std::filesystem::path dir = std::filesystem::path(testkit::SourceDir()) / "tests/regress/ldm";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "the kept inputs are committed";
    int replayed = 0;
    int assembled = 0;
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        // Only .bin files are inputs.
        if (file.path().extension() != ".bin") continue;
        SCOPED_TRACE(file.path().filename().string());
        std::ifstream in(file.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        ASSERT_FALSE(bytes.empty());
        // Each input goes through the fuzz harness first, then is assembled from an in-memory disk
        // of its bytes with no file-system probe.
        EXPECT_TRUE(ldm_fuzz::ExerciseLdmDisk(bytes));
        testkit::MemoryDev disk(bytes);
        std::vector<DynamicVolumeRecord> list;
        assembled += BuildDynamicVolumes({&disk}, list, nullptr);
        ++replayed;
    }
    EXPECT_GE(replayed, 6);
    EXPECT_GE(assembled, 6);  // the seeds hold one volume each (two for RAID-5's revisions)
}

// Member disks made by Windows Server 2003 R2 and 2008 R2, from the shared corpus: every
// volume holds test.txt, "Filesystem test".
class LdmCorpus : public ::testing::Test {
protected:
    // Runs once per suite and unpacks the archive with tar into a temporary folder; a missing
    // corpus leaves folder empty and a failed tar clears it, so SetUp skips every test.
    static void SetUpTestSuite() {
        const std::string corpus = testkit::CorpusDir();
        const std::string archive = corpus + "/mdbooth+libldm/test/data/ldm-data.tar.xz";
        if (corpus.empty() || !std::filesystem::exists(archive)) return;
        folder = testkit::TempDir() + "/ldm-corpus";
        std::filesystem::create_directories(folder);
        const std::string command = "tar -xJf '" + archive + "' -C '" + folder + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) folder.clear();
    }
    void SetUp() override {
        if (folder.empty()) GTEST_SKIP() << "the shared corpus (../shared/corpus/mdbooth+libldm) is absent";
    }
    // Inline static, so SetUpTestSuite and each test share one value.
    static inline std::string folder;
};

TEST_F(LdmCorpus, EveryWindowsVolumeIsAssembledAndHoldsTestTxt) {
    struct Case { const char* name; std::vector<const char*> images; const char* kind; };
    // Each case gives the member images to open and the kind name of the volume expected among the
    // records.
    const Case cases[] = {
        {"2003r2 simple", {"ldm-2003r2-simple-1.img"}, "SIMPLE"},
        {"2003r2 spanned", {"ldm-2003r2-spanned-1.img", "ldm-2003r2-spanned-2.img"}, "SPANNED"},
        {"2003r2 striped", {"ldm-2003r2-striped-1.img", "ldm-2003r2-striped-2.img"}, "STRIPPED"},
        {"2003r2 mirrored", {"ldm-2003r2-mirrored-1.img", "ldm-2003r2-mirrored-2.img"}, "MIRROR"},
        {"2003r2 RAID-5", {"ldm-2003r2-raid5-1.img", "ldm-2003r2-raid5-2.img", "ldm-2003r2-raid5-3.img"}, "RAID5"},
        {"2008r2 spanned", {"ldm-2008r2-spanned-1.img", "ldm-2008r2-spanned-2.img"}, "SPANNED"},
        {"2008r2 striped", {"ldm-2008r2-striped-1.img", "ldm-2008r2-striped-2.img"}, "STRIPPED"},
        {"2008r2 mirrored", {"ldm-2008r2-mirrored-1.img", "ldm-2008r2-mirrored-2.img"}, "MIRROR"},
        {"2008r2 RAID-5", {"ldm-2008r2-raid5-1.img", "ldm-2008r2-raid5-2.img", "ldm-2008r2-raid5-3.img"}, "RAID5"},
        {"2008r2 RAID-5 without its second member", {"ldm-2008r2-raid5-1.img", "ldm-2008r2-raid5-3.img"}, "RAID5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<CDiskDev>> disks;
        for (const char* image : c.images) disks.push_back(std::make_unique<CDiskDev>(folder + "/" + image));
        std::vector<DynamicVolumeRecord> list;
        BuildDynamicVolumes(Pointers(disks), list, ProbeFileSystem);
        const DynamicVolumeRecord* found = nullptr;
        for (const auto& r : list) {
            // If several records have the kind, the last one is used.
            if (r.kindName == c.kind) found = &r;
        }
        ASSERT_NE(found, nullptr) << list.size() << " volumes";
        volume::ScanRequest request;
        request.device = found->device.get();
        request.keepLive = true;
        // Scans the assembled volume's file system into a tree of files.
        volume::ScanReport report = volume::ScanVolume(request);
        ASSERT_TRUE(report.tree) << report.message;
        const auto paths = testkit::Paths(report.tree.get());
        const auto it = paths.find("test.txt");
        ASSERT_NE(it, paths.end());
        // 15 bytes, the length of the file's text.
        EXPECT_EQ(it->second->GetProperties()->GetSize(), 15);
    }
}

}  // namespace
