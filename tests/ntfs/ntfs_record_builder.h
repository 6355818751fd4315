// Builds NTFS boot sectors, file records and small whole volumes for the NTFS tests, at the
// named offsets of ntfs/ntfs_structures.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ntfs/ntfs_structures.h"
#include "testkit/sector_builder.h"

namespace ntfs_test {

// Builds a 512-byte boot sector whose defaults match VolumeBuilder's layout. clustersPerRecord -10
// is stored as a signed byte, which in NTFS means records of 2^10 = 1024 bytes.
inline testkit::SectorBuilder ValidNtfsBootSector(std::uint8_t sectorsPerCluster = 8,
                                                  std::uint64_t totalSectors = 4096,
                                                  std::uint64_t mftCluster = 4,
                                                  std::uint64_t mirrorCluster = 2,
                                                  std::int8_t clustersPerRecord = -10) {
    testkit::SectorBuilder b(512);
    b.Raw(0, {0xEB, 0x52, 0x90}).Text(ntfs::boot::kOemName, "NTFS    ");
    b.Le(ntfs::boot::kBytesPerSector, 512, 2).Le(ntfs::boot::kSectorsPerCluster, sectorsPerCluster, 1);
    // Offset 0x15 is the media descriptor byte of the BIOS parameter block.
    b.Le(0x15, 0xF8, 1).Le(ntfs::boot::kTotalSectors, totalSectors, 8);
    b.Le(ntfs::boot::kMftCluster, mftCluster, 8).Le(ntfs::boot::kMirrorCluster, mirrorCluster, 8);
    b.Le(ntfs::boot::kClustersPerRecord, static_cast<std::uint8_t>(clustersPerRecord), 1);
    b.Le(ntfs::boot::kSerialNumber, 0x1122334455667788ULL, 8);
    b.Raw(ntfs::boot::kEndMarker, {0x55, 0xAA});
    return b;
}

struct Times {
    std::uint64_t creation = 0;
    std::uint64_t modification = 0;
    std::uint64_t access = 0;
};

// Puts the record number in the low 48 bits and the sequence in the top 16; for example, Ref(77,
// 3) is 77 | 3 << 48. A number that needs more than 48 bits would run into the sequence.
inline std::uint64_t Ref(std::uint64_t number, std::uint16_t sequence = 1) {
    return number | (std::uint64_t{sequence} << 48);
}

// A file record in its on-disk form (fix-ups stored in the update-sequence array).
class RecordBuilder {
public:
    explicit RecordBuilder(std::size_t size = 1024, std::uint16_t flags = ntfs::rec::kInUse,
                           std::uint32_t number = 0, std::uint64_t baseReference = 0,
                           std::uint16_t sequence = 1)
        : b(size), size(size), at(Align(0x30 + 2 * (size / 512 + 1))) {
        b.Le(0, ntfs::rec::kSignature, 4).Le(ntfs::rec::kUsaOffset, 0x30, 2);
        b.Le(ntfs::rec::kUsaCount, size / 512 + 1, 2).Le(ntfs::rec::kSequence, sequence, 2);
        b.Le(ntfs::rec::kFirstAttribute, at, 2).Le(ntfs::rec::kFlags, flags, 2);
        b.Le(ntfs::rec::kBytesAllocated, size, 4).Le(ntfs::rec::kBaseReference, baseReference, 8);
        b.Le(ntfs::rec::kRecordNumber, number, 4);
    }

    // A raw attribute: header fields plus body bytes at 0x18 (resident) of the given length.
    RecordBuilder& Resident(std::uint32_t type, const std::vector<std::uint8_t>& content,
                            std::u16string_view name = {}, std::uint16_t flags = 0) {
        const std::size_t nameOff = 0x18;
        // The name starts at 0x18 and the content follows it, aligned to 8. For example, a 48-byte
        // body with no name gives contentOff 0x18 and length 0x48.
        const std::size_t contentOff = Align(nameOff + 2 * name.size());
        const std::size_t length = Align(contentOff + content.size());
        Header(type, length, false, name, nameOff, flags);
        b.Le(at + ntfs::attr::kContentLength, content.size(), 4);
        b.Le(at + ntfs::attr::kContentOffset, contentOff, 2);
        b.Utf16(at + nameOff, name);
        for (std::size_t i = 0; i < content.size(); ++i) b.Le(at + contentOff + i, content[i], 1);
        at += length;
        return *this;
    }

