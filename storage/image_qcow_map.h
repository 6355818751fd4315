// The clusters of a qcow2 file whose data would lie (partly) past the file's end. libqcow
// 20201213 reads such a cluster into a buffer of the bytes that exist and then copies a whole
// cluster out of it (a heap over-read on every truncated image), so reads that touch these
// clusters are refused before they reach the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/byte_reader.h"

namespace storage::qcow {

// Header fields (qcow2 and qcow3 share them; all big-endian).
inline constexpr std::size_t kVersion = 0x04;
inline constexpr std::size_t kClusterBits = 0x14;
inline constexpr std::size_t kVirtualSize = 0x18;
inline constexpr std::size_t kL1Size = 0x24;
inline constexpr std::size_t kL1Offset = 0x28;
inline constexpr std::size_t kHeaderBytes = 0x30;

inline constexpr std::uint64_t kL2Compressed = std::uint64_t{1} << 62;
inline constexpr std::uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00; // bits 9..55

struct ByteRange {
    std::uint64_t first = 0; // virtual byte offset
    std::uint64_t end = 0;   // one past the last byte
};

// Whether the L1 table has an entry for every cluster of the virtual size: a header whose
// size its tables cannot address (2^63 bytes with an L1 table of a few entries) is refused, as
// the format's own tools refuse it. True for version 1, whose table size follows from the
// virtual size, and for cluster sizes the library refuses anyway.
bool TablesAddressVirtualSize(support::Bytes header);

// Reads `length` bytes at `offset` of the file; false when they cannot all be read.
using FileReader = bool (*)(void* context, std::uint64_t offset, void* buffer, std::size_t length);

// The virtual byte ranges of uncompressed clusters (and of whole L2 tables) whose bytes do not
// lie wholly inside a file of fileBytes. None for version 1, which this check does not read:
// the caller refuses such a file when it ends mid-cluster. Headers the library refuses anyway
// (a cluster size outside 512 B..2 MiB, an L1 table outside the file) give no ranges.
std::optional<std::vector<ByteRange>> CutOffClusters(support::Bytes header, std::uint64_t fileBytes,
                                                     FileReader read, void* context);

} // namespace storage::qcow
