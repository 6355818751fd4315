/*
 * Parses NTFS on-disk structures from raw byte spans: boot sectors, file records and their
 * update-sequence fix-ups, attributes, index record headers and run lists. Most parsers read
 * several fields through a LeReader and then check its Ok() once before trusting any of them. File
 * records are checked on their raw bytes (IsFileRecordHeader), then copied and fixed up
 * (FixedRecord) before their attributes are walked and validated. Run lists decode into VcnRuns,
 * which VcnToLcn, LcnToVcn, RecordNumberAt and RecordSector use to map between $MFT record numbers
 * and device sectors for a given MftGeometry. Metafiles are recognised by the name in their first
 * $FILE_NAME.
 */
#include "ntfs/ntfs_structures.h"

#include <algorithm>
#include <array>

#include "storage/storage_dev.h"
#include "support/byte_reader.h"
#include "support/checked_math.h"

namespace ntfs {

using support::InBounds;
using support::LeReader;

namespace {

// Upper bound on a record size that a positive clusters-per-record count may give (2^31 bytes);
// GetRecordBytes returns 0 above it.
constexpr std::uint32_t kMaxRecordBytes = 0x80000000U;

// v & (v - 1) clears the lowest set bit, so it is zero only for powers of two: 64 passes, while 96
// & 95 = 64 is rejected.
bool IsPowerOfTwoUpTo128(std::uint32_t v) { return v != 0 && v <= 128 && (v & (v - 1)) == 0; }

// Accepts exactly 512, 1024, 2048 and 4096.
bool IsSectorSize(std::uint32_t v) { return v >= 512 && v <= 4096 && (v & (v - 1)) == 0; }

// Volume sectors per cluster from the byte at 0x0D: 1..128 as written, or 0xE1..0xFF as a
// negative power of two (2^(256 - v)). 0 for anything else.
std::uint64_t SectorsPerClusterField(std::uint8_t v) {
    // 0x08 gives 8 sectors; 0x06 (not a power of two) and 0x00 give 0.
    if (v <= 0x80) return IsPowerOfTwoUpTo128(v) ? v : 0;
    // 0x81..0xE0 have no meaning in either form.
    if (v < 0xE1) return 0;
    // 0xF4 gives 2^(256 - 244) = 2^12 = 4096 sectors; 0xE1 gives the largest, 2^31.
    return std::uint64_t{1} << (256 - v);
}

// Bytes per cluster of a boot sector; 0 when its sector size or cluster field is not valid or
// the cluster is larger than the largest one NTFS formats.
std::uint64_t ClusterBytesOf(LeReader& r) {
    const std::uint32_t perSector = r.U16(boot::kBytesPerSector);
    const std::uint64_t perCluster = SectorsPerClusterField(r.U8(boot::kSectorsPerCluster));
    // One Ok() check covers both reads above.
    if (!r.Ok() || !IsSectorSize(perSector) || perCluster == 0) return 0;
    // At most 2^31 x 2^12: no overflow.
    const std::uint64_t bytes = perCluster * perSector;
    // The product is compared with kMaxClusterBytes, so a valid-looking field can still be
    // rejected for size.
    return bytes <= kMaxClusterBytes ? bytes : 0;
}

// The update-sequence offset and count of a record; none when the array does not fit.
struct UpdateSequence {
    std::size_t offset = 0;
    std::size_t count = 0;  // including the sequence number itself
};

std::optional<UpdateSequence> ReadUpdateSequence(Bytes record, std::size_t usoField,
                                                 std::size_t uscField) {
    LeReader r(record);
    const std::size_t uso = r.U16(usoField);
    const std::size_t usc = r.U16(uscField);
    if (!r.Ok() || usc == 0) return std::nullopt;
    // The array holds usc 16-bit words starting at uso, so 2 * usc bytes must fit in the record.
    if (!InBounds(record.size(), uso, 2 * usc)) return std::nullopt;
    // Every sector the array names must lie in the buffer.
    if (usc - 1 > record.size() / kSectorSize) return std::nullopt;
    return UpdateSequence{uso, usc};
}

bool FixupsMatchAt(Bytes record, std::size_t usoField, std::size_t uscField) {
    const auto us = ReadUpdateSequence(record, usoField, uscField);
    if (!us) return false;
    LeReader r(record);
    // The first word of the array is the sequence number that every sector's last two bytes must
    // hold on disk.
    const std::uint16_t word0 = r.U16(us->offset);
    for (std::size_t i = 0; i + 1 < us->count; ++i) {
        // Sector tails sit at 510, 1022, ...; with count 3 the checks are at 510 and 1022.
        if (r.U16(i * kSectorSize + kSectorSize - 2) != word0) return false;
    }
    // A failed read above would have compared a default value, so Ok() decides the result.
    return r.Ok();
}

bool ApplyFixupsAt(MutableBytes record, std::size_t usoField, std::size_t uscField) {
    // All tails are checked before any byte is written, so a record whose fix-ups do not match is
    // left untouched.
    if (!FixupsMatchAt(record, usoField, uscField)) return false;
    // Cannot be empty here: FixupsMatchAt read the same fields from the same bytes and succeeded.
    const auto us = ReadUpdateSequence(record, usoField, uscField);
    for (std::size_t i = 0; i + 1 < us->count; ++i) {
        // Entry i + 1 of the array (the one after the sequence number) is the real value of sector
        // i's tail; with offset 0x30 and i = 1 it copies bytes 0x34..0x35 to 1022..1023.
        const std::size_t saved = us->offset + 2 * (i + 1);
        const std::size_t tail = i * kSectorSize + kSectorSize - 2;
        record[tail] = record[saved];
        record[tail + 1] = record[saved + 1];
    }
    return true;
}

// Keeps the low 16 bits; ReadStandardInfo applies it to the attribute's length field.
std::size_t LowWord(std::uint32_t v) { return v & 0xFFFF; }

// Paired by index with kMetafileNumbers: both arrays must keep the same length and order.
constexpr std::u16string_view kMetafiles[] = {
    u"$MFT",    u"$MFTMirr", u"$LogFile", u"$Volume", u"$AttrDef", u".",
    u"$Bitmap", u"$Boot",    u"$BadClus", u"$Secure", u"$UpCase",  u"$Extend",
    u"$Quota",  u"$ObjId",   u"$Reparse", u"$UsnJrnl"};
// $UsnJrnl maps to -2 rather than -1, so MetafileNumber still counts it as a metafile.
constexpr int kMetafileNumbers[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 32, 33, 34, -2};

std::optional<Bytes> FirstAttribute(Bytes record, std::uint32_t type) {
    const auto a = FindAttribute(record, type, 0);
    if (!a) return std::nullopt;
    return a->bytes;
}

// 0x2 and 0x4 are the hidden and system attribute bits of $STANDARD_INFORMATION's flags.
bool HasHiddenSystemFlags(Bytes record) {
    const auto si = FirstAttribute(record, attr::kStandardInformation);
    if (!si) return false;
    const auto info = ReadStandardInfo(*si);
    // Both bits must be set; either one alone does not qualify.
    return info && (info->flags & 0x6) == 0x6;
}

}  // namespace

// ---- Boot sector ----

bool IsNTFSBootSector(Bytes sector) {
    // Spans shorter than a sector are rejected before any field is read.
    if (sector.size() < kSectorSize) return false;
    LeReader r(sector);
    static constexpr char kOem[] = "NTFS    ";
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint8_t c = r.U8(boot::kOemName + i);
        // Only ASCII lower-case letters are folded, so "ntfs    " also matches.
        if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
        if (c != static_cast<std::uint8_t>(kOem[i])) return false;
    }
    // NTFS leaves these FAT BIOS parameter fields zero, which tells its boot sector apart from a
    // FAT one; the 0x55 0xAA end marker and a final Ok() complete the test.
    return ClusterBytesOf(r) != 0 && r.U16(boot::kReservedSectors) == 0 && r.U8(boot::kFatCount) == 0 &&
           r.U16(boot::kRootEntries) == 0 && r.U16(boot::kTotalSectors16) == 0 &&
           r.U16(boot::kSectorsPerFat) == 0 && r.U32(boot::kTotalSectors32) == 0 &&
           r.U8(boot::kEndMarker) == 0x55 && r.U8(boot::kEndMarker + 1) == 0xAA && r.Ok();
}