    RecordBuilder& NonResident(std::uint32_t type, const std::vector<std::uint8_t>& runs,
                               std::uint64_t firstVcn, std::uint64_t lastVcn,
                               std::uint64_t realSize, std::u16string_view name = {},
                               std::uint16_t flags = 0, std::uint16_t compressionUnit = 0) {
        const std::size_t nameOff = 0x40;
        const std::size_t runOff = Align(nameOff + 2 * name.size());
        // The run list follows the name, and runs.size() + 1 leaves room for a byte after the runs
        // before the length is aligned.
        const std::size_t length = Align(runOff + runs.size() + 1);
        Header(type, length, true, name, nameOff, flags);
        b.Le(at + ntfs::attr::kFirstVcn, firstVcn, 8).Le(at + ntfs::attr::kLastVcn, lastVcn, 8);
        b.Le(at + ntfs::attr::kRunListOffset, runOff, 2);
        b.Le(at + ntfs::attr::kCompressionUnit, compressionUnit, 2);
        // The allocated size assumes 4096-byte clusters: (lastVcn - firstVcn + 1) * 4096.
        b.Le(at + ntfs::attr::kAllocatedSize, (lastVcn - firstVcn + 1) * 4096, 8);
        b.Le(at + ntfs::attr::kRealSize, realSize, 8).Le(at + ntfs::attr::kInitializedSize, realSize, 8);
        b.Utf16(at + nameOff, name);
        for (std::size_t i = 0; i < runs.size(); ++i) b.Le(at + runOff + i, runs[i], 1);
        at += length;
        return *this;
    }

    RecordBuilder& StandardInfo(const Times& t, std::uint32_t flags = 0x20) {
        // A 48-byte body with the times and flags at the ntfs::stdinfo offsets.
        std::vector<std::uint8_t> body(48, 0);
        Put(body, ntfs::stdinfo::kCreationTime, t.creation, 8);
        Put(body, ntfs::stdinfo::kModificationTime, t.modification, 8);
        Put(body, ntfs::stdinfo::kAccessTime, t.access, 8);
        Put(body, ntfs::stdinfo::kFlags, flags, 4);
        return Resident(ntfs::attr::kStandardInformation, body);
    }

    RecordBuilder& FileName(std::uint64_t parentRef, std::u16string_view name,
                            std::uint8_t nameSpace = 1, std::uint64_t realSize = 0,
                            std::uint32_t flags = 0x20, const Times& t = {}) {
        // 0x42 bytes of fixed fields, followed by the name at two bytes per UTF-16 unit.
        std::vector<std::uint8_t> body(0x42 + 2 * name.size(), 0);
        Put(body, ntfs::fname::kParent, parentRef, 8);
        Put(body, ntfs::fname::kCreationTime, t.creation, 8);
        Put(body, ntfs::fname::kModificationTime, t.modification, 8);
        Put(body, ntfs::fname::kAccessTime, t.access, 8);
        Put(body, ntfs::fname::kRealSize, realSize, 8);
        Put(body, ntfs::fname::kFlags, flags, 4);
        Put(body, ntfs::fname::kNameLength, name.size(), 1);
        Put(body, ntfs::fname::kNamespace, nameSpace, 1);
        for (std::size_t i = 0; i < name.size(); ++i) Put(body, ntfs::fname::kName + 2 * i, name[i], 2);
        return Resident(ntfs::attr::kFileName, body);
    }

    // Raw bytes at the current attribute position (for broken attributes).
    RecordBuilder& RawAttribute(std::uint32_t type, std::uint32_t length, std::size_t advance) {
        // Writes only the type and the length. Because advance may differ from length, overlapping
        // or short attribute chains can be built.
        b.Le(at, type, 4).Le(at + 4, length, 4);
        at += advance;
        return *this;
    }
    [[nodiscard]] std::size_t Cursor() const { return at; }
    RecordBuilder& SetCursor(std::size_t offset) {
        at = offset;
        return *this;
    }
    testkit::SectorBuilder& Raw() { return b; }

