// Scans of small volumes built record by record, for what no tool makes: reused and cyclic
// parents, attribute lists naming themselves, run lists claiming the impossible.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "model/file_node.h"
#include "ntfs/ntfs_record_builder.h"
#include "ntfs/ntfs_scan.h"
#include "support/utf16.h"
#include "testkit/tree_helpers.h"
#include "support/byte_reader.h"
#include "testkit/memory_dev.h"

using namespace ntfs;
using ntfs_test::RecordBuilder;
using ntfs_test::Ref;
using ntfs_test::VolumeBuilder;

namespace {

using testkit::Paths;

// 16 clusters at cluster 4, then the same 16 clusters 200 times more.
std::vector<std::uint8_t> RepeatedMftRuns() {
    std::vector<std::uint8_t> runs(3 * 201 + 1, 0);
    for (std::size_t i = 0; i < 201; ++i) {
        runs[3 * i] = 0x11;
        runs[3 * i + 1] = 0x10;
    }
    runs[2] = 0x04;
    return runs;
}

std::vector<std::uint8_t> Terminated(std::vector<std::uint8_t> runs) {
    runs.push_back(0);
    return runs;
}

struct Result {
    TreePtr root;
    std::map<std::string, CFileNode*> paths;
};

Result Scan(VolumeBuilder& v) {
    testkit::MemoryDev dev(v.bytes);
    Result r;
    r.root.reset(ScanNtfsVolume(&dev, 0, nullptr));
    if (r.root) r.paths = Paths(r.root.get());
    return r;
}

}  // namespace