std::uint32_t GetRecordBytes(Bytes bootSector) {
    LeReader r(bootSector);
    // Signed: a negative byte means the record is 2^-c bytes regardless of cluster size.
    const std::int8_t c = r.S8(boot::kClustersPerRecord);
    const std::uint64_t perCluster = ClusterBytesOf(r);
    if (!r.Ok()) return 0;
    if (c < 0) {
        const int shift = -c;
        // c = -10 (0xF6) gives 1024 bytes; shifts of 31 or more would not fit a 32-bit size and
        // give 0.
        return shift >= 31 ? 0 : (std::uint32_t{1} << shift);
    }
    // A zero count is taken as 1024-byte records.
    if (c == 0) return 1024;
    // At most 127 x 2 MiB: no overflow.
    const std::uint64_t bytes = static_cast<std::uint64_t>(c) * perCluster;
    // With 1 cluster per record and 4096-byte clusters this is 4096; an invalid cluster field
    // makes bytes 0 and the result 0.
    return bytes == 0 || bytes > kMaxRecordBytes ? 0 : static_cast<std::uint32_t>(bytes);
}

std::uint64_t GetClusterBytes(Bytes bootSector) {
    LeReader r(bootSector);
    return ClusterBytesOf(r);
}

std::uint64_t GetTotalSectors(Bytes bootSector) {
    LeReader r(bootSector);
    // The total is counted in the boot sector's own sector size.
    const std::uint64_t total = r.U64(boot::kTotalSectors);
    const std::uint32_t perSector = r.U16(boot::kBytesPerSector);
    // With an unreadable or invalid sector size the raw total is returned unscaled.
    if (!r.Ok() || !IsSectorSize(perSector)) return total;
    const std::uint64_t factor = perSector / kSectorSize;
    // Converts to 512-byte sectors: 1000 sectors of 4096 bytes (factor 8) become 8000; a product
    // that would overflow saturates to UINT64_MAX.
    return total > UINT64_MAX / factor ? UINT64_MAX : total * factor;
}

