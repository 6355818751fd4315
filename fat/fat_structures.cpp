/*
 * Reads FAT boot sectors, classifying each as FAT12, FAT16 or FAT32 from its signature, field
 * ranges and type text, and turns its fields into a geometry counted in 512-byte device sectors.
 * FAT copies are read from the device in pieces and checked by their opening entries; FAT16 and
 * FAT32 copies also get an entry and chain test. Copies are paired so that the copy after the
 * first is read only when the first is not available. File cluster chains are followed through a
 * table into merged runs of data-area cluster indices, which may also be marked in a shared
 * bitmap. Directory entries are checked field by field, and the volume label is searched for in
 * the root directory: a fixed area for FAT12/16 and a cluster chain for FAT32.
 */
#include "fat/fat_structures.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "fat/fat_properties.h"
#include "support/byte_reader.h"
#include "support/scan_options.h"

namespace {


// Needs at least kSectorSize bytes and the 0x55, 0xAA boot signature at offsets 510 and 511.
bool HasSignature(fat::Bytes s) { return s.size() >= kSectorSize && s[510] == 0x55 && s[511] == 0xAA; }

// The 8 bytes at off equal text, letter case ignored.
bool TypeTextIs(fat::Bytes s, std::size_t off, const char* text) {
    // False when the 8 bytes do not fit. The text must be 8 upper-case characters padded with
    // spaces, since only the sector side is upper-cased.
    if (!support::InBounds(s.size(), off, 8)) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (std::toupper(s[off + i]) != text[i]) return false;
    }
    return true;
}

// Accepts powers of two from 1 to 128. spc & (spc - 1) clears the lowest set bit, so 64 & 63 is 0
// and 64 passes, but 48 & 47 is 32 and 48 is rejected.
bool IsClusterSize(std::uint32_t spc) { return spc >= 1 && spc <= 128 && (spc & (spc - 1)) == 0; }

// By the same power-of-two test, only 512, 1024, 2048 and 4096 pass.
bool IsSectorSize(std::uint64_t bps) { return bps >= 512 && bps <= 4096 && (bps & (bps - 1)) == 0; }

// Entries (and chain steps) between two polls of the cancel; sectors per piece of a FAT read.
constexpr std::uint32_t kEntriesPerPoll = 1U << 20;
constexpr std::uint32_t kSectorsPerPiece = 2048;

// The largest cluster number each type can name: clusters 2 .. this.
std::uint64_t LargestCluster(std::int32_t fatType) {
    // Each value is the highest cluster number, e.g. 0xFF6 for FAT12 gives clusters 2..4086. Any
    // other type gives 1, so LargestCluster - 1 is 0 for it.
    switch (fatType) {
    case kFsFat12: return 0xFF6;
    case kFsFat16: return 0xFFF6;
    case kFsFat32: return 0x0FFFFFF6;
    default: return 1;
    }
}

}  // namespace

// A signed sector whose first byte is 0 does not count as a boot sector.
bool IsBootSectorPresent(fat::Bytes sector) { return HasSignature(sector) && sector[0] != 0; }

// The type is worked out once here and kept in fatType, and the accessors below key off it.
CFATBootSector::CFATBootSector(fat::Bytes sector) : sector(sector) { fatType = Classify(); }

// Little-endian unsigned value of width bytes at off in the stored sector.
std::uint64_t CFATBootSector::Field(std::size_t off, std::size_t width) const {
    support::LeReader r(sector);
    return r.UN(off, width);
}

std::int32_t CFATBootSector::Classify() const {
    using namespace fat::boot;
    // 7 is the result for anything not recognised, including an unsigned sector or a sector size
    // that is outside 512..4096 or not a power of two.
    if (!HasSignature(sector) || !IsSectorSize(Field(kBytesPerSector, 2))) return 7;
    const bool twoFats = Field(kNumberOfFats, 1) == 2;
    const bool clusterSize = IsClusterSize(static_cast<std::uint32_t>(Field(kSectorsPerCluster, 1)));
    const std::uint64_t rootEntries = Field(kRootEntryCount, 2);
    const std::uint64_t spf16 = Field(kSectorsPerFat16, 2);
    // FAT12 is tried first. It needs its type text, two FATs, a power-of-two cluster size, 1..200
    // sectors per FAT and 224..2048 root entries in multiples of 16 (16 entries of 32 bytes fill
    // one 512-byte sector).
    if (TypeTextIs(sector, kTypeText16, "FAT12   ") && twoFats && clusterSize && rootEntries >= 224 &&
        rootEntries <= 2048 && rootEntries % 16 == 0 && spf16 != 0 && spf16 < 201) {
        return kFsFat12;
    }
    // FAT16 asks the same with no upper bound on the FAT size; rootEntries > 223 is the same bound
    // as 224.
    if (TypeTextIs(sector, kTypeText16, "FAT16   ") && twoFats && clusterSize && rootEntries > 223 &&
        rootEntries <= 2048 && rootEntries % 16 == 0 && spf16 != 0) {
        return kFsFat16;
    }
    // FAT32 reads its type text at its own offset, ignores the root entry count and needs a
    // nonzero 32-bit FAT size.
    if (TypeTextIs(sector, kTypeText32, "FAT32   ") && twoFats && clusterSize &&
        Field(kSectorsPerFat32, 4) != 0) {
        return kFsFat32;
    }
    return 7;
}

