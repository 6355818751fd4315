// Disk-image containers opened by content and read back: every format made by its real tool
// from the mbr3 fixture disk must read as that disk, from one thread or several; damaged
// containers give a reason, never a crash.
#include "storage/image_open.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "fuzz/image_exercise.h"
#include "storage/image_dev.h"
#include "support/sha256.h"
#include "testkit/container_fixtures.h"
#include "testkit/fixtures.h"

namespace {

namespace fs = std::filesystem;

// One row per container fixture: name labels the trace, file is the one opened, and format and
// segments are compared with what DescribeImage reports for it.
struct Container {
    const char* name;
    const char* file; // the file a user names as SOURCE
    const char* format;
    // Count of files the opened image draws on: four for the E01 set, two for an overlay or
    // snapshot taken together with its parent.
    std::uint32_t segments;
};

// Every row must read back as the same 61440-sector disk; the two split raw sets differ in suffix
// style, numeric from .001 and letters from .aa.
const Container kContainers[] = {
    {"EWF segment set (4 segments)", "mbr3.E01", "EWF (E01)", 4},
    {"dynamic VHD", "mbr3-dynamic.vhd", "VHD dynamic", 1},
    {"fixed VHD (footer at the end only)", "mbr3-fixed.vhd", "VHD fixed", 1},
    {"VHDX", "mbr3.vhdx", "VHDX dynamic", 1},
    {"monolithic sparse VMDK", "mbr3.vmdk", "VMDK", 1},
    {"VMDK descriptor with a split extent", "mbr3-split.vmdk", "VMDK descriptor", 2},
    {"VMDK snapshot with its parent beside it", "mbr3-snapshot.vmdk", "VMDK", 2},
    {"qcow2", "mbr3.qcow2", "qcow2", 1},
    {"qcow2 over a backing file", "mbr3-overlay.qcow2", "qcow2", 2},
    {"split raw .001..004", "mbr3-split.raw.001", "split raw", 4},
    {"split raw .aa..ac", "mbr3-alpha.raw.aa", "split raw", 3},
};

// Hashes the whole device in steps of 2048 sectors. A failed read returns a message naming the
// first sector of its step instead of a digest; that message can never equal a 64-character hex
// digest, so the caller's comparison fails and shows where.
std::string Sha256Of(IStorageDev& dev) {
    support::Sha256 hash;
    std::vector<std::uint8_t> buffer(2048 * kSectorSize);
    const std::uint64_t total = dev.GetSectorCount();
    for (std::uint64_t first = 0; first < total; first += 2048) {
        // The last step is cut to what remains: 61440 sectors are exactly 30 steps of 2048, while
        // a device of 3000 sectors would take 2048 and then 952.
        const std::uint64_t count = std::min<std::uint64_t>(2048, total - first);
        if (!dev.ReadSectors(buffer.data(), first, count))
            return "read failed at " + std::to_string(first);
        // Only count sectors are hashed, so bytes left in the buffer from an earlier, longer step
        // never reach the digest.
        hash.Update(std::span<const std::uint8_t>(buffer.data(), count * kSectorSize));
    }
    return hash.FinalHex();
}

// A scratch folder with copies of some container files, for damaging them.
std::string CopyFiles(const std::string& name, const std::vector<std::string>& files) {
    // Each name gets its own folder under the temp directory, removed first so that a copy left
    // damaged by an earlier run is not reused and copy_file, which refuses an existing target by
    // default, does not throw.
    const fs::path dir = fs::path(testkit::TempDir()) / ("damaged-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string& f : files) {
        fs::copy_file(fs::path(testkit::ContainerFixtureDir()) / f, dir / f);
    }
    return dir.string();
}

// Writes bytes over the file at offset without changing its length; opening with in as well as out
// keeps the stream from truncating the file, which out alone would do.
void Overwrite(const std::string& path, std::uint64_t offset,
               const std::vector<std::uint8_t>& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Fixture for tests that need the container files: dir is their folder, and every such test is
// skipped when the fixtures are absent.
class ImageOpen : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testkit::ContainerFixtureDir();
        if (dir.empty()) GTEST_SKIP() << "container fixtures absent";
    }
    std::string dir;
};

} // namespace

