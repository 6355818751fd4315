/*
 * Builds file trees from FAT volumes laid out in memory by FatVolumeBuilder and checks them as
 * flat path listings. BuildExistingVolumeTreeNow goes through the boot sector, the FATs and the
 * folders. BuildScannedVolumeTreeNow starts instead from a map of folder sectors a scan saw. Both
 * rely on pieces also tested alone here: CompareDirectoryClaims for two entries naming one folder
 * cluster, MergeFoundDirectories and PruneTree. Listings keep the tree's sibling order, a name
 * read from a deleted entry shows '#' in place of its first character, and the random tests use
 * fixed seeds so each run repeats the same inputs.
 */
#include "fat/fat_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <cctype>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "fat/fat_volume_builder.h"
#include "fuzz/fat_dir_exercise.h"
#include "raw/raw_type_table.h"
#include "support/string_table.h"
#include "support/utf16.h"
#include "testkit/cancel_at_stage.h"
#include "testkit/fixtures.h"

using fattest::Entry;
using fattest::FatVolumeBuilder;

namespace {

// Builds the tree of the volume at sector 0 with a fixed set of evidence flags. With includeLive
// false, only deleted files and the folders leading to them are kept. The type lists, when given,
// keep or drop files by type, and the caller owns the tree through TreePtr.
TreePtr Build(FatVolumeBuilder& v, bool includeLive, const fat::TypeList* include = nullptr,
              const fat::TypeList* exclude = nullptr) {
    CFATSearchedPartitionInfo candidate;
    candidate.startSector = 0;
    candidate.evidenceFlags = 0x0F | 0xC0 | 0x300;
    return TreePtr(fat::BuildExistingVolumeTreeNow(nullptr, candidate, &v.dev, includeLive, include, exclude));
}

std::string NameOf(const CFileNode* n) { return support::Utf16ToUtf8(n->GetProperties()->NameString()); }

// Every node below the root as "path", with " (deleted)" when its state says so.
std::vector<std::string> Listing(CFileNode* root) {
    std::vector<std::string> out;
    VisitPreOrder(root, [&](CFileNode* n, int) {
        if (n == root) return true;
        std::string path = NameOf(n);
        for (CFileNode* p = n->GetParent(); p != root; p = p->GetParent()) path = NameOf(p) + "/" + path;
        if ((n->GetProperties()->GetState() & kStateDeleted) != 0) path += " (deleted)";
        out.push_back(path);
        return true;
    });
    return out;
}

// a is taken by value, so the caller's vector stays as it was and the result is a followed by b.
std::vector<Entry> Concat(std::vector<Entry> a, const std::vector<Entry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

CFATFileProperties* Props(CFileNode* n) { return static_cast<CFATFileProperties*>(n->GetProperties()); }

// Makes a hand-built folder for the PruneTree and merge tests, with a state and a first cluster
// but no size or extents.
CFileNode* Folder(std::u16string_view name, std::uint8_t state, std::uint32_t cluster) {
    auto* p = new CFATFileProperties();
    p->SetName(name);
    p->SetAttributes(kAttrDirectory);
    p->SetState(state);
    p->SetFirstCluster(cluster);
    return new CFileNode(p);
}

// Makes a file with one extent of length 1 at firstExtent. Its name, size and this first extent
// are what the duplicate cases vary.
CFileNode* SmallFile(std::u16string_view name, std::uint64_t size, std::int64_t firstExtent) {
    auto* p = new CFATFileProperties();
    p->SetName(name);
    p->SetSize(size);
    fat::ExtentBuilder runs;
    runs.Add(firstExtent, 1);
    p->SetDataRunList(runs.Take());
    return new CFileNode(p);
}

}  // namespace

// MakeFolder fills slots 0 and 1 with dot entries, so a folder's content starts at slot 2. In the
// undelete build, the live DOCS stays only because it holds the deleted GONE.TXT.
TEST(FatTree, UndeleteListsOnlyDeletedFilesAndTheirFolders) {
    FatVolumeBuilder v(kFsFat16, 4096, 1);
    v.Put(v.RootSector(), 0, fattest::Folder("DOCS       ", 3));
    v.Chain({3});
    v.MakeFolder(3, 0);
    v.Put(v.ClusterSector(3), 2, {fattest::File("LIVE    TXT", 4, 100), fattest::File("GONE    TXT", 5, 100, true)});
    v.Chain({4});
    TreePtr undelete = Build(v, false);
    ASSERT_NE(undelete, nullptr);
    EXPECT_EQ(Listing(undelete.get()), (std::vector<std::string>{"DOCS", "DOCS/#ONE.TXT (deleted)"}));
    TreePtr all = Build(v, true);
    EXPECT_EQ(Listing(all.get()), (std::vector<std::string>{"DOCS", "DOCS/LIVE.TXT", "DOCS/#ONE.TXT (deleted)"}));
}

// With 4 sectors per cluster, GetVolumeLocation reports the data area's first sector and the
// cluster size in sectors.
TEST(FatTree, VolumeRootCarriesTheDataAreaAndType) {
    FatVolumeBuilder v(kFsFat16, 4096, 4);
    TreePtr root = Build(v, true);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(NameOf(root.get()), "1 FAT16");
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    ASSERT_TRUE(root->GetVolumeLocation(first, perCluster));
    EXPECT_EQ(first, v.DataStart());
    EXPECT_EQ(perCluster, 4);
    EXPECT_EQ(root->GetFileSystemType(), kFsFat16);
    EXPECT_EQ(root->GetProperties()->GetAttributes(), kAttrDirectory);
}

// The deleted folder's FAT entries are free, so INNER.TXT's clusters are guessed as contiguous:
// 1500 bytes needs 3 clusters of 512 bytes from cluster 20 on. The run start of 18 is 20 − 2.
TEST(FatTree, DeletedFolderContentIsDeletedAndGuessedContiguous) {
    FatVolumeBuilder v(kFsFat16, 4096, 1);
    v.Put(v.RootSector(), 0, fattest::Folder("OLD        ", 10, true));
    v.MakeFolder(10, 0);  // its cluster still starts with "." and ".."; its FAT entries are free
    v.Put(v.ClusterSector(10), 2, fattest::File("INNER   TXT", 20, 1500));
    v.Chain({30});  // a live file's cluster inside the guess is taken, not skipped
    TreePtr root = Build(v, false);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Listing(root.get()), (std::vector<std::string>{"#LD (deleted)", "#LD/INNER.TXT (deleted)"}));
    const IDataRunList* runs = root->GetFirstChild()->GetFirstChild()->GetProperties()->GetDataRunList();
    ASSERT_NE(runs, nullptr);
    ASSERT_EQ(runs->Count(), 1U);
    EXPECT_EQ(runs->Runs().front().start, 18);
    EXPECT_EQ(runs->Runs().front().length, 3U);
}

