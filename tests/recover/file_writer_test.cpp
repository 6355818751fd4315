/*
 * Tests saving found-file trees to a folder. Each test builds a tree over a patterned memory
 * device with the recover_tree helpers, runs SaveVolumeTree through Save, and checks the resulting
 * names, contents, tally, modes and times. Because every device byte depends on its sector and
 * offset, comparing output with DevBytes shows exactly which sectors ended up in a file. Each test
 * saves into its own folder from FreshDir, so one test's files cannot make another test's names
 * clash.
 */
#include "recover/file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "ntfs/ntfs_data_hooks.h"
#include "recover/output_names.h"
#include "recover_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace recover_test;

// Volume's default of 8 sectors per cluster gives 512-byte sectors, so cluster n starts at sector
// n * 8.
constexpr std::uint64_t kCluster = 4096;

// Cancels when the file with the given number (from 1) begins.
class CancelAtFile : public CCountingRecoverCallback {
public:
    explicit CancelAtFile(int file) : file(file) {}
    // The base count runs first, so with file 2 the second BeginFile sees filesBegun 2, cancels,
    // and returns the cancel code before that file is written.
    std::int32_t BeginFile(const char16_t* name) override {
        CCountingRecoverCallback::BeginFile(name);
        if (filesBegun.load() >= file) Cancel();
        return CheckCancel();
    }

private:
    int file;
};

// SaveVolumeTree fills folder and result through references, and tally through the pointer Save
// puts in the options.
struct Saved {
    bool ok = false;
    std::int32_t result = -1;
    std::string folder;
    recover::RecoverTally tally;
};

// Wiring the tally into the options is what lets tests read the counts and failure lists after the
// call; callback and ntfs stay null unless a test passes them.
Saved Save(CFileNode* root, IStorageDev& dev, const std::string& dest,
           IFileRecoverCallback* callback = nullptr, const NtfsDataHooks* ntfs = nullptr) {
    Saved s;
    recover::SaveOptions options;
    options.tally = &s.tally;
    options.ntfs = ntfs;
    s.ok = recover::SaveVolumeTree(callback, &dev, root, dest, s.folder, s.result, options);
    return s;
}

// Lists only the top level of dir, not nested folders.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The first copy keeps its name and later copies get _000, _001 before the last dot, so "a.tar.gz"
// becomes "a.tar_000.gz"; a leading-dot name is all extension, so ".profile" becomes
// "_000.profile".
TEST(FileWriter, ClashingNamesAreNumberedAndNothingIsOverwritten) {
    struct Case {
        const char* name;
        std::vector<std::u16string> found;
        std::set<std::string> written;
    };
    const Case cases[] = {
        {"a second and third copy", {u"a.txt", u"a.txt", u"a.txt"}, {"a.txt", "a_000.txt", "a_001.txt"}},
        {"no extension", {u"README", u"README"}, {"README", "README_000"}},
        {"only an extension", {u".profile", u".profile"}, {".profile", "_000.profile"}},
        {"last dot splits", {u"a.tar.gz", u"a.tar.gz"}, {"a.tar.gz", "a.tar_000.gz"}},
    };
    auto dev = PatternDev();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreePtr tree = Volume();
        std::int64_t cluster = 1;
        // Each copy gets its own cluster, starting at 1, so copies differ in content, which the
        // distinct-contents check below relies on.
        for (const auto& name : c.found) AddFile(tree.get(), name, 100, Runs({{cluster++, 1}}));
        const std::string dest = FreshDir("clash");
        const Saved s = Save(tree.get(), *dev, dest);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.folder, dest + "/1 FAT32");
        EXPECT_EQ(Names(s.folder), c.written);
        // Each file holds its own cluster: none replaced another.
        std::set<std::string> contents;
        for (const auto& n : c.written) {
            const auto bytes = ReadAll(s.folder + "/" + n);
            contents.insert(std::string(bytes.begin(), bytes.end()));
        }
        // If a later copy had replaced an earlier one, two names would hold equal bytes and the
        // set would be smaller than the file count.
        EXPECT_EQ(contents.size(), c.written.size());
    }
}

