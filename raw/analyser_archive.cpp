#include "raw/analyser_archive.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <zlib.h>

#include "raw/raw_type_table.h"
#include "support/crc32.h"

using namespace raw;

namespace {

// The `length` bytes at offset of the file through the window, as a bounds-checked reader that
// is empty (every field 0, Ok() false) when they cannot be read. Valid until the next At.
support::LeReader Fields(RawByteWindow& window, std::uint64_t offset, std::size_t length) {
    const std::uint8_t* p = window.At(offset, length);
    return support::LeReader(p != nullptr ? support::Bytes(p, length) : support::Bytes());
}

bool Sized(CRawFileInfo& info, std::uint64_t size) {
    info.size = size;
    return true;
}
std::int32_t Rejected(CRawFileInfo& info) {
    info.size = 0;
    return 0;
}

} // namespace

// ZIP (and the Office Open XML and OpenDocument packages, which are ZIP files): a walk over
// local headers with their data, central directory headers and the end record.
void FileZIPAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "PK\x03\x04");
}
std::int32_t FileZIPAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "PK\x03\x04") ? Claim(info, kRawZIP) : 0;
}

namespace {
namespace zip {

constexpr std::uint32_t kLocal = 0x04034B50;
constexpr std::uint32_t kCentral = 0x02014B50;
constexpr std::uint32_t kEnd = 0x06054B50;
constexpr std::uint32_t kEnd64 = 0x06064B50;
constexpr std::uint32_t kLocator64 = 0x07064B50;
constexpr std::uint32_t kDescriptor = 0x08074B50;
constexpr std::uint16_t kDeferredSizes = 0x0008; // general-purpose flag: sizes follow the data
constexpr std::uint16_t kMaxMethod = 10;
constexpr std::uint16_t kMaxNameLength = 1040;
constexpr std::uint32_t kInZip64 = 0xFFFFFFFF; // the size is in the ZIP64 extra field
constexpr std::uint16_t kZip64Extra = 0x0001;

enum class Kind { None, Local, Central, End };

struct Record {
    Kind kind = Kind::None;
    std::uint64_t length = 0; // header, name, extra, comment and (local) compressed data
    bool deferred = false;    // a local header whose sizes follow its data
};

// The compressed size from the ZIP64 extra field of a local header (original size, then
// compressed size), or kInZip64's own value when there is none.
std::uint64_t Zip64CompressedSize(RawByteWindow& window, std::uint64_t extra,
                                  std::uint64_t extraLength) {
    for (std::uint64_t q = 0; q + 4 <= extraLength;) {
        support::LeReader f = Fields(window, extra + q, 4);
        if (!f.Ok()) break;
        const std::uint16_t id = f.U16(0);
        const std::uint16_t length = f.U16(2);
        if (id == kZip64Extra && length >= 16 && q + 4 + length <= extraLength) {
            support::LeReader z = Fields(window, extra + q + 4, 16);
            if (z.Ok()) return z.U64(8);
        }
        q += 4 + std::uint64_t{length};
    }
    return kInZip64;
}

Record ReadRecord(RawByteWindow& window, std::uint64_t p) {
    support::LeReader r = Fields(window, p, 46);
    if (!r.Ok()) r = Fields(window, p, 30);
    if (!r.Ok()) r = Fields(window, p, 22);
    if (!r.Ok()) r = Fields(window, p, 20);
    if (!r.Ok()) return {};
    const std::uint32_t signature = r.U32(0);
    Record rec;
    if (signature == kLocal) {
        const std::uint16_t nameLength = r.U16(26);
        const std::uint16_t extraLength = r.U16(28);
        if (!r.Ok() || r.U16(8) > kMaxMethod || nameLength > kMaxNameLength) return {};
        std::uint64_t compressed = r.U32(18);
        if (compressed == kInZip64) {
            // Held below 2^62 so that the record's end cannot wrap; no such size is believed.
            compressed = std::min<std::uint64_t>(
                Zip64CompressedSize(window, p + 30 + nameLength, extraLength),
                std::uint64_t{1} << 62);
        }
        rec.kind = Kind::Local;
        rec.deferred = compressed == 0 && (r.U16(6) & kDeferredSizes) != 0;
        rec.length = 30 + std::uint64_t{nameLength} + extraLength + compressed;
        return rec;
    }
    if (signature == kCentral) {
        rec.kind = Kind::Central;
        rec.length = 46 + std::uint64_t{r.U16(28)} + r.U16(30) + r.U16(32);
    } else if (signature == kEnd) {
        rec.kind = Kind::End;
        rec.length = 22 + std::uint64_t{r.U16(20)};
    } else if (signature == kEnd64) {
        // The ZIP64 end record and its locator come between the directory and the end record.
        const std::uint64_t rest = r.U64(4);
        rec.kind = Kind::Central;
        rec.length = rest < (std::uint64_t{1} << 32) ? 12 + rest : UINT64_MAX / 2;
    } else if (signature == kLocator64) {
        rec.kind = Kind::Central;
        rec.length = 20;
    }
    return r.Ok() ? rec : Record{};
}

// What the bytes at q say about the data that began at data: its end (past the descriptor),
// kGoOn, or 0 when the search must stop there.
constexpr std::uint64_t kGoOn = UINT64_MAX;
std::uint64_t DataEndAt(RawByteWindow& window, std::uint64_t data, std::uint64_t q) {
    support::LeReader r = Fields(window, q, 12);
    if (!r.Ok()) return 0;
    const std::uint32_t signature = r.U32(0);
    if (signature == kDescriptor && r.U32(8) == q - data) return q + 16;
    if ((signature == kLocal || signature == kCentral) && q - data >= 12) {
        support::LeReader d = Fields(window, q - 12, 12);
        if (d.Ok() && d.U32(4) == q - 12 - data) return q;
    }
    if (signature == kLocal || signature == kEnd) {
        const Kind next = ReadRecord(window, q).kind;
        if (next == Kind::Local || next == Kind::End) return 0;
    }
    return kGoOn;
}

// The end of the data of a local header whose sizes follow its data, found by the data
// descriptor that states the data's length: "PK" 07 08, CRC, compressed size, size; or the
// same without its signature, right before the next header. 0 when none lies before limit,
// or when the next local header or the end record comes first without one: the data of one
// member never runs over another member's header, so the search stops there (a flood of such
// headers then costs each only the bytes up to the next).
std::uint64_t DeferredDataEnd(RawByteWindow& window, std::uint64_t data, std::uint64_t limit) {
    // Every record begins "PK": the bytes are looked through a sector's worth at a time for
    // those two, and only there is a record read.
    constexpr std::uint64_t kStretch = 512;
    for (std::uint64_t q = data; q <= limit;) {
        std::uint64_t n = std::min(kStretch, limit - q + 1);
        const std::uint8_t* s = window.At(q, n + 1);
        if (s == nullptr) { // the device's last bytes: one position at a time
            n = 1;
            s = window.At(q, 12);
            if (s == nullptr) return 0;
        }
        const std::uint8_t* hit = nullptr;
        for (const std::uint8_t* p = s; p < s + n; ++p) {
            p = static_cast<const std::uint8_t*>(
                std::memchr(p, 'P', static_cast<std::size_t>(s + n - p)));
            if (p == nullptr) break;
            if (p[1] == 'K') {
                hit = p;
                break;
            }
        }
        if (hit == nullptr) {
            q += n;
            continue;
        }
        const std::uint64_t at = q + static_cast<std::uint64_t>(hit - s);
        const std::uint64_t end = DataEndAt(window, data, at);
        if (end != kGoOn) return end;
        q = at + 1;
    }
    return 0;
}

} // namespace zip
} // namespace

