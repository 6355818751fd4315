// The limits every carved find is held to: its size never runs past the source's end (a
// header's stated size is taken only when the source holds it), and the work spent sizing it
// is bounded and stops on cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string_view>
#include <vector>

#include "raw/raw_readers.h"
#include "raw/raw_search_controller.h"
#include "raw/raw_type_table.h"
#include "testkit/memory_dev.h"

namespace {

void FillNoise(testkit::MemoryDev& dev, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (std::uint8_t& b : dev.Bytes())
        b = static_cast<std::uint8_t>(rng());
}

// Little-endian header bytes: text as is, numbers as 16- or 32-bit fields.
struct Field {
    Field(std::string_view text) : bytes(text.begin(), text.end()) {}
    static Field U16(std::uint16_t v) { return Field({std::uint8_t(v), std::uint8_t(v >> 8)}); }
    static Field U32(std::uint32_t v) {
        return Field({std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                      std::uint8_t(v >> 24)});
    }
    std::vector<std::uint8_t> bytes;

private:
    Field(std::initializer_list<std::uint8_t> b) : bytes(b) {}
};

void Plant(testkit::MemoryDev& dev, std::uint64_t offset, std::initializer_list<Field> fields) {
    for (const Field& f : fields) {
        std::memcpy(dev.Bytes().data() + offset, f.bytes.data(), f.bytes.size());
        offset += f.bytes.size();
    }
}

// Runs the controller over the whole device without the ring (it reads each chunk).
CRawResultSet Scan(CRAWSearchController& c, IStorageDev& dev) {
    CRawResultSet results;
    SearchStatistics stats;
    c.SetRawResultSet(&results);
    c.SetDevice(&dev);
    c.BeginSearch();
    for (std::uint64_t first = 0; first < dev.GetSectorCount(); first += 6144) {
        (void)c.SearchChunk(first, std::min<std::uint64_t>(6144, dev.GetSectorCount() - first),
                            stats);
    }
    c.EndSearch();
    return results;
}

Field BmpHeader(std::uint32_t stated) {
    // 100 x 100 pixels of 24 bits: 54 header bytes and 100 rows of 300 bytes.
    std::string h;
    for (const Field& f : {Field("BM"), Field::U32(stated), Field::U32(0), Field::U32(54),
                           Field::U32(40), Field::U32(100), Field::U32(100), Field::U16(1),
                           Field::U16(24), Field::U32(0), Field::U32(30000)})
        h.append(f.bytes.begin(), f.bytes.end());
    return Field(h);
}

Field CabHeader(std::uint32_t stated) {
    // No folder, no file: the cabinet's tables prove its 36 header bytes.
    std::string h;
    for (const Field& f : {Field("MSCF"), Field::U32(0), Field::U32(stated), Field::U32(0),
                           Field::U32(0), Field::U32(0), Field::U16(0x0103), Field::U16(0),
                           Field::U16(0), Field::U16(0), Field::U16(0), Field::U16(0)})
        h.append(f.bytes.begin(), f.bytes.end());
    return Field(h);
}

} // namespace

