/*
 * Tests for the file filters. CFileStateFilter and CFileAttributeFilter each judge one properties
 * object, and FilterTreeCopy builds a filtered copy of a whole volume tree. StateProps sets a
 * file's state bits, folder bit and valid mask directly. Add hangs each new node at the end of its
 * parent's list, so the source order is the order of the calls. Names turns a folder's children
 * into one string, so the copy's order can be checked in a single comparison.
 */
#include "model/file_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Properties with chosen state bits and valid mask; files get size 10 and folders 0, so every file
// counts as non-empty.
class StateProps : public CMyFileProperties {
public:
    StateProps(const char16_t* n, bool folder, std::uint16_t st, std::uint32_t valid = kValidFileSystem)
        : CMyFileProperties(n, folder ? kAttrDirectory : std::uint16_t{0}, st) {
        validMask = valid;
        size = folder ? 0 : 10;
    }
};

// Appends after the parent's last child, so siblings keep the order in which they were added.
CFileNode* Add(CFileNode* parent, const char16_t* name, bool folder, std::uint16_t state) {
    auto* n = new CFileNode(new StateProps(name, folder, state));
    parent->AppendChild(n);
    return n;
}

// Each name is followed by one space, so two children "d" and "live" give "d live ".
std::u16string Names(const CFileNode* folder) {
    std::u16string out;
    for (const CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling()) {
        out += c->GetProperties()->NameString() + u" ";
    }
    return out;
}

TEST(FileFilter, StateAndAttributeMasks) {
    struct Case {
        const char* name;
        std::int32_t mask;
        std::uint16_t state;
        std::uint32_t valid;
        bool accepted;
    };
    // Any non-zero state passes when the mask has one of its three low bits set, a mask with none
    // of them passes nothing, and -1 also passes state 0; a valid mask without kValidFileSystem
    // fails every mask.
    const Case cases[] = {
        {"deleted passes mask 7", 7, kStateDeleted, kValidFileSystem, true},
        {"live fails mask 7", 7, 0, kValidFileSystem, false},
        {"any non-zero state passes", 1, kStateLost, kValidFileSystem, true},
        {"mask without the low bits passes nothing", 0x8, kStateDeleted, kValidFileSystem, false},
        {"mask -1 passes live files", -1, 0, kValidFileSystem, true},
        {"no valid state fails even with -1", -1, kStateDeleted, kValidName, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateProps p(u"f", false, c.state, c.valid);
        EXPECT_EQ(CFileStateFilter(c.mask).Accept(p), c.accepted);
    }
    StateProps enc(u"e", false, 0);
    enc.attributes = kAttrEncrypted | kAttrArchive;
    EXPECT_TRUE(CFileAttributeFilter(kAttrEncrypted).Accept(enc));
    EXPECT_FALSE(CFileAttributeFilter(kAttrCompressed).Accept(enc));
    // 0x1000 is not an attribute the entry carries, so this filter accepts nothing here.
    EXPECT_FALSE(CFileAttributeFilter(0x1000).Accept(enc)) << "unknown bits are ignored";
    EXPECT_TRUE(CFileAttributeFilter(-1).Accept(enc));
}

TEST(FileFilter, CopyKeepsDeletedFilesAndTheFoldersLeadingToThemInReverseOrder) {
    auto* vol = new CFileSystemNode(new StateProps(u"1 NTFS", true, 0));
    vol->SetVolumeLocation(63, 8);
    vol->SetFileSystemType(kFsNtfs);
    vol->SetLabel(std::u16string_view(u"DATA"));
    CFileNode* live = Add(vol, u"live", true, 0);
    Add(live, u"keep1", false, kStateDeleted);
    Add(live, u"drop", false, 0);
    Add(live, u"keep2", false, kStateDeleted);
    CFileNode* onlyLive = Add(vol, u"onlylive", true, 0);
    Add(onlyLive, u"x", false, 0);
    Add(vol, u"emptydeleted", true, kStateDeleted);
    CFileNode* deep = vol;
    // A chain of 20000 nested folders, with one deleted file at the bottom, makes the copy follow
    // a very deep path; the whole chain is kept because it leads to that file.
    for (int i = 0; i < 20000; ++i) deep = Add(deep, u"d", true, 0);
    Add(deep, u"bottom", false, kStateDeleted);

    // Source order is live, onlylive, emptydeleted, d; the copy keeps only d and live, in reverse.
    // It drops the deleted folder because no file under it passes the filter, and it keeps three
    // files: keep1, keep2 and bottom.
    TreePtr copy(FilterTreeCopy(vol, CFileStateFilter(kDeletedStateMask)));
    auto* root = static_cast<CFileSystemNode*>(copy.get());
    EXPECT_EQ(root->GetProperties()->NameString(), u"1 NTFS");
    EXPECT_EQ(root->GetLabel(), u"DATA");
    EXPECT_EQ(root->GetFileSystemType(), kFsNtfs);
    EXPECT_EQ(root->GetVolumeKind(), 2u);
    std::uint64_t first = 0;
    std::int32_t spc = 0;
    root->GetVolumeLocation(first, spc);
    EXPECT_EQ(first, 63u);
    EXPECT_EQ(spc, 8);
    EXPECT_EQ(Names(root), u"d live ") << "empty and live-only folders are dropped; order reversed";
    EXPECT_EQ(Names(root->GetLastChild()), u"keep2 keep1 ");
    NodeStatistics s;
    root->GetStatistics(s);
    EXPECT_EQ(s.files, 3);
}

}  // namespace
