// The jobs both front ends call, on images made by real tools: the whole-device scan and the
// build of the user's choice (a disk whose partition table was wiped), the one-file save and
// the preview read of NTFS resident, compressed and sparse files, the volume scan's refusals,
// and the save of a joined tree with each volume directly under the destination.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "fat/fat_candidate.h"
#include "storage/image_open.h"
#include "support/utf16.h"
#include "testkit/fixtures.h"
#include "testkit/tree_helpers.h"
#include "volume/file_jobs.h"
#include "volume/recover_job.h"
#include "volume/scan_job.h"
#include "volume/whole_device_job.h"

namespace {

namespace fs = std::filesystem;

// Opens a fixture image by name; a fixture with no image path gives a null device without calling
// OpenImageFile, either failure is reported here with the fixture name, and the caller stops on
// the null.
std::unique_ptr<IStorageDev> Open(const std::string& fixture) {
    const std::string path = testkit::FixtureImage(fixture);
    std::string error;
    auto device = path.empty() ? nullptr : storage::OpenImageFile(path, error);
    EXPECT_TRUE(device) << fixture << ": " << error;
    return device;
}

// Searches the manifest linearly for an exact path; nullptr when no entry matches.
const testkit::ManifestEntry* Entry(const testkit::Manifest& m, const std::string& path) {
    for (const auto& e : m.entries)
        if (e.path == path) return &e;
    return nullptr;
}

// Counts the files below root (folders not counted).
std::size_t Files(CFileNode* root) {
    std::size_t n = 0;
    for (const auto& [path, node] : testkit::Paths(root))
        if (!node->IsFolder()) ++n;
    return n;
}

// Gives each test a temporary folder named after tag, removed and made again, so files from an
// earlier run cannot satisfy or spoil a check such as fs::is_empty.
std::string Fresh(const std::string& tag) {
    const fs::path dir = fs::path(testkit::TempDir()) / ("jobs-" + tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

// Scans with only a device and a mode set: no live counts and default options.
volume::WholeDeviceScan ScanLostMbr(IStorageDev* device, std::int32_t mode) {
    volume::WholeDeviceRequest request;
    request.device = device;
    request.mode = mode;
    return volume::ScanWholeDevice(request);
}

}  // namespace

TEST(WholeDeviceJob, FindsTheVolumesOfAWipedTableAndBuildsTheChosenOnes) {
    auto device = Open("lost-mbr");
    ASSERT_TRUE(device);
    volume::CFindCounts counts;
    volume::WholeDeviceRequest request;
    request.device = device.get();
    request.mode = volume::kModePartition;
    // counts is filled while the scan runs, one tally per type code; afterwards the tallies over
    // all kCodes codes must sum to report.finds, and so must the per-type rows of FindsByType.
    request.counts = &counts;
    volume::WholeDeviceScan scan = volume::ScanWholeDevice(request);
    ASSERT_TRUE(scan.report.started);
    // The mode's own types were filled in, and the live counts add up to the finds listed.
    EXPECT_FALSE(scan.options.rawTypeList.empty());
    std::uint64_t live = 0, listed = 0;
    for (std::int32_t code = 0; code < static_cast<std::int32_t>(volume::CFindCounts::kCodes); ++code)
        live += counts.Count(code);
    for (const volume::TypeFinds& t : volume::FindsByType(scan)) listed += t.found;
    EXPECT_EQ(live, scan.report.finds);
    EXPECT_EQ(listed, scan.report.finds);

    // For this image the suggestion is one volume of each of four file systems; a multiset
    // compares them without depending on the order SuggestedChoice returns.
    const std::vector<volume::PartitionChoice> suggested = volume::SuggestedChoice(scan);
    std::multiset<std::int32_t> types;
    for (const auto& c : suggested) types.insert(scan.report.partitions[c.index]->fsType);
    EXPECT_EQ(types, (std::multiset<std::int32_t>{kFsFat16, kFsFat32, kFsNtfs, kFsExFat}));

    // Two volumes chosen, one with an option of its row: the tree holds those two, in order.
    std::vector<volume::PartitionChoice> choice;
    // partitions.size() is one past the last index and means no FAT16 was found until the loop
    // sets it; the ASSERT_LT below turns that case into a stop.
    std::size_t fat = scan.report.partitions.size();
    for (const auto& c : suggested) {
        const std::int32_t t = scan.report.partitions[c.index]->fsType;
        // Choices keep the order of the suggestion, so the built tree's order depends on it, and
        // the check below accepts either order.
        if (t == kFsFat16 || t == kFsNtfs) choice.push_back(c);
        if (t == kFsFat16) fat = c.index;
    }
    ASSERT_EQ(choice.size(), 2u);
    ASSERT_LT(fat, scan.report.partitions.size());
    // fatCopy 1 is set only after OffersOf says the row offers the first FAT.
    const volume::PartitionOffers offers = volume::OffersOf(*scan.report.partitions[fat]);
    ASSERT_TRUE(offers.firstFat);
    for (auto& c : choice)
        if (c.index == fat) c.fatCopy = 1;
    volume::WholeDeviceBuildRequest build;
    build.choice = choice;
    volume::WholeDeviceTree built = volume::BuildWholeDeviceTree(scan, build);
    ASSERT_EQ(built.outcome, volume::BuildOutcome::kBuilt);
    ASSERT_TRUE(built.tree);
    EXPECT_FALSE(built.carved);
    EXPECT_TRUE(built.notes.empty());
    const auto* f = dynamic_cast<const CFATSearchedPartitionInfo*>(scan.report.partitions[fat].get());
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->evidenceFlags & fat::evidence::kFirstFatUsable, 0u);
    EXPECT_EQ(f->evidenceFlags & fat::evidence::kSecondFatUsable, 0u);
    std::vector<std::string> volumes;
    // Volume names are read off the tree's top level in sibling order, converted from UTF-16; each
    // is numbered by its place in the choice, not in the partition list.
    for (CFileNode* v = built.tree->GetFirstChild(); v != nullptr; v = v->GetNextSibling())
        volumes.push_back(support::Utf16ToUtf8(
            std::u16string(v->GetProperties()->GetName(), v->GetProperties()->GetNameLength())));
    const bool fatFirst = choice.front().index == fat;
    EXPECT_EQ(volumes, (std::vector<std::string>{fatFirst ? "1 FAT16" : "1 NTFS", fatFirst ? "2 NTFS" : "2 FAT16"}));

    // The user goes back and builds again with the row as found: the FAT copy chosen before
    // does not stick.
    const std::uint32_t asFound = scan.asFound[fat].fatEvidence;
    EXPECT_NE(asFound & fat::evidence::kSecondFatUsable, 0u);
    for (auto& c : choice) c.fatCopy = 0;
    build.choice = choice;
    built = volume::BuildWholeDeviceTree(scan, build);
    ASSERT_EQ(built.outcome, volume::BuildOutcome::kBuilt);
    EXPECT_EQ(f->evidenceFlags, asFound);
}

TEST(WholeDeviceJob, RefusesAChoiceOfNoneTooManyOrPastTheList) {
    auto device = Open("lost-mbr");
    ASSERT_TRUE(device);
    volume::WholeDeviceScan scan = ScanLostMbr(device.get(), volume::kModeFull);
    ASSERT_FALSE(scan.report.partitions.empty());
    std::vector<volume::PartitionChoice> nine;
    // Nine picks cycle over the partitions with i modulo the list size, so the list is nine long
    // however few partitions were found; "past the list" uses the size itself, the first index
    // after the end.
    for (std::size_t i = 0; i < 9; ++i) nine.push_back({i % scan.report.partitions.size(), 0, false});
    const struct {
        const char* name;
        std::vector<volume::PartitionChoice> choice;
        volume::ChoiceVerdict verdict;
    } cases[] = {
        {"none", {}, volume::ChoiceVerdict::kNoneChosen},
        {"nine", nine, volume::ChoiceVerdict::kTooMany},
        {"past the list", {{scan.report.partitions.size(), 0, false}}, volume::ChoiceVerdict::kNoSuchPartition},
        {"one", {{0, 0, false}}, volume::ChoiceVerdict::kOk},
    };
    // CheckChoice is judged on its own for every case; only refused choices are then built, and
    // BuildWholeDeviceTree must refuse them with the same verdict and return no tree.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(volume::CheckChoice(scan, c.choice), c.verdict);
        if (c.verdict == volume::ChoiceVerdict::kOk) continue;
        volume::WholeDeviceBuildRequest build;
        build.choice = c.choice;
        const volume::WholeDeviceTree built = volume::BuildWholeDeviceTree(scan, build);
        EXPECT_EQ(built.outcome, volume::BuildOutcome::kRefused);
        EXPECT_EQ(built.verdict, c.verdict);
        EXPECT_FALSE(built.tree);
    }
}

