/*
 * Tests for the block loop that hands a device to several search controllers one block at a time,
 * for the ranking of what they collect, and for the scan progress state. The fakes log into a
 * Calls vector that they share, so a test can compare the exact interleaving of calls across
 * controllers against one expected list. Loop wires a CIntelligentSearchController with the
 * device, the callback and the controllers, runs one block loop and checks that the container
 * reports itself finished even after a cancel or a throw. CountingDev and ClockedProgress swap
 * real reads and real time for counters and a settable clock.
 */
#include "fullscan/intelligent_search.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "fullscan/scan_progress.h"
#include "raw/raw_search_controller.h"
#include "raw/raw_type_table.h"
#include "storage/storage_dev_cache.h"
#include "testkit/memory_dev.h"

namespace {

using Calls = std::vector<std::string>;

// Records what the block loop asks of it; throws in one chosen block.
class RecordingController : public IFileSystemSearchController {
public:
    // calls is held by reference, so every controller built over the same vector appends to one
    // log; the vector must outlive the controllers. name prefixes each entry so the log shows
    // which controller made the call.
    RecordingController(std::string name, Calls& calls) : name(std::move(name)), calls(calls) {}
    // Keeps the device's type and size so a test can check which device the controllers were
    // handed (the cached ring, not the test's device).
    void SetDevice(IStorageDev* d) override {
        deviceType = d->GetDeviceType();
        deviceSectors = d->GetSectorCount();
        calls.push_back(name + ":device");
    }
    void SetChunkSectors(std::uint32_t n) override {
        calls.push_back(name + ":chunk" + std::to_string(n));
    }
    void BeginSearch() override { calls.push_back(name + ":begin"); }
    void EndSearch() override { calls.push_back(name + ":end"); }
    // The block index is the chunk's first sector divided by kScanBlockSectors; with throwInBlock
    // 1, the chunk starting at 6144 throws. The throw comes before logging, so a failed pass
    // leaves no entry in calls.
    std::int32_t SearchChunk(std::uint64_t first, std::uint64_t count, SearchStatistics&) override {
        if (first / kScanBlockSectors == throwInBlock) throw std::runtime_error("broken");
        calls.push_back(name + ":" + std::to_string(first) + "+" + std::to_string(count));
        return 1;
    }
    // Each (start sector, score) pair becomes a 10-sector result, appended in the order listed, so
    // ranking tests control both the weights and the collection order.
    void CollectResults(std::vector<std::unique_ptr<CSearchedPartitionInfo>>& list) override {
        for (const auto& [tag, score] : scores) {
            auto p = std::make_unique<CSearchedPartitionInfo>();
            p->startSector = tag;
            p->sectorCount = 10;
            p->structureScore = score;
            list.push_back(std::move(p));
        }
    }
    void SetRawResultSet(CRawResultSet*) override {}
    [[nodiscard]] std::int32_t GetKind() const override { return 0; }
    CFileSystemNode* BuildTree(CSearchedPartitionInfo*, IStorageDev*, std::int32_t, std::int32_t,
                               std::int32_t, IDIRBuildCallback*) override {
        return nullptr;
    }

    std::string name;
    Calls& calls;
    std::int32_t deviceType = -1;
    std::uint64_t deviceSectors = 0;
    // UINT64_MAX matches no block index, so by default the controller never throws.
    std::uint64_t throwInBlock = UINT64_MAX;
    std::vector<std::pair<std::uint64_t, std::int64_t>> scores;  // start sector, structure score
};

// Records the callback's calls; asks to stop once a chosen block is done.
class RecordingCallback : public IIntelligentSearchCallback {
public:
    void OnProgress(std::uint64_t position) override { progress.push_back(position); }
    void SetRange(std::uint64_t low, std::uint64_t high) override {
        ranges.emplace_back(low, high);
    }
    // Before any progress report the answer is always 0; once the last reported block reaches
    // cancelAfter every later check answers 1.
    std::int32_t IsCancelled() override {
        ++cancelChecks;
        return !progress.empty() && progress.back() >= cancelAfter ? 1 : 0;
    }
    void GetStats(SearchStatistics& out) override { out = stats; }
    void SetStats(const SearchStatistics& in) override { stats = in; }

