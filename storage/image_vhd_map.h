// The block allocation of a dynamic VHD that has no parent: where each block's sector bitmap
// and data lie in the file. Reads through it serve whole runs of sectors with one read each;
// the library, which looks every sector up in a list of ranges, reads such a disk 20 times
// slower. VHDX and differencing disks are left to the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/byte_reader.h"

namespace storage::vhd {

// Footer fields (big-endian); a dynamic disk keeps a copy of its footer at the file's start.
inline constexpr std::size_t kFooterBytes = 512;
inline constexpr std::size_t kFooterDataOffset = 16;
inline constexpr std::size_t kFooterCurrentSize = 48;
inline constexpr std::size_t kFooterDiskType = 60;
inline constexpr std::uint32_t kDiskTypeDynamic = 3;
// Dynamic header fields.
inline constexpr std::size_t kHeaderBytes = 1024;
inline constexpr std::size_t kHeaderTableOffset = 16;
inline constexpr std::size_t kHeaderMaxEntries = 28;
inline constexpr std::size_t kHeaderBlockSize = 32;
inline constexpr std::uint32_t kUnallocated = 0xFFFFFFFF;

// Reads `length` bytes at `offset` of the file; false when they cannot all be read.
using FileReader = bool (*)(void* context, std::uint64_t offset, void* buffer, std::size_t length);

class DynamicMap {
public:
    // The map of a dynamic VHD of fileBytes whose disk holds mediaSize bytes, from its footer
    // copy, dynamic header and block allocation table; none when any of them does not hold
    // together (another disk type, a block size that is not a power of two from 512 bytes to
    // 256 MiB, a table that does not cover the disk or lies outside the file).
    static std::optional<DynamicMap> Read(std::uint64_t fileBytes, std::uint64_t mediaSize,
                                          FileReader read, void* context);

    // Reads [offset, offset + bytes) of the disk: the sectors a block holds (its bitmap's bit
    // set) from the file, every other sector as zeros. False with the reason when a block
    // lies past the file's end or a read of the file fails.
    [[nodiscard]] bool ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                              FileReader read, void* context, std::string& error) const;

    [[nodiscard]] std::uint32_t BlockBytes() const { return blockBytes; }
    [[nodiscard]] std::size_t Blocks() const { return table.size(); }

private:
    std::uint64_t fileBytes = 0;
    std::uint64_t mediaSize = 0;
    std::uint32_t blockBytes = 0;
    std::uint32_t bitmapBytes = 0;      // the sector bitmap, rounded up to whole sectors
    std::vector<std::uint32_t> table;   // per block: its first file sector, or kUnallocated
};

} // namespace storage::vhd
