// Checkpoints of a carving-only whole-device scan: a scan stopped between blocks, or inside a
// block's pass, and taken up from its checkpoint finds what a scan never stopped finds; the
// checkpoint tables come back as written, files of the first schema still open, and hostile
// checkpoint tables are refused with a reason. Scans with file-system searches keep none.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "raw/raw_search_controller.h"
#include "storage/image_open.h"
#include "testkit/fixtures.h"
#include "volume/scan_checkpoint.h"
#include "volume/session.h"
#include "volume/whole_device_job.h"

namespace {

namespace fs = std::filesystem;

// As in the jobs tests, a fixture with no image, or one that does not open, gives a null device,
// and the failure names the fixture.
std::unique_ptr<IStorageDev> Open(const std::string& fixture) {
    const std::string path = testkit::FixtureImage(fixture);
    std::string error;
    auto device = path.empty() ? nullptr : storage::OpenImageFile(path, error);
    EXPECT_TRUE(device) << fixture << ": " << error;
    return device;
}

// Every checkpoint file sits as tag.hys in one shared folder; callers reuse tags, so they remove
// or overwrite the file before writing.
std::string CheckpointPath(const std::string& tag) {
    const fs::path dir = fs::path(testkit::TempDir()) / "checkpoint";
    fs::create_directories(dir);
    return (dir / (tag + ".hys")).string();
}

// Stops the scan once `blocks` blocks are done, or at the `looks`-th look at the stop flag (the
// block loop looks before each block; the carvers look while they size a find, inside a
// block's pass).
class StopAt : public IIntelligentSearchCallback {
public:
    StopAt(std::uint64_t blocks, std::uint64_t looks) : blocks(blocks), looks(looks) {}
    // position is the index of the block just done, so done becomes the count of blocks done; the
    // look count at that moment is kept so that looks can be split by block.
    void OnProgress(std::uint64_t position) override {
        done = position + 1;
        lookAtBlockEnd.push_back(seen);
    }
    void SetRange(std::uint64_t, std::uint64_t) override {}
    // Stops once done reaches blocks; otherwise it counts this look and stops when the count
    // reaches looks. A block limit of 0 stops at the very first look, before block 0, and the
    // short-circuit leaves looks made after the block limit uncounted.
    std::int32_t IsCancelled() override { return done >= blocks || ++seen >= looks ? 1 : 0; }
    void GetStats(SearchStatistics&) override {}
    void SetStats(const SearchStatistics&) override {}
    // Of a scan run to its end: the first look a carver made while sizing a find in the block
    // nearest the middle that has one, and that block; none when no find was sized.
    [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> SizingLook() const {
        std::optional<std::pair<std::uint64_t, std::uint64_t>> best;
        const std::uint64_t middle = lookAtBlockEnd.size() / 2;
        for (std::uint64_t i = 0; i < lookAtBlockEnd.size(); ++i) {
            // Looks in block i run from the previous block's end count + 1, which is the block
            // loop's look, to lookAtBlockEnd[i]; a block whose count never passed that look had no
            // carver look. For counts [1, 4, 5], only block 1 qualifies, with carver looks 3 and
            // 4, giving (3, 1); the middle is 3 / 2 = 1.
            const std::uint64_t start = (i == 0 ? 0 : lookAtBlockEnd[i - 1]) + 1;  // the loop's own look
            if (lookAtBlockEnd[i] <= start) continue;
            const auto distance = [&](std::uint64_t b) { return b > middle ? b - middle : middle - b; };
            if (!best || distance(i) < distance(best->second)) best = std::make_pair(start + 1, i);
        }
        return best;
    }

private:
    std::uint64_t blocks;
    std::uint64_t looks;
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> seen{0};
    std::vector<std::uint64_t> lookAtBlockEnd;  // the looks made when each block was done
};

// rawOnly is set because checkpoints are refused for scans with file-system searches; lanes go to
// scanLanes so that cases can run with several lanes.
volume::WholeDeviceRequest RawOnly(IStorageDev* device, std::int32_t mode, unsigned lanes) {
    volume::WholeDeviceRequest request;
    request.device = device;
    request.mode = mode;
    request.options.rawOnly = 1;
    request.options.scanLanes = lanes;
    return request;
}

TEST(ScanCheckpoint, AScanTakenUpFromItsCheckpointFindsWhatAnUnstoppedScanFinds) {
    auto device = Open("lost-mbr");
    ASSERT_TRUE(device);
    // Blocks are rounded up, so a partial last block counts; with at least eight blocks, the stops
    // at 0, 1, blocks / 2 and blocks - 1 fall on different blocks.
    const std::uint64_t blocks = (device->GetSectorCount() + kScanBlockSectors - 1) / kScanBlockSectors;
    ASSERT_GE(blocks, 8u);
    const struct {
        const char* name;
        std::int32_t mode;
        unsigned lanes;
        std::uint64_t stopBlocks;  // blocks done before the stop
        bool insideABlock;         // or stopped while a carver sizes a find
    } cases[] = {
        {"before the first block", kModeFull, 1, 0, false},
        {"after one block", kModeFull, 1, 1, false},
        {"half-way, media", kModeDigitalMedia, 1, blocks / 2, false},
        {"before the last block, four lanes", kModeFull, 4, blocks - 1, false},
        {"while a find is sized", kModeFull, 1, UINT64_MAX, true},
        {"while a find is sized, media", kModeDigitalMedia, 1, UINT64_MAX, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A limit of UINT64_MAX for both never stops; this run gives the finds to expect and,
        // through the looks it records, the look to stop at for the cases inside a block.
        StopAt never(UINT64_MAX, UINT64_MAX);
        volume::WholeDeviceRequest unstopped = RawOnly(device.get(), c.mode, c.lanes);
        unstopped.progress = &never;
        volume::WholeDeviceScan whole = volume::ScanWholeDevice(unstopped);
        ASSERT_FALSE(whole.report.cancelled);
        const std::vector<volume::SessionFind> expected = volume::SessionFindsOf(whole.report);
        ASSERT_FALSE(expected.empty());

        const std::string path = CheckpointPath("resume");
        // Every case shares this path, so the previous case's file is removed before the new first
        // scan.
        fs::remove(path);
        // A stop while a find is sized leaves its block unfinished: the checkpoint is at its start.
        const auto sizing = never.SizingLook();
        if (c.insideABlock) {
            ASSERT_TRUE(sizing) << "the image has finds to size";
        }
        // sizing is read only in cases that asserted it holds; the other cases stop by block count
        // alone.
        StopAt stop(c.stopBlocks, c.insideABlock ? sizing->first : UINT64_MAX);
        volume::WholeDeviceRequest first = RawOnly(device.get(), c.mode, c.lanes);
        first.progress = &stop;
        volume::CheckpointRecord record;
        volume::WholeDeviceScan stopped =
            volume::ScanWholeDeviceWithCheckpoints(first, path, std::chrono::milliseconds(0), nullptr, record);
        ASSERT_TRUE(stopped.report.cancelled);
        ASSERT_TRUE(record.stoppedKept);
        EXPECT_FALSE(record.failure);

        volume::Session kept;
        const volume::SessionResult opened = volume::OpenSession(path, device.get(), kept);
        ASSERT_TRUE(opened.Ok()) << opened.reason;
        ASSERT_TRUE(kept.checkpoint);
        // The checkpoint's next sector is the one the record reported, on a block boundary and
        // inside the source; for a stop by block count it lies stopBlocks whole blocks in.
        EXPECT_EQ(kept.checkpoint->nextSector, record.lastSector);
        EXPECT_EQ(kept.checkpoint->nextSector % kScanBlockSectors, 0u);
        EXPECT_LT(kept.checkpoint->nextSector, device->GetSectorCount());
        const std::uint64_t stoppedBlock = c.insideABlock ? sizing->second : c.stopBlocks;
        EXPECT_EQ(kept.checkpoint->nextSector, stoppedBlock * kScanBlockSectors);
        // A checkpoint session holds no tree and no finished finds, only the carving state, and
        // every carved find in it starts before the next sector.
        EXPECT_FALSE(kept.tree);
        EXPECT_TRUE(kept.finds.empty());
        for (const RawFindState& f : kept.checkpoint->carving) EXPECT_LT(f.start, kept.checkpoint->nextSector);
        // The options are built again with one lane, so the lane count is not among what a
        // checkpoint must match.
        const auto mismatch = volume::CheckpointMismatch(kept, c.mode, RawOnly(device.get(), c.mode, 1).options);
        EXPECT_FALSE(mismatch) << *mismatch;

        volume::CheckpointRecord again;
        volume::WholeDeviceScan resumed = volume::ScanWholeDeviceWithCheckpoints(
            RawOnly(device.get(), c.mode, c.lanes), path, std::chrono::milliseconds(0), &kept, again);
        // The resumed scan runs with no stop, and blocksScanned must equal the device's whole
        // block count, blocks before the checkpoint included; its finds must equal the unstopped
        // scan's.
        EXPECT_FALSE(resumed.report.cancelled);
        EXPECT_EQ(resumed.report.blocksScanned, blocks);
        EXPECT_EQ(volume::SessionFindsOf(resumed.report), expected);
    }
}

// SaveState keeps the finds that start below its sector argument, in the order restored: 6144
// keeps those at 0, 7 and 6143 and drops 6144 itself and 99999, while 0 keeps none; a size of 0
// and kNoAnalyserCode come back unchanged.
TEST(ScanCheckpoint, TheCarvingControllersStateComesBackFindForFind) {
    CRawResultSet set;
    CRAWSearchController carver;
    carver.SetRawResultSet(&set);
    const std::vector<RawFindState> finds = {
        {0, 4096, 1, 1}, {7, 0, 5, 5}, {6143, 1u << 20, 9, kNoAnalyserCode}, {6144, 512, 2, 2}, {99999, 10, 3, 3}};
    carver.RestoreState(finds);
    EXPECT_EQ(carver.SaveState(UINT64_MAX), finds);
    // The state at a block boundary holds only the finds before it.
    EXPECT_EQ(carver.SaveState(6144), std::vector<RawFindState>(finds.begin(), finds.begin() + 3));
    EXPECT_TRUE(carver.SaveState(0).empty());

    volume::Session session;
    session.mode = "media";
    session.source.sectors = 200000;
    session.source.headSha256 = std::string(64, 'a');
    session.source.tailSha256 = std::string(64, 'b');
    // The checkpoint is three blocks in, with a raw-only flag, a list of type codes and the
    // controller's saved finds.
    session.checkpoint = volume::SessionCheckpoint{3 * kScanBlockSectors, true, {1, 2, 3, 9, 5}, carver.SaveState(UINT64_MAX)};
    session.checkpoint->carving.pop_back();  // the find past the checkpoint's sector
    const std::string path = CheckpointPath("round-trip");
    ASSERT_TRUE(volume::SaveSession(path, session).Ok());
    volume::Session reopened;
    // The file is opened with no device; the reopened checkpoint must compare equal field for
    // field, and the mode text must come back too.
    const volume::SessionResult r = volume::OpenSession(path, nullptr, reopened);
    ASSERT_TRUE(r.Ok()) << r.reason;
    ASSERT_TRUE(reopened.checkpoint);
    EXPECT_EQ(*reopened.checkpoint, *session.checkpoint);
    EXPECT_EQ(reopened.mode, "media");
}

TEST(ScanCheckpoint, ScansWithFileSystemSearchesKeepNoCheckpoint) {
    ScanOptions options;
    for (const std::int32_t mode : {kModeFull, kModePartition, kModeDigitalMedia}) {
        // With default options every mode is refused, and the reason names the --raw-only flag;
        // with rawOnly set, kModeFull is accepted.
        const auto refused = volume::RefuseCheckpoint(mode, options);
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find("--raw-only"), std::string::npos) << *refused;
    }
    options.rawOnly = 1;
    EXPECT_FALSE(volume::RefuseCheckpoint(kModeFull, options));

    // Such a scan runs as it always did, and writes nothing.
    auto device = Open("lost-mbr");
    ASSERT_TRUE(device);
    volume::WholeDeviceRequest request;
    request.device = device.get();
    request.mode = kModeFull;
    const std::string path = CheckpointPath("refused");
    fs::remove(path);
    volume::CheckpointRecord record;
    // Given a path, the refused scan still runs to its end and finds partitions, but writes
    // nothing: record.written stays 0 and no file is made.
    volume::WholeDeviceScan scan =
        volume::ScanWholeDeviceWithCheckpoints(request, path, std::chrono::milliseconds(0), nullptr, record);
    EXPECT_FALSE(scan.report.partitions.empty());
    EXPECT_EQ(record.written, 0u);
    EXPECT_FALSE(fs::exists(path));
}

TEST(ScanCheckpoint, ACheckpointIsTakenUpOnlyWithTheOptionsItWasMadeWith) {
    volume::Session kept;
    kept.mode = "media";
    ScanOptions made;
    made.rawOnly = 1;
    SetMode(kModeDigitalMedia, made);
    // The checkpoint keeps the type list that SetMode gave the media mode with rawOnly set.
    kept.checkpoint = volume::SessionCheckpoint{0, true, made.rawTypeList, {}};
    ScanOptions same;
    same.rawOnly = 1;  // the mode's types, filled in as the scan fills them
    EXPECT_FALSE(volume::CheckpointMismatch(kept, kModeDigitalMedia, same));
    ScanOptions withoutRawOnly;
    ScanOptions otherTypes = same;
    otherTypes.rawTypeList = {made.rawTypeList.front()};
    const struct {
        const char* name;
        std::int32_t mode;
        const ScanOptions& options;
        const char* reason;
    } cases[] = {
        {"another mode", kModeFull, same, "--mode media, not --mode full"},
        {"without --raw-only", kModeDigitalMedia, withoutRawOnly, "with --raw-only"},
        {"other types", kModeDigitalMedia, otherTypes, "other --types"},
    };
    // Each differing option gives a reason naming what the checkpoint was made with or how it
    // differs: the mode, the raw-only flag, or the type list, here cut to its first code.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto why = volume::CheckpointMismatch(kept, c.mode, c.options);
        ASSERT_TRUE(why);
        EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
    }
}

// Runs sql on the session file at path.
void Alter(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // sqlite3_exec runs each statement of a semicolon-separated string in turn, which the
    // multi-statement cases rely on.
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The error text is copied before sqlite3_free releases it, and the database is closed before
    // the assertion, so the handle is closed whether or not the statements succeed.
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << message;
}

TEST(ScanCheckpoint, HostileCheckpointTablesFailWithAReason) {
    // The source is ten blocks plus 100 sectors; the good session checkpoints at block 4 with
    // finds at sectors 10, 300 and 20000, and it is saved once and copied for each case.
    constexpr std::uint64_t kSectors = 10 * kScanBlockSectors + 100;
    volume::Session session;
    session.mode = "full";
    session.source.sectors = kSectors;
    session.source.headSha256 = std::string(64, 'a');
    session.source.tailSha256 = std::string(64, 'b');
    session.checkpoint = volume::SessionCheckpoint{4 * kScanBlockSectors, true, {1, 2, 3},
                                                   {{10, 5000, 1, 1}, {300, 512, 2, 2}, {20000, 1024, 3, 3}}};
    const std::string good = CheckpointPath("hostile-good");
    ASSERT_TRUE(volume::SaveSession(good, session).Ok());
    // past is the checkpoint's own sector as text; a find starting exactly there is refused, so a
    // find must start strictly before it.
    const std::string past = std::to_string(4 * kScanBlockSectors);
    const struct {
        const char* name;
        std::string sql;
        const char* reason;
    } cases[] = {
        {"a next sector inside a block", "UPDATE checkpoint SET next_sector = 6000", "not a block boundary"},
        {"a next sector past the source", "UPDATE checkpoint SET next_sector = " + std::to_string(11 * kScanBlockSectors),
         "not a block boundary"},
        {"a negative next sector", "UPDATE checkpoint SET next_sector = -6144", "not a block boundary"},
        {"a next sector that is text", "UPDATE checkpoint SET next_sector = 'x'", "not a block boundary"},
        {"a find at the checkpoint's sector", "UPDATE carving_state SET start = " + past + " WHERE start = 20000",
         "past the checkpoint's sector"},
        {"a find running past the source",
         "UPDATE carving_state SET size = " + std::to_string((kSectors - 300) * kSectorSize + 1) + " WHERE start = 300",
         "past the end of the source"},
        {"a negative size", "UPDATE carving_state SET size = -1 WHERE start = 300", "past the end of the source"},
        {"an unknown type code", "UPDATE carving_state SET type = 70000 WHERE start = 10", "unknown type"},
        {"an unknown analyser", "UPDATE carving_state SET analyser = -7 WHERE start = 10", "unknown type"},
        {"a carving count that lies", "UPDATE meta SET value = 2 WHERE key = 'carving_state_count'", "holds"},
        {"more finds than sectors scanned",
         "UPDATE checkpoint SET next_sector = 0; DELETE FROM carving_state WHERE start > 10;"
         " UPDATE meta SET value = 1 WHERE key = 'carving_state_count'",
         "too many carving_state"},
        {"two checkpoints",
         "INSERT INTO checkpoint VALUES(1, 0, 1, x''); UPDATE meta SET value = 2 WHERE key = 'checkpoint_count'",
         "too many checkpoint"},
        {"finds without a checkpoint",
         "DELETE FROM checkpoint; UPDATE meta SET value = 0 WHERE key = 'checkpoint_count'",
         "carving state without a checkpoint"},
        {"a raw-only flag of 7", "UPDATE checkpoint SET raw_only = 7", "options are malformed"},
        {"a type list cut in a code", "UPDATE checkpoint SET types = x'010000'", "type list is malformed"},
        {"a type code past the table", "UPDATE checkpoint SET types = x'00000100'", "unknown type code"},
        {"a type list too long", "UPDATE checkpoint SET types = zeroblob(8192)", "type list is malformed"},
        {"a checkpoint table missing", "DROP TABLE carving_state", "checkpoint tables are missing"},
        {"a view in place of the checkpoint",
         "ALTER TABLE checkpoint RENAME TO old; CREATE VIEW checkpoint AS SELECT * FROM old",
         "checkpoint tables are missing or not tables"},
        {"a checkpoint beside a finished scan's finds",
         "INSERT INTO finds VALUES(5, 10, 1); UPDATE meta SET value = 1 WHERE key = 'find_count'",
         "both a finished scan and a checkpoint"},
    };
    // Each case alters a fresh copy of the good file, and opening it must report damage with a
    // reason containing the expected words and leave no checkpoint. For example, the find at 300
    // given (kSectors - 300) * kSectorSize + 1 bytes runs one byte past the last sector; next
    // sector 0 with one find left claims a find in no scanned sector; and a meta count of 2 for
    // three rows is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = CheckpointPath("hostile");
        fs::copy_file(good, path, fs::copy_options::overwrite_existing);
        Alter(path, c.sql);
        volume::Session reopened;
        const volume::SessionResult r = volume::OpenSession(path, nullptr, reopened);
        EXPECT_EQ(r.outcome, volume::SessionOutcome::kDamaged) << r.reason;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        EXPECT_FALSE(reopened.checkpoint);
    }
}