    std::vector<std::uint64_t> progress;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    int cancelChecks = 0;
    std::uint64_t cancelAfter = UINT64_MAX;
    SearchStatistics stats;
};

// Controllers are added in the order given, which is the order each block reaches them. callback
// may be nullptr, as in the throwing test.
BlockLoopReport Loop(IStorageDev& dev, const std::vector<IFileSystemSearchController*>& controllers,
                     IIntelligentSearchCallback* callback) {
    CIntelligentSearchController container;
    container.SetDevice(&dev);
    container.SetCallback(callback);
    for (auto* c : controllers)
        container.AddController(c);
    BlockLoopReport r = container.RunBlockLoop();
    EXPECT_TRUE(container.Finished());
    return r;
}

} // namespace

// 6145 sectors make one full block of 6144 plus a block of 1 sector. Every controller gets its
// device, chunk size and begin before any chunk, then each block goes to a and b in turn. The
// range is set once in blocks (0 to 2) and progress reports block indexes 0 and 1.
TEST(IntelligentSearch, EveryBlockGoesToEachControllerInListOrder) {
    Calls calls;
    RecordingController a("a", calls), b("b", calls);
    testkit::MemoryDev dev(6145);
    RecordingCallback cb;
    const BlockLoopReport r = Loop(dev, {&a, &b}, &cb);
    const Calls expected = {"a:device", "b:device", "a:chunk6144", "b:chunk6144",
                            "a:begin",  "b:begin",  "a:0+6144",    "b:0+6144",
                            "a:6144+1", "b:6144+1", "a:end",       "b:end"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(r.blocks, 2u);
    EXPECT_EQ(cb.ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}}));
    EXPECT_EQ(cb.progress, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(a.deviceType, kDevCached); // the controllers read through the ring
    EXPECT_EQ(a.deviceSectors, 6145u);
}

// With zero sectors no chunk is searched and no progress is reported, yet each controller still
// gets device, chunk size, begin and end.
TEST(IntelligentSearch, EmptyDeviceStillBeginsAndEndsEveryController) {
    Calls calls;
    RecordingController a("a", calls);
    testkit::MemoryDev dev(std::uint64_t{0});
    RecordingCallback cb;
    const BlockLoopReport r = Loop(dev, {&a}, &cb);
    EXPECT_EQ(calls, (Calls{"a:device", "a:chunk6144", "a:begin", "a:end"}));
    EXPECT_EQ(cb.ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
    EXPECT_TRUE(cb.progress.empty());
    EXPECT_EQ(r.blocksScanned, 0u);
}

// IsCancelled turns true once block 10 has been reported, so blocks 0 to 10 (11 blocks) are
// scanned; b's pass over block 10 is the last chunk, followed by both ends. The read bound allows
// the 11 blocks plus kRingSlots + 1 more, counted in ring pieces.
TEST(IntelligentSearch, CancelDuringBlockTenLeavesTheRestUnreadAndEndsEveryController) {
    Calls calls;
    RecordingController a("a", calls), b("b", calls);
    testkit::MemoryDev dev(30 * kScanBlockSectors);
    RecordingCallback cb;
    cb.cancelAfter = 10;
    const BlockLoopReport r = Loop(dev, {&a, &b}, &cb);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.blocksScanned, 11u);
    EXPECT_EQ(cb.progress.back(), 10u);
    EXPECT_EQ(calls[calls.size() - 3], "b:" + std::to_string(10 * kScanBlockSectors) + "+6144");
    EXPECT_EQ(calls[calls.size() - 2], "a:end");
    EXPECT_EQ(calls.back(), "b:end");
    // The reader never ran further ahead than the ring.
    EXPECT_LE(dev.reads,
              static_cast<int>((11 + kRingSlots + 1) * kScanBlockSectors / kRingPieceSectors));
}

