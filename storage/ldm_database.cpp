/*
 * Reads the database that a dynamic disk keeps near its end and turns it into lists of components,
 * partitions, disks and volumes. ReadPrivHead tries three sectors for the private header;
 * ReadDatabase then reads the area from its configStart and hands it to DecodeDatabase.
 * CollectRecords joins 128-byte blocks into whole records, and each typed decoder reads a record's
 * data through FieldReader, whose failure leaves the record out. IsLdmDisk is a separate check
 * over the partition tables.
 */
#include "storage/ldm_database.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "support/byte_reader.h"

namespace ldm {

namespace {

constexpr std::uint64_t kDatabaseSectors = 2048;
constexpr std::uint64_t kPrivHeadSector6 = 6;
constexpr std::uint64_t kPrivHeadSector2081 = 2081;

// Capacities of the fixed text fields the records are stored into.
constexpr std::size_t kNameCapacity = 64;
constexpr std::size_t kVolumeNameCapacity = 128;
constexpr std::size_t kGuidCapacity = 64;
constexpr std::size_t kGroupCapacity = 32;

// Text of a fixed field, up to its first NUL.
std::string FixedText(Bytes bytes) {
    // Stops at the first NUL or at the end of the span, whichever comes first.
    std::string text;
    for (const std::uint8_t c : bytes) {
        if (c == 0) break;
        text.push_back(static_cast<char>(c));
    }
    return text;
}

// Reads the variable-length fields of a record's data in order. A number or string that does
// not fit makes the reader fail; the decoders check Ok() once at the end.
class FieldReader {
public:
    explicit FieldReader(Bytes data) : data(data) {}

    [[nodiscard]] bool Ok() const { return ok; }

    // A length byte N and N big-endian bytes (N from 1 to 64, inside the record); otherwise all
    // ones, one byte consumed. Of more than 8 bytes the low 64 bits are kept.
    std::uint64_t Number() {
        // Running out of data fails the reader; every later read fails the same way.
        if (pos >= data.size()) {
            ok = false;
            return ~std::uint64_t{0};
        }
        // For example the bytes 02 01 00 give 256 and move the position by 3.
        const std::size_t n = data[pos];
        // A bad length consumes only its own byte and leaves the reader Ok, so the next field is
        // read from the following byte.
        if (n < 1 || n > 64 || !support::InBounds(data.size(), pos + 1, n)) {
            ++pos;
            return ~std::uint64_t{0};
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) value = (value << 8) | data[pos + 1 + i];
        pos += 1 + n;
        return value;
    }

    // A length byte and that many characters; a zero length or one past the record gives an
    // empty string and consumes one byte. Cut to capacity.
    std::string Text(std::size_t capacity) {
        if (pos >= data.size()) {
            ok = false;
            return {};
        }
        const std::size_t n = data[pos];
        if (n == 0 || !support::InBounds(data.size(), pos + 1, n)) {
            ++pos;
            return {};
        }
        std::string text(data.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                         data.begin() + static_cast<std::ptrdiff_t>(pos + 1 + n));
        // All n bytes are consumed even when the text is then cut to capacity, so later fields
        // stay aligned.
        pos += 1 + n;
        if (text.size() > capacity) text.resize(capacity);
        return text;
    }

    Bytes Raw(std::size_t n) {
        // A failed read moves to the end of the data, so every later read fails too and Ok() stays
        // false.
        if (!support::InBounds(data.size(), pos, n)) {
            ok = false;
            pos = data.size();
            return {};
        }
        const Bytes out = data.subspan(pos, n);
        pos += n;
        return out;
    }

    std::uint8_t Byte() {
        const Bytes b = Raw(1);
        // 0 when the byte is missing; the failure is kept in Ok().
        return b.empty() ? 0 : b[0];
    }

    std::uint64_t Be(std::size_t n) {
        const Bytes b = Raw(n);
        std::uint64_t value = 0;
        // Nothing is added from a failed read, so it gives 0.
        for (const std::uint8_t c : b) value = (value << 8) | c;
        return value;
    }

