/*
 * Checks recover::CheckDestination and CheckSingleFileDestination, which accept or refuse a save
 * folder using only the facts an IDestinationFacts reports. FakeFacts answers from path prefixes
 * so each refusal code and its string-table text can be reached, and it records every write probe.
 * Further checks cover the order in which the checks run, that a probe file is made only once
 * everything else has passed, the real Linux facts on a fresh folder, CountTicked totals over
 * ticked nodes, and the save summary lines.
 */
#include "recover/destination.h"

#include <gtest/gtest.h>

#include "recover_tree.h"
#include "support/string_table.h"

namespace {

using recover::DestinationCode;
using namespace recover_test;

// Facts of an imagined machine: /dev/sda holds / and is mounted at /mnt/src through sda2;
// /dev/sdb is another disk mounted at /mnt/usb (FAT); /srv is on a network file system.
class FakeFacts : public recover::IDestinationFacts {
public:
    // /srv/file exists but is not a folder; anything under /missing, and /home/missing itself,
    // does not exist; every other path is a folder.
    recover::PathKind Kind(const std::string& path) override {
        if (path == "/srv/file") return recover::PathKind::kOther;
        if (path.rfind("/missing", 0) == 0 || path == "/home/missing") return recover::PathKind::kMissing;
        return recover::PathKind::kFolder;
    }
    // Only /link-to-src resolves elsewhere, into the mount of /dev/sda2.
    std::string Resolve(const std::string& path) override {
        return path == "/link-to-src" ? "/mnt/src/out" : path;
    }
    // /mnt/usb is on disk sdb, /srv is on no local disk, and everything else is on sda.
    std::string WholeDiskOfPath(const std::string& path) override {
        if (path.rfind("/mnt/usb", 0) == 0) return "sdb";
        if (path.rfind("/srv", 0) == 0) return "";
        return "sda";
    }
    std::string WholeDiskOfDevice(const std::string& device) override {
        if (device == "/dev/sda2" || device == "/dev/sda") return "sda";
        if (device == "/dev/sdc1") return "sdc";
        return "";  // an image file
    }
    // Only sda2 and sdc1 have mount points; the /mnt/sdc-on-loop mount lets a case refuse by mount
    // point even though the path's disk walk says sda.
    std::vector<std::string> MountPointsOf(const std::string& device) override {
        if (device == "/dev/sda2") return {"/mnt/src"};
        if (device == "/dev/sdc1") return {"/mnt/sdc-on-loop"};
        return {};
    }
    // Every path outside /mnt/usb, including /mnt/win, reports the ext4 magic.
    std::optional<std::uint64_t> FileSystemMagic(const std::string& path) override {
        if (path.rfind("/mnt/usb", 0) == 0) return recover::kMsdosSuperMagic;
        return 0xEF53;  // ext4
    }
    // 10 GiB is free everywhere except /mnt/usb/broken, where the query fails.
    std::optional<std::uint64_t> FreeBytes(const std::string& path) override {
        if (path == "/mnt/usb/broken") return std::nullopt;
        return std::uint64_t{10} << 30;
    }
    // /mnt/win differs from /home/u only in this name, so an encrypted save being accepted there
    // rests on the name "ntfs3".
    std::string FileSystemName(const std::string& path) override {
        if (path.rfind("/mnt/win", 0) == 0) return "ntfs3";
        if (path.rfind("/mnt/usb", 0) == 0) return "vfat";
        return "ext4";
    }
    // Records every folder it is asked to probe, and fails for anything under /mnt/ro.
    bool ProbeWritable(const std::string& folder) override {
        probed.push_back(folder);
        return folder.rfind("/mnt/ro", 0) != 0;
    }
    std::vector<std::string> probed;  // the folders a probe file was made in
};

// Each request gives the folder, the source, a force flag, the total bytes and the largest file
// size; a sixth value of 1 appears in the encryption cases.
TEST(Destination, EachCheckRefusesWithItsText) {
    struct Case {
        const char* name;
        recover::DestinationRequest request;
        DestinationCode code;
        std::int32_t textId;
    };
    const std::uint64_t GiB = std::uint64_t{1} << 30;
    // The length limit accepts 245 characters and refuses 246. A missing parent folder gives
    // kNoDrive, while a missing folder itself gives kInvalidPath. A dot-named component anywhere
    // in the path is refused. The encryption check comes before the FAT size check. The same disk
    // is refused unless forced, and a folder inside the source's mount is refused even when the
    // disks differ. A link is judged by its resolved target. An image source or a network folder
    // shares no disk. On FAT, a largest file of 4 GiB is refused but 4 GiB minus 1 is accepted.
    // Needing exactly the free space passes, and a failed free-space query counts as zero.
    const Case cases[] = {
        {"empty", {"", "/img", false, 0, 0}, DestinationCode::kNoFolder, 346},
        {"too long", {std::string(5000, 'a'), "/img", false, 0, 0}, DestinationCode::kPathTooLong, 345},
        {"246 characters", {"/" + std::string(245, 'a'), "/img", false, 0, 0}, DestinationCode::kPathTooLong, 345},
        {"245 characters", {"/" + std::string(244, 'a'), "/img", false, 0, 0}, DestinationCode::kOk, 0},
        {"one character", {"a", "/img", false, 0, 0}, DestinationCode::kInvalidPath, 338},
        {"relative", {"out/dir", "/img", false, 0, 0}, DestinationCode::kNotAbsolute, 338},
        {"invalid symbol", {"/home/u/a*b", "/img", false, 0, 0}, DestinationCode::kInvalidSymbol, 344},
        {"folder above is missing", {"/missing/dir", "/img", false, 0, 0}, DestinationCode::kNoDrive, 336},
        {"missing folder", {"/home/missing", "/img", false, 0, 0}, DestinationCode::kInvalidPath, 338},
        {"write probe fails", {"/mnt/ro/out", "/img", false, 0, 0}, DestinationCode::kNotWritable, 341},
        {"not a folder", {"/srv/file", "/img", false, 0, 0}, DestinationCode::kInvalidPath, 338},
        {"dot folder", {"/home/u/.cache", "/img", false, 0, 0}, DestinationCode::kInvalidPath, 338},
        {"dot folder anywhere", {"/home/.u/out", "/img", false, 0, 0}, DestinationCode::kInvalidPath, 338},
        {"encrypted files to ext4", {"/home/u", "/img", false, 1, 1, 1}, DestinationCode::kEncryptedNeedsNtfs, 217},
        {"encrypted files to NTFS", {"/mnt/win", "/img", false, 1, 1, 1}, DestinationCode::kOk, 0},
        {"encrypted comes before FAT size", {"/mnt/usb", "/img", false, 5 * GiB, 4 * GiB, 1},
         DestinationCode::kEncryptedNeedsNtfs, 217},
        {"same whole disk as the source partition", {"/home/u", "/dev/sda2", false, GiB, GiB},
         DestinationCode::kOnSourceDisk, 328},
        {"same disk, forced", {"/home/u", "/dev/sda2", true, GiB, GiB}, DestinationCode::kOk, 0},
        {"under the source's mount though the disk walk differs", {"/mnt/sdc-on-loop/x", "/dev/sdc1", false, 1, 1},
         DestinationCode::kOnSourceDisk, 328},
        {"through a link into the source's mount", {"/link-to-src", "/dev/sdc1", false, 1, 1},
         DestinationCode::kOk, 0},
        {"another disk", {"/mnt/usb", "/dev/sda2", false, GiB, GiB}, DestinationCode::kOk, 0},
        {"an image file shares no disk", {"/home/u", "/home/u/disk.img", false, GiB, GiB},
         DestinationCode::kOk, 0},
        {"network file system", {"/srv/share", "/dev/sda", false, GiB, GiB}, DestinationCode::kOk, 0},
        {"4 GiB file to FAT", {"/mnt/usb", "/img", false, 5 * GiB, 4 * GiB},
         DestinationCode::kFatFileTooLarge, 256},
        {"just under 4 GiB to FAT", {"/mnt/usb", "/img", false, 5 * GiB, 4 * GiB - 1},
         DestinationCode::kOk, 0},
        {"4 GiB file elsewhere", {"/home/u", "/img", false, 5 * GiB, 4 * GiB}, DestinationCode::kOk, 0},
        {"not enough space", {"/home/u", "/img", false, 11 * GiB, GiB}, DestinationCode::kNotEnoughSpace, 257},
        {"exactly the free space", {"/home/u", "/img", false, 10 * GiB, GiB}, DestinationCode::kOk, 0},
        {"failed free-space query counts as none", {"/mnt/usb/broken", "/img", false, 1, 1},
         DestinationCode::kNotEnoughSpace, 257},
    };
    // One FakeFacts serves all cases; its probe list keeps growing here and is not checked.
    FakeFacts facts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const recover::DestinationVerdict v = recover::CheckDestination(c.request, facts);
        EXPECT_EQ(v.code, c.code);
        EXPECT_EQ(v.textId, c.textId);
        // The text must match the string-table entry for the id, or be empty when the id is 0.
        EXPECT_EQ(v.text, c.textId == 0 ? std::string() : std::string(LoadText(c.textId)));
    }
}