std::uint32_t CFATBootSector::BytesPerSector() const {
    return fatType <= kFsFat32 ? static_cast<std::uint32_t>(Field(fat::boot::kBytesPerSector, 2)) : 0;
}

std::uint64_t CFATBootSector::TotalSectors() const {
    using namespace fat::boot;
    switch (fatType) {
    // FAT12 uses only the 16-bit count. FAT16 falls back to the 32-bit count when the 16-bit one
    // is 0. FAT32 uses only the 32-bit count.
    case kFsFat12: return Field(kTotalSectors16, 2);
    case kFsFat16: {
        const std::uint64_t small = Field(kTotalSectors16, 2);
        return small != 0 ? small : Field(kTotalSectors32, 4);
    }
    case kFsFat32: return Field(kTotalSectors32, 4);
    default: return 0;
    }
}

std::uint32_t CFATBootSector::NumberOfFats() const {
    return fatType <= kFsFat32 ? static_cast<std::uint32_t>(Field(fat::boot::kNumberOfFats, 1)) : 0;
}

std::uint32_t CFATBootSector::SectorsPerFat() const {
    // FAT32 keeps its FAT size in a 32-bit field; FAT12/16 use the 16-bit one.
    if (fatType == kFsFat32) return static_cast<std::uint32_t>(Field(fat::boot::kSectorsPerFat32, 4));
    return fatType <= kFsFat16 ? static_cast<std::uint32_t>(Field(fat::boot::kSectorsPerFat16, 2)) : 0;
}

std::uint32_t CFATBootSector::ReservedSectors() const {
    return fatType <= kFsFat32 ? static_cast<std::uint32_t>(Field(fat::boot::kReservedSectors, 2)) : 0;
}

std::uint32_t CFATBootSector::SectorsPerCluster() const {
    return fatType <= kFsFat32 ? static_cast<std::uint32_t>(Field(fat::boot::kSectorsPerCluster, 1)) : 0;
}

std::uint32_t CFATBootSector::RootEntryCount() const {
    // Read whatever the type. GeometryOf uses it only for FAT12/16, where the root directory is a
    // fixed area.
    return static_cast<std::uint32_t>(Field(fat::boot::kRootEntryCount, 2));
}

std::uint32_t CFATBootSector::RootCluster() const {
    // 0 for FAT12/16, whose root directory is not a cluster chain.
    return fatType == kFsFat32 ? static_cast<std::uint32_t>(Field(fat::boot::kRootCluster, 4)) : 0;
}

bool IsFATStartSector(fat::Bytes sector) {
    // Needs the first 8 bytes, read as two little-endian 32-bit words.
    if (sector.size() < 8) return false;
    support::LeReader r(sector);
    const std::uint32_t first = r.U32(0);
    const std::uint32_t second = r.U32(4);
    // FAT32: entry 0's low 28 bits are 0x0FFFFFF8, and entry 1 has its low 28 bits set apart from
    // the bottom three. The top four bits of each are ignored.
    const bool fat32 = (first & 0x0FFFFFFF) == 0x0FFFFFF8 && (second & 0x0FFFFFF8) == 0x0FFFFFF8;
    // FAT16: bytes F8 FF FF FF, i.e. entries 0 and 1 are 0xFFF8 and 0xFFFF.
    const bool fat16 = first == 0xFFFFFFF8;
    // FAT12: byte 0 has its high nibble set and bytes 1 and 2 are 0xFF; byte 3 is ignored. The
    // FAT16 pattern also passes this test.
    const bool fat12 = (first & 0x00FFFFF0) == 0x00FFFFF0;
    return fat32 || fat16 || fat12;
}

