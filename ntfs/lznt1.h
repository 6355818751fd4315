// NTFS compression: cutting a compressed file's extents into compression units, and LZNT1
// decompression of one unit, chunk by chunk. Input bytes are hostile: nothing is ever written
// outside the output buffer and every walk stops when it does not advance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "model/data_run_list.h"
#include "support/byte_reader.h"

namespace ntfs {

inline constexpr std::size_t kLznt1ChunkBytes = 4096;
inline constexpr std::uint64_t kCompressionUnitClusters = 16;
// Bound on the pieces one split makes (about 4 million units, 256 GiB at 4 KiB clusters).
inline constexpr std::size_t kMaxUnitPieces = std::size_t{1} << 22;

// How a piece of a compression unit is turned into file bytes.
enum UnitKind : std::int32_t {
    kUnitStored = 0,      // not compressed: the clusters are the file's bytes
    kUnitCompressed = 1,  // real clusters holding LZNT1 data, then sparse padding
    kUnitSparse = 2,      // the whole unit is a hole: zeros
};

// One piece of an extent cut at compression-unit boundaries.
struct UnitPiece {
    std::int64_t start = 0;  // first cluster, or kSparseRun
    std::uint64_t length = 0;
    std::int32_t kind = kUnitStored;
    std::uint64_t unit = 0;  // index of the unit the piece belongs to
};

// Cuts the extents into pieces of units of 16 clusters. Every piece of a unit takes the kind
// decided by the piece that completes it: sparse and 16 clusters long -> kUnitSparse, sparse
// and shorter -> kUnitCompressed, not sparse -> kUnitStored; the pieces of a last, incomplete
// unit are kUnitStored. Stops at the first unit boundary at or after maxClusters clusters (the
// caller passes what the file's size needs) or once kMaxUnitPieces pieces exist, so hostile
// lengths cannot grow the result without bound.
// checkCancel is polled per extent; true from it gives nullopt.
std::optional<std::vector<UnitPiece>> SplitCompressionUnits(
    const IDataRunList& extents, std::uint64_t maxClusters,
    const std::function<bool()>& checkCancel = {});

// Decompresses one chunk's data (what follows its 16-bit header) into out, which holds at
// most 4096 bytes; returns the bytes produced. A back-reference before the start of the
// chunk's output produces zero bytes for those positions.
std::size_t Lznt1DecompressChunk(support::Bytes data, std::span<std::uint8_t> out);

// Walks the chunks of one compression unit: a header with bit 15 set holds compressed data,
// otherwise the chunk's data is copied; bits 0-11 are the chunk's size less 3. Calls sink
// with each chunk's output (at most 4096 bytes); stops at a zero header, at the end of the
// data, or when sink returns false (then the result is false).
bool Lznt1ForEachChunk(support::Bytes unit,
                       const std::function<bool(support::Bytes chunkOutput)>& sink);

// Every chunk's output of one unit, concatenated.
std::vector<std::uint8_t> Lznt1Decompress(support::Bytes unit);

}  // namespace ntfs