// A deleted folder whose first cluster is full of entries went on in a free cluster: that
// cluster's entries are found (under "LOST DIR") among free clusters of other data. With
// clusters of 8 KiB, a free cluster is tested by its first sector: the free space is not read
// whole, only the clusters that begin with entries are. The listing is the same as with
// clusters read whole (2 KiB clusters).
TEST(FatTree, FreeClustersAreTestedByTheirFirstSector) {
    // Returns the LATER lines of the listing for a given cluster size, and reports the sectors the
    // build read and the free data sectors. A cluster holds spc × 16 entries: 64 for 4 sectors,
    // 256 for 16.
    const auto build = [](std::uint32_t spc, std::uint64_t& sectorsRead, std::uint64_t& freeSectors) {
        FatVolumeBuilder v(kFsFat16, 16384, spc);
        v.Put(v.RootSector(), 0, fattest::Folder("OLD        ", 10, true));
        v.MakeFolder(10, 0);
        // The folder's first cluster is full: deleted entries up to its end, no end marker.
        const std::uint32_t perCluster = spc * 512 / 32;
        std::vector<fattest::Entry> full;
        // Fills every slot from 2 to the end with a deleted file named "F" + 7 digits + "TXT" (11
        // characters; name[12] leaves room for the terminator), so the walk finds no end marker.
        for (std::uint32_t i = 2; i < perCluster; ++i) {
            char name[12];
            std::snprintf(name, sizeof name, "F%07uTXT", i);
            full.push_back(fattest::File(name, 0, 0, true));
        }
        v.Put(v.ClusterSector(10), 2, full);
        // Its entries go on in free cluster 200; the free clusters around (from 11, so that
        // the folder's guessed next cluster ends its walk) hold other data.
        v.Put(v.ClusterSector(200), 0,
              {fattest::File("LATER1  TXT", 300, 100, true), fattest::File("LATER2  TXT", 301, 100, true)});
        const std::uint64_t clusters = (v.dev.GetSectorCount() - v.DataStart()) / spc;
        // Fills every free cluster from 11 up to the volume's last or cluster 399, except 200,
        // with 'x' bytes, so none of them reads as folder entries.
        for (std::uint64_t c = 11; c < clusters + 2 && c < 400; ++c) {
            if (c == 200) continue;
            std::memset(v.dev.Sector(v.ClusterSector(static_cast<std::uint32_t>(c))), 'x', std::size_t{spc} * 512);
        }
        // All data clusters but one, counted in sectors; this is the yardstick for how much free
        // space a build read.
        freeSectors = (clusters - 1) * spc;
        v.dev.sectorsRead = 0;
        TreePtr root = Build(v, false);
        sectorsRead = v.dev.sectorsRead;
        std::vector<std::string> found;
        for (const std::string& line : Listing(root.get())) {
            // "ATER" matches both names whether or not the first character shows as '#'.
            if (line.find("ATER") != std::string::npos) found.push_back(line);
        }
        return found;
    };
    std::uint64_t wholeRead = 0, wholeFree = 0, firstRead = 0, firstFree = 0;
    const std::vector<std::string> whole = build(4, wholeRead, wholeFree);
    const std::vector<std::string> first = build(16, firstRead, firstFree);
    EXPECT_EQ(whole, (std::vector<std::string>{"LOST DIR/DIR0/#ATER1.TXT (deleted)", "LOST DIR/DIR0/#ATER2.TXT (deleted)"}));
    EXPECT_EQ(first, whole);
    // With 16-sector clusters, one sector per free cluster is 1/16 of the free space, so reading
    // only first sectors plus cluster 200 stays under an eighth.
    EXPECT_GT(wholeRead, wholeFree / 2) << "2 KiB clusters: the free space is read whole";
    EXPECT_LT(firstRead, firstFree / 8) << "8 KiB clusters: only the first sectors, and cluster 200";
}