std::optional<BootInfo> ReadBootSector(Bytes sector) {
    // Validation comes first, so every field below is read from a sector already accepted.
    if (!IsNTFSBootSector(sector)) return std::nullopt;
    LeReader r(sector);
    BootInfo b;
    b.bytesPerSector = r.U16(boot::kBytesPerSector);
    b.clusterBytes = GetClusterBytes(sector);
    // Held as 32 bits: at most 2 MiB / 512.
    b.sectorsPerCluster = static_cast<std::uint32_t>(b.clusterBytes / kSectorSize);
    b.recordBytes = GetRecordBytes(sector);
    b.totalSectors = GetTotalSectors(sector);
    b.mftCluster = r.U64(boot::kMftCluster);
    b.mirrorCluster = r.U64(boot::kMirrorCluster);
    b.serialNumber = r.U64(boot::kSerialNumber);
    if (!r.Ok()) return std::nullopt;
    return b;
}

// ---- File records and fix-ups ----

bool IsFileRecordHeader(Bytes record) {
    LeReader r(record);
    const std::uint32_t signature = r.U32(0);
    const std::uint32_t uso = r.U16(rec::kUsaOffset);
    const std::int64_t usc = r.U16(rec::kUsaCount);
    if (!r.Ok()) return false;
    // usc is held signed so that usc - 1 cannot wrap when it is 0; with a 1024-byte buffer, 2
    // sectors allow usc up to 3.
    const auto sectors = static_cast<std::int64_t>(record.size() / kSectorSize);
    return signature == rec::kSignature && usc <= 16 && usc - 1 <= sectors && uso >= 0x2A &&
           uso <= 0x100;
}

bool FixupsMatch(Bytes record) { return FixupsMatchAt(record, rec::kUsaOffset, rec::kUsaCount); }

bool ApplyFixups(MutableBytes record) { return ApplyFixupsAt(record, rec::kUsaOffset, rec::kUsaCount); }

// Reverses ApplyFixups so the record can be written back: each tail is saved into the array, then
// replaced by the sequence number. The tails are not checked first, and nothing changes when the
// array does not fit.
void UndoFixups(MutableBytes record) {
    const auto us = ReadUpdateSequence(record, rec::kUsaOffset, rec::kUsaCount);
    if (!us) return;
    for (std::size_t i = 0; i + 1 < us->count; ++i) {
        const std::size_t saved = us->offset + 2 * (i + 1);
        const std::size_t tail = i * kSectorSize + kSectorSize - 2;
        record[saved] = record[tail];
        record[saved + 1] = record[tail + 1];
        record[tail] = record[us->offset];
        record[tail + 1] = record[us->offset + 1];
    }
}

// Works on a copy; applied tells whether fix-ups matched, and on a mismatch the copy keeps the
// bytes as given.
FixedRecord::FixedRecord(Bytes record) : bytes(record.begin(), record.end()) {
    applied = ApplyFixups(bytes);
}

// Expects a record whose fix-ups are already applied; the walk stops at the first attribute that
// is not sane or whose $FILE_NAME is not valid.
bool IsValidFixedRecord(Bytes record) {
    if (!IsFileRecordHeader(record)) return false;
    bool ok = true;
    WalkAttributes(record, [&](std::size_t off, std::uint32_t) {
        const Bytes a = record.subspan(off);
        if (!IsSaneAttribute(a) || (AttributeType(a) == attr::kFileName && !IsValidFileName(a))) {
            ok = false;
        }
        return ok;
    });
    return ok;
}

bool IsValidFileRecord(Bytes record) {
    if (!IsFileRecordHeader(record)) return false;
    // The header is checked on the raw bytes so that obviously wrong data is rejected before being
    // copied.
    const FixedRecord fixed(record);
    return IsValidFixedRecord(fixed.View());
}