TEST(RawFindLimits, SizesNeverRunPastTheSourceEnd) {
    constexpr std::uint64_t kSectors = 4096;
    testkit::MemoryDev dev(kSectors);
    FillNoise(dev, 7);
    const std::string_view fmt16("\x01\x00\x02\x00\x44\xAC\x00\x00\x10\xB1\x02\x00\x04\x00\x10\x00", 16);
    struct Case {
        const char* name;
        std::uint64_t sector;
        std::int32_t type;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"a BMP stating 4 GiB is sized by its dimensions", 10, kRawBMP, 30054},
        {"a BMP stating what its dimensions give keeps it", 200, kRawBMP, 30054},
        {"a BMP in the last sector keeps its headers", kSectors - 1, kRawBMP, 54},
        {"a cabinet stating 4 GiB is sized by its tables", 300, kRawCAB, 36},
        {"a cabinet stating 1 GiB is sized by its tables", 400, kRawCAB, 36},
        {"a cabinet stating what fits keeps it", 500, kRawCAB, 2000},
        {"a WAV stating 4 GiB ends after its whole chunks", 600, kRawWAV, 36},
        {"a WAV without a stated size ends after its whole chunks", 700, kRawWAV, 1044},
        {"an AVI stating 4 GiB whose first chunk runs past the end", 800, kRawAVI, 12},
        {"an AVI near the end ends after its whole chunks", kSectors - 6, kRawAVI, 120},
        {"an AU stating 2 GiB runs to the source's end", 900, kRawAU, (kSectors - 900) * 512},
    };
    Plant(dev, 10 * 512, {BmpHeader(0xFFFFFF00)});
    Plant(dev, 200 * 512, {BmpHeader(30054)});
    Plant(dev, (kSectors - 1) * 512, {BmpHeader(30054)});
    Plant(dev, 300 * 512, {CabHeader(0xFFFFFFF0)});
    Plant(dev, 400 * 512, {CabHeader(0x40000000)});
    Plant(dev, 500 * 512, {CabHeader(2000)});
    Plant(dev, 600 * 512, {Field("RIFF"), Field::U32(0xFFFFFFF0), Field("WAVEfmt "), Field::U32(16),
                           Field(fmt16), Field("data"), Field::U32(0xFFFFFF00)});
    Plant(dev, 700 * 512, {Field("RIFF"), Field::U32(0xFFFFFFFF), Field("WAVEfmt "), Field::U32(16),
                           Field(fmt16), Field("data"), Field::U32(1000)});
    dev.Bytes()[700 * 512 + 1044] = 0x01; // not a chunk name
    Plant(dev, 800 * 512, {Field("RIFF"), Field::U32(0xFFFFFFF0), Field("AVI LIST"), Field::U32(0x7FFFFFF0)});
    Plant(dev, (kSectors - 6) * 512, {Field("RIFF"), Field::U32(10000), Field("AVI LIST"), Field::U32(100)});
    dev.Bytes()[(kSectors - 6) * 512 + 120] = 0x01;
    // ".snd" numbers are big-endian: data at 24, 2 GiB of it.
    Plant(dev, 900 * 512, {Field(std::string_view(".snd\x00\x00\x00\x18\x7F\xFF\xFF\xFF", 12))});

    CRAWSearchController c;
    c.SetTypes({kRawBMP, kRawCAB, kRawWAV, kRawAVI, kRawAU});
    const CRawResultSet results = Scan(c, dev);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto it = results.Finds().find(k.sector);
        ASSERT_NE(it, results.Finds().end());
        EXPECT_EQ(it->second->type, k.type);
        EXPECT_EQ(it->second->size, k.size);
    }
    for (const auto& [start, find] : results.Finds()) {
        EXPECT_LE(start * 512 + find->size, kSectors * 512) << "find at sector " << start;
    }
}