// Validate does not walk FAT12 chains, so the loop 5 → 9 → 5 reaches the build. The folder walk
// stops at the repeat and keeps what both clusters listed.
TEST(FatTree, FolderChainThatLoopsStopsAndKeepsWhatItRead) {
    FatVolumeBuilder v(kFsFat12, 2880, 1);
    v.Put(v.RootSector(), 0, fattest::Folder("LOOP       ", 5));
    v.SetFat(5, 9);
    v.SetFat(9, 5);  // FAT12 copies are not chain-tested
    v.MakeFolder(5, 0);
    v.Put(v.ClusterSector(5), 2, fattest::File("FIRST   TXT", 40, 10));
    v.Put(v.ClusterSector(9), 0, fattest::File("SECOND  TXT", 41, 10));
    v.Chain({40});
    v.Chain({41});
    TreePtr root = Build(v, true);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Listing(root.get()), (std::vector<std::string>{"LOOP", "LOOP/FIRST.TXT", "LOOP/SECOND.TXT"}));
}

TEST(FatTree, FolderEntryRules) {
    struct Case {
        const char* name;
        std::vector<Entry> folderContent;  // from the folder's first slot
        std::vector<std::string> listing;
    };
    // Each case fills folder F's cluster 5 from slot 0, so whether dot entries come first is up to
    // the case. FAR's cluster 60000 lies beyond this 4096-sector volume.
    const Case cases[] = {
        {"dot entries then files", {fattest::Dot(5), fattest::DotDot(0), fattest::File("A       TXT", 40, 1)},
         {"F", "F/A.TXT"}},
        {"no dot entries: nothing is read", {fattest::File("A       TXT", 40, 1)}, {"F"}},
        {"a third dot-named entry ends the folder",
         {fattest::Dot(5), fattest::DotDot(0), fattest::File("A       TXT", 40, 1), fattest::File(".HIDDEN    ", 41, 1),
          fattest::File("B       TXT", 42, 1)},
         {"F", "F/A.TXT"}},
        {"an entry naming its own folder is skipped",
         {fattest::Dot(5), fattest::DotDot(0), fattest::Folder("SELF       ", 5), fattest::File("A       TXT", 40, 1)},
         {"F", "F/A.TXT"}},
        {"an entry past the volume is dropped",
         {fattest::Dot(5), fattest::DotDot(0), fattest::File("FAR     TXT", 60000, 1), fattest::File("A       TXT", 40, 1)},
         {"F", "F/A.TXT"}},
        {"invalid entries are stepped over",
         {fattest::Dot(5), fattest::DotDot(0), Entry{}, fattest::File("A       TXT", 40, 1)},
         {"F", "F/A.TXT"}},
    };
    // Each case gets a new volume, so no entry from one case is seen by another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FatVolumeBuilder v(kFsFat16, 4096, 1);
        v.Put(v.RootSector(), 0, fattest::Folder("F          ", 5));
        v.Chain({5});
        v.Put(v.ClusterSector(5), 0, c.folderContent);
        TreePtr root = Build(v, true);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(Listing(root.get()), c.listing);
    }
}

// The FAT32 root here starts at cluster 2. When it opens with "." and "..", nothing below the
// volume is listed. Once slot 0 holds a file and slots 1 and 2 are cleared, that file is listed.
TEST(FatTree, Fat32RootThatBeginsWithDotEntriesGivesOnlyTheVolume) {
    FatVolumeBuilder v(kFsFat32, 70000, 1);
    v.Put(v.RootSector(), 0, {fattest::Dot(2), fattest::DotDot(0), fattest::File("A       TXT", 40, 1)});
    TreePtr root = Build(v, true);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetFirstChild(), nullptr);
    v.Put(v.RootSector(), 0, {fattest::File("A       TXT", 40, 1), fattest::Entry{}, fattest::Entry{}});
    root = Build(v, true);
    EXPECT_EQ(Listing(root.get()), (std::vector<std::string>{"A.TXT"}));
}

// By the case names, state 0x00 is live, 0x01 is deleted and 0x29 is found by the scan. A result
// of -1 means the new claim takes the cluster; 0 and 1 both leave the existing claim in place.
TEST(FatTree, ClaimsOfOneFolderCluster) {
    struct Case {
        const char* name;
        std::uint8_t existingState;
        std::uint64_t existingTime;
        std::uint8_t newState;
        std::uint64_t newTime;
        int result;
    };
    const Case cases[] = {
        {"both found by the scan", 0x29, 0, 0x29, 0, 0},
        {"found, then a real entry", 0x29, 0, 0x01, 0, -1},
        {"live stays against deleted", 0x00, 0, 0x01, 9, 0},
        {"live stays against live", 0x00, 0, 0x00, 9, 0},
        {"deleted against found", 0x01, 0, 0x29, 0, 1},
        {"deleted against live", 0x01, 5, 0x00, 0, -1},
        {"deleted: the newer one wins", 0x01, 10, 0x01, 11, -1},
        {"deleted: the older one loses", 0x01, 11, 0x01, 10, 1},
        {"deleted: equal times keep", 0x01, 10, 0x01, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFATFileProperties a;
        a.SetState(c.existingState);
        a.SetModificationTime(c.existingTime);
        CFATFileProperties b;
        b.SetState(c.newState);
        b.SetModificationTime(c.newTime);
        EXPECT_EQ(fat::CompareDirectoryClaims(a, b), c.result);
    }
}

// TEN (10:00) and ELEVEN (11:00) both name cluster 5. The newer ELEVEN takes it, so KEPT.TXT hangs
// below LIVE/#LEVEN and TEN drops out of the listing.
TEST(FatTree, NewerDeletedClaimTakesTheFolderAndItsChildren) {
    FatVolumeBuilder v(kFsFat16, 4096, 1);
    v.Put(v.RootSector(), 0, {fattest::Folder("TEN        ", 5, true, fattest::DosTime(10, 0, 0)),
                              fattest::Folder("LIVE       ", 7)});
    v.MakeFolder(5, 0);
    v.Put(v.ClusterSector(5), 2, fattest::File("KEPT    TXT", 40, 10, true));
    v.Chain({7});
    v.MakeFolder(7, 0);
    v.Put(v.ClusterSector(7), 2, fattest::Folder("ELEVEN     ", 5, true, fattest::DosTime(11, 0, 0)));
    TreePtr root = Build(v, false);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Listing(root.get()),
              (std::vector<std::string>{"LIVE", "LIVE/#LEVEN (deleted)", "LIVE/#LEVEN/#EPT.TXT (deleted)"}));
}