std::uint16_t RecordFlags(Bytes record) { return LeReader(record).U16(rec::kFlags); }
std::uint16_t RecordSequence(Bytes record) { return LeReader(record).U16(rec::kSequence); }

std::uint64_t BaseRecordNumber(Bytes record) {
    // The low 48 bits of a file reference are the record number; the high 16 bits (sequence) are
    // dropped.
    return LeReader(record).U64(rec::kBaseReference) & 0xFFFFFFFFFFFFULL;
}

std::int64_t HeaderRecordNumber(Bytes record) {
    LeReader r(record);
    const std::uint16_t uso = r.U16(rec::kUsaOffset);
    const std::uint16_t reserved = r.U16(rec::kReserved2A);
    const std::uint32_t number = r.U32(rec::kRecordNumber);
    // The header's own record number is used only when the array starts at 0x30 or later and the
    // word at 0x2A is zero; otherwise -1.
    if (!r.Ok() || uso < 0x30 || reserved != 0) return -1;
    return number;
}

// ---- Attributes ----

std::size_t AttributeWalkLimit(Bytes record) {
    LeReader r(record);
    std::size_t size = record.size();
    const std::uint32_t allocated = r.U32(rec::kBytesAllocated);
    // A bytes-allocated field between 512 and the buffer size shortens the walk; outside that
    // range the whole buffer is used.
    if (r.Ok() && allocated >= kSectorSize && allocated < size) size = allocated;
    // For a 1024-byte allocation inside a 4096-byte buffer the limit is 1016; under 8 bytes gives
    // 0.
    return size < 8 ? 0 : size - 8;
}

std::optional<AttributeRef> FindAttribute(Bytes record, std::uint32_t type, std::size_t n) {
    std::optional<AttributeRef> found;
    std::size_t seen = 0;
    WalkAttributes(record, [&](std::size_t off, std::uint32_t length) {
        if (AttributeType(record.subspan(off)) != type) return true;
        // Post-increment: n = 0 takes the first attribute of the type, n = 1 the second.
        if (seen++ != n) return true;
        // The declared length is clipped to the bytes left in the record, so the returned span
        // never runs past it.
        const std::size_t len = std::min<std::size_t>(length, record.size() - off);
        found = AttributeRef{off, record.subspan(off, len)};
        return false;
    });
    return found;
}

std::size_t CountAttributes(Bytes record, std::uint32_t type) {
    std::size_t count = 0;
    WalkAttributes(record, [&](std::size_t off, std::uint32_t) {
        if (AttributeType(record.subspan(off)) == type) ++count;
        return true;
    });
    return count;
}

std::uint32_t AttributeType(Bytes a) { return LeReader(a).U32(attr::kType); }
std::uint32_t AttributeLength(Bytes a) { return LeReader(a).U32(attr::kLength); }
bool IsNonResident(Bytes a) { return LeReader(a).U8(attr::kNonResident) != 0; }
bool IsNamed(Bytes a) { return LeReader(a).U8(attr::kNameLength) != 0; }
std::uint16_t AttributeFlags(Bytes a) { return LeReader(a).U16(attr::kFlags); }

bool IsSaneAttribute(Bytes a) {
    const std::size_t room = a.size();
    LeReader r(a);
    const std::uint32_t length = r.U32(attr::kLength);
    // An attribute needs at least 16 bytes and a declared length no larger than the span it was
    // given.
    if (room < 16 || length > room) return false;
    if (!IsNonResident(a)) {
        const std::uint64_t contentLength = r.U32(attr::kContentLength);
        const std::uint64_t contentOffset = r.U16(attr::kContentOffset);
        // Sums a 16-bit offset and a 32-bit length in 64 bits, so the content must end within the
        // attribute's length without overflow.
        return r.Ok() && contentOffset + contentLength <= length;
    }
    const std::uint32_t runOffset = r.U16(attr::kRunListOffset);
    if (!r.Ok() || runOffset > length) return false;
    if (AttributeType(a) == attr::kData) {
        // Only $DATA's run list is checked for well-formedness; other non-resident attributes pass
        // on their run-list offset alone.
        return IsValidRunList(a.subspan(runOffset, length - runOffset));
    }
    return true;
}