// Skipping six entries drops the device, chunk and begin calls of both controllers; dropping two
// removes the two ends. The failure is counted once, and a's pass over block 2 still runs.
TEST(IntelligentSearch, ThrowingControllerLosesOnlyThatBlocksPass) {
    Calls calls;
    RecordingController a("a", calls), b("b", calls);
    a.throwInBlock = 1;
    testkit::MemoryDev dev(3 * kScanBlockSectors);
    const BlockLoopReport r = Loop(dev, {&a, &b}, nullptr);
    EXPECT_EQ(r.controllerFailures, 1u);
    const Calls chunks(calls.begin() + 6, calls.end() - 2);
    // a's failure in block 1 costs b nothing: b still sees every block.
    EXPECT_EQ(chunks, (Calls{"a:0+6144", "b:0+6144", "b:6144+6144", "a:12288+6144", "b:12288+6144"}));
    EXPECT_EQ(calls.back(), "b:end");
}

// All four results have no files or folders, so their scores act as weights: 100, 100, 50 and 10.
// The tie of 100 keeps a's sector 20 before b's sector 40. The lowest gets ln 10 / ln 100 = 0.5.
// Each spans 10 sectors of a 100-sector disk and none overlap.
TEST(IntelligentSearch, WholeDeviceScanRanksResultsKeepingTiesInCollectionOrder) {
    Calls calls;
    RecordingController a("a", calls), b("b", calls);
    a.scores = {{0, 10}, {20, 100}};
    b.scores = {{40, 100}, {60, 50}};
    testkit::MemoryDev dev(100);
    std::vector<std::unique_ptr<CSearchedPartitionInfo>> results;
    RunWholeDeviceScan(&dev, {&a, &b}, results, nullptr);
    ASSERT_EQ(results.size(), 4u);
    std::vector<std::uint64_t> order;
    for (const auto& r : results) order.push_back(r->startSector);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{20, 40, 60, 0}));
    EXPECT_DOUBLE_EQ(results[0]->rank, 1.0);
    EXPECT_DOUBLE_EQ(results[3]->rank, 0.5);
    // Disjoint, all four fit on the disk: all suggested.
    for (const auto& r : results) EXPECT_EQ(r->suggestion, 1);
}

namespace {

// Counts, per sector, the reads of the ring's reader thread apart from the reads of any
// other thread (a controller's own side reads).
class CountingDev : public testkit::FaultyDev {
public:
    using FaultyDev::FaultyDev;
    // Reads made on the test's own thread (consumer) count as side reads, all others as the ring
    // reader's. The lock is needed because the reader thread and the test thread both read.
    bool ReadSectors(void* buffer, std::uint64_t first, std::uint64_t count) override {
        {
            std::lock_guard lock(m);
            auto& counts = std::this_thread::get_id() == consumer ? sideReads : ringReads;
            for (std::uint64_t s = first; s < first + count; ++s)
                ++counts[s];
        }
        return FaultyDev::ReadSectors(buffer, first, count);
    }
    std::mutex m;
    // Stays default-constructed until the test sets it, so reads made before that count as ring
    // reads.
    std::thread::id consumer;
    std::map<std::uint64_t, int> ringReads;
    std::map<std::uint64_t, int> sideReads;
};

} // namespace