// In digital-media mode every file in the built tree must end in a JPEG or PNG extension, in lower
// or upper case.
TEST(WholeDeviceJob, DigitalMediaKeepsOnlyPicturesAndMultimediaOfEachVolume) {
    auto device = Open("lost-mbr");
    ASSERT_TRUE(device);
    volume::WholeDeviceScan scan = ScanLostMbr(device.get(), volume::kModeDigitalMedia);
    volume::WholeDeviceTree built = volume::BuildWholeDeviceTree(scan, {});
    ASSERT_EQ(built.outcome, volume::BuildOutcome::kBuilt);
    ASSERT_TRUE(built.tree);
    std::size_t pictures = 0;
    for (const auto& [path, node] : testkit::Paths(built.tree.get())) {
        if (node->IsFolder()) continue;
        EXPECT_TRUE(path.ends_with(".jpg") || path.ends_with(".JPG") || path.ends_with(".png") ||
                    path.ends_with(".PNG"))
            << path;
        ++pictures;
    }
    EXPECT_GE(pictures, 3u);  // the picture of each FAT16, FAT32 and exFAT volume at least
}

TEST(WholeDeviceJob, WithNoVolumeTheFilesFoundByContentAreTheTree) {
    auto device = Open("lost-mbr");
    ASSERT_TRUE(device);
    volume::WholeDeviceRequest request;
    request.device = device.get();
    request.mode = volume::kModeFull;
    request.options.rawOnly = 1;  // carving alone: no volume can be found
    volume::WholeDeviceScan scan = volume::ScanWholeDevice(request);
    EXPECT_TRUE(scan.report.partitions.empty());
    // With carving alone no partition is listed, yet the build still succeeds: the tree is made of
    // the carved finds, and built.carved says so.
    volume::WholeDeviceTree built = volume::BuildWholeDeviceTree(scan, {});
    ASSERT_EQ(built.outcome, volume::BuildOutcome::kBuilt);
    EXPECT_TRUE(built.carved);
    ASSERT_TRUE(built.tree);
    EXPECT_GT(Files(built.tree.get()), 0u);
}