// DetectImageFormat decides from a file's first bytes and, separately, its last bytes. Each case
// gives a head and a tail; the format must follow from content alone, and anything unrecognised
// falls back to raw, including an empty file and a signature that is cut short or does not start
// the head.
TEST(ImageOpenDetect, FormatIsChosenByContentNotName) {
    // Puts the text at the start of a 1024-byte zero-filled head, as a real file's first bytes
    // would look.
    auto bytes = [](std::string_view text) {
        std::vector<std::uint8_t> v(text.begin(), text.end());
        v.resize(1024, 0);
        return v;
    };
    // Text with no padding, for a descriptor that is nothing but text.
    auto text = [](std::string_view t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
    // Bytes of 0x33 carry no signature, so a head or tail made of them must not select any
    // container format.
    const std::vector<std::uint8_t> none(1024, 0x33);
    // The fixed VHD tail is 512 bytes with the signature at its start, while the head paired with
    // it holds none.
    std::vector<std::uint8_t> fixedVhdTail = bytes("conectix");
    fixedVhdTail.resize(512);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> head;
        std::vector<std::uint8_t> tail;
        storage::ImageFormat format;
    };
    const Case cases[] = {
        {"EWF",
         bytes(std::string_view("EVF\x09\x0d\x0a\xff\x00", 8)),
         {},
         storage::ImageFormat::kEwf},
        {"EWF2 (Ex01)",
         bytes(std::string_view("EVF2\x0d\x0a\x81\x00", 8)),
         {},
         storage::ImageFormat::kEwf},
        {"EVF without the rest of the signature", bytes("EVF"), {}, storage::ImageFormat::kRaw},
        {"VHDX", bytes("vhdxfile"), {}, storage::ImageFormat::kVhdx},
        {"dynamic VHD: footer copy first", bytes("conectix"), {}, storage::ImageFormat::kVhd},
        {"fixed VHD: footer only at the end", none, fixedVhdTail, storage::ImageFormat::kVhd},
        {"qcow", bytes("QFI\xfb"), {}, storage::ImageFormat::kQcow},
        {"VMDK sparse extent", bytes("KDMV"), {}, storage::ImageFormat::kVmdk},
        {"VMDK descriptor",
         text("\n# Disk DescriptorFile\nversion=1\n"),
         {},
         storage::ImageFormat::kVmdk},
        {"VMDK descriptor padded with zeros",
         bytes("# Disk DescriptorFile\n"),
         {},
         storage::ImageFormat::kVmdk},
        {"descriptor text after binary bytes",
         text(std::string_view("\x01\x02# Disk DescriptorFile", 23)),
         {},
         storage::ImageFormat::kRaw},
        {"an MBR disk", none, none, storage::ImageFormat::kRaw},
        {"empty file", {}, {}, storage::ImageFormat::kRaw},
    };
    // The trace names the failing case, since all cases share one EXPECT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storage::DetectImageFormat(c.head, c.tail), c.format);
    }
}

// Opens each container and checks it against the raw fixture: size in sectors, SHA-256 of every
// sector, and the description's format, segment count and byte size.
TEST_F(ImageOpen, EveryContainerReadsBackAsTheRawDisk) {
    const std::string expected = testkit::ContainerSourceSha256();
    // A full SHA-256 hex digest is 64 characters; checking that first keeps a malformed expected
    // value from turning every comparison below into noise.
    ASSERT_EQ(expected.size(), 64u);
    for (const Container& c : kContainers) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto dev = storage::OpenImageFile(dir + "/" + c.file, error);
        ASSERT_NE(dev, nullptr) << error;
        // 61440 sectors of 512 bytes give the 31457280 bytes checked against virtualBytes below.
        EXPECT_EQ(dev->GetSectorCount(), 61440u); // 30 MiB
        EXPECT_EQ(Sha256Of(*dev), expected);
        const auto info = storage::DescribeImage(dev.get());
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->format, c.format);
        EXPECT_EQ(info->segments, c.segments);
        EXPECT_EQ(info->virtualBytes, 31457280u);
    }
}

// The plain fixture disk opens as a device too, but there is no container to describe, so
// DescribeImage yields nothing while the bytes still hash the same as every container's content.
TEST_F(ImageOpen, RawDiskStaysRawWithoutContainerDescription) {
    const std::string raw = testkit::FixtureImage("mbr3");
    ASSERT_FALSE(raw.empty());
    std::string error;
    auto dev = storage::OpenImageFile(raw, error);
    ASSERT_NE(dev, nullptr) << error;
    EXPECT_FALSE(storage::DescribeImage(dev.get()).has_value());
    EXPECT_EQ(Sha256Of(*dev), testkit::ContainerSourceSha256());
}