// BACK is newer than TOP, yet TOP stays at the root and BACK is not listed, while X.TXT stays
// under MID.
TEST(FatTree, ClaimOnAnEnclosingFolderKeepsIt) {
    FatVolumeBuilder v(kFsFat16, 4096, 1);
    v.Put(v.RootSector(), 0, fattest::Folder("TOP        ", 5, true, fattest::DosTime(10, 0, 0)));
    v.MakeFolder(5, 0);
    v.Put(v.ClusterSector(5), 2, fattest::Folder("MID        ", 6, true));
    v.MakeFolder(6, 5);
    // Newer than TOP and naming TOP's cluster: taking it would hang TOP below itself.
    v.Put(v.ClusterSector(6), 2, {fattest::Folder("BACK       ", 5, true, fattest::DosTime(11, 0, 0)),
                                  fattest::File("X       TXT", 40, 10, true)});
    TreePtr root = Build(v, false);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Listing(root.get()), (std::vector<std::string>{"#OP (deleted)", "#OP/#ID (deleted)", "#OP/#ID/#.TXT (deleted)"}));
}

// The chain 10 → … → 140 is read in chunks. The long-name entries close cluster 137 and their
// short entry opens cluster 138, so the run straddles the chunk boundary.
TEST(FatTree, LongNamesAcrossChunkBoundaries) {
    struct Case {
        const char* name;
        std::size_t parts;  // long-name entries before the boundary
        std::string expected;
    };
    const std::u16string longName = u"a long name split across two chunks of its folder.txt";
    const Case cases[] = {
        {"a run of 4 entries is carried", 0, "a long name split across two chunks of its folder.txt"},
        {"a run longer than 1024 bytes is not carried", 40, "#PLIT~1.TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FatVolumeBuilder v(kFsFat16, 4096, 1);
        v.Put(v.RootSector(), 0, fattest::Folder("F          ", 10));
        // 130 contiguous clusters: the first chunk is 128 sectors, the boundary after cluster 137.
        for (std::uint32_t cl = 10; cl < 140; ++cl) v.SetFat(cl, cl + 1);
        v.SetFat(140, 0xFFFF);
        v.MakeFolder(10, 0);
        std::vector<Entry> run = fattest::LongName(longName);
        if (c.parts > run.size()) {
            // Copies of the first entry of another name's run are put in front until the run has
            // c.parts entries. 40 entries × 32 bytes is 1280 bytes, more than 1024.
            std::vector<Entry> filler(c.parts - run.size(), fattest::LongName(u"0123456789abc")[0]);
            run = Concat(filler, run);
        }
        // Places the run so it ends with slot 15, the last of the 16 32-byte slots in that sector.
        v.Put(v.ClusterSector(137), 16 - run.size(), run);
        v.Put(v.ClusterSector(138), 0, fattest::File("SPLIT~1 TXT", 300, 10, true));
        TreePtr root = Build(v, false);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->GetFirstChild(), nullptr);
        ASSERT_NE(root->GetFirstChild()->GetFirstChild(), nullptr);
        EXPECT_EQ(NameOf(root->GetFirstChild()->GetFirstChild()), c.expected);
    }
}

