// The raw backup stream of an encrypted NTFS file, in the form the operating system that
// made the file imports: a stream header with the file's $EFS metadata, a data-stream header,
// then the raw (still encrypted) data in blocks of at most 64 KiB, each behind a block header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "support/byte_reader.h"

namespace ntfs {

namespace efs_stream {
constexpr std::size_t kHeaderBytes = 66;
constexpr std::size_t kMetadataLengthField = 50;  // metadata length + 16
constexpr std::size_t kMetadataLengthBias = 16;
constexpr std::size_t kMaxMetadataBytes = 65536;
}  // namespace efs_stream

namespace efs_data_header {
constexpr std::size_t kBytes = 42;
}  // namespace efs_data_header

namespace efs_block {
constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kMaxDataBytes = 65536;
constexpr std::size_t kTotalLength = 0x00;    // data bytes + 512
constexpr std::size_t kMagic = 0x04;          // "GURE", UTF-16
constexpr std::size_t kBlockNumber = 0x12;    // 16 bits, from 0
constexpr std::size_t kHeaderLength = 0x18;   // 496
constexpr std::size_t kValidBytes1 = 0x1C;    // min(remaining size, data bytes)
constexpr std::size_t kValidBytes2 = 0x20;    // the same
constexpr std::size_t kFlags1 = 0x24;         // 0x10100000
constexpr std::size_t kFlags2 = 0x28;         // 0x0001010B
constexpr std::size_t kDataLength = 0x2C;     // data bytes
}  // namespace efs_block

// The 66-byte stream header for metadata of metadataLength bytes.
std::vector<std::uint8_t> EfsStreamHeader(std::uint32_t metadataLength);
// The 42-byte header of the "::$DATA" stream.
std::vector<std::uint8_t> EfsDataStreamHeader();
// The 512-byte header of data block `blockNumber` holding dataBytes bytes, when
// remainingSize bytes of the file's real size are still to come.
std::vector<std::uint8_t> EfsBlockHeader(std::uint16_t blockNumber, std::uint32_t dataBytes,
                                         std::uint64_t remainingSize);

// Writes the whole stream through write: headers, metadata, then the raw data fed to Add in
// any pieces, cut into blocks of 64 KiB. fileSize is the file's real size (the raw data is
// that size rounded up to 512 bytes).
class EfsStreamWriter {
public:
    using Write = std::function<bool(support::Bytes)>;
    EfsStreamWriter(Write write, std::uint64_t fileSize) : write(std::move(write)), remaining(fileSize) {}

    // The stream header, the metadata (at most 64 KiB) and the data-stream header.
    [[nodiscard]] bool Begin(support::Bytes metadata);
    [[nodiscard]] bool Add(support::Bytes data);
    // Writes the last, partly filled block.
    [[nodiscard]] bool Finish();

private:
    bool Flush();

    Write write;
    std::uint64_t remaining;
    std::vector<std::uint8_t> block;
    std::uint16_t blockNumber = 0;
};

}  // namespace ntfs