TEST(NtfsScan, ParentsAreJoinedByNumberAndSequence) {
    VolumeBuilder v;
    v.Put(30, VolumeBuilder::File(30, Ref(5, 5), u"Live", true).Build());
    v.Put(31, VolumeBuilder::File(31, Ref(30, 1), u"in live.txt").Build());
    v.Put(32, VolumeBuilder::File(32, Ref(30, 1), u"deleted in live.txt", false, false).Build());
    // Folder 33 was freed (its sequence raised to 2); its deleted file still names sequence 1.
    v.Put(33, RecordBuilder(1024, rec::kDirectory, 33, 0, 2).StandardInfo({})
                  .FileName(Ref(5, 5), u"Gone", 1, 0, 0x10000000).Build());
    v.Put(34, VolumeBuilder::File(34, Ref(33, 1), u"in gone.txt", false, false).Build());
    // Record 35 was reused by a new folder (sequence 3): files that named sequence 1 are lost.
    v.Put(35, RecordBuilder(1024, rec::kInUse | rec::kDirectory, 35, 0, 3).StandardInfo({})
                  .FileName(Ref(5, 5), u"Reused", 1, 0, 0x10000000).Build());
    v.Put(36, VolumeBuilder::File(36, Ref(35, 1), u"orphan a.txt", false, false).Build());
    v.Put(37, VolumeBuilder::File(37, Ref(35, 1), u"orphan b.txt", false, false).Build());
    // Files of two missing parents (60, 61): two groups, numbered from 1.
    v.Put(38, VolumeBuilder::File(38, Ref(60), u"lost 60.txt", false, false).Build());
    v.Put(39, VolumeBuilder::File(39, Ref(61), u"lost 61.txt", false, false).Build());
    // A user file named like a metafile, without the hidden and system flags.
    v.Put(40, VolumeBuilder::File(40, Ref(5, 5), u"$Boot").Build());
    const Result r = Scan(v);
    ASSERT_NE(r.root, nullptr);
    for (const char* path : {"Live/in live.txt", "Live/deleted in live.txt", "Gone/in gone.txt",
                             "LostFiles/#Dir1/orphan a.txt", "LostFiles/#Dir1/orphan b.txt",
                             "LostFiles/#Dir2/lost 60.txt", "LostFiles/#Dir3/lost 61.txt", "$Boot",
                             "Reused"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(r.paths.count(path));
    }
    EXPECT_EQ(r.paths.at("Live/deleted in live.txt")->GetProperties()->GetState(), kStateDeleted);
    EXPECT_EQ(r.paths.at("Reused")->GetFirstChild(), nullptr);
    EXPECT_EQ(static_cast<CFileSystemNode*>(r.root.get())->GetLabel(), u"VOL");
    // The lost-files folder comes last.
    EXPECT_EQ(r.root->GetLastChild(), r.paths.at("LostFiles"));
}

TEST(NtfsScan, LostFoldersAdoptWithoutCycles) {
    VolumeBuilder v;
    // 30 and 31 name each other as parent; 32 names itself; 20 is reserved and adopts nobody.
    v.Put(30, VolumeBuilder::File(30, Ref(31), u"A", true, false).Build());
    v.Put(31, VolumeBuilder::File(31, Ref(30), u"B", true, false).Build());
    v.Put(32, VolumeBuilder::File(32, Ref(32), u"Self", true, false).Build());
    v.Put(20, VolumeBuilder::File(20, Ref(70), u"Low", true, false).Build());
    v.Put(33, VolumeBuilder::File(33, Ref(20), u"child of low.txt", false, false).Build());
    v.Put(34, VolumeBuilder::File(34, Ref(32), u"child of self.txt", false, false).Build());
    const Result r = Scan(v);
    ASSERT_NE(r.root, nullptr);
    EXPECT_TRUE(r.paths.count("LostFiles/A/B") || r.paths.count("LostFiles/B/A"));
    EXPECT_TRUE(r.paths.count("LostFiles/Self/child of self.txt"));
    EXPECT_TRUE(r.paths.count("LostFiles/Low"));
    EXPECT_EQ(r.paths.at("LostFiles/Low")->GetFirstChild(), nullptr);
    EXPECT_TRUE(r.paths.count("LostFiles/#Dir1/child of low.txt"));
}

TEST(NtfsScan, HostileRecordsAreSkippedOrContained) {
    VolumeBuilder v;
    // An attribute list naming the record itself, a record past the MFT and another file's base.
    std::vector<std::uint8_t> list;
    for (const std::uint64_t n : {40ULL, 40ULL, 999999ULL, 41ULL}) {
        std::vector<std::uint8_t> entry(0x20, 0);
        support::PutLe(entry, 0, attr::kData, 4);
        support::PutLe(entry, 4, 0x20, 2);
        support::PutLe(entry, 0x10, n, 8);
        list.insert(list.end(), entry.begin(), entry.end());
    }
    v.Put(40, VolumeBuilder::File(40, Ref(5, 5), u"self list.txt", false, true, 77)
                  .Resident(attr::kAttributeList, list)
                  .NonResident(attr::kData, {0x11, 0x01, 0x50}, 0, 0, 77).Build());
    v.Put(41, VolumeBuilder::File(41, Ref(5, 5), u"neighbour.txt", false, true, 5)
                  .NonResident(attr::kData, {0x11, 0x01, 0x60}, 0, 0, 5).Build());
    // Zero-length attribute: the walk ends, the record keeps its name.
    RecordBuilder zero = VolumeBuilder::File(42, Ref(5, 5), u"zero length.txt");
    zero.RawAttribute(attr::kData, 0, 8);
    v.Put(42, zero.Build());
    // An attribute running past the record makes it invalid.
    RecordBuilder past = VolumeBuilder::File(43, Ref(5, 5), u"past end.txt");
    past.RawAttribute(attr::kData, 0x7FFFFFFF, 16);
    v.Put(43, past.Build());
    // Runs that loop over one cluster and point far past the volume are kept as extents.
    v.Put(44, VolumeBuilder::File(44, Ref(5, 5), u"odd runs.bin", false, true, 1 << 20)
                  .NonResident(attr::kData, {0x11, 0x10, 0x70, 0x11, 0x10, 0x00, 0x41, 0x01, 0xFF, 0xFF, 0xFF, 0x7F},
                               0, 0x20, 1 << 20)
                  .Build());
    // A $DATA run list with an invalid header makes the record invalid.
    v.Put(45, VolumeBuilder::File(45, Ref(5, 5), u"bad runs.bin", false, true, 10)
                  .NonResident(attr::kData, {0x15, 1, 2, 3, 4, 5, 6}, 0, 0, 4096).Build());
    const Result r = Scan(v);
    ASSERT_NE(r.root, nullptr);
    ASSERT_TRUE(r.paths.count("self list.txt"));
    const auto* selfList = dynamic_cast<const CNTFSFileProperties*>(r.paths.at("self list.txt")->GetProperties());
    EXPECT_EQ(selfList->GetSize(), 77);
    EXPECT_EQ(selfList->GetDataRunList()->Count(), 1U) << "the neighbour's data is not merged";
    ASSERT_NE(selfList->GetExtensionRecords(), nullptr);
    EXPECT_EQ(selfList->GetExtensionRecords()->size(), 1U) << "only the neighbour had a sector";
    EXPECT_TRUE(r.paths.count("neighbour.txt"));
    EXPECT_TRUE(r.paths.count("zero length.txt"));
    EXPECT_FALSE(r.paths.count("past end.txt"));
    ASSERT_TRUE(r.paths.count("odd runs.bin"));
    EXPECT_EQ(r.paths.at("odd runs.bin")->GetProperties()->GetDataRunList()->Count(), 3U);
    EXPECT_FALSE(r.paths.count("bad runs.bin"));

    auto use = BuildClusterUseMap(static_cast<CFileSystemNode*>(r.root.get()), VolumeBuilder::kSectors / 8);
    ASSERT_NE(use, nullptr);
    EXPECT_TRUE(use->Map().IsClusterUsed(0x50 * 8));
    EXPECT_TRUE(use->Map().IsClusterUsed(0x70 * 8 + 3));
    EXPECT_FALSE(use->Map().IsClusterUsed(0x90 * 8));
    EXPECT_TRUE(use->Map().IsClusterUsed(VolumeBuilder::kSectors * 4)) << "outside the volume";
}

TEST(NtfsScan, MftRunsClaimingTerabytesAreBoundedByTheVolume) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> runs;
        bool found;
    };
    const Case cases[] = {
        {"2^32 - 1 clusters from cluster 4", {0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0x04}, true},
        {"the same clusters a thousand times over", {}, true},
        {"runs only past the volume", {0x44, 0x10, 0, 0, 0, 0x00, 0x00, 0x10, 0x00}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeBuilder v;
        const std::vector<std::uint8_t> runs = c.runs.empty() ? RepeatedMftRuns() : Terminated(c.runs);
        // The cluster-size check needs the counts to agree with the VCN range.
        std::uint64_t clusters = 0;
        for (const auto& run : DecodeRunList(runs)) clusters += run.count;
        v.SetMftRuns(runs, clusters * 4096, clusters - 1);
        v.Put(30, VolumeBuilder::File(30, Ref(5, 5), u"kept.txt").Build());
        const auto start = std::chrono::steady_clock::now();
        const Result r = Scan(v);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(r.root != nullptr, c.found);
        if (c.found) {
            std::size_t copies = 0;
            for (CFileNode* n = r.root->GetFirstChild(); n != nullptr; n = n->GetNextSibling()) {
                copies += n->GetProperties()->NameString() == u"kept.txt" ? 1U : 0U;
            }
            EXPECT_EQ(copies, 1U) << "a record mapped twice is one file";
        }
    }
}

