// Names and links from a hostile tree never lead the writer outside the destination, never
// through a link, and never over an existing file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "recover/file_writer.h"
#include "recover/output_names.h"
#include "recover_tree.h"
#include "support/utf16.h"

namespace {

namespace fs = std::filesystem;
using namespace recover_test;

// Tallies what lies under a folder without following links: regular files, folders, link paths,
// and the longest name and full path in bytes.
struct Walk {
    int files = 0;
    int folders = 0;
    std::vector<std::string> links;
    std::size_t longestComponent = 0;
    std::size_t longestPath = 0;
};

Walk WalkTree(const std::string& dir) {
    Walk w;
    // recursive_directory_iterator does not follow directory links by default, and symlink_status
    // classifies a link itself, so a planted link is listed but never entered.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status st = it->symlink_status();
        const std::string name = it->path().filename().string();
        w.longestComponent = std::max(w.longestComponent, name.size());
        w.longestPath = std::max(w.longestPath, it->path().string().size());
        if (fs::is_symlink(st)) {
            w.links.push_back(it->path().string());
        } else if (fs::is_directory(st)) {
            ++w.folders;
        } else if (fs::is_regular_file(st)) {
            ++w.files;
        }
    }
    return w;
}

TEST(FileWriter, HostileNamesStayInsideTheDestination) {
    auto dev = PatternDev();
    const std::string dest = FreshDir("hostile");
    const std::string outside = FreshDir("outside");
    // A link planted where the volume folder would go, pointing outside.
    fs::create_directory_symlink(outside, dest + "/vol");

    // The volume is named "vol", so its natural output folder would be dest/vol, where the link
    // now sits.
    TreePtr tree = Volume(u"vol");
    std::int64_t cluster = 1;
    auto file = [&](CFileNode* parent, std::u16string_view name) {
        // Each file is 10 bytes, read from a one-cluster run that cycles through clusters 1 to 199
        // and 0.
        return AddFile(parent, name, 10, Runs({{cluster++ % 200, 1}}));
    };
    // Per the expected names below, path separators become underscores, so this is saved as
    // ".._.._escape.txt".
    file(tree.get(), u"../../escape.txt");
    // Saved as "__", and "." as "_", while the empty name becomes "unnamed".
    file(tree.get(), u"..");
    file(tree.get(), u".");
    file(tree.get(), u"");
    // A three-unit name with an embedded NUL is expected as "a_b".
    file(tree.get(), u"nul")->SetRawName(std::u16string(u"a\0b", 3));
    file(tree.get(), u"/etc/passwd");
    std::u16string longName;
    // Each é is two UTF-8 bytes, so the name exceeds the component limit and must be shortened.
    for (int i = 0; i < 150; ++i) longName += u'\u00e9';  // 300 bytes of UTF-8
    file(tree.get(), longName + u".txt");
    CFileNode* dots = AddFolder(tree.get(), u"..");  // "__" is taken by the file: "___000"
    file(dots, u"inside-dots");
    // Saved as the folder "a_.._.._b", with its file inside.
    CFileNode* slash = AddFolder(tree.get(), u"a/../../b");
    file(slash, u"inside-slash");
    for (int i = 0; i < 1002; ++i) file(tree.get(), u"same.txt");
    // A chain of folders deeper than a path may be: its deepest files land in the destination.
    CFileNode* deep = tree.get();
    // Twenty levels of 250-character names, about 5000 bytes in all, are far past kMaxPathBytes.
    for (int i = 0; i < 20; ++i) deep = AddFolder(deep, std::u16string(250, u'd'));
    file(deep, u"deepest.txt");

    recover::RecoverTally tally;
    recover::SaveOptions options;
    options.tally = &tally;
    std::string folder;
    std::int32_t result = -1;
    ASSERT_TRUE(recover::SaveVolumeTree(nullptr, dev.get(), tree.get(), dest, folder, result, options));
    EXPECT_EQ(result, 0);

    EXPECT_EQ(folder, dest + "/vol_000") << "the planted link is never used";
    EXPECT_TRUE(fs::is_empty(outside));
    const Walk w = WalkTree(dest);
    // The planted link is the only link anywhere under the destination; the writer made none.
    EXPECT_EQ(w.links, std::vector<std::string>{dest + "/vol"});
    EXPECT_LE(w.longestComponent, recover::kMaxComponentBytes);
    EXPECT_LT(w.longestPath, recover::kMaxPathBytes);
    // 1002 copies: the first, then _000 .. _999; the last one fails.
    EXPECT_EQ(tally.filesFailed, 1);
    // The walk covers the whole destination, including deepest.txt at its top, and must find
    // exactly as many files as the tally reports written.
    EXPECT_EQ(w.files, tally.filesWritten);
    for (const char* name : {".._.._escape.txt", "__", "_", "unnamed", "a_b", "_etc_passwd",
                             "same.txt", "same_000.txt", "same_999.txt", "___000/inside-dots",
                             "a_.._.._b/inside-slash"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder + "/" + name)));
    }
    EXPECT_TRUE(fs::is_regular_file(dest + "/deepest.txt")) << "too deep: placed in the destination";

    bool sawLong = false;
    // At least one name of 200 bytes or more must be the shortened long name. It must keep ".txt"
    // and decode without U+FFFD, so the cut fell between whole UTF-8 characters.
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.size() < 200 || !e.is_regular_file()) continue;
        sawLong = true;
        EXPECT_EQ(name.substr(name.size() - 4), ".txt") << "the extension is kept";
        EXPECT_EQ(support::Utf8ToUtf16(name).find(u'\ufffd'), std::u16string::npos) << "UTF-8 kept whole";
    }
    EXPECT_TRUE(sawLong);
}

TEST(FileWriter, NothingExistingIsOverwrittenWhenSavingTwice) {
    auto dev = PatternDev();
    const std::string dest = FreshDir("twice");
    TreePtr tree = Volume(u"vol");
    AddFile(tree.get(), u"a.txt", 10, Runs({{1, 1}}));
    std::string first, second;
    std::int32_t result = 0;
    ASSERT_TRUE(recover::SaveVolumeTree(nullptr, dev.get(), tree.get(), dest, first, result));
    // Something else takes the file's place in the first folder: a link to a file outside.
    const std::string outside = FreshDir("twice-outside") + "/target";
    { std::ofstream(outside) << "outside"; }
    // After the first save, the file is replaced by a link to a file outside the destination.
    fs::remove(first + "/a.txt");
    fs::create_symlink(outside, first + "/a.txt");
    const std::string outsideDir = fs::path(outside).parent_path().string();
    auto base = recover::OpenDestination(dest);
    auto folder = recover::OpenDestination(first);
    ASSERT_TRUE(base && folder);
    recover::ReservedFile reserved;
    // Reserving "a.txt" again in the first folder treats the link as taken, so the name moves on
    // to a_000.txt.
    ASSERT_TRUE(recover::ReserveOutputName(reserved, *base, &*folder, u"a.txt"));
    EXPECT_EQ(reserved.name, "a_000.txt") << "the link counts as an existing name";
    // The file behind the link is unchanged, so reserving did not write through the link.
    EXPECT_EQ(ReadAll(outside), (std::vector<std::uint8_t>{'o', 'u', 't', 's', 'i', 'd', 'e'}));
    ASSERT_TRUE(recover::SaveVolumeTree(nullptr, dev.get(), tree.get(), dest, second, result));
    // A second save of the same tree never reuses the first folder and picks vol_000.
    EXPECT_EQ(second, dest + "/vol_000");
}

}  // namespace