std::int32_t FileZIPAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    RawByteWindow window(device, info.start, context.window);
    const std::uint64_t limit = context.defaultCarvedSize;
    std::uint64_t p = 0;
    for (;;) {
        const zip::Record rec = zip::ReadRecord(window, p);
        if (rec.kind == zip::Kind::None || (p == 0 && rec.kind != zip::Kind::Local)) break;
        std::uint64_t end = p + rec.length;
        if (rec.deferred) {
            const std::uint64_t dataEnd = zip::DeferredDataEnd(window, end, limit);
            if (dataEnd == 0) {
                // The data's end cannot be told: the archive is taken up to where it starts.
                if (end <= limit) p = end;
                break;
            }
            end = dataEnd;
        }
        // A record that would end past the limit is not taken: its sizes are not believed.
        if (end > limit) break;
        p = end;
        // The end record closes the archive; what follows belongs to something else.
        if (rec.kind == zip::Kind::End) break;
    }
    return p != 0 && Sized(info, p) ? 1 : Rejected(info);
}

// RAR (1.5 to 4.x): the blocks after the marker, up to the end-of-archive block.
// RAR 1.5 to 4 ("Rar!" 1A 07 00) and RAR 5 ("Rar!" 1A 07 01 00).
constexpr std::string_view kRar4Marker("Rar!\x1A\x07\x00", 7);
constexpr std::string_view kRar5Marker("Rar!\x1A\x07\x01\x00", 8);

void FileRARAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, kRar4Marker);
    AddKey(e, kRar5Marker);
}
std::int32_t FileRARAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, kRar4Marker) || Has(s, 0, kRar5Marker) ? Claim(info, kRawRAR) : 0;
}

namespace {
namespace rar {

constexpr std::uint64_t kMarkerLength = 7;
constexpr std::uint8_t kEndBlock[] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};

// True when the block header's 16-bit check (the low half of the CRC-32 of the header from
// its type byte on) matches.
bool HeaderCrcMatches(RawByteWindow& window, std::uint64_t p, std::uint64_t headerSize,
                      std::uint16_t stored) {
    std::uint32_t crc = 0;
    for (std::uint64_t q = 2; q < headerSize;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(512, headerSize - q));
        const std::uint8_t* b = window.At(p + q, n);
        if (b == nullptr) return false;
        crc = support::Crc32(support::Bytes(b, n), crc);
        q += n;
    }
    return static_cast<std::uint16_t>(crc) == stored; // the low 16 bits are stored
}

// The length of the valid block header (and its data) at p; 0 when the block is not valid.
// A file block whose packed size exceeds its size (a small file that did not compress) is
// valid when its header check matches.
std::uint64_t BlockLength(RawByteWindow& window, std::uint64_t p) {
    support::LeReader r = Fields(window, p, 16);
    if (!r.Ok()) return 0;
    const std::uint8_t type = r.U8(2);
    const std::uint64_t headerSize = r.U16(5);
    if (headerSize <= 6) return 0;
    switch (type) {
    case 0x73: // archive header
        return headerSize >= 10 ? headerSize : 0;
    case 0x76:
        return headerSize;
    case 0x74: { // file
        const std::uint32_t packed = r.U32(7);
        const std::uint16_t stored = r.U16(0);
        if (r.U8(15) >= 5) return 0;
        if (r.U32(11) < packed && !HeaderCrcMatches(window, p, headerSize, stored)) return 0;
        return headerSize + packed;
    }
    case 0x77:
        if (r.U8(13) != 0) return 0;
        return headerSize + r.U32(7);
    case 0x75:
        return headerSize + r.U16(7);
    case 0x78:
    case 0x7A:
    case 0x7B:
        return headerSize >= 10 ? headerSize + r.U32(7) : 0;
    default:
        return 0;
    }
}