    void Skip(std::size_t n) { (void)Raw(n); }

private:
    Bytes data;
    std::size_t pos = 0;
    bool ok = true;
};

FieldReader DataOf(const RawRecord& record) {
    const Bytes all(record.bytes);
    // A record of 24 bytes or fewer gives an empty reader, whose first read fails, so its decoder
    // returns none.
    return FieldReader(all.size() > vblk::kData ? all.subspan(vblk::kData) : Bytes());
}

}  // namespace

std::optional<PrivHead> ParsePrivHead(Bytes sector) {
    support::BeReader r(sector);
    // Without the magic nothing else is read; any field beyond the sector makes Ok() false and the
    // header is refused.
    if (!r.Equals(privhead::kMagic, "PRIVHEAD", 8)) return std::nullopt;
    PrivHead h;
    h.versionMajor = r.U16(privhead::kVersionMajor);
    h.versionMinor = r.U16(privhead::kVersionMinor);
    h.diskGuid = FixedText(r.Sub(privhead::kDiskGuid, kGuidCapacity));
    h.groupName = FixedText(r.Sub(privhead::kGroupName, kGroupCapacity));
    h.logicalDiskStart = r.U64(privhead::kLogicalDiskStart);
    h.logicalDiskSize = r.U64(privhead::kLogicalDiskSize);
    h.configStart = r.U64(privhead::kConfigStart);
    h.configSize = r.U64(privhead::kConfigSize);
    h.tocCount = r.U64(privhead::kTocCount);
    h.tocSize = r.U64(privhead::kTocSize);
    h.configCount = r.U32(privhead::kConfigCount);
    h.logCount = r.U32(privhead::kLogCount);
    h.configBytes = r.U64(privhead::kConfigBytes);
    h.logSize = r.U64(privhead::kLogSize);
    h.diskSignature = r.U32(privhead::kDiskSignature);
    if (!r.Ok()) return std::nullopt;
    return h;
}

std::optional<PrivHead> ReadPrivHead(IStorageDev* disk) {
    if (disk == nullptr) return std::nullopt;
    const std::uint64_t size = disk->GetSectorCount();
    std::vector<std::uint64_t> places;
    // An empty disk has no last sector, so only sectors 6 and 2081 are tried.
    if (size > 0) places.push_back(size - 1);
    places.push_back(kPrivHeadSector6);
    places.push_back(kPrivHeadSector2081);
    std::vector<std::uint8_t> sector(kSectorSize);
    for (const std::uint64_t at : places) {
        // An unreadable sector or one without a header falls through to the next place; the first
        // header found wins.
        if (!disk->ReadSectors(sector.data(), at, 1)) continue;
        if (auto h = ParsePrivHead(sector)) return h;
    }
    return std::nullopt;
}

std::vector<RawRecord> CollectRecords(Bytes area) {
    struct Start {
        RawRecord record;
        std::uint16_t count = 0;
        std::uint32_t dataLength = 0;
    };
    struct Continuation {
        std::uint32_t group = 0;
        std::uint16_t number = 0;
        Bytes data;
    };
    std::vector<Start> starts;
    std::vector<Continuation> continuations;
    for (std::size_t off = 0; support::InBounds(area.size(), off, vblk::kBlockSize); off += vblk::kBlockSize) {
        const Bytes block = area.subspan(off, vblk::kBlockSize);
        support::BeReader r(block);
        if (!r.Equals(vblk::kMagic, "VBLK", 4)) continue;
        const std::uint32_t group = r.U32(vblk::kGroup);
        const std::uint16_t number = r.U16(vblk::kRecordNumber);
        const std::uint16_t count = r.U16(vblk::kRecordCount);
        // Blocks of group 0 are skipped whether they start a record or continue one.
        if (group == 0) continue;
        // Record number 0 with a count starts a record; a later number in a record of more than
        // one block is a continuation.
        if (number == 0 && count != 0) {
            Start s;
            s.record.group = group;
            s.record.flags = r.U8(vblk::kFlags);
            s.record.type = r.U8(vblk::kType);
            s.count = count;
            s.dataLength = r.U32(vblk::kDataLength);
            // The record is data length + 24 bytes; its first block gives up to 128 of them.
            // The length is hostile: nothing is reserved for it beyond what the blocks give.
            const std::uint64_t whole = std::uint64_t{s.dataLength} + vblk::kData;
            // For example a data length of 200 gives 224 bytes in all, of which the first block
            // supplies 128.
            const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(whole, vblk::kBlockSize));
            s.record.bytes.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(first));
            starts.push_back(std::move(s));
        } else if (number != 0 && count > 1) {
            // Keeps the 112 bytes after the continuation's header.
            continuations.push_back({group, number, block.subspan(vblk::kContinuationData)});
        }
    }
    // The continuations of each group, in database order.
    std::multimap<std::uint32_t, const Continuation*> byGroup;
    // Entries with the same group keep their order of insertion, so equal_range walks them as they
    // came in the area.
    for (const Continuation& c : continuations) byGroup.emplace(c.group, &c);

    std::vector<RawRecord> records;
    for (Start& s : starts) {
        const std::uint64_t whole = std::uint64_t{s.dataLength} + vblk::kData;
        // Only a record that needs more than its first block is completed; one of several blocks
        // whose data fits in 104 bytes is taken from its first block alone.
        if (s.count > 1 && s.dataLength > vblk::kBlockSize - vblk::kData) {
            std::uint32_t blocks = 1;
            std::uint16_t want = 1;
            const auto range = byGroup.equal_range(s.record.group);
            for (auto it = range.first; it != range.second && s.record.bytes.size() < whole; ++it) {
                // `want` grows only on a match, so the pieces must appear in order 1, 2, 3: if
                // piece 2 comes before piece 1 in the area, piece 2 is skipped and the record
                // stays short.
                if (it->second->number != want) continue;
                const std::uint64_t missing = whole - s.record.bytes.size();
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(missing, vblk::kContinuationBytes));
                const Bytes data = it->second->data.subspan(0, take);
                s.record.bytes.insert(s.record.bytes.end(), data.begin(), data.end());
                ++blocks;
                ++want;
            }
            // A short record, or one whose pieces do not add up to its count, is dropped.
            if (s.record.bytes.size() < whole || blocks != s.count) continue;
        } else if (s.record.bytes.size() < whole) {
            continue;  // claims more bytes than its one block holds
        }
        records.push_back(std::move(s.record));
    }
    return records;
}