// The probe file is made and removed in the destination: never before every other check has
// passed, so that a destination on the source's volume sees nothing created on it.
TEST(Destination, NothingIsCreatedBeforeTheDestinationIsAccepted) {
    const std::uint64_t GiB = std::uint64_t{1} << 30;
    struct Case {
        const char* name;
        recover::DestinationRequest request;
        bool probed;
    };
    // Refusals for the source's disk, the source's mount, form, a missing folder, space and FAT
    // size all return before any probe. Only accepted folders, including a forced one on the
    // source disk, are probed exactly once.
    const Case cases[] = {
        {"on the source's disk", {"/home/u", "/dev/sda2", false, GiB, GiB}, false},
        {"inside the source's mount", {"/mnt/src/out", "/dev/sda2", false, 1, 1}, false},
        {"bad form", {"out/dir", "/img", false, 0, 0}, false},
        {"missing", {"/home/missing", "/img", false, 0, 0}, false},
        {"too little space", {"/home/u", "/img", false, 11 * GiB, GiB}, false},
        {"4 GiB to FAT", {"/mnt/usb", "/img", false, 5 * GiB, 4 * GiB}, false},
        {"accepted", {"/mnt/usb", "/dev/sda2", false, GiB, GiB}, true},
        {"on the source, forced", {"/home/u", "/dev/sda2", true, GiB, GiB}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh FakeFacts per case, so the probe count belongs to that case alone.
        FakeFacts facts;
        (void)recover::CheckDestination(c.request, facts);
        EXPECT_EQ(facts.probed.size(), c.probed ? 1u : 0u);
    }
}

// The path names the file itself, and its folder supplies the facts: /mnt/usb/big.vhd is judged as
// FAT. Here the FAT size check comes before the encryption check, the reverse of the folder check.
// Anything above 10 GiB is refused, and after a failed free-space query only an empty file passes.
TEST(Destination, SingleFileChecksTheFileAgainstItsFolder) {
    struct Case {
        const char* name;
        const char* path;
        std::uint64_t size;
        bool encrypted;
        DestinationCode code;
        std::int32_t textId;
    };
    const std::uint64_t GiB = std::uint64_t{1} << 30;
    const Case cases[] = {
        {"a small file", "/home/u/a.jpg", 1000, false, DestinationCode::kOk, 0},
        {"4 GiB to FAT", "/mnt/usb/big.vhd", 4 * GiB, false, DestinationCode::kFatFileTooLarge, 256},
        {"just under 4 GiB to FAT", "/mnt/usb/big.vhd", 4 * GiB - 1, false, DestinationCode::kOk, 0},
        {"FAT size comes before encryption", "/mnt/usb/big.efs", 5 * GiB, true, DestinationCode::kFatFileTooLarge, 256},
        {"encrypted to ext4", "/home/u/a.doc", 10, true, DestinationCode::kEncryptedNeedsNtfs, 217},
        {"encrypted to NTFS", "/mnt/win/a.doc", 10, true, DestinationCode::kOk, 0},
        {"larger than the free space", "/home/u/huge.iso", 10 * GiB + 1, false, DestinationCode::kNotEnoughSpace, 257},
        {"exactly the free space", "/home/u/huge.iso", 10 * GiB, false, DestinationCode::kOk, 0},
        {"failed free-space query counts as none", "/mnt/usb/broken/a.txt", 1, false,
         DestinationCode::kNotEnoughSpace, 257},
        {"an empty file where the query fails", "/mnt/usb/broken/a.txt", 0, false, DestinationCode::kOk, 0},
    };
    FakeFacts facts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const recover::DestinationVerdict v = recover::CheckSingleFileDestination(c.path, c.size, c.encrypted, facts);
        EXPECT_EQ(v.code, c.code);
        EXPECT_EQ(v.textId, c.textId);
    }
}

