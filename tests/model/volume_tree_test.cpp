/*
 * Tests volume roots made by MakeVolumeRoot, the parent-only ancestor check and
 * BuildTreeOnWorker's handling of a cancel. Each root is held by a TreePtr so that the whole tree
 * is released when the test ends.
 */
#include "model/volume_tree.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

std::unique_ptr<IFileProperties> Folder(const char16_t* name) {
    return std::make_unique<CMyFileProperties>(name, kAttrDirectory);
}

TEST(VolumeTree, VolumeRootCarriesLocationTypeAndLabel) {
    struct Case {
        const char* name;
        std::u16string_view label;
    };
    const Case cases[] = {{"labelled", u"DATA"}, {"no label", u""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The location passed in (2048 and 8), the file-system type, the label and the root's name
        // come back unchanged. An empty label round-trips as empty.
        TreePtr root(MakeVolumeRoot(Folder(u"1 NTFS"), 2048, 8, kFsNtfs, c.label));
        auto* volume = static_cast<CFileSystemNode*>(root.get());
        std::uint64_t first = 0;
        std::int32_t perCluster = 0;
        ASSERT_TRUE(volume->GetVolumeLocation(first, perCluster));
        EXPECT_EQ(first, 2048U);
        EXPECT_EQ(perCluster, 8);
        EXPECT_EQ(volume->GetFileSystemType(), kFsNtfs);
        EXPECT_EQ(volume->GetLabel(), c.label);
        EXPECT_EQ(volume->GetProperties()->NameString(), u"1 NTFS");
    }
}

// Tree v/{a/{b}, s}. The walk goes up from the second node through its parents only, so a sibling
// branch or a null node is never matched.
TEST(VolumeTree, AncestorOrSelfFollowsParentsOnly) {
    TreePtr root(MakeVolumeRoot(Folder(u"v"), 0, 1, kFsFat16));
    auto* a = new CFileNode(Folder(u"a").release());
    auto* b = new CFileNode(Folder(u"b").release());
    auto* sibling = new CFileNode(Folder(u"s").release());
    root->AppendChild(a);
    a->AppendChild(b);
    root->AppendChild(sibling);
    EXPECT_TRUE(IsAncestorOrSelf(root.get(), b));
    EXPECT_TRUE(IsAncestorOrSelf(a, b));
    EXPECT_TRUE(IsAncestorOrSelf(b, b));
    EXPECT_FALSE(IsAncestorOrSelf(b, a));
    EXPECT_FALSE(IsAncestorOrSelf(sibling, b));
    EXPECT_FALSE(IsAncestorOrSelf(a, nullptr));
}

// The build runs on a worker while SleepPump waits. A cancel requested during the build makes
// BuildTreeOnWorker return null instead of the built root.
TEST(VolumeTree, CancelReportedAfterTheBuildDiscardsTheTree) {
    struct Case {
        const char* name;
        bool cancelAfterBuild;
        bool kept;
    };
    const Case cases[] = {{"no cancel", false, true}, {"cancel after the build", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProgressState progress;
        CFileSystemNode* root = BuildTreeOnWorker(
            [&]() -> CFileSystemNode* {
                if (c.cancelAfterBuild) progress.RequestCancel();
                return MakeVolumeRoot(Folder(u"v"), 0, 1, kFsExFat);
            },
            &progress, SleepPump);
        // The result is handed to a TreePtr whether or not it is null.
        TreePtr owned(root);
        EXPECT_EQ(root != nullptr, c.kept);
    }
    // With no progress object there is nothing to report a cancel, so the root is returned.
    TreePtr noSink(BuildTreeOnWorker([] { return MakeVolumeRoot(Folder(u"v"), 0, 1, kFsExFat); }, nullptr, SleepPump));
    EXPECT_NE(noSink, nullptr);
}

}  // namespace
