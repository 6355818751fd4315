/*
 * Runs storage::CopyDeviceToFile from simulated failing disks into temporary image files, then
 * checks the image bytes, the reported SHA-256, the sector counts and the map both in memory and
 * beside the image. A source is a testkit device with chosen sectors made to fail. It may be
 * wrapped by GuardDevice, or replaced by LoggingDev, which records every read so a test can count
 * how often a sector was asked for. Expected results come from WithZeros and FinalBlocks. The
 * resume test reopens the same image and builds on the map file that the stopped copy wrote.
 */
#include "storage/image_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/sha256.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"

namespace {

// Fills the sectors with bytes that differ from sector to sector: byte i is (i*31 + i/512) mod
// 256, so byte 1 is 31 and byte 512 is 15873 mod 256 = 1. A sector written at the wrong place, or
// dropped, therefore shows up in a comparison.
std::vector<std::uint8_t> Pattern(std::uint64_t sectors) {
    std::vector<std::uint8_t> bytes(sectors * kSectorSize);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 512);
    return bytes;
}

// Reads the whole file as raw bytes, to compare with the expected image.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string Sha(const std::vector<std::uint8_t>& bytes) {
    support::Sha256 hash;
    hash.Update(bytes);
    return hash.FinalHex();
}

// An image file (and its map beside it) in the test folder, opened for reading and writing.
struct OutFile {
    // Removes any leftover image and map first, so that O_EXCL creates a fresh empty file; if open
    // still fails, fd stays -1.
    explicit OutFile(const std::string& name)
        : path(testkit::TempDir() + "/" + name), mapPath(path + ".map") {
        std::filesystem::remove(path);
        std::filesystem::remove(mapPath);
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    }
    ~OutFile() {
        if (fd >= 0) ::close(fd);
        std::filesystem::remove(path);
        std::filesystem::remove(mapPath);
    }
    // Opens the existing file again without O_CREAT or O_EXCL, so what a stopped copy wrote stays
    // there for the resumed copy to build on.
    void Reopen() {
        ::close(fd);
        fd = ::open(path.c_str(), O_RDWR);
    }
    std::string path;
    std::string mapPath;
    int fd = -1;
};

// A failing disk that logs every read asked of it.
class LoggingDev : public testkit::FaultyDev {
public:
    using FaultyDev::FaultyDev;
    // Logs the run before delegating, so failed reads are recorded as well as good ones.
    [[nodiscard]] bool ReadSectors(void* buffer, std::uint64_t first,
                                   std::uint64_t count) override {
        log.push_back({first, count});
        return FaultyDev::ReadSectors(buffer, first, count);
    }
    std::vector<storage::SectorRun> log;
};

// A test disk: its size in sectors and the runs, each {first, count}, made to fail; those runs
// must come out as zeros in the image and '-' in the map.
struct BadLayout {
    const char* name;
    std::uint64_t sectors;
    std::vector<storage::SectorRun> bad;
};

// Scattered sectors, the first and the last, a bad area wider than the skip, and runs that
// straddle the 64 KiB pieces.
const BadLayout kLayouts[] = {
    {"no bad sector", 3000, {}},
    {"scattered sectors, the first and the last",
     3000,
     {{0, 1}, {10, 3}, {127, 2}, {1500, 1}, {2999, 1}}},
    {"a bad area of 700 sectors and sectors after it",
     6000,
     {{1000, 700}, {1800, 1}, {1930, 1}, {5000, 5}}},
    {"a bad sector in every piece",
     2048,
     {{5, 1},
      {140, 1},
      {300, 2},
      {400, 1},
      {600, 1},
      {700, 1},
      {900, 1},
      {1100, 1},
      {1300, 1},
      {1500, 1},
      {1700, 1},
      {2000, 1}}},
};

// Builds the image a finished copy must produce: the pattern with every bad run overwritten by
// zeros. Each run must lie inside bytes.
std::vector<std::uint8_t> WithZeros(std::vector<std::uint8_t> bytes,
                                    const std::vector<storage::SectorRun>& bad) {
    for (const auto& run : bad)
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(run.first * kSectorSize),
                    static_cast<std::ptrdiff_t>(run.count * kSectorSize), 0);
    return bytes;
}

