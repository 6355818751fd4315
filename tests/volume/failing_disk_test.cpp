// The jobs on a failing disk: a FAT32 volume made by mkfs.fat and mtools, read through a device
// that fails chosen sectors, under the guard every opened source gets. A bad sector costs only
// itself: the whole-device scan still finds the volume and its files, and a saved file keeps
// every sector but the unreadable ones, which are reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fullscan/scan_mode.h"
#include "fullscan/whole_device_scan_job.h"
#include "model/data_run_list.h"
#include "storage/read_guard.h"
#include "support/string_table.h"
#include "support/utf16.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"
#include "testkit/tree_helpers.h"
#include "volume/recover_job.h"
#include "volume/scan_job.h"

namespace {

namespace fs = std::filesystem;

// The whole image is loaded into memory. No sector fails until FailSector or FailSectors is
// called, so an unmarked device reads like a MemoryDev.
std::unique_ptr<testkit::FaultyDev> LoadFaulty(const std::string& image) {
    return std::make_unique<testkit::FaultyDev>(testkit::ReadAll(image));
}

// The defaulted equality lets whole vectors of finds be compared with EXPECT_EQ.
struct Found {
    std::int32_t fsType;
    std::uint64_t start;
    std::uint64_t sectors;
    bool operator==(const Found&) const = default;
};

// The scan runs in full mode, and each found partition's type, start and size are copied out. The
// report is handed back so callers can compare its finds too.
std::vector<Found> FullScan(IStorageDev* device, WholeScanReport& report) {
    ScanOptions options = GetScanOptions();
    SetMode(kModeFull, options);
    report = RunWholeScanJob(device, options, nullptr);
    std::vector<Found> found;
    for (const auto& p : report.partitions) found.push_back({p->fsType, p->startSector, p->sectorCount});
    return found;
}

// A sector of the first read-ahead block (3 MiB) that holds only zeros: free space, so the
// same things can be found with it unreadable.
std::uint64_t ZeroSectorInFirstBlock(testkit::FaultyDev& dev) {
    // 6144 sectors of 512 bytes is the 3 MiB block. The search begins at sector 1, so a return of
    // 0 always means no zero sector was found.
    for (std::uint64_t s = 1; s < 6144; ++s) {
        const std::uint8_t* at = dev.Sector(s);
        if (std::all_of(at, at + kSectorSize, [](std::uint8_t b) { return b == 0; })) return s;
    }
    return 0;
}

}  // namespace

TEST(FailingDisk, OneBadSectorInTheFirstBlockStillFindsTheVolumeAndItsFiles) {
    const std::string image = testkit::FixtureImage("fat32");
    if (image.empty()) GTEST_SKIP() << "fixture fat32 absent";
    // A scan of the same image with no bad sectors gives the partitions and find count the faulty
    // run must reproduce.
    auto clean = LoadFaulty(image);
    WholeScanReport cleanReport;
    const std::vector<Found> expected = FullScan(clean.get(), cleanReport);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(expected.front().start, 0u);

    auto faulty = LoadFaulty(image);
    const std::uint64_t bad = ZeroSectorInFirstBlock(*faulty);
    ASSERT_NE(bad, 0u);
    faulty->FailSector(bad);
    // The record of unreadable sectors is read and cleared through free functions, not through the
    // guard. It is cleared before the guarded reads and again at the end so other tests do not see
    // these sectors.
    storage::ForgetUnreadableSectors();
    // The guard takes ownership of the faulty device, and every scan read goes through it.
    storage::CReadGuardDev guard(std::move(faulty), "card.img");
    WholeScanReport report;
    EXPECT_EQ(FullScan(&guard, report), expected);
    EXPECT_EQ(report.finds, cleanReport.finds);
    const storage::UnreadableSummary seen = storage::UnreadableSectorsSeen();
    EXPECT_EQ(seen.sectors, 1u);
    ASSERT_FALSE(seen.firstRuns.empty());
    // The first recorded run must begin at the sector that was marked bad.
    EXPECT_EQ(seen.firstRuns.front().second.first, bad);
    storage::ForgetUnreadableSectors();
}