TEST(FileWriter, ExistingVolumeFolderIsNumbered) {
    auto dev = PatternDev();
    TreePtr tree = Volume(u"1 FAT32");
    AddFile(tree.get(), u"a.txt", 10, Runs({{1, 1}}));
    const std::string dest = FreshDir("volume");
    // Pre-creating the volume's folder forces the save to pick "1 FAT32_000"; the old folder must
    // stay empty.
    fs::create_directory(dest + "/1 FAT32");
    const Saved s = Save(tree.get(), *dev, dest);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.folder, dest + "/1 FAT32_000");
    EXPECT_TRUE(fs::is_empty(dest + "/1 FAT32"));
    EXPECT_TRUE(fs::exists(dest + "/1 FAT32_000/a.txt"));
}

TEST(FileWriter, MissingDestinationIsRefused) {
    auto dev = PatternDev();
    TreePtr tree = Volume();
    // The parent exists but the named destination does not; the save refuses rather than creating
    // it.
    const Saved s = Save(tree.get(), *dev, FreshDir("missing") + "/not-there");
    EXPECT_FALSE(s.ok);
}

TEST(FileWriter, ExtentsShorterThanTheSizeWriteWhatTheyHold) {
    auto dev = PatternDev();
    TreePtr tree = Volume();
    // Size 10000 but only 2 clusters (8192 bytes) of extents: the file gets exactly those 8192
    // bytes from sector 40, without padding, and still counts as written.
    AddFile(tree.get(), u"short.bin", 10000, Runs({{5, 2}}));
    const Saved s = Save(tree.get(), *dev, FreshDir("short"));
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(ReadAll(s.folder + "/short.bin"), DevBytes(*dev, 5 * 8, 2 * kCluster));
    EXPECT_EQ(s.tally.filesWritten, 1);
}

TEST(FileWriter, FileWithoutExtentsSucceedsOnlyWhenEmpty) {
    struct Case {
        const char* name;
        std::int64_t size;
        int written;
        int failed;
    };
    // With no run list, size 0 yields an empty file, while 100 bytes yields a failure with a
    // named, non-empty reason and no file on disk.
    const Case cases[] = {{"0 bytes is created empty", 0, 1, 0},
                          {"100 bytes fails and leaves no file behind", 100, 0, 1}};
    auto dev = PatternDev();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreePtr tree = Volume();
        AddFile(tree.get(), u"none", c.size, nullptr);
        const Saved s = Save(tree.get(), *dev, FreshDir("noextents"));
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.tally.filesWritten, c.written);
        EXPECT_EQ(s.tally.filesFailed, c.failed);
        EXPECT_EQ(fs::exists(s.folder + "/none"), c.failed == 0);
        if (c.failed == 0) {
            EXPECT_EQ(fs::file_size(s.folder + "/none"), 0u);
        }
        if (c.failed != 0) {
            ASSERT_EQ(s.tally.failures.size(), 1u);
            EXPECT_EQ(s.tally.failures[0].name, "none");
            EXPECT_FALSE(s.tally.failures[0].reason.empty());
        }
    }
}

// A failed piece is read again down to single sectors: only the unreadable ones become zeros,
// and the file is counted as saved with them.
TEST(FileWriter, UnreadableSectorsAloneAreWrittenAsZerosAndCounted) {
    auto dev = PatternDev();
    // The file spans 48 clusters = 384 sectors; file sectors 128 to 255 form the second 64 KiB
    // piece and 256 to 383 the third, so 133 and 300 fall in different pieces.
    const std::uint64_t first = 4 * 8;  // cluster 4
    dev->FailSector(first + 128 + 5);   // inside the second 64 KiB piece
    dev->FailSector(first + 300);       // inside the third
    TreePtr tree = Volume();
    AddFile(tree.get(), u"damaged.bin", 3 * 65536, Runs({{4, 48}}));
    // DevBytes reads the backing bytes directly, so expected holds the pattern even at the failed
    // sectors; only those two are zeroed afterwards.
    std::vector<std::uint8_t> expected = DevBytes(*dev, first, 3 * 65536);
    const Saved s = Save(tree.get(), *dev, FreshDir("damaged"));
    ASSERT_TRUE(s.ok);
    for (const std::uint64_t bad : {std::uint64_t{128 + 5}, std::uint64_t{300}}) {
        std::fill(expected.begin() + static_cast<std::ptrdiff_t>(bad * kSectorSize),
                  expected.begin() + static_cast<std::ptrdiff_t>((bad + 1) * kSectorSize), std::uint8_t{0});
    }
    EXPECT_EQ(ReadAll(s.folder + "/damaged.bin"), expected);
    EXPECT_EQ(s.tally.filesWritten, 1);
    EXPECT_EQ(s.tally.filesWithUnreadable, 1);
    // Two bad sectors in one file count as 2 unreadable sectors but only 1 damaged file.
    EXPECT_EQ(s.tally.unreadableSectors, 2u);
    ASSERT_EQ(s.tally.damaged.size(), 1u);
    EXPECT_EQ(s.tally.damaged[0].name, "damaged.bin");
}