// The map a finished copy of the layout must end with: its bad runs '-', the rest '+'.
std::vector<storage::MapBlock> FinalBlocks(const BadLayout& layout) {
    // Built through CImageMap itself, so neighbouring runs merge into blocks the same way as in
    // the map the copy fills.
    storage::CImageMap map(layout.sectors);
    map.Set(0, layout.sectors, '+');
    for (const auto& run : layout.bad)
        map.Set(run.first, run.count, '-');
    return map.Blocks();
}

// A template so the same layout can be applied to a FaultyDev or a LoggingDev.
template <class Dev> void FailLayout(Dev& dev, const BadLayout& layout) {
    for (const auto& run : layout.bad)
        dev.FailSectors(run.first, run.count);
}

} // namespace

TEST(ImageCopy, BadSectorsBecomeZerosAndTheMapListsExactlyThem) {
    for (const BadLayout& layout : kLayouts) {
        // Every layout runs twice, once straight from the failing device and once through
        // GuardDevice, so the guard must change neither the bytes nor the counts.
        for (const bool guarded : {false, true}) {
            SCOPED_TRACE(std::string(layout.name) + (guarded ? ", through a guard" : ", no guard"));
            const auto bytes = Pattern(layout.sectors);
            auto faulty = std::make_unique<testkit::FaultyDev>(bytes);
            FailLayout(*faulty, layout);
            // Kept before ownership moves into source, so failedReads can still be read once the
            // device may sit behind the guard.
            testkit::FaultyDev* raw = faulty.get();
            // Clears the record of unreadable sectors so that UnreadableSectorsSeen at the end
            // counts only this copy.
            storage::ForgetUnreadableSectors();
            std::unique_ptr<IStorageDev> source = std::move(faulty);
            if (guarded) source = storage::GuardDevice(std::move(source), "failing.img");
            OutFile out("copy-bad.img");
            storage::CImageMap map(layout.sectors);
            storage::ImageCopyOptions options;
            options.mapPath = out.mapPath;
            options.deviceName = "failing.img";
            // No progress callback here; options.mapPath makes the copy keep its map file beside
            // the image.
            const auto report = storage::CopyDeviceToFile(*source, out.fd, map, nullptr, options);
            EXPECT_TRUE(report.Complete()) << report.writeError << report.mapError;
            const auto want = WithZeros(bytes, layout.bad);
            EXPECT_EQ(ReadFile(out.path), want);
            EXPECT_EQ(report.sha256, Sha(want));
            EXPECT_EQ(map.Blocks(), FinalBlocks(layout));
            std::uint64_t badCount = 0;
            for (const auto& run : layout.bad)
                badCount += run.count;
            EXPECT_EQ(report.unreadableSectors, badCount);
            // Every sector is either rescued or unreadable: for the 6000-sector layout, 6000 -
            // (700+1+1+5) = 5293 sectors are rescued.
            EXPECT_EQ(report.rescuedSectors, layout.sectors - badCount);
            EXPECT_EQ(storage::UnreadableSectorsSeen().sectors, badCount);
            // Each bad sector is asked for alone once, after failing once or twice in a piece.
            EXPECT_LE(static_cast<std::uint64_t>(raw->failedReads), badCount * 3);
            std::string error;
            const auto onDisk = storage::ReadImageMapFile(out.mapPath, error);
            ASSERT_TRUE(onDisk) << error;
            EXPECT_EQ(onDisk->map.Blocks(), map.Blocks());
            // A completed copy writes its map file with phase '+'.
            EXPECT_EQ(onDisk->map.phase, '+');
        }
    }
    storage::ForgetUnreadableSectors();
}

