// Builds small exFAT volumes in memory for edge cases no tool produces: boot region with its
// checksum sector, a FAT, a root folder holding the allocation bitmap, the up-case table and
// the label, and entry sets placed at chosen slots of chosen clusters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "testkit/sector_builder.h"

namespace exfat_test {

using Entry = std::array<std::uint8_t, 32>;

class ExFatImage {
public:
    static constexpr std::uint32_t kFatOffset = 24;  // volume sectors
    static constexpr std::uint32_t kHeapOffset = 32;
    static constexpr std::uint32_t kRootCluster = 2;
    static constexpr std::uint32_t kBitmapCluster = 3;
    static constexpr std::uint32_t kUpcaseCluster = 4;
    static constexpr std::uint32_t kFirstFreeCluster = 5;

    // Clusters of 1 << (sectorShift + clusterShift) bytes.
    explicit ExFatImage(std::uint32_t clusterCount = 64, std::uint8_t sectorShift = 9, std::uint8_t clusterShift = 3)
        : clusterCount(clusterCount), sectorShift(sectorShift), clusterShift(clusterShift) {
        bytes.assign(static_cast<std::size_t>(ClusterByte(clusterCount + 2)), 0);
        SetFat(0, 0xFFFFFFF8);
        SetFat(1, 0xFFFFFFFF);
        SetFat(kRootCluster, 0xFFFFFFFF);
        SetFat(kBitmapCluster, 0xFFFFFFFF);
        SetFat(kUpcaseCluster, 0xFFFFFFFF);
        Put(kRootCluster, 0, Label(u"HANDMADE"));
        Entry bitmap{};
        bitmap[0] = 0x81;
        Le(bitmap, 20, kBitmapCluster, 4);
        Le(bitmap, 24, (clusterCount + 7) / 8, 8);
        Put(kRootCluster, 1, bitmap);
        Entry upcase{};
        upcase[0] = 0x82;
        Le(upcase, 20, kUpcaseCluster, 4);
        Le(upcase, 24, 128, 8);
        Put(kRootCluster, 2, upcase);
    }

    [[nodiscard]] std::uint64_t SectorBytes() const { return std::uint64_t{1} << sectorShift; }
    [[nodiscard]] std::uint64_t ClusterBytes() const { return std::uint64_t{1} << (sectorShift + clusterShift); }
    [[nodiscard]] std::uint64_t ClusterByte(std::uint32_t cluster) const {
        return (kHeapOffset + (std::uint64_t{cluster - 2} << clusterShift)) << sectorShift;
    }
    [[nodiscard]] std::uint32_t EntriesPerCluster() const { return static_cast<std::uint32_t>(ClusterBytes() / 32); }