TEST(RecoverJob, AJoinedTreeSavesEachVolumeDirectlyUnderTheDestination) {
    auto device = Open("lost-mbr");
    ASSERT_TRUE(device);
    volume::WholeDeviceScan scan = ScanLostMbr(device.get(), volume::kModePartition);
    volume::WholeDeviceTree built = volume::BuildWholeDeviceTree(scan, {});
    ASSERT_TRUE(built.tree);
    const std::string out = Fresh("joined");
    volume::RecoverRequest request;
    request.device = device.get();
    request.sourcePath = testkit::FixtureImage("lost-mbr");
    // The tree's root is passed as the file-system node type the request takes.
    request.root = static_cast<CFileSystemNode*>(built.tree.get());
    request.destination = out;
    const volume::RecoverReport report = volume::RecoverTree(request);
    ASSERT_EQ(report.outcome, volume::RecoverOutcome::kDone);
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(out)) top.insert(e.path().filename().string());
    // Each volume of the image becomes a folder named as in the tree, straight under out with no
    // folder between, and report.folder is out itself.
    EXPECT_EQ(top, (std::set<std::string>{"1 FAT16", "2 FAT32", "3 exFAT", "4 NTFS"}));
    EXPECT_EQ(report.folder, out);

    // A destination that is not there is refused before anything is written.
    request.destination = out + "/missing";
    EXPECT_EQ(volume::RecoverTree(request).outcome, volume::RecoverOutcome::kRefused);
    EXPECT_FALSE(fs::exists(out + "/missing"));
}