TEST(ImageCopy, FirstPassSkipsPastABadAreaAndComesBackForIt) {
    // 64 sectors bad at 100: the first pass jumps past them, reading the good rest first.
    LoggingDev dev(Pattern(4096));
    // With pieces of 16 sectors, the 64 bad sectors at 100-163 touch the five pieces from 96-111
    // to 160-175, which gives the first pass a wide bad area to get past.
    dev.FailSectors(100, 64);
    OutFile out("copy-skip.img");
    storage::CImageMap map(4096);
    storage::ImageCopyOptions options;
    options.pieceSectors = 16;
    // Set by the callback, so the test fails if a second pass is never reported.
    bool sawSkipped = false;
    const auto report = storage::CopyDeviceToFile(
        dev, out.fd, map,
        [&](const storage::CImageMap& m) {
            // Once the first pass is over, the area past the bad one is read and a skipped
            // area waits for the second pass.
            if (m.pass == 2 && !sawSkipped) {
                sawSkipped = true;
                EXPECT_EQ(m.StatusAt(4000), '+');
                EXPECT_GT(m.Count('?'), 0u);
            }
            return true;
        },
        options);
    EXPECT_TRUE(report.Complete());
    EXPECT_TRUE(sawSkipped);
    EXPECT_EQ(map.Count('-'), 64u);
    // No sector is read more than twice: once in a piece, once alone.
    std::vector<int> times(4096, 0);
    for (const auto& r : dev.log)
        for (std::uint64_t s = r.first; s < r.first + r.count; ++s)
            ++times[s];
    for (std::uint64_t s = 0; s < 4096; ++s)
        EXPECT_LE(times[s], 2) << "sector " << s;
    // The image must equal the pattern with sectors 100-163 zeroed.
    EXPECT_EQ(ReadFile(out.path), WithZeros(Pattern(4096), {{100, 64}}));
}

TEST(ImageCopy, StoppedCopyResumesFromItsMapToTheSameImageWithoutRereadingFinishedSectors) {
    // The layout with the 700-sector bad area, which gives a copy long enough for many distinct
    // stop points.
    const BadLayout& layout = kLayouts[2];
    const auto bytes = Pattern(layout.sectors);
    // The uninterrupted copy, and how many progress calls it makes.
    LoggingDev whole(bytes);
    FailLayout(whole, layout);
    OutFile reference("copy-whole.img");
    storage::CImageMap wholeMap(layout.sectors);
    int ticks = 0;
    const auto full =
        storage::CopyDeviceToFile(whole, reference.fd, wholeMap, [&](const storage::CImageMap&) {
            ++ticks;
            return true;
        });
    ASSERT_TRUE(full.Complete());
    // More than 400 calls keeps the stop points 1, 3, 40, ticks/2, ticks-100 and ticks-1 positive,
    // distinct and in rising order.
    ASSERT_GT(ticks, 400);
    for (const int stopAfter : {1, 3, 40, ticks / 2, ticks - 100, ticks - 1}) {
        SCOPED_TRACE("stopped after " + std::to_string(stopAfter) + " of " + std::to_string(ticks) +
                     " reads");
        LoggingDev dev(bytes);
        FailLayout(dev, layout);
        OutFile out("copy-resume.img");
        storage::ImageCopyOptions options;
        options.mapPath = out.mapPath;
        storage::CImageMap first(layout.sectors);
        int n = 0;
        // The callback returns false on its stopAfter-th call: with stopAfter 1, the first call
        // already stops the copy.
        const auto stopped = storage::CopyDeviceToFile(
            dev, out.fd, first, [&](const storage::CImageMap&) { return ++n < stopAfter; },
            options);
        EXPECT_TRUE(stopped.cancelled);
        EXPECT_FALSE(stopped.finished);
        EXPECT_TRUE(stopped.sha256.empty());
        // What the stopped copy left on disk is what the next run starts from.
        std::string error;
        auto saved = storage::ReadImageMapFile(out.mapPath, error);
        ASSERT_TRUE(saved) << error;
        EXPECT_EQ(saved->map.Blocks(), first.Blocks());
        // A copy taken before the resumed copy updates saved->map in place, so the loop below
        // still sees which sectors the stopped copy had finished or marked bad.
        const storage::CImageMap before = saved->map;
        out.Reopen();
        dev.log.clear();
        const auto resumed = storage::CopyDeviceToFile(dev, out.fd, saved->map, nullptr, options);
        ASSERT_TRUE(resumed.Complete()) << resumed.writeError << resumed.mapError;
        // The resumed image must equal the uninterrupted one in hash, in bytes and in final map.
        EXPECT_EQ(resumed.sha256, full.sha256);
        EXPECT_EQ(ReadFile(out.path), ReadFile(reference.path));
        EXPECT_EQ(saved->map.Blocks(), wholeMap.Blocks());
        for (const auto& r : dev.log) {
            for (std::uint64_t s = r.first; s < r.first + r.count; ++s) {
                EXPECT_NE(before.StatusAt(s), '+') << "sector " << s << " was read again";
                EXPECT_NE(before.StatusAt(s), '-') << "sector " << s << " was read again";
            }
        }
    }
}

