// Parent references that lie: folders that are gone, loops of folders, folders that name
// themselves, files named as folders, parents past any volume, reused folder records, records
// whose header and name disagree on being a folder. Whatever the records say, each record the
// build turns into a node ends up in the tree exactly once, under its folder or under
// "LostFiles", no file holds other nodes, and nothing is left over.
#include "ntfs/ntfs_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "model/build_callback.h"
#include "model/file_properties.h"
#include "ntfs/ntfs_found_tree.h"
#include "ntfs/ntfs_properties.h"
#include "ntfs/ntfs_scan.h"
#include "ntfs_record_builder.h"
#include "support/utf16.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"
#include "testkit/tree_helpers.h"

namespace {

using ntfs::CCommonFileRecordInfo;
using ntfs_test::RecordBuilder;
using ntfs_test::Ref;
using ntfs_test::VolumeBuilder;

// One hand-built record: its number (-1: unknown to the build), the parent its $FILE_NAME names
// and its own sequence number.
struct Rec {
    std::int64_t number;
    std::uint64_t parentRef;
    std::string name;
    bool directory = false;
    std::uint16_t sequence = 1;
    bool inUse = true;
    bool withProperties = true;
    bool nameAgrees = true;  // false: its $FILE_NAME says file where the header says folder, or the reverse
};

Rec Dir(std::int64_t n, std::uint64_t parentRef, std::string name) { return {n, parentRef, std::move(name), true}; }
Rec File(std::int64_t n, std::uint64_t parentRef, std::string name) { return {n, parentRef, std::move(name), false}; }
Rec Reused(Rec r, std::uint16_t sequence, bool inUse = true) {
    r.sequence = sequence;
    r.inUse = inUse;
    return r;
}
Rec NoProperties(Rec r) {
    r.withProperties = false;
    return r;
}
Rec Mislabelled(Rec r) {
    r.nameAgrees = false;
    return r;
}

std::vector<std::uint8_t> RecordBytes(const Rec& r) {
    const std::uint16_t flags = static_cast<std::uint16_t>((r.inUse ? ntfs::rec::kInUse : 0) |
                                                           (r.directory ? ntfs::rec::kDirectory : 0));
    RecordBuilder b(1024, flags, r.number >= 0 ? static_cast<std::uint32_t>(r.number) : 0, 0, r.sequence);
    const bool nameSaysFolder = r.directory == r.nameAgrees;
    b.StandardInfo({1, 2, 3}).FileName(r.parentRef, support::Utf8ToUtf16(r.name), 3, 0, nameSaysFolder ? 0x10000000 : 0x20);
    return b.Build();
}

// The group the records make, as the scan would hand it to the build (record i at sector 1000 + 2i).
std::unique_ptr<ntfs::RecordGroup> Group(const std::vector<Rec>& recs) {
    auto group = std::make_unique<ntfs::RecordGroup>();
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const Rec& r = recs[i];
        const std::uint64_t sector = 1000 + 2 * i;
        const auto bytes = RecordBytes(r);
        auto record = ntfs::RecordObject::Make(bytes, sector);
        EXPECT_TRUE(record.has_value()) << r.name;
        if (!record) continue;
        auto e = ntfs::ParseRecordEntry(record->Base(), sector);
        e->recordNumber = r.number;
        if (r.withProperties) e->properties = MakeNtfsProperties(*record, sector).properties;
        group->entries.push_back(std::move(e));
    }
    return group;
}

std::set<const CCommonFileRecordInfo*> WithProperties(const ntfs::RecordGroup& group) {
    std::set<const CCommonFileRecordInfo*> out;
    for (const auto& e : group.entries) {
        if (e->properties) out.insert(e.get());
    }
    return out;
}

std::string NameOf(const CFileNode* node) {
    const IFileProperties* p = node->GetProperties();
    return p ? support::Utf16ToUtf8({p->GetName(), p->GetNameLength()}) : std::string("?");
}

// Where the build put every node under the group's holder, and what is wrong with it.
struct Placement {
    std::vector<std::string> paths;  // sorted
    std::vector<std::string> faults;
};