// Uses the real Linux facts on a fresh folder. A plain folder is no block device, so it has no
// whole disk and no mount points. The full check then passes, running a real write probe in that
// folder.
TEST(Destination, LinuxFactsDescribeTheTestFolder) {
    recover::CLinuxDestinationFacts facts;
    const std::string dir = FreshDir("facts");
    EXPECT_EQ(facts.Kind(dir), recover::PathKind::kFolder);
    EXPECT_EQ(facts.Kind(dir + "/none"), recover::PathKind::kMissing);
    EXPECT_TRUE(facts.FreeBytes(dir).has_value());
    EXPECT_TRUE(facts.FileSystemMagic(dir).has_value());
    EXPECT_EQ(facts.WholeDiskOfDevice(dir), "") << "a folder is no block device";
    EXPECT_TRUE(facts.MountPointsOf(dir).empty());
    recover::DestinationRequest request{dir, dir + "/image.img", false, 1, 1};
    EXPECT_TRUE(recover::CheckDestination(request, facts).Ok());
}

TEST(Destination, TickedTotalsDescendOnlyIntoTickedFolders) {
    TreePtr tree = Volume();
    AddFile(tree.get(), u"a", 100, nullptr);
    // Unticking b keeps its 50 bytes out of every total.
    AddFile(tree.get(), u"b", 50, nullptr)->checkState = kUnchecked;
    CFileNode* folder = AddFolder(tree.get(), u"f");
    AddFile(folder, u"c", std::int64_t{5} << 30, nullptr);
    // The folder f is left ticked, so its 5 GiB file is counted. That gives two files, 100 + 5 GiB
    // bytes, and a largest file of 5 GiB.
    const recover::TickedTotals t = recover::CountTicked(tree.get());
    EXPECT_EQ(t.files, 2);
    EXPECT_EQ(t.bytes, 100 + (std::uint64_t{5} << 30));
    EXPECT_EQ(t.largestFile, std::uint64_t{5} << 30);
}

TEST(Destination, SizesAndSummaryTexts) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {{1023, "1023 Byte"}, {1536, "1.50 KB"}, {std::uint64_t{3} << 20, "3.00 MB"},
                          {std::uint64_t{5} << 30, "5.00 GB"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(recover::FormatSize(c.bytes), c.text);
    }
    // With false the summary has four lines, with counts, size and folder; with true it has only
    // two.
    EXPECT_EQ(recover::SaveSummaryLines(false, 3, 1536, "/out/1 FAT32"),
              (std::vector<std::string>{"Saving is completed.", "3 files have already been recovered.",
                                        "Total recovered size 1.50 KB.", "Files are saved in: /out/1 FAT32"}));
    EXPECT_EQ(recover::SaveSummaryLines(true, 3, 1536, "/out").size(), 2u);
}

}  // namespace