bool IsValidFileName(Bytes a) {
    if (!IsSaneAttribute(a) || AttributeType(a) != attr::kFileName) return false;
    LeReader r(a);
    // The name length is counted in UTF-16 characters.
    const std::size_t length = r.U8(attr::kBody + fname::kNameLength);
    if (!r.Ok()) return false;
    // The characters up to the first NUL must lie inside the record; a name running past it
    // is not a name.
    const std::size_t room = a.size() > attr::kBody + fname::kName ? (a.size() - attr::kBody - fname::kName) / 2 : 0;
    const std::uint8_t* name = a.data() + attr::kBody + fname::kName;
    for (std::size_t i = 0; i < length; ++i) {
        if (i >= room) return false;
        const auto c = static_cast<char16_t>(name[2 * i] | (name[2 * i + 1] << 8));
        // A NUL ends the name early; characters after it are not checked.
        if (c == 0) break;
        // '"', '*', '/', ':', '<', '>', '?', '\\' and '|' are never part of a name.
        if (c < 0x80 && (c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
                         c == '\\' || c == '|')) {
            return false;
        }
    }
    return true;
}

bool NameEquals(Bytes a, std::u16string_view text) {
    LeReader r(a);
    const std::size_t length = r.U8(attr::kBody + fname::kNameLength);
    // The length must match exactly and units are compared as stored, so the match is
    // case-sensitive.
    if (!r.Ok() || length != text.size()) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (r.U16(attr::kBody + fname::kName + 2 * i) != text[i]) return false;
    }
    return r.Ok();
}

std::optional<std::size_t> ResidentContentOffset(Bytes a) {
    LeReader r(a);
    const std::size_t length = r.U32(attr::kContentLength);
    const std::size_t offset = r.U16(attr::kContentOffset);
    // Both the offset and the declared content length must lie within the span actually given, not
    // just the attribute length.
    if (!r.Ok() || IsNonResident(a) || !InBounds(a.size(), offset, length)) return std::nullopt;
    return offset;
}

std::optional<Bytes> ResidentContent(Bytes a) {
    const auto offset = ResidentContentOffset(a);
    if (!offset) return std::nullopt;
    return a.subspan(*offset, LeReader(a).U32(attr::kContentLength));
}

std::optional<NonResidentHeader> ReadNonResidentHeader(Bytes a) {
    if (!IsNonResident(a)) return std::nullopt;
    LeReader r(a);
    NonResidentHeader h;
    h.firstVcn = r.U64(attr::kFirstVcn);
    h.lastVcn = r.U64(attr::kLastVcn);
    h.runListOffset = r.U16(attr::kRunListOffset);
    h.compressionUnit = r.U16(attr::kCompressionUnit);
    h.allocatedSize = r.U64(attr::kAllocatedSize);
    h.realSize = r.U64(attr::kRealSize);
    h.initializedSize = r.U64(attr::kInitializedSize);
    if (!r.Ok()) return std::nullopt;
    return h;
}

Bytes RunListBytes(Bytes a) {
    LeReader r(a);
    const std::size_t offset = r.U16(attr::kRunListOffset);
    const std::size_t length = std::min<std::size_t>(r.U32(attr::kLength), a.size());
    // Empty for resident attributes or an offset past the clipped length.
    if (!r.Ok() || !IsNonResident(a) || offset > length) return {};
    return a.subspan(offset, length - offset);
}

std::optional<FileNameFields> ReadFileNameFields(Bytes a) {
    if (AttributeType(a) != attr::kFileName) return std::nullopt;
    LeReader r(a);
    FileNameFields f;
    f.parentReference = r.U64(attr::kBody + fname::kParent);
    f.creationTime = r.U64(attr::kBody + fname::kCreationTime);
    f.modificationTime = r.U64(attr::kBody + fname::kModificationTime);
    f.accessTime = r.U64(attr::kBody + fname::kAccessTime);
    f.realSize = r.U64(attr::kBody + fname::kRealSize);
    f.flags = r.U32(attr::kBody + fname::kFlags);
    const std::size_t length = r.U8(attr::kBody + fname::kNameLength);
    const std::uint8_t ns = r.U8(attr::kBody + fname::kNamespace);
    // Namespace values above 3 are all reported as 4.
    f.nameSpace = ns <= 3 ? ns : 4;
    // nameBytes points into the attribute; a name running past the span makes Ok() fail and the
    // result empty.
    f.nameBytes = r.Sub(attr::kBody + fname::kName, 2 * length);
    if (!r.Ok()) return std::nullopt;
    return f;
}

void AppendFileName(std::u16string& out, Bytes nameBytes) {
    // Characters are little-endian byte pairs; a trailing odd byte is ignored.
    const std::size_t count = nameBytes.size() / 2;
    const std::size_t start = out.size();
    out.resize(start + count);
    for (std::size_t i = 0; i < count; ++i) {
        out[start + i] = static_cast<char16_t>(nameBytes[2 * i] | (nameBytes[2 * i + 1] << 8));
    }
}