// Walks the holder's tree and checks it against the entries: every entry that had properties
// before the build is the link of exactly one node and gave its properties away; the others are
// nobody's link; every node without an entry is the lost-files folder (last at the top) or one
// of its group folders; no file holds nodes; no node is reached twice or through a parent it
// does not name. Cancelled builds leave some entries without a node: allowPartial then asks
// "at most once".
Placement Inspect(const ntfs::RecordGroup& group, const std::set<const CCommonFileRecordInfo*>& made,
                  bool allowPartial = false) {
    Placement out;
    std::set<const CCommonFileRecordInfo*> entries;
    for (const auto& e : group.entries) entries.insert(e.get());
    std::map<const CCommonFileRecordInfo*, int> seen;
    std::set<const CFileNode*> visited;
    int lostFolders = 0;
    struct Item {
        CFileNode* node;
        std::string path;
    };
    std::vector<Item> stack;
    for (CFileNode* c = group.holder->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
        stack.push_back({c, NameOf(c)});
    }
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        CFileNode* node = item.node;
        if (!visited.insert(node).second || visited.size() > 100000) {
            out.faults.push_back(item.path + ": reached twice (or a walk that does not end)");
            break;
        }
        out.paths.push_back(item.path);
        const auto* entry = static_cast<const CCommonFileRecordInfo*>(node->GetLink());
        const std::uint16_t state = node->GetProperties() ? node->GetProperties()->GetState() : 0;
        if (entry != nullptr) {
            if (entries.count(entry) == 0) out.faults.push_back(item.path + ": links to no entry of the group");
            ++seen[entry];
        } else if ((state & kStateLost) != 0) {
            ++lostFolders;
            if (node->GetParent() != group.holder.get() || node->GetNextSibling() != nullptr) {
                out.faults.push_back(item.path + ": lost-files folder not last at the top");
            }
        } else if ((state & kStateGroup) == 0 || node->GetParent() == nullptr || node->GetParent()->GetLink() != nullptr ||
                   (node->GetParent()->GetProperties()->GetState() & kStateLost) == 0) {
            out.faults.push_back(item.path + ": a node without an entry outside the lost files");
        }
        if (!node->IsFolder() && node->GetFirstChild() != nullptr) {
            out.faults.push_back(item.path + ": a file holding nodes");
        }
        for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
            if (c->GetParent() != node) out.faults.push_back(item.path + ": a child naming another parent");
            stack.push_back({c, item.path + "/" + NameOf(c)});
        }
    }
    if (lostFolders > 1) out.faults.push_back("more than one lost-files folder");
    for (const auto& e : group.entries) {
        const int n = seen.count(e.get()) ? seen[e.get()] : 0;
        const std::string what = "entry " + std::to_string(e->recordNumber) + " at sector " + std::to_string(e->recordSector);
        if (made.count(e.get()) == 0) {
            if (n != 0) out.faults.push_back(what + ": a node without properties to give");
            continue;
        }
        if (n > 1 || (n == 0 && !allowPartial)) out.faults.push_back(what + ": placed " + std::to_string(n) + " times");
        if (n == 1 && e->properties) out.faults.push_back(what + ": kept the properties its node should own");
    }
    std::sort(out.paths.begin(), out.paths.end());
    return out;
}

std::string Faults(const Placement& p) {
    std::string s;
    for (const auto& f : p.faults) s += f + "\n";
    return s;
}

// The hostile sets, each with where its files must end up.
struct World {
    const char* name;
    std::vector<Rec> recs;
    std::vector<std::string> paths;  // with the records in order
    bool orderDecides = false;       // the other order gives other (equally valid) paths
};

