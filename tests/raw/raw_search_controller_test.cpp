#include "raw/raw_search_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <stdexcept>

#include "fullscan/scan_mode.h"
#include "raw/raw_registry.h"
#include "raw/raw_type_table.h"
#include "testkit/memory_dev.h"

namespace {

std::vector<std::int32_t> OwnCodes(const RawAnalyserRegistry& r) {
    std::vector<std::int32_t> codes;
    for (const auto& a : r.Analysers())
        codes.push_back(a->OwnCode());
    return codes;
}

// Runs the controller over a whole device without the ring (it then reads each chunk).
void Scan(CRAWSearchController& c, IStorageDev& dev, SearchStatistics& stats) {
    c.SetDevice(&dev);
    c.BeginSearch();
    for (std::uint64_t first = 0; first < dev.GetSectorCount(); first += 6144) {
        (void)c.SearchChunk(first, std::min<std::uint64_t>(6144, dev.GetSectorCount() - first),
                            stats);
    }
    c.EndSearch();
}

} // namespace

TEST(RawSearchController, RegistryKeepsOneAnalyserPerFamily) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> codes;
        std::vector<std::int32_t> own;
    };
    const Case cases[] = {
        {"compound documents share one analyser", {kRawXLS, kRawPPT, kRawMAX}, {kRawOLE}},
        {"Word makes the compound and the early-Word analysers",
         {kRawDOC, kRawXLS},
         {kRawOLE, kRawDOC}},
        {"Word after a compound type adds only early Word", {kRawPPT, kRawDOC}, {kRawOLE, kRawDOC}},
        {"Illustrator is served by the PDF analyser", {kRawAI, kRawPDF}, {kRawPDF}},
        {"RIFF types share one analyser", {kRawAVI, kRawWAV, kRawCDR}, {kRawRIFF}},
        {"HTML makes both HTML analysers", {kRawHTM}, {kRawHTM, kRawHTM}},
        {"Ogg and Matroska families", {kRawOGV, kRawOGG, kRawWEBM, kRawMKV}, {kRawOGG, kRawMKV}},
        {"camera raw per chosen code", {kRawCR2, kRawARW}, {kRawCR2, kRawARW}},
        {"codes no analyser serves", {14, 19, 85, 1000}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawAnalyserRegistry r;
        r.Rebuild({kRawJPG});
        r.Rebuild(c.codes); // a rebuild drops what was there
        EXPECT_EQ(OwnCodes(r), c.own);
    }
}

// Every type the user can choose is carved by exactly one analyser, but for Word (the compound
// document analyser and the one of Word before it), HTML (8-bit and UTF-16 pages), and Nikon and
// Pentax raw files (little-endian ones by the camera-raw analyser, big-endian ones as TIFF);
// each analyser's own code comes first among the codes it serves.
TEST(RawSearchController, EveryChosenTypeHasItsAnalyser) {
    const std::multiset<std::int32_t> twice = {kRawDOC, kRawHTM, kRawNEF, kRawPEF};
    for (std::size_t g = 0; g < RawTypeTable::kGroupCount; ++g) {
        for (const RawTypeEntry& e : RawTypeTable::Get().Group(g)) {
            SCOPED_TRACE(e.code);
            std::size_t serving = 0;
            for (const RawAnalyserRow& row : RawAnalyserRows())
                serving += static_cast<std::size_t>(std::count(row.codes.begin(), row.codes.end(), e.code));
            EXPECT_EQ(serving, twice.count(e.code) != 0 ? 2u : 1u);
        }
    }
    for (const RawAnalyserRow& row : RawAnalyserRows()) {
        ASSERT_FALSE(row.codes.empty());
        EXPECT_EQ(row.make()->OwnCode(), row.codes.front());
    }
}

TEST(RawSearchController, EntryTablesSortOnTwoBytesWithOffsetKeysApart) {
    CRAWSearchController c;
    c.SetTypes(RawTypesForMode(kModeFull));
    c.BeginSearch();
    ASSERT_FALSE(c.KeyedTable().empty());
    for (std::size_t i = 1; i < c.KeyedTable().size(); ++i) {
        EXPECT_LE(c.KeyedTable()[i - 1].Lead(), c.KeyedTable()[i].Lead());
    }
    // Keys inside the sector: tar's "ustar" at 257, QuickTime's first atoms at 4.
    std::multiset<std::uint32_t> offsets;
    for (const SignatureEntry& e : c.OffsetList()) offsets.insert(e.offset);
    EXPECT_EQ(offsets, (std::multiset<std::uint32_t>{4, 4, 257}));
    EXPECT_EQ(c.Registry().Analysers().size(), 58u); // 77 types, families shared
}

TEST(RawSearchController, PictureInsideAnArchiveGivesTwoResults) {
    testkit::MemoryDev dev(std::uint64_t{100});
    std::memcpy(dev.Sector(10), "PK\x03\x04", 4);
    const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
    std::memcpy(dev.Sector(11), jpeg, sizeof jpeg);
    CRAWSearchController c;
    c.SetTypes({kRawZIP, kRawJPG});
    CRawResultSet set;
    c.SetRawResultSet(&set);
    SearchStatistics stats;
    Scan(c, dev, stats);
    ASSERT_EQ(set.Size(), 2u);
    EXPECT_EQ(set.Finds().at(10)->type, kRawZIP);
    EXPECT_EQ(set.Finds().at(11)->type, kRawJPG);
    EXPECT_EQ(set.Finds().at(11)->analyserCode, kRawJPG);
    EXPECT_EQ(stats.carvedFiles, 2u);
}

