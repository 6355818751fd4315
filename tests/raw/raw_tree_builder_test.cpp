/*
 * Checks how RawTreeBuilder turns the carved finds of a CRawResultSet into a node tree. The tree
 * has a "Raw Files" volume root, one folder per file type holding FILE001-style names listed
 * newest first, and range folders once a type has more than 300 finds. It also checks which finds
 * are dropped, that a cancelled build still returns the tree built so far, and that Build returns
 * null when the builder's flag is false. The helpers fill a set with evenly spaced finds, run
 * Build through a SetIterator, and read node names back as UTF-8.
 */
#include "raw/raw_tree_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raw/raw_type_table.h"
#include "support/utf16.h"

namespace {

// Converts the node's UTF-16 name to UTF-8 so it can be compared with plain string literals.
std::string Name(const CFileNode* n) {
    return support::Utf16ToUtf8(n->GetProperties()->NameString());
}

// Follows the first-child and next-sibling links, so the names come back in the builder's own
// order; the checks rely on this to see newest-first ordering.
std::vector<std::string> ChildNames(const CFileNode* folder) {
    std::vector<std::string> names;
    for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
        names.push_back(Name(c));
    return names;
}

std::size_t ChildCount(const CFileNode* folder) {
    return ChildNames(folder).size();
}

// n finds of one type at sectors 1000, 1010, ...
void AddFinds(CRawResultSet& set, std::int32_t type, std::size_t n, std::uint64_t first = 1000) {
    for (std::size_t i = 0; i < n; ++i) {
        // Each find gets its own CRawFileInfo, whose ownership passes to the set on Insert.
        auto f = std::make_unique<CRawFileInfo>();
        f->start = first + i * 10;
        // Every find is 1000 bytes long; the first check expects that to become a run of length 2.
        f->size = 1000;
        f->type = type;
        (void)set.Insert(std::move(f));
    }
}

// Uses JPG and PNG as the chosen types and no cluster-use filter by default. The raw pointer from
// Build is handed straight to TreePtr, which then owns the whole tree.
TreePtr Build(const CRawResultSet& set, std::vector<std::int32_t> types = {kRawJPG, kRawPNG},
              const IIsClusterUsed* clusterUse = nullptr) {
    // The second argument must be true; with false, Build returns no tree at all, as the last
    // check shows.
    RawTreeBuilder builder(std::move(types), true);
    SetIterator it(set);
    return TreePtr(builder.Build(nullptr, it, clusterUse, nullptr, false));
}

// The same text the type table gives as the kRawJPG description; the builder names each type
// folder with it.
const char* kJpegFolder = "JPEG Graphics file(.jpg.jpeg)";

} // namespace

TEST(RawTreeBuilder, RootFolderOfTheCarvedFiles) {
    CRawResultSet set;
    AddFinds(set, kRawJPG, 7);
    TreePtr root = Build(set);
    ASSERT_TRUE(root);
    EXPECT_EQ(Name(root.get()), "Raw Files");
    auto* volume = static_cast<CFileSystemNode*>(root.get());
    EXPECT_EQ(volume->GetFileSystemType(), kFsRaw);
    // Both values are preset to non-results so that the expectations prove GetVolumeLocation wrote
    // them.
    std::uint64_t first = 9;
    std::int32_t perCluster = 0;
    EXPECT_TRUE(volume->GetVolumeLocation(first, perCluster));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(perCluster, 1);
    EXPECT_EQ(root->GetProperties()->GetState(), kStateCarvedFolder);
    ASSERT_EQ(ChildNames(root.get()), std::vector<std::string>{kJpegFolder});
    // Seven finds are named FILE001 to FILE007, with zero padding to three digits. The newest
    // comes first, so the first node is the seventh find, which starts at 1000 + 6 * 10 = 1060.
    const CFileNode* newest = root->GetFirstChild()->GetFirstChild();
    EXPECT_EQ(Name(newest), "FILE007.JPG");
    const IFileProperties* p = newest->GetProperties();
    EXPECT_EQ(p->GetAttributes(), kAttrArchive);
    EXPECT_EQ(p->GetState(), 0);
    EXPECT_EQ(p->GetSize(), 1000);
    ASSERT_EQ(p->GetDataRunList()->Count(), 1u);
    EXPECT_EQ(p->GetDataRunList()->Runs()[0].start, 1060);
    EXPECT_EQ(p->GetDataRunList()->Runs()[0].length, 2u);
}