std::vector<World> Worlds() {
    const std::uint64_t far = 0xFFFFFFFFFFFFFFFFULL;  // record 2^48 - 1, sequence 0xFFFF
    return {
        {"a folder whose own folder is gone keeps its files under LostFiles",
         {Dir(30, Ref(99), "ORPHAN"), File(31, Ref(30), "IN_ORPHAN.TXT"), File(32, Ref(99), "LOOSE.TXT")},
         {"LostFiles", "LostFiles/#Dir1", "LostFiles/#Dir1/LOOSE.TXT", "LostFiles/ORPHAN",
          "LostFiles/ORPHAN/IN_ORPHAN.TXT"}},
        {"two folders that name each other",
         {Dir(40, Ref(41), "A"), Dir(41, Ref(40), "B"), File(42, Ref(41), "IN_B.TXT"), File(43, Ref(40), "IN_A.TXT")},
         {"LostFiles", "LostFiles/B", "LostFiles/B/A", "LostFiles/B/A/IN_A.TXT", "LostFiles/B/IN_B.TXT"}},
        {"a folder that names itself",
         {Dir(44, Ref(44), "SELF"), File(45, Ref(44), "IN_SELF.TXT")},
         {"LostFiles", "LostFiles/SELF", "LostFiles/SELF/IN_SELF.TXT"}},
        {"a loop of three folders",
         {Dir(50, Ref(51), "L50"), Dir(51, Ref(52), "L51"), Dir(52, Ref(50), "L52")},
         {"LostFiles", "LostFiles/L50", "LostFiles/L50/L52", "LostFiles/L50/L52/L51"}},
        {"a loop of folders under the root folder",
         {Dir(53, Ref(5), "TOP"), Dir(54, Ref(55), "R54"), Dir(55, Ref(54), "R55"), File(56, Ref(53), "IN_TOP.TXT")},
         {"LostFiles", "LostFiles/R55", "LostFiles/R55/R54", "TOP", "TOP/IN_TOP.TXT"}},
        {"a file named as a folder",
         {File(60, Ref(5), "PLAIN.TXT"), File(61, Ref(60), "UNDER_FILE.TXT"), Dir(62, Ref(60), "DIR_UNDER_FILE"),
          File(63, Ref(62), "IN_DIR_UNDER_FILE.TXT")},
         {"LostFiles", "LostFiles/#Dir1", "LostFiles/#Dir1/UNDER_FILE.TXT", "LostFiles/DIR_UNDER_FILE",
          "LostFiles/DIR_UNDER_FILE/IN_DIR_UNDER_FILE.TXT", "PLAIN.TXT"}},
        {"parents past any volume and metafile parents",
         {File(70, far, "FAR.TXT"), Dir(71, Ref(std::uint64_t{1} << 40), "FAR_DIR"), File(72, Ref(71), "IN_FAR.TXT"),
          File(73, Ref(2), "META_PARENT.TXT")},
         {"LostFiles", "LostFiles/#Dir1", "LostFiles/#Dir1/META_PARENT.TXT", "LostFiles/#Dir2",
          "LostFiles/#Dir2/FAR.TXT", "LostFiles/FAR_DIR", "LostFiles/FAR_DIR/IN_FAR.TXT"}},
        {"a reused folder record keeps only the files of its own use",
         {Reused(Dir(80, Ref(5), "NEW_USE"), 7), File(81, Ref(80, 3), "OLD_CHILD.TXT"),
          File(82, Ref(80, 7), "NEW_CHILD.TXT"), Reused(Dir(83, Ref(99), "DELETED_DIR"), 9, false),
          File(84, Ref(83, 8), "MADE_WHILE_IN_USE.TXT"), File(85, Ref(83, 2), "OLDER.TXT")},
         {"LostFiles", "LostFiles/#Dir1", "LostFiles/#Dir1/OLD_CHILD.TXT", "LostFiles/#Dir2",
          "LostFiles/#Dir2/OLDER.TXT", "LostFiles/DELETED_DIR", "LostFiles/DELETED_DIR/MADE_WHILE_IN_USE.TXT",
          "NEW_USE", "NEW_USE/NEW_CHILD.TXT"}},
        {"a record whose header says folder and whose name says file holds nothing",
         {Mislabelled(Dir(64, Ref(5), "HEADER_DIR")), File(65, Ref(64), "UNDER_HEADER_DIR.TXT"),
          Mislabelled(Dir(66, Ref(99), "LOST_HEADER_DIR")), Dir(67, Ref(66), "DIR_UNDER_LOST_HEADER_DIR"),
          Mislabelled(File(68, Ref(5), "NAME_DIR")), File(69, Ref(68), "UNDER_NAME_DIR.TXT")},
         {"HEADER_DIR", "LostFiles", "LostFiles/#Dir1", "LostFiles/#Dir1/UNDER_HEADER_DIR.TXT", "LostFiles/#Dir2",
          "LostFiles/#Dir2/UNDER_NAME_DIR.TXT", "LostFiles/#Dir3", "LostFiles/#Dir3/LOST_HEADER_DIR",
          "LostFiles/DIR_UNDER_LOST_HEADER_DIR", "NAME_DIR"}},
        {"a lost folder of a reserved number adopts nothing",
         {Dir(20, Ref(99), "LOW"), File(21, Ref(20), "IN_LOW.TXT")},
         {"LostFiles", "LostFiles/#Dir1", "LostFiles/#Dir1/IN_LOW.TXT", "LostFiles/LOW"}},
        {"two folders with one record number",
         {Dir(90, Ref(5), "FIRST"), Dir(90, Ref(5), "SECOND"), File(91, Ref(90), "CHILD.TXT"), Dir(92, Ref(90), "SUB"),
          File(93, Ref(92), "DEEP.TXT")},
         {"FIRST", "FIRST/CHILD.TXT", "FIRST/SUB", "FIRST/SUB/DEEP.TXT", "SECOND"},
         true},
        {"records without properties",
         {NoProperties(Dir(100, Ref(5), "NO_PROPS")), File(101, Ref(100), "UNDER_NO_PROPS.TXT"),
          NoProperties(File(102, Ref(5), "GONE.TXT"))},
         {"LostFiles", "LostFiles/#Dir1", "LostFiles/#Dir1/UNDER_NO_PROPS.TXT"}},
        {"folders whose number is unknown",
         {Dir(-1, Ref(5), "NUMBERLESS"), Dir(-1, Ref(99), "LOST_NUMBERLESS"), File(111, Ref(3), "NO_PARENT.TXT")},
         {"LostFiles", "LostFiles/#Dir1", "LostFiles/#Dir1/NO_PARENT.TXT", "LostFiles/LOST_NUMBERLESS", "NUMBERLESS"}},
        {"a deep chain whose top is gone",
         {Dir(120, Ref(99), "D120"), Dir(121, Ref(120), "D121"), Dir(122, Ref(121), "D122"), File(123, Ref(122), "F123.TXT")},
         {"LostFiles", "LostFiles/D120", "LostFiles/D120/D121", "LostFiles/D120/D121/D122",
          "LostFiles/D120/D121/D122/F123.TXT"}},
    };
}