TEST(RawSearchController, FirstAcceptingAnalyserWinsTheSector) {
    testkit::MemoryDev dev(std::uint64_t{20});
    std::memcpy(dev.Sector(5), "RIFF\x10\x00\x00\x00WAVEfmt ", 16);
    CRAWSearchController c;
    c.SetTypes({kRawAVI, kRawWAV}); // two RIFF analysers with the same key
    CRawResultSet set;
    c.SetRawResultSet(&set);
    SearchStatistics stats;
    Scan(c, dev, stats);
    ASSERT_EQ(set.Size(), 1u);
    EXPECT_EQ(set.Finds().at(5)->type, kRawWAV);
    EXPECT_EQ(set.Finds().at(5)->size, 24u);
    EXPECT_EQ(stats.carvedFiles, 1u);
}

TEST(RawSearchController, ZeroLedSectorsAndRejectionsLeaveNothingBehind) {
    testkit::MemoryDev dev(std::uint64_t{50});
    // A sector that looks like a BMP but is not one: the rejection must not leak into the
    // next find.
    std::memcpy(dev.Sector(3), "BM\x10\x00\x00\x00\x01\x00", 8);
    std::memcpy(dev.Sector(4), "GIF89a", 6);
    // Zero-led: the four first bytes are zero, the rest would be a key.
    std::memcpy(dev.Sector(6) + 4, "GIF89a", 6);
    CRAWSearchController c;
    c.SetTypes({kRawBMP, kRawGIF});
    CRawResultSet set;
    c.SetRawResultSet(&set);
    SearchStatistics stats;
    Scan(c, dev, stats);
    ASSERT_EQ(set.Size(), 1u);
    const CRawFileInfo& gif = *set.Finds().at(4);
    EXPECT_EQ(gif.type, kRawGIF);
    EXPECT_EQ(gif.size, 14u); // no block after the header: the trailer position ends it
    EXPECT_EQ(gif.start, 4u);
}

namespace {

// Throws from the window reads of a size search (1025 sectors), as a device layer may.
class ThrowingDev : public testkit::MemoryDev {
public:
    using MemoryDev::MemoryDev;
    bool ReadSectors(void* buffer, std::uint64_t first, std::uint64_t count) override {
        if (count == kWindowReadSectors) throw std::runtime_error("device gone");
        return MemoryDev::ReadSectors(buffer, first, count);
    }
};

} // namespace

TEST(RawSearchController, SizeFailureIsSwallowedAndTheFindKeptWithoutSize) {
    ThrowingDev dev(std::uint64_t{2000});
    std::memcpy(dev.Sector(2), "<html>", 6);
    std::memcpy(dev.Sector(9), "GIF87a", 6);
    CRAWSearchController c;
    c.SetTypes({kRawHTM, kRawGIF});
    CRawResultSet set;
    c.SetRawResultSet(&set);
    SearchStatistics stats;
    Scan(c, dev, stats);
    ASSERT_EQ(set.Size(), 2u); // the scan went on after the failure
    EXPECT_EQ(set.Finds().at(2)->size, 0u);
    EXPECT_EQ(set.Finds().at(9)->size, 0u);
    EXPECT_EQ(c.SizeFailures(), 2u);
}

TEST(RawSearchController, EmptyTypeListFindsNothing) {
    testkit::MemoryDev dev(std::uint64_t{10});
    std::memcpy(dev.Sector(2), "GIF87a", 6);
    CRAWSearchController c;
    c.SetTypes({});
    CRawResultSet set;
    c.SetRawResultSet(&set);
    SearchStatistics stats;
    Scan(c, dev, stats);
    EXPECT_EQ(set.Size(), 0u);
    EXPECT_EQ(stats.carvedFiles, 0u);
}

TEST(RawSearchController, ModesChooseTheirTypes) {
    const std::vector<std::int32_t> media = RawTypesForMode(kModeDigitalMedia);
    const std::vector<std::int32_t> full = RawTypesForMode(kModeFull);
    EXPECT_EQ(media.size(), 53u);
    EXPECT_EQ(media.front(), kRawMAX); // Graphics first
    EXPECT_EQ(media.back(), kRawFLAC); // then Multimedia
    EXPECT_EQ(full.size(), 77u);
    EXPECT_EQ(full.front(), kRaw3GP);
    ScanOptions options;
    SetMode(kModeDigitalMedia, options);
    SetMode(kModeDeleted, options);
    EXPECT_EQ(options.rawTypeList, full);
    // Default options: the FAT, NTFS and exFAT controllers, then the carving one.
    auto controllers = BuildScanControllers(options);
    std::vector<std::int32_t> kinds;
    for (const auto& c : controllers) kinds.push_back(c->GetKind());
    EXPECT_EQ(kinds, (std::vector<std::int32_t>{1, 0, 3, 2}));
    options.rawOnly = 1;
    controllers = BuildScanControllers(options);
    ASSERT_EQ(controllers.size(), 1u);
    EXPECT_EQ(controllers[0]->GetKind(), 2);
    options.rawScan = 0;
    EXPECT_TRUE(BuildScanControllers(options).empty());
}