// 25 blocks plus 100 sectors leaves a short last block. The ring must read every sector exactly
// once, while the raw search's own reads are counted apart.
TEST(IntelligentSearch, EachBlockIsReadOnceWithSideReadsCountedApart) {
    const std::uint64_t sectors = 25 * kScanBlockSectors + 100;
    CountingDev dev(sectors);
    // An HTML page near the end: its size search reads ahead of the ring through the device.
    const std::string page = "<html><body>x</body></html>";
    std::memcpy(dev.Sector(sectors - 50), page.data(), page.size());
    // A BMP at the start: its size is in its header, no read is made.
    std::uint8_t* bmp = dev.Sector(3);
    bmp[0] = 'B';
    bmp[1] = 'M';
    bmp[2] = 0x00;
    bmp[3] = 0x10; // 4096 bytes
    bmp[14] = 40;
    dev.consumer = std::this_thread::get_id();
    CRAWSearchController raw;
    raw.SetTypes({kRawHTM, kRawBMP});
    CRawResultSet set;
    raw.SetRawResultSet(&set);
    Calls calls;
    RecordingController other("a", calls);
    Loop(dev, {&raw, &other}, nullptr);
    // The map having one key per sector shows every sector was reached; the loop then checks each
    // count is exactly 1.
    EXPECT_EQ(dev.ringReads.size(), sectors);
    for (const auto& [sector, n] : dev.ringReads) {
        if (n != 1) ADD_FAILURE() << "sector " << sector << " read " << n << " times";
    }
    ASSERT_EQ(set.Size(), 2u);
    // The first find is expected to be the BMP with its header size and the last the HTML page,
    // whose size comes from the side read.
    EXPECT_EQ(set.Finds().begin()->second->size, 4096u);
    EXPECT_EQ(set.Finds().rbegin()->second->size, page.size());
    EXPECT_FALSE(dev.sideReads.empty()); // the HTML end search
    EXPECT_EQ(dev.sideReads.begin()->first, sectors - 50);
}

namespace {

// Now returns the settable now and Refresh only counts, so timing tests run without a real clock
// or display.
class ClockedProgress : public CScanProgressState {
public:
    std::uint64_t now = 1000;
    int refreshes = 0;

protected:
    [[nodiscard]] std::uint64_t Now() const override { return now; }
    void Refresh() override { ++refreshes; }
};

} // namespace

// The cases fit a power-of-ten scale: 50,000 / 100 gives 500 and 1001 / 10 gives 100 (truncated).
// Up to 1000 blocks, including none, keep scale 1.
TEST(ScanProgress, RangeIsScaledToAtMostAThousandSteps) {
    struct Case {
        std::uint64_t blocks, scale, max;
    };
    const Case cases[] = {
        {50'000, 100, 500}, {900, 1, 900}, {1000, 1, 1000}, {1001, 10, 100}, {0, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        ClockedProgress p;
        p.SetRange(0, c.blocks);
        EXPECT_EQ(p.Scale(), c.scale);
        EXPECT_EQ(p.BarMax(), c.max);
    }
}

// The clock starts at 1000. A progress report 300 ms later does not refresh; one at 301 ms does.
// Block 9,999 over scale 100 gives bar position 99 (truncated). The times read as
// hours:minutes:seconds: 1204 ms gives "0:0:1", and 3,723,000 ms gives "1:2:3".
TEST(ScanProgress, UpdatesAtMostEvery301MsWithElapsedAndRemainingTimes) {
    ClockedProgress p;
    p.SetRange(0, 50'000);
    p.OnProgress(0); // only starts the clock
    EXPECT_EQ(p.refreshes, 0);
    p.now += 300;
    p.OnProgress(1);
    EXPECT_EQ(p.refreshes, 0);
    p.now += 1;
    p.OnProgress(9'999); // 10,000 of 50,000 blocks in 301 ms + 300 ms
    EXPECT_EQ(p.refreshes, 1);
    EXPECT_EQ(p.BarPosition(), 99u);
    EXPECT_EQ(p.RemainingMs(), 1204u); // 301 ms since the range was set x 40,000 / 10,000
    EXPECT_EQ(p.RemainingText(), "0:0:1");
    p.now = 1000 + 3'723'000;
    EXPECT_EQ(p.ElapsedText(), "1:2:3");
}

// A "no" leaves the scan running and a "yes" cancels it; the question's wording is checked as it
// stands.
TEST(ScanProgress, OnlyAYesStopsTheScan) {
    ClockedProgress p;
    p.AnswerStopQuestion(false);
    EXPECT_EQ(p.IsCancelled(), 0);
    p.AnswerStopQuestion(true);
    EXPECT_EQ(p.IsCancelled(), 1);
    EXPECT_STREQ(kStopScanQuestion, "Do you want to stop scanning?");
}