std::vector<Rec> AllRecords() {
    std::vector<Rec> all;
    for (const World& w : Worlds()) all.insert(all.end(), w.recs.begin(), w.recs.end());
    return all;
}

// A progress sink that answers "cancelled" from its limit-th call of Poll or Advance on.
class CancelAfter : public IDIRBuildCallback {
public:
    explicit CancelAfter(int limit) : limit(limit) {}
    std::int32_t BeginStage(const std::string& /*text*/, std::uint64_t /*total*/) override { return Poll(); }
    std::int32_t Advance(std::uint64_t /*delta*/) override { return Poll(); }
    std::int32_t SetPosition(std::uint64_t /*position*/) override { return Poll(); }
    std::int32_t EndStage() override { return Poll(); }
    std::int32_t Poll() override { return ++calls >= limit ? kCancelled : 0; }
    int calls = 0;

private:
    int limit;
};

}  // namespace

TEST(NtfsTreeHostile, EveryNodeLandsOnceUnderItsFolderOrTheLostFiles) {
    for (const World& w : Worlds()) {
        SCOPED_TRACE(w.name);
        // Record order must not matter: forwards and backwards.
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(reversed ? "reversed" : "in order");
            std::vector<Rec> recs = w.recs;
            if (reversed) std::reverse(recs.begin(), recs.end());
            auto group = Group(recs);
            const auto made = WithProperties(*group);
            ASSERT_TRUE(ntfs::BuildDirectoryTree(*group, {}, nullptr));
            const Placement p = Inspect(*group, made);
            EXPECT_EQ(Faults(p), "");
            if (!reversed || !w.orderDecides) {
                EXPECT_EQ(p.paths, w.paths);
            }
        }
    }
}

