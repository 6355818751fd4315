/*
 * Tests LZNT1: decompressing hand-built and real units, a bound on chunk output for random bytes,
 * cutting data runs into units of 16 clusters and reading a compressed file that mixes compressed,
 * sparse and stored units. A chunk header is a little-endian word whose low 12 bits are the
 * chunk's total length minus 3 and whose high bit marks a compressed chunk. In a compressed chunk,
 * each flag byte's bits mark which of the next eight items are two-byte tokens.
 */
#include "ntfs/lznt1.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "recover/file_writer.h"
#include "ntfs/ntfs_data_hooks.h"
#include "recover/recover_tree.h"
#include "testkit/fixtures.h"

namespace {

using namespace recover_test;
using Bytes = std::vector<std::uint8_t>;

Bytes B(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// "abc", stored: header size field = 5 - 3.
const Bytes kStoredAbc = B({0x02, 0x30, 'a', 'b', 'c'});
// "abc" then a back-reference 3 back, 6 long: flags 0x08, token (2 << 12) | (6 - 3).
const Bytes kCompressedAbc3 = B({0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x03, 0x20});

TEST(Lznt1, HandBuiltChunksDecompress) {
    struct Case {
        const char* name;
        Bytes unit;
        Bytes expected;
    };
    // Header 0xB003 gives a 6-byte chunk. Flag 0x01 makes the first item token 0x0001: offset 1,
    // length 4, reaching before the output's start, so four zeros come out before 'z'. Header
    // 0xB004 leaves one byte for a two-byte token, so decoding stops after "abc". Header 0x3FFF
    // claims 4098 bytes, but only "xy" is copied.
    const Case cases[] = {
        {"stored chunk is copied", kStoredAbc, Text("abc")},
        {"back-reference repeats earlier output", kCompressedAbc3, Text("abcabcabc")},
        {"back-reference before the chunk's start writes zeros",
         B({0x03, 0xB0, 0x01, 0x01, 0x00, 'z'}), B({0, 0, 0, 0, 'z'})},
        {"chunks follow one another", Cat(kStoredAbc, kCompressedAbc3), Text("abcabcabcabc")},
        {"a zero header ends the unit", Cat(Cat(kStoredAbc, B({0, 0})), kCompressedAbc3), Text("abc")},
        {"a token cut by the end of the data", B({0x04, 0xB0, 0x08, 'a', 'b', 'c', 0x03}), Text("abc")},
        {"a chunk longer than the data is cut", B({0xFF, 0x3F, 'x', 'y'}), Text("xy")},
        {"a single byte is no header", B({0x02}), Bytes{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ntfs::Lznt1Decompress(c.unit), c.expected);
    }
}

TEST(Lznt1, OffsetWidthGrowsWithTheOutput) {
    // 17 literals, then at position 17 the offset takes 5 bits: token (16 << 11) | (3 - 3)
    // copies 3 bytes from 17 back, the first three literals.
    Bytes chunk = B({0x00});
    for (int i = 0; i < 8; ++i) chunk.push_back(static_cast<std::uint8_t>('a' + i));
    chunk.push_back(0x00);
    for (int i = 8; i < 16; ++i) chunk.push_back(static_cast<std::uint8_t>('a' + i));
    chunk.push_back(0x02);
    chunk.push_back('q');
    chunk.push_back(0x00);
    chunk.push_back(0x80);
    Bytes unit = B({0, 0xB0});
    // The size field is the 2 header bytes plus the chunk, minus 3. 0xB0 sets the compressed bit.
    unit[0] = static_cast<std::uint8_t>(chunk.size() + 2 - 3);
    unit.insert(unit.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(ntfs::Lznt1Decompress(unit), Text("abcdefghijklmnopqabc"));
}

// A unit written by a real file-system driver (how: tests/ntfs/data/README).
TEST(Lznt1, RealUnitDecompressesToTheOriginalText) {
    // The real unit is 8192 bytes on disk and 20000 bytes decompressed.
    const Bytes unit = ReadAll(testkit::SourceDir() + "/tests/ntfs/data/lznt1_unit.bin");
    const Bytes original = ReadAll(testkit::SourceDir() + "/tests/ntfs/data/lznt1_unit.txt");
    ASSERT_EQ(unit.size(), 8192u);
    ASSERT_EQ(original.size(), 20000u);
    EXPECT_EQ(ntfs::Lznt1Decompress(unit), original);
}

TEST(Lznt1, HostileBytesNeverOverrunAChunk) {
    std::mt19937 random(12345);
    // The fixed seed makes the 300 random units the same on every run. Even rounds force the
    // compressed bit so that token decoding is exercised. Each chunk's output must stay within
    // kLznt1ChunkBytes.
    for (int round = 0; round < 300; ++round) {
        Bytes unit(static_cast<std::size_t>(random() % 70000));
        for (auto& b : unit) b = static_cast<std::uint8_t>(random());
        if (round % 2 == 0 && unit.size() > 2) unit[1] |= 0x80;  // mostly compressed chunks
        ntfs::Lznt1ForEachChunk(unit, [](support::Bytes out) {
            EXPECT_LE(out.size(), ntfs::kLznt1ChunkBytes);
            return true;
        });
    }
}

TEST(Lznt1, ExtentsAreCutIntoUnitsOfSixteenClusters) {
    using ntfs::UnitPiece;
    struct Case {
        const char* name;
        std::vector<DataRun> runs;
        std::vector<UnitPiece> pieces;
    };
    const std::int64_t S = kSparseRun;
    // Piece kinds: 1 is a unit of real clusters followed by sparse ones, 0 is 16 real clusters, 2
    // is 16 sparse clusters. unit is the unit index. A trailing unit of fewer than 16 clusters is
    // stored, so a 20-cluster run gives 16 clusters at 300 and 4 at 316. A run crossing a boundary
    // is cut, so 18 clusters at 10 give 16 stored and then clusters 26..27, which with 14 sparse
    // clusters make unit 1 compressed.
    const Case cases[] = {
        {"compressed unit", {{100, 2}, {S, 14}}, {{100, 2, 1, 0}, {S, 14, 1, 0}}},
        {"stored unit", {{200, 16}}, {{200, 16, 0, 0}}},
        {"sparse unit", {{S, 16}}, {{S, 16, 2, 0}}},
        {"incomplete last unit is stored", {{300, 20}}, {{300, 16, 0, 0}, {316, 4, 0, 1}}},
        {"all three kinds",
         {{100, 3}, {S, 13}, {S, 16}, {500, 5}},
         {{100, 3, 1, 0}, {S, 13, 1, 0}, {S, 16, 2, 1}, {500, 5, 0, 2}}},
        {"a run crossing a unit boundary",
         {{10, 18}, {S, 14}},
         {{10, 16, 0, 0}, {26, 2, 1, 1}, {S, 14, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IDataRunList list;
        for (const DataRun& r : c.runs) list.Append(r);
        const auto pieces = ntfs::SplitCompressionUnits(list, UINT64_MAX);
        ASSERT_TRUE(pieces);
        ASSERT_EQ(pieces->size(), c.pieces.size());
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ((*pieces)[i].start, c.pieces[i].start);
            EXPECT_EQ((*pieces)[i].length, c.pieces[i].length);
            EXPECT_EQ((*pieces)[i].kind, c.pieces[i].kind);
            EXPECT_EQ((*pieces)[i].unit, c.pieces[i].unit);
        }
    }
}

TEST(Lznt1, HugeRunsAreCutOnlyAsFarAsTheSizeNeeds) {
    IDataRunList list;
    list.Append(kSparseRun, std::uint64_t{1} << 40);
    // A sparse run of 2^40 clusters with a 32-byte size yields only 2 pieces. A cancel callback
    // that returns true yields no result at all.
    const auto pieces = ntfs::SplitCompressionUnits(list, 32);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(pieces->size(), 2u);
    const auto cancelled = ntfs::SplitCompressionUnits(list, 32, [] { return true; });
    EXPECT_FALSE(cancelled);
}

TEST(Lznt1, CompressedFileJoinsCompressedSparseAndStoredUnits) {
    const Bytes unit = ReadAll(testkit::SourceDir() + "/tests/ntfs/data/lznt1_unit.bin");
    const Bytes original = ReadAll(testkit::SourceDir() + "/tests/ntfs/data/lznt1_unit.txt");
    auto dev = PatternDev();
    // Sector 80 is cluster 10, so the real unit fills clusters 10 and 11 of unit 0.
    std::copy(unit.begin(), unit.end(), dev->Sector(10 * 8));  // clusters 10 and 11
    TreePtr tree = Volume(u"ntfs");
    const std::uint64_t size = 65536 + 65536 + 1000;
    AddFile(tree.get(), u"packed.txt", static_cast<std::int64_t>(size),
            Runs({{10, 2}, {kSparseRun, 14}, {kSparseRun, 16}, {40, 16}}), kAttrCompressed);
    CRecoverContext context;
    context.device = dev.get();
    context.ntfs = &ntfs::DataHooks();
    Bytes out;
    ASSERT_TRUE(recover::ReadFoundFileToMemory(context, tree->GetFirstChild(), out));
    Bytes expected = original;
    // Unit 0 decompresses to 20000 bytes, and zeros fill it to 65536. Sparse unit 1 adds 65536
    // more zeros. Stored unit 2 adds the first 1000 bytes of cluster 40.
    expected.resize(2 * 65536, 0);  // the rest of unit 0 (damaged short) and the sparse unit 1
    const Bytes stored = DevBytes(*dev, 40 * 8, 1000);
    expected.insert(expected.end(), stored.begin(), stored.end());
    EXPECT_EQ(out, expected);
}

}  // namespace
