/*
 * Loads one FAT copy from a device into memory, decodes its entries for FAT12 (packed 12-bit),
 * FAT16 and FAT32, and checks that the copy is plausible before it is used. CreateFATTable builds
 * the type's table, lowers its entry count, attaches the progress callback, then loads and
 * validates, giving null on any failure. CreateTwoFATTable tries the first copy and falls back to
 * the copy right after it only when the first is missing. For FAT16 and FAT32, validation checks
 * entry values, then checks in three passes that the links form separate, loop-free chains shorter
 * than the volume, polling the callback for a cancel. GetNextCluster maps FAT12/16 end marks to
 * shared codes, while FAT32 returns the raw entry.
 */
#include "fat/fat_table.h"

#include <algorithm>

#include "model/file_node.h"
#include "support/byte_reader.h"

namespace {

// Entries (and chain steps) between two polls of the cancel; sectors per piece of a FAT read.
constexpr std::uint32_t kEntriesPerPoll = 1U << 20;
constexpr std::uint32_t kSectorsPerPiece = 2048;

}  // namespace

// Accepts the first 8 bytes when they match the opening entries of a FAT12, FAT16 or FAT32 copy.
// The FAT12 test needs only byte 0's high nibble set and bytes 1 and 2 at 0xFF, so the FAT16
// pattern passes it too.
bool IsFATStartSector(fat::Bytes sector) {
    if (sector.size() < 8) return false;
    support::LeReader r(sector);
    const std::uint32_t first = r.U32(0);
    const std::uint32_t second = r.U32(4);
    const bool fat32 = (first & 0x0FFFFFFF) == 0x0FFFFFF8 && (second & 0x0FFFFFF8) == 0x0FFFFFF8;
    const bool fat16 = first == 0xFFFFFFF8;
    const bool fat12 = (first & 0x00FFFFF0) == 0x00FFFFF0;
    return fat32 || fat16 || fat12;
}

bool CFATTable::Cancelled() const { return progress != nullptr && progress->Poll() == kCancelled; }

// Only ever lowers the count. It must come before LoadFromDevice, which reads only the sectors
// entryCount needs.
void CFATTable::LimitEntries(std::uint64_t entries) {
    // Held as 32 bits: at most the count the sectors give.
    entryCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(entryCount, entries));
}

// Reads at least one sector and at most the whole copy, in pieces with a cancel poll before each.
// The old table is kept on any failed read or cancel.
bool CFATTable::LoadFromDevice() {
    if (!InWindow() || device == nullptr) return false;
    const std::uint64_t needed = (EntryBytes(entryCount) + kSectorSize - 1) / kSectorSize;
    const std::uint64_t sectors = std::clamp<std::uint64_t>(needed, 1, sectorsPerFat);
    const std::uint64_t deviceSectors = device->GetSectorCount();
    // The subtraction runs only once firstSector is known to lie within the device, so it cannot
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
    // Takes exactly one whole copy; the entry limit does not apply.
    if (!InWindow() || bytes.size() != std::size_t{sectorsPerFat} * kSectorSize) return false;
    table = std::move(bytes);
    return true;
}

// highest is the type's largest cluster number. Values above it are marks and link nowhere.
bool CFATTable::EntriesAndChainsAreSound(std::uint32_t highest) const {
    const std::uint32_t n = entryCount;
    // Entry test: no entry 1, none pointing at itself, none past the table below the marks.
    for (std::uint32_t c = 2; c < n; ++c) {
        if (c % kEntriesPerPoll == 0 && Cancelled()) return false;
        const std::uint32_t v = RawEntry(c);
        // E.g. FAT16 with n = 51200: 60000 names a cluster past the table and fails, while 0xFFF8
        // passes.
        if (v == 1 || v == c || (v >= n && v < highest + 1)) return false;
    }
    // Chain test: every cluster has at most one predecessor (a second link into a cluster is a
    // cross-link), no chain loops, and no chain is as long as the volume. With one predecessor
    // at most, the links form separate chains and loops: each chain is walked once from its
    // head (a cluster nothing links to), and a linked cluster no walk reached lies on a loop.
    const auto names = [&](std::uint32_t v) { return v >= 2 && v <= highest && v < n; };
    std::vector<bool> hasPredecessor(n, false);
    // First pass: a second link into any cluster fails at once, e.g. 3 -> 5 together with 7 -> 5.
    for (std::uint32_t c = 2; c < n; ++c) {
        if (c % kEntriesPerPoll == 0 && Cancelled()) return false;
        const std::uint32_t v = RawEntry(c);
        if (!names(v)) continue;
        if (hasPredecessor[v]) return false;
        hasPredecessor[v] = true;
    }
    std::vector<bool> reached(n, false);
    std::uint64_t steps = 0;  // links walked in all, for the cancel polls
    // Second pass: walks start only at heads, including free clusters, which walk zero links. With
    // one predecessor at most, a walk from a head cannot loop.
    for (std::uint32_t head = 2; head < n; ++head) {
        if (head % kEntriesPerPoll == 0 && Cancelled()) return false;
        if (hasPredecessor[head]) continue;
        std::uint64_t links = 0;
        for (std::uint32_t v = RawEntry(head); names(v); v = RawEntry(v)) {
            reached[v] = true;
            // E.g. n = 10 leaves clusters 2..9, so a chain of 8 links fails.
            if (++links >= std::uint64_t{n} - 2) return false;
            if (++steps % kEntriesPerPoll == 0 && Cancelled()) return false;
        }
    }
    // E.g. 2 -> 3 with 3 -> 2: both clusters have a predecessor, neither is a head, so no walk
    // reaches them.
    for (std::uint32_t c = 2; c < n; ++c) {
        if (hasPredecessor[c] && !reached[c]) return false;  // on a loop
    }
    return true;
}