TEST(NtfsTreeHostile, AllHostileSetsTogetherWithAndWithoutTheRootFolder) {
    for (const bool fromRoot : {true, false}) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(std::string(fromRoot ? "from the root" : "all lost") + (reversed ? ", reversed" : ""));
            std::vector<Rec> recs = AllRecords();
            if (reversed) std::reverse(recs.begin(), recs.end());
            auto group = Group(recs);
            const auto made = WithProperties(*group);
            ASSERT_TRUE(ntfs::BuildDirectoryTree(*group, {}, nullptr, fromRoot));
            const Placement p = Inspect(*group, made);
            EXPECT_EQ(Faults(p), "");
            // Every node is a record's, the lost-files folder or one of its groups.
            std::size_t groups = 0;
            for (const auto& path : p.paths) {
                if (path.rfind("LostFiles/#Dir", 0) == 0 && path.find('/', 10) == std::string::npos) ++groups;
            }
            EXPECT_EQ(p.paths.size(), made.size() + 1 + groups);
            if (!fromRoot) {
                for (const auto& path : p.paths) EXPECT_EQ(path.rfind("LostFiles", 0), 0U) << path;
            }
        }
    }
}

// A build cancelled at any point keeps what it attached under the holder (each node once) and
// frees the rest; the leak checker of the sanitizer build sees any node left behind.
TEST(NtfsTreeHostile, ACancelAtAnyPointLeavesNoNodeBehind) {
    const std::vector<Rec> recs = AllRecords();
    CancelAfter count(1 << 30);
    {
        auto group = Group(recs);
        ASSERT_TRUE(ntfs::BuildDirectoryTree(*group, {}, &count));
    }
    ASSERT_GT(count.calls, 20);
    for (int limit = 1; limit <= count.calls; ++limit) {
        SCOPED_TRACE(limit);
        auto group = Group(recs);
        const auto made = WithProperties(*group);
        CancelAfter cancel(limit);
        EXPECT_FALSE(ntfs::BuildDirectoryTree(*group, {}, &cancel));
        EXPECT_EQ(Faults(Inspect(*group, made, true)), "");
    }
}

