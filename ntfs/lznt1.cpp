#include "ntfs/lznt1.h"

#include <algorithm>
#include <array>

namespace ntfs {

namespace {

namespace chunk {
constexpr std::uint16_t kCompressedFlag = 0x8000;
constexpr std::uint16_t kSizeMask = 0x0FFF;
constexpr std::size_t kHeaderBytes = 2;
constexpr std::size_t kSizeBias = 3;  // size field + 3 = chunk bytes, header included
}  // namespace chunk

// Offset bits of a back-reference token when `produced` bytes of the chunk exist already:
// 4 up to 16 bytes, then one more each time the output doubles, at most 12.
unsigned OffsetBits(std::size_t produced) {
    unsigned bits = 4;
    for (std::size_t p = produced > 0 ? produced - 1 : 0; p >= 0x10 && bits < 12; p >>= 1) ++bits;
    return bits;
}

}  // namespace

std::optional<std::vector<UnitPiece>> SplitCompressionUnits(
    const IDataRunList& extents, std::uint64_t maxClusters,
    const std::function<bool()>& checkCancel) {
    std::vector<UnitPiece> pieces;
    std::size_t unitFirst = 0;  // index of the first piece of the open unit
    std::uint64_t filled = 0;   // clusters of the open unit so far
    std::uint64_t unit = 0;
    std::uint64_t covered = 0;  // clusters of all completed units
    for (const DataRun& run : extents.Runs()) {
        if (checkCancel && checkCancel()) return std::nullopt;
        const bool sparse = run.start < 0;
        std::uint64_t left = run.length;
        std::int64_t start = sparse ? kSparseRun : run.start;
        while (left > 0) {
            if (filled == 0 && (covered >= maxClusters || pieces.size() >= kMaxUnitPieces)) {
                return pieces;
            }
            const std::uint64_t take = std::min(left, kCompressionUnitClusters - filled);
            pieces.push_back({start, take, kUnitStored, unit});
            if (!sparse) {
                // Held as int64 on disk; a run that would pass the top just stays unreadable.
                const auto step = static_cast<std::int64_t>(std::min<std::uint64_t>(take, INT64_MAX));
                start = start > INT64_MAX - step ? INT64_MAX : start + step;
            }
            left -= take;
            filled += take;
            if (filled == kCompressionUnitClusters) {
                std::int32_t kind = kUnitStored;
                if (sparse) kind = take == kCompressionUnitClusters ? kUnitSparse : kUnitCompressed;
                for (std::size_t i = unitFirst; i < pieces.size(); ++i) pieces[i].kind = kind;
                unitFirst = pieces.size();
                filled = 0;
                ++unit;
                covered += kCompressionUnitClusters;
            }
        }
    }
    return pieces;
}

std::size_t Lznt1DecompressChunk(support::Bytes data, std::span<std::uint8_t> out) {
    const std::size_t capacity = std::min(out.size(), kLznt1ChunkBytes);
    std::size_t in = 0;
    std::size_t produced = 0;
    while (in < data.size() && produced < capacity) {
        const std::uint8_t flags = data[in++];
        for (unsigned bit = 0; bit < 8 && in < data.size() && produced < capacity; ++bit) {
            if ((flags & (1u << bit)) == 0) {
                out[produced++] = data[in++];
                continue;
            }
            if (data.size() - in < 2) return produced;  // a token cut by the end of the data
            const unsigned token = data[in] | (static_cast<unsigned>(data[in + 1]) << 8);
            in += 2;
            const unsigned offsetBits = OffsetBits(produced);
            const std::size_t length = (token & (0xFFFFu >> offsetBits)) + 3;
            const std::size_t back = (token >> (16 - offsetBits)) + 1;
            for (std::size_t i = 0; i < length && produced < capacity; ++i) {
                // Positions before the chunk's output read as zero.
                out[produced] = back <= produced ? out[produced - back] : 0;
                ++produced;
            }
        }
    }
    return produced;
}

bool Lznt1ForEachChunk(support::Bytes unit,
                       const std::function<bool(support::Bytes chunkOutput)>& sink) {
    std::array<std::uint8_t, kLznt1ChunkBytes> output{};
    std::size_t off = 0;
    while (support::InBounds(unit.size(), off, chunk::kHeaderBytes)) {
        support::LeReader reader(unit);
        const std::uint16_t header = reader.U16(off);
        if (header == 0) break;
        const std::size_t total = (header & chunk::kSizeMask) + chunk::kSizeBias;
        const std::size_t dataOff = off + chunk::kHeaderBytes;
        const std::size_t dataLen = std::min(total - chunk::kHeaderBytes, unit.size() - dataOff);
        const support::Bytes data = unit.subspan(dataOff, dataLen);
        std::size_t produced = 0;
        if ((header & chunk::kCompressedFlag) != 0) {
            produced = Lznt1DecompressChunk(data, output);
        } else {
            produced = std::min(data.size(), output.size());
            std::copy_n(data.begin(), produced, output.begin());
        }
        if (!sink(support::Bytes(output.data(), produced))) return false;
        off += total;  // total is at least 3: the walk always advances
    }
    return true;
}

std::vector<std::uint8_t> Lznt1Decompress(support::Bytes unit) {
    std::vector<std::uint8_t> out;
    Lznt1ForEachChunk(unit, [&](support::Bytes chunkOutput) {
        out.insert(out.end(), chunkOutput.begin(), chunkOutput.end());
        return true;
    });
    return out;
}

}  // namespace ntfs