// PruneTree drops a file repeating an earlier sibling's name, size and first extent for the
// 900-byte copies but keeps both 2000-byte ones. It removes the empty deleted folder and keeps the
// deleted folder holding a file, which ends up last.
TEST(FatTree, PruningOfDuplicatesAndEmptyDeletedFolders) {
    struct Case {
        const char* name;
        std::uint64_t sizeA;
        std::u16string nameB;
        std::uint64_t sizeB;
        std::int64_t extentB;
        std::size_t kept;
    };
    const Case cases[] = {
        {"900-byte copies: the second stays", 900, u"same.txt", 900, 7, 1},
        {"2000-byte copies both stay", 2000, u"same.txt", 2000, 7, 2},
        {"different names both stay", 900, u"other.txt", 900, 7, 2},
        {"different first extents both stay", 900, u"same.txt", 900, 8, 2},
        {"different sizes both stay", 900, u"same.txt", 901, 7, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreePtr root(Folder(u"root", 0, 0));
        CFileNode* a = SmallFile(u"same.txt", c.sizeA, 7);
        CFileNode* b = SmallFile(c.nameB, c.sizeB, c.extentB);
        root->AppendChild(a);
        root->AppendChild(b);
        root->AppendChild(Folder(u"empty deleted", kStateDeleted, 9));
        CFileNode* kept = Folder(u"deleted with a file", kStateDeleted, 10);
        kept->AppendChild(SmallFile(u"x", 1, 3));
        root->AppendChild(kept);
        fat::PruneTree(root.get());
        std::size_t files = 0;
        for (CFileNode* n = root->GetFirstChild(); n != nullptr; n = n->GetNextSibling()) files += n->IsFolder() ? 0U : 1U;
        EXPECT_EQ(files, c.kept);
        EXPECT_EQ(root->GetLastChild(), kept);
        if (c.kept == 1) {
            // The sibling removed is a, so b becomes the first child.
            EXPECT_EQ(root->GetFirstChild(), b);
        }
    }
}

TEST(FatTree, FoundFolderTakesTheDeletedNameAtTheFullCluster) {
    TreePtr root(Folder(u"root", 0, 0));
    // 2 × 65536 + 5 = 131077, whose low 16 bits are 5, the cluster the deleted "Holiday" entry
    // names.
    CFileNode* found = fat::MakeFoundDirectoryNode(0, 2 * 65536 + 5, 0);
    found->AppendChild(SmallFile(u"inside.txt", 10, 3));
    CFileNode* deleted = Folder(u"Holiday", kStateDeleted, 5);
    Props(deleted)->SetModificationTime(1234);
    root->AppendChild(deleted);
    root->AppendChild(found);
    const std::string foundName = NameOf(found);
    // The found folder takes the entry's name and time and keeps its full cluster. The entry takes
    // the found folder's old name and state, and is then pruned as empty.
    fat::MergeFoundDirectories(root.get());
    EXPECT_EQ(NameOf(found), "Holiday");
    EXPECT_EQ(Props(found)->GetFirstCluster(), 2U * 65536 + 5);
    EXPECT_EQ(Props(found)->GetModificationTime(), 1234U);
    EXPECT_EQ(NameOf(deleted), foundName);
    EXPECT_EQ(Props(deleted)->GetState(), fat::kStateFoundFolder);
    fat::PruneTree(root.get());
    EXPECT_EQ(root->GetFirstChild(), found) << "the emptied entry is pruned";
    EXPECT_EQ(found->GetNextSibling(), nullptr);
}

// A found folder is named DIR plus its first argument and records its third argument as the parent
// cluster. Its state 0x29 is the value the claim cases use for "found by the scan".
TEST(FatTree, SyntheticFolders) {
    TreePtr lost(fat::MakeLostDirNode());
    EXPECT_EQ(NameOf(lost.get()), support::Utf16ToUtf8(LoadTextW(kStrLostDir)));
    EXPECT_EQ(lost->GetProperties()->GetState(), fat::kStateLostFolder);
    EXPECT_EQ(Props(lost.get())->GetFirstCluster(), 0xFFFFFFFFU);
    EXPECT_TRUE(lost->IsFolder());
    TreePtr a(fat::MakeFoundDirectoryNode(12, 7, 3));
    EXPECT_EQ(NameOf(a.get()), "DIR12");
    EXPECT_EQ(Props(a.get())->GetParentCluster(), 3U);
    EXPECT_EQ(a->GetProperties()->GetState(), 0x29);
}

// Include keeps the JPG files and the deleted folder that holds one. Exclude drops them, and SUB
// then has nothing left.
TEST(FatTree, TypeListsFilterFilesButNotFolders) {
    FatVolumeBuilder v(kFsFat16, 4096, 1);
    v.Put(v.RootSector(), 0, {fattest::File("PHOTO   JPG", 40, 10, true), fattest::File("NOTE    TXT", 41, 10, true),
                              fattest::Folder("SUB        ", 5, true)});
    v.MakeFolder(5, 0);
    v.Put(v.ClusterSector(5), 2, fattest::File("PIC     JPG", 42, 10, true));
    const fat::TypeList jpg{kRawJPG};
    TreePtr only = Build(v, false, &jpg, nullptr);
    EXPECT_EQ(Listing(only.get()),
              (std::vector<std::string>{"#HOTO.JPG (deleted)", "#UB (deleted)", "#UB/#IC.JPG (deleted)"}));
    TreePtr without = Build(v, false, nullptr, &jpg);
    EXPECT_EQ(Listing(without.get()), (std::vector<std::string>{"#OTE.TXT (deleted)"}))
        << "the deleted folder is pruned once its only file is left out";
}

TEST(FatTree, HugeDeclaredVolumeIsBoundByTheDevice) {
    FatVolumeBuilder v(kFsFat16, 4096, 1);
    v.dev.Sector(0)[19] = 0;  // total sectors from the 32-bit field: 4 G sectors
    v.dev.Sector(0)[20] = 0;
    for (int i = 32; i < 36; ++i) v.dev.Sector(0)[i] = 0xFF;
    v.Put(v.RootSector(), 0, fattest::File("A       TXT", 40, 1000, true));
    fat::CFATTreeBuilder builder(&v.dev, nullptr);
    const std::vector<std::uint8_t> boot(v.dev.Sector(0), v.dev.Sector(0) + 512);
    builder.SetGeometry(fat::GeometryOf(CFATBootSector(boot), 0));
    // The cluster bitmap follows the device's 4096 sectors, not the size the boot sector claims.
    EXPECT_LE(builder.ClusterUseBitmap().size(), 4096U + 3);
    TreePtr root = Build(v, false);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Listing(root.get()), (std::vector<std::string>{"#.TXT (deleted)"}));
}

