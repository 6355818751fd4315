// NTFS on-disk structures: the boot sector, file records and their update-sequence fix-ups,
// attribute headers and the few attribute bodies the engine uses, index record headers and
// run lists. Every test and reader is a free function over a byte span; nothing here reads a
// device except ReadNtfsVolumeLabelAt. All integers are little-endian.
//
// Record sizes: records of any size from 512 bytes up are read whole and their fix-ups cover
// every sector the header names. The attribute walk stops 8 bytes before the end of the record
// (the record being the smaller of the buffer and the header's bytes-allocated field): byte 1016
// for the usual 1024-byte records, byte 4088 for 4096-byte ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class IStorageDev;

namespace ntfs {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

inline constexpr std::uint64_t kUnknownSector = ~std::uint64_t{0};
// The largest cluster NTFS formats (2 MiB); a boot sector that declares more is not NTFS.
inline constexpr std::uint64_t kMaxClusterBytes = std::uint64_t{2} << 20;
inline constexpr std::int64_t kSparseLcn = -1;

// Boot sector fields.
namespace boot {
inline constexpr std::size_t kOemName = 0x03;
inline constexpr std::size_t kBytesPerSector = 0x0B;
inline constexpr std::size_t kSectorsPerCluster = 0x0D;
inline constexpr std::size_t kReservedSectors = 0x0E;
inline constexpr std::size_t kFatCount = 0x10;
inline constexpr std::size_t kRootEntries = 0x11;
inline constexpr std::size_t kTotalSectors16 = 0x13;
inline constexpr std::size_t kSectorsPerFat = 0x16;
inline constexpr std::size_t kTotalSectors32 = 0x20;
inline constexpr std::size_t kTotalSectors = 0x28;
inline constexpr std::size_t kMftCluster = 0x30;
inline constexpr std::size_t kMirrorCluster = 0x38;
inline constexpr std::size_t kClustersPerRecord = 0x40;
inline constexpr std::size_t kSerialNumber = 0x48;
inline constexpr std::size_t kEndMarker = 0x1FE;
}  // namespace boot

// File record header fields.
namespace rec {
inline constexpr std::uint32_t kSignature = 0x454C4946;  // "FILE"
inline constexpr std::size_t kUsaOffset = 0x04;
inline constexpr std::size_t kUsaCount = 0x06;
inline constexpr std::size_t kSequence = 0x10;
inline constexpr std::size_t kFirstAttribute = 0x14;
inline constexpr std::size_t kFlags = 0x16;
inline constexpr std::size_t kBytesInUse = 0x18;
inline constexpr std::size_t kBytesAllocated = 0x1C;
inline constexpr std::size_t kBaseReference = 0x20;
inline constexpr std::size_t kReserved2A = 0x2A;
inline constexpr std::size_t kRecordNumber = 0x2C;
inline constexpr std::uint16_t kInUse = 0x0001;
inline constexpr std::uint16_t kDirectory = 0x0002;
}  // namespace rec

// Attribute header fields.
namespace attr {
inline constexpr std::size_t kType = 0x00;
inline constexpr std::size_t kLength = 0x04;
inline constexpr std::size_t kNonResident = 0x08;
inline constexpr std::size_t kNameLength = 0x09;
inline constexpr std::size_t kNameOffset = 0x0A;
inline constexpr std::size_t kFlags = 0x0C;
inline constexpr std::size_t kContentLength = 0x10;  // resident
inline constexpr std::size_t kContentOffset = 0x14;  // resident
inline constexpr std::size_t kFirstVcn = 0x10;       // non-resident
inline constexpr std::size_t kLastVcn = 0x18;
inline constexpr std::size_t kRunListOffset = 0x20;
inline constexpr std::size_t kCompressionUnit = 0x22;
inline constexpr std::size_t kAllocatedSize = 0x28;
inline constexpr std::size_t kRealSize = 0x30;
inline constexpr std::size_t kInitializedSize = 0x38;
inline constexpr std::size_t kBody = 0x18;  // where the engine reads $STANDARD_INFORMATION and $FILE_NAME
inline constexpr std::uint16_t kCompressed = 0x0001;
inline constexpr std::uint16_t kEncrypted = 0x4000;

inline constexpr std::uint32_t kStandardInformation = 0x10;
inline constexpr std::uint32_t kAttributeList = 0x20;
inline constexpr std::uint32_t kFileName = 0x30;
inline constexpr std::uint32_t kVolumeName = 0x60;
inline constexpr std::uint32_t kData = 0x80;
inline constexpr std::uint32_t kIndexAllocation = 0xA0;
inline constexpr std::uint32_t kLoggedUtilityStream = 0x100;
inline constexpr std::uint32_t kEnd = 0xFFFFFFFF;
}  // namespace attr

// $FILE_NAME body fields (from attr::kBody).
namespace fname {
inline constexpr std::size_t kParent = 0x00;
inline constexpr std::size_t kCreationTime = 0x08;
inline constexpr std::size_t kModificationTime = 0x10;
inline constexpr std::size_t kAccessTime = 0x20;
inline constexpr std::size_t kRealSize = 0x30;
inline constexpr std::size_t kFlags = 0x38;
inline constexpr std::size_t kNameLength = 0x40;
inline constexpr std::size_t kNamespace = 0x41;
inline constexpr std::size_t kName = 0x42;
inline constexpr std::uint32_t kDirectoryFlag = 0x10000000;
inline constexpr std::uint8_t kWin32 = 1;
}  // namespace fname

// $STANDARD_INFORMATION body fields (from attr::kBody).
namespace stdinfo {
inline constexpr std::size_t kCreationTime = 0x00;
inline constexpr std::size_t kModificationTime = 0x08;
inline constexpr std::size_t kAccessTime = 0x18;
inline constexpr std::size_t kFlags = 0x20;
inline constexpr std::size_t kMinimumBody = 40;
}  // namespace stdinfo

// Index record ("INDX") header fields.
namespace indx {
inline constexpr std::uint32_t kSignature = 0x58444E49;
inline constexpr std::size_t kUsaOffset = 0x04;
inline constexpr std::size_t kUsaCount = 0x06;
inline constexpr std::size_t kVcn = 0x10;
inline constexpr std::size_t kEntriesBase = 0x18;
inline constexpr std::size_t kFirstEntry = 0x18;
inline constexpr std::size_t kBytesInUse = 0x1C;
inline constexpr std::size_t kBytesAllocated = 0x20;
}  // namespace indx

// ---- Boot sector ----

// The OEM name, a sector size that is a power of two from 512 to 4096, a sectors-per-cluster
// byte that is a power of two up to 128 or a negative power (0xE1..0xFF: 2^(256 - v)) giving
// a cluster of at most 2 MiB, the FAT fields zero and the 0x55 0xAA end marker.
[[nodiscard]] bool IsNTFSBootSector(Bytes sector);
// Bytes per file record; 0 when the field cannot describe a record (a shift past 2^31, or a
// product past 2^31).
[[nodiscard]] std::uint32_t GetRecordBytes(Bytes bootSector);
// Bytes per cluster; 0 when the sector size or the cluster field is not valid.
[[nodiscard]] std::uint64_t GetClusterBytes(Bytes bootSector);
// The volume's declared size in 512-byte device sectors (saturating).
[[nodiscard]] std::uint64_t GetTotalSectors(Bytes bootSector);

// The boot-sector values the scans use. Every sector count is in 512-byte device sectors,
// whatever the volume's own sector size: positions on disk are device sectors, and cluster
// numbers times sectorsPerCluster give them.
struct BootInfo {
    std::uint32_t bytesPerSector = 512;  // the volume's own sector size (fix-ups stay 512-byte)
    std::uint64_t clusterBytes = 0;
    std::uint32_t sectorsPerCluster = 0;  // 512-byte sectors per cluster, up to 4096
    std::uint32_t recordBytes = 0;
    std::uint64_t totalSectors = 0;
    std::uint64_t mftCluster = 0;
    std::uint64_t mirrorCluster = 0;
    std::uint64_t serialNumber = 0;
};
// Only for a sector that passes IsNTFSBootSector.
[[nodiscard]] std::optional<BootInfo> ReadBootSector(Bytes sector);

// ---- File records and fix-ups ----

[[nodiscard]] bool IsFileRecordHeader(Bytes record);
[[nodiscard]] bool FixupsMatch(Bytes record);
// Applies the fix-ups when they match; the result says whether they were applied.
bool ApplyFixups(MutableBytes record);
// Restores the on-disk form of a record whose fix-ups were applied.
void UndoFixups(MutableBytes record);

// A private copy of a record with its fix-ups applied when they match (left as read when they
// do not). The caller's buffer is never touched.
class FixedRecord {
public:
    explicit FixedRecord(Bytes record);
    [[nodiscard]] Bytes View() const { return bytes; }
    [[nodiscard]] bool FixupsApplied() const { return applied; }
    // Hands the bytes over (the record is empty afterwards).
    std::vector<std::uint8_t> Take() { return std::move(bytes); }

private:
    std::vector<std::uint8_t> bytes;
    bool applied = false;
};

// Header, fix-ups, and every attribute sane, every $FILE_NAME valid. The buffer is left as read.
[[nodiscard]] bool IsValidFileRecord(Bytes record);
// The same checks on a record whose fix-ups were already dealt with.
[[nodiscard]] bool IsValidFixedRecord(Bytes record);

[[nodiscard]] std::uint16_t RecordFlags(Bytes record);
[[nodiscard]] std::uint16_t RecordSequence(Bytes record);
// Low 48 bits of the base record reference; 0 for a base record.
[[nodiscard]] std::uint64_t BaseRecordNumber(Bytes record);
// The number at 0x2C when the header has that layout (uso >= 0x30 and word 0x2A is 0); else -1.
[[nodiscard]] std::int64_t HeaderRecordNumber(Bytes record);

// ---- Attributes ----

// One attribute found by the walk: its offset inside the record and its bytes, clipped to the
// record when its length runs past it.
struct AttributeRef {
    std::size_t offset = 0;
    Bytes bytes;
};

// Offset before which attributes are looked for (see the top of this file).
[[nodiscard]] std::size_t AttributeWalkLimit(Bytes record);
// Calls visit(offset, declaredLength) for every attribute of the walk; stops when it returns false.
template <typename Visit>
void WalkAttributes(Bytes record, Visit&& visit);

[[nodiscard]] std::optional<AttributeRef> FindAttribute(Bytes record, std::uint32_t type,
                                                        std::size_t n = 0);
[[nodiscard]] std::size_t CountAttributes(Bytes record, std::uint32_t type);
// attribute: from the attribute's first byte to the end of its record (room = its size).
[[nodiscard]] bool IsSaneAttribute(Bytes attribute);
[[nodiscard]] bool IsValidFileName(Bytes attribute);
[[nodiscard]] bool NameEquals(Bytes attribute, std::u16string_view text);

// Header readers (0 when out of bounds).
[[nodiscard]] std::uint32_t AttributeType(Bytes attribute);
[[nodiscard]] std::uint32_t AttributeLength(Bytes attribute);
[[nodiscard]] bool IsNonResident(Bytes attribute);
[[nodiscard]] bool IsNamed(Bytes attribute);
[[nodiscard]] std::uint16_t AttributeFlags(Bytes attribute);
// Resident content offset (inside the attribute) and its bytes; none when it does not fit.
[[nodiscard]] std::optional<std::size_t> ResidentContentOffset(Bytes attribute);
[[nodiscard]] std::optional<Bytes> ResidentContent(Bytes attribute);
// Non-resident fields.
struct NonResidentHeader {
    std::uint64_t firstVcn = 0;
    std::uint64_t lastVcn = 0;
    std::uint16_t runListOffset = 0;
    std::uint16_t compressionUnit = 0;
    std::uint64_t allocatedSize = 0;
    std::uint64_t realSize = 0;
    std::uint64_t initializedSize = 0;
};
[[nodiscard]] std::optional<NonResidentHeader> ReadNonResidentHeader(Bytes attribute);
// The run-list bytes of a non-resident attribute (from its offset to the attribute's end).
[[nodiscard]] Bytes RunListBytes(Bytes attribute);

// $FILE_NAME body: the fields, with the name left in the record (UTF-16LE, 2 bytes a character).
struct FileNameFields {
    std::uint64_t parentReference = 0;  // low 48 bits: record number, high 16: sequence
    std::uint64_t creationTime = 0;
    std::uint64_t modificationTime = 0;
    std::uint64_t accessTime = 0;
    std::uint64_t realSize = 0;
    std::uint32_t flags = 0;
    std::uint8_t nameSpace = 4;
    Bytes nameBytes;  // a view into the attribute
};
[[nodiscard]] std::optional<FileNameFields> ReadFileNameFields(Bytes attribute);
// Appends the characters of a name as ReadFileNameFields leaves it.
void AppendFileName(std::u16string& out, Bytes nameBytes);
// $FILE_NAME body with its name copied out (nameBytes left empty).
struct FileNameInfo : FileNameFields {
    std::u16string name;
};
[[nodiscard]] std::optional<FileNameInfo> ReadFileName(Bytes attribute);
[[nodiscard]] inline std::int64_t ReferenceNumber(std::uint64_t reference) {
    return static_cast<std::int64_t>(reference & 0xFFFFFFFFFFFFULL);
}
[[nodiscard]] inline std::uint16_t ReferenceSequence(std::uint64_t reference) {
    return static_cast<std::uint16_t>(reference >> 48);
}

// $STANDARD_INFORMATION body, only when its length is at least content offset + 40.
struct StandardInfo {
    std::uint64_t creationTime = 0;
    std::uint64_t modificationTime = 0;
    std::uint64_t accessTime = 0;
    std::uint32_t flags = 0;
};
[[nodiscard]] std::optional<StandardInfo> ReadStandardInfo(Bytes attribute);

// Record numbers named by an $ATTRIBUTE_LIST content, in entry order (duplicates kept).
[[nodiscard]] std::vector<std::uint64_t> AttributeListRecords(Bytes content);

// ---- Metafiles and label ----

[[nodiscard]] int MetafileNumber(Bytes record);
// The metafile number a $FILE_NAME attribute's name gives (as MetafileNumber); -1 for none.
[[nodiscard]] int MetafileNumberOfName(Bytes fileName);
[[nodiscard]] bool IsMetafile(Bytes record, std::u16string_view name);
[[nodiscard]] bool IsHiddenMetafile(Bytes record);
// The label of the $Volume record (at most capacity - 1 characters); none when absent.
[[nodiscard]] std::optional<std::u16string> ReadNtfsVolumeLabel(Bytes record,
                                                                std::size_t capacity = 101);
[[nodiscard]] std::optional<std::u16string> ReadNtfsVolumeLabelAt(IStorageDev* device,
                                                                  Bytes bootSector,
                                                                  std::uint64_t firstSector);

// ---- Index records ----

[[nodiscard]] bool IsIndexRecordHeader(Bytes record);

// ---- Run lists ----

// A decoded run: lcn -1 for a sparse run.
struct VcnRun {
    std::int64_t lcn = 0;
    std::uint64_t vcn = 0;
    std::uint64_t count = 0;
    bool operator==(const VcnRun&) const = default;
};
using VcnRuns = std::vector<VcnRun>;

[[nodiscard]] bool IsValidRunList(Bytes runs);
// VCNs start at firstVcn (the attribute's first VCN).
[[nodiscard]] VcnRuns DecodeRunList(Bytes runs, std::uint64_t firstVcn = 0);
// Sum of the count fields (held as 64 bits so that a hostile list cannot wrap it).
[[nodiscard]] std::uint64_t CountRunClusters(Bytes runs);

[[nodiscard]] std::int64_t VcnToLcn(const VcnRuns& runs, std::uint64_t vcn);
[[nodiscard]] std::int64_t LcnToVcn(const VcnRuns& runs, std::uint64_t lcn);
void SortByVcn(VcnRuns& runs);

// Where records of the MFT lie: the volume's first sector, sectors per cluster and per record.
struct MftGeometry {
    std::uint64_t firstSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t sectorsPerRecord = 2;
};
// Record number of a record found at an absolute sector; -1 when unknown.
[[nodiscard]] std::int64_t RecordNumberAt(const VcnRuns& mftRuns, const MftGeometry& g,
                                          std::uint64_t sector);
// Absolute sector of record n; none when unknown.
[[nodiscard]] std::optional<std::uint64_t> RecordSector(const VcnRuns& mftRuns, const MftGeometry& g,
                                                        std::uint64_t n);

// Sectors per cluster derived from the $MFT record's first $DATA; 0 when it cannot be derived.
[[nodiscard]] std::uint32_t SectorsPerClusterFromMft(Bytes mftRecord);

// ---- Template definition ----

template <typename Visit>
void WalkAttributes(Bytes record, Visit&& visit) {
    const std::size_t limit = AttributeWalkLimit(record);
    if (record.size() < rec::kFirstAttribute + 2) return;
    std::size_t off = static_cast<std::size_t>(record[rec::kFirstAttribute]) |
                      (static_cast<std::size_t>(record[rec::kFirstAttribute + 1]) << 8);
    while (off < limit && record.size() - off >= 8) {
        const Bytes here = record.subspan(off);
        const std::uint32_t type = AttributeType(here);
        const std::uint32_t length = AttributeLength(here);
        if (type == attr::kEnd || length == 0) return;
        if (!visit(off, length)) return;
        if (length > record.size() - off) return;  // the next one would lie past the record
        off += length;
    }
}

}  // namespace ntfs