TEST(FileWriter, SparseExtentIsWrittenAsZeros) {
    auto dev = PatternDev();
    TreePtr tree = Volume();
    // The hole between clusters 2 and 3 must come out as a whole cluster of zeros: sector 16 holds
    // cluster 2 and sector 24 cluster 3.
    AddFile(tree.get(), u"holey", 3 * kCluster, Runs({{2, 1}, {kSparseRun, 1}, {3, 1}}));
    const Saved s = Save(tree.get(), *dev, FreshDir("sparse"));
    std::vector<std::uint8_t> expected = DevBytes(*dev, 16, kCluster);
    expected.resize(2 * kCluster, 0);
    const auto tail = DevBytes(*dev, 24, kCluster);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(ReadAll(s.folder + "/holey"), expected);
}

// 8 KiB clusters are refused whatever the unit; with 4 KiB clusters a unit of 32 is refused, while
// 16 or an unknown 0 is decoded; a refused file fails, stays empty and causes no device read.
TEST(FileWriter, CompressedFileIsRefusedWithoutReadingWhenItCannotBeDecoded) {
    struct Case {
        const char* name;
        std::int32_t sectorsPerCluster;
        std::uint32_t unit;  // from the NTFS hook; 0 unknown
        bool refused;
    };
    const Case cases[] = {{"8 KiB clusters", 16, 0, true},
                          {"a unit of 32 clusters", 8, 32, true},
                          {"a unit of 16 clusters", 8, 16, false},
                          {"an unknown unit", 8, 0, false}};
    auto dev = PatternDev();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NtfsDataHooks ntfs = ntfs::DataHooks();
        // Capturing c by reference is fine because ntfs lives only for this iteration.
        ntfs.compressionUnitClusters = [&c](const CFileNode&) { return c.unit; };
        TreePtr tree = Volume(u"vol", c.sectorsPerCluster);
        // A first word of 0: the unit's bytes are taken as they are.
        std::fill_n(dev->Sector(static_cast<std::uint64_t>(c.sectorsPerCluster)), 2, std::uint8_t{0});
        // One data cluster followed by 15 sparse ones makes a 16-cluster compressed unit for a
        // 500-byte file.
        AddFile(tree.get(), u"packed", 500, Runs({{1, 1}, {kSparseRun, 15}}), kAttrCompressed);
        // Comparing the device's read count before and after shows whether the writer touched the
        // device at all.
        const int readsBefore = dev->reads;
        const Saved s = Save(tree.get(), *dev, FreshDir("compressed"), nullptr, &ntfs);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.tally.filesFailed, c.refused ? 1 : 0);
        EXPECT_EQ(dev->reads == readsBefore, c.refused);
        EXPECT_EQ(fs::file_size(s.folder + "/packed"), c.refused ? 0u : 500u);
    }
}

TEST(FileWriter, ReadOnlyFileEndsReadOnlyWithItsTimes) {
    auto dev = PatternDev();
    TreePtr tree = Volume();
    TestFileProperties* p =
        AddFile(tree.get(), u"locked.txt", 100, Runs({{1, 1}}), kAttrReadOnly | kAttrHidden);
    // 2021-01-02 03:04:05.5 UTC and 2020-06-07 08:09:10 UTC as 100 ns ticks from 1601.
    const std::uint64_t epoch = 116444736000000000ull;
    // 5000000 ticks of 100 ns is half a second, which must appear as st_mtim.tv_nsec 500000000.
    p->modificationTime = epoch + 1609556645ull * 10000000 + 5000000;
    p->accessTime = epoch + 1591517350ull * 10000000;
    const Saved s = Save(tree.get(), *dev, FreshDir("readonly"));
    struct stat st {};
    ASSERT_EQ(::stat((s.folder + "/locked.txt").c_str(), &st), 0);
    // The read-only attribute must clear all three write bits; the hidden attribute leaves the
    // name unchanged.
    EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only";
    EXPECT_EQ(st.st_mtim.tv_sec, 1609556645);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1591517350);
}