// Poll answers kCancelled from its sixth call on. The build must then return nullptr, and polls
// above 5 show the cancel was seen.
TEST(FatTree, CancelDuringFoldersDisposesTheTree) {
    FatVolumeBuilder v(kFsFat16, 4096, 1);
    for (std::uint32_t i = 0; i < 20; ++i) {
        const std::uint32_t cl = 5 + i;
        // "D", three digits and seven spaces make the 11-byte short name.
        v.Put(v.RootSector(), i, fattest::Folder("D" + std::to_string(100 + i) + "       ", cl));
        v.Chain({cl});
        v.MakeFolder(cl, 0);
    }
    struct CancelAfterPolls : CProgressState {
        std::int32_t Poll() override { return ++polls > 5 ? kCancelled : 0; }
        int polls = 0;
    } progress;
    CFATSearchedPartitionInfo candidate;
    candidate.evidenceFlags = 0x0F | 0xC0 | 0x300;
    EXPECT_EQ(fat::BuildExistingVolumeTreeNow(&progress, candidate, &v.dev, true, nullptr, nullptr), nullptr);
    EXPECT_GT(progress.polls, 5);
}

// Seeded byte changes over the boot sector, FATs and folders of the fat12 fixture: every build
// ends and every extent stays on the device.
TEST(FatTree, MutatedVolumesBuildSoundTrees) {
    const std::string image = testkit::FixtureImage("fat12");
    if (image.empty()) GTEST_SKIP() << "fixture fat12 absent";
    std::ifstream in(image, std::ios::binary);
    std::vector<std::uint8_t> original(std::istreambuf_iterator<char>(in), {});
    original.resize(160 * 512);  // boot sector, FATs, root and the first folders
    // A fixed seed makes the 300 rounds the same on every run.
    std::mt19937 random(20240101);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> bytes = original;
        const int changes = 1 + static_cast<int>(random() % 64);
        for (int k = 0; k < changes; ++k) {
            // Mostly the tables and folders; now and then the boot sector.
            const std::size_t at = random() % 8 == 0 ? random() % 64 : random() % bytes.size();
            bytes[at] = static_cast<std::uint8_t>(random());
        }
        SCOPED_TRACE(round);
        EXPECT_TRUE(fat_fuzz::ExerciseFatVolume(bytes));
    }
}