// A finished scan's session is saved in the current schema and then cut down; opening it must give
// back the same finds and no checkpoint, so at version 1 the checkpoint tables may be absent.
TEST(ScanCheckpoint, ASessionOfTheFirstSchemaStillOpens) {
    volume::Session session;
    session.mode = "media";
    session.source.sectors = 4096;
    session.source.headSha256 = std::string(64, 'c');
    session.source.tailSha256 = std::string(64, 'd');
    session.finds = {{10, 2048, 1}, {40, 512, 2}};
    const std::string path = CheckpointPath("first-schema");
    ASSERT_TRUE(volume::SaveSession(path, session).Ok());
    // What a release before checkpoints wrote: the same tables but these two, and version 1.
    Alter(path,
          "DROP TABLE checkpoint; DROP TABLE carving_state; DELETE FROM meta WHERE key IN "
          "('checkpoint_count', 'carving_state_count'); UPDATE meta SET value = 1 WHERE key = 'schema_version'");
    volume::Session reopened;
    const volume::SessionResult r = volume::OpenSession(path, nullptr, reopened);
    ASSERT_TRUE(r.Ok()) << r.reason;
    EXPECT_EQ(reopened.finds, session.finds);
    EXPECT_FALSE(reopened.checkpoint);
}

}  // namespace