namespace fat {

std::uint64_t FatGeometry::ClusterToSector(std::uint32_t cluster) const {
    // Cluster numbers are unsigned 32-bit: 0 and 1 wrap to a sector far past the volume.
    const std::uint32_t index = cluster - 2;
    // E.g. with the data area at sector 1000 and 8 sectors per cluster, cluster 5 starts at 1000 +
    // 3 x 8 = 1024.
    return dataAreaStart + std::uint64_t{index} * sectorsPerCluster;
}

// Counts the clusters the data area holds, bounded in turn by the end of the device, the volume's
// own size, the FAT's entry count and the type's highest cluster number.
std::uint64_t FatGeometry::DataClusters(std::uint64_t deviceSectors) const {
    // Sectors from the volume start to the device end; 0 when the volume starts past the device.
    const std::uint64_t room = deviceSectors > volumeStart ? deviceSectors - volumeStart : 0;
    const std::uint64_t end = volumeStart + std::min(totalSectors, room);
    // Kept at 1 or more so a zero cluster size cannot divide by zero.
    const std::uint64_t spc = std::max<std::uint32_t>(sectorsPerCluster, 1);
    std::uint64_t clusters = end > dataAreaStart ? (end - dataAreaStart) / spc : 0;
    // The FAT names no cluster past its entries; a FAT32 copy is never loaded past its window.
    std::uint64_t fatSectors = sectorsPerFat;
    std::uint64_t entries = 0;
    switch (fatType) {
    // sectorsPerFat is already in 512-byte device sectors. FAT12 entries take 1.5 bytes, so 9
    // sectors give 9 x 1024 / 3 = 3072 entries; FAT16 entries take 2 bytes and FAT32 entries 4.
    case kFsFat12: entries = fatSectors * 1024 / 3; break;
    case kFsFat16: entries = fatSectors * 256; break;
    case kFsFat32:
        fatSectors = std::min<std::uint64_t>(fatSectors, CFAT32Table::kMaxFat32Sectors);
        entries = fatSectors * 128;
        break;
    default: return 0;
    }
    // Entries 0 and 1 name no cluster. E.g. a 200-sector FAT16 gives 51200 entries, so at most
    // 51198 clusters; the type then caps it at 0xFFF6 - 1 = 65525.
    clusters = std::min(clusters, entries > 2 ? entries - 2 : 0);
    return std::min(clusters, LargestCluster(fatType) - 1);
}

FatGeometry GeometryOf(const CFATBootSector& b, std::uint64_t volumeStart) {
    FatGeometry g;
    g.fatType = b.FatType();
    // Every count below is turned into 512-byte device sectors (factor 1 to 8).
    const std::uint64_t factor = std::max<std::uint32_t>(b.DeviceSectorsPerSector(), 1);
    // E.g. a 4096-byte volume sector gives factor 8, so 8 sectors per cluster become 64 and 32
    // reserved sectors become 256.
    g.bytesPerSector = static_cast<std::uint32_t>(factor * 512);
    g.volumeStart = volumeStart;
    // Held as 32 bits: at most 128 x 8, 65535 x 8.
    g.sectorsPerCluster = static_cast<std::uint32_t>(b.SectorsPerCluster() * factor);
    g.reservedSectors = static_cast<std::uint32_t>(b.ReservedSectors() * factor);
    g.numberOfFats = b.NumberOfFats();
    const std::uint64_t fatSectors = std::uint64_t{b.SectorsPerFat()} * factor;
    // Held as 32 bits, saturated: no copy's window comes near it.
    g.sectorsPerFat = static_cast<std::uint32_t>(std::min<std::uint64_t>(fatSectors, 0xFFFFFFFF));
    // The first FAT follows the reserved sectors. The second starts right after it, using the
    // unsaturated size.
    g.firstFat = volumeStart + g.reservedSectors;
    g.secondFat = g.firstFat + fatSectors;
    const std::uint64_t fats = std::uint64_t{g.numberOfFats} * fatSectors;
    if (g.fatType == kFsFat32) {
        g.rootCluster = b.RootCluster();
        // FAT32 has no fixed root area: the data area starts right after all FAT copies, and the
        // root is found from rootCluster.
        g.dataAreaStart = g.firstFat + fats;
    } else {
        g.rootDirectoryStart = g.firstFat + fats;
        // Whole volume sectors: at most 65535 x 32 bytes.
        const std::uint64_t rootBytes = std::uint64_t{b.RootEntryCount()} * 32;
        const std::uint64_t sectorBytes = factor * 512;
        // Rounded up to whole volume sectors before converting. E.g. 224 entries are 7168 bytes,
        // which at factor 8 need 2 sectors of 4096 bytes, so 16 device sectors.
        g.rootDirectorySectors = static_cast<std::uint32_t>((rootBytes + sectorBytes - 1) / sectorBytes * factor);
        g.dataAreaStart = g.rootDirectoryStart + g.rootDirectorySectors;
    }
    g.totalSectors = b.TotalSectors() * factor;
    return g;
}

// Tries the backup boot sector's place for volume sector sizes of 1 to 8 device sectors, reading
// one device sector each time. A hit counts only when it classifies as FAT32 and its own sector
// size matches the spacing tried, so a sector found at the wrong spacing is not taken. Returns the
// device sector number; a failed read moves on to the next size.
std::optional<std::uint64_t> FindBackupBootSector(IStorageDev* device, std::uint64_t volumeStart) {
    if (device == nullptr) return std::nullopt;
    std::vector<std::uint8_t> bytes(kSectorSize);
    for (std::uint32_t factor = 1; factor <= 8; factor *= 2) {
        const std::uint64_t at = volumeStart + std::uint64_t{boot::kBackupSector} * factor;
        if (!device->ReadSectors(bytes.data(), at, 1)) continue;
        const CFATBootSector backup(bytes);
        if (backup.FatType() == kFsFat32 && backup.DeviceSectorsPerSector() == factor) return at;
    }
    return std::nullopt;
}

}  // namespace fat

// ---- FAT copies ----------------------------------------------------------------------------

bool CFATTable::Cancelled() const { return progress != nullptr && progress->Poll() == kCancelled; }

// Only ever lowers entryCount. LoadFromDevice sizes its read from entryCount, so a limit must be
// set before loading to shrink the read.
void CFATTable::LimitEntries(std::uint64_t entries) {
    // Held as 32 bits: at most the count the sectors give.
    entryCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(entryCount, entries));
}