// Checks the metadata that the E01 set carries beyond the disk bytes.
TEST_F(ImageOpen, EwfDescriptionCarriesStoredHashesAndNotes) {
    std::string error;
    auto dev = storage::OpenImageFile(dir + "/mbr3.E01", error);
    ASSERT_NE(dev, nullptr) << error;
    const auto info = storage::DescribeImage(dev.get());
    ASSERT_TRUE(info.has_value());
    // Looks a fact up by name; an absent fact gives an empty string, which fails each check below
    // instead of crashing.
    auto fact = [&](const std::string& name) {
        for (const auto& f : info->facts) {
            if (f.name == name) return f.value;
        }
        return std::string();
    };
    // 32 and 40 hex characters are the lengths of MD5 and SHA-1 digests.
    EXPECT_EQ(fact("Stored MD5").size(), 32u);
    EXPECT_EQ(fact("Stored SHA1").size(), 40u);
    EXPECT_EQ(fact("Notes"), "acquired from the mbr3 fixture");
    EXPECT_EQ(fact("Case number"), "HAL-2024-001");
    EXPECT_EQ(fact("Examiner"), "Halyard tests");
}

// One device is shared by four threads doing random reads, each compared with the raw disk held in
// memory, for four container formats including a qcow2 overlay read through its backing file.
TEST_F(ImageOpen, ReadsFromSeveralThreadsMatchTheRawDisk) {
    const std::string raw = testkit::FixtureImage("mbr3");
    ASSERT_FALSE(raw.empty());
    std::ifstream in(raw, std::ios::binary);
    // The whole raw disk is loaded once as the reference for every format.
    const std::vector<std::uint8_t> disk((std::istreambuf_iterator<char>(in)), {});
    for (const char* file : {"mbr3.E01", "mbr3.vhdx", "mbr3.vmdk", "mbr3-overlay.qcow2"}) {
        SCOPED_TRACE(file);
        std::string error;
        auto dev = storage::OpenImageFile(dir + "/" + file, error);
        ASSERT_NE(dev, nullptr) << error;
        // Atomic because any of the four threads may count a mismatch at the same time.
        std::atomic<int> mismatches{0};
        auto reader = [&](unsigned seed) {
            // Fixed seeds 1 to 4 make each thread's read pattern repeat from run to run while
            // differing between threads.
            std::mt19937 rng(seed);
            std::vector<std::uint8_t> buffer(64 * kSectorSize);
            for (int i = 0; i < 300; ++i) {
                // first is at most 61375 and count at most 64, so the last sector touched is at
                // most 61438 and every read lies inside the 61440-sector disk.
                const std::uint64_t first = rng() % (61440 - 64);
                const std::uint64_t count = 1 + rng() % 64;
                // A failed read counts as a mismatch too, so an error cannot pass unnoticed.
                if (!dev->ReadSectors(buffer.data(), first, count) ||
                    std::memcmp(buffer.data(), disk.data() + first * kSectorSize,
                                count * kSectorSize) != 0) {
                    ++mismatches;
                }
            }
        };
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 4; ++t)
            threads.emplace_back(reader, t + 1);
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(mismatches.load(), 0);
    }
}

// Reads must stay inside the virtual disk: the last sector alone reads, while a read reaching one
// sector past it or starting past it fails.
TEST_F(ImageOpen, ReadsOutsideTheVirtualDiskFail) {
    std::string error;
    auto dev = storage::OpenImageFile(dir + "/mbr3.qcow2", error);
    ASSERT_NE(dev, nullptr) << error;
    std::vector<std::uint8_t> buffer(2 * kSectorSize);
    EXPECT_TRUE(dev->ReadSectors(buffer.data(), 61439, 1));
    EXPECT_FALSE(dev->ReadSectors(buffer.data(), 61439, 2));
    EXPECT_FALSE(dev->ReadSectors(buffer.data(), 61440, 1));
    // ~0 is the largest sector number; adding the count of 2 wraps to 1 in 64-bit arithmetic, and
    // the read must still be refused.
    EXPECT_FALSE(dev->ReadSectors(buffer.data(), ~std::uint64_t{0}, 2));
}