std::optional<FileNameInfo> ReadFileName(Bytes a) {
    const auto fields = ReadFileNameFields(a);
    if (!fields) return std::nullopt;
    FileNameInfo f;
    static_cast<FileNameFields&>(f) = *fields;
    // nameBytes would point into the caller's attribute, so it is cleared and the name copied into
    // f.name instead.
    f.nameBytes = {};
    AppendFileName(f.name, fields->nameBytes);
    return f;
}

std::optional<StandardInfo> ReadStandardInfo(Bytes a) {
    if (AttributeType(a) != attr::kStandardInformation) return std::nullopt;
    LeReader r(a);
    const std::size_t length = LowWord(r.U32(attr::kLength));
    const std::size_t contentOffset = r.U16(attr::kContentOffset);
    // Only the low 16 bits of the length are used; they must cover the content offset plus the
    // minimum body before the fields are read.
    if (!r.Ok() || length < contentOffset + stdinfo::kMinimumBody) return std::nullopt;
    StandardInfo s;
    s.creationTime = r.U64(attr::kBody + stdinfo::kCreationTime);
    s.modificationTime = r.U64(attr::kBody + stdinfo::kModificationTime);
    s.accessTime = r.U64(attr::kBody + stdinfo::kAccessTime);
    s.flags = r.U32(attr::kBody + stdinfo::kFlags);
    if (!r.Ok()) return std::nullopt;
    return s;
}

std::vector<std::uint64_t> AttributeListRecords(Bytes content) {
    std::vector<std::uint64_t> records;
    std::size_t off = 0;
    // off never passes content.size() (each step checks length first), so the subtraction cannot
    // wrap; entries under 0x18 bytes end the walk.
    while (content.size() - off >= 0x18) {
        LeReader r(content.subspan(off));
        const std::uint32_t type = r.U32(0x00);
        const std::size_t length = r.U16(0x04);
        const std::uint64_t reference = r.U64(0x10);
        // A zero type or length ends the list; a zero length would otherwise repeat the same entry
        // forever.
        if (!r.Ok() || type == 0 || length == 0) break;
        // The record number is pushed before the length is checked, so a last entry that runs past
        // the content still counts; duplicates are kept.
        records.push_back(reference & 0xFFFFFFFFFFFFULL);
        if (length > content.size() - off) break;
        off += length;
    }
    return records;
}

// ---- Metafiles and label ----

int MetafileNumber(Bytes record) {
    LeReader r(record);
    // Only base records (base reference zero) can be metafiles.
    if (r.U64(rec::kBaseReference) != 0 || !r.Ok()) return -1;
    const auto fn = FirstAttribute(record, attr::kFileName);
    if (!fn) return -1;
    return MetafileNumberOfName(*fn);
}

int MetafileNumberOfName(Bytes fileName) {
    for (std::size_t i = 0; i < std::size(kMetafiles); ++i) {
        // The first name in table order that matches wins.
        if (NameEquals(fileName, kMetafiles[i])) return kMetafileNumbers[i];
    }
    return -1;
}

bool IsMetafile(Bytes record, std::u16string_view name) {
    if (!HasHiddenSystemFlags(record)) return false;
    const auto fn = FirstAttribute(record, attr::kFileName);
    return fn && NameEquals(*fn, name);
}

bool IsHiddenMetafile(Bytes record) {
    // Records under 1024 bytes are never taken as metafiles.
    return record.size() >= 1024 && MetafileNumber(record) != -1 && HasHiddenSystemFlags(record);
}

std::optional<std::u16string> ReadNtfsVolumeLabel(Bytes record, std::size_t capacity) {
    if (capacity == 0 || !IsFileRecordHeader(record)) return std::nullopt;
    const FixedRecord fixed(record);
    const Bytes view = fixed.View();
    // The label comes from the fixed-up copy, and only when its record carries the hidden and
    // system flags and the name $Volume.
    if (!IsValidFixedRecord(view) || !IsMetafile(view, u"$Volume")) return std::nullopt;
    const auto a = FindAttribute(view, attr::kVolumeName, 0);
    if (!a) return std::nullopt;
    const auto content = ResidentContent(a->bytes);
    if (!content) return std::nullopt;
    std::u16string label;
    // capacity reserves one slot, so capacity 33 yields at most 32 characters.
    const std::size_t chars = std::min(content->size() / 2, capacity - 1);
    LeReader r(*content);
    for (std::size_t i = 0; i < chars; ++i) label.push_back(static_cast<char16_t>(r.U16(2 * i)));
    return label;
}