namespace {

// The hostile sets as records of a volume's MFT, at the places their numbers give (records 20 to
// 63 of VolumeBuilder's 64); every name is unique.
std::vector<Rec> VolumeRecords() {
    const std::uint64_t far = 0xFFFFFFFFFFFFFFFFULL;
    return {
        Dir(20, Ref(99), "LOW"), File(21, Ref(20), "IN_LOW.TXT"),
        Dir(30, Ref(99), "ORPHAN"), File(31, Ref(30), "IN_ORPHAN.TXT"), File(32, Ref(99), "LOOSE.TXT"),
        Dir(33, Ref(34), "A"), Dir(34, Ref(33), "B"), File(35, Ref(34), "IN_B.TXT"),
        Dir(36, Ref(36), "SELF"), File(37, Ref(36), "IN_SELF.TXT"),
        File(38, Ref(5, 5), "PLAIN.TXT"), File(39, Ref(38), "UNDER_FILE.TXT"), Dir(40, Ref(38), "DIR_UNDER_FILE"),
        File(41, far, "FAR.TXT"), Dir(42, Ref(std::uint64_t{1} << 40), "FAR_DIR"), File(43, Ref(42), "IN_FAR.TXT"),
        Reused(Dir(44, Ref(5, 5), "NEW_USE"), 7), File(45, Ref(44, 3), "OLD_CHILD.TXT"),
        File(46, Ref(44, 7), "NEW_CHILD.TXT"),
        Dir(47, Ref(48), "L47"), Dir(48, Ref(49), "L48"), Dir(49, Ref(47), "L49"), File(50, Ref(49), "IN_L49.TXT"),
        Dir(51, Ref(5, 5), "TOP"), Dir(52, Ref(51), "SUB"), File(53, Ref(52), "DEEP.TXT"),
        Dir(54, Ref(63), "POINTS_PAST_THE_MFT"), File(55, Ref(54), "IN_POINTS.TXT"),
        Mislabelled(Dir(56, Ref(5, 5), "HEADER_DIR")), File(57, Ref(56), "UNDER_HEADER_DIR.TXT"),
        Dir(58, Ref(56), "DIR_UNDER_HEADER_DIR"), File(59, Ref(58), "DEEPER.TXT"),
        Mislabelled(Dir(60, Ref(99), "LOST_HEADER_DIR")), File(61, Ref(60), "UNDER_LOST_HEADER_DIR.TXT"),
    };
}

// Every record-made node's name under root, counted.
std::map<std::string, int> RecordNames(CFileNode* root) {
    std::map<std::string, int> names;
    for (const auto& [path, node] : testkit::Paths(root)) {
        const auto* p = dynamic_cast<const CNTFSFileProperties*>(node->GetProperties());
        if (p != nullptr && p->GetRecordSector() != 0) ++names[NameOf(node)];
    }
    return names;
}

// Paths of the nodes that are files yet hold other nodes.
std::vector<std::string> FilesHoldingNodes(CFileNode* root) {
    std::vector<std::string> out;
    for (const auto& [path, node] : testkit::Paths(root)) {
        if (!node->IsFolder() && node->GetFirstChild() != nullptr) out.push_back(path);
    }
    return out;
}

// Counts by record sector of every record-made node under root (paths of a map collapse equal
// names, so the walk is its own).
std::map<std::uint64_t, int> RecordSectors(CFileNode* root) {
    std::map<std::uint64_t, int> sectors;
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
        CFileNode* node = stack.back();
        stack.pop_back();
        const auto* p = dynamic_cast<const CNTFSFileProperties*>(node->GetProperties());
        if (p != nullptr && p->GetRecordSector() != 0) ++sectors[p->GetRecordSector()];
        for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
    }
    return sectors;
}

}  // namespace

// The same hostile records read from a volume: by the scan of the volume and by the build of a
// volume found on a whole disk, with its MFT located and without.
TEST(NtfsTreeHostile, HostileRecordsOfAVolumeAreEachListedOnce) {
    VolumeBuilder v;
    std::map<std::string, int> expected;
    for (const Rec& r : VolumeRecords()) {
        v.Put(static_cast<std::uint32_t>(r.number), RecordBytes(r));
        expected[r.name] = 1;
    }
    testkit::MemoryDev dev(v.bytes);
    {
        SCOPED_TRACE("scan of the volume");
        TreePtr root(ScanNtfsVolume(&dev, 0, nullptr));
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(RecordNames(root.get()), expected);
        EXPECT_EQ(FilesHoldingNodes(root.get()), std::vector<std::string>{});
        // What the browser does before it shows a tree: every file of size 0 goes, and
        // whatever a file held would go unseen (and unfreed) with it.
        PruneEmptyFiles(root->GetFirstChild());
        for (const auto& [name, n] : RecordNames(root.get())) EXPECT_TRUE(name.find(".TXT") == std::string::npos) << name;
    }
    ntfs::MftLocation mft;
    mft.record0Sector = VolumeBuilder::kMftCluster * 8;
    mft.runs = {{static_cast<std::int64_t>(VolumeBuilder::kMftCluster), 0, VolumeBuilder::kRecords / 4}};
    mft.derivedSectorsPerCluster = 8;
    for (const bool located : {true, false}) {
        SCOPED_TRACE(located ? "found volume with its MFT" : "found volume without an MFT");
        ntfs::FoundPartition p;
        p.sectorsPerCluster = 8;
        p.sectorCount = VolumeBuilder::kSectors;
        p.mftRecordSector = located ? mft.record0Sector : ntfs::kUnknownSector;
        std::vector<ntfs::MftLocation> mfts;
        if (located) mfts.push_back(mft);
        TreePtr root(ntfs::BuildFoundPartitionTree(p, mfts, {{mft.record0Sector, VolumeBuilder::kRecords}}, &dev, {},
                                                   nullptr));
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(RecordNames(root.get()), expected);
        EXPECT_EQ(FilesHoldingNodes(root.get()), std::vector<std::string>{});
    }
}