// A FAT32 boot sector on a 2 TiB device (a sparse disk): what the build sizes follows what the
// device holds and what the structure can need, whatever the boot sector claims.
TEST(FatTree, HugeClaimsAreBoundByTheDeviceAndTheStructure) {
    struct Case {
        const char* name;
        std::uint64_t totalSectors;
        std::uint32_t sectorsPerFat;
        std::uint64_t maxClusters;  // the bound on the cluster bitmaps and the FAT entries read
    };
    const Case cases[] = {
        // 256032 sectors before the data area: 43968 clusters, 176 KiB of a 62.5 MiB FAT.
        {"an enormous FAT for a small volume", 300000, 128000, 43968},
        {"2 TiB of 512-byte clusters: no more than a 128000-sector FAT names", 0xFFFFFFFF, 128000,
         128000 * 128 - 2},
        {"FATs that end past the device leave no data clusters", 0xFFFFFFFF, 0xFFFFFF00, 0},
        {"a small FAT names few clusters on a large volume", 0xFFFFFFFF, 300, 300 * 128 - 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::SparseDev dev(std::uint64_t{1} << 32);
        testkit::SectorBuilder b;
        // Standard boot sector fields: 512 bytes per sector at 11, 1 sector per cluster at 13, 32
        // reserved sectors at 14, 2 FATs at 16, total sectors at 32, sectors per FAT at 36, root
        // cluster 2 at 44.
        b.Raw(0, {0xEB, 0x58, 0x90}).Text(3, "MKFS    ").Le(11, 512, 2).Le(13, 1, 1).Le(14, 32, 2).Le(16, 2, 1);
        b.Le(32, c.totalSectors, 4).Le(36, c.sectorsPerFat, 4).Le(44, 2, 4).Text(82, "FAT32   ").Raw(510, {0x55, 0xAA});
        std::copy(b.Vector().begin(), b.Vector().end(), dev.Sector(0));
        const std::uint8_t start[8] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
        // The FAT begins right after the 32 reserved sectors, and these are its FAT32 start marks.
        std::copy(std::begin(start), std::end(start), dev.Sector(32));
        const std::vector<std::uint8_t> boot(dev.Sector(0), dev.Sector(0) + 512);
        const fat::FatGeometry g = fat::GeometryOf(CFATBootSector(boot), 0);
        // Case 1: 32 + 2 × 128000 = 256032 sectors before the data, and 300000 − 256032 = 43968
        // one-sector clusters. Case 2: the device's 2^32 sectors exceed what 128000 × 128 entries
        // can name, so the FAT sets the bound, less its 2 start entries.
        const std::uint64_t clusters = g.DataClusters(dev.GetSectorCount());
        EXPECT_EQ(clusters, c.maxClusters);

        fat::CFATTreeBuilder builder(&dev, nullptr);
        builder.SetGeometry(g);
        EXPECT_LE(builder.ClusterUseBitmap().size(), c.maxClusters + 3);

        // The last argument caps the entries read at clusters + 2, which counts entries 0 and 1.
        const auto table = CreateTwoFATTable(&dev, g.firstFat, kFsFat32, g.sectorsPerFat, true, false, clusters + 2);
        // Case 3's 0xFFFFFF00 sectors exceed kMaxFat32Sectors, so no first copy is loaded.
        if (c.sectorsPerFat > CFAT32Table::kMaxFat32Sectors) {
            EXPECT_EQ(table->First(), nullptr);
            continue;
        }
        ASSERT_NE(table->First(), nullptr);
        // Loaded bytes are the capped entries × 4 rounded up to whole sectors. For case 1, 43970 ×
        // 4 = 175880 rounds up to 176128.
        EXPECT_LE(table->First()->LoadedBytes(), ((c.maxClusters + 2) * 4 + 511) / 512 * 512);
    }
}

// A cancel asked for before a long FAT read stops it before its first piece.
TEST(FatTree, CancelledSinkStopsTheFatRead) {
    testkit::SparseDev dev(std::uint64_t{1} << 32);
    dev.Sector(32)[0] = 0xF8;
    CProgressState progress;
    progress.RequestCancel();
    // Cancel is requested before the call, so a nullptr result with zero reads shows no piece of
    // the FAT was read.
    EXPECT_EQ(CreateFATTable(&dev, kFsFat32, 32, 128000, kAllEntries, &progress), nullptr);
    EXPECT_EQ(dev.reads, 0);
}

// A size the data area cannot hold is cut to the data area.
TEST(FatTree, ClaimedSizeIsCutToTheDataArea) {
    FatVolumeBuilder v(kFsFat16, 4096, 1);
    v.Put(v.RootSector(), 0, fattest::File("HUGE    BIN", 40, 0xFFFFFFFF, true));
    v.Put(v.RootSector(), 1, fattest::File("SMALL   BIN", 50, 1000, true));
    TreePtr root = Build(v, false);
    ASSERT_NE(root, nullptr);
    std::map<std::string, std::int64_t> sizes;
    for (CFileNode* c = root->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
        sizes[NameOf(c)] = c->GetProperties()->GetSize();
    }
    // HUGE claims 0xFFFFFFFF bytes and is cut to the data area, (4096 − DataStart) × 512 bytes,
    // while SMALL keeps its 1000.
    const std::int64_t dataBytes = static_cast<std::int64_t>((4096 - v.DataStart()) * 512);
    EXPECT_EQ(sizes, (std::map<std::string, std::int64_t>{{"#UGE.BIN", dataBytes}, {"#MALL.BIN", 1000}}));
}

namespace {

// The candidate a whole-device scan makes of a FatVolumeBuilder FAT16 volume.
CFATSearchedPartitionInfo ScannedCandidate(FatVolumeBuilder& v, std::uint32_t flags) {
    CFATSearchedPartitionInfo c;
    c.fsType = kFsFat16;
    c.startSector = 0;
    c.firstSector = v.DataStart();
    c.sectorCount = v.dev.GetSectorCount();
    c.sectorsPerCluster = static_cast<std::int32_t>(v.spc);
    c.reservedSectors = static_cast<std::uint16_t>(v.reserved);
    c.sectorsPerFat = v.spf;
    // Root folder size in sectors: 512 entries × 32 / 512 gives 32.
    c.rootSectorsOrCluster = v.rootEntries * 32 / 512;
    c.evidenceFlags = flags;
    return c;
}

// Listing with every "DIR<number>" shown as "DIR#".
std::vector<std::string> FoundListing(CFileNode* root) {
    std::vector<std::string> out = Listing(root);
    for (std::string& line : out) {
        // Each run of digits after "DIR" collapses to one '#'. Searching on from at + 3 stays in
        // step after the replacement shortens the line.
        for (std::size_t at = line.find("DIR"); at != std::string::npos; at = line.find("DIR", at + 3)) {
            std::size_t end = at + 3;
            while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])) != 0) ++end;
            if (end > at + 3) line.replace(at + 3, end - at - 3, "#");
        }
    }
    return out;
}

}  // namespace