// RAR 5: blocks of a CRC-32, a header size, the header (type, flags, the extra area's size and
// the data's size as flags say, in 7-bit variable-length numbers) and the data, up to the
// end-of-archive block. Every header's CRC-32 must match. 0 when the walk does not reach the
// end block (a damaged block, or headers that are encrypted).
std::uint64_t Rar5Size(RawByteWindow& window, std::uint64_t limit) {
    constexpr int kMaxBlocks = 1'000'000;
    constexpr std::uint64_t kMaxHeader = 2u << 20;
    constexpr std::uint64_t kEndOfArchive = 5;
    constexpr std::uint64_t kEncryption = 4;
    // A variable-length number at p (at most 10 bytes); false when it does not end.
    auto number = [&](std::uint64_t& p, std::uint64_t& value) {
        value = 0;
        for (int i = 0; i < 10; ++i) {
            const std::uint8_t* b = window.At(p++, 1);
            if (b == nullptr) return false;
            value |= std::uint64_t{*b & 0x7FU} << (7 * i);
            if ((*b & 0x80U) == 0) return i < 9 || *b <= 1;
        }
        return false;
    };
    std::uint64_t p = kRar5Marker.size();
    for (int i = 0; i < kMaxBlocks && p <= limit; ++i) {
        const std::uint8_t* c = window.At(p, 4);
        if (c == nullptr) return 0;
        const std::uint32_t stored = support::LeReader(support::Bytes(c, 4)).U32(0);
        std::uint64_t q = p + 4, headerSize = 0;
        if (!number(q, headerSize) || headerSize == 0 || headerSize > kMaxHeader) return 0;
        // The CRC-32 covers the header size field and the header.
        std::uint32_t crc = 0;
        for (std::uint64_t at = p + 4; at < q + headerSize;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(512, q + headerSize - at));
            const std::uint8_t* b = window.At(at, n);
            if (b == nullptr) return 0;
            crc = support::Crc32(support::Bytes(b, n), crc);
            at += n;
        }
        if (crc != stored) return 0;
        const std::uint64_t headerEnd = q + headerSize;
        std::uint64_t type = 0, flags = 0, extra = 0, data = 0;
        if (!number(q, type) || !number(q, flags)) return 0;
        if ((flags & 0x01U) != 0 && !number(q, extra)) return 0;
        if ((flags & 0x02U) != 0 && !number(q, data)) return 0;
        if (q > headerEnd || data > UINT64_MAX - headerEnd) return 0;
        p = headerEnd + data;
        if (type == kEndOfArchive) return p;
        if (type == kEncryption) return 0;
    }
    return 0;
}

} // namespace rar
} // namespace

std::int32_t FileRARAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    RawByteWindow window(device, info.start, context.window);
    const std::uint8_t* marker = window.At(0, kRar5Marker.size());
    if (marker != nullptr && std::memcmp(marker, kRar5Marker.data(), kRar5Marker.size()) == 0) {
        const std::uint64_t size = rar::Rar5Size(window, context.defaultCarvedSize);
        if (size == 0 || window.At(size - 1, 1) == nullptr) return Rejected(info);
        return Sized(info, size);
    }
    const std::uint64_t first = rar::BlockLength(window, rar::kMarkerLength);
    if (first == 0) return Rejected(info);
    std::uint64_t p = rar::kMarkerLength + first;
    while (p <= context.defaultCarvedSize) {
        const std::uint64_t length = rar::BlockLength(window, p);
        if (length == 0) break; // every valid header is at least 7 bytes: the walk advances
        p += length;
    }
    const std::uint8_t* end = window.At(p, sizeof rar::kEndBlock);
    if (end != nullptr && std::equal(std::begin(rar::kEndBlock), std::end(rar::kEndBlock), end))
        p += sizeof rar::kEndBlock;
    Sized(info, p);
    return 1;
}

// 7z: the start header states where the next header lies and how long it is.
void File7zAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C});
}
std::int32_t File7zAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                        const CRAWSearchController*) {
    return Has(s, 0, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}) ? Claim(info, kRaw7Z) : 0;
}
std::int32_t File7zAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                           RawScanContext& context) {
    constexpr std::uint64_t kStartHeader = 32;
    RawByteWindow window(device, info.start, context.window);
    support::LeReader r = Fields(window, 0, kStartHeader);
    const std::uint64_t offset = r.U64(12);
    const std::uint64_t length = r.U64(20);
    if (!r.Ok() || r.U8(6) != 0 || length == 0) return Rejected(info);
    const std::uint64_t deviceBytes = device->GetSectorCount() * kSectorSize;
    // Sums compared without overflow: offset + length + 32 must fit the device.
    if (offset > deviceBytes || length > deviceBytes - offset ||
        kStartHeader > deviceBytes - offset - length) {
        return Rejected(info);
    }
    Sized(info, kStartHeader + offset + length);
    return 1;
}