TEST(FileWriter, TimesWithoutTheirValidBitAreLeftAlone) {
    auto dev = PatternDev();
    TreePtr tree = Volume();
    TestFileProperties* p = AddFile(tree.get(), u"carved.jpg", 100, Runs({{1, 1}}));
    p->modificationTime = 116444736000000000ull + 10000000;  // 1970-01-01 00:00:01
    // Replacing kValidFileSystem with kValidCarved marks the times as untrusted, so mtime keeps
    // the time of writing (later than 1 s) and the owner write bit stays set.
    p->validMask = kValidCarved;
    const Saved s = Save(tree.get(), *dev, FreshDir("carved"));
    struct stat st {};
    ASSERT_EQ(::stat((s.folder + "/carved.jpg").c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, 1);
    EXPECT_NE(st.st_mode & 0200, 0u);
}

TEST(FileWriter, CancelStopsTheBatchAtOnce) {
    auto dev = PatternDev();
    TreePtr tree = Volume();
    AddFile(tree.get(), u"one", 10, Runs({{1, 1}}));
    CFileNode* sub = AddFolder(tree.get(), u"sub");
    AddFile(sub, u"two", 10, Runs({{2, 1}}));
    AddFile(tree.get(), u"three", 10, Runs({{3, 1}}));
    // Files are counted in tree order including those in subfolders, so the second file begun is
    // "two" inside sub, and "three" is never reached.
    CancelAtFile callback(2);
    const Saved s = Save(tree.get(), *dev, FreshDir("cancel"), &callback);
    ASSERT_TRUE(s.ok);
    // A result of 2 is what a cancelled save returns, while ok stays true.
    EXPECT_EQ(s.result, 2);
    EXPECT_EQ(callback.filesDone.load(), 1);
    EXPECT_EQ(fs::file_size(s.folder + "/one"), 10u);
    EXPECT_FALSE(fs::exists(s.folder + "/three"));
}

// Cancels once the given number of bytes was reported written.
class CancelAfterBytes : public CCountingRecoverCallback {
public:
    explicit CancelAfterBytes(std::uint64_t bytes) : limit(bytes) {}
    // bytesWritten is the running total across all files, so the limit counts bytes of earlier
    // files too.
    std::int32_t BytesDone(std::uint64_t bytes) override {
        CCountingRecoverCallback::BytesDone(bytes);
        if (bytesWritten.load() >= limit) Cancel();
        return CheckCancel();
    }

private:
    std::uint64_t limit;
};

TEST(FileWriter, CancelInsideAFileRemovesItsPartialCopyAndNamesIt) {
    auto dev = PatternDev();
    TreePtr tree = Volume();
    AddFile(tree.get(), u"done", 10, Runs({{1, 1}}));
    AddFile(tree.get(), u"big.bin", 40 * kCluster, Runs({{2, 40}}));
    // "done" adds 10 bytes; big.bin is 163840 bytes, so the cancel lands after its first piece,
    // with most of it still unwritten.
    CancelAfterBytes callback(10 + 65536);  // the first 64 KiB piece of big.bin
    const Saved s = Save(tree.get(), *dev, FreshDir("cancel-mid"), &callback);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.result, 2);
    EXPECT_TRUE(fs::exists(s.folder + "/done"));
    EXPECT_FALSE(fs::exists(s.folder + "/big.bin")) << "no truncated file under the found name";
    EXPECT_EQ(s.tally.interrupted, "big.bin");
    EXPECT_EQ(s.tally.filesWritten, 1);
    // The partial copy is deleted and its bytes are taken back out of the tally, leaving only
    // those of "done".
    EXPECT_EQ(s.tally.bytesWritten, 10u) << "bytes of the removed copy are not counted";
}

TEST(FileWriter, UntickedEntriesAreSkipped) {
    auto dev = PatternDev();
    TreePtr tree = Volume();
    AddFile(tree.get(), u"kept", 10, Runs({{1, 1}}));
    // Unticking a file skips it alone; unticking the folder skips "inside" too, even though
    // AddFile ticked it.
    AddFile(tree.get(), u"skipped", 10, Runs({{2, 1}}))->checkState = kUnchecked;
    CFileNode* folder = AddFolder(tree.get(), u"folder");
    AddFile(folder, u"inside", 10, Runs({{3, 1}}));
    static_cast<CMyFileProperties*>(folder->GetProperties())->checkState = kUnchecked;
    const Saved s = Save(tree.get(), *dev, FreshDir("unticked"));
    EXPECT_EQ(Names(s.folder), std::set<std::string>{"kept"});
}

