// Builds the 4096-byte NTFS structures of the whole-disk scan's evidence for the tests: index
// records of folders and $LogFile restart and log pages, in their on-disk form.
#pragma once

#include <cstdint>
#include <vector>

#include "ntfs_record_builder.h"

namespace ntfs_test {

// Stores the update sequence number at the end of each 512-byte sector, the words it covers
// in the array at uso.
inline void SealSectors(std::vector<std::uint8_t>& v, std::size_t uso, std::uint16_t usn) {
    v[uso] = static_cast<std::uint8_t>(usn);
    v[uso + 1] = static_cast<std::uint8_t>(usn >> 8);
    for (std::size_t i = 0; i < v.size() / 512; ++i) {
        const std::size_t tail = i * 512 + 510;
        v[uso + 2 * (i + 1)] = v[tail];
        v[uso + 2 * (i + 1) + 1] = v[tail + 1];
        v[tail] = static_cast<std::uint8_t>(usn);
        v[tail + 1] = static_cast<std::uint8_t>(usn >> 8);
    }
}

// One entry of an index record: the key is a $FILE_NAME naming parent.
struct IndexEntry {
    std::uint64_t parent;
    std::u16string name = u"F.TXT";
    std::uint64_t allocated = 4096;
    std::uint64_t real = 100;
    std::uint16_t flags = 0;
    int length = -1;  // -1: the entry's own length
};

// An index record at vcn whose entries are followed by the last entry (unless `close` is off).
inline std::vector<std::uint8_t> IndexRecord(std::uint64_t vcn, const std::vector<IndexEntry>& entries,
                                             bool close = true, std::uint16_t usn = 0x0203) {
    testkit::SectorBuilder b(4096);
    b.Text(0, "INDX").Le(ntfs::indx::kUsaOffset, 0x28, 2).Le(ntfs::indx::kUsaCount, 9, 2);
    b.Le(0x08, 0x1234, 8).Le(ntfs::indx::kVcn, vcn, 8);
    const std::size_t firstEntry = 0x40;  // after the update-sequence array
    std::size_t at = ntfs::indx::kEntriesBase + firstEntry;
    for (const IndexEntry& e : entries) {
        const std::size_t key = 0x42 + 2 * e.name.size();
        const std::size_t length = (0x10 + key + 7) & ~std::size_t{7};
        b.Le(at, 64, 8).Le(at + 8, e.length >= 0 ? static_cast<std::uint64_t>(e.length) : std::uint64_t{length}, 2).Le(at + 10, key, 2).Le(at + 12, e.flags, 2);
        b.Le(at + 0x10 + ntfs::fname::kParent, e.parent, 8).Le(at + 0x10 + 0x28, e.allocated, 8);
        b.Le(at + 0x10 + ntfs::fname::kRealSize, e.real, 8).Le(at + 0x10 + ntfs::fname::kNameLength, e.name.size(), 1);
        b.Utf16(at + 0x10 + ntfs::fname::kName, e.name);
        at += length;
    }
    if (close) {
        b.Le(at + 8, 0x10, 2).Le(at + 12, 0x2, 2);
        at += 0x10;
    }
    b.Le(ntfs::indx::kFirstEntry, firstEntry, 4).Le(ntfs::indx::kBytesInUse, at - ntfs::indx::kEntriesBase, 4);
    b.Le(ntfs::indx::kBytesAllocated, 4096 - ntfs::indx::kEntriesBase, 4);
    std::vector<std::uint8_t> v = b.Vector();
    v.resize(4096);
    SealSectors(v, 0x28, usn);
    return v;
}

// A $LogFile restart page of the client "NTFS".
inline std::vector<std::uint8_t> RestartPage(std::uint16_t usn = 0x0007) {
    testkit::SectorBuilder b(4096);
    b.Text(0, "RSTR").Le(0x04, 0x1E, 2).Le(0x06, 9, 2).Le(0x18, 0x30, 2);
    b.Utf16(0x90, u"NTFS");
    std::vector<std::uint8_t> v = b.Vector();
    SealSectors(v, 0x1E, usn);
    return v;
}

// A $LogFile log page.
inline std::vector<std::uint8_t> LogPage(std::uint16_t usn = 0x0009) {
    testkit::SectorBuilder b(4096);
    b.Text(0, "RCRD").Le(0x04, 0x28, 2).Le(0x06, 9, 2).Le(0x08, 0x5555, 8);
    std::vector<std::uint8_t> v = b.Vector();
    SealSectors(v, 0x28, usn);
    return v;
}

// A folder record n whose $INDEX_ROOT names it as its entries' parent and whose index lies in
// the clusters of runs (one 4096-byte cluster per index record).
inline std::vector<std::uint8_t> FolderRecord(std::uint32_t n, const std::vector<std::uint8_t>& runs,
                                              std::uint64_t clusters) {
    RecordBuilder b(1024, ntfs::rec::kInUse | ntfs::rec::kDirectory, n);
    b.StandardInfo({1, 2, 3}).FileName(Ref(5, 5), u"DOCS", 3, 0, 0x10000000);
    // $INDEX_ROOT: root header, index header, one keyed entry naming n, the last entry.
    std::vector<std::uint8_t> root(0x20 + 0x58 + 0x10, 0);
    auto put = [&](std::size_t off, std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) root[off + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(0x00, 0x30, 4);
    put(0x04, 1, 4);
    put(0x08, 4096, 4);
    put(0x0C, 1, 1);
    put(0x10, 0x10, 4);                // first entry, from the index header
    put(0x14, 0x10 + 0x58 + 0x10, 4);  // bytes in use
    put(0x18, 0x10 + 0x58 + 0x10, 4);
    put(0x1C, 1, 1);  // large index
    put(0x20 + 8, 0x58, 2);
    put(0x20 + 10, 0x44, 2);
    put(0x20 + 12, 1, 2);  // has a subnode
    put(0x20 + 0x10, Ref(n), 8);
    put(0x20 + 0x58 + 8, 0x18, 2);
    put(0x20 + 0x58 + 12, 3, 2);
    b.Resident(0x90, root, u"$I30");
    b.NonResident(ntfs::attr::kIndexAllocation, runs, 0, clusters - 1, clusters * 4096, u"$I30");
    return b.Build();
}

}  // namespace ntfs_test