std::optional<std::u16string> ReadNtfsVolumeLabelAt(IStorageDev* device, Bytes bootSector,
                                                    std::uint64_t firstSector) {
    const auto b = ReadBootSector(bootSector);
    // Record sizes are limited to 512 bytes through 64 KiB.
    if (device == nullptr || !b || b->recordBytes < kSectorSize || b->recordBytes > 0x10000) {
        return std::nullopt;
    }
    const std::uint64_t perRecord = b->recordBytes / kSectorSize;
    std::uint64_t mftSector = 0;
    if (!support::CheckedMul(b->mftCluster, b->sectorsPerCluster, mftSector)) return std::nullopt;
    // Reads record 3 as though the first records lie contiguously from mftCluster: with 8 sectors
    // per cluster, mftCluster 4 and 1024-byte records this is firstSector + 32 + 6.
    const std::uint64_t sector = firstSector + mftSector + 3 * perRecord;
    // A sum that wrapped past 2^64 would come out below firstSector.
    if (sector < firstSector) return std::nullopt;
    std::vector<std::uint8_t> buffer(2 * static_cast<std::size_t>(b->recordBytes));
    if (!device->ReadSectors(buffer.data(), sector, perRecord)) return std::nullopt;
    return ReadNtfsVolumeLabel(Bytes(buffer).first(b->recordBytes));
}

// ---- Index records ----

bool IsIndexRecordHeader(Bytes record) {
    LeReader r(record);
    const std::uint32_t signature = r.U32(0);
    const std::uint64_t uso = r.U16(indx::kUsaOffset);
    const std::int64_t usc = r.U16(indx::kUsaCount);
    const std::uint64_t first = r.U32(indx::kFirstEntry);
    const std::uint64_t inUse = r.U32(indx::kBytesInUse);
    const std::uint64_t allocated = r.U32(indx::kBytesAllocated);
    if (!r.Ok()) return false;
    const auto sectors = static_cast<std::int64_t>(record.size() / kSectorSize);
    // usc - 1 must equal (allocated + first) / 512: allocated 4072 with first 40 gives 4112 / 512
    // = 8, so usc must be 9.
    return signature == indx::kSignature && allocated <= record.size() && inUse <= allocated &&
           usc <= 16 && usc - 1 <= sectors &&
           usc - 1 == static_cast<std::int64_t>((allocated + first) / kSectorSize) && uso >= 40 &&
           uso <= 256;
}

// ---- Run lists ----

bool IsValidRunList(Bytes runs) {
    std::size_t off = 0;
    while (off < runs.size()) {
        // The low nibble is the length field's width, the high nibble the offset's; 0x21 means 1
        // length byte and 2 offset bytes, 4 bytes in all with the header.
        const std::uint8_t h = runs[off];
        if (h == 0) return true;
        // Header bytes of 0x80 or more, or any width over 4, are rejected.
        if (h >= 0x80 || (h & 0x0F) > 4 || (h >> 4) > 4) return false;
        off += 1 + static_cast<std::size_t>(h & 0x0F) + static_cast<std::size_t>(h >> 4);
    }
    return false;  // the bytes ran out before the terminator
}

VcnRuns DecodeRunList(Bytes runs, std::uint64_t firstVcn) {
    VcnRuns out;
    std::uint64_t cluster = 0;  // running cluster, wrapping like the on-disk arithmetic
    std::uint64_t vcn = firstVcn;
    std::size_t off = 0;
    LeReader r(runs);
    // Decoding allows widths up to 8 and stops quietly at a truncated run, keeping the runs
    // decoded so far.
    while (off < runs.size() && runs[off] != 0) {
        const std::size_t lengthWidth = runs[off] & 0x0F;
        const std::size_t offsetWidth = runs[off] >> 4;
        if (lengthWidth > 8 || offsetWidth > 8 ||
            !InBounds(runs.size(), off + 1, lengthWidth + offsetWidth)) {
            break;
        }
        const std::uint64_t count = lengthWidth == 0 ? 0 : r.UN(off + 1, lengthWidth);
        // A run with no offset field is sparse and keeps kSparseLcn; the running cluster is not
        // moved.
        VcnRun run{kSparseLcn, vcn, count};
        if (offsetWidth != 0) {
            const std::int64_t delta =
                support::SignExtend(r.UN(off + 1 + lengthWidth, offsetWidth), offsetWidth);
            // Offsets are signed deltas from the previous run's start: 0x21 0x10 0x00 0x01 gives
            // 16 clusters at 256, then 0x11 0x08 0xF0 gives 8 clusters at 256 - 16 = 240.
            cluster += static_cast<std::uint64_t>(delta);
            run.lcn = static_cast<std::int64_t>(cluster);
        }
        out.push_back(run);
        vcn += count;
        off += 1 + lengthWidth + offsetWidth;
    }
    return out;
}

std::uint64_t CountRunClusters(Bytes runs) {
    std::uint64_t total = 0;
    // Sparse runs count too.
    for (const VcnRun& run : DecodeRunList(runs)) total += run.count;
    return total;
}