    void SetFat(std::uint32_t cluster, std::uint32_t value) {
        Le(bytes, (std::uint64_t{kFatOffset} << sectorShift) + 4 * std::uint64_t{cluster}, value, 4);
    }
    // Marks a cluster in use in the allocation bitmap.
    void SetAllocated(std::uint32_t cluster) {
        const std::uint64_t bit = cluster - 2;
        bytes[static_cast<std::size_t>(ClusterByte(kBitmapCluster) + bit / 8)] |= static_cast<std::uint8_t>(1U << (bit % 8));
    }
    // A chain through the given clusters, ended.
    void Chain(std::initializer_list<std::uint32_t> clusters) {
        const std::vector<std::uint32_t> c(clusters);
        for (std::size_t i = 0; i < c.size(); ++i) SetFat(c[i], i + 1 < c.size() ? c[i + 1] : 0xFFFFFFFF);
    }
    void Put(std::uint32_t cluster, std::uint32_t slot, const Entry& e) {
        const std::uint64_t at = ClusterByte(cluster) + 32 * std::uint64_t{slot};
        std::copy(e.begin(), e.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Puts entries from slot on, returning the slot after them.
    std::uint32_t Put(std::uint32_t cluster, std::uint32_t slot, const std::vector<Entry>& set) {
        for (const Entry& e : set) Put(cluster, slot++, e);
        return slot;
    }
    // Fills a cluster's bytes with a pattern that tells where it lies.
    void Fill(std::uint32_t cluster, std::uint8_t seed) {
        const std::uint64_t at = ClusterByte(cluster);
        for (std::uint64_t i = 0; i < ClusterBytes(); ++i) {
            bytes[static_cast<std::size_t>(at + i)] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
        }
    }
    [[nodiscard]] std::vector<std::uint8_t> ClusterData(std::uint32_t cluster) const {
        const auto at = static_cast<std::ptrdiff_t>(ClusterByte(cluster));
        return {bytes.begin() + at, bytes.begin() + at + static_cast<std::ptrdiff_t>(ClusterBytes())};
    }

    // The boot region: fields, then sector 11 filled with the checksum of sectors 0..10.
    // Changes to the boot fields after Finish() are made through Boot() and Finish() again.
    std::vector<std::uint8_t>& Finish() {
        testkit::SectorBuilder b(512);
        b.Raw(0, {0xEB, 0x76, 0x90}).Text(3, "EXFAT   ");
        b.Le(72, (std::uint64_t{kHeapOffset} + (std::uint64_t{clusterCount} << clusterShift)), 8);
        b.Le(80, kFatOffset, 4).Le(84, kHeapOffset - kFatOffset, 4).Le(88, kHeapOffset, 4);
        b.Le(92, clusterCount, 4).Le(96, kRootCluster, 4).Le(100, 0x12345678, 4);
        b.Le(104, 0, 1).Le(105, 1, 1).Le(108, sectorShift, 1).Le(109, clusterShift, 1).Le(110, 1, 1);
        b.Le(111, 0x80, 1).Le(510, 0xAA55, 2);
        for (const auto& [off, value, width] : overrides) b.Le(off, value, width);
        std::copy(b.Bytes().begin(), b.Bytes().end(), bytes.begin());
        WriteChecksum();
        return bytes;
    }
    // Copies the main boot region (volume sectors 0..11, as Finish() left them) to its backup
    // place, sectors 12..23.
    void WriteBackup() {
        const auto region = static_cast<std::ptrdiff_t>(12 * SectorBytes());
        std::copy(bytes.begin(), bytes.begin() + region, bytes.begin() + region);
    }
    // A boot field that Finish() writes over the defaults.
    void Override(std::size_t off, std::uint64_t value, std::size_t width) { overrides.push_back({off, value, width}); }
    void WriteChecksum() {
        const std::uint64_t sb = SectorBytes();
        std::uint32_t sum = 0;
        for (std::uint64_t i = 0; i < 11 * sb; ++i) {
            if (i == 106 || i == 107 || i == 112) continue;
            sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + bytes[static_cast<std::size_t>(i)];
        }
        for (std::uint64_t off = 11 * sb; off < 12 * sb; off += 4) Le(bytes, off, sum, 4);
    }

    // One file or folder entry set: file entry, stream extension, name entries.
    struct SetLayout {
        std::u16string name;
        std::uint64_t size = 0;
        std::uint32_t firstCluster = 0;
        bool deleted = true;
        bool folder = false;
        bool noFatChain = false;
        std::uint16_t modDate = 0x5821;  // 2024-01-01
        std::uint16_t modTime = 0x6000;  // 12:00:00
        int extraSecondaries = 0;        // declared beyond what the name needs
    };
    static std::vector<Entry> EntrySet(const SetLayout& s) {
        const std::size_t nameEntries = (s.name.size() + 14) / 15;
        std::vector<Entry> out(2 + nameEntries);
        Entry& file = out[0];
        file[0] = s.deleted ? 0x05 : 0x85;
        file[1] = static_cast<std::uint8_t>(1 + nameEntries + static_cast<std::size_t>(s.extraSecondaries));
        Le(file, 4, s.folder ? 0x10 : 0x20, 2);
        Le(file, 8, s.modTime, 2); Le(file, 10, s.modDate, 2);
        Le(file, 12, s.modTime, 2); Le(file, 14, s.modDate, 2);
        Le(file, 16, s.modTime, 2); Le(file, 18, s.modDate, 2);
        Entry& stream = out[1];
        stream[0] = s.deleted ? 0x40 : 0xC0;
        stream[1] = static_cast<std::uint8_t>(0x01 | (s.noFatChain ? 0x02 : 0x00));
        stream[3] = static_cast<std::uint8_t>(s.name.size() > 255 ? 255 : s.name.size());
        Le(stream, 8, s.size, 8); Le(stream, 20, s.firstCluster, 4); Le(stream, 24, s.size, 8);
        for (std::size_t i = 0; i < nameEntries; ++i) {
            Entry& n = out[2 + i];
            n[0] = s.deleted ? 0x41 : 0xC1;
            for (std::size_t k = 0; k < 15 && 15 * i + k < s.name.size(); ++k) Le(n, 2 + 2 * k, s.name[15 * i + k], 2);
        }
        return out;
    }
    static Entry Label(std::u16string_view text, int count = -1) {
        Entry e{};
        e[0] = 0x83;
        e[1] = static_cast<std::uint8_t>(count < 0 ? static_cast<int>(text.size()) : count);
        for (std::size_t i = 0; i < text.size() && i < 15; ++i) Le(e, 2 + 2 * i, text[i], 2);
        return e;
    }

    std::vector<std::uint8_t> bytes;
    std::uint32_t clusterCount;
    std::uint8_t sectorShift;
    std::uint8_t clusterShift;

private:
    struct Override_ {
        std::size_t off;
        std::uint64_t value;
        std::size_t width;
    };
    std::vector<Override_> overrides;

    template <typename Buffer>
    static void Le(Buffer& b, std::uint64_t off, std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            b[static_cast<std::size_t>(off) + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
};

}  // namespace exfat_test
