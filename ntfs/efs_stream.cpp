/*
 * Lays out the fixed headers of an encrypted file's raw backup stream and feeds the file data
 * through them in blocks. Each header builder fills a zeroed vector of fixed size with
 * little-endian fields and UTF-16 magic at set offsets. EfsStreamWriter needs Begin, then any
 * number of Add calls, then Finish. Add gathers bytes in block, and Flush writes a block header
 * plus the block each time 64 KiB gathers, counting blocks and subtracting from the remaining real
 * size. A failed write stops the step with false.
 */
#include "ntfs/efs_stream.h"

#include <algorithm>
#include <string_view>

namespace ntfs {

namespace {

namespace header {
constexpr std::size_t kVersion = 0;       // 0x00000100
constexpr std::size_t kRobsMagic = 4;     // "ROBS"
constexpr std::size_t kNameOffset = 20;   // 30
constexpr std::size_t kNtfsMagic = 24;    // "NTFS"
constexpr std::size_t kStreamCount = 44;  // 2
constexpr std::size_t kStreamKind = 48;   // 0x1910, 16 bits
constexpr std::size_t kGureMagic = 54;    // "GURE"
}  // namespace header

namespace data_header {
constexpr std::size_t kLength = 0;      // 42
constexpr std::size_t kNtfsMagic = 4;   // "NTFS"
constexpr std::size_t kNameLength = 24; // 14
constexpr std::size_t kName = 28;       // "::$DATA"
}  // namespace data_header

// Each ASCII character becomes a two-byte little-endian unit at off + 2 * i, so "ROBS" fills eight
// bytes; no terminator is written.
void PutUtf16(std::vector<std::uint8_t>& bytes, std::size_t off, std::string_view ascii) {
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        support::PutLe(bytes, off + 2 * i, static_cast<std::uint8_t>(ascii[i]), 2);
    }
}

}  // namespace

std::vector<std::uint8_t> EfsStreamHeader(std::uint32_t metadataLength) {
    std::vector<std::uint8_t> b(efs_stream::kHeaderBytes, 0);
    support::PutLe(b, header::kVersion, 0x00000100, 4);
    PutUtf16(b, header::kRobsMagic, "ROBS");
    support::PutLe(b, header::kNameOffset, 30, 4);
    PutUtf16(b, header::kNtfsMagic, "NTFS");
    support::PutLe(b, header::kStreamCount, 2, 4);
    support::PutLe(b, header::kStreamKind, 0x1910, 2);
    // The field holds the metadata length plus 16, so 1000 bytes of metadata store 1016; the
    // 64-bit sum is then written into 4 bytes.
    support::PutLe(b, efs_stream::kMetadataLengthField,
                   std::uint64_t{metadataLength} + efs_stream::kMetadataLengthBias, 4);
    PutUtf16(b, header::kGureMagic, "GURE");
    return b;
}

std::vector<std::uint8_t> EfsDataStreamHeader() {
    std::vector<std::uint8_t> b(efs_data_header::kBytes, 0);
    support::PutLe(b, data_header::kLength, efs_data_header::kBytes, 4);
    PutUtf16(b, data_header::kNtfsMagic, "NTFS");
    support::PutLe(b, data_header::kNameLength, 14, 4);
    PutUtf16(b, data_header::kName, "::$DATA");
    return b;
}

std::vector<std::uint8_t> EfsBlockHeader(std::uint16_t blockNumber, std::uint32_t dataBytes,
                                         std::uint64_t remainingSize) {
    std::vector<std::uint8_t> b(efs_block::kHeaderBytes, 0);
    // A last block may carry padding past the real size: with 300 bytes remaining and 512 data
    // bytes, both valid-byte fields read 300.
    const std::uint64_t valid = std::min<std::uint64_t>(remainingSize, dataBytes);
    // A full block of 65536 data bytes records 66048.
    support::PutLe(b, efs_block::kTotalLength, std::uint64_t{dataBytes} + efs_block::kHeaderBytes, 4);
    PutUtf16(b, efs_block::kMagic, "GURE");
    support::PutLe(b, efs_block::kBlockNumber, blockNumber, 2);
    support::PutLe(b, efs_block::kHeaderLength, 496, 4);
    support::PutLe(b, efs_block::kValidBytes1, valid, 4);
    support::PutLe(b, efs_block::kValidBytes2, valid, 4);
    support::PutLe(b, efs_block::kFlags1, 0x10100000, 4);
    support::PutLe(b, efs_block::kFlags2, 0x0001010B, 4);
    support::PutLe(b, efs_block::kDataLength, dataBytes, 4);
    return b;
}

bool EfsStreamWriter::Begin(support::Bytes metadata) {
    // Larger metadata fails before anything is written.
    if (metadata.size() > efs_stream::kMaxMetadataBytes) return false;
    // At most 64 KiB, checked above: fits the 32-bit field.
    const auto length = static_cast<std::uint32_t>(metadata.size());
    // The writes run in order and stop at the first failure, so the later parts are skipped.
    return write(EfsStreamHeader(length)) && write(metadata) && write(EfsDataStreamHeader());
}

bool EfsStreamWriter::Add(support::Bytes data) {
    while (!data.empty()) {
        // Takes only what fills the current block: a 100000-byte piece into an empty block flushes
        // 65536 bytes and keeps 34464 buffered.
        const std::size_t take = std::min(data.size(), efs_block::kMaxDataBytes - block.size());
        block.insert(block.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        data = data.subspan(take);
        // On a failed flush the full block stays buffered and the rest of data is not taken.
        if (block.size() == efs_block::kMaxDataBytes && !Flush()) return false;
    }
    return true;
}

// With nothing buffered nothing is written, so no empty block header is ever made.
bool EfsStreamWriter::Finish() { return block.empty() || Flush(); }

bool EfsStreamWriter::Flush() {
    // At most 64 KiB per block: fits 32 bits.
    const auto dataBytes = static_cast<std::uint32_t>(block.size());
    if (!write(EfsBlockHeader(blockNumber, dataBytes, remaining)) || !write(block)) return false;
    // Clamped, so padding past the real size leaves remaining at zero instead of wrapping.
    remaining -= std::min<std::uint64_t>(remaining, dataBytes);
    ++blockNumber;  // a 16-bit field: wraps after 4 GiB of data, as the format allows no more
    // Reached only after both writes succeed; a failure keeps the block.
    block.clear();
    return true;
}

}  // namespace ntfs