// Reads just the sectors that entryCount entries need, at least 1 and at most the whole copy, in
// pieces of kSectorsPerPiece with a cancel poll before each. The table is replaced only after
// every piece is read, so a failed read or a cancel leaves it unchanged.
bool CFATTable::LoadFromDevice() {
    if (!InWindow() || device == nullptr) return false;
    const std::uint64_t needed = (EntryBytes(entryCount) + kSectorSize - 1) / kSectorSize;
    const std::uint64_t sectors = std::clamp<std::uint64_t>(needed, 1, sectorsPerFat);
    const std::uint64_t deviceSectors = device->GetSectorCount();
    // The subtraction runs only once firstSector is known not to lie past the device, so it cannot
    // wrap.
    if (firstSector > deviceSectors || sectors > deviceSectors - firstSector) return false;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(sectors * kSectorSize));
    for (std::uint64_t done = 0; done < sectors;) {
        if (Cancelled()) return false;
        const std::uint64_t n = std::min<std::uint64_t>(kSectorsPerPiece, sectors - done);
        if (!device->ReadSectors(bytes.data() + done * kSectorSize, firstSector + done, n)) return false;
        done += n;
    }
    table = std::move(bytes);
    return true;
}

bool CFATTable::LoadFromBytes(std::vector<std::uint8_t> bytes) {
    // Accepts only a buffer holding exactly one whole copy; the entry limit does not shrink it.
    if (!InWindow() || bytes.size() != std::size_t{sectorsPerFat} * kSectorSize) return false;
    table = std::move(bytes);
    return true;
}

// highest is the type's largest cluster number. Values above it are end or other marks and link
// nowhere.
bool CFATTable::EntriesAndChainsAreSound(std::uint32_t highest) const {
    const std::uint32_t n = entryCount;
    // Entry test: no entry 1, none pointing at itself, none past the table below the marks.
    for (std::uint32_t c = 2; c < n; ++c) {
        if (c % kEntriesPerPoll == 0 && Cancelled()) return false;
        const std::uint32_t v = RawEntry(c);
        // E.g. FAT16 with n = 51200: a value of 60000 names a cluster outside the table and fails,
        // while 0xFFF8 is above highest and passes.
        if (v == 1 || v == c || (v >= n && v < highest + 1)) return false;
    }
    // Chain test: every cluster has at most one predecessor, no chain loops, and no chain is as
    // long as the volume. Each cluster is walked once: a walk that reaches a cluster an
    // earlier walk finished takes that walk's remaining length instead of walking it again.
    constexpr std::uint32_t kInWalk = std::numeric_limits<std::uint32_t>::max();
    // Each link is looked at once (a walk stops at a cluster an earlier walk finished), so a
    // second link into a cluster is a cross-link: one bit per cluster says it has one.
    std::vector<bool> hasPredecessor(n, false);
    std::vector<std::uint32_t> length(n, 0);  // 0: not walked; else 1 + steps to the chain's end
    // True for a link to a cluster inside both the table and the type's range; any other value
    // ends a chain.
    const auto names = [&](std::uint32_t v) { return v >= 2 && v <= highest && v < n; };
    for (std::uint32_t i = 2; i < n; ++i) {
        if (i % kEntriesPerPoll == 0 && Cancelled()) return false;
        // A walk starts at each cluster not yet linked to and not yet walked. It may start
        // mid-chain, in which case the chain's earlier part joins it later through the tail
        // lookup.
        if (hasPredecessor[i] || length[i] != 0) continue;
        std::uint64_t steps = 0;
        std::uint64_t tail = 0;
        // The start is marked as part of this walk so that a loop back to it is caught.
        length[i] = kInWalk;
        for (std::uint32_t cur = i;;) {
            const std::uint32_t v = RawEntry(cur);
            if (!names(v)) break;
            if (hasPredecessor[v]) return false;  // two chains join: a cross-link
            hasPredecessor[v] = true;
            if (length[v] == kInWalk) return false;  // back to a cluster of this walk: a loop
            if (++steps % kEntriesPerPoll == 0 && Cancelled()) return false;
            if (length[v] != 0) {
                // length[v] counts v itself, so the links past v number length[v] - 1. E.g. i -> a
                // -> b, with b finished earlier at length 1, gives steps 2, tail 0, total 2.
                tail = length[v] - 1;
                break;
            }
            length[v] = kInWalk;
            cur = v;
        }
        const std::uint64_t total = steps + tail;
        // A chain of n - 2 links or more is rejected. E.g. n = 10 leaves clusters 2..9, so 8 links
        // fail.
        if (n >= 2 && total >= std::uint64_t{n} - 2) return false;
        std::uint64_t remaining = total;
        // Writes remaining + 1 along the path just walked, counting down, and stops at the first
        // cluster an earlier walk finished. In the example, i gets 3 and a gets 2, then b stays at
        // 1.
        for (std::uint32_t c = i; c < n && length[c] == kInWalk;) {
            length[c] = static_cast<std::uint32_t>(remaining + 1);  // below n
            // Keeps remaining from wrapping below zero.
            if (remaining > 0) --remaining;
            c = RawEntry(c);
            if (!names(c)) break;
        }
    }
    return true;
}

CFAT12Table::CFAT12Table(IStorageDev* device, std::uint64_t firstSector, std::uint32_t sectorsPerFat)
    // Entry count: sectors x 512 / 1.5, truncated (held as 32 bits: the window keeps it small).
    : CFATTable(device, firstSector, sectorsPerFat,
                static_cast<std::uint32_t>(std::uint64_t{sectorsPerFat} * 1024 / 3)) {}

