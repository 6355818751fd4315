/*
 * Recognises NTFS structures met during a raw scan and builds the standard $AttrDef and $UpCase
 * content that sectors are compared against. Log pages are tested by their signature and by the
 * update-sequence word closing each sector. Index records are checked for header and fix-ups, then
 * their entries are walked in the fixed-up view to find the folder they share. An $INDEX_ROOT
 * yields its first keyed entry's parent. SectorsPerClusterOf derives cluster size from an
 * attribute's size and run clusters. Both tables are built once, on first use, into function-local
 * statics that the returned spans view.
 */
#include "ntfs/ntfs_found_evidence.h"

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/byte_reader.h"
#include "support/checked_math.h"

namespace ntfs {

namespace {

// The first 8 bytes of a sector of at least 8 bytes, as one number.
std::uint64_t FirstEightBytes(Bytes sector) {
    // memcpy avoids any alignment need. The value is only compared with values from this same
    // function, so host byte order does not matter.
    std::uint64_t v = 0;
    std::memcpy(&v, sector.data(), sizeof v);
    return v;
}

using support::LeReader;

constexpr std::size_t kSectorBytes = 512;
// 4096 / 512 = 8 sectors per log page.
constexpr std::size_t kPageSectors = kLogPageBytes / kSectorBytes;

// Index entry fields (from the entry's first byte) and the $FILE_NAME key fields used here.
namespace entry {
inline constexpr std::size_t kLength = 0x08;
inline constexpr std::size_t kKeyLength = 0x0A;
inline constexpr std::size_t kFlags = 0x0C;
inline constexpr std::size_t kKey = 0x10;
// Flag bits of an index entry: the entry points to a subnode, or it ends the node.
inline constexpr std::uint16_t kSubnode = 0x1;
inline constexpr std::uint16_t kLast = 0x2;
inline constexpr std::size_t kKeyAllocatedSize = 0x28;
inline constexpr std::size_t kKeyRealSize = 0x30;
// Keys shorter than this are not taken as $FILE_NAME keys.
inline constexpr std::size_t kMinimumKey = 0x42;
}  // namespace entry

// $INDEX_ROOT content fields: the index header follows the 16-byte root header.
inline constexpr std::size_t kRootIndexHeader = 0x10;

// Compares the last word of each of the page's sectors with word. The final Ok() check turns a
// reader failure into false even when every word matched.
bool SectorsEndWith(Bytes page, std::uint16_t word) {
    LeReader r(page);
    for (std::size_t i = 0; i < kPageSectors; ++i) {
        if (r.U16(i * kSectorBytes + kSectorBytes - 2) != word) return false;
    }
    return r.Ok();
}

// One row of the standard table, written out by MakeAttrDef.
struct AttrDefEntry {
    std::u16string_view name;
    std::uint32_t type;
    std::uint32_t flags;
    std::int64_t minimum;
    std::int64_t maximum;
};

constexpr AttrDefEntry kAttrDef[] = {
    {u"$STANDARD_INFORMATION", 0x10, 0x40, 48, 72},  {u"$ATTRIBUTE_LIST", 0x20, 0x80, 0, -1},
    {u"$FILE_NAME", 0x30, 0x42, 68, 578},             {u"$OBJECT_ID", 0x40, 0x40, 0, 256},
    {u"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, -1},     {u"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {u"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},     {u"$DATA", 0x80, 0, 0, -1},
    {u"$INDEX_ROOT", 0x90, 0x40, 0, -1},              {u"$INDEX_ALLOCATION", 0xA0, 0x80, 0, -1},
    {u"$BITMAP", 0xB0, 0x80, 0, -1},                  {u"$REPARSE_POINT", 0xC0, 0x80, 0, 16384},
    {u"$EA_INFORMATION", 0xD0, 0x40, 8, 8},           {u"$EA", 0xE0, 0, 0, 65536},
    {u"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 65536},
};

// Writes the low width bytes of value at at, least significant first.
void PutLe(std::uint8_t* at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Each row fills one 160-byte slot: the UTF-16LE name from the slot's start, then the fields. The
// 15 rows leave the last of the 16 slots at its zero initial value.
std::array<std::uint8_t, kAttrDefBytes> MakeAttrDef() {
    std::array<std::uint8_t, kAttrDefBytes> table{};
    for (std::size_t i = 0; i < std::size(kAttrDef); ++i) {
        std::uint8_t* e = table.data() + i * 160;
        const AttrDefEntry& d = kAttrDef[i];
        for (std::size_t c = 0; c < d.name.size(); ++c) PutLe(e + 2 * c, d.name[c], 2);
        PutLe(e + 0x80, d.type, 4);
        PutLe(e + 0x8C, d.flags, 4);
        PutLe(e + 0x90, static_cast<std::uint64_t>(d.minimum), 8);  // two's complement on disk
        PutLe(e + 0x98, static_cast<std::uint64_t>(d.maximum), 8);
    }
    return table;
}

// Characters first to last, stepping by step, each map to the character plus delta.
struct UpCaseRange {
    std::uint32_t first;
    std::uint32_t last;
    std::int32_t delta;
    std::uint32_t step;
};

constexpr UpCaseRange kUpCaseRanges[] = {
#include "ntfs/ntfs_upcase_ranges.inc"
};

// Starts as the identity map, so characters in no range map to themselves; on overlap a later
// range wins.
std::vector<std::uint8_t> MakeUpCase() {
    std::vector<std::uint16_t> table(65536);
    for (std::uint32_t c = 0; c < table.size(); ++c) table[c] = static_cast<std::uint16_t>(c);
    for (const UpCaseRange& r : kUpCaseRanges) {
        for (std::uint32_t c = r.first; c <= r.last; c += r.step) {
            // Characters of the Basic Multilingual Plane: the sum stays inside 16 bits.
            table[c] = static_cast<std::uint16_t>(static_cast<std::int32_t>(c) + r.delta);
        }
    }
    // Two little-endian bytes per character, 65536 × 2 bytes in all.
    std::vector<std::uint8_t> bytes(kUpCaseBytes);
    for (std::size_t c = 0; c < table.size(); ++c) PutLe(bytes.data() + 2 * c, table[c], 2);
    return bytes;
}

}  // namespace

bool IsLogFileRestartPage(Bytes page) {
    if (page.size() < kLogPageBytes) return false;
    static constexpr std::uint8_t kClient[] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
    // Signature at the page start and the UTF-16 client name at 0x90.
    if (std::memcmp(page.data(), "RSTR", 4) != 0 || std::memcmp(page.data() + 0x90, kClient, 8) != 0) return false;
    // Only the first 4096 bytes are tested, even when more are given.
    return SectorsEndWith(page.first(kLogPageBytes), LeReader(page).U16(0x1E));
}

bool IsLogRecordPage(Bytes page) {
    if (page.size() < kLogPageBytes || std::memcmp(page.data(), "RCRD", 4) != 0) return false;
    LeReader r(page);
    // The update-sequence array must sit at 0x28 with 9 words, one check word plus one per sector.
    // Its first word is the value each sector must end with.
    if (r.U16(indx::kUsaOffset) != 0x28 || r.U16(indx::kUsaCount) != kPageSectors + 1) return false;
    return SectorsEndWith(page.first(kLogPageBytes), r.U16(0x28));
}

Bytes StandardAttrDef() {
    // Built once. The returned span views this static and stays valid for the rest of the program.
    static const std::array<std::uint8_t, kAttrDefBytes> table = MakeAttrDef();
    return table;
}

Bytes StandardUpCase() {
    static const std::vector<std::uint8_t> table = MakeUpCase();
    return table;
}

bool IsAttrDefBlock(Bytes sector) {
    if (sector.size() < kSectorBytes) return false;
    const Bytes table = StandardAttrDef();
    // Every sector of a whole-device scan comes here: the first 8 bytes rule out nearly all
    // before a whole sector is compared.
    const std::uint64_t head = FirstEightBytes(sector);
    // 2560 / 512 = 5 blocks are tried. The 8-byte head filters before the full 512-byte compare.
    for (std::size_t k = 0; k < kAttrDefBytes / kSectorBytes; ++k) {
        const Bytes block = table.subspan(k * kSectorBytes, kSectorBytes);
        if (FirstEightBytes(block) == head && std::memcmp(sector.data(), block.data(), kSectorBytes) == 0) return true;
    }
    return false;
}

bool IsUpCaseBlock(Bytes sector) {
    if (sector.size() < kSectorBytes) return false;
    const Bytes table = StandardUpCase();
    // Block k maps characters k x 256 on; its first word's high byte is k for every block but
    // 0x2D, whose first character maps to 0x10A0: the blocks are looked up by that byte.
    static const std::array<std::vector<std::uint8_t>, 256> blocksByHighByte = [table] {
        std::array<std::vector<std::uint8_t>, 256> blocks;
        // Buckets the 256 block numbers by byte 1 of each block, the high byte of its first
        // character, so a sector's byte 1 picks the few blocks worth comparing.
        for (std::size_t k = 0; k < 256; ++k) blocks[table[k * kSectorBytes + 1]].push_back(static_cast<std::uint8_t>(k));
        return blocks;
    }();
    const std::uint64_t head = FirstEightBytes(sector);
    for (const std::uint8_t k : blocksByHighByte[sector[1]]) {
        const Bytes block = table.subspan(std::size_t{k} * kSectorBytes, kSectorBytes);
        if (FirstEightBytes(block) == head && std::memcmp(sector.data(), block.data(), kSectorBytes) == 0) return true;
    }
    return false;
}

std::optional<IndexRecordSighting> ReadIndexRecord(Bytes record) {
    if (record.size() < kIndexRecordBytes) return std::nullopt;
    record = record.first(kIndexRecordBytes);
    if (!IsIndexRecordHeader(record) || !FixupsMatch(record)) return std::nullopt;
    // Fix-ups are applied here; all later fields come from the fixed view, not the raw bytes.
    const FixedRecord fixed(record);
    const Bytes view = fixed.View();
    LeReader r(view);
    IndexRecordSighting s;
    s.logSequence = r.U64(0x08);
    s.vcn = r.U64(indx::kVcn);
    // Both offsets count from kEntriesBase; bytes in use is clamped to the record below.
    const std::size_t first = indx::kEntriesBase + r.U32(indx::kFirstEntry);
    const std::size_t inUse = indx::kEntriesBase + r.U32(indx::kBytesInUse);
    if (!r.Ok()) return std::nullopt;
    const std::size_t end = std::min(inUse, view.size());
    bool keyed = false;
    std::uint64_t parent = 0;
    for (std::size_t off = first; off < end;) {
        // Fewer than the 16 header bytes left is a broken record, not an end.
        if (end - off < entry::kKey) return std::nullopt;
        const std::size_t length = r.U16(off + entry::kLength);
        const std::size_t keyLength = r.U16(off + entry::kKeyLength);
        const std::uint16_t flags = r.U16(off + entry::kFlags);
        // A zero length or the last-entry flag ends the walk; that final entry's key is not
        // examined.
        if (length == 0 || (flags & entry::kLast) != 0) break;
        // Every further entry lies past this one: the walk cannot come back.
        if (length < entry::kKey || length > end - off) return std::nullopt;
        // Only entries whose flags are exactly the subnode bit are passed over. Every other entry,
        // flags 0 included, must carry a valid $FILE_NAME key.
        if (flags != entry::kSubnode) {
            // The key must be long enough to hold the fields read below and must fit in the entry
            // after its 16-byte header.
            if (keyLength < entry::kMinimumKey || keyLength > length - entry::kKey) return std::nullopt;
            const std::size_t key = off + entry::kKey;
            const std::uint64_t allocated = r.U64(key + entry::kKeyAllocatedSize);
            const std::uint64_t real = r.U64(key + entry::kKeyRealSize);
            const std::uint64_t named = r.U64(key + fname::kParent);
            if (allocated < real) return std::nullopt;
            // The first key fixes the parent; any later key naming another parent rejects the
            // record.
            if (!keyed) parent = named;
            if (named != parent) return std::nullopt;
            keyed = true;
        }
        off += length;
    }
    if (!keyed || !r.Ok()) return std::nullopt;
    // The 64-bit reference is split into its record number and sequence number.
    s.folder = ReferenceNumber(parent);
    s.folderSequence = ReferenceSequence(parent);
    return s;
}

// Unlike ReadIndexRecord, a zero length or the last-entry flag reached before any keyed entry
// gives -1 rather than ending the walk.
std::int64_t IndexRootFolder(Bytes attribute) {
    const auto content = ResidentContent(attribute);
    if (!content) return -1;
    LeReader r(*content);
    const std::size_t first = kRootIndexHeader + r.U32(kRootIndexHeader);
    const std::size_t inUse = kRootIndexHeader + r.U32(kRootIndexHeader + 4);
    if (!r.Ok()) return -1;
    const std::size_t end = std::min(inUse, content->size());
    for (std::size_t off = first; off < end;) {
        if (end - off < entry::kKey) return -1;
        const std::size_t length = r.U16(off + entry::kLength);
        const std::uint16_t flags = r.U16(off + entry::kFlags);
        if (length < entry::kKey || length > end - off || (flags & entry::kLast) != 0) return -1;
        // The first entry with a long enough key decides; shorter entries are stepped over.
        if (r.U16(off + entry::kKeyLength) >= entry::kMinimumKey) {
            const std::uint64_t parent = r.U64(off + entry::kKey + fname::kParent);
            return r.Ok() ? ReferenceNumber(parent) : -1;
        }
        off += length;
    }
    return -1;
}

std::uint32_t SectorsPerClusterOf(Bytes attribute, bool fromInitializedSize) {
    const auto h = ReadNonResidentHeader(attribute);
    if (!h || h->lastVcn < h->firstVcn) return 0;
    const std::uint64_t clusters = CountRunClusters(RunListBytes(attribute));
    // The run list's clusters must match the attribute's VCN span exactly.
    if (clusters == 0 || clusters != h->lastVcn - h->firstVcn + 1) return 0;
    const std::uint64_t size = fromInitializedSize ? h->initializedSize : h->realSize;
    std::uint64_t denominator = 0;
    // Multiplication that would overflow gives 0.
    if (!support::CheckedMul(clusters, std::uint64_t{kSectorBytes}, denominator)) return 0;
    // Rounds up, e.g. size 10000 over 3 clusters: 10000 / 1536 = 6, plus 1 gives 7 sectors, which
    // the loop below rounds up to 8.
    const std::uint64_t q = size / denominator + (size % denominator != 0 ? 1 : 0);
    // Results above the largest allowed cluster size are rejected.
    if (q == 0 || q > kMaxClusterBytes / kSectorBytes) return 0;
    std::uint32_t p = 1;
    while (p < q) p *= 2;
    return p;
}

}  // namespace ntfs
