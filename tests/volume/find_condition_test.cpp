// Judging one find: unreadable sectors make it damaged whatever its content, clusters now held
// by live files make a deleted file overwritten, a cancel or a type without a check leaves it
// unchecked.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fat/fat_properties.h"
#include "model/volume_tree.h"
#include "raw/raw_properties.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"
#include "volume/find_condition.h"

namespace {

using volume::FindCondition;

// Reads a sample file from the source tree's tests/raw/samples folder into bytes; a file that
// cannot be opened gives an empty vector rather than an error, so a missing sample only shows up
// as a failed expectation later.
std::vector<std::uint8_t> Sample(const std::string& name) {
    std::ifstream in(testkit::SourceDir() + "/tests/raw/samples/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The find starts here, so the sectors before it are zero padding, and sector numbers in the
// tests, such as kFileSector + 30, count from the device start.
constexpr std::uint64_t kFileSector = 16;

// A device holding bytes at sector 16, and a carved find of them under a "Raw Files" root.
struct CarvedFind {
    // Builds a raw-files tree holding one carved file that starts at kFileSector and is as long as
    // the byte count, so JudgeFind reads exactly the copied bytes back from dev; the tests vary
    // the name to give a type with or without a check.
    explicit CarvedFind(const std::vector<std::uint8_t>& bytes, const char16_t* name = u"found.jpg")
        : dev(Image(bytes)) {
        root.reset(MakeVolumeRoot(std::make_unique<CMyFileProperties>(u"Raw Files", kAttrDirectory), 0, 1, kFsRaw));
        auto props = std::make_unique<CRAWFileProperties>();
        CRawFileInfo info;
        info.start = kFileSector;
        info.size = bytes.size();
        props->SetFromFind(info);
        props->SetName(name);
        file = new CFileNode(props.release());
        root->AppendChild(file);
    }
    static std::vector<std::uint8_t> Image(const std::vector<std::uint8_t>& bytes) {
        // The image is kFileSector + 1 zeroed sectors plus the file's bytes, copied in at sector
        // kFileSector, which leaves one whole sector of zeros after the file, so a size that is
        // not a multiple of kSectorSize still ends inside the image; for 4096 bytes the image is
        // 17 sectors plus 4096 bytes.
        std::vector<std::uint8_t> image((kFileSector + 1) * kSectorSize + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), image.begin() + kFileSector * kSectorSize);
        return image;
    }
    testkit::FaultyDev dev;
    TreePtr root;
    CFileNode* file = nullptr;
};

// Each of the four conditions must come back from its text unchanged; a word that is not a
// condition name, such as "good", parses to nothing.
TEST(FindCondition, TextsAreTheConditionNames) {
    for (const auto c : {FindCondition::kUnchecked, FindCondition::kIntact, FindCondition::kDamaged,
                         FindCondition::kOverwritten}) {
        EXPECT_EQ(volume::ParseCondition(volume::ConditionText(c)), c);
    }
    EXPECT_STREQ(volume::ConditionText(FindCondition::kOverwritten), "overwritten");
    EXPECT_FALSE(volume::ParseCondition("good"));
}

TEST(FindCondition, WholeJpegIsIntactAndUnreadableSectorsMakeItDamaged) {
    CarvedFind find(Sample("photo-large.jpg"));
    // With no live-cluster index (nullptr), only the file's own sectors are judged; the whole
    // sample is there, so it is intact, and the detail is streamed to explain a failure.
    volume::ConditionVerdict v = volume::JudgeFind(&find.dev, find.file, nullptr);
    EXPECT_EQ(v.condition, FindCondition::kIntact) << v.detail;

    // Three sectors in the middle fail: the file reads with zeros there and says how many.
    find.dev.FailSectors(kFileSector + 30, 3);
    // Sectors kFileSector + 30 to + 32 lie inside the sample; rfind from position 0 tests a
    // prefix, so the detail must begin with the count and the point where the JPEG data ends, and
    // the rest of it is left free.
    v = volume::JudgeFind(&find.dev, find.file, nullptr);
    EXPECT_EQ(v.condition, FindCondition::kDamaged);
    EXPECT_EQ(v.detail.rfind("3 unreadable sectors; JPEG data ends at ", 0), 0U) << v.detail;
}

TEST(FindCondition, NoCheckForTheTypeCostsNoRead) {
    // 4096 bytes of 0x41 under a .xyz name give a type the judge has no check for.
    CarvedFind find(std::vector<std::uint8_t>(4096, 0x41), u"found.xyz");
    // Every sector of the device fails, so any read at all would raise failedReads; a count of
    // zero at the end proves the verdict came without touching the device.
    find.dev.FailSectors(0, find.dev.GetSectorCount());
    const volume::ConditionVerdict v = volume::JudgeFind(&find.dev, find.file, nullptr);
    EXPECT_EQ(v.condition, FindCondition::kUnchecked);
    EXPECT_EQ(v.detail, "no check for its type");
    EXPECT_EQ(find.dev.failedReads, 0);
}

TEST(FindCondition, CancelLeavesTheFileUnchecked) {
    CarvedFind find(Sample("photo-large.jpg"));
    // The flag is already set when JudgeFind starts, so the verdict is unchecked even for the
    // whole JPEG that the earlier test finds intact.
    std::atomic<bool> cancel{true};
    volume::JudgeOptions options;
    options.cancel = &cancel;
    const volume::ConditionVerdict v = volume::JudgeFind(&find.dev, find.file, nullptr, options);
    EXPECT_EQ(v.condition, FindCondition::kUnchecked);
    EXPECT_EQ(v.detail, "check cancelled");
}

// A FAT volume node with one live and one deleted file of the given cluster runs (4 sectors a
// cluster, 2 KiB).
struct FatVolume {
    // Both files hang off one FAT12 root; the live file's size is left 0 so Add derives it from
    // its clusters, while the deleted file gets an explicit size that can cover fewer clusters
    // than its runs.
    FatVolume(std::vector<DataRun> live, std::vector<DataRun> deleted, std::uint64_t deletedSize) {
        root.reset(MakeVolumeRoot(std::make_unique<CMyFileProperties>(u"1 FAT12", kAttrDirectory), 100, 4, kFsFat12));
        liveFile = Add(u"live.bin", live, 0, 0);
        deletedFile = Add(u"old.jpg", deleted, kStateDeleted, deletedSize);
    }
    // Appends the runs in order to a FAT data-run list and sizes the file, where a size of 0 means
    // clusters times 2048, so {10, 5} gives 5 clusters and 10240 bytes; run lengths are summed
    // whatever their start, holes included.
    CFileNode* Add(const char16_t* name, const std::vector<DataRun>& runs, std::uint8_t state, std::uint64_t size) {
        auto props = std::make_unique<CFATFileProperties>();
        props->SetName(name);
        props->SetState(state);
        auto list = std::make_unique<CFATDataRunList>();
        std::uint64_t clusters = 0;
        for (const DataRun& r : runs) {
            list->Append(r);
            clusters += r.length;
        }
        props->SetSize(size != 0 ? size : clusters * 2048);
        props->SetDataRunList(std::move(list));
        auto* node = new CFileNode(props.release());
        root->AppendChild(node);
        return node;
    }
    TreePtr root;
    CFileNode* liveFile = nullptr;
    CFileNode* deletedFile = nullptr;
};

TEST(FindCondition, ClustersHeldByLiveFilesMakeADeletedFileOverwritten) {
    struct Case {
        std::vector<DataRun> live;
        std::vector<DataRun> deleted;
        std::uint64_t deletedSize;
        std::uint64_t used, total;
    };
    // Traced with 2048-byte clusters: live 10..14 against deleted 12..17 shares 12, 13 and 14, so
    // 3 of 6; deleted 15..20 starts just past 14, so 0; live 0..2 and 20..21 inside deleted 2..21
    // share 2, 20 and 21, so 3 of 20; 4 * 2048 + 1 bytes needs 5 clusters, 2..6, none of them
    // live; the 4-cluster hole counts toward neither figure, which leaves cluster 12, and that one
    // is live.
    const Case cases[] = {
        {{{10, 5}}, {{12, 6}}, 6 * 2048, 3, 6},               // overlaps the start
        {{{10, 5}}, {{15, 6}}, 6 * 2048, 0, 6},               // begins where the live file ends
        {{{0, 3}, {20, 2}}, {{2, 20}}, 20 * 2048, 3, 20},    // two live pieces inside
        {{{10, 5}}, {{2, 20}}, 4 * 2048 + 1, 0, 5},           // only the clusters of its size count
        {{{10, 5}}, {{kSparseRun, 4}, {12, 1}}, 5 * 2048, 1, 1},  // a hole is on no cluster
    };
    for (const Case& c : cases) {
        FatVolume volume(c.live, c.deleted, c.deletedSize);
        // The index is built from the whole root, yet the second case gives 0 used for a deleted
        // file on clusters 15..20, so only the live file's clusters are in it.
        const volume::CLiveClusterIndex index(volume.root.get());
        std::uint64_t used = 0;
        std::uint64_t total = 0;
        ASSERT_TRUE(volume::CountOverwritten(volume.deletedFile, index, used, total));
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(total, c.total);
        EXPECT_FALSE(volume::CountOverwritten(volume.liveFile, index, used, total)) << "a live file is never overwritten";
    }
}

// This is the volume of the first overlap case, where 3 of 6 clusters are live, giving 50%; the
// device fails every sector and failedReads stays 0, so an overwritten verdict comes from the
// index alone, with no read of the file.
TEST(FindCondition, OverwrittenDetailSaysHowMuchWithoutReading) {
    FatVolume volume({{10, 5}}, {{12, 6}}, 6 * 2048);
    const volume::CLiveClusterIndex index(volume.root.get());
    testkit::FaultyDev dev(std::vector<std::uint8_t>(1 << 20, 0));
    dev.FailSectors(0, dev.GetSectorCount());
    const volume::ConditionVerdict v = volume::JudgeFind(&dev, volume.deletedFile, &index);
    EXPECT_EQ(v.condition, FindCondition::kOverwritten);
    EXPECT_EQ(v.detail, "50% overwritten: 3 of 6 clusters now used by live files");
    EXPECT_EQ(dev.failedReads, 0);
}

TEST(FindCondition, LiveClusterMapAnswersBySector) {
    // The map takes a first sector of 100 and 4 sectors a cluster, so cluster c covers sectors 100
    // + 4c to 100 + 4c + 3; IsClusterUsed takes a sector, and a sector before the volume counts as
    // used.
    volume::CLiveClusterMap map(100, 4);
    map.Add(10, 5);
    map.Add(12, 8);  // overlaps: merged into 10..19
    map.Add(40, 1);
    // Seal comes after the last Add and before any query.
    map.Seal();
    EXPECT_TRUE(map.IsClusterUsed(99)) << "before the volume";
    // Sector 139 is the last of cluster 9, just below the merged run, so it is free; sector 140
    // opens cluster 10.
    EXPECT_FALSE(map.IsClusterUsed(100 + 9 * 4 + 3));
    EXPECT_TRUE(map.IsClusterUsed(100 + 10 * 4));
    // Sector 179 is the last of cluster 19, the end of run 12 + 8 once merged into 10..19; sector
    // 180 is cluster 20 and free.
    EXPECT_TRUE(map.IsClusterUsed(100 + 19 * 4 + 3));
    EXPECT_FALSE(map.IsClusterUsed(100 + 20 * 4));
    // UsedIn counts used clusters from its first argument over a length: clusters 0..99 hold
    // 10..19 and 40, which is 11 in all; 30 clusters from 18 reach 47 and take in 18, 19 and 40,
    // which is 3.
    EXPECT_EQ(map.UsedIn(0, 100), 11U);
    EXPECT_EQ(map.UsedIn(18, 30), 3U);
}

}  // namespace