TEST(NtfsScan, NoReadableRecordYieldsNoTree) {
    VolumeBuilder v;
    EXPECT_EQ(Scan(v).root, nullptr) << "only metafiles";
    VolumeBuilder broken;
    broken.Put(30, VolumeBuilder::File(30, Ref(5, 5), u"file").Build());
    std::fill_n(broken.bytes.begin() + (VolumeBuilder::kMftCluster * 8) * 512, 2 * 512, 0);
    std::fill_n(broken.bytes.begin() + (VolumeBuilder::kMirrorCluster * 8) * 512, 2 * 512, 0);
    EXPECT_EQ(Scan(broken).root, nullptr) << "neither $MFT nor its mirror";
    VolumeBuilder notNtfs;
    notNtfs.bytes[3] = 'X';
    EXPECT_EQ(Scan(notNtfs).root, nullptr);
}

// Sizes near 2^63 are cut to what the volume can hold (1 MiB, its backup boot sector in); a
// sparse file whose runs span more than the volume keeps the size its runs can hold.
TEST(NtfsScan, ClaimedSizesAreCutToTheVolume) {
    VolumeBuilder v;
    constexpr std::uint64_t kHuge = (std::uint64_t{1} << 63) - 16;
    v.Put(30, VolumeBuilder::File(30, Ref(5, 5), u"huge name only.txt", false, false, kHuge).Build());
    v.Put(31, VolumeBuilder::File(31, Ref(5, 5), u"huge data.bin", false, false, kHuge)
                  .NonResident(ntfs::attr::kData, {0x11, 0x02, 0x40}, 0, 1, kHuge)
                  .Build());
    // 4096 clusters, all sparse: 16 MiB on a 1 MiB volume.
    v.Put(32, VolumeBuilder::File(32, Ref(5, 5), u"sparse.bin", false, false, 16 << 20)
                  .NonResident(ntfs::attr::kData, {0x02, 0x00, 0x10}, 0, 4095, 16 << 20)
                  .Build());
    const Result r = Scan(v);
    ASSERT_NE(r.root, nullptr);
    const std::int64_t volumeBytes = VolumeBuilder::kSectors * 512;
    EXPECT_EQ(r.paths.at("huge name only.txt")->GetProperties()->GetSize(), volumeBytes);
    EXPECT_EQ(r.paths.at("huge data.bin")->GetProperties()->GetSize(), volumeBytes);
    EXPECT_EQ(r.paths.at("sparse.bin")->GetProperties()->GetSize(), 16 << 20);
}

