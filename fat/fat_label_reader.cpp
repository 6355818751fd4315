/*
 * Finds a volume label by reading the root folder one cluster-sized piece at a time: the fixed
 * root area for FAT12/16, or the root chain for FAT32, followed through the first FAT with a
 * one-piece cache. An invalid entry or failed read ends the search.
 */
#include "fat/fat_label_reader.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "fat/fat_directory_entry.h"
#include "fat/fat_properties.h"
#include "model/file_node.h"
#include "support/byte_reader.h"

int CFATVolumeLabelReader::ScanPiece(fat::Bytes piece, std::u16string& label) const {
    for (std::size_t off = 0; support::InBounds(piece.size(), off, fat::entry::kSize); off += fat::entry::kSize) {
        const fat::Bytes e = piece.subspan(off, fat::entry::kSize);
        // Only the non-strict rules apply; an entry whose first byte is 0 fails the name-byte
        // rule, so the folder's end stops the search.
        if (!fat::IsValidEntry(e, false, checks)) return -1;
        if (e[0] != fat::entry::kDeletedMark && e[fat::entry::kAttributes] == fat::entry::kAttrVolumeLabel) {
            label = fat::ShortNameText(e, true);
            return 1;
        }
    }
    return 0;
}

bool CFATVolumeLabelReader::ReadVolumeLabel(std::uint64_t volumeStart, fat::Bytes bootSector,
                                            std::u16string& label) {
    const CFATBootSector boot(bootSector);
    if (boot.FatType() > kFsFat32 || device == nullptr) return false;
    const fat::FatGeometry g = fat::GeometryOf(boot, volumeStart);
    const std::uint32_t spc = g.sectorsPerCluster;
    std::vector<std::uint8_t> piece(std::size_t{spc} * kSectorSize);
    if (g.fatType != kFsFat32) {
        if (g.rootDirectorySectors == 0) return false;
        // Pieces round up: 30 root sectors with 4 sectors per cluster make 8 pieces.
        const std::uint32_t pieces = (g.rootDirectorySectors - 1) / spc + 1;
        for (std::uint32_t i = 0; i < pieces; ++i) {
            if (!device->ReadSectors(piece.data(), g.rootDirectoryStart + std::uint64_t{i} * spc, spc)) return false;
            const int found = ScanPiece(piece, label);
            // found > 0 turns a stop (-1) into false.
            if (found != 0) return found > 0;
        }
        return false;
    }
    // A folder holds at most 65536 entries (2 MiB): a longer or looping chain is cut there.
    const std::uint64_t maxClusters = std::max<std::uint64_t>(1, (65536u * 32u) / piece.size());
    std::vector<std::uint8_t> fatPiece(piece.size());
    // A 512-byte FAT sector holds 128 four-byte entries, so one piece covers spc x 128 entries.
    const std::uint64_t entriesPerPiece = std::uint64_t{spc} * 128;
    std::uint64_t loadedPiece = std::numeric_limits<std::uint64_t>::max();
    std::uint32_t cluster = g.rootCluster;
    for (std::uint64_t n = 0; n < maxClusters && cluster >= 2 && cluster <= 0x0FFFFFEF; ++n) {
        if (!device->ReadSectors(piece.data(), g.ClusterToSector(cluster), spc)) return false;
        const int found = ScanPiece(piece, label);
        if (found != 0) return found > 0;
        const std::uint64_t k = cluster / entriesPerPiece;
        // loadedPiece starts at the largest value, so the first lookup always reads; later reads
        // happen only when the chain leaves the loaded piece.
        if (k != loadedPiece) {
            if (!device->ReadSectors(fatPiece.data(), g.firstFat + k * spc, spc)) return false;
            loadedPiece = k;
        }
        support::LeReader r(fatPiece);
        // With 8 sectors per cluster a piece holds 1024 entries, so cluster 2050 is in piece 2 at
        // byte 8.
        cluster = r.U32(static_cast<std::size_t>(cluster % entriesPerPiece) * 4);
    }
    return false;
}
