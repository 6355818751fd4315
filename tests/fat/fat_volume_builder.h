// Small FAT12/16/32 volumes in memory, laid out at named offsets, for the cases no formatting
// tool produces (loops, cross-links, split long names, claims of one folder cluster).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fat/fat_structures.h"
#include "testkit/memory_dev.h"
#include "testkit/sector_builder.h"

namespace fattest {

using Entry = std::array<std::uint8_t, 32>;

// An MS-DOS date and time.
constexpr std::uint16_t DosDate(unsigned year, unsigned month, unsigned day) {
    // Packs year-since-1980 into bits 9 and up, month into bits 5 to 8 and day into bits 0 to 4,
    // so 2024-01-02 gives (44<<9)|(1<<5)|2 = 22562; years before 1980 are not supported.
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
// Seconds are stored halved, so odd seconds round down and 10:00:00 gives 10<<11 = 20480.
constexpr std::uint16_t DosTime(unsigned hour, unsigned minute, unsigned second) {
    return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// Describes one 8.3 directory entry; the defaults give an archive-attribute file dated 2024-01-02
// 10:00 with no cluster and zero size.
struct ShortSpec {
    std::string name11;  // 11 bytes: base padded to 8, extension padded to 3
    std::uint8_t attributes = 0x20;
    std::uint32_t cluster = 0;
    std::uint32_t size = 0;
    std::uint16_t date = DosDate(2024, 1, 2);
    std::uint16_t time = DosTime(10, 0, 0);
    bool deleted = false;
};

// Lays the 32-byte entry out at the standard offsets: creation time and date, access date, high
// cluster word, write time and date, low cluster word and size, with one date and one time used
// for every stamp.
inline Entry ShortEntry(const ShortSpec& s) {
    testkit::SectorBuilder b(32);
    b.Text(0, s.name11.substr(0, 11));
    // Marking deletion overwrites the name's first byte, so it must come after the name text is
    // written.
    if (s.deleted) b.Vector()[0] = 0xE5;  // the builder holds the 32 bytes already
    b.Le(11, s.attributes, 1)
        .Le(14, s.time, 2)
        .Le(16, s.date, 2)
        .Le(18, s.date, 2)
        .Le(20, s.cluster >> 16, 2)
        .Le(22, s.time, 2)
        .Le(24, s.date, 2)
        .Le(26, s.cluster & 0xFFFF, 2)
        .Le(28, s.size, 4);
    Entry e{};
    std::copy(b.Vector().begin(), b.Vector().begin() + 32, e.begin());
    return e;
}

// Sets the directory attribute 0x10 and leaves the size at zero.
inline Entry Folder(std::string name11, std::uint32_t cluster, bool deleted = false,
                    std::uint16_t time = DosTime(10, 0, 0)) {
    ShortSpec s;
    s.name11 = std::move(name11);
    s.attributes = 0x10;
    s.cluster = cluster;
    s.deleted = deleted;
    s.time = time;
    return ShortEntry(s);
}

inline Entry File(std::string name11, std::uint32_t cluster, std::uint32_t size, bool deleted = false) {
    ShortSpec s;
    s.name11 = std::move(name11);
    s.cluster = cluster;
    s.size = size;
    s.deleted = deleted;
    return ShortEntry(s);
}

// The long-name parts of name, in disk order (last piece first), each marked deleted when asked.
inline std::vector<Entry> LongName(std::u16string_view name, bool deleted = false) {
    std::u16string padded(name);
    // Rounds up to whole 13-character pieces, e.g. 14 characters give 2 parts and an empty name
    // gives none, so the result is empty.
    const std::size_t parts = (padded.size() + 12) / 13;
    // Adds a NUL terminator only when the last piece has room, so a name of exactly 13 characters
    // has none; the rest is filled with 0xFFFF, e.g. 14 characters become 15 and then 26.
    if (padded.size() % 13 != 0) padded.push_back(u'\0');
    while (padded.size() < parts * 13) padded.push_back(u'\xFFFF');
    std::vector<Entry> out;
    // Counts down so the returned vector starts with the last piece, which is the disk order
    // expected just before the short entry.
    for (std::size_t k = parts; k-- > 0;) {
        testkit::SectorBuilder b(32);
        // Sequence numbers start at 1, and only the highest one carries the 0x40 last-piece flag.
        const auto seq = static_cast<std::uint8_t>((k + 1) | (k + 1 == parts ? 0x40 : 0));
        // A deleted part loses its sequence byte to 0xE5, leaving only the attribute and
        // characters to identify it.
        b.Raw(0, {deleted ? std::uint8_t{0xE5} : seq});
        b.Le(11, 0x0F, 1);
        const std::u16string_view piece = std::u16string_view(padded).substr(k * 13, 13);
        // Each piece is split across the three character areas of a long-name entry: 5 characters
        // at byte 1, 6 at byte 14 and 2 at byte 28.
        b.Utf16(1, piece.substr(0, 5)).Utf16(14, piece.substr(5, 6)).Utf16(28, piece.substr(11, 2));
        Entry e{};
        std::copy(b.Vector().begin(), b.Vector().begin() + 32, e.begin());
        out.push_back(e);
    }
    return out;
}

inline Entry Dot(std::uint32_t cluster) { return Folder(".          ", cluster); }
inline Entry DotDot(std::uint32_t cluster) { return Folder("..         ", cluster); }

// A volume at sector 0 of a memory device: FAT12 (1 reserved, 2 x 3 sectors, 224 root
// entries), FAT16 (1 reserved, 2 x 16 sectors, 512 root entries) or FAT32 (32 reserved,
// 2 x 256 sectors, root at cluster 2).
class FatVolumeBuilder {
public:
    // Type 0, 1 and 2 select FAT12, FAT16 and FAT32, and every later layout calculation branches
    // on this value.
    FatVolumeBuilder(std::int32_t type, std::uint64_t totalSectors, std::uint32_t sectorsPerCluster)
        : type(type), spc(sectorsPerCluster), dev(totalSectors) {
        reserved = type == 2 ? 32 : 1;
        spf = type == 0 ? 3 : type == 1 ? 16 : 256;
        rootEntries = type == 0 ? 224 : type == 1 ? 512 : 0;
        testkit::SectorBuilder b;
        b.Raw(0, {0xEB, 0x3C, 0x90}).Text(3, "MKFS    ");
        b.Le(11, 512, 2).Le(13, spc, 1).Le(14, reserved, 2).Le(16, 2, 1).Le(17, rootEntries, 2);
        if (type == 2) {
            b.Le(32, totalSectors, 4).Le(36, spf, 4).Le(44, 2, 4).Text(82, "FAT32   ");
        } else {
            // The 16-bit total-sector field holds only counts below 65536; larger volumes use the
            // 32-bit field at byte 32.
            if (totalSectors < 65536) b.Le(19, totalSectors, 2); else b.Le(32, totalSectors, 4);
            b.Le(22, spf, 2).Text(54, type == 0 ? "FAT12   " : "FAT16   ");
        }
        b.Raw(510, {0x55, 0xAA});
        std::copy(b.Vector().begin(), b.Vector().end(), dev.Sector(0));
        // FAT entries 0 and 1 are reserved, and they get the media and end marks of the chosen
        // width.
        SetFat(0, type == 0 ? 0xFF8 : type == 1 ? 0xFFF8 : 0x0FFFFFF8);
        SetFat(1, type == 0 ? 0xFFF : type == 1 ? 0xFFFF : 0x0FFFFFFF);
        if (type == 2) SetFat(2, 0x0FFFFFFF);  // the root folder's single cluster
    }

    // Writes entry value of cluster into both FAT copies.
    void SetFat(std::uint32_t cluster, std::uint32_t value) {
        for (std::uint32_t copy = 0; copy < 2; ++copy) SetFatCopy(copy, cluster, value);
    }
    void SetFatCopy(std::uint32_t copy, std::uint32_t cluster, std::uint32_t value) {
        std::uint8_t* fat = dev.Sector(reserved + copy * spf);
        if (type == 0) {
            // FAT12 entries are 12 bits, so cluster 3 starts at byte 4; an odd cluster takes the
            // high nibble of its first byte and all of the next, and the neighbour's nibble is
            // kept.
            const std::size_t off = cluster * 3 / 2;
            if (cluster & 1) {
                fat[off] = static_cast<std::uint8_t>((fat[off] & 0x0F) | ((value & 0x0F) << 4));
                fat[off + 1] = static_cast<std::uint8_t>(value >> 4);
            } else {
                fat[off] = static_cast<std::uint8_t>(value);
                fat[off + 1] = static_cast<std::uint8_t>((fat[off + 1] & 0xF0) | ((value >> 8) & 0x0F));
            }
        } else if (type == 1) {
            fat[cluster * 2] = static_cast<std::uint8_t>(value);
            fat[cluster * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
        } else {
            for (std::uint32_t i = 0; i < 4; ++i) fat[cluster * 4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    // A chain through the clusters, ended by an end-of-chain mark.
    void Chain(std::initializer_list<std::uint32_t> clusters) {
        // Uses the all-ones end mark of each width; an empty list writes nothing.
        const std::uint32_t eoc = type == 0 ? 0xFFF : type == 1 ? 0xFFFF : 0x0FFFFFFF;
        const std::uint32_t* c = clusters.begin();
        for (std::size_t i = 0; i < clusters.size(); ++i) SetFat(c[i], i + 1 < clusters.size() ? c[i + 1] : eoc);
    }

    [[nodiscard]] std::uint64_t FirstFat() const { return reserved; }
    [[nodiscard]] std::uint64_t RootSector() const {
        // On FAT32 the root is an ordinary cluster; otherwise it sits right after the two FAT
        // copies.
        return type == 2 ? ClusterSector(2) : reserved + 2ULL * spf;
    }
    [[nodiscard]] std::uint64_t DataStart() const {
        // The fixed root area takes 224*32/512 = 14 sectors on FAT12 and 32 on FAT16, so FAT16
        // data starts at 1+32+32 = 65.
        return reserved + 2ULL * spf + (type == 2 ? 0 : rootEntries * 32ULL / 512);
    }
    [[nodiscard]] std::uint64_t ClusterSector(std::uint32_t cluster) const {
        // Data clusters are numbered from 2, so on FAT12 with one sector per cluster, cluster 5 is
        // at sector 21+3 = 24.
        return DataStart() + std::uint64_t{cluster - 2} * spc;
    }
    // Writes entries from slot `index` of the folder whose first sector is `sector`.
    void Put(std::uint64_t sector, std::size_t index, const std::vector<Entry>& entries) {
        for (const Entry& e : entries) {
            // Slots are 32 bytes each, counted from the given sector's start, and consecutive
            // entries take consecutive slots.
            std::copy(e.begin(), e.end(), dev.Sector(sector) + index * 32);
            ++index;
        }
    }
    void Put(std::uint64_t sector, std::size_t index, const Entry& e) { Put(sector, index, std::vector<Entry>{e}); }
    // A subfolder's first cluster with its "." and ".." entries.
    void MakeFolder(std::uint32_t cluster, std::uint32_t parent) {
        // Writes "." pointing at the folder itself and ".." at the parent into the first two
        // slots.
        Put(ClusterSector(cluster), 0, {Dot(cluster), DotDot(parent)});
    }

    std::int32_t type;
    std::uint32_t spc;
    std::uint32_t reserved = 0;
    std::uint32_t spf = 0;
    std::uint32_t rootEntries = 0;
    // The memory device holding the whole volume from sector 0; every write goes straight into it.
    testkit::FaultyDev dev;
};

}  // namespace fattest