CFAT12Table::CFAT12Table(IStorageDev* device, std::uint64_t firstSector, std::uint32_t sectorsPerFat)
    // Entry count: sectors x 512 / 1.5, truncated (held as 32 bits: the window keeps it small).
    : CFATTable(device, firstSector, sectorsPerFat,
                static_cast<std::uint32_t>(std::uint64_t{sectorsPerFat} * 1024 / 3)) {}

// Entry c is read as a little-endian 16-bit word at byte c x 3 / 2, keeping the low 12 bits for an
// even c and the high 12 for an odd c; cluster 3 reads bytes 4 and 5, shifted right by 4. Entries
// past the count or past the bytes read as 0.
std::uint32_t CFAT12Table::RawEntry(std::uint32_t cluster) const {
    if (cluster >= entryCount) return 0;
    const fat::Bytes t = Table();
    const std::uint64_t off = std::uint64_t{cluster} * 3 / 2;
    if (off >= t.size() || t.size() - off < 2) return 0;
    const auto at = static_cast<std::size_t>(off);
    const std::uint32_t word = t[at] | (std::uint32_t{t[at + 1]} << 8);
    return (cluster & 1) != 0 ? word >> 4 : word & 0x0FFF;
}

// 0xFFF gets its own code, 0xFF8..0xFFE become kEndOfChain, and lower values pass through.
std::uint32_t CFAT12Table::GetNextCluster(std::uint32_t cluster) const {
    const std::uint32_t v = RawEntry(cluster);
    if (v == 0x0FFF) return fat::kAllOnes;
    if (v >= 0x0FF8) return fat::kEndOfChain;
    return v;
}

// Checks only the three opening bytes; FAT12 copies get no entry or chain test.
bool CFAT12Table::Validate() const {
    const fat::Bytes t = Table();
    return t.size() >= 3 && t[0] >= 0xF0 && t[1] == 0xFF && t[2] == 0xFF;
}

CFAT16Table::CFAT16Table(IStorageDev* device, std::uint64_t firstSector, std::uint32_t sectorsPerFat)
    : CFATTable(device, firstSector, sectorsPerFat, sectorsPerFat * 256) {}

std::uint32_t CFAT16Table::RawEntry(std::uint32_t cluster) const {
    if (cluster >= entryCount) return 0;
    support::LeReader r(Table());
    return r.U16(std::size_t{cluster} * 2);
}

std::uint32_t CFAT16Table::GetNextCluster(std::uint32_t cluster) const {
    const std::uint32_t v = RawEntry(cluster);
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

// Raw 32 bits, with the top four bits unmasked and no mapping of end marks.
std::uint32_t CFAT32Table::GetNextCluster(std::uint32_t cluster) const { return RawEntry(cluster); }

bool CFAT32Table::Validate() const {
    support::LeReader r(Table());
    const std::uint32_t first = r.U32(0);
    const std::uint32_t second = r.U32(4);
    const bool start = (first & 0x0FFFFFFF) == 0x0FFFFFF8 && (second & 0x0FFFFFF8) == 0x0FFFFFF8;
    return r.Ok() && start && EntriesAndChainsAreSound(0x0FFFFFF6);
}

// The first copy answers whenever it loaded; the result is 0 when neither copy did.
std::uint32_t CTwoFATTable::GetNextCluster(std::uint32_t cluster) const {
    if (first) return first->GetNextCluster(cluster);
    if (second) return second->GetNextCluster(cluster);
    return 0;
}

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
    // The limit comes before the load, since the load size comes from entryCount. Null on a failed
    // or cancelled load, or on failed validation.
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
    // The copy right after the first is loaded only when asked for and the first is missing. The
    // result always exists, possibly holding neither copy.
    if (useSecond && !first) {
        second = CreateFATTable(device, type, firstFatSector + sectorsPerFat, sectorsPerFat, maxEntries, progress);
    }
    return std::make_unique<CTwoFATTable>(std::move(first), std::move(second));
}
