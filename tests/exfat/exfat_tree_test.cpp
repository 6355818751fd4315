// The exFAT tree over hand-built volumes: which entry sets become nodes, where their data lies,
// names, states, and volumes with 4 KiB sectors.
#include "exfat/exfat_tree.h"

#include <gtest/gtest.h>

#include <map>

#include "exfat/exfat_image_builder.h"
#include "exfat/exfat_scan.h"
#include "model/file_node.h"
#include "recover/file_writer.h"
#include "model/file_filter.h"
#include "support/utf16.h"
#include "testkit/tree_helpers.h"
#include "testkit/memory_dev.h"

namespace {

using exfat_test::ExFatImage;
using Layout = ExFatImage::SetLayout;

// Owns the memory device the tree was scanned from, so Data can still read file contents after
// Scan returns, along with the tree and its nodes by slash-joined path.
struct Built {
    std::unique_ptr<testkit::MemoryDev> dev;
    TreePtr root;
    std::map<std::string, CFileNode*> paths;

    // Gives null for a path the tree does not hold, so tests can assert that an entry is absent.
    [[nodiscard]] const IFileProperties* At(const std::string& path) const {
        const auto it = paths.find(path);
        return it == paths.end() ? nullptr : it->second->GetProperties();
    }
    // Each pair is a run's start and length as the run list gives them. Starts are counted from
    // cluster 2, so cluster 20 shows as 18, and lengths are in clusters. The list is empty when
    // the path is missing or has no run list.
    [[nodiscard]] std::vector<std::pair<std::int64_t, std::uint64_t>> Runs(const std::string& path) const {
        const IFileProperties* p = At(path);
        std::vector<std::pair<std::int64_t, std::uint64_t>> out;
        if (p == nullptr || p->GetDataRunList() == nullptr) return out;
        for (const DataRun& r : p->GetDataRunList()->Runs()) out.emplace_back(r.start, r.length);
        return out;
    }
    // Reads the node's data through the recovered-file reader against the owned device, and
    // expects the read itself to succeed.
    [[nodiscard]] std::vector<std::uint8_t> Data(const std::string& path) const {
        CRecoverContext context;
        context.device = dev.get();
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(recover::ReadFoundFileToMemory(context, paths.at(path), out));
        return out;
    }
};

// Finish() writes the boot fields and checksum sector first, and the scan then reads the volume
// from sector 0.
Built Scan(ExFatImage& image) {
    Built b;
    b.dev = std::make_unique<testkit::MemoryDev>(image.Finish());
    b.root.reset(ScanExFatVolume(b.dev.get(), 0, nullptr));
    if (!b.root) return b;
    // Pre-order visits a parent before its children, so the parent's path is already in prefix
    // when a child looks it up. The root maps to "", so top-level names get no leading slash.
    std::map<CFileNode*, std::string> prefix{{b.root.get(), ""}};
    VisitPreOrder(b.root.get(), [&](CFileNode* node, int) {
        if (node == b.root.get()) return true;
        const std::string name = support::Utf16ToUtf8(node->GetProperties()->NameString());
        const std::string& parent = prefix[node->GetParent()];
        prefix[node] = parent.empty() ? name : parent + "/" + name;
        b.paths[prefix[node]] = node;
        return true;
    });
    return b;
}


constexpr std::uint32_t kRoot = ExFatImage::kRootCluster;

TEST(ExFatTree, EntrySetEndingInTheLastSlotOfAFolderIsKept) {
    struct Case {
        const char* name;
        bool inSubfolder;
        std::uint32_t firstSlotFromEnd;  // the set's first slot, counted back from the folder's end
    };
    // With the default 64 clusters of 4 KiB there are 128 slots per cluster. In the third case the
    // set starts at slot 256 - 129 = 127 of cluster 10, so its stream and name entries land in
    // slots 0 and 1 of cluster 12.
    const Case cases[] = {
        {"root folder, set in the last three slots", false, 3},
        {"two-cluster folder, set in the last three slots", true, 3},
        {"two-cluster folder, set straddling its clusters", true, ExFatImage(64).EntriesPerCluster() + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExFatImage image;
        const std::uint32_t perCluster = image.EntriesPerCluster();
        std::string path = "last.txt";
        image.Fill(20, 1);
        // The file is deleted by the layout's default, with no FAT chain set up, so its 100 bytes
        // are expected at the start of cluster 20, which Fill patterned.
        const auto set = ExFatImage::EntrySet({.name = u"last.txt", .size = 100, .firstCluster = 20});
        if (c.inSubfolder) {
            // A live folder of two clusters, 10 and 12. Because of the gap, only a followed FAT
            // chain reaches its second cluster.
            image.Put(kRoot, 3, ExFatImage::EntrySet({.name = u"Folder", .size = 2 * image.ClusterBytes(),
                                                      .firstCluster = 10, .deleted = false, .folder = true}));
            image.Chain({10, 12});
            const std::uint32_t slot = 2 * perCluster - c.firstSlotFromEnd;
            for (std::uint32_t i = 0; i < set.size(); ++i) {
                // Slots below perCluster go into cluster 10, and the rest wrap into cluster 12.
                image.Put(slot + i < perCluster ? 10 : 12, (slot + i) % perCluster, set[i]);
            }
            path = "Folder/last.txt";
        } else {
            // The set takes the root cluster's last three slots.
            image.Put(kRoot, perCluster - c.firstSlotFromEnd, set);
        }
        const Built b = Scan(image);
        ASSERT_NE(b.root, nullptr);
        ASSERT_NE(b.At(path), nullptr);
        EXPECT_EQ(b.At(path)->GetSize(), 100);
        const std::vector<std::uint8_t> data = image.ClusterData(20);
        EXPECT_EQ(b.Data(path), std::vector<std::uint8_t>(data.begin(), data.begin() + 100));
    }
}

// The tree holds every entry with its state; the state filter of the undelete view keeps the
// deleted entries and the folders that lead to them.
TEST(ExFatTree, EveryEntryStaysWithItsStateAndTheStateFilterCutsToDeleted) {
    ExFatImage image;
    // Slots 0..2 of the root hold the builder's label, bitmap and up-case entries, so sets start
    // at 3; each set here is three entries long.
    std::uint32_t slot = 3;
    auto folder = [&](std::u16string name, std::uint32_t cluster, bool deleted = false) {
        return ExFatImage::EntrySet(
            {.name = std::move(name), .size = image.ClusterBytes(), .firstCluster = cluster, .deleted = deleted, .folder = true});
    };
    slot = image.Put(kRoot, slot, folder(u"OnlyLive", 10));
    slot = image.Put(kRoot, slot, folder(u"HoldsDeleted", 11));
    slot = image.Put(kRoot, slot, folder(u"Outer", 12));
    slot = image.Put(kRoot, slot, ExFatImage::EntrySet({.name = u"live.txt", .size = 10, .firstCluster = 30, .deleted = false}));
    image.Put(kRoot, slot, ExFatImage::EntrySet({.name = u"gone.txt", .size = 10, .firstCluster = 31}));
    // The two alive.txt files lie in different folders; in HoldsDeleted, dead.txt follows them at
    // slot 3.
    image.Put(10, 0, ExFatImage::EntrySet({.name = u"alive.txt", .size = 10, .firstCluster = 32, .deleted = false}));
    image.Put(11, 0, ExFatImage::EntrySet({.name = u"alive.txt", .size = 10, .firstCluster = 33, .deleted = false}));
    image.Put(11, 3, ExFatImage::EntrySet({.name = u"dead.txt", .size = 10, .firstCluster = 34}));
    image.Put(12, 0, folder(u"Inner", 13));
    image.Put(13, 0, ExFatImage::EntrySet({.name = u"deep.txt", .size = 10, .firstCluster = 35}));
    // Live folders and live files get ended one-cluster chains, while the deleted files 31, 34 and
    // 35 keep zero FAT entries.
    for (std::uint32_t c : {10U, 11U, 12U, 13U, 30U, 32U, 33U}) image.SetFat(c, 0xFFFFFFFF);
    Built b = Scan(image);
    ASSERT_NE(b.root, nullptr);
    std::map<std::string, std::uint16_t> states;
    for (const auto& [p, node] : b.paths) states[p] = node->GetProperties()->GetState();
    // Live entries come out as 0 and deleted ones as kStateDeleted; OnlyLive is listed although
    // nothing below it is deleted.
    EXPECT_EQ(states, (std::map<std::string, std::uint16_t>{{"HoldsDeleted", 0},
                                                            {"HoldsDeleted/alive.txt", 0},
                                                            {"HoldsDeleted/dead.txt", kStateDeleted},
                                                            {"OnlyLive", 0},
                                                            {"OnlyLive/alive.txt", 0},
                                                            {"Outer", 0},
                                                            {"Outer/Inner", 0},
                                                            {"Outer/Inner/deep.txt", kStateDeleted},
                                                            {"gone.txt", kStateDeleted},
                                                            {"live.txt", 0}}));
    // live.txt at cluster 30 gives one run starting at 28, one cluster long, for its 10 bytes.
    EXPECT_EQ(b.Runs("live.txt"), (std::vector<std::pair<std::int64_t, std::uint64_t>>{{28, 1}}));

    // release() passes the tree to the filter copy; b.paths is not used after this point.
    TreePtr deleted(FilterTreeCopy(b.root.release(), CFileStateFilter(kDeletedStateMask)));
    std::vector<std::string> kept;
    for (const auto& [p, node] : testkit::Paths(deleted.get())) kept.push_back(p);
    // OnlyLive and live.txt drop out, while Outer and Outer/Inner stay only because deep.txt lies
    // below them. The order is that of the sorted path map, so lowercase gone.txt comes last.
    EXPECT_EQ(kept, (std::vector<std::string>{"HoldsDeleted", "HoldsDeleted/dead.txt", "Outer", "Outer/Inner",
                                              "Outer/Inner/deep.txt", "gone.txt"}));
}

TEST(ExFatTree, EveryEntryOfADeletedFolderIsDeleted) {
    ExFatImage image;
    // Old is deleted by the layout default, while everything written inside it is live; the
    // deleted state is expected at every depth below it.
    image.Put(kRoot, 3, ExFatImage::EntrySet({.name = u"Old", .size = image.ClusterBytes(), .firstCluster = 10, .folder = true}));
    // Ended chains on clusters 10 and 11 give each folder its single cluster.
    image.SetFat(10, 0xFFFFFFFF);
    image.Put(10, 0, ExFatImage::EntrySet({.name = u"was live.txt", .size = 10, .firstCluster = 30, .deleted = false}));
    image.Put(10, 3, ExFatImage::EntrySet({.name = u"Sub", .size = image.ClusterBytes(), .firstCluster = 11,
                                           .deleted = false, .folder = true}));
    image.SetFat(11, 0xFFFFFFFF);
    image.Put(11, 0, ExFatImage::EntrySet({.name = u"inner.txt", .size = 10, .firstCluster = 31, .deleted = false}));
    const Built b = Scan(image);
    ASSERT_NE(b.root, nullptr);
    for (const char* path : {"Old", "Old/was live.txt", "Old/Sub", "Old/Sub/inner.txt"}) {
        SCOPED_TRACE(path);
        ASSERT_NE(b.At(path), nullptr);
        EXPECT_EQ(b.At(path)->GetState(), kStateDeleted);
    }
}

TEST(ExFatTree, DeletedFileExtents) {
    struct Case {
        const char* name;
        bool noFatChain;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> fat;
        std::vector<std::uint32_t> allocated;
        std::uint64_t size;
        std::vector<std::pair<std::int64_t, std::uint64_t>> runs;
    };
    // The default geometry gives 4 KiB clusters, and the sizes below are counted in them.
    const std::uint64_t cluster = ExFatImage().ClusterBytes();
    // Each case writes a deleted f.bin starting at cluster 20. In the skipping case, 20 is free,
    // 21 and 22 are in use, 23 and 24 are free, 25 is in use and 26 is free, giving {18,1},
    // {21,2}, {24,1} for four clusters. The last cluster is 65, so the 100-cluster extent keeps 65
    // - 20 + 1 = 46.
    const Case cases[] = {
        {"no FAT chain: one extent of as many clusters as the size needs", true, {}, {}, 3 * cluster - 1, {{18, 3}}},
        {"no FAT chain ignores the bitmap", true, {}, {21}, 3 * cluster, {{18, 3}}},
        {"chain followed and merged", false, {{20, 22}, {22, 23}, {23, 0xFFFFFFFF}}, {}, 3 * cluster, {{18, 1}, {20, 2}}},
        {"chain cut at the size", false, {{20, 21}, {21, 22}, {22, 23}, {23, 0xFFFFFFFF}}, {}, 2 * cluster, {{18, 2}}},
        {"cleared chain: the free clusters from the first on", false, {}, {}, 3 * cluster, {{18, 3}}},
        {"cleared chain skips clusters in use", false, {}, {21, 22, 25}, 4 * cluster, {{18, 1}, {21, 2}, {24, 1}}},
        {"chain cleared half-way", false, {{20, 21}}, {22}, 3 * cluster, {{18, 2}, {21, 1}}},
        // A loop is noticed within about twice its length.
        {"chain that loops ends", false, {{20, 21}, {21, 20}}, {}, 8 * cluster, {{18, 2}, {18, 1}}},
        {"chain to a bad cluster ends", false, {{20, 0xFFFFFFF7}}, {}, 3 * cluster, {{18, 1}}},
        {"no FAT chain past the volume's end is cut", true, {}, {}, 100 * cluster, {{18, 46}}},
        {"0 bytes: no extents", true, {}, {}, 0, {}},
    };
    // In the half-way case the chain gives 20 and 21. The zero entry at 21 then leads on through
    // free clusters, skipping 22 in use, so 23 follows as {21,1}.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExFatImage image;
        for (const auto& [from, to] : c.fat) image.SetFat(from, to);
        for (std::uint32_t a : c.allocated) image.SetAllocated(a);
        // Only the FAT entries, the bitmap and the noFatChain flag differ between cases.
        image.Put(kRoot, 3, ExFatImage::EntrySet({.name = u"f.bin", .size = c.size, .firstCluster = 20, .noFatChain = c.noFatChain}));
        const Built b = Scan(image);
        ASSERT_NE(b.At("f.bin"), nullptr);
        EXPECT_EQ(b.Runs("f.bin"), c.runs);
    }
}

TEST(ExFatTree, FragmentedDeletedFileReadsItsClustersInChainOrder) {
    ExFatImage image;
    // The chain 25, 21, 22 is out of cluster order, so reading in number order would give other
    // bytes. Each cluster's Fill seed is its own number, so misplaced data shows.
    image.Chain({25, 21, 22});
    for (std::uint32_t c : {25U, 21U, 22U}) image.Fill(c, static_cast<std::uint8_t>(c));
    const std::uint64_t size = 2 * image.ClusterBytes() + 17;
    image.Put(kRoot, 3, ExFatImage::EntrySet({.name = u"frag.bin", .size = size, .firstCluster = 25}));
    const Built b = Scan(image);
    ASSERT_NE(b.At("frag.bin"), nullptr);
    std::vector<std::uint8_t> want;
    for (std::uint32_t c : {25U, 21U, 22U}) {
        const auto d = image.ClusterData(c);
        want.insert(want.end(), d.begin(), d.end());
    }
    // The file is 2 clusters plus 17 bytes: all of 25 and 21, then the first 17 bytes of 22.
    want.resize(size);
    EXPECT_EQ(b.Data("frag.bin"), want);
}

// A size near 2^63 is cut to the cluster heap; the extents stop where the chain ends.
TEST(ExFatTree, ClaimedSizeIsCutToTheClusterHeap) {
    ExFatImage image;
    image.Chain({20, 21});
    // A live file, so its ended chain 20, 21 is followed.
    image.Put(kRoot, 3, ExFatImage::EntrySet({.name = u"huge.bin", .size = (std::uint64_t{1} << 63) - 1, .firstCluster = 20, .deleted = false}));
    const Built b = Scan(image);
    ASSERT_NE(b.At("huge.bin"), nullptr);
    // The size is capped at the heap's 64 clusters of 4 KiB, while the runs cover only the two
    // chained clusters.
    EXPECT_EQ(b.At("huge.bin")->GetSize(), static_cast<std::int64_t>(64 * image.ClusterBytes()));
    EXPECT_EQ(b.Runs("huge.bin"), (std::vector<std::pair<std::int64_t, std::uint64_t>>{{18, 2}}));
}

TEST(ExFatTree, NamesAreCutSafely) {
    struct Case {
        const char* name;
        std::u16string written;
        int extraSecondaries;
        std::u16string read;
    };
    // 255 is the most the stream entry's 8-bit name length can hold, and the builder caps the
    // written length there.
    const std::u16string longest(255, u'x');
    // The 270-character name fills 18 name entries while its length field says 255, so only 255
    // characters are expected back.
    const Case cases[] = {
        {"fifteen characters", u"fifteen chars!!", 0, u"fifteen chars!!"},
        {"255 characters", longest, 0, longest},
        {"270 characters in 18 name entries", std::u16string(270, u'y'), 0, std::u16string(255, u'y')},
        {"name shorter than its entries (ends at the first 0)", u"short", 2, u"short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExFatImage image;
        auto set = ExFatImage::EntrySet({.name = c.written, .size = 10, .firstCluster = 20, .extraSecondaries = c.extraSecondaries});
        // Extra name entries with no characters, covered by the file entry's raised secondary
        // count.
        for (int i = 0; i < c.extraSecondaries; ++i) {
            exfat_test::Entry empty{};
            empty[0] = 0x41;
            set.push_back(empty);
        }
        std::uint32_t slot = image.Put(kRoot, 3, set);
        // A set written right after the test set must still be found, so the test set has to end
        // where its secondary count says.
        image.Put(kRoot, slot, ExFatImage::EntrySet({.name = u"next.txt", .size = 10, .firstCluster = 21}));
        const Built b = Scan(image);
        ASSERT_NE(b.root, nullptr);
        ASSERT_EQ(b.paths.size(), 2U);
        EXPECT_NE(b.At("next.txt"), nullptr);
        // Of the two paths in the sorted map, the one that is not next.txt is the set under test.
        const IFileProperties* p = b.paths.begin()->first == "next.txt" ? b.paths.rbegin()->second->GetProperties()
                                                                         : b.paths.begin()->second->GetProperties();
        EXPECT_EQ(p->NameString(), c.read);
        EXPECT_EQ(p->GetNameLength(), c.read.size());
    }
}

TEST(ExFatTree, SetsThatBreakTheRulesAreDropped) {
    struct Case {
        const char* name;
        std::uint32_t slot;  // of the set's three entries, which to change
        std::size_t off;
        std::uint8_t value;
    };
    // bad.txt's set is file, stream and one name entry at slots 0..2, and each case breaks one
    // rule. A secondary count of 1 leaves no room for the name. A name entry stands where the
    // stream must be. The folder attribute comes with a 10-byte size. An unknown in-use type 0xA0
    // replaces the stream.
    const Case cases[] = {
        {"file entry with one secondary", 0, 1, 1},
        {"stream replaced by a name entry", 1, 0, 0x41},
        {"folder whose size is not whole clusters", 0, 4, 0x10},
        {"interrupted by an unknown in-use entry", 1, 0, 0xA0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExFatImage image;
        auto set = ExFatImage::EntrySet({.name = u"bad.txt", .size = 10, .firstCluster = 20});
        set[c.slot][c.off] = c.value;
        std::uint32_t slot = image.Put(kRoot, 3, set);
        // good.txt right after must still be found, so a dropped set does not take the next one
        // with it.
        image.Put(kRoot, slot, ExFatImage::EntrySet({.name = u"good.txt", .size = 10, .firstCluster = 21}));
        const Built b = Scan(image);
        ASSERT_NE(b.root, nullptr);
        EXPECT_EQ(b.At("bad.txt"), nullptr);
        EXPECT_NE(b.At("good.txt"), nullptr);
    }
}

TEST(ExFatTree, TimesAndAttributes) {
    ExFatImage image;
    auto set = ExFatImage::EntrySet({.name = u"t.txt", .size = 10, .firstCluster = 20, .modDate = 0x5821, .modTime = 0x6000});
    set[0][4] = 0x23;  // read-only, hidden, archive
    set[0][5] = 0x01;  // a bit the model does not know
    image.Put(kRoot, 3, set);
    const Built b = Scan(image);
    ASSERT_NE(b.At("t.txt"), nullptr);
    const IFileProperties* p = b.At("t.txt");
    // 2024-01-01 12:00:00 as written.
    EXPECT_EQ(p->GetModificationTime() / 10000000 - 11644473600ULL, 1704110400U);
    // EntrySet writes the same date and time into all three timestamps, so creation time equals
    // modification time.
    EXPECT_EQ(p->GetCreationTime(), p->GetModificationTime());
    // The access time keeps the date and drops the time: 1704067200 is 43200 seconds, 12 hours,
    // before the modification time.
    EXPECT_EQ(p->GetAccessTime() / 10000000 - 11644473600ULL, 1704067200U);  // date only
    // Only the low attribute byte comes through, and the bit set in byte 5 is not reported.
    EXPECT_EQ(p->GetAttributes(), 0x23);
}

TEST(ExFatTree, EmptyVolumeGivesARootWithoutChildren) {
    ExFatImage image;
    const Built b = Scan(image);
    ASSERT_NE(b.root, nullptr);
    EXPECT_EQ(b.root->GetFirstChild(), nullptr);
    // The label comes from the label entry the builder always writes in slot 0 of the root.
    EXPECT_EQ(static_cast<CFileSystemNode*>(b.root.get())->GetLabel(), u"HANDMADE");
}

TEST(ExFatTree, LargeSectorVolumesAddressTheRightData) {
    struct Case {
        const char* name;
        std::uint8_t sectorShift;
        std::uint8_t clusterShift;
    };
    const Case cases[] = {
        {"512-byte sectors, 4 KiB clusters", 9, 3},
        {"4 KiB sectors, 4 KiB clusters", 12, 0},
        {"4 KiB sectors, 16 KiB clusters", 12, 2},
        {"2 KiB sectors, 2 KiB clusters", 11, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 64 clusters with the case's sector and cluster shifts; for example, 4 KiB sectors with a
        // cluster shift of 2 give 16 KiB clusters.
        ExFatImage image(64, c.sectorShift, c.clusterShift);
        image.Chain({30, 24});
        for (std::uint32_t k : {30U, 24U, 40U, 41U}) image.Fill(k, static_cast<std::uint8_t>(k * 3));
        const std::uint64_t size = image.ClusterBytes() + 300;
        // chained.bin follows the chain from 30 to 24 for one cluster plus 300 bytes.
        std::uint32_t slot = image.Put(kRoot, 3, ExFatImage::EntrySet({.name = u"chained.bin", .size = size, .firstCluster = 30}));
        // plain.bin has no FAT chain, so its two clusters are 40 and 41 in a row.
        image.Put(kRoot, slot, ExFatImage::EntrySet({.name = u"plain.bin", .size = size, .firstCluster = 40, .noFatChain = true}));
        const Built b = Scan(image);
        ASSERT_NE(b.root, nullptr);
        std::uint64_t first = 0;
        std::int32_t perCluster = 0;
        ASSERT_TRUE(b.root->GetVolumeLocation(first, perCluster));
        // The volume location is given in 512-byte units whatever the sector size. For example, 32
        // heap-offset sectors of 4 KiB start at byte 131072, which is device sector 256.
        EXPECT_EQ(first, (std::uint64_t{ExFatImage::kHeapOffset} << c.sectorShift) / 512);
        // Sectors per cluster are also given in 512-byte units, for example 32 for 16 KiB
        // clusters.
        EXPECT_EQ(static_cast<std::uint64_t>(perCluster), image.ClusterBytes() / 512);
        auto want = [&](std::initializer_list<std::uint32_t> clusters) {
            std::vector<std::uint8_t> w;
            for (std::uint32_t k : clusters) {
                const auto d = image.ClusterData(k);
                w.insert(w.end(), d.begin(), d.end());
            }
            w.resize(size);
            return w;
        };
        EXPECT_EQ(b.Data("chained.bin"), want({30, 24}));
        EXPECT_EQ(b.Data("plain.bin"), want({40, 41}));
        FsProbeResult probe;
        ASSERT_TRUE(ProbeExFat(b.dev.get(), 0, probe));
        // The probe's length is in 512-byte units too, and it covers the whole image: the 32
        // heap-offset sectors plus 64 clusters.
        EXPECT_EQ(probe.totalSectors * 512, image.bytes.size());
    }
}

}  // namespace

// Folders may claim the same clusters many times over; all reads of a volume's folders
// together stop after twice its clusters plus 16. Three deleted contiguous folders end in
// the same last cluster, which holds "last.txt": the cluster that passes the budget is not read.
TEST(ExFatTree, FolderReadsStopAtTheVolumeBudget) {
    constexpr std::uint32_t kClusters = 32;
    constexpr std::uint32_t kLast = kClusters + 1;
    constexpr std::uint64_t kBudget = 2 * std::uint64_t{kClusters} + 16;
    struct Case {
        const char* name;
        std::uint64_t clustersRead;
        std::size_t found;
    };
    const Case cases[] = {
        {"reads that add up to the budget", kBudget, 3},
        {"reads one cluster past the budget", kBudget + 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 32 clusters of one 512-byte sector each, numbered 2..33, so kLast is the final cluster
        // and each folder cluster holds 16 slots.
        ExFatImage image(kClusters, 9, 0);
        image.Put(kLast, 0, ExFatImage::EntrySet({.name = u"last.txt", .size = 10, .firstCluster = 30}));
        // The root's one cluster, then the folders A and B; C takes what is left of the reads.
        const std::uint32_t firstA = 5;
        const std::uint32_t firstB = 6;
        // The reads are the root's one cluster, A's 33 - 5 + 1 = 29 and B's 28. At the budget of
        // 80, 80 - 1 - 29 - 28 = 22 are left, so C starts at 34 - 22 = 12. One more moves C to 11,
        // and its last cluster becomes the 81st read.
        const std::uint64_t left = c.clustersRead - 1 - (kLast - firstA + 1) - (kLast - firstB + 1);
        const auto firstC = static_cast<std::uint32_t>(kLast + 1 - left);
        std::uint32_t slot = 3;
        for (const auto& [name, first] : {std::pair{u"A", firstA}, {u"B", firstB}, {u"C", firstC}}) {
            // Each folder runs contiguously up to kLast in whole clusters, without a FAT chain,
            // and is deleted by the layout default.
            const std::uint64_t bytes = std::uint64_t{kLast - first + 1} * image.ClusterBytes();
            slot = image.Put(kRoot, slot, ExFatImage::EntrySet({.name = name, .size = bytes, .firstCluster = first,
                                                                .folder = true, .noFatChain = true}));
        }
        const Built b = Scan(image);
        ASSERT_NE(b.root, nullptr);
        const std::size_t found = b.paths.count("A/last.txt") + b.paths.count("B/last.txt") +
                                  b.paths.count("C/last.txt");
        // At the budget all three folders reach last.txt; one past it, C's last cluster is not
        // read.
        EXPECT_EQ(found, c.found);
    }
}