// Cabinets: reserved fields zero, version 1.3, the cabinet's size in the header. A cabinet
// holds at most 2 GiB; a larger stated size is not believed and the cabinet is sized from its
// own tables instead.
namespace {
namespace cab {

constexpr std::uint64_t kMaxCabinet = 0x7FFFFFFF;
constexpr std::uint64_t kHeader = 36;
constexpr std::uint16_t kPrevCabinet = 0x0001;
constexpr std::uint16_t kNextCabinet = 0x0002;
constexpr std::uint16_t kReserve = 0x0004;
constexpr std::uint64_t kMaxName = 256; // names of cabinets, disks and files, with their zero

// The offset past the zero-terminated name at p, or 0 when none ends within kMaxName bytes
// or before end.
std::uint64_t PastName(RawByteWindow& window, std::uint64_t p, std::uint64_t end) {
    for (std::uint64_t q = p; q < p + kMaxName && q < end; ++q) {
        const std::uint8_t* b = window.At(q, 1);
        if (b == nullptr) return 0;
        if (*b == 0) return q + 1;
    }
    return 0;
}

// What the cabinet's own tables prove within the first `available` bytes: the header, the
// folder entries, the data blocks of each folder while they lie whole inside, and the file
// entries. At least the header.
std::uint64_t ProvenSize(RawByteWindow& window, std::uint64_t available) {
    support::LeReader h = Fields(window, 0, kHeader + 4);
    if (!h.Ok()) return std::min(kHeader, available);
    const std::uint16_t flags = h.U16(30);
    std::uint64_t p = kHeader;
    std::uint64_t folderReserve = 0;
    std::uint64_t dataReserve = 0;
    if ((flags & kReserve) != 0) {
        folderReserve = h.U8(38);
        dataReserve = h.U8(39);
        p += 4 + std::uint64_t{h.U16(36)};
    }
    for (int names = ((flags & kPrevCabinet) != 0 ? 2 : 0) + ((flags & kNextCabinet) != 0 ? 2 : 0);
         names > 0; --names) {
        p = PastName(window, p, available);
        if (p == 0) return kHeader;
    }
    if (p > available) return kHeader;
    std::uint64_t proven = p;
    const std::uint16_t folders = h.U16(26);
    for (std::uint16_t f = 0; f < folders; ++f) {
        support::LeReader e = Fields(window, p, 8);
        if (!e.Ok() || p + 8 + folderReserve > available) break;
        p += 8 + folderReserve;
        proven = std::max(proven, p);
        std::uint64_t q = e.U32(0);
        for (std::uint16_t b = 0, blocks = e.U16(4); b < blocks; ++b) {
            support::LeReader d = Fields(window, q, 8);
            if (!d.Ok()) break;
            const std::uint64_t next = q + 8 + dataReserve + d.U16(4);
            if (next > available) break;
            q = next;
            proven = std::max(proven, q);
        }
    }
    std::uint64_t file = h.U32(16);
    for (std::uint16_t i = 0, files = h.U16(28); i < files && file < available; ++i) {
        const std::uint64_t next = PastName(window, file + 16, available);
        if (next == 0) break;
        file = next;
        proven = std::max(proven, file);
    }
    return proven;
}

} // namespace cab
} // namespace

void FileCABAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "MSCF");
}
std::int32_t FileCABAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (!Has(s, 0, "MSCF") || Le32(s, 4) != 0 || Le32(s, 12) != 0 || Le32(s, 20) != 0) return 0;
    if (Le16(s, 24) != 0x0103) return 0;
    const std::uint32_t size = Le32(s, 8);
    if (size == 0) return 0;
    return Claim(info, kRawCAB, size <= cab::kMaxCabinet ? size : 0);
}
// Called when the stated size is too large for a cabinet or for the source: the size the
// cabinet's tables prove.
std::int32_t FileCABAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    const std::uint64_t available = BytesToEnd(device, info.start);
    RawByteWindow window(device, info.start, context.window);
    support::LeReader h = Fields(window, 0, cab::kHeader);
    if (!h.Ok()) return Rejected(info);
    const std::uint64_t stated = h.U32(8);
    if (stated != 0 && stated <= cab::kMaxCabinet && stated <= available)
        return Sized(info, stated) ? 1 : 0;
    return Sized(info, cab::ProvenSize(window, available)) ? 1 : 0;
}

// gzip: the first member's deflate stream inflated through the window up to its end and the
// CRC and size after it. A stream that does not inflate keeps the default size.
void FileGZAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x1F, 0x8B, 0x08});
}
std::int32_t FileGZAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                        const CRAWSearchController*) {
    return Has(s, 0, {0x1F, 0x8B, 0x08}) ? Claim(info, kRawGZ) : 0;
}