// Entries are 12 bits, packed two to 3 bytes. Entry c is read as a little-endian 16-bit word at
// byte c x 3 / 2, keeping the low 12 bits for an even c and the high 12 bits for an odd c. E.g.
// cluster 3 reads bytes 4 and 5, shifted right by 4.
std::uint32_t CFAT12Table::RawEntry(std::uint32_t cluster) const {
    if (cluster >= entryCount) return 0;
    const fat::Bytes t = Table();
    const std::uint64_t off = std::uint64_t{cluster} * 3 / 2;
    // Both bytes must lie in the table; otherwise the entry reads as 0.
    if (off >= t.size() || t.size() - off < 2) return 0;
    const auto at = static_cast<std::size_t>(off);
    const std::uint32_t word = t[at] | (std::uint32_t{t[at + 1]} << 8);
    return (cluster & 1) != 0 ? word >> 4 : word & 0x0FFF;
}

// An all-ones entry gets its own code, 0xFF8..0xFFE become kEndOfChain, and 0xFF7 and below pass
// through unchanged.
std::uint32_t CFAT12Table::GetNextCluster(std::uint32_t cluster) const {
    const std::uint32_t v = RawEntry(cluster);
    if (v == 0x0FFF) return fat::kAllOnes;
    if (v >= 0x0FF8) return fat::kEndOfChain;
    return v;
}

bool CFAT12Table::Validate() const {
    const fat::Bytes t = Table();
    // Checks only the three opening bytes: a value of at least 0xF0, then two 0xFF. FAT12 copies
    // get no entry or chain test.
    return t.size() >= 3 && t[0] >= 0xF0 && t[1] == 0xFF && t[2] == 0xFF;
}

CFAT16Table::CFAT16Table(IStorageDev* device, std::uint64_t firstSector, std::uint32_t sectorsPerFat)
    : CFATTable(device, firstSector, sectorsPerFat, sectorsPerFat * 256) {}

std::uint32_t CFAT16Table::RawEntry(std::uint32_t cluster) const {
    // Clusters past the limited entry count read as 0.
    if (cluster >= entryCount) return 0;
    support::LeReader r(Table());
    return r.U16(std::size_t{cluster} * 2);
}

std::uint32_t CFAT16Table::GetNextCluster(std::uint32_t cluster) const {
    const std::uint32_t v = RawEntry(cluster);
    // Same mapping as FAT12, widened: 0xFFFF becomes kAllOnes and 0xFFF8..0xFFFE become
    // kEndOfChain.
    if (v == 0xFFFF) return fat::kAllOnes;
    if (v >= 0xFFF8) return fat::kEndOfChain;
    return v;
}

bool CFAT16Table::Validate() const {
    support::LeReader r(Table());
    // Entries 0 and 1, read together, must be 0xFFF8 and 0xFFFF.
    const bool start = r.U32(0) == 0xFFFFFFF8;
    return r.Ok() && start && EntriesAndChainsAreSound(0xFFF6);
}

CFAT32Table::CFAT32Table(IStorageDev* device, std::uint64_t firstSector, std::uint32_t sectorsPerFat)
    : CFATTable(device, firstSector, sectorsPerFat, sectorsPerFat * 128) {}

std::uint32_t CFAT32Table::RawEntry(std::uint32_t cluster) const {
    if (cluster >= entryCount) return 0;
    support::LeReader r(Table());
    return r.U32(std::size_t{cluster} * 4);
}

// Returns the raw 32 bits, with the top four bits not masked and end marks not mapped. Callers
// test for 0x0FFFFFF7 and above themselves.
std::uint32_t CFAT32Table::GetNextCluster(std::uint32_t cluster) const { return RawEntry(cluster); }

bool CFAT32Table::Validate() const {
    support::LeReader r(Table());
    const std::uint32_t first = r.U32(0);
    const std::uint32_t second = r.U32(4);
    // Same opening pattern as the FAT32 test in IsFATStartSector.
    const bool start = (first & 0x0FFFFFFF) == 0x0FFFFFF8 && (second & 0x0FFFFFF8) == 0x0FFFFFF8;
    return r.Ok() && start && EntriesAndChainsAreSound(0x0FFFFFF6);
}

// The first copy, when loaded, answers every lookup, and the second is consulted only without it.
// With neither the answer is 0, which ends a chain in BuildClusterRunList.
std::uint32_t CTwoFATTable::GetNextCluster(std::uint32_t cluster) const {
    if (first) return first->GetNextCluster(cluster);
    if (second) return second->GetNextCluster(cluster);
    return 0;
}

// Builds the table for the type, limits it, attaches the callback, then loads and validates it.
// Returns null for an unknown type, a failed or cancelled load, or a copy that fails validation.
std::unique_ptr<CFATTable> CreateFATTable(IStorageDev* device, std::int32_t type, std::uint64_t firstSector,
                                          std::uint32_t sectorsPerFat, std::uint64_t maxEntries,
                                          IDIRBuildCallback* progress) {
    std::unique_ptr<CFATTable> table;
    switch (type) {
    case kFsFat12: table = std::make_unique<CFAT12Table>(device, firstSector, sectorsPerFat); break;
    case kFsFat16: table = std::make_unique<CFAT16Table>(device, firstSector, sectorsPerFat); break;
    case kFsFat32: table = std::make_unique<CFAT32Table>(device, firstSector, sectorsPerFat); break;
    default: return nullptr;
    }
    // Must come before LoadFromDevice, which reads only what entryCount needs.
    table->LimitEntries(maxEntries);
    table->SetProgress(progress);
    if (!table->LoadFromDevice() || !table->Validate()) return nullptr;
    return table;
}