std::string GuidBytesText(Bytes g) {
    // Fewer than 16 bytes give an empty text; bytes past the 16th are ignored.
    if (g.size() < 16) return {};
    // 32 hex digits, 4 dashes and the NUL take 37 of the 40 characters.
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[0], g[1],
                  g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

std::optional<ComponentRecord> DecodeComponent(const RawRecord& record) {
    FieldReader f = DataOf(record);
    ComponentRecord c;
    c.id = f.Number();
    c.name = f.Text(kNameCapacity);
    c.state = f.Text(kNameCapacity);
    c.layout = f.Byte();
    // Unnamed fields are skipped by size to keep the later fields aligned.
    f.Skip(4);
    c.childCount = f.Number();
    f.Skip(16);
    c.parentId = f.Number();
    // Only records with flags 0x10 carry a stripe size and a column count; otherwise both stay 0.
    if (record.flags == 0x10) {
        f.Skip(1);
        c.stripeSize = f.Number();
        c.columns = f.Number();
    }
    // A record whose fields overran its data is left out rather than half filled.
    if (!f.Ok()) return std::nullopt;
    return c;
}

std::optional<PartitionRecord> DecodePartition(const RawRecord& record) {
    FieldReader f = DataOf(record);
    PartitionRecord p;
    p.id = f.Number();
    p.name = f.Text(kNameCapacity);
    f.Skip(12);
    p.start = f.Be(8);
    p.volumeOffset = f.Be(8);
    p.size = f.Number();
    p.parentId = f.Number();
    p.diskId = f.Number();
    // Records with flags 0x08 or 0x48 carry a column index; others keep 0.
    if (record.flags == 0x08 || record.flags == 0x48) {
        // A column index is small; a hostile one is cut to 32 bits and only ever compared.
        p.columnIndex = static_cast<std::int32_t>(f.Number() & 0x7FFFFFFF);
    }
    if (!f.Ok()) return std::nullopt;
    return p;
}

std::optional<DiskRecord> DecodeDisk(const RawRecord& record) {
    FieldReader f = DataOf(record);
    DiskRecord d;
    d.id = f.Number();
    d.name = f.Text(kNameCapacity);
    if (record.type == kTypeDiskRaw) {
        // With fewer than 16 bytes left, Raw fails and the record is refused below.
        d.guidText = GuidBytesText(f.Raw(16));
    } else {
        d.guidText = f.Text(kGuidCapacity);
        (void)f.Text(kNameCapacity);  // the alternate name
    }
    if (!f.Ok()) return std::nullopt;
    return d;
}

std::optional<VolumeRecord> DecodeVolume(const RawRecord& record) {
    FieldReader f = DataOf(record);
    VolumeRecord v;
    v.id = f.Number();
    v.name = f.Text(kVolumeNameCapacity);
    v.typeName = f.Text(kNameCapacity);
    f.Skip(1);
    f.Skip(14);  // state
    v.volumeType = f.Byte();
    f.Skip(1);
    v.volumeNumber = f.Byte();
    f.Skip(3);
    v.flags = f.Byte();
    v.childCount = f.Number();
    f.Skip(16);
    v.size = f.Number();
    f.Skip(4);
    v.partitionType = f.Byte();
    const Bytes guid = f.Raw(16);
    if (!f.Ok()) return std::nullopt;
    // The copy waits for Ok(), since a failed Raw gives an empty span; once Ok(), it holds exactly
    // 16 bytes.
    std::copy(guid.begin(), guid.end(), v.guid.begin());
    return v;
}

Database DecodeDatabase(const PrivHead& privHead, Bytes area) {
    Database db;
    db.privHead = privHead;
    // Records of other types, and those that fail to decode, are left out silently; the rest keep
    // the order of the area.
    for (const RawRecord& r : CollectRecords(area)) {
        switch (r.type) {
        case kTypeComponent:
            if (auto c = DecodeComponent(r)) db.components.push_back(std::move(*c));
            break;
        case kTypePartition:
            if (auto p = DecodePartition(r)) db.partitions.push_back(std::move(*p));
            break;
        case kTypeDiskText:
        case kTypeDiskRaw:
            if (auto d = DecodeDisk(r)) db.disks.push_back(std::move(*d));
            break;
        case kTypeVolume:
            if (auto v = DecodeVolume(r)) db.volumes.push_back(std::move(*v));
            break;
        default: break;
        }
    }
    return db;
}

std::optional<Database> ReadDatabase(IStorageDev* disk) {
    const auto head = ReadPrivHead(disk);
    if (!head) return std::nullopt;
    const std::uint64_t size = disk->GetSectorCount();
    // The area is taken to end 2 sectors before the disk's end when that leaves at most 2048
    // sectors; otherwise 2048 are read.
    std::uint64_t count = kDatabaseSectors;
    if (head->configStart <= size && size - head->configStart >= 2 &&
        size - head->configStart - 2 <= kDatabaseSectors) {
        // For example a disk of 1000000 sectors with the database at 997952 gives 2046 sectors.
        count = size - head->configStart - 2;
    }
    // A database starting 2 sectors before the end leaves nothing to read.
    if (count == 0) return std::nullopt;
    std::vector<std::uint8_t> area(static_cast<std::size_t>(count) * kSectorSize);
    if (!disk->ReadSectors(area.data(), head->configStart, count)) return std::nullopt;
    return DecodeDatabase(*head, area);
}

bool IsLdmDisk(IStorageDev* disk) {
    if (disk == nullptr) return false;
    std::vector<std::uint8_t> sector(kSectorSize);
    if (disk->ReadSectors(sector.data(), 2, 1)) {
        static const char16_t kName[] = u"LDM metadata partition";
        constexpr std::size_t kNameOffset = 56;
        constexpr std::size_t kNameBytes = 72;
        support::LeReader r(sector);
        bool match = true;
        std::size_t i = 0;
        // The 22 UTF-16 characters of the name must match from offset 56 of the entry.
        for (; i < std::size(kName) - 1; ++i) match = match && r.U16(kNameOffset + 2 * i) == kName[i];
        // The rest of the 72-byte name field, units 22 to 35, must be zero.
        for (; 2 * i < kNameBytes; ++i) match = match && r.U16(kNameOffset + 2 * i) == 0;
        if (match && r.Ok()) return true;
    }
    // When sector 2 is unreadable or does not match, the MBR of sector 0 is checked instead.
    if (!disk->ReadSectors(sector.data(), 0, 1)) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        // Each 16-byte MBR entry starts at 446, and its type is at byte 4 of the entry.
        if (sector[446 + 16 * i + 4] == 0x42) return true;
    }
    return false;
}

}  // namespace ldm
