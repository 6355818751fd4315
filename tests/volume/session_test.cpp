// Session files: a scan's tree written and read back node for node (NTFS with resident,
// compressed and sparse files, FAT, exFAT, a whole-device scan with found partitions and
// carved finds), the source check, and hostile files: another application's database, a newer
// schema, parent loops, extents past the source, counts that lie, a path longer than any file
// system's, a truncated file, a view in place of a table. Kept fuzz inputs are replayed.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/session_exercise.h"
#include "ntfs/ntfs_properties.h"
#include "storage/image_open.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"
#include "volume/scan_job.h"
#include "volume/session.h"
#include "volume/whole_device_job.h"

namespace {

namespace fs = std::filesystem;

// Resolves the fixture's image path and opens it. An empty path skips the open and gives nullptr,
// and either failure is recorded with the fixture's name and the opener's error text.
std::unique_ptr<IStorageDev> Open(const std::string& fixture) {
    const std::string path = testkit::FixtureImage(fixture);
    std::string error;
    auto device = path.empty() ? nullptr : storage::OpenImageFile(path, error);
    EXPECT_TRUE(device) << fixture << ": " << error;
    return device;
}

// Builds the path "<temp>/session/<tag>.hys" and creates the folder first. The same tag always
// gives the same path, so a later save with that tag writes over the earlier file.
std::string SessionPath(const std::string& tag) {
    const fs::path dir = fs::path(testkit::TempDir()) / "session";
    fs::create_directories(dir);
    return (dir / (tag + ".hys")).string();
}

// Every value of every node a session keeps, one line per node in pre-order.
std::string Dump(CFileNode* root) {
    // Writes each node as its depth followed by its kept values. A later comparison of two dumps
    // is then a comparison of the two trees node for node, in the same pre-order.
    std::ostringstream out;
    VisitPreOrder(root, [&](CFileNode* n, int depth) {
        out << depth;
        if (const IFileProperties* p = n->GetProperties()) {
            out << " name=";
            // Names are written as the numbers of their UTF-16 code units, so the comparison is
            // exact and does not depend on any text conversion.
            for (const char16_t c : p->NameView()) out << static_cast<unsigned>(c) << ',';
            out << " size=" << p->GetSize() << " attr=" << p->GetAttributes() << " times=" << p->GetCreationTime()
                << '/' << p->GetModificationTime() << '/' << p->GetAccessTime() << " state=" << p->GetState()
                << " valid=" << p->GetValidMask() << " folder=" << p->IsFolder();
            // Extents are written only when the node has a run list: the resident flag and offset,
            // then each run as start+length.
            if (const IDataRunList* runs = p->GetDataRunList()) {
                out << " runs=" << runs->IsResident() << '@' << runs->GetResidentOffset() << ':';
                for (const DataRun& r : runs->Runs()) out << r.start << '+' << r.length << ';';
            }
            // NTFS nodes also carry their file record's sector, sectors per record, compression
            // unit and extension record sectors; other properties classes skip this part.
            if (const auto* ntfs = dynamic_cast<const CNTFSFileProperties*>(p)) {
                out << " record=" << ntfs->GetRecordSector() << '/' << ntfs->GetSectorsPerRecord()
                    << " unit=" << ntfs->GetCompressionUnitClusters() << " ext=";
                if (const auto* ext = ntfs->GetExtensionRecords())
                    for (const std::uint64_t s : *ext) out << s << ',';
            }
        }
        // Both values start at zero, so a node that is not located still prints the same fixed
        // values on every dump.
        std::uint64_t first = 0;
        std::int32_t perCluster = 0;
        const bool located = n->GetVolumeLocation(first, perCluster);
        out << " volume=" << located << ':' << first << '/' << perCluster << '/' << n->GetFileSystemType();
        // Only file-system nodes have a volume block, kind and label. The label is compared only
        // by its length.
        if (n->IsFileSystemNode()) {
            const auto* v = static_cast<const CFileSystemNode*>(n);
            // The block is zero-filled before GetVolumeBlock writes into it, so any bytes it
            // leaves alone print as zero in both dumps.
            std::array<std::uint8_t, kVolumeBlockSize> block{};
            v->GetVolumeBlock(block);
            out << " kind=" << v->GetVolumeKind() << " label=" << v->GetLabel().size() << " block=";
            for (const std::uint8_t b : block) out << static_cast<unsigned>(b) << ',';
        }
        out << '\n';
        return true;
    });
    return out.str();
}

// Holds one scan's results: the mode string, the tree, and the partitions and finds of a
// whole-device scan. A "deleted" scan leaves the two lists empty.
struct Scanned {
    std::string mode;
    TreePtr tree;
    std::vector<volume::SessionPartition> partitions;
    std::vector<volume::SessionFind> finds;
};

// Runs the engine the mode names. "deleted" runs the single-volume scan with live files kept.
// Every other mode runs a whole-device scan, in digital-media mode for "media" and full mode
// otherwise, then builds its tree and takes its partitions and finds from the report.
Scanned ScanFixture(IStorageDev* device, const std::string& mode) {
    Scanned s;
    s.mode = mode;
    if (mode == "deleted") {
        volume::ScanRequest request;
        request.device = device;
        request.keepLive = true;
        volume::ScanReport report = volume::ScanVolume(request);
        EXPECT_EQ(report.outcome, volume::ScanOutcome::kDone) << report.message;
        s.tree = std::move(report.tree);
        return s;
    }
    volume::WholeDeviceRequest request;
    request.device = device;
    // Any mode string other than "media" or "deleted", not only "full", selects the full
    // whole-device mode.
    request.mode = mode == "media" ? volume::kModeDigitalMedia : volume::kModeFull;
    volume::WholeDeviceScan scan = volume::ScanWholeDevice(request);
    volume::WholeDeviceTree built = volume::BuildWholeDeviceTree(scan, {});
    s.tree = std::move(built.tree);
    s.partitions = volume::SessionPartitionsOf(scan.report);
    s.finds = volume::SessionFindsOf(scan.report);
    return s;
}

// Saves a scan of fixture and answers the session file's path.
std::string SaveScan(const std::string& fixture, const std::string& mode, IStorageDev& device, Scanned& scanned) {
    // Scans first, so that the session's partitions, finds and tree come from this run and its
    // fingerprint from the same device.
    scanned = ScanFixture(&device, mode);
    volume::Session session;
    session.mode = mode;
    session.source = volume::FingerprintSource(device);
    session.partitions = scanned.partitions;
    session.finds = scanned.finds;
    // The session takes the tree only for the save. It is moved back into scanned afterwards, so
    // the caller can still dump the tree it saved.
    session.tree = std::move(scanned.tree);
    // The file name joins fixture and mode, so the two modes run on "lost-mbr" get separate files.
    const std::string path = SessionPath(fixture + "-" + mode);
    const volume::SessionResult saved = volume::SaveSession(path, session);
    EXPECT_TRUE(saved.Ok()) << saved.reason;
    scanned.tree = std::move(session.tree);
    return path;
}

// For each fixture and mode, the saved and reopened session must give back the same mode, tool
// version, partitions, finds and an identical dump of every node.
TEST(Session, EveryNodeComesBackAsTheScanLeftIt) {
    const struct {
        const char* fixture;
        const char* mode;
    } cases[] = {
        {"ntfs-basic", "deleted"}, {"ntfs-compressed", "deleted"}, {"fat16", "deleted"}, {"fat12", "deleted"},
        {"exfat", "deleted"},      {"lost-mbr", "full"},          {"lost-mbr", "media"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.mode);
        auto device = Open(c.fixture);
        ASSERT_TRUE(device);
        Scanned scanned;
        const std::string path = SaveScan(c.fixture, c.mode, *device, scanned);
        ASSERT_TRUE(scanned.tree);
        volume::Session reopened;
        const volume::SessionResult opened = volume::OpenSession(path, device.get(), reopened);
        ASSERT_TRUE(opened.Ok()) << opened.reason;
        EXPECT_EQ(reopened.mode, c.mode);
        EXPECT_EQ(reopened.toolVersion, HALYARD_VERSION);
        EXPECT_EQ(reopened.partitions, scanned.partitions);
        EXPECT_EQ(reopened.finds, scanned.finds);
        ASSERT_TRUE(reopened.tree);
        const std::string before = Dump(scanned.tree.get());
        EXPECT_EQ(Dump(reopened.tree.get()), before);
        // More than three newlines means more than three nodes, so an almost empty tree cannot
        // pass just by matching.
        EXPECT_GT(std::count(before.begin(), before.end(), '\n'), 3);
        // The totals of every volume are those of its files (a scan may leave a joined
        // volume's own totals to be counted later).
        VisitPreOrder(reopened.tree.get(), [](CFileNode* n, int) {
            if (!n->IsFileSystemNode()) return true;
            NodeStatistics kept;
            static_cast<CFileSystemNode*>(n)->GetStatistics(kept);
            EXPECT_EQ(kept, Walk(n, false, 0));
            return true;
        });
        if (std::string(c.mode) == "full") {
            // The wiped partition table of "lost-mbr" held four volumes, so a full scan must find
            // at least that many partitions.
            EXPECT_GE(reopened.partitions.size(), 4u);  // the four volumes of the wiped table
        }
        if (std::string(c.mode) == "media") {
            EXPECT_FALSE(reopened.finds.empty());
        }
    }
}

// After reopening the compressed NTFS fixture, at least one node must still be resident and at
// least one compressed with a non-zero compression unit, both of which are needed to read its data
// again.
TEST(Session, TheTreesOfNtfsKeepWhatSavingTheirDataNeeds) {
    auto device = Open("ntfs-compressed");
    ASSERT_TRUE(device);
    Scanned scanned;
    const std::string path = SaveScan("ntfs-compressed-kinds", "deleted", *device, scanned);
    volume::Session reopened;
    ASSERT_TRUE(volume::OpenSession(path, device.get(), reopened).Ok());
    int resident = 0, compressed = 0;
    VisitPreOrder(reopened.tree.get(), [&](CFileNode* n, int) {
        const auto* p = dynamic_cast<const CNTFSFileProperties*>(n->GetProperties());
        if (p == nullptr || p->GetDataRunList() == nullptr) return true;
        if (p->GetDataRunList()->IsResident()) ++resident;
        // A compressed attribute counts only together with a unit, since the unit read back must
        // be non-zero.
        if ((p->GetAttributes() & kAttrCompressed) != 0 && p->GetCompressionUnitClusters() != 0) ++compressed;
        return true;
    });
    EXPECT_GT(resident, 0);
    EXPECT_GT(compressed, 0);
}

// Saves a scan of "fat16", then opens that session against changed copies of the same image. Each
// copy must be refused as another source, with a reason naming what differs, and must leave no
// tree.
TEST(Session, AnotherSourceIsRefusedWithItsReason) {
    auto device = Open("fat16");
    ASSERT_TRUE(device);
    Scanned scanned;
    const std::string path = SaveScan("fat16-source", "deleted", *device, scanned);
    // The whole image is read into memory: its sector count times the sector size in bytes.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(device->GetSectorCount() * kSectorSize));
    ASSERT_TRUE(device->ReadSectors(bytes.data(), 0, device->GetSectorCount()));
    const struct {
        const char* name;
        std::uint64_t changedByte;  // in a copy of the source; past the end: the copy is a sector longer
        const char* reason;
    } cases[] = {
        {"longer", bytes.size(), "sectors; this one has"},
        {"first MiB differs", 3, "first MiB differs"},
        {"last MiB differs", bytes.size() - 7, "last MiB differs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> copy = bytes;
        // A changedByte at or past the copy's end marks the "longer" case. The copy grows by one
        // sector of zeros and its bytes are left as they were.
        if (c.changedByte >= copy.size()) {
            copy.resize(copy.size() + kSectorSize);
        } else {
            // In the other cases a single byte is flipped: 3 lies in the first MiB and size minus
            // 7 in the last one.
            copy[c.changedByte] ^= 0x5A;
        }
        testkit::MemoryDev other(copy);
        volume::Session reopened;
        const volume::SessionResult r = volume::OpenSession(path, &other, reopened);
        EXPECT_EQ(r.outcome, volume::SessionOutcome::kOtherSource);
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        EXPECT_FALSE(reopened.tree);
    }
    // A change in the middle, outside both ends, is not looked for: the same size and ends
    // are the same source.
    std::vector<std::uint8_t> middle = bytes;
    // Flipping one byte halfway in keeps the size and both ends the same, so the check must still
    // accept it.
    middle[middle.size() / 2] ^= 1;
    testkit::MemoryDev same(middle);
    volume::Session reopened;
    EXPECT_TRUE(volume::OpenSession(path, &same, reopened).Ok());
}

// Runs sql on the session file at path.
void Alter(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << message;
}

// Each hostile case starts from a fresh copy of one good NTFS session and changes it with SQL or
// by cutting it short. Opening it must fail with the expected outcome and a reason containing the
// expected text, and must leave no tree.
TEST(Session, HostileFilesFailWithAReason) {
    auto device = Open("ntfs-basic");
    ASSERT_TRUE(device);
    Scanned scanned;
    const std::string good = SaveScan("ntfs-basic-hostile", "deleted", *device, scanned);
    const std::uint64_t sectors = device->GetSectorCount();
    using volume::SessionOutcome;
    const struct {
        const char* name;
        std::string sql;  // run on a copy of the good file; empty: see truncate
        SessionOutcome outcome;
        const char* reason;
        // Zero means the file is not cut. A non-zero value is the size in bytes the copy is cut to
        // after any SQL has run.
        std::uintmax_t truncateTo = 0;
    } cases[] = {
        {"another application's database", "PRAGMA application_id = 1", SessionOutcome::kNotASession,
         "not a Halyard session file"},
        {"a newer schema", "UPDATE meta SET value = value + 1 WHERE key = 'schema_version'", SessionOutcome::kNewerSchema,
         "newer release"},
        {"no schema version", "DELETE FROM meta WHERE key = 'schema_version'", SessionOutcome::kDamaged,
         "no schema version"},
        {"a node its own parent", "UPDATE nodes SET parent = id WHERE id = 5", SessionOutcome::kDamaged,
         "does not come before it"},
        {"a parent after its child", "UPDATE nodes SET parent = 7 WHERE id = 6", SessionOutcome::kDamaged,
         "does not come before it"},
        {"a second root", "UPDATE nodes SET parent = NULL WHERE id = 3", SessionOutcome::kDamaged,
         "does not come before it"},
        {"a node count that lies", "UPDATE meta SET value = value + 1 WHERE key = 'node_count'",
         SessionOutcome::kDamaged, "holds"},
        {"a find count that lies", "UPDATE meta SET value = 1000000000 WHERE key = 'find_count'",
         SessionOutcome::kDamaged, "holds"},
        {"a node missing", "DELETE FROM nodes WHERE id = 4; UPDATE meta SET value = value - 1 WHERE key = 'node_count'",
         SessionOutcome::kDamaged, "numbered in order"},
        {"an extent past the source",
         "UPDATE nodes SET runs = x'00000000000000400100000000000000' WHERE id = (SELECT MAX(id) FROM nodes"
         " WHERE runs IS NOT NULL AND resident_offset IS NULL)",
         SessionOutcome::kDamaged, "past the end of the source"},
        {"an extent longer than the source",
         "UPDATE nodes SET runs = x'0100000000000000ffffffffffffff7f' WHERE id = (SELECT MAX(id) FROM nodes"
         " WHERE runs IS NOT NULL AND resident_offset IS NULL)",
         SessionOutcome::kDamaged, "past the end of the source"},
        {"an extent list cut in a run", "UPDATE nodes SET runs = x'0102' WHERE runs IS NOT NULL",
         SessionOutcome::kDamaged, "extents are malformed"},
        {"a file record past the source",
         "UPDATE nodes SET ntfs_record = " + std::to_string(sectors) + " WHERE kind = 2", SessionOutcome::kDamaged,
         "file record lies past"},
        {"a name of an odd length", "UPDATE nodes SET name = x'414243' WHERE id = 2", SessionOutcome::kDamaged,
         "malformed name"},
        {"a name too long", "UPDATE nodes SET name = zeroblob(0) || randomblob(40000) WHERE id = 2",
         SessionOutcome::kDamaged, "malformed name"},
        {"a path longer than any file system's",
         "UPDATE nodes SET parent = id - 1, name = CAST(replace(hex(zeroblob(1024)), '0', 'A') AS BLOB) WHERE id > 0",
         SessionOutcome::kDamaged, "longer than any file system's"},
        {"a negative size", "UPDATE nodes SET size = -5 WHERE id = 2", SessionOutcome::kDamaged, "negative size"},
        {"a volume block cut short", "UPDATE volumes SET block = x'00'", SessionOutcome::kDamaged, "block"},
        {"a volume past the source", "UPDATE volumes SET first_sector = " + std::to_string(sectors + 1),
         SessionOutcome::kDamaged, "past the end"},
        {"no volume at the root", "DELETE FROM volumes; UPDATE meta SET value = 0 WHERE key = 'volume_count'",
         SessionOutcome::kDamaged, "no volume at its root"},
        {"a view in place of the nodes",
         "ALTER TABLE nodes RENAME TO old_nodes; CREATE VIEW nodes AS SELECT * FROM old_nodes",
         SessionOutcome::kDamaged, "not tables"},
        {"a find past the source", "INSERT INTO finds VALUES(" + std::to_string(sectors) + ", 10, 1);"
         " UPDATE meta SET value = value + 1 WHERE key = 'find_count'", SessionOutcome::kDamaged, "past the end"},
        {"an unknown mode", "UPDATE meta SET value = 'other' WHERE key = 'mode'", SessionOutcome::kDamaged,
         "mode is unknown"},
        {"a truncated file", "", SessionOutcome::kDamaged, "", 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = SessionPath("hostile");
        // Every case reuses the "hostile" path, so the copy must overwrite what the case before
        // left there.
        fs::copy_file(good, path, fs::copy_options::overwrite_existing);
        if (!c.sql.empty()) Alter(path, c.sql);
        if (c.truncateTo != 0) fs::resize_file(path, c.truncateTo);
        volume::Session reopened;
        const volume::SessionResult r = volume::OpenSession(path, device.get(), reopened);
        EXPECT_FALSE(r.Ok());
        // The truncated case checks only that opening fails with some reason, because its outcome
        // and wording are not fixed.
        if (c.truncateTo == 0) {
            EXPECT_EQ(r.outcome, c.outcome) << r.reason;
            EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        }
        EXPECT_FALSE(r.reason.empty());
        EXPECT_FALSE(reopened.tree);
    }
}

// A text file is refused as not a session, and a path with no file behind it as one that cannot be
// opened. No device is passed in either case.
TEST(Session, AFileThatIsNotADatabaseOrIsMissingIsRefused) {
    const std::string text = SessionPath("text");
    std::ofstream(text) << "just some text, not a session\n";
    volume::Session s;
    EXPECT_EQ(volume::OpenSession(text, nullptr, s).outcome, volume::SessionOutcome::kNotASession);
    EXPECT_EQ(volume::OpenSession(SessionPath("missing-file"), nullptr, s).outcome,
              volume::SessionOutcome::kCannotOpen);
}

// First, saving into a folder that does not exist must fail as cannot-open with a reason. Then a
// real session is saved and a second save over it is made to fail, and the first file must be left
// at its size and still open.
TEST(Session, ASaveThatCannotBeWrittenSaysWhyAndKeepsTheFileBefore) {
    volume::Session session;
    session.source.sectors = 1;
    const volume::SessionResult r = volume::SaveSession("/nonexistent-folder/x.hys", session);
    EXPECT_EQ(r.outcome, volume::SessionOutcome::kCannotOpen);
    EXPECT_FALSE(r.reason.empty());
    // A save is written beside the file and renamed over it: a save that fails halfway (here
    // its temporary name is taken by a folder) leaves the session before it whole.
    auto device = Open("fat12");
    ASSERT_TRUE(device);
    Scanned scanned;
    const std::string path = SaveScan("fat12-kept", "deleted", *device, scanned);
    const std::uintmax_t before = fs::file_size(path);
    // Making "<path>.part/blocker" turns the name a save writes to first into a folder that is not
    // empty, so the second save cannot be written.
    fs::create_directories(path + ".part/blocker");
    // The session from the failed first save is reused with this device's fingerprint and the
    // scanned tree, so only the blocked name can make this save fail.
    session.source = volume::FingerprintSource(*device);
    session.tree = std::move(scanned.tree);
    EXPECT_EQ(volume::SaveSession(path, session).outcome, volume::SessionOutcome::kCannotOpen);
    // The blocking folder is removed before the checks, so it cannot affect them or later runs.
    fs::remove_all(path + ".part");
    EXPECT_EQ(fs::file_size(path), before);
    volume::Session reopened;
    EXPECT_TRUE(volume::OpenSession(path, device.get(), reopened).Ok());
}

// Replays every ".bin" file kept under tests/regress/session. Each must be handled by
// ExerciseSessionBytes without it returning false, and the file FuzzFile() names is then opened
// without a device.
TEST(Session, RegressionInputsAreHandled) {
    const fs::path dir = fs::path(testkit::SourceDir()) / "tests/regress/session";
    ASSERT_TRUE(fs::is_directory(dir)) << "the kept inputs are committed";
    int replayed = 0;
    int opened = 0;
    for (const auto& file : fs::directory_iterator(dir)) {
        if (file.path().extension() != ".bin") continue;
        SCOPED_TRACE(file.path().filename().string());
        std::ifstream in(file.path(), std::ios::binary);
        // Reads the whole file as bytes through istreambuf_iterator, so no character is skipped or
        // changed.
        const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_TRUE(session_fuzz::ExerciseSessionBytes(bytes));
        volume::Session s;
        if (volume::OpenSession(session_fuzz::FuzzFile(), nullptr, s).Ok()) ++opened;
        ++replayed;
    }
    EXPECT_GE(replayed, 1);
    // At least one kept input must open as a valid session, so the replay also covers the path
    // that succeeds and not only refusals.
    EXPECT_GE(opened, 1);  // the seed is a whole session
}

}  // namespace