std::unique_ptr<CTwoFATTable> CreateTwoFATTable(IStorageDev* device, std::uint64_t firstFatSector,
                                                std::int32_t type, std::uint32_t sectorsPerFat,
                                                bool useFirst, bool useSecond, std::uint64_t maxEntries,
                                                IDIRBuildCallback* progress) {
    std::unique_ptr<CFATTable> first;
    std::unique_ptr<CFATTable> second;
    if (useFirst) first = CreateFATTable(device, type, firstFatSector, sectorsPerFat, maxEntries, progress);
    // The copy right after the first is loaded only if asked for and the first was not asked for
    // or failed.
    if (useSecond && !first) {
        second = CreateFATTable(device, type, firstFatSector + sectorsPerFat, sectorsPerFat, maxEntries, progress);
    }
    // Always returns a pair, possibly holding neither copy.
    return std::make_unique<CTwoFATTable>(std::move(first), std::move(second));
}

// ---- Extents -------------------------------------------------------------------------------

namespace fat {

// Merges a run that starts exactly where the last one ends, e.g. (10, 3) then (13, 2) becomes (10,
// 5). Runs with a negative start never merge.
void ExtentBuilder::Add(std::int64_t start, std::uint64_t length) {
    if (!runs.empty()) {
        DataRun& last = runs.back();
        if (last.start >= 0 && start >= 0 &&
            static_cast<std::uint64_t>(last.start) + last.length == static_cast<std::uint64_t>(start)) {
            last.length += length;
            return;
        }
    }
    runs.push_back({start, length});
}

// Moves the runs, in order, into a new list and empties the builder for reuse.
std::unique_ptr<CFATDataRunList> ExtentBuilder::Take() {
    auto list = std::make_unique<CFATDataRunList>();
    for (const DataRun& r : runs) list->Append(r);
    runs.clear();
    return list;
}

namespace {

// The partition's cluster count, as a bound for walks (at least 1).
std::uint64_t ClusterBound(const ClusterRunContext& c) {
    // E.g. 1000 sectors at 8 per cluster give 126; a zero cluster size gives 1.
    return c.sectorsPerCluster == 0 ? 1 : c.totalSectors / c.sectorsPerCluster + 1;
}

// (start + length) x sectors per cluster lies past the partition.
bool EndsPastPartition(const ClusterRunContext& c, std::uint64_t start, std::uint64_t length) {
    const std::uint64_t end = start + length;  // start < 2^32, length bounded by the size
    // E.g. 1000 sectors at 8 per cluster: start 120 with length 6 ends at 126, and 126 x 8 = 1008
    // lies past the partition.
    return end > c.totalSectors || end * c.sectorsPerCluster > c.totalSectors;
}

// Sets one bit per cluster index of each run. Runs with a negative start and indices past the
// bitmap are skipped, and with no bitmap nothing happens.
void MarkClusters(const ClusterRunContext& c, const std::vector<DataRun>& runs) {
    if (c.clusterUse == nullptr) return;
    std::vector<bool>& bits = *c.clusterUse;
    for (const DataRun& r : runs) {
        if (r.start < 0) continue;
        const auto first = static_cast<std::uint64_t>(r.start);
        for (std::uint64_t k = 0; k < r.length && first + k < bits.size(); ++k) {
            bits[static_cast<std::size_t>(first + k)] = true;
        }
    }
}

}  // namespace

// Takes clusters one after another from firstCluster, ignoring links, until size bytes are covered
// or the partition ends, skipping any whose entry reads kAllOnes. E.g. 10000 bytes at 4096 bytes a
// cluster take 3 clusters, which become one run when none is skipped. Returns null when no cluster
// is taken, as for size 0. Nothing is marked in the cluster bitmap.
std::unique_ptr<CFATDataRunList> CollectContiguousClusters(const ClusterRunContext& c, std::uint32_t firstCluster,
                                                           std::uint64_t size) {
    ExtentBuilder runs;
    std::uint64_t collected = 0;
    const std::uint64_t clusterBytes = std::uint64_t{c.sectorsPerCluster} * kSectorSize;
    for (std::uint64_t cluster = firstCluster; cluster <= 0xFFFFFFFF; ++cluster) {
        if (collected >= size) break;
        // Formed in 64 bits: a first cluster of 0 or 1 lies past any partition.
        const std::uint64_t index = (cluster - 2) & 0xFFFFFFFF;
        // Stops at the first cluster whose start lies at or past the partition's end.
        if (index * c.sectorsPerCluster >= c.totalSectors) break;
        // Without a table, no cluster is skipped.
        const std::uint32_t next = c.fat ? c.fat->GetNextCluster(static_cast<std::uint32_t>(cluster)) : 0;
        if (next == kAllOnes) continue;
        runs.Add(static_cast<std::int64_t>(index), 1);
        collected += clusterBytes;
    }
    if (runs.Empty()) return nullptr;
    return runs.Take();
}

// Follows the chain from firstCluster, flushing a run whenever the next cluster is not the one
// right after. It stops when the runs cover size bytes or the chain ends, and sizes the last run
// from the bytes still missing, not from the chain. E.g. one 512-byte sector a cluster, size 1500,
// chain 5 -> 6 -> 9 -> end: runs (3, 2), then (7, 1) for the 476 bytes left. Returns null when any
// run ends past the partition.
std::unique_ptr<CFATDataRunList> BuildClusterRunList(const ClusterRunContext& c, std::uint32_t firstCluster,
                                                     std::uint64_t size, bool deleted) {
    // Deleted entries with a table are read as consecutive clusters; their links are not followed.
    if (deleted && c.fat != nullptr) return CollectContiguousClusters(c, firstCluster, size);
    // Returns null before clusterBytes could be 0 and divide by zero.
    if (c.sectorsPerCluster == 0) return nullptr;
    const std::uint64_t clusterBytes = std::uint64_t{c.sectorsPerCluster} * kSectorSize;
    ExtentBuilder runs;
    std::uint64_t start = std::uint32_t(firstCluster - 2);  // 0 and 1 wrap past the partition
    std::uint64_t length = 1;
    std::uint64_t accumulated = 0;
    std::uint32_t current = firstCluster;
    // A chain cannot have more clusters than the partition: a looping chain is cut there.
    const std::uint64_t maxSteps = ClusterBound(c);
    for (std::uint64_t step = 0;; ++step) {
        // Without a table, or for a deleted entry, next is 0, so the result is a single run sized
        // from size.
        std::uint32_t next = (!deleted && c.fat != nullptr) ? c.fat->GetNextCluster(current) : 0;
        // The walk is forced to end once it is as long as the partition's cluster count.
        if (step >= maxSteps) next = 0;
        // 0, 1 and anything above 0x0FFFFFF7 end the chain.
        if (next < 2 || next > 0x0FFFFFF7) {
            const std::uint64_t remaining = size > accumulated ? size - accumulated : 0;
            // Rounded up to whole clusters, e.g. 476 bytes at 512 bytes a cluster give 1.
            length = remaining / clusterBytes + (remaining % clusterBytes != 0 ? 1 : 0);
            if (EndsPastPartition(c, start, length)) return nullptr;
            runs.Add(static_cast<std::int64_t>(start), length);
            break;
        }
        if (next == current + 1) {
            ++length;
        } else {
            if (EndsPastPartition(c, start, length)) return nullptr;
            runs.Add(static_cast<std::int64_t>(start), length);
            accumulated += length * clusterBytes;
            // Stops as soon as the flushed runs cover size, even if the chain goes on.
            if (accumulated >= size) break;
            start = next - 2;
            length = 1;
        }
        current = next;
    }
    // Only clusters of a followed chain are marked; the consecutive-cluster path returns earlier.
    MarkClusters(c, runs.Runs());
    return runs.Take();
}

// ---- Directory entries ---------------------------------------------------------------------

namespace {

bool DateIsValid(std::uint16_t d) {
    if (d == 0) return true;
    const unsigned month = (d >> 5) & 0x0Fu;
    return month >= 1 && month <= 12 && (d & 0x1F) != 0;
}

// Zero means no time. Otherwise the hour in bits 11..15 must be below 24, the minutes in bits
// 5..10 below 60 and the two-second units in bits 0..4 below 30.
bool TimeIsValid(std::uint16_t t) {
    if (t == 0) return true;
    return (t >> 11) < 24 && ((t >> 5) & 0x3Fu) < 60 && (t & 0x1Fu) < 30;
}

bool IsNameByteValid(std::uint8_t b) {
    // Bytes 0..25 and 0xFF are rejected, along with the listed punctuation. The end is moved back
    // by one so the string's closing null is not searched.
    if (b <= 25 || b == 0xFF) return false;
    static constexpr char kForbidden[] = "\"*/:<>?\\|";
    return std::find(std::begin(kForbidden), std::end(kForbidden) - 1, static_cast<char>(b)) ==
           std::end(kForbidden) - 1;
}

// Exact 11-byte compare with no case folding; the caller must check that e holds 11 bytes.
bool NameFieldIs(Bytes e, const char* name11) {
    for (std::size_t i = 0; i < 11; ++i) {
        if (e[i] != static_cast<std::uint8_t>(name11[i])) return false;
    }
    return true;
}

}  // namespace

// The high word goes above the low word, e.g. high 0x0001 and low 0x0002 give 0x00010002.
std::uint32_t EntryFirstCluster(Bytes e) {
    support::LeReader r(e);
    return (std::uint32_t{r.U16(entry::kClusterHigh)} << 16) | r.U16(entry::kClusterLow);
}

bool IsValidEntry(Bytes e, bool strict, bool checkDates, bool checkTimes) {
    if (e.size() < entry::kSize) return false;
    const std::uint8_t attributes = e[entry::kAttributes];
    // Long-name entries pass with no further check.
    if (attributes == entry::kAttrLongName) return true;
    support::LeReader r(e);
    if (strict) {
        const std::uint32_t size = r.U32(entry::kFileSize);
        if ((attributes & entry::kAttrDirectory) == 0) {
            // A file's size and first cluster must both be zero or both nonzero. A directory with
            // a nonzero size fails if its high cluster word is set.
            if ((size == 0) != (EntryFirstCluster(e) == 0)) return false;
        } else if (size != 0 && r.U16(entry::kClusterHigh) != 0) {
            return false;
        }
    }
    if (checkDates && !(DateIsValid(r.U16(entry::kCreationDate)) && DateIsValid(r.U16(entry::kWriteDate)) &&
                        DateIsValid(r.U16(entry::kAccessDate)))) {
        return false;
    }
    if (checkTimes && !(TimeIsValid(r.U16(entry::kCreationTime)) && TimeIsValid(r.U16(entry::kWriteTime)))) {
        return false;
    }
    // The reserved-bit test applies to labels too, but labels return before the name checks.
    if ((attributes & entry::kAttrReservedBit) != 0) return false;
    if (attributes == entry::kAttrVolumeLabel) return true;
    if (e[0] == ' ') return false;
    for (std::size_t i = 0; i < 11; ++i) {
        if (!IsNameByteValid(e[i])) return false;
    }
    return true;
}

// The date and time checks are taken from the global scan options.
bool IsValidEntry(Bytes e, bool strict) {
    const ScanOptions& o = GetScanOptions();
    return IsValidEntry(e, strict, o.checkFatDates != 0, o.checkFatTimes != 0);
}

bool IsDotEntry(Bytes e) {
    // The name "." padded to 11 bytes with spaces, with the directory bit set.
    return e.size() >= entry::kSize && NameFieldIs(e, ".          ") &&
           (e[entry::kAttributes] & entry::kAttrDirectory) != 0;
}

bool IsDotDotEntry(Bytes e) {
    return e.size() >= entry::kSize && NameFieldIs(e, "..         ") &&
           (e[entry::kAttributes] & entry::kAttrDirectory) != 0;
}

}  // namespace fat