// A volume found by the scan is built from the folder sectors the scan saw: each folder from
// its own first sector, hung under the folder of its ".." cluster (the root for 0), else under
// "LOST DIR"; two folders naming each other end below "LOST DIR", not in a ring; a cluster of
// folder data no folder reached becomes a "DIRn" there. The root folder is read only when a
// boot sector was seen, and then names the folders it lists.
TEST(FatTree, ScannedVolumeIsBuiltFromTheFolderSectorsTheScanSaw) {
    FatVolumeBuilder v(kFsFat16, 4096, 1);
    v.Put(v.RootSector(), 0, fattest::Folder("ALPHA      ", 10));
    v.Put(v.RootSector(), 1, fattest::File("ROOT    TXT", 70, 100));
    v.MakeFolder(10, 0);
    v.Put(v.ClusterSector(10), 2, fattest::File("A       TXT", 71, 100));
    v.Put(v.ClusterSector(10), 3, fattest::Folder("BETA       ", 20));
    v.MakeFolder(20, 10);
    v.Put(v.ClusterSector(20), 2, fattest::File("B       TXT", 72, 100));
    v.MakeFolder(30, 99);  // its parent was never seen
    v.Put(v.ClusterSector(30), 2, fattest::File("C       TXT", 73, 100));
    v.MakeFolder(40, 50);  // 40 and 50 name each other
    v.MakeFolder(50, 40);
    v.Put(v.ClusterSector(40), 2, fattest::File("D       TXT", 77, 100));
    v.Put(v.ClusterSector(50), 2, fattest::File("E       TXT", 74, 100));
    // Folder data that begins no folder, and that no folder's walk reached.
    v.Put(v.ClusterSector(60), 0, {fattest::File("M1      TXT", 75, 100, true), fattest::File("M2      TXT", 76, 100, true)});
    // Each key is a sector. Its value is the pair of clusters its "." and ".." name, or kNoCluster
    // twice for folder data without dot entries.
    fat::DirectorySectorMap seen = {
        {v.ClusterSector(10), {10, 0}}, {v.ClusterSector(20), {20, 10}}, {v.ClusterSector(30), {30, 99}},
        {v.ClusterSector(40), {40, 50}}, {v.ClusterSector(50), {50, 40}},
        {v.ClusterSector(60), {fat::kNoCluster, fat::kNoCluster}},
        // Not read: a sector whose "." names another cluster, one past the volume, the root.
        {v.ClusterSector(61), {62, 0}}, {v.dev.GetSectorCount() + 5, {5000, 0}},
        {v.RootSector(), {fat::kNoCluster, fat::kNoCluster}},
    };
    // Everything below a found folder is deleted (its folder is); 40 hangs below 50, and 50,
    // whose parent would be its own child, below "LOST DIR".
    const std::vector<std::string> lost = {
        "LOST DIR (deleted)",           "LOST DIR/DIR# (deleted)",           "LOST DIR/DIR#/C.TXT (deleted)",
        "LOST DIR/DIR# (deleted)",      "LOST DIR/DIR#/E.TXT (deleted)",     "LOST DIR/DIR#/DIR# (deleted)",
        "LOST DIR/DIR#/DIR#/D.TXT (deleted)", "LOST DIR/DIR# (deleted)",     "LOST DIR/DIR#/#1.TXT (deleted)",
        "LOST DIR/DIR#/#2.TXT (deleted)",
    };
    // Appends the LOST DIR part, which both cases share unchanged.
    const auto with = [&](std::vector<std::string> first) {
        first.insert(first.end(), lost.begin(), lost.end());
        return first;
    };
    const struct {
        const char* name;
        std::uint32_t flags;
        std::vector<std::string> listing;
    } cases[] = {
        {"folders only: the root's folders hang below it by their \"..\" cluster 0", 0x010,
         with({"DIR# (deleted)", "DIR#/A.TXT (deleted)", "DIR#/BETA (deleted)", "DIR#/BETA/B.TXT (deleted)"})},
        {"boot sector seen: the root is read and names its folders", 0x002 | 0x010,
         with({"ALPHA", "ALPHA/A.TXT", "ALPHA/BETA", "ALPHA/BETA/B.TXT", "ROOT.TXT"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fat::FoundVolumeOptions options;
        TreePtr root(fat::BuildScannedVolumeTreeNow(nullptr, ScannedCandidate(v, c.flags), &v.dev, seen, options));
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(FoundListing(root.get()), c.listing);
    }
}

TEST(FatTree, ScannedBuildCancelledWhileReadingFoldersGivesNone) {
    FatVolumeBuilder v(kFsFat16, 4096, 1);
    v.MakeFolder(10, 0);
    v.Put(v.ClusterSector(10), 2, fattest::File("A       TXT", 71, 100));
    const fat::DirectorySectorMap seen = {{v.ClusterSector(10), {10, 0}}};
    // CancelAtStage cancels once progress enters the stage named by kStrBuildingFilesToDirectory,
    // and the build must then return nullptr.
    testkit::CancelAtStage cancel(LoadText(kStrBuildingFilesToDirectory));
    EXPECT_EQ(fat::BuildScannedVolumeTreeNow(&cancel, ScannedCandidate(v, 0x010), &v.dev, seen, {}), nullptr);
}

// Folder-looking sectors everywhere (every sector claimed as a folder's first sector naming
// random clusters, or as folder data): the build ends, and every folder is reachable once.
TEST(FatTree, ScannedBuildOverFolderSectorsEverywhereStaysATree) {
    FatVolumeBuilder v(kFsFat16, 4096, 1);
    std::mt19937 random(7);
    fat::DirectorySectorMap seen;
    for (std::uint32_t c = 2; c < 2000; ++c) {
        // Parents are drawn from 0..2099, so they can name clusters beyond the 2000 folders or
        // never seen, and parent links can form rings.
        const auto parent = static_cast<std::uint32_t>(random() % 2100);
        v.MakeFolder(c, parent);
        v.Put(v.ClusterSector(c), 2, fattest::Folder("SUB        ", static_cast<std::uint32_t>(2 + random() % 2000)));
        // Every third sector is recorded as folder data without dot entries; the rest as a
        // folder's first sector with its own and its parent's cluster.
        seen[v.ClusterSector(c)] = (c % 3 == 0) ? std::make_pair(fat::kNoCluster, fat::kNoCluster) : std::make_pair(c, parent);
    }
    TreePtr root(fat::BuildScannedVolumeTreeNow(nullptr, ScannedCandidate(v, 0x010), &v.dev, seen, {}));
    ASSERT_NE(root, nullptr);
    std::set<CFileNode*> nodes;
    VisitPreOrder(root.get(), [&](CFileNode* n, int) {
        // insert returns false only for a node reached twice, which would mean a ring or a shared
        // child.
        EXPECT_TRUE(nodes.insert(n).second);
        return true;
    });
    // About 2000 sectors were offered, so more than 100 nodes shows the build kept a real part of
    // them.
    EXPECT_GT(nodes.size(), 100u);
}