namespace {
namespace gz {

// An inflate stream that reads the gzip wrapper (header, then CRC and size after the data).
class Inflater {
public:
    Inflater() { ok = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ok) inflateEnd(&stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // The bytes the member takes, read through the window; 0 when the stream does not
    // inflate to its end before limit.
    std::uint64_t MemberLength(RawByteWindow& window, std::uint64_t limit) {
        if (!ok) return 0;
        std::array<std::uint8_t, 65536> out;
        std::uint64_t p = 0;
        while (p <= limit) {
            const std::uint8_t* in = window.At(p, kSectorSize);
            std::size_t n = kSectorSize;
            if (in == nullptr) { // the device's last bytes
                n = 1;
                in = window.At(p, 1);
                if (in == nullptr) return 0;
            }
            stream.next_in = const_cast<Bytef*>(in); // zlib's API is not const; never written
            stream.avail_in = static_cast<uInt>(n);
            while (stream.avail_in != 0) {
                stream.next_out = out.data();
                stream.avail_out = static_cast<uInt>(out.size());
                const int result = inflate(&stream, Z_NO_FLUSH);
                if (result == Z_STREAM_END) return stream.total_in;
                if (result != Z_OK && result != Z_BUF_ERROR) return 0;
                if (result == Z_BUF_ERROR && stream.avail_out != 0) return 0;
            }
            p += n;
        }
        return 0;
    }

private:
    z_stream stream{};
    bool ok = false;
};

} // namespace gz
} // namespace

std::int32_t FileGZAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                           RawScanContext& context) {
    RawByteWindow window(device, info.start, context.window);
    gz::Inflater inflater;
    const std::uint64_t length = inflater.MemberLength(window, context.defaultCarvedSize);
    info.size =
        length != 0 && length <= context.defaultCarvedSize ? length : context.defaultCarvedSize;
    return 1;
}

// tar: the only key that lies away from the sector's start.
void FileTARAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "ustar", kTarMagicOffset);
}
std::int32_t FileTARAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, kTarMagicOffset, "ustar") ? Claim(info, kRawTAR) : 0;
}

namespace {
namespace tar {

constexpr std::uint64_t kBlock = 512;
constexpr std::uint64_t kRecord = 20 * kBlock; // archives are padded to whole records
constexpr std::size_t kSizeField = 124;

// The member size: the first 11 characters of the size field as octal digits, a non-digit
// counting as 0 (leading spaces and a trailing space or zero byte are common).
std::uint64_t MemberSize(const std::uint8_t* header) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 11; ++i) {
        const std::uint8_t c = header[kSizeField + i];
        size = size * 8 + (c >= '0' && c <= '9' ? c - '0' : 0);
    }
    return size;
}

bool IsZeroBlock(const std::uint8_t* block) {
    return std::all_of(block, block + kBlock, [](std::uint8_t b) { return b == 0; });
}

} // namespace tar
} // namespace

// Member by member (header, then the data in whole blocks) up to the end-of-archive zero
// blocks and the zero padding of the last record. Members of size 0 (folders, empty files)
// go on with the next header.
std::int32_t FileTARAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    RawByteWindow window(device, info.start, context.window);
    const std::uint64_t limit = context.defaultCarvedSize;
    std::uint64_t p = 0;
    for (;;) {
        const std::uint8_t* h = window.At(p, tar::kBlock);
        if (h == nullptr) break;
        if (h[0] == 0) {
            if (p == 0) return Rejected(info);
            // The end of the archive: its two zero blocks, then zeros up to the end of the
            // record.
            p += tar::kBlock;
            bool second = true;
            while (second || p % tar::kRecord != 0) {
                second = false;
                const std::uint8_t* b = window.At(p, tar::kBlock);
                if (b == nullptr || !tar::IsZeroBlock(b)) break;
                p += tar::kBlock;
            }
            break;
        }
        if (std::memcmp(h + kTarMagicOffset, "ustar", 5) != 0) break;
        const std::uint64_t data = tar::MemberSize(h);
        const std::uint64_t end =
            p + tar::kBlock + (data + tar::kBlock - 1) / tar::kBlock * tar::kBlock;
        if (end > limit) break; // the member's stated size is not believed
        p = end;
    }
    return p != 0 && Sized(info, p) ? 1 : Rejected(info);
}