// Each case copies some container files into a fresh folder, damages them or not, and opens the
// first; opening must fail with an error holding both the reason and the opened file's name.
TEST_F(ImageOpen, DamagedContainersAreRefusedWithTheReason) {
    struct Case {
        const char* name;
        std::vector<std::string> files; // copied; the first is opened
        std::function<void(const std::string& dir)> damage;
        const char* reason;
    };
    // No damage: these cases are made by leaving files out of the copy.
    const auto none = [](const std::string&) {};
    const Case cases[] = {
        {"E01 set without its second segment",
         {"mbr3.E01", "mbr3.E03", "mbr3.E04"},
         none,
         "EWF segment mbr3.E02 is missing (mbr3.E03 is present)"},
        {"E01 set without its last segment",
         {"mbr3.E01", "mbr3.E02", "mbr3.E03"},
         none,
         "incomplete or damaged: a segment is truncated, or the one after mbr3.E03 is missing"},
        {"VHDX with both headers zeroed",
         {"mbr3.vhdx"},
         [](const std::string& dir) {
             // 128 KiB of zeros written from 64 KiB onward, the span the case name calls both
             // headers.
             Overwrite(dir + "/mbr3.vhdx", 64 * 1024, std::vector<std::uint8_t>(128 * 1024));
         },
         "unable to read image header"},
        {"qcow2 whose L1 table lies past the end",
         {"mbr3.qcow2"},
         [](const std::string& dir) {
             // At header offset 40 these big-endian bytes give 2^32 = 4294967296, the offset
             // quoted in the expected reason.
             Overwrite(dir + "/mbr3.qcow2", 40, {0, 0, 0, 1, 0, 0, 0, 0});
         },
         "unable to read cluster table at offset: 4294967296"},
        {"qcow2 whose virtual size its L1 table cannot address (2^63 bytes)",
         {"mbr3.qcow2"},
         [](const std::string& dir) {
             // At offset 24 a leading 0x80 followed by seven zero bytes is 2^63, the size named in
             // the case.
             Overwrite(dir + "/mbr3.qcow2", 24, {0x80, 0, 0, 0, 0, 0, 0, 0});
         },
         "the virtual size is larger than its cluster tables can address"},
        {"qcow2 one cluster larger than its L1 table maps",
         {"mbr3.qcow2"},
         [](const std::string& dir) {
             // 64 KiB clusters: one L1 entry maps 512 MiB; the fixture's table has one entry.
             Overwrite(dir + "/mbr3.qcow2", 24, {0, 0, 0, 0, 0x20, 0x01, 0, 0});
         },
         "the virtual size is larger than its cluster tables can address"},
        {"dynamic VHD cut short (no footer)",
         {"mbr3-dynamic.vhd"},
         [](const std::string& dir) { fs::resize_file(dir + "/mbr3-dynamic.vhd", 4000000); },
         "unable to read file footer"},
        {"qcow2 overlay without its backing file",
         {"mbr3-overlay.qcow2"},
         none,
         "backing file \"mbr3-base.qcow2\", which was not found"},
        {"VMDK descriptor without its extent",
         {"mbr3-split.vmdk"},
         none,
         "cannot open its extent files"},
        {"VMDK snapshot without its parent",
         {"mbr3-snapshot.vmdk"},
         none,
         "snapshot whose parent \"mbr3.vmdk\" was not found beside it"},
        {"split raw without its second piece",
         {"mbr3-split.raw.001", "mbr3-split.raw.003"},
         none,
         "piece mbr3-split.raw.002 is missing (mbr3-split.raw.003 is present)"},
    };
    // n gives each case its own folder, so no case sees another's damage.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = CopyFiles(std::to_string(n++), c.files);
        c.damage(copy);
        std::string error;
        EXPECT_EQ(storage::OpenImageFile(copy + "/" + c.files[0], error), nullptr);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // The message must also name the file the user opened, not only the piece at fault.
        EXPECT_NE(error.find(c.files[0]), std::string::npos) << error;
    }
}

