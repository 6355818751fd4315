// Each scan runs with the options its caller hands it: two scans in one process with
// different options give their own results, the process-wide record is left as it was, and
// the numbers of the "DIR%d" folders a scan makes start again with every scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fat/fat_scan.h"
#include "fat/fat_volume_builder.h"
#include "fullscan/scan_mode.h"
#include "fullscan/whole_device_scan_job.h"
#include "raw/raw_type_table.h"
#include "support/scan_options.h"
#include "support/string_table.h"
#include "support/utf16.h"
#include "testkit/memory_dev.h"
#include "testkit/tree_helpers.h"
#include "volume/scan_job.h"

namespace {

using fattest::FatVolumeBuilder;

// A FAT16 volume of 4095 clusters, the most its 16-sector FATs name.
constexpr std::uint64_t kSectors = 4160;

// The fields of the process-wide record a scan could have changed.
struct RecordSnapshot {
    explicit RecordSnapshot(const ScanOptions& o)
        : flags{o.useBootSectors, o.checkFatDates,   o.checkFatTimes, o.useFirstFat,
                o.useSecondFat,   o.useBitmapRecord, o.treeFlagJoin,  o.treeFlagRestrict,
                o.rawScan,        o.rawOnly},
          carvedSize(o.defaultCarvedSize), types(o.rawTypeList) {}
    bool operator==(const RecordSnapshot&) const = default;
    std::vector<std::int32_t> flags;
    std::uint64_t carvedSize;
    std::vector<std::int32_t> types;
};

// The names of every node below root, without their folders' paths.
std::vector<std::string> Names(CFileNode* root) {
    std::vector<std::string> out;
    for (const auto& [path, node] : testkit::Paths(root))
        out.push_back(path.substr(path.rfind('/') + 1));
    return out;
}

// Whether name ends with the upper-case suffix, in any case.
bool EndsWith(const std::string& name, const std::string& suffix) {
    if (name.size() < suffix.size()) return false;
    std::string tail = name.substr(name.size() - suffix.size());
    for (char& c : tail)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return tail == suffix;
}

bool HasName(CFileNode* root, const std::string& name) {
    const std::vector<std::string> names = Names(root);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The paths below root that name a "DIR<number>" folder, in tree order.
std::vector<std::string> FoundFolderPaths(CFileNode* root) {
    std::vector<std::string> out;
    std::map<CFileNode*, std::string> prefix{{root, ""}};
    VisitPreOrder(root, [&](CFileNode* node, int) {
        if (node == root) return true;
        const std::string name = support::Utf16ToUtf8(node->GetProperties()->NameString());
        const std::string& parent = prefix[node->GetParent()];
        prefix[node] = parent.empty() ? name : parent + "/" + name;
        if (node->IsFolder() && name.size() > 3 && name.rfind("DIR", 0) == 0 &&
            std::all_of(name.begin() + 3, name.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            out.push_back(prefix[node]);
        }
        return true;
    });
    return out;
}

// A FAT16 volume whose root lists a live file written in month 13, a live file of a good date,
// and a deleted folder at cluster 10 whose entries went on in the free clusters 11 and 12
// (folder data that begins no folder).
void Fill(FatVolumeBuilder& v) {
    fattest::ShortSpec bad;
    bad.name11 = "BADDATE TXT";
    bad.cluster = 40;
    bad.size = 100;
    bad.date = static_cast<std::uint16_t>(((2024 - 1980) << 9) | (13 << 5) | 2);
    v.Put(v.RootSector(), 0,
          {fattest::ShortEntry(bad), fattest::File("GOOD    TXT", 41, 100),
           fattest::Folder("OLD        ", 10, true)});
    v.Chain({40});
    v.Chain({41});
    v.MakeFolder(10, 0);
    v.Put(v.ClusterSector(10), 2, fattest::File("FIRST   TXT", 50, 100, true));
    v.Put(
        v.ClusterSector(11), 0,
        {fattest::File("SECOND  TXT", 51, 100, true), fattest::File("THIRD   TXT", 52, 100, true)});
    v.Put(
        v.ClusterSector(12), 0,
        {fattest::File("FOURTH  TXT", 53, 100, true), fattest::File("FIFTH   TXT", 54, 100, true)});
}

TreePtr DeletedRecovery(IStorageDev& dev, const ScanOptions& options) {
    volume::ScanRequest request;
    request.device = &dev;
    request.keepLive = true;
    request.options = &options;
    volume::ScanReport report = volume::ScanVolume(request);
    EXPECT_EQ(report.outcome, volume::ScanOutcome::kDone) << report.message;
    return std::move(report.tree);
}

// A whole-device scan without carving and the tree of the FAT volume it found at sector 0.
TreePtr WholeDeviceScan(IStorageDev& dev, ScanOptions options) {
    SetMode(kModePartition, options);
    options.rawScan = 0;
    WholeScanReport report = RunWholeScanJob(&dev, options, nullptr);
    std::vector<std::size_t> picks;
    for (std::size_t i = 0; i < report.partitions.size(); ++i) {
        if (report.partitions[i]->fsType == kFsFat16 && report.partitions[i]->startSector == 0)
            picks.push_back(i);
    }
    EXPECT_EQ(picks.size(), 1u);
    FoundTrees trees = BuildFoundPartitionTrees(report, &dev, picks, nullptr);
    EXPECT_TRUE(trees.failed.empty());
    return std::move(trees.tree);
}

} // namespace

// The date rule of directory entries follows the options each scan is handed: the entry of
// month 13 is left out with checkFatDates on and kept with it off, in the Deleted Recovery
// engine and in the build of a volume the whole-device scan found, scan after scan, whatever
// the process-wide record says.
TEST(ScanOptionsPerScan, FatDateRuleFollowsEachScansOwnOptions) {
    FatVolumeBuilder v(kFsFat16, kSectors, 1);
    Fill(v);
    const RecordSnapshot before(GetScanOptions());
    ScanOptions strict;
    strict.checkFatDates = 1;
    ScanOptions lenient;
    lenient.checkFatDates = 0;
    const struct {
        const char* name;
        TreePtr (*scan)(IStorageDev&, const ScanOptions&);
    } engines[] = {
        {"Deleted Recovery",
         [](IStorageDev& d, const ScanOptions& o) { return DeletedRecovery(d, o); }},
        {"whole-device scan",
         [](IStorageDev& d, const ScanOptions& o) { return WholeDeviceScan(d, o); }},
    };
    for (const auto& engine : engines) {
        SCOPED_TRACE(engine.name);
        for (const ScanOptions* options : {&lenient, &strict, &lenient}) {
            const bool checked = options->checkFatDates != 0;
            SCOPED_TRACE(checked ? "dates checked" : "dates not checked");
            TreePtr root = engine.scan(v.dev, *options);
            ASSERT_NE(root, nullptr);
            EXPECT_TRUE(HasName(root.get(), "GOOD.TXT"));
            EXPECT_EQ(HasName(root.get(), "BADDATE.TXT"), !checked);
        }
    }
    EXPECT_TRUE(RecordSnapshot(GetScanOptions()) == before)
        << "the process-wide record was changed";
}

// The FAT copies a Deleted Recovery scan may use come from its own options: with neither
// copy usable no chain is followed, so a deleted folder's later clusters are not looked for.
TEST(ScanOptionsPerScan, FatCopiesOfADeletedRecoveryScanComeFromItsOptions) {
    FatVolumeBuilder v(kFsFat16, kSectors, 1);
    Fill(v);
    ScanOptions none;
    none.useFirstFat = 0;
    none.useSecondFat = 0;
    const std::string lost = support::Utf16ToUtf8(LoadTextW(kStrLostDir));
    TreePtr withFats = DeletedRecovery(v.dev, ScanOptions{});
    TreePtr without = DeletedRecovery(v.dev, none);
    ASSERT_NE(withFats, nullptr);
    ASSERT_NE(without, nullptr);
    EXPECT_TRUE(HasName(withFats.get(), lost));
    EXPECT_FALSE(HasName(without.get(), lost));
    EXPECT_TRUE(HasName(without.get(), "GOOD.TXT"));
}

// The same image scanned twice in one process gives the same "DIR%d" names, numbered from 0
// in each scan: in the Deleted Recovery engine (the free clusters of a deleted folder) and in
// the build of a volume the whole-device scan found.
TEST(ScanOptionsPerScan, LostFolderNamesRepeatFromScanToScan) {
    FatVolumeBuilder v(kFsFat16, kSectors, 1);
    Fill(v);
    const std::string lost = support::Utf16ToUtf8(LoadTextW(kStrLostDir));
    TreePtr first = DeletedRecovery(v.dev, ScanOptions{});
    TreePtr second = DeletedRecovery(v.dev, ScanOptions{});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::vector<std::string> names = FoundFolderPaths(first.get());
    EXPECT_EQ(names, (std::vector<std::string>{lost + "/DIR0", lost + "/DIR1"}));
    EXPECT_EQ(FoundFolderPaths(second.get()), names);

    TreePtr scanned = WholeDeviceScan(v.dev, ScanOptions{});
    TreePtr again = WholeDeviceScan(v.dev, ScanOptions{});
    ASSERT_NE(scanned, nullptr);
    ASSERT_NE(again, nullptr);
    const std::vector<std::string> found = FoundFolderPaths(scanned.get());
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().substr(found.front().rfind('/') + 1), "DIR0");
    EXPECT_EQ(FoundFolderPaths(again.get()), found);
}

// A whole-device scan carves only the types its options choose, each find held to the size
// limit of those options; rawOnly leaves the file systems out. The scan after it, with the
// mode's types and the default limit, finds the rest and reads the drawing up to its end.
TEST(ScanOptionsPerScan, WholeDeviceScanCarvesWhatItsOptionsChoose) {
    FatVolumeBuilder v(kFsFat16, kSectors, 1);
    Fill(v);
    constexpr std::uint64_t kDxfSector = 1000;
    constexpr std::uint64_t kBmpSector = 2000;
    // An exchange drawing whose "EOF" line lies 100,000 bytes in: past a 64 KiB size limit.
    const std::string dxf = "  0\r\nSECTION\r\n  2\r\nHEADER\r\n";
    std::memcpy(v.dev.Sector(kDxfSector), dxf.data(), dxf.size());
    std::memcpy(v.dev.Sector(kDxfSector) + 100'000, "EOF\r\n", 5);
    // A bitmap of 100 x 100 pixels of 24 bits: sized by its header.
    testkit::SectorBuilder bmp;
    bmp.Text(0, "BM").Le(2, 30054, 4).Le(10, 54, 4).Le(14, 40, 4).Le(18, 100, 4).Le(22, 100, 4);
    bmp.Le(26, 1, 2).Le(28, 24, 2).Le(34, 30000, 4);
    std::copy(bmp.Vector().begin(), bmp.Vector().end(), v.dev.Sector(kBmpSector));
    const RecordSnapshot before(GetScanOptions());

    ScanOptions narrow;
    narrow.rawOnly = 1;
    narrow.rawTypeList = {kRawDXF};
    narrow.defaultCarvedSize = 64 * 1024;
    const WholeScanReport only = RunWholeScanJob(&v.dev, narrow, nullptr);
    EXPECT_TRUE(only.partitions.empty());
    ASSERT_NE(only.results, nullptr);
    std::map<std::uint64_t, std::pair<std::int32_t, std::uint64_t>> finds;
    for (const auto& [start, find] : only.results->Finds())
        finds[start] = {find->type, find->size};
    EXPECT_EQ(finds, (std::map<std::uint64_t, std::pair<std::int32_t, std::uint64_t>>{
                         {kDxfSector, {kRawDXF, 64 * 1024}}}));
    ASSERT_NE(only.tree, nullptr);
    const std::vector<std::string> carved = Names(only.tree.get());
    EXPECT_EQ(std::count_if(carved.begin(), carved.end(),
                            [](const std::string& n) { return EndsWith(n, ".DXF"); }),
              1);
    EXPECT_EQ(std::count_if(carved.begin(), carved.end(),
                            [](const std::string& n) { return EndsWith(n, ".BMP"); }),
              0);

    ScanOptions wide;
    SetMode(kModeFull, wide);
    wide.rawOnly = 1;
    ASSERT_NE(std::find(wide.rawTypeList.begin(), wide.rawTypeList.end(), kRawDXF),
              wide.rawTypeList.end());
    const WholeScanReport all = RunWholeScanJob(&v.dev, wide, nullptr);
    ASSERT_NE(all.results, nullptr);
    const auto dxfFind = all.results->Finds().find(kDxfSector);
    const auto bmpFind = all.results->Finds().find(kBmpSector);
    ASSERT_NE(dxfFind, all.results->Finds().end());
    ASSERT_NE(bmpFind, all.results->Finds().end());
    EXPECT_EQ(dxfFind->second->size, 100'005u);
    EXPECT_EQ(bmpFind->second->type, kRawBMP);
    EXPECT_EQ(bmpFind->second->size, 30054u);
    EXPECT_TRUE(RecordSnapshot(GetScanOptions()) == before)
        << "the process-wide record was changed";
}