TEST(ImageCopy, ResumedMapOfAnotherToolIsTakenAsItSays) {
    // A map that holds sectors 0-99 as finished, 100 as bad and the rest as non-trimmed; the
    // file holds junk at sector 100. Only what is not finished is read, and sector 100 becomes
    // zeros.
    const auto bytes = Pattern(300);
    LoggingDev dev(bytes);
    OutFile out("copy-foreign.img");
    // Takes the first 101 sectors of the pattern and fills sector 100 with 0xAB. Written with
    // pwrite at offset 0, so the image already holds what the map calls finished.
    std::vector<std::uint8_t> start(bytes.begin(), bytes.begin() + 101 * 512);
    std::fill(start.begin() + 100 * 512, start.end(), 0xAB);
    ASSERT_EQ(::pwrite(out.fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
    std::string error;
    // Status line: position 0, phase '*', pass 1. Blocks, in bytes: 0xC800 = 51200 is sectors 0-99
    // '+', 0x200 is sector 100 '-', and 0x18E00 = 101888 is the 199 sectors 101-299 '*'. They end
    // at 0x25800 = 153600 bytes, the device's 300 sectors.
    auto parsed =
        storage::ParseImageMap("0x0 * 1\n0x0 0xC800 +\n0xC800 0x200 -\n0xCA00 0x18E00 *\n", error);
    ASSERT_TRUE(parsed) << error;
    const auto report = storage::CopyDeviceToFile(dev, out.fd, parsed->map, nullptr);
    ASSERT_TRUE(report.Complete());
    // Neither the finished sectors nor the bad sector 100 is read, yet the 0xAB junk in sector 100
    // is still replaced with zeros.
    for (const auto& r : dev.log)
        EXPECT_GE(r.first, 101u);
    EXPECT_EQ(ReadFile(out.path), WithZeros(bytes, {{100, 1}}));
    EXPECT_EQ(report.unreadableSectors, 1u);
}

TEST(ImageCopy, CancelWriteFailureAndAMapOfAnotherSizeStopWithoutAHash) {
    testkit::MemoryDev dev(Pattern(5000));
    {
        OutFile out("copy-cancel.img");
        storage::CImageMap map(5000);
        const auto cancelled = storage::CopyDeviceToFile(
            dev, out.fd, map, [](const storage::CImageMap&) { return false; });
        EXPECT_TRUE(cancelled.cancelled);
        // The callback refuses at its first call, made after one piece: 128 sectors, one 64 KiB
        // piece.
        EXPECT_EQ(cancelled.rescuedSectors, 128u);
        EXPECT_TRUE(cancelled.sha256.empty());
    }
    {
        OutFile out("copy-other-size.img");
        storage::CImageMap map(4999);
        // A map of 4999 sectors for a 5000-sector device is refused before any read, with the size
        // named in mapError.
        const auto refused = storage::CopyDeviceToFile(dev, out.fd, map, nullptr);
        EXPECT_FALSE(refused.Complete());
        EXPECT_NE(refused.mapError.find("4999"), std::string::npos) << refused.mapError;
        EXPECT_EQ(dev.reads, 1); // only the cancelled copy's one piece
    }
    // /dev/full accepts the open but fails every write with ENOSPC, whose message holds "No
    // space".
    const int full = ::open("/dev/full", O_RDWR);
    if (full < 0) GTEST_SKIP() << "/dev/full absent";
    storage::CImageMap map(5000);
    const auto failed = storage::CopyDeviceToFile(dev, full, map, nullptr);
    ::close(full);
    EXPECT_FALSE(failed.Complete());
    EXPECT_NE(failed.writeError.find("No space"), std::string::npos) << failed.writeError;
    // Nothing counts as rescued when its write failed.
    EXPECT_EQ(failed.rescuedSectors, 0u);
}