    // The record as it lies on disk.
    [[nodiscard]] std::vector<std::uint8_t> Build(std::uint16_t usn = 0x0102) {
        // Works on a copy, so the builder can keep adding attributes and build again.
        testkit::SectorBuilder out = b;
        // Closes the attribute list with the end marker and counts its 8 bytes in the bytes in
        // use.
        out.Le(at, ntfs::attr::kEnd, 4).Le(ntfs::rec::kBytesInUse, at + 8, 4);
        out.Le(0x30, usn, 2);
        std::vector<std::uint8_t>& v = out.Vector();
        v.resize(size);
        // Seals each 512-byte sector: its last two bytes move into update-sequence slot i+1 and
        // are replaced by usn. A reader has to put them back before the content is used.
        for (std::size_t i = 0; i < size / 512; ++i) {
            const std::size_t tail = i * 512 + 510;
            v[0x30 + 2 * (i + 1)] = v[tail];
            v[0x30 + 2 * (i + 1) + 1] = v[tail + 1];
            v[tail] = static_cast<std::uint8_t>(usn);
            v[tail + 1] = static_cast<std::uint8_t>(usn >> 8);
        }
        return v;
    }

private:
    // Rounds up to a multiple of 8; for example, 0x36 becomes 0x38.
    static std::size_t Align(std::size_t v) { return (v + 7) & ~std::size_t{7}; }
    static void Put(std::vector<std::uint8_t>& v, std::size_t off, std::uint64_t value,
                    std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) v[off + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    void Header(std::uint32_t type, std::size_t length, bool nonResident, std::u16string_view name,
                std::size_t nameOff, std::uint16_t flags) {
        b.Le(at + ntfs::attr::kType, type, 4).Le(at + ntfs::attr::kLength, length, 4);
        b.Le(at + ntfs::attr::kNonResident, nonResident ? 1 : 0, 1);
        b.Le(at + ntfs::attr::kNameLength, name.size(), 1);
        b.Le(at + ntfs::attr::kNameOffset, name.empty() ? 0 : nameOff, 2);
        // Offset 0x0E gets a running attribute id, which starts at 0 for the first attribute of
        // each builder.
        b.Le(at + ntfs::attr::kFlags, flags, 2).Le(at + 0x0E, id++, 2);
    }

    testkit::SectorBuilder b;
    std::size_t size;
    // The offset where the next attribute goes. It starts at the first-attribute offset and grows
    // by each attribute's length.
    std::size_t at;
    std::uint16_t id = 0;
};

inline std::vector<std::uint8_t> Content(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace ntfs_test

namespace ntfs_test {

// A small volume in memory: 2048 sectors, 4 KiB clusters, 1 KiB records, a 64-record MFT at
// cluster 4 (sectors 32..159), its mirror at cluster 2, the root folder and $Volume in place.
class VolumeBuilder {
public:
    static constexpr std::uint64_t kSectors = 2048;
    static constexpr std::uint64_t kMftCluster = 4;
    static constexpr std::uint64_t kMirrorCluster = 2;
    static constexpr std::uint32_t kRecords = 64;

    VolumeBuilder() : bytes(kSectors * 512, 0) {
        // The boot sector reports one sector fewer than the 2048 the volume holds.
        const auto boot = ValidNtfsBootSector(8, kSectors - 1, kMftCluster, kMirrorCluster);
        std::copy(boot.Bytes().begin(), boot.Bytes().end(), bytes.begin());
        SetMftRuns({0x11, 0x10, 0x04}, kRecords * 1024);
        // Record 3 carries "VOL" as UTF-16 in its $VOLUME_NAME.
        Put(3, RecordBuilder(1024, ntfs::rec::kInUse, 3).StandardInfo({}, 0x6)
                   .FileName(Ref(5, 5), u"$Volume").Resident(ntfs::attr::kVolumeName, {'V', 0, 'O', 0, 'L', 0})
                   .Build());
        // Root record 5 has sequence 5, which matches the Ref(5, 5) parent that files directly
        // under the root use.
        Put(5, RecordBuilder(1024, ntfs::rec::kInUse | ntfs::rec::kDirectory, 5, 0, 5)
                   .StandardInfo({}, 0x6).FileName(Ref(5, 5), u".", 3, 0, 0x10000006).Build());
    }

    // Replaces $MFT's record (and its mirror copy) with one whose $DATA has these runs.
    void SetMftRuns(const std::vector<std::uint8_t>& runs, std::uint64_t realSize,
                    std::uint64_t lastVcn = kRecords / 4 - 1) {
        // The default lastVcn is 64 / 4 - 1 = 15, so the $DATA spans 16 clusters.
        Put(0, RecordBuilder(1024, ntfs::rec::kInUse, 0).StandardInfo({}, 0x6)
                   .FileName(Ref(5, 5), u"$MFT", 3, realSize, 0x6)
                   .NonResident(ntfs::attr::kData, runs, 0, lastVcn, realSize).Build());
    }

    // Writes record n of the MFT (records 0..3 also into the mirror).
    void Put(std::uint32_t n, const std::vector<std::uint8_t>& record) {
        // Record n lies 2n sectors after the MFT's first sector, 32, because each 1 KiB record
        // takes two sectors. n below 64 stays within the MFT's 128 sectors.
        std::copy(record.begin(), record.end(), bytes.begin() + static_cast<std::ptrdiff_t>((kMftCluster * 8 + 2 * n) * 512));
        // The mirror holds records 0 to 3, starting at cluster 2, which is sector 16.
        if (n < 4) {
            std::copy(record.begin(), record.end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>((kMirrorCluster * 8 + 2 * n) * 512));
        }
    }

    // A user file or folder record.
    static RecordBuilder File(std::uint32_t n, std::uint64_t parentRef, std::u16string_view name,
                              bool directory = false, bool inUse = true, std::uint64_t size = 0) {
        const std::uint16_t flags = static_cast<std::uint16_t>((inUse ? ntfs::rec::kInUse : 0) |
                                                               (directory ? ntfs::rec::kDirectory : 0));
        RecordBuilder b(1024, flags, n);
        // Uses namespace 3 and the $FILE_NAME flags 0x10000000 for folders and 0x20 for files, and
        // puts times 1, 2 and 3 into $STANDARD_INFORMATION.
        b.StandardInfo({1, 2, 3}).FileName(parentRef, name, 3, size, directory ? 0x10000000 : 0x20);
        return b;
    }

    std::vector<std::uint8_t> bytes;
};

}  // namespace ntfs_test