TEST(NtfsScan, AttributeListIsReadUpToItsSizeCap) {
    struct Case {
        const char* name;
        std::uint64_t allocated;
        bool followed;
    };
    const Case cases[] = {
        {"allocated size at the cap", kMaxAttributeListBytes, true},
        {"allocated size one byte past the cap", kMaxAttributeListBytes + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeBuilder v;
        // The list's one cluster (at cluster 0x70) names record 41 as holding part of the file.
        std::vector<std::uint8_t> entry(0x20, 0);
        support::PutLe(entry, 0, attr::kData, 4);
        support::PutLe(entry, 4, 0x20, 2);
        support::PutLe(entry, 0x10, 41, 8);
        std::copy(entry.begin(), entry.end(), v.bytes.begin() + 0x70 * 8 * 512);
        RecordBuilder base = VolumeBuilder::File(40, Ref(5, 5), u"listed.txt", false, true, 5);
        const std::size_t listAt = base.Cursor();
        base.NonResident(attr::kAttributeList, {0x11, 0x01, 0x70}, 0, 0, entry.size());
        base.Raw().Le(listAt + attr::kAllocatedSize, c.allocated, 8);
        v.Put(40, base.NonResident(attr::kData, {0x11, 0x01, 0x60}, 0, 0, 5).Build());
        v.Put(41, RecordBuilder(1024, rec::kInUse, 41, Ref(40)).Build());

        const Result r = Scan(v);
        ASSERT_NE(r.root, nullptr);
        ASSERT_TRUE(r.paths.count("listed.txt"));
        const auto* p = dynamic_cast<const CNTFSFileProperties*>(r.paths.at("listed.txt")->GetProperties());
        ASSERT_NE(p, nullptr);
        const std::size_t extensions = p->GetExtensionRecords() == nullptr ? 0 : p->GetExtensionRecords()->size();
        EXPECT_EQ(extensions, c.followed ? 1U : 0U);
    }
}
