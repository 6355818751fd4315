/*
 * Tests for the file node tree and its helpers. Node builds a file or folder and appends it to a
 * parent, and Volume makes an NTFS volume root with a set location. Most tests tick nodes through
 * the volume's SetCheck, then read back the running totals and the check states that travel up to
 * each folder. Other tests check how nodes find their nearest volume, how the child list is kept,
 * and how pruning, wrapping, pre-order walks, StateOfFind and the string table behave. One test
 * builds very deep and very wide trees to show the walks do not use up the stack.
 */
#include "model/file_node.h"

#include <gtest/gtest.h>

#include <string>

#include "support/string_table.h"

namespace {

// A file or folder for tests.
CFileNode* Node(CFileNode* parent, const char16_t* name, std::int64_t size, bool folder = false,
                std::uint16_t attributes = 0) {
    // The directory bit is joined to the caller's attributes; the cast is needed because the
    // joined value is an int.
    auto* p = new CMyFileProperties(name, static_cast<std::uint16_t>(attributes | (folder ? kAttrDirectory : 0)));
    p->size = size;
    auto* n = new CFileNode(p);
    // With no parent the node stands alone, and the caller must hold it, for example in a TreePtr.
    if (parent != nullptr) parent->AppendChild(n);
    return n;
}

// The volume starts at sector 2048 with 8 sectors per cluster; the location tests below expect
// these two numbers.
CFileSystemNode* Volume() {
    auto* v = new CFileSystemNode(new CMyFileProperties(u"vol", kAttrDirectory));
    v->SetFileSystemType(kFsNtfs);
    v->SetVolumeLocation(2048, 8);
    return v;
}

// Returns kChecked, kPartlyChecked or kUnchecked as the properties hold it.
std::uint8_t Tick(CFileNode* n) { return n->GetProperties()->GetCheckState(); }

TEST(FileNode, TickingAFolderUpdatesTheVolumeTotalsExactly) {
    TreePtr tree(Volume());
    auto* vol = static_cast<CFileSystemNode*>(tree.get());
    CFileNode* folder = Node(vol, u"docs", 0, true);
    Node(folder, u"a", 10);
    CFileNode* sub = Node(folder, u"sub", 0, true);
    Node(sub, u"b", 20, false, kAttrCompressed);
    Node(sub, u"c", 30, false, kAttrEncrypted);
    Node(vol, u"outside", 5);
    // The totals are recounted after all nodes are added: 4 files and 10+20+30+5 = 65 bytes.
    vol->RecomputeStatistics();

    NodeStatistics s;
    vol->GetStatistics(s);
    EXPECT_EQ(s.files, 4) << "folders are never counted";
    EXPECT_EQ(s.bytes, 65);
    EXPECT_EQ(s.tickedFiles, 0);

    // Mode 2 ticks the folder's subtree: a, b and c make 3 files and 60 bytes, one of them
    // compressed and one encrypted; "outside" stays unticked.
    vol->SetCheck(folder, false, 2);
    vol->GetStatistics(s);
    EXPECT_EQ(s.tickedFiles, 3);
    EXPECT_EQ(s.tickedBytes, 60);
    EXPECT_EQ(s.tickedCompressedFiles, 1);
    EXPECT_EQ(s.tickedEncryptedFiles, 1);
    EXPECT_EQ(Tick(folder), kChecked);
    EXPECT_EQ(Tick(vol), kPartlyChecked) << "one child of the volume is not ticked";

    vol->SetCheck(folder, false, 3);  // toggle back
    vol->GetStatistics(s);
    EXPECT_EQ(s.tickedFiles, 0);
    EXPECT_EQ(s.tickedBytes, 0);
    EXPECT_EQ(s.tickedCompressedFiles, 0);
    EXPECT_EQ(s.tickedEncryptedFiles, 0);
    EXPECT_EQ(Tick(vol), kUnchecked);

    // Ticking the volume itself counts every file once; a second tick changes nothing.
    vol->SetCheck(vol, false, 2);
    vol->SetCheck(vol, false, 2);
    vol->GetStatistics(s);
    EXPECT_EQ(s.tickedFiles, 4);
    EXPECT_EQ(s.tickedBytes, 65);
    // Walk recounts the tree from scratch; the running totals must equal it after repeated ticks.
    EXPECT_EQ(s, Walk(vol, false, 0)) << "running totals agree with a fresh count";
}

TEST(FileNode, SizeSumsSaturateInsteadOfWrapping) {
    // Damaged entries may claim sizes near 2^63; the sums must stay "very large".
    TreePtr tree(Volume());
    auto* vol = static_cast<CFileSystemNode*>(tree.get());
    // Two sizes of INT64_MAX-1 would overflow when added, so the total must stop at INT64_MAX; the
    // -1 size of "unknown" must not bring it back down.
    Node(vol, u"huge1", INT64_MAX - 1);
    Node(vol, u"huge2", INT64_MAX - 1);
    Node(vol, u"unknown", -1);
    Node(vol, u"small", 7);
    vol->RecomputeStatistics();
    NodeStatistics s;
    vol->GetStatistics(s);
    EXPECT_EQ(s.bytes, INT64_MAX);
    vol->SetCheck(vol, false, 2);
    vol->GetStatistics(s);
    EXPECT_EQ(s.tickedBytes, INT64_MAX);
    // Mode 0 unticks everything; taking the sizes away from a total stuck at its cap must not go
    // below zero.
    vol->SetCheck(vol, false, 0);
    vol->GetStatistics(s);
    EXPECT_GE(s.tickedBytes, 0) << "unticking never leaves a negative total";
}

TEST(FileNode, FolderTickStateFollowsItsChildren) {
    TreePtr tree(Volume());
    auto* vol = static_cast<CFileSystemNode*>(tree.get());
    CFileNode* folder = Node(vol, u"f", 0, true);
    CFileNode* a = Node(folder, u"a", 1);
    CFileNode* b = Node(folder, u"b", 1);
    // With a ticked and b not, the folder becomes partly ticked; once b is ticked too, both the
    // folder and the volume become fully ticked, since the folder is the volume's only child.
    vol->SetCheck(a, false, 2);
    EXPECT_EQ(Tick(folder), kPartlyChecked);
    vol->SetCheck(b, false, 2);
    EXPECT_EQ(Tick(folder), kChecked);
    EXPECT_EQ(Tick(vol), kChecked);
    vol->SetCheck(a, false, 0);
    EXPECT_EQ(Tick(folder), kPartlyChecked);

    // ownOnly changes the node alone.
    vol->SetCheck(b, true, 0);
    EXPECT_EQ(Tick(b), kUnchecked);
    EXPECT_EQ(Tick(folder), kPartlyChecked);
    NodeStatistics s;
    vol->GetStatistics(s);
    // After a was unticked only b was counted (1 file); unticking b with ownOnly leaves that count
    // at 1.
    EXPECT_EQ(s.tickedFiles, 1) << "ownOnly leaves the totals alone";
}

TEST(FileNode, RecomputeCheckStatesFromTheBottomUp) {
    TreePtr tree(Volume());
    CFileNode* top = Node(tree.get(), u"top", 0, true);
    CFileNode* left = Node(top, u"l", 0, true);
    CFileNode* right = Node(top, u"r", 0, true);
    CFileNode* l1 = Node(left, u"l1", 1);
    Node(left, u"l2", 1);
    CFileNode* r1 = Node(right, u"r1", 1);
    Node(right, u"r2", 1);
    CFileNode* empty = Node(top, u"empty", 0, true);
    // The empty folder is ticked by hand before the recount, to show that a folder with no
    // children keeps its own state.
    empty->GetProperties()->SetCheckState(kChecked);
    l1->GetProperties()->SetCheckState(kChecked);
    r1->GetProperties()->SetCheckState(kChecked);
    // The states are recomputed from the leaves upward: left has l1 ticked and l2 not, so it is
    // partly ticked, and so is right.
    RecomputeCheckStates(top);
    EXPECT_EQ(Tick(left), kPartlyChecked);
    EXPECT_EQ(Tick(right), kPartlyChecked);
    EXPECT_EQ(Tick(empty), kChecked) << "a folder without children keeps its state";
    EXPECT_EQ(Tick(top), kPartlyChecked) << "children all partly ticked make a partly ticked folder";
}

TEST(FileNode, LocationAndTypeComeFromTheNearestVolumeNode) {
    TreePtr loose(Node(nullptr, u"loose", 1));
    std::uint64_t first = 99;
    std::int32_t perCluster = 99;
    // The loose node has no volume above it, so the call fails and sets both outputs to zero,
    // replacing the 99s.
    EXPECT_FALSE(loose->GetVolumeLocation(first, perCluster));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(perCluster, 0);
    EXPECT_EQ(loose->GetFileSystemType(), kFsUnknown);

    TreePtr tree(Volume());
    // f sits two levels below the volume and still takes the volume's 2048, 8 and NTFS type.
    CFileNode* f = Node(Node(tree.get(), u"d", 0, true), u"f", 1);
    EXPECT_TRUE(f->GetVolumeLocation(first, perCluster));
    EXPECT_EQ(first, 2048u);
    EXPECT_EQ(perCluster, 8);
    EXPECT_EQ(f->GetFileSystemType(), kFsNtfs);
}

TEST(FileNode, ChildListKeepsItsLastChild) {
    TreePtr tree(Node(nullptr, u"d", 0, true));
    CFileNode* only = Node(tree.get(), u"only", 1);
    // Removing the only child must clear both the first-child and last-child links, or a later
    // append would link to a removed node.
    EXPECT_TRUE(tree->RemoveChild(only));
    EXPECT_EQ(tree->GetFirstChild(), nullptr);
    EXPECT_EQ(tree->GetLastChild(), nullptr);
    // The removed node now belongs to no tree, so orphan takes it and frees it.
    TreePtr orphan(only);
    EXPECT_FALSE(tree->RemoveChild(only)) << "not a child any more";
    CFileNode* fresh = Node(tree.get(), u"fresh", 1);
    EXPECT_EQ(tree->GetFirstChild(), fresh);
    EXPECT_EQ(tree->GetLastChild(), fresh);
    EXPECT_EQ(fresh->GetNextSibling(), nullptr);

    CFileNode* front = Node(nullptr, u"front", 1);
    // AddChild puts the node at the front; the last-child link still points to fresh.
    tree->AddChild(front);
    EXPECT_EQ(tree->GetFirstChild(), front);
    EXPECT_EQ(tree->GetLastChild(), fresh);
    EXPECT_TRUE(tree->RemoveChild(fresh));
    EXPECT_EQ(tree->GetLastChild(), front);
    // Once removed, fresh belongs to no tree, so the test frees it and its properties itself.
    delete fresh->GetProperties();
    delete fresh;
}

TEST(FileNode, LabelKeepsFortyCharacters) {
    CFileSystemNode v;
    const std::u16string fifty(50, u'x');
    v.SetLabel(fifty.c_str());
    // A 50-character label is cut to 40, and a null label sets the length to 0.
    EXPECT_EQ(v.GetLabelLength(), 40);
    v.SetLabel(static_cast<const char16_t*>(nullptr));
    EXPECT_EQ(v.GetLabelLength(), 0);
}

TEST(FileNode, PruneEmptyFilesKeepsFoldersAndParentlessFiles) {
    TreePtr tree(Node(nullptr, u"d", 0, true));
    Node(tree.get(), u"zero", 0);
    CFileNode* keep = Node(tree.get(), u"one", 1);
    CFileNode* emptyDir = Node(tree.get(), u"emptydir", 0, true);
    CFileNode* sub = Node(tree.get(), u"sub", 0, true);
    Node(sub, u"zero2", 0);
    // The prune starts at the first child and moves through its siblings and into folders: "zero"
    // and "zero2" go, while "one", the empty folder and "sub" stay.
    PruneEmptyFiles(tree->GetFirstChild());
    EXPECT_EQ(tree->GetFirstChild(), keep);
    EXPECT_EQ(keep->GetNextSibling(), emptyDir);
    EXPECT_EQ(sub->GetFirstChild(), nullptr);

    TreePtr loose(Node(nullptr, u"zero", 0));
    PruneEmptyFiles(loose.get());
    EXPECT_NE(loose->GetProperties(), nullptr) << "a file without a parent is kept";
}

TEST(FileNode, WrapInRootCopiesLocationAndType) {
    CFileSystemNode* vol = Volume();
    Node(vol, u"f", 7);
    // The new "Root" node takes vol as its child and copies its type, location and kind; it is not
    // freed separately.
    TreePtr root(WrapInRoot(vol));
    auto* r = static_cast<CFileSystemNode*>(root.get());
    EXPECT_EQ(r->GetFirstChild(), vol);
    EXPECT_EQ(r->GetFileSystemType(), kFsNtfs);
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    r->GetVolumeLocation(first, perCluster);
    EXPECT_EQ(first, 2048u);
    EXPECT_EQ(perCluster, 8);
    EXPECT_EQ(r->GetVolumeKind(), 2u);
    EXPECT_EQ(r->GetProperties()->NameString(), u"Root");
    EXPECT_TRUE(r->IsFolder());
    NodeStatistics s;
    r->GetStatistics(s);
    EXPECT_EQ(s.files, 1);
    EXPECT_EQ(s.bytes, 7);
}

TEST(FileNode, HugeAndDeepTreesDoNotExhaustTheStack) {
    TreePtr root(Volume());
    CFileNode* deep = root.get();
    // 10000 nested folders and one folder with a million files test the walks on a deep tree and
    // on a wide one.
    for (int i = 0; i < 10000; ++i) deep = Node(deep, u"d", 0, true);
    Node(deep, u"leaf", 3);
    CFileNode* wide = Node(root.get(), u"wide", 0, true);
    for (int i = 0; i < 1'000'000; ++i) Node(wide, u"f", 1);
    auto* vol = static_cast<CFileSystemNode*>(root.get());
    vol->SetCheck(vol, false, 2);
    NodeStatistics s;
    vol->GetStatistics(s);
    // The ticked files are the 1,000,000 in "wide" plus "leaf"; folders are not counted.
    EXPECT_EQ(s.tickedFiles, 1'000'001);
    RecomputeCheckStates(vol);
    int visited = 0;
    // The visitor always returns true, so the walk never stops early.
    VisitPreOrder(vol, [&](CFileNode*, int) { return ++visited > 0; });
    // The root, 10000 chain folders, leaf, wide and its million files.
    EXPECT_EQ(visited, 1 + 10000 + 1 + 1 + 1'000'000);
    PruneEmptyFiles(vol->GetFirstChild());
}

TEST(FileNode, PreOrderVisitsChildrenInListOrderWithDepth) {
    TreePtr root(Node(nullptr, u"r", 0, true));
    CFileNode* a = Node(root.get(), u"a", 0, true);
    Node(a, u"a1", 1);
    Node(root.get(), u"b", 1);
    std::u16string seen;
    VisitPreOrder(root.get(), [&](CFileNode* n, int depth) {
        seen += n->GetProperties()->NameString() + static_cast<char16_t>(u'0' + depth) + u" ";
        return true;
    });
    // Depth is added after each name: a1 sits at depth 2, so it appears as "a12".
    EXPECT_EQ(seen, u"r0 a1 a12 b1 ");
}

// The state a list shows: carving wins over the entry's own bits, a deleted entry below a
// lost folder stays deleted, and everything under a lost or group folder is lost.
TEST(FileNode, StateOfFindTellsCarvedDeletedLostAndLiveApart) {
    TreePtr tree(Volume());
    auto* vol = static_cast<CFileSystemNode*>(tree.get());
    // Sets a node's state bits and valid mask directly and returns the node, so it can wrap Node
    // calls.
    auto state = [](CFileNode* n, std::uint16_t bits, std::uint32_t valid = kValidFileSystem) {
        auto* p = static_cast<CMyFileProperties*>(n->GetProperties());
        p->state = bits;
        p->validMask = valid;
        return n;
    };
    CFileNode* live = state(Node(vol, u"live.txt", 1), 0);
    CFileNode* deleted = state(Node(vol, u"gone.txt", 1), kStateDeleted);
    CFileNode* lost = state(Node(vol, u"LostFiles", 0, true), kStateLost);
    CFileNode* inLost = state(Node(lost, u"orphan.txt", 1), 0);
    CFileNode* deletedInLost = state(Node(lost, u"orphan-gone.txt", 1), kStateDeleted);
    CFileNode* group = state(Node(vol, u"#Dir12", 0, true), kStateGroup);
    // This folder has deleted, lost and group bits together, and the case list expects it to show
    // as lost.
    CFileNode* deletedGroup = state(Node(vol, u"DIR0", 0, true), kStateDeleted | kStateLost | kStateGroup);
    CFileNode* inGroup = state(Node(group, u"a.txt", 1), 0);
    CFileNode* raw = state(Node(vol, u"Raw Files", 0, true), kStateCarvedFolder);
    CFileNode* jpegs = state(Node(raw, u"JPEG", 0, true), kStateCarvedFolder);
    CFileNode* carved = state(Node(jpegs, u"FILE001.JPG", 1), 0, kValidCarved);
    // A kValidCarved entry outside any carved folder is still reported as carved.
    CFileNode* carvedAlone = state(Node(vol, u"FILE002.JPG", 1), 0, kValidCarved);
    const struct {
        CFileNode* node;
        FindState want;
    } cases[] = {{live, FindState::kLive},         {deleted, FindState::kDeleted},
                 {lost, FindState::kLost},         {inLost, FindState::kLost},
                 {deletedInLost, FindState::kDeleted}, {group, FindState::kLost},
                 {inGroup, FindState::kLost},      {deletedGroup, FindState::kLost},
                 {raw, FindState::kCarved},
                 {jpegs, FindState::kCarved},      {carved, FindState::kCarved},
                 {carvedAlone, FindState::kCarved}, {vol, FindState::kLive}};
    for (const auto& c : cases)
        EXPECT_EQ(StateOfFind(c.node), c.want) << support::Utf16ToUtf8(c.node->GetProperties()->NameView());
    // A null node is reported as live.
    EXPECT_EQ(StateOfFind(nullptr), FindState::kLive);
}

TEST(StringTable, TextsByNumber) {
    EXPECT_STREQ(LoadText(kStrRoot), "Root");
    EXPECT_STREQ(LoadText(kStrUnrecognisedFs), "The file system cannot be recognized.");
    EXPECT_STREQ(LoadText(kStrBuildingNtfsTree), "Building NTFS directory tree...");
    EXPECT_STREQ(LoadText(kStrLostFiles), "LostFiles");
    // A number with no text gives an empty string, not a null pointer.
    EXPECT_STREQ(LoadText(999999), "");
}

}  // namespace