namespace {

// The NTFS volume of the shared corpus with 512 folders and a few files (2 MiB); empty when the
// corpus is absent.
std::vector<std::uint8_t> CorpusVolume() {
    const std::string corpus = testkit::CorpusDir();
    const std::string path = corpus + "/ColinFinck+ntfs/testdata/testfs1";
    if (corpus.empty() || !std::filesystem::exists(path)) return {};
    return testkit::ReadAll(path);
}

// Rewrites the parent reference of every $FILE_NAME of the record at offset, and with
// nameSaysFile clears the folder flag of its names (fix-ups undone and redone around the change
// when they match; fields over a sector's last word are left alone otherwise). False when it is
// no valid file record.
template <typename NewParent>
bool RewriteParents(std::vector<std::uint8_t>& image, std::size_t offset, NewParent&& newParent, bool nameSaysFile) {
    if (offset + 1024 > image.size()) return false;
    std::span<std::uint8_t> record(image.data() + offset, 1024);
    if (!ntfs::IsValidFileRecord(record)) return false;
    const bool fixed = ntfs::ApplyFixups(record);
    for (std::size_t n = 0;; ++n) {
        const auto a = ntfs::FindAttribute(record, ntfs::attr::kFileName, n);
        if (!a) break;
        const auto content = ntfs::ResidentContentOffset(a->bytes);
        if (!content || *content + 8 > a->bytes.size()) continue;
        const std::size_t at = a->offset + *content;
        if (!fixed && at % 512 + 8 > 510) continue;
        const std::uint64_t ref = newParent();
        for (std::size_t i = 0; i < 8; ++i) record[at + i] = static_cast<std::uint8_t>(ref >> (8 * i));
        const std::size_t flagByte = at + ntfs::fname::kFlags + 3;  // holds the folder flag 0x10000000
        if (nameSaysFile && *content + ntfs::fname::kFlags + 4 <= a->bytes.size() && (fixed || flagByte % 512 < 510)) {
            record[flagByte] = static_cast<std::uint8_t>(record[flagByte] & ~0x10U);
        }
    }
    if (fixed) ntfs::UndoFixups(record);
    return true;
}

// The record sectors of the entries with properties that the MFT of the volume at sector 0 gives.
// mftOut and sectorsPerCluster tell where the MFT lies.
std::map<std::uint64_t, int> MftRecordSectors(testkit::MemoryDev& dev, ntfs::MftLocation& mftOut,
                                              std::uint32_t& sectorsPerCluster) {
    std::map<std::uint64_t, int> sectors;
    std::vector<std::uint8_t> boot(512);
    if (!dev.ReadSectors(boot.data(), 0, 1)) return sectors;
    const auto info = ntfs::ReadBootSector(boot);
    if (!info) return sectors;
    ntfs::NtfsVolume v;
    v.device = &dev;
    v.sectorsPerCluster = info->sectorsPerCluster;
    v.sectorsPerRecord = info->recordBytes / 512;
    v.sectorCount = dev.GetSectorCount();
    const auto mft = ntfs::LocateMft(v, info->mftCluster, info->mirrorCluster);
    if (!mft) return sectors;
    mftOut = *mft;
    sectorsPerCluster = v.sectorsPerCluster;
    ntfs::RecordGroup group;
    group.mft = *mft;
    if (!ntfs::ReadMft(v, group, nullptr)) return sectors;
    for (const auto& e : group.entries) {
        if (e->properties) ++sectors[e->recordSector];
    }
    return sectors;
}

// Counts by record sector of the tree the found-volume build makes of the volume at sector 0
// with its MFT located.
std::map<std::uint64_t, int> FoundVolumeSectors(testkit::MemoryDev& dev, const ntfs::MftLocation& mft,
                                                std::uint32_t sectorsPerCluster) {
    ntfs::FoundPartition p;
    p.sectorsPerCluster = sectorsPerCluster;
    p.sectorCount = dev.GetSectorCount();
    p.mftRecordSector = mft.record0Sector;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // (first sector, records)
    for (const ntfs::VcnRun& run : mft.runs) {
        if (run.lcn >= 0) {
            runs.emplace_back(static_cast<std::uint64_t>(run.lcn) * sectorsPerCluster, run.count * sectorsPerCluster / 2);
        }
    }
    TreePtr root(ntfs::BuildFoundPartitionTree(p, {mft}, runs, &dev, {}, nullptr));
    if (!root) return {};
    EXPECT_EQ(FilesHoldingNodes(root.get()), std::vector<std::string>{});
    return RecordSectors(root.get());
}

}  // namespace

