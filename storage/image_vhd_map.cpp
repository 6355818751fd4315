/*
 * Parses a dynamic VHD's footer copy, dynamic header and block allocation table into a DynamicMap,
 * then serves disk reads from it. Read checks each structure against the file length and the
 * caller's media size, then keeps one table entry per block of the disk. ReadAt walks a request
 * one block at a time. Unallocated blocks become zeros; allocated ones are read with a single file
 * read, after which every sector whose bitmap bit is clear is zeroed. Both reach the file only
 * through a FileReader callback and its context.
 */
#include "storage/image_vhd_map.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace storage::vhd {

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint32_t kMaxBlockBytes = 256u << 20;

bool IsPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

} // namespace

std::optional<DynamicMap> DynamicMap::Read(std::uint64_t fileBytes, std::uint64_t mediaSize,
                                           FileReader read, void* context) {
    std::array<std::uint8_t, kFooterBytes> footer{};
    // The file must hold at least the footer copy and a dynamic header.
    if (fileBytes < kFooterBytes + kHeaderBytes || !read(context, 0, footer.data(), footer.size())) {
        return std::nullopt;
    }
    support::BeReader f(footer);
    // The size in the footer must equal mediaSize, so the map and the caller agree on the disk's
    // length.
    if (!f.Equals(0, "conectix", 8) || f.U32(kFooterDiskType) != kDiskTypeDynamic ||
        f.U64(kFooterCurrentSize) != mediaSize || !f.Ok()) {
        return std::nullopt;
    }
    const std::uint64_t headerAt = f.U64(kFooterDataOffset);
    // Comparing against the remaining bytes, instead of adding, keeps an offset near 2^64 from
    // wrapping past the check.
    if (headerAt > fileBytes || fileBytes - headerAt < kHeaderBytes) return std::nullopt;
    std::array<std::uint8_t, kHeaderBytes> header{};
    if (!read(context, headerAt, header.data(), header.size())) return std::nullopt;
    support::BeReader h(header);
    const std::uint64_t tableAt = h.U64(kHeaderTableOffset);
    const std::uint32_t entries = h.U32(kHeaderMaxEntries);
    const std::uint32_t blockBytes = h.U32(kHeaderBlockSize);
    if (!h.Equals(0, "cxsparse", 8) || !h.Ok() || !IsPowerOfTwo(blockBytes) || blockBytes < kSector ||
        blockBytes > kMaxBlockBytes) {
        return std::nullopt;
    }
    // The table covers the disk, and lies inside the file.
    const std::uint64_t blocks = (mediaSize + blockBytes - 1) / blockBytes;
    // blocks rounds up: a 10 MiB disk in 2 MiB blocks needs 5 entries, an 11 MiB disk needs 6.
    // Dividing the space after the table by 4, instead of multiplying blocks by 4, cannot
    // overflow.
    if (entries < blocks || tableAt > fileBytes || (fileBytes - tableAt) / 4 < blocks) {
        return std::nullopt;
    }
    DynamicMap map;
    map.fileBytes = fileBytes;
    map.mediaSize = mediaSize;
    map.blockBytes = blockBytes;
    const std::uint64_t bitmapBits = blockBytes / kSector;
    // One bit per sector, in whole bytes, padded to whole sectors. A 2 MiB block has 4096 sectors
    // and needs 512 bitmap bytes, one sector. A 512-byte block needs one bit but still gets a
    // 512-byte bitmap.
    map.bitmapBytes = static_cast<std::uint32_t>(((bitmapBits + 7) / 8 + kSector - 1) / kSector * kSector);
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(blocks * 4));
    // Only the entries the disk needs are read, even when the header declares more. A disk of zero
    // bytes has no table to read.
    if (!raw.empty() && !read(context, tableAt, raw.data(), raw.size())) return std::nullopt;
    support::BeReader t(raw);
    map.table.resize(static_cast<std::size_t>(blocks));
    for (std::size_t i = 0; i < map.table.size(); ++i)
        map.table[i] = t.U32(i * 4);
    return map;
}

bool DynamicMap::ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset, FileReader read,
                        void* context, std::string& error) const {
    auto* out = static_cast<std::uint8_t*>(buffer);
    // Checked as a difference so that offset + bytes cannot overflow. Past this check, every block
    // index below lies inside table.
    if (offset > mediaSize || bytes > mediaSize - offset) {
        error = "read at byte " + std::to_string(offset) + " runs past the disk's end";
        return false;
    }
    std::vector<std::uint8_t> bitmap;
    std::size_t done = 0;
    while (done < bytes) {
        const std::uint64_t at = offset + done;
        const std::uint64_t block = at / blockBytes;
        const std::uint64_t within = at % blockBytes;
        // Each pass covers the part of the request inside one block. Example: with 2 MiB blocks, a
        // read at 3 MiB gives block 1, within 1 MiB, and at most 1 MiB from this block.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, blockBytes - within));
        const std::uint32_t entry = table[static_cast<std::size_t>(block)];
        if (entry == kUnallocated) {
            std::memset(out + done, 0, want);
            done += want;
            continue;
        }
        // Table entries count 512-byte sectors; the bitmap comes first and the block's data
        // follows it.
        const std::uint64_t bitmapAt = std::uint64_t{entry} * kSector;
        // The whole block, bitmap included, must lie in the file, even when the read takes only
        // part of it.
        if (bitmapAt > fileBytes || fileBytes - bitmapAt < std::uint64_t{bitmapBytes} + blockBytes) {
            error = "block " + std::to_string(block) + " of the disk lies past the end of the file";
            return false;
        }
        const std::uint64_t dataAt = bitmapAt + bitmapBytes;
        if (!read(context, dataAt + within, out + done, want)) {
            error = "reading block " + std::to_string(block) + " of the disk failed";
            return false;
        }
        // Sectors the block does not hold read as zeros: a bitmap of all ones (a block written
        // whole) changes nothing.
        bitmap.resize(bitmapBytes);
        if (!read(context, bitmapAt, bitmap.data(), bitmap.size())) {
            error = "reading the sector bitmap of block " + std::to_string(block) + " failed";
            return false;
        }
        const std::uint64_t firstSector = within / kSector;
        const std::uint64_t lastSector = (within + want - 1) / kSector;
        // Bits run from the most significant bit of each byte: sector 0 is 0x80 of byte 0.
        // Example: within 700 and want 1000 cover sectors 1 to 3. A clear bit for sector 1 zeroes
        // bytes 700 to 1023 of the block, which are the first 324 bytes of this read.
        for (std::uint64_t s = firstSector; s <= lastSector; ++s) {
            if ((bitmap[static_cast<std::size_t>(s / 8)] & (0x80u >> (s % 8))) != 0) continue;
            // The part of sector s inside this read.
            const std::uint64_t lo = std::max(s * kSector, within);
            const std::uint64_t hi = std::min((s + 1) * kSector, within + want);
            std::memset(out + done + (lo - within), 0, static_cast<std::size_t>(hi - lo));
        }
        done += want;
    }
    return true;
}

} // namespace storage::vhd