TEST(FileWriter, ResidentDataComesThroughTheNtfsHook) {
    auto dev = PatternDev();
    NtfsDataHooks ntfs;
    // The hook gives 7 bytes for a 5-byte file; the output is cut to the file's size.
    ntfs.readResidentData = [](IStorageDev&, const CFileNode&, std::vector<std::uint8_t>& data) {
        data = {'h', 'e', 'l', 'l', 'o', '!', '!'};
        return true;
    };
    TreePtr tree = Volume();
    auto runs = std::make_unique<ResidentRuns>();
    runs->Append(100, 1);
    AddFile(tree.get(), u"small.txt", 5, std::move(runs));
    const Saved with = Save(tree.get(), *dev, FreshDir("resident"), nullptr, &ntfs);
    EXPECT_EQ(ReadAll(with.folder + "/small.txt"), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    // Without hooks in the options, the same resident file cannot be read and counts as failed.
    const Saved without = Save(tree.get(), *dev, FreshDir("resident"));
    EXPECT_EQ(without.tally.filesFailed, 1);
}

TEST(FileWriter, ReadsAFoundFileIntoMemoryAtExactlyItsSize) {
    auto dev = PatternDev();
    TreePtr tree = Volume();
    AddFile(tree.get(), u"m", 10000, Runs({{5, 2}}));
    // The directory is the last child, which ReadFoundFileToMemory must refuse.
    AddFile(tree.get(), u"folder", 0, nullptr, kAttrDirectory);
    CRecoverContext context;
    context.device = dev.get();
    std::vector<std::uint8_t> buffer;
    ASSERT_TRUE(recover::ReadFoundFileToMemory(context, tree->GetFirstChild(), buffer));
    std::vector<std::uint8_t> expected = DevBytes(*dev, 40, 8192);
    // Unlike the file save above, the memory read pads the 8192 bytes of extents with zeros up to
    // the full size of 10000.
    expected.resize(10000, 0);
    EXPECT_EQ(buffer, expected);
    EXPECT_FALSE(recover::ReadFoundFileToMemory(context, tree->GetLastChild(), buffer));
}

TEST(FileWriter, MemoryTargetRefusesWhatDoesNotFit) {
    // With a capacity of 4, the first 3 bytes fit; 3 more would make 6, so the second write is
    // refused whole and the buffer keeps only the first.
    CFileWriteTarget target(std::uint64_t{4});
    const std::uint8_t bytes[] = {1, 2, 3};
    EXPECT_TRUE(target.Write(bytes));
    EXPECT_FALSE(target.Write(bytes)) << "nothing is written when it does not fit";
    EXPECT_EQ(target.TakeBuffer(), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(FileWriter, CreateModeNeverReplacesAnExistingFile) {
    const std::string dir = FreshDir("modes");
    { std::ofstream(dir + "/there") << "keep"; }
    auto folder = recover::OpenDestination(dir);
    ASSERT_TRUE(folder);
    CFileWriteTarget target;
    // kCreateNew fails on an existing name and leaves its bytes alone, as the final read shows.
    EXPECT_FALSE(target.Open(folder->fd.Get(), "there", CFileWriteTarget::kCreateNew));
    EXPECT_TRUE(target.Open(folder->fd.Get(), "new", CFileWriteTarget::kCreateNew));
    EXPECT_EQ(ReadAll(dir + "/there"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST(FileWriter, SingleFileSaveNumbersAnExistingName) {
    auto dev = PatternDev();
    TreePtr tree = Volume();
    AddFile(tree.get(), u"x", 100, Runs({{1, 1}}));
    const std::string dir = FreshDir("single");
    { std::ofstream(dir + "/out.bin") << "keep"; }
    std::string written;
    ASSERT_TRUE(recover::SaveSingleFile(nullptr, dev.get(), tree->GetFirstChild(), dir + "/out.bin", {},
                                        &written));
    // An existing out.bin makes the save write out_000.bin, report that path, and leave the 4-byte
    // original untouched.
    EXPECT_EQ(written, dir + "/out_000.bin");
    // File x lies in cluster 1, which starts at sector 8.
    EXPECT_EQ(ReadAll(written), DevBytes(*dev, 8, 100));
    EXPECT_EQ(ReadAll(dir + "/out.bin").size(), 4u);
    const std::string lock = recover::NodeLockPath(tree->GetFirstChild());
    EXPECT_NE(lock.find("/halyard-File"), std::string::npos);
}

}  // namespace