TEST(FailingDisk, AFileWithUnreadableSectorsIsSavedWithZerosThereAndReported) {
    const std::string image = testkit::FixtureImage("fat32");
    if (image.empty()) GTEST_SKIP() << "fixture fat32 absent";
    auto faulty = LoadFaulty(image);
    // The raw pointer is kept before the move so sectors can still be marked after the guard owns
    // the device.
    testkit::FaultyDev* disk = faulty.get();
    storage::ForgetUnreadableSectors();
    storage::CReadGuardDev guard(std::move(faulty), "stick.img");

    volume::ScanRequest scan;
    scan.device = &guard;
    scan.keepLive = true;
    volume::ScanReport built = volume::ScanVolume(scan);
    ASSERT_EQ(built.outcome, volume::ScanOutcome::kDone);
    const std::string name = "A rather long file name for a letter.txt";  // 3000 bytes, live
    CFileNode* file = nullptr;
    for (const auto& [path, node] : testkit::Paths(built.tree.get())) {
        if (!node->IsFolder() && support::Utf16ToUtf8(node->GetProperties()->NameString()) == name) file = node;
    }
    ASSERT_NE(file, nullptr);
    std::uint64_t volumeStart = 0;
    std::int32_t perCluster = 0;
    // The volume's start sector and its sectors per cluster turn the run's cluster number into a
    // disk sector: first = volumeStart + start × perCluster.
    ASSERT_TRUE(file->GetVolumeLocation(volumeStart, perCluster));
    const auto& runs = file->GetProperties()->GetDataRunList()->Runs();
    ASSERT_FALSE(runs.empty());
    const auto sectorsPerCluster = static_cast<std::uint64_t>(perCluster);
    const std::uint64_t first = volumeStart + static_cast<std::uint64_t>(runs.front().start) * sectorsPerCluster;
    // The first run must span at least three sectors so that first+1 and first+2 belong to the
    // file.
    ASSERT_GE(static_cast<std::uint64_t>(runs.front().length) * sectorsPerCluster, 3u);
    // The file's second and third sectors cannot be read.
    std::vector<std::uint8_t> expected(disk->Sector(first), disk->Sector(first) + 3000);
    std::fill(expected.begin() + 512, expected.begin() + 1536, std::uint8_t{0});
    // Sectors are failed only after the scan, so the tree is built from a healthy disk and only
    // the save meets them.
    disk->FailSectors(first + 1, 2);

    const std::string destination = testkit::TempDir() + "/failing-disk-save";
    fs::remove_all(destination);
    fs::create_directories(destination);
    volume::RecoverRequest request;
    request.device = &guard;
    request.sourcePath = image;
    request.root = static_cast<CFileSystemNode*>(built.tree.get());
    request.destination = destination;
    const volume::RecoverReport report = volume::RecoverTree(request);

    // A file saved with holes counts as damaged, not failed.
    EXPECT_EQ(report.outcome, volume::RecoverOutcome::kSomeDamaged);
    EXPECT_EQ(report.tally.filesFailed, 0);
    EXPECT_EQ(report.tally.filesWithUnreadable, 1);
    EXPECT_EQ(report.tally.unreadableSectors, 2u);
    ASSERT_EQ(report.tally.damaged.size(), 1u);
    EXPECT_EQ(report.tally.damaged.front().name, name);
    EXPECT_EQ(report.tally.damaged.front().reason, "2 unreadable sectors written as zeros");
    ASSERT_FALSE(report.summary.empty());
    char line[256];
    // The summary line comes from the string table with a count of one file.
    std::snprintf(line, sizeof line, LoadText(kStrSavedWithUnreadable), 1);
    EXPECT_EQ(report.summary.front(), line);
    // The plain completion message must not stand in for the damaged-save summary.
    EXPECT_NE(report.summary.front(), LoadText(kStrSavingCompleted));

    std::string saved;
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
        if (entry.path().filename() == name) saved = entry.path().string();
    }
    ASSERT_FALSE(saved.empty());
    // Sectors that failed are zero, and every other byte matches the disk.
    EXPECT_EQ(testkit::ReadAll(saved), expected);  // zeros only where the sectors failed
    EXPECT_EQ(storage::UnreadableSectorsSeen().sectors, 2u);
    storage::ForgetUnreadableSectors();
}