// Parent references of a real volume's records rewritten at random (to other records, files,
// themselves, metafiles, numbers past the MFT, other sequence numbers), and some folders' names
// made to say file: every record the MFT holds is still listed exactly once, and no file holds
// other nodes.
TEST(NtfsTreeHostile, CorpusVolumeWithRewrittenParentsListsEveryRecordOnce) {
    const std::vector<std::uint8_t> clean = CorpusVolume();
    if (clean.empty()) GTEST_SKIP() << "corpus absent";
    testkit::MemoryDev cleanDev(clean);
    ntfs::MftLocation cleanMft;
    std::uint32_t perCluster = 0;
    const auto cleanSectors = MftRecordSectors(cleanDev, cleanMft, perCluster);
    ASSERT_GT(cleanSectors.size(), 10U);
    // The records past the metafiles, by their offset in the image.
    std::vector<std::size_t> offsets;
    std::int64_t maxNumber = 0;
    for (const auto& [sector, n] : cleanSectors) {
        const std::span<const std::uint8_t> record(clean.data() + sector * 512, 1024);
        const std::int64_t number = ntfs::HeaderRecordNumber(record);
        maxNumber = std::max(maxNumber, number);
        if (number >= 16) offsets.push_back(static_cast<std::size_t>(sector * 512));
    }
    ASSERT_GT(offsets.size(), 3U);
    const auto cleanFound = FoundVolumeSectors(cleanDev, cleanMft, perCluster);
    ASSERT_GE(cleanFound.size() + 5, cleanSectors.size());
    for (std::uint32_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::vector<std::uint8_t> image = clean;
        const auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
        for (const std::size_t offset : offsets) {
            if (pick(3) == 0) continue;  // some records keep their parents
            const std::int64_t self = ntfs::HeaderRecordNumber({clean.data() + offset, 1024});
            const bool nameSaysFile = pick(8) == 0;
            ASSERT_TRUE(RewriteParents(image, offset, [&]() -> std::uint64_t {
                const std::uint64_t sequence = pick(4) + (pick(2) == 0 ? 0 : 0xFFF0);
                switch (pick(6)) {
                    case 0: return static_cast<std::uint64_t>(self) | (sequence << 48);
                    case 1: return static_cast<std::uint64_t>(pick(5)) | (sequence << 48);
                    case 2: return ((std::uint64_t{1} << 48) - 1 - pick(100)) | (sequence << 48);
                    case 3: return static_cast<std::uint64_t>(maxNumber) + 1 + pick(50);
                    default: return pick(static_cast<std::uint64_t>(maxNumber) + 1) | (sequence << 48);
                }
            }, nameSaysFile));
        }
        testkit::MemoryDev dev(image);
        ntfs::MftLocation mft;
        const auto expected = MftRecordSectors(dev, mft, perCluster);
        EXPECT_EQ(expected.size(), cleanSectors.size());  // a parent never decides whether a record is read
        {
            TreePtr root(ScanNtfsVolume(&dev, 0, nullptr));
            ASSERT_NE(root, nullptr);
            EXPECT_EQ(RecordSectors(root.get()), expected);
            EXPECT_EQ(FilesHoldingNodes(root.get()), std::vector<std::string>{});
        }
        // The found volume's build leaves out the records it cannot read data from, whatever
        // their parents.
        EXPECT_EQ(FoundVolumeSectors(dev, mft, perCluster), cleanFound);
    }
}