TEST(RawFindLimits, DeferredZipHeadersCostNoMoreThanNoise) {
    // 10,000 local headers whose sizes follow their data, with no data descriptor anywhere:
    // each member's data is searched for its end only up to the next header.
    constexpr std::uint64_t kSectors = 20'000;
    testkit::MemoryDev noise(kSectors);
    FillNoise(noise, 11);
    testkit::MemoryDev flood(noise.Bytes());
    for (std::uint64_t s = 0; s < 10'000; ++s) {
        Plant(flood, s * 2 * 512, {Field("PK\x03\x04"), Field::U16(20), Field::U16(0x0008),
                                   Field::U16(8), Field::U32(0), Field::U32(0), Field::U32(0),
                                   Field::U32(0), Field::U16(5), Field::U16(0), Field("a.txt")});
    }
    auto timed = [](IStorageDev& dev, std::size_t& finds, std::uint64_t& sized) {
        CRAWSearchController c;
        c.SetTypes({kRawZIP});
        const auto start = std::chrono::steady_clock::now();
        const CRawResultSet results = Scan(c, dev);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        finds = results.Size();
        sized = 0;
        for (const auto& [s, f] : results.Finds()) {
            if (f->size == 35) ++sized; // the header and its name: where the data starts
        }
        return elapsed.count();
    };
    std::size_t finds = 0;
    std::uint64_t sized = 0;
    const double noiseSeconds = timed(noise, finds, sized);
    const double floodSeconds = timed(flood, finds, sized);
    EXPECT_EQ(finds, 10'000u);
    EXPECT_EQ(sized, 10'000u);
    EXPECT_LT(floodSeconds, 5 * noiseSeconds + 0.5)
        << "noise " << noiseSeconds << " s, deferred headers " << floodSeconds << " s";
}

TEST(RawFindLimits, CancelStopsASearchUnderWayAndTheRestOfTheChunk) {
    // A deferred ZIP header before 32 MiB of bytes that hold no record: its search would look
    // at every one of them. A JPEG later in the same chunk is never tested.
    testkit::MemoryDev dev(std::uint64_t{65536});
    std::memset(dev.Bytes().data(), 'A', dev.Bytes().size());
    Plant(dev, 0, {Field("PK\x03\x04"), Field::U16(20), Field::U16(0x0008), Field::U16(8),
                   Field::U32(0), Field::U32(0), Field::U32(0), Field::U32(0), Field::U16(5),
                   Field::U16(0), Field("a.txt")});
    Plant(dev, 100 * 512, {Field(std::string_view("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10))});
    int polls = 0;
    CRAWSearchController c;
    c.SetTypes({kRawZIP, kRawJPG});
    c.SetCancelCheck([&] { return ++polls > 3; });
    const CRawResultSet results = Scan(c, dev);
    EXPECT_TRUE(c.Cancelled());
    EXPECT_LE(c.LastFindWork(), std::uint64_t{4} << 20);
    EXPECT_EQ(results.Finds().count(100), 0u);

    // The same without cancel looks at every byte up to the default size.
    CRAWSearchController whole;
    whole.SetTypes({kRawZIP});
    (void)Scan(whole, dev);
    EXPECT_FALSE(whole.Cancelled());
    EXPECT_GT(whole.LastFindWork(), std::uint64_t{30} << 20);
}

TEST(RawFindLimits, WindowBudgetEndsAWalkAndASearchPaysOncePerByte) {
    testkit::MemoryDev dev(std::uint64_t{4096});
    std::memset(dev.Bytes().data(), 'A', dev.Bytes().size());
    static constexpr std::uint8_t kEof[] = {'E', 'O', 'F', '\r', '\n'};
    RawWindowBuffer buffer;
    std::uint64_t size = 0;

    buffer.StartFind(kUnlimitedWork);
    RawByteWindow window(&dev, 0, buffer);
    ASSERT_TRUE(FindEndMarker(window, kEof, 100'000, size));
    EXPECT_EQ(size, 100'000u);
    EXPECT_LE(buffer.Spent(), 100'000u + sizeof kEof);
    EXPECT_FALSE(buffer.Stopped());

    buffer.StartFind(10'000);
    RawByteWindow again(&dev, 0, buffer);
    size = 0;
    EXPECT_FALSE(FindEndMarker(again, kEof, 100'000, size));
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(buffer.Stopped());
    EXPECT_FALSE(buffer.Cancelled());
    EXPECT_LE(buffer.Spent(), 10'000u);
    EXPECT_EQ(again.At(0, 1), nullptr); // stopped for the rest of the find

    // Whole-sector reads outside the windows pay too.
    buffer.StartFind(1024);
    EXPECT_TRUE(buffer.Charge(512));
    EXPECT_TRUE(buffer.Charge(512));
    EXPECT_FALSE(buffer.Charge(1));
}