std::int64_t VcnToLcn(const VcnRuns& runs, std::uint64_t vcn) {
    for (const VcnRun& run : runs) {
        // Comparing vcn - run.vcn with count avoids overflowing run.vcn + count.
        if (vcn >= run.vcn && vcn - run.vcn < run.count) {
            // A VCN inside a sparse run has no cluster and gives -1.
            if (run.lcn < 0) return -1;
            return run.lcn + static_cast<std::int64_t>(vcn - run.vcn);
        }
    }
    return -1;
}

std::int64_t LcnToVcn(const VcnRuns& runs, std::uint64_t lcn) {
    for (const VcnRun& run : runs) {
        if (run.lcn < 0) continue;
        const auto first = static_cast<std::uint64_t>(run.lcn);
        if (lcn >= first && lcn - first < run.count) {
            return static_cast<std::int64_t>(run.vcn + (lcn - first));
        }
    }
    return -1;
}

void SortByVcn(VcnRuns& runs) {
    // Stable, so runs with equal VCNs keep their decoded order.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const VcnRun& a, const VcnRun& b) { return a.vcn < b.vcn; });
}

std::int64_t RecordNumberAt(const VcnRuns& mftRuns, const MftGeometry& g, std::uint64_t sector) {
    // The volume-relative sector becomes a cluster, then a VCN of the $MFT, then a sector within
    // the $MFT, which must start a record.
    if (g.sectorsPerCluster == 0 || g.sectorsPerRecord == 0 || sector < g.firstSector) return -1;
    const std::uint64_t offset = sector - g.firstSector;
    const std::int64_t vcn = LcnToVcn(mftRuns, offset / g.sectorsPerCluster);
    if (vcn < 0) return -1;
    std::uint64_t mftSector = 0;
    if (!support::CheckedMul(static_cast<std::uint64_t>(vcn), g.sectorsPerCluster, mftSector)) return -1;
    mftSector += offset % g.sectorsPerCluster;
    if (mftSector % g.sectorsPerRecord != 0) return -1;
    // With 8 sectors per cluster, 2 per record and firstSector 2048, sector 2852 is cluster 100;
    // if that is VCN 4, the $MFT sector is 32 + 4 = 36 and the record number 18.
    return static_cast<std::int64_t>(mftSector / g.sectorsPerRecord);
}

std::optional<std::uint64_t> RecordSector(const VcnRuns& mftRuns, const MftGeometry& g,
                                          std::uint64_t n) {
    if (g.sectorsPerCluster == 0) return std::nullopt;
    std::uint64_t mftSector = 0;
    if (!support::CheckedMul(n, g.sectorsPerRecord, mftSector)) return std::nullopt;
    // The inverse of RecordNumberAt: record 18 with 2 sectors each is $MFT sector 36, VCN 4; if
    // that maps to LCN 100 the result is firstSector + 800 + 4.
    const std::int64_t lcn = VcnToLcn(mftRuns, mftSector / g.sectorsPerCluster);
    std::uint64_t clusterSector = 0;
    if (lcn < 0 || !support::CheckedMul(static_cast<std::uint64_t>(lcn), g.sectorsPerCluster, clusterSector)) {
        return std::nullopt;
    }
    const std::uint64_t sector = g.firstSector + clusterSector + mftSector % g.sectorsPerCluster;
    // A sum that wrapped would come out below firstSector.
    if (sector < g.firstSector) return std::nullopt;
    return sector;
}

std::uint32_t SectorsPerClusterFromMft(Bytes mftRecord) {
    const auto data = FindAttribute(mftRecord, attr::kData, 0);
    if (!data) return 0;
    const auto h = ReadNonResidentHeader(data->bytes);
    if (!h || h->lastVcn < h->firstVcn) return 0;
    const std::uint64_t clusters = CountRunClusters(RunListBytes(data->bytes));
    // The run list must account for every cluster from firstVcn to lastVcn; a gap or extra
    // clusters gives 0.
    if (clusters == 0 || clusters != h->lastVcn - h->firstVcn + 1) return 0;
    // q = size / clusters / 512, rounded up.
    std::uint64_t denominator = 0;
    if (!support::CheckedMul(clusters, kSectorSize, denominator)) return 0;
    // Uses the $MFT's real size: 262144 bytes over 64 clusters is 262144 / (64 x 512) = 8 sectors
    // per cluster.
    const std::uint64_t q = h->realSize / denominator + (h->realSize % denominator != 0 ? 1 : 0);
    if (q == 0 || q > kMaxClusterBytes / kSectorSize) return 0;
    std::uint32_t p = 1;
    while (p < q) p *= 2;
    return p;
}

}  // namespace ntfs