// Up to 300 finds sit directly in the type folder. Past that, they are split into range folders of
// 300 named "first-last", newest range first, with only the newest range partly filled. For
// example, 734 finds give 601-734 with 134 files, then 301-600 and 1-300 with 300 files each.
TEST(RawTreeBuilder, AtMost300FilesPerFolder) {
    struct Case {
        std::size_t files;
        std::vector<std::string> typeFolder; // newest first
        std::vector<std::size_t> counts;
    };
    const Case cases[] = {
        {300, {}, {300}},
        {301, {"301-301", "1-300"}, {1, 300}},
        {600, {"301-600", "1-300"}, {300, 300}},
        {734, {"601-734", "301-600", "1-300"}, {134, 300, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        CRawResultSet set;
        AddFinds(set, kRawJPG, c.files);
        TreePtr root = Build(set);
        ASSERT_EQ(ChildNames(root.get()), std::vector<std::string>{kJpegFolder});
        const CFileNode* type = root->GetFirstChild();
        // No range folders exist here, so the files themselves are the children, and FILE300
        // leads.
        if (c.typeFolder.empty()) {
            EXPECT_EQ(ChildCount(type), c.counts[0]);
            EXPECT_EQ(Name(type->GetFirstChild()), "FILE300.JPG");
            continue;
        }
        EXPECT_EQ(ChildNames(type), c.typeFolder);
        std::size_t i = 0;
        for (CFileNode* range = type->GetFirstChild(); range != nullptr;
             range = range->GetNextSibling(), ++i) {
            EXPECT_TRUE(range->IsFolder());
            EXPECT_EQ(ChildCount(range), c.counts[i]);
        }
        // The newest file's number equals the find count; these counts already have three digits,
        // so no padding is needed.
        const std::string newest = "FILE" + std::to_string(c.files) + ".JPG";
        EXPECT_EQ(Name(type->GetFirstChild()->GetFirstChild()), newest);
    }
}

namespace {

// Sectors below 5000 are in use.
class UsedBelow : public IIsClusterUsed {
public:
    // Finds starting below sector 5000 count as lying in used clusters and are expected to be
    // dropped.
    [[nodiscard]] bool IsClusterUsed(std::uint64_t sector) const override { return sector < 5000; }
};

class CancelAfter : public CProgressState {
public:
    // Forwards to the base first so that Position reflects this step, then reports kCancelled from
    // position 350 on.
    std::int32_t Advance(std::uint64_t delta) override {
        CProgressState::Advance(delta);
        return Position() >= 350 ? kCancelled : 0;
    }
};

} // namespace

// Of the eight finds, only the two free JPGs at sectors 6000 and 6010 end up as nodes, named
// FILE001 and FILE002 and shown newest first. No other type folder appears.
TEST(RawTreeBuilder, OnlyShownFindsOfChosenTypesInFreeClustersGetNodes) {
    CRawResultSet set;
    AddFinds(set, kRawJPG, 3, 1000); // in used clusters
    AddFinds(set, kRawJPG, 2, 6000); // free
    AddFinds(set, kRawPNG, 1, 7000); // free, but PNG is not chosen
    AddFinds(set, kRawOLE, 1, 8000); // no type-table entry
    AddFinds(set, 0, 1, 9000);       // accepted without a type
    // The size is left at its default, and this find is expected to get no node.
    auto unsized = std::make_unique<CRawFileInfo>();
    unsized->start = 9500;
    unsized->type = kRawJPG;
    (void)set.Insert(std::move(unsized)); // size unknown
    UsedBelow used;
    // OLE is chosen but has no type-table entry, so no folder is made for it.
    TreePtr root = Build(set, {kRawJPG, kRawOLE}, &used);
    ASSERT_EQ(ChildNames(root.get()), std::vector<std::string>{kJpegFolder});
    EXPECT_EQ(ChildNames(root->GetFirstChild()),
              (std::vector<std::string>{"FILE002.JPG", "FILE001.JPG"}));
}

TEST(RawTreeBuilder, CancelKeepsTheTreeAndNamesTheRanges) {
    CRawResultSet set;
    AddFinds(set, kRawJPG, 500);
    CancelAfter progress;
    RawTreeBuilder builder({kRawJPG}, true);
    SetIterator it(set);
    // The final true and a progress object are passed here; the other builds pass false and null.
    TreePtr root(builder.Build(nullptr, it, nullptr, &progress, true));
    ASSERT_TRUE(root);
    // The total is the full count of 500 even though work stops at 350.
    EXPECT_EQ(progress.Total(), 500u);
    EXPECT_EQ(progress.StageText(), "Dispose RAW files...");
    // The tree is kept after cancellation, holding finds 1 to 350: one full range and a partial
    // 301-350 range.
    EXPECT_EQ(ChildNames(root->GetFirstChild()), (std::vector<std::string>{"301-350", "1-300"}));
}

// Even with a find in the set, a builder made with false returns null.
TEST(RawTreeBuilder, NoTreeWhenCarvingIsOff) {
    CRawResultSet set;
    AddFinds(set, kRawJPG, 1);
    RawTreeBuilder builder({kRawJPG}, false);
    SetIterator it(set);
    EXPECT_EQ(builder.Build(nullptr, it, nullptr, nullptr, false), nullptr);
}