// ---- Volume label --------------------------------------------------------------------------

int CFATVolumeLabelReader::ScanPiece(fat::Bytes piece, std::u16string& label) const {
    // Returns -1 at the first invalid entry, 1 (with label set) at the first live volume-label
    // entry, and 0 when the piece holds neither. An entry starting with byte 0 and ordinary
    // attributes fails the name check and so ends the search with -1.
    for (std::size_t off = 0; support::InBounds(piece.size(), off, fat::entry::kSize); off += fat::entry::kSize) {
        const fat::Bytes e = piece.subspan(off, fat::entry::kSize);
        if (!fat::IsValidEntry(e, false)) return -1;
        // Deleted label entries are passed over.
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
    // Only a sector that classifies as a FAT type, and a reader with a device, go on.
    if (boot.FatType() > kFsFat32 || device == nullptr) return false;
    const fat::FatGeometry g = fat::GeometryOf(boot, volumeStart);
    const std::uint32_t spc = g.sectorsPerCluster;
    // One cluster's worth of device sectors, the unit of every read below.
    std::vector<std::uint8_t> piece(std::size_t{spc} * kSectorSize);
    if (g.fatType != kFsFat32) {
        if (g.rootDirectorySectors == 0) return false;
        // The fixed root area is read a cluster at a time, rounding up: 32 root sectors at 8
        // sectors a cluster give 4 reads.
        const std::uint32_t pieces = (g.rootDirectorySectors - 1) / spc + 1;
        for (std::uint32_t i = 0; i < pieces; ++i) {
            if (!device->ReadSectors(piece.data(), g.rootDirectoryStart + std::uint64_t{i} * spc, spc)) return false;
            const int found = ScanPiece(piece, label);
            // A verdict, found or invalid, ends the search; only 0 moves on to the next piece.
            if (found != 0) return found > 0;
        }
        return false;
    }
    // A folder holds at most 65536 entries (2 MiB): a longer or looping chain is cut there.
    const std::uint64_t maxClusters = std::max<std::uint64_t>(1, (65536u * 32u) / piece.size());
    std::vector<std::uint8_t> fatPiece(piece.size());
    // Each FAT piece is spc sectors of 4-byte entries, 128 to a 512-byte sector.
    const std::uint64_t entriesPerPiece = std::uint64_t{spc} * 128;
    // The maximum value marks no piece as loaded, so the first cluster always loads its FAT piece.
    std::uint64_t loadedPiece = std::numeric_limits<std::uint64_t>::max();
    std::uint32_t cluster = g.rootCluster;
    // Cluster numbers outside 2..0x0FFFFFEF end the chain.
    for (std::uint64_t n = 0; n < maxClusters && cluster >= 2 && cluster <= 0x0FFFFFEF; ++n) {
        if (!device->ReadSectors(piece.data(), g.ClusterToSector(cluster), spc)) return false;
        const int found = ScanPiece(piece, label);
        if (found != 0) return found > 0;
        // Piece k holds entries from k x entriesPerPiece on. E.g. at 1024 entries a piece, cluster
        // 2500 lies in piece 2 at byte (2500 % 1024) x 4 = 1808. A piece is reread only when the
        // chain moves into another one.
        const std::uint64_t k = cluster / entriesPerPiece;
        if (k != loadedPiece) {
            if (!device->ReadSectors(fatPiece.data(), g.firstFat + k * spc, spc)) return false;
            loadedPiece = k;
        }
        support::LeReader r(fatPiece);
        // The raw 32 bits become the next cluster with the top four bits kept, so the loop bound
        // decides whether the walk continues.
        cluster = r.U32(static_cast<std::size_t>(cluster % entriesPerPiece) * 4);
    }
    return false;
}