// Each case scans the fixture's volume, finds the file in the tree, and checks both the in-memory
// read and the saved copy against the manifest's SHA-256.
TEST(FileJobs, ResidentCompressedAndSparseNtfsFilesSaveAndReadAsTheManifestSays) {
    const struct {
        const char* fixture;
        const char* path;  // in the manifest and in the scanned tree
    } cases[] = {
        {"ntfs-basic", "Documents/notes-small.txt"},             // resident, deleted
        {"ntfs-basic", "sparse.bin"},                             // sparse
        {"ntfs-compressed", "Compressed/repeated lines.txt"},    // compressed
        {"ntfs-compressed", "Compressed/deleted mixed.bin"},     // compressed, deleted
        {"ntfs-compressed", "Compressed/tiny.txt"},              // resident in a compressed folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + ": " + c.path);
        auto device = Open(c.fixture);
        ASSERT_TRUE(device);
        const auto manifest = testkit::LoadManifest(c.fixture);
        ASSERT_TRUE(manifest);
        const testkit::ManifestEntry* entry = Entry(*manifest, c.path);
        ASSERT_NE(entry, nullptr);
        volume::ScanRequest scanRequest;
        scanRequest.device = device.get();
        scanRequest.keepLive = true;
        volume::ScanReport scanned = volume::ScanVolume(scanRequest);
        ASSERT_EQ(scanned.outcome, volume::ScanOutcome::kDone);
        CFileNode* node = nullptr;
        // A tree path may carry folders before the manifest path, so a path ending in "/" plus the
        // manifest path also matches; the last match wins.
        for (const auto& [path, n] : testkit::Paths(scanned.tree.get()))
            if (path == c.path || path.ends_with("/" + std::string(c.path))) node = n;
        ASSERT_NE(node, nullptr);

        std::vector<std::uint8_t> bytes;
        // A limit of 1 << 24 bytes (16 MiB) is above every file here; a limit one byte under the
        // file's size must fail and leave bytes empty rather than holding part of the file.
        ASSERT_TRUE(volume::ReadFoundFile(device.get(), node, bytes, 1u << 24));
        EXPECT_EQ(testkit::Sha256Hex(bytes), entry->sha256);
        EXPECT_FALSE(volume::ReadFoundFile(device.get(), node, bytes, entry->size - 1));
        EXPECT_TRUE(bytes.empty());

        const std::string out = Fresh("one");
        volume::SaveFileRequest save;
        save.device = device.get();
        save.sourcePath = testkit::FixtureImage(c.fixture);
        save.node = node;
        // The target is a new file name in a folder that exists; written must come back as that
        // same path.
        save.target = out + "/saved";
        const volume::SaveFileReport report = volume::SaveFoundFile(save);
        ASSERT_EQ(report.outcome, volume::SaveFileOutcome::kSaved);
        EXPECT_EQ(report.written, save.target);
        EXPECT_EQ(testkit::Sha256Hex(testkit::ReadAll(report.written)), entry->sha256);
    }
}

// The first file that is not a folder is used; its target's parent folder does not exist, and the
// save is refused with a failing verdict and nothing created in out, so SaveFoundFile does not
// make missing folders.
TEST(FileJobs, ASaveThatCannotGoWhereAskedWritesNothing) {
    auto device = Open("ntfs-basic");
    ASSERT_TRUE(device);
    volume::ScanRequest scanRequest;
    scanRequest.device = device.get();
    volume::ScanReport scanned = volume::ScanVolume(scanRequest);
    ASSERT_TRUE(scanned.tree);
    CFileNode* node = nullptr;
    for (const auto& [path, n] : testkit::Paths(scanned.tree.get()))
        if (!n->IsFolder() && node == nullptr) node = n;
    ASSERT_NE(node, nullptr);
    const std::string out = Fresh("refused");
    volume::SaveFileRequest save;
    save.device = device.get();
    save.node = node;
    save.target = out + "/no such folder/file";
    const volume::SaveFileReport report = volume::SaveFoundFile(save);
    EXPECT_EQ(report.outcome, volume::SaveFileOutcome::kRefused);
    EXPECT_FALSE(report.verdict.Ok());
    EXPECT_TRUE(fs::is_empty(out));
}

// Each request is refused as bad, with a message and no tree: an offset equal to the sector count
// is the first sector past the end, partition 3 is not on the image, and a request with no device
// has nothing to scan.
TEST(ScanJob, RefusesWhatItCannotScan) {
    auto device = Open("ntfs-basic");
    ASSERT_TRUE(device);
    volume::ScanRequest past;
    past.device = device.get();
    past.offset = device->GetSectorCount();
    volume::ScanRequest missing;
    missing.device = device.get();
    missing.partition = 3;
    volume::ScanRequest none;
    const struct {
        const char* name;
        const volume::ScanRequest* request;
        volume::ScanOutcome outcome;
    } cases[] = {
        {"an offset past the end", &past, volume::ScanOutcome::kBadRequest},
        {"a partition the source does not have", &missing, volume::ScanOutcome::kBadRequest},
        {"no source", &none, volume::ScanOutcome::kBadRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const volume::ScanReport report = volume::ScanVolume(*c.request);
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_FALSE(report.message.empty());
        EXPECT_FALSE(report.tree);
    }
}