// A container cut short can still open when its headers survive, and the damage shows only when a
// read reaches the lost bytes. The whole disk is read in 2048-sector steps until one fails, and
// ImageLastError must then hold the reason.
TEST_F(ImageOpen, DamageFoundWhileReadingFailsTheReadWithItsOffset) {
    struct Case {
        const char* name;
        const char* file;
        std::uint64_t keepBytes;
        const char* reason;
    };
    const Case cases[] = {
        {"qcow2 cut inside a cluster", "mbr3.qcow2", 1500000,
         "lie past the end of mbr3.qcow2 (the file is cut short)"},
        {"VHDX cut short: blocks past the end", "mbr3.vhdx", 5 * 1024 * 1024, "read at byte "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = CopyFiles("read-" + std::to_string(n++), {c.file});
        // keepBytes keeps the headers but drops later data: 1500000 bytes of the qcow2 and 5 MiB
        // of the VHDX are left.
        fs::resize_file(copy + "/" + c.file, c.keepBytes);
        std::string error;
        auto dev = storage::OpenImageFile(copy + "/" + c.file, error);
        ASSERT_NE(dev, nullptr) << error;
        std::vector<std::uint8_t> buffer(2048 * kSectorSize);
        bool failed = false;
        // Stops at the first failure so that ImageLastError still describes it; the fixture's
        // 61440 sectors are exactly 30 steps of 2048, so no step runs past the disk.
        for (std::uint64_t s = 0; s < dev->GetSectorCount() && !failed; s += 2048) {
            failed = !dev->ReadSectors(buffer.data(), s, 2048);
        }
        EXPECT_TRUE(failed);
        EXPECT_NE(storage::ImageLastError(dev.get()).find(c.reason), std::string::npos)
            << storage::ImageLastError(dev.get());
    }
}

// Replays each xz-compressed input kept under tests/regress/image through the image exerciser; it
// needs the xz tool on the PATH and a shell for std::system.
TEST(ImageOpenRegress, RegressionInputsAreHandled) {
    const fs::path dir = fs::path(testkit::SourceDir()) / "tests/regress/image";
    std::size_t replayed = 0;
    for (const auto& file : fs::directory_iterator(dir)) {
        if (file.path().extension() != ".xz") continue;
        SCOPED_TRACE(file.path().filename().string());
        // stem drops the .xz extension, so the decompressed copy keeps the input's own name.
        const fs::path out = fs::path(testkit::TempDir()) / file.path().stem();
        const std::string cmd = "xz -dc '" + file.path().string() + "' > '" + out.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_TRUE(image_fuzz::ExerciseImageFile(out.string()));
        ++replayed;
    }
    // At least one input must have run, so an empty or misplaced folder cannot pass silently.
    EXPECT_GE(replayed, 1U);
}

// The E01 chunk holding sector 26656 is corrupted in a copy of the set; reading it must fail every
// time, while the chunks on either side still read.
TEST_F(ImageOpen, EwfChunkWithAWrongChecksumFailsEveryReadOfIt) {
    const std::string copy =
        CopyFiles("ewf-checksum", {"mbr3.E01", "mbr3.E02", "mbr3.E03", "mbr3.E04"});
    // Flip one byte of the stored chunk that holds disk sector 26656 (the first MFT record of
    // the NTFS partition, found in the segment by its bytes).
    const std::string raw = testkit::FixtureImage("mbr3");
    std::ifstream rawIn(raw, std::ios::binary);
    std::vector<char> sector(512);
    rawIn.seekg(26656 * 512);
    rawIn.read(sector.data(), 512);
    std::ifstream segIn(copy + "/mbr3.E02", std::ios::binary);
    const std::string segment((std::istreambuf_iterator<char>(segIn)), {});
    // Finding the raw sector's 512 bytes verbatim in the segment locates the stored chunk; the
    // assertion fails if they are not there.
    const std::size_t at = segment.find(std::string(sector.begin(), sector.end()));
    ASSERT_NE(at, std::string::npos);
    // The bitwise NOT of the byte 100 bytes into the sector always differs from it, so exactly one
    // byte changes.
    Overwrite(copy + "/mbr3.E02", at + 100,
              {static_cast<std::uint8_t>(~static_cast<std::uint8_t>(segment[at + 100]))});

    std::string error;
    auto dev = storage::OpenImageFile(copy + "/mbr3.E01", error);
    ASSERT_NE(dev, nullptr) << error;
    std::vector<std::uint8_t> buffer(64 * kSectorSize);
    // Sectors 26560..26623 are the 64-sector chunk just before the damaged one, which starts at
    // 26624 = 416 × 64.
    EXPECT_TRUE(dev->ReadSectors(buffer.data(), 26560, 64));
    for (int attempt = 0; attempt < 2; ++attempt) { // the library caches the chunk: still refused
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(dev->ReadSectors(buffer.data(), 26656, 1));
        // The reason names the whole damaged chunk, 26624..26687, not only the sector asked for.
        EXPECT_NE(storage::ImageLastError(dev.get()).find(
                      "chunk checksum mismatch in sectors 26624..26687"),
                  std::string::npos)
            << storage::ImageLastError(dev.get());
    }
    // 26688 starts the next chunk, which is undamaged and must still read.
    EXPECT_TRUE(dev->ReadSectors(buffer.data(), 26688, 64));
}
