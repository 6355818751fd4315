/*
 * Scans a device sector by sector in ascending order and collects FAT volume candidates, keyed by
 * data-area start. Candidates come from boot sectors (the primary reading and a FAT32 backup
 * reading) and from the first sectors of folders, whose "." cluster implies a data start. Each
 * inserted candidate registers the sectors where its two FAT copies and its root folder should
 * begin. ExamineSector checks these watches as sectors arrive and drops those already passed, so
 * sectors that come out of order lose their evidence. The calls run SetDevice, BeginSearch,
 * SearchChunk repeatedly, EndSearch, CollectResults and then BuildTree for each chosen candidate,
 * which uses the folder sectors kept.
 */
#include "fat/fat_search_controller.h"

#include "storage/storage_dev_cache.h"

#include <algorithm>

#include "fat/fat_alternative_starts.h"
#include "fat/fat_boot_sector.h"
#include "fat/fat_directory_entry.h"
#include "raw/raw_type_table.h"
#include "fat/fat_table.h"
#include "fat/fat_tree.h"
#include "raw/raw_tree_builder.h"
#include "storage/devices.h"
#include "storage/fs_type.h"
#include "support/byte_reader.h"

namespace fat {

namespace {

using evidence::kFirstFatSeen;
using evidence::kFirstFatUsable;
using evidence::kSecondFatSeen;
using evidence::kSecondFatUsable;

// Each store holds at most this many items.
constexpr std::size_t kMaxItems = 500'000;
// Insert refuses any candidate past this count, whether it comes from a boot sector or is guessed.
constexpr std::size_t kMaxCandidates = 200'000;
// Marks a folder sector that does not begin a folder, as the own and parent cluster pair in
// directorySectors.
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// Cluster counts allowed for a FAT type, as the half-open range [low, high), with the size each
// cluster's FAT entry takes.
struct TypeLimits {
    std::uint64_t low;
    std::uint64_t high;
    std::uint64_t fatNibbles;  // FAT bytes per cluster x 2
};

TypeLimits LimitsOf(std::int32_t type) {
    switch (type) {
    case kFsFat12: return {1, 4085, 3};
    case kFsFat16: return {4085, 0xFFF4, 4};
    // The default case also serves any type that is not FAT12 or FAT16.
    default: return {0xFFF4, 0x0FFFFFF4, 8};
    }
}

}  // namespace

std::int64_t FatStructureScore(const CFATSearchedPartitionInfo& c) {
    const std::uint32_t f = c.evidenceFlags;
    const bool first = (f & kFirstFatSeen) != 0;
    const bool second = (f & kSecondFatSeen) != 0;
    // Each kind of evidence scores 50 when both sources were seen, 46 for one and 15 for none; for
    // example a FAT16 candidate with its boot sector and one FAT copy seen scores 46 + 50 = 96.
    const std::int64_t a = first && second ? 50 : (first || second ? 46 : 15);
    std::int64_t b = 15;
    if (c.fsType == kFsFat32) {
        const bool main = (f & evidence::kFat32Boot) != 0;
        const bool backup = (f & evidence::kFat32Backup) != 0;
        b = main && backup ? 50 : (main || backup ? 46 : 15);
    } else if ((f & (evidence::kFat12Boot | evidence::kFat16Boot)) != 0) {
        b = 50;
    }
    return a + b;
}

std::unique_ptr<CFATSearchedPartitionInfo> CandidateFromBootSector(std::span<const std::uint8_t> bytes,
                                                                std::uint64_t start, bool backup,
                                                                std::uint64_t deviceSectors) {
    const CFATBootSector boot(bytes);
    const std::int32_t type = boot.FatType();
    if (type > kFsFat32 || start >= deviceSectors) return nullptr;
    const FatGeometry g = GeometryOf(boot, start);
    if (g.sectorsPerCluster == 0 || g.numberOfFats == 0) return nullptr;
    std::uint64_t total = g.totalSectors;
    // The sector count claimed by the boot sector is clipped to what the device still holds after
    // start.
    if (total > deviceSectors - start) total = deviceSectors - start;
    // The data area must begin inside the clipped volume, which also keeps the cluster count below
    // from going negative.
    if (g.dataAreaStart >= start + total || g.dataAreaStart < start) return nullptr;
    const std::uint64_t clusters = (start + total - g.dataAreaStart) / g.sectorsPerCluster;
    const TypeLimits limits = LimitsOf(type);
    if (clusters < limits.low || clusters >= limits.high) return nullptr;
    // The FAT must hold an entry for every cluster.
    const std::uint64_t fatSectors = (limits.fatNibbles * clusters + 1023) / 1024;
    if (g.sectorsPerFat < fatSectors) return nullptr;
    // A FAT32 root cluster beyond the cluster count rejects the reading.
    if (type == kFsFat32 && clusters < g.rootCluster) return nullptr;
    auto c = std::make_unique<CFATSearchedPartitionInfo>();
    c->fsType = type;
    c->sectorsPerCluster = static_cast<std::int32_t>(g.sectorsPerCluster);
    c->firstSector = g.dataAreaStart;
    c->startSector = start;
    c->sectorCount = total;
    // The reserved count is clamped to the 16-bit field, so a larger value keeps the candidate but
    // shifts the FAT positions derived from it.
    c->reservedSectors = static_cast<std::uint16_t>(std::min<std::uint32_t>(g.reservedSectors, 0xFFFF));
    c->sectorsPerFat = g.sectorsPerFat;
    c->clusterCount = static_cast<std::uint32_t>(clusters);
    c->rootSectorsOrCluster = type == kFsFat32 ? g.rootCluster : g.rootDirectorySectors;
    // A backup reading of FAT12/16 carries no boot evidence, while a FAT32 backup is credited as
    // such.
    if (type == kFsFat12) c->evidenceFlags = backup ? 0 : evidence::kFat12Boot;
    if (type == kFsFat16) c->evidenceFlags = backup ? 0 : evidence::kFat16Boot;
    if (type == kFsFat32) c->evidenceFlags = backup ? evidence::kFat32Backup : evidence::kFat32Boot;
    return c;
}

DirectorySector ClassifyDirectorySector(std::span<const std::uint8_t> sector, const EntryChecks& checks) {
    DirectorySector out;
    // Exactly the first 512 bytes are read, as 16 entries of 32 bytes; a shorter span is kind 0.
    if (sector.size() < 512) return out;
    bool dot = false, dotdot = false, bad = false;
    std::int64_t lastLive = -1;
    for (std::size_t i = 0; i < 16; ++i) {
        const Bytes e = sector.subspan(i * entry::kSize, entry::kSize);
        if (!IsValidEntry(e, true, checks)) {
            const bool zero = std::all_of(e.begin(), e.end(), [](std::uint8_t b) { return b == 0; });
            // An all-zero entry ends the folder normally only after a counted entry or both dot
            // entries; any other invalid entry marks the sector as bad.
            if (!(zero && (out.count > 0 || (dot && dotdot)))) bad = true;
            break;
        }
        // Long-name parts are skipped without being counted.
        if (e[entry::kAttributes] == entry::kAttrLongName) continue;
        // "." is accepted only as the first entry and ".." only as the second; elsewhere they are
        // counted as ordinary entries.
        if (i == 0 && IsDotEntry(e)) {
            dot = true;
            out.ownCluster = EntryFirstCluster(e);
            continue;
        }
        if (i == 1 && IsDotDotEntry(e)) {
            dotdot = true;
            out.parentCluster = EntryFirstCluster(e);
            continue;
        }
        if (e[0] != entry::kDeletedMark) {
            const std::int64_t cluster = EntryFirstCluster(e);
            // Two live entries in a row with the same first cluster mark the sector as bad, and
            // deleted entries in between do not reset the comparison.
            if (cluster == lastLive) {
                bad = true;
                break;
            }
            lastLive = cluster;
        }
        ++out.count;
    }
    if (dot && dotdot) {
        // Both dot entries make the sector a folder start even when a later entry was bad.
        out.kind = 2;
    } else if (out.count < 2 || bad) {
        out.kind = 0;
    } else {
        out.kind = 1;
        // A sector in mid-folder has no dot entries, so any cluster read from one is cleared.
        out.ownCluster = out.parentCluster = 0;
    }
    return out;
}

std::unique_ptr<CFATSearchedPartitionInfo> GuessFatLayout(std::uint64_t d, std::uint32_t k, std::uint64_t deviceSectors) {
    if (k == 0 || d >= deviceSectors) return nullptr;
    std::int32_t type = kFsUnknown;
    std::uint64_t clusters = 0, fatSize = 0;
    for (const std::int32_t t : {kFsFat32, kFsFat16, kFsFat12}) {
        const TypeLimits l = LimitsOf(t);
        // Recomputed for each type, since an earlier type that was tried may have shrunk it.
        clusters = (deviceSectors - d) / k;
        if (clusters < l.low || clusters >= l.high) continue;
        fatSize = (l.fatNibbles * clusters + 1023) / 1024;
        // Both FATs and their overhead must fit in the d sectors before the data, so each FAT gets
        // at most d / 2 sectors.
        if (d / 2 < fatSize) {
            // The FATs must fit before the data: as many clusters as d / 2 sectors of FAT hold.
            clusters = (d / 2) * 1024 / l.fatNibbles;
            // When even the shrunk count misses this type's range, the next smaller type is tried.
            if (clusters < l.low || clusters >= l.high) continue;
            fatSize = (l.fatNibbles * clusters + 1023) / 1024;
        }
        type = t;
        break;
    }
    if (type == kFsUnknown || d < 2 * fatSize + 1) return nullptr;
    // One reserved sector and two FATs lie right before the data. Example: d = 1000, k = 8 and
    // 100000 device sectors give FAT16 with 12375 clusters and 49-sector FATs, so start = 901,
    // then 869 after 32 root sectors; 869 + 99131 sectors ends at the device's end.
    std::uint64_t start = d - 2 * fatSize - 1;
    std::uint32_t rootSectors = 0;
    if (type != kFsFat32) {
        // The root folder is limited by how much room is left before the FATs.
        rootSectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(start, 32));
        start -= rootSectors;
    }
    auto c = std::make_unique<CFATSearchedPartitionInfo>();
    c->fsType = type;
    c->sectorsPerCluster = static_cast<std::int32_t>(k);
    c->firstSector = d;
    c->startSector = start;
    c->sectorCount = k * clusters + rootSectors + 1 + 2 * fatSize;
    c->reservedSectors = 1;
    c->sectorsPerFat = static_cast<std::uint32_t>(fatSize);
    c->clusterCount = static_cast<std::uint32_t>(clusters);
    c->rootSectorsOrCluster = type == kFsFat32 ? 2 : rootSectors;
    // A guessed layout is credited only with the folder that implied it.
    c->evidenceFlags = evidence::kDotEntry;
    return c;
}

}  // namespace fat

using namespace fat;

CFATSearchController::CFATSearchController() = default;

// Nonzero option values turn the matching flags on.
CFATSearchController::CFATSearchController(const ScanOptions& options)
    : useBootSectors(options.useBootSectors != 0),
      useFirstFat(options.useFirstFat != 0),
      useSecondFat(options.useSecondFat != 0),
      checks(fat::EntryChecksOf(options)) {}
CFATSearchController::~CFATSearchController() = default;

void CFATSearchController::SetDevice(IStorageDev* value) {
    device = value;
    // Without a device there are no sectors, so every candidate check against deviceSectors fails.
    deviceSectors = device != nullptr ? device->GetSectorCount() : 0;
}

void CFATSearchController::BeginSearch() {
    // BeginSearch must run before SearchChunk, which reads no more sectors than this buffer holds;
    // a chunk size of 0 still gives one sector.
    buffer.assign(static_cast<std::size_t>(std::max<std::uint32_t>(chunkSectors, 1)) * kSectorSize, 0);
}

CFATSearchedPartitionInfo* CFATSearchController::Insert(std::unique_ptr<CFATSearchedPartitionInfo> c) {
    // A null or refused candidate is dropped here, and the caller gets null.
    if (!c || candidates.size() >= kMaxCandidates) return nullptr;
    CFATSearchedPartitionInfo* raw = c.get();
    // The candidate is owned by candidates from here on; fatStarts keeps raw pointers into it
    // until CollectResults clears both.
    candidates.emplace(c->firstSector, std::move(c));
    // The two FAT starts are registered together or not at all, so both copies are always checked
    // together.
    if (fatStarts.size() + 2 <= 2 * kMaxItems) {
        const std::uint64_t first = raw->startSector + raw->reservedSectors;
        fatStarts.emplace(first, raw);
        fatStarts.emplace(first + raw->sectorsPerFat, raw);
    }
    // The label lies among the entries of the root folder's first sector (FAT12/16) or first
    // cluster (FAT32).
    const std::uint64_t fats = std::uint64_t{raw->sectorsPerFat} * 2;
    // FAT12/16 roots begin right after two FATs, and their label is looked for only in that first
    // sector.
    std::uint64_t labelFirst = raw->startSector + raw->reservedSectors + fats;
    std::uint64_t labelEnd = labelFirst + 1;
    if (raw->fsType == kFsFat32) {
        const std::uint64_t spc = static_cast<std::uint64_t>(raw->sectorsPerCluster);
        // Cluster 2 is the first one at the data start, so the root cluster's sector is
        // firstSector + (root - 2) x sectors per cluster.
        labelFirst = raw->firstSector + (std::uint64_t{raw->rootSectorsOrCluster} - 2) * spc;
        labelEnd = labelFirst + spc;
    }
    if (labelWatch.size() < kMaxItems) labelWatch.emplace(labelFirst, labelEnd);
    return raw;
}

bool CFATSearchController::BootSectorFound(std::uint64_t s, std::span<const std::uint8_t> bytes) {
    if (!useBootSectors) return false;
    const CFATBootSector boot(bytes);
    if (boot.FatType() > kFsFat32) return false;
    CFATSearchedPartitionInfo* primary = Insert(CandidateFromBootSector(bytes, s, false, deviceSectors));
    bool backupTaken = false;
    // The backup offset is counted in volume sectors, so it is scaled to device sectors.
    const std::uint64_t backupOffset = std::uint64_t{boot::kBackupSector} * boot.DeviceSectorsPerSector();
    // A FAT32 sector is also read as the backup of a volume that begins backupOffset sectors
    // earlier.
    if (boot.FatType() == kFsFat32 && s >= backupOffset) {
        if (auto d = CandidateFromBootSector(bytes, s - backupOffset, true, deviceSectors)) {
            backupTaken = true;
            const auto range = candidates.equal_range(d->firstSector);
            const auto same = std::find_if(range.first, range.second, [&](const auto& entry) {
                // The candidate just inserted from the same bytes is left out, so the backup can
                // only confirm an earlier volume with the same data start and cluster size.
                return entry.second->sectorsPerCluster == d->sectorsPerCluster && entry.second.get() != primary;
            });
            if (same != range.second) {
                same->second->evidenceFlags |= evidence::kFat32Backup;
            } else {
                // With no earlier match, the backup reading becomes a candidate of its own.
                Insert(std::move(d));
            }
        }
    }
    return primary != nullptr || backupTaken;
}

void CFATSearchController::MarkFatStart(std::uint64_t s, std::span<const std::uint8_t> bytes) {
    // A sector that does not look like a FAT start still has its pending watches removed below.
    const bool isStart = IsFATStartSector(bytes);
    const auto range = fatStarts.equal_range(s);
    for (auto it = range.first; isStart && it != range.second; ++it) {
        CFATSearchedPartitionInfo& c = *it->second;
        const std::uint64_t first = c.startSector + c.reservedSectors;
        // The watched sector is matched against both copies of the candidate, because one multimap
        // holds first and second starts alike.
        if (s == first) {
            c.evidenceFlags |= kFirstFatSeen | (useFirstFat ? kFirstFatUsable : 0);
        } else if (s == first + c.sectorsPerFat) {
            c.evidenceFlags |= kSecondFatSeen | (useSecondFat ? kSecondFatUsable : 0);
        }
    }
    // Every watch at or before s is removed, including those for sectors never seen, so each is
    // checked at most once.
    fatStarts.erase(fatStarts.begin(), fatStarts.upper_bound(s));
}

void CFATSearchController::ReadLabel(std::uint64_t s, std::span<const std::uint8_t> bytes) {
    support::LeReader r(bytes);
    for (std::size_t off = 0; off + 32 <= bytes.size(); off += 32) {
        const std::uint8_t lead = r.U8(off);
        // A zero first byte ends the folder, so no label past it is read.
        if (lead == 0) return;  // the end of the folder
        const std::uint8_t attributes = r.U8(off + 11);
        // Deleted entries, long-name parts and entries without the volume-label attribute are
        // skipped.
        if (lead == 0xE5 || attributes == 0x0F || (attributes & 0x08) == 0) continue;
        std::u16string label;
        for (std::size_t i = 0; i < 11; ++i) {
            const std::uint8_t ch = r.U8(off + i);
            // Control bytes become '_' and other bytes are kept as their code values.
            label.push_back(static_cast<char16_t>(ch < 0x20 ? u'_' : ch));
        }
        while (!label.empty() && label.back() == u' ')
            label.pop_back();
        // Only the first label entry in the sector is kept, under the sector number; a label made
        // only of spaces is dropped.
        if (!label.empty() && labels.size() < kMaxItems) labels.emplace(s, label);
        return;
    }
}

void CFATSearchController::CandidatesFromDirectory(std::uint64_t s, std::uint32_t own) {
    if (own < 2) return;
    const std::uint64_t index = own - 2;
    std::vector<std::uint32_t> remembered;
    for (const std::uint32_t k : {2u, 4u, 8u, 16u, 32u}) {
        // The test stops s - k x index from going below zero.
        if (index > s / k) continue;
        // Example: s = 10000 and own = 5 give index 3, so k = 2 puts the data at 9994 and k = 4 at
        // 9988.
        const std::uint64_t d = s - k * index;
        const auto range = candidates.equal_range(d);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second->sectorsPerCluster == static_cast<std::int32_t>(k)) {
                it->second->evidenceFlags |= evidence::kDotEntry;
                ++it->second->foldersMatched;
                // A match on any k ends the call with no guesses at all.
                return;
            }
        }
        remembered.push_back(k);
    }
    // Only reached when no k matched, so one guessed layout is added for each k that fit on the
    // device.
    for (const std::uint32_t k : remembered) Insert(GuessFatLayout(s - k * index, k, deviceSectors));
}

void CFATSearchController::ExamineDirectorySector(std::uint64_t s, std::span<const std::uint8_t> bytes,
                                                  SearchStatistics* statistics) {
    const DirectorySector kind = ClassifyDirectorySector(bytes, checks);
    if (kind.kind == 0) return;
    if (kind.kind == 2) {
        CandidatesFromDirectory(s, kind.ownCluster);
        // Kind 2 records its dot clusters, and the same sector is both evidence for a candidate
        // and a record for BuildTree.
        if (directorySectors.size() < kMaxItems) directorySectors.emplace(s, std::make_pair(kind.ownCluster, kind.parentCluster));
    } else if (directorySectors.size() < kMaxItems) {
        directorySectors.emplace(s, std::make_pair(kNone, kNone));
    }
    if (statistics != nullptr) statistics->directoryEntries += kind.count;
    // The files of a known type, for the check against the carved finds.
    const RawTypeTable& table = RawTypeTable::Get();
    for (std::size_t i = 0; i < 16; ++i) {
        const Bytes e = bytes.subspan(i * entry::kSize, entry::kSize);
        // The loop stops at the first entry that fails the check, like the end of a folder.
        if (!IsValidEntry(e, false, checks)) break;
        const std::uint8_t attributes = e[entry::kAttributes];
        if (attributes == entry::kAttrLongName || (attributes & (entry::kAttrDirectory | entry::kAttrVolumeLabel)) != 0) continue;
        std::u16string name;
        // Spaces end each part of the 8.3 name; a deleted entry's first byte becomes '_'. The dot
        // is always added, so a name with no extension ends in ".".
        for (std::size_t n = 0; n < 8 && e[n] != ' '; ++n) name.push_back(static_cast<char16_t>(n == 0 && e[0] == entry::kDeletedMark ? '_' : e[n]));
        name.push_back(u'.');
        for (std::size_t n = 8; n < 11 && e[n] != ' '; ++n) name.push_back(static_cast<char16_t>(e[n]));
        const RawTypeEntry* type = table.FindByName(name);
        const std::uint32_t cluster = EntryFirstCluster(e);
        if (type != nullptr && cluster >= 2 && fileEntries.size() < kMaxItems) {
            // Sectors arrive in ascending order, so fileEntries stays sorted by entry sector,
            // which the binary search in ConfirmBySignatures needs.
            fileEntries.push_back({type->code, cluster - 2, s});
        }
    }
}

void CFATSearchController::ConfirmBySignatures(CFATSearchedPartitionInfo& c) const {
    if (rawResults == nullptr) return;
    const std::uint64_t end = c.startSector + c.sectorCount;
    // Only entries stored inside this candidate's sectors are considered.
    const auto first = std::lower_bound(fileEntries.begin(), fileEntries.end(), c.startSector,
                                        [](const FileEntry& e, std::uint64_t s) { return e.sector < s; });
    for (auto it = first; it != fileEntries.end() && it->sector < end; ++it) {
        // The entry's data sector follows from this candidate's data start and cluster size, so
        // the same entry can match some candidates and not others.
        const std::uint64_t data = c.firstSector + static_cast<std::uint64_t>(c.sectorsPerCluster) * it->clusterIndex;
        if (data < c.startSector || data >= end) continue;
        const auto find = rawResults->Finds().find(data);
        // A match needs a carved find beginning at exactly that sector with the same type code.
        if (find != rawResults->Finds().end() && find->second->type == it->type) ++c.filesMatched;
    }
}

bool CFATSearchController::ExamineSector(std::uint64_t s, std::span<const std::uint8_t> bytes, SearchStatistics* statistics) {
    // Label watches of the sectors passed are dropped; one covering s is read.
    while (!labelWatch.empty() && labelWatch.begin()->first <= s) {
        const auto it = labelWatch.begin();
        if (it->second <= s) {
            labelWatch.erase(it);
            continue;
        }
        ReadLabel(s, bytes);
        break;
    }
    // The FAT and label watches are handled before the zero-byte test, because a FAT start or an
    // empty root sector may begin with zero.
    if (!fatStarts.empty() && fatStarts.begin()->first <= s) MarkFatStart(s, bytes);
    // A zero first byte can be neither a boot sector nor folder data that this code accepts.
    if (bytes[0] == 0) return false;
    if (IsBootSectorPresent(bytes) && BootSectorFound(s, bytes)) return true;
    // A FAT start sector is not classified as folder data.
    if (IsFATStartSector(bytes)) return false;
    ExamineDirectorySector(s, bytes, statistics);
    return false;
}

std::int32_t CFATSearchController::SearchChunk(std::uint64_t firstSector, std::uint64_t sectorCount,
                                               SearchStatistics& statistics) {
    if (device == nullptr || sectorCount == 0) return 1;
    // Sectors beyond the buffer are not examined in this call; the call returns 1 on every path.
    const std::uint64_t count = std::min<std::uint64_t>(sectorCount, buffer.size() / kSectorSize);
    // The block as the ring holds it: an unreadable sector is zeros and costs only itself.
    const std::span<const std::uint8_t> block = SalvagedSectors(device, firstSector, count, buffer);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::span<const std::uint8_t> sector(block.data() + i * kSectorSize, kSectorSize);
        if (ExamineSector(firstSector + i, sector, &statistics)) ++statistics.bootSectors;
    }
    return 1;
}

void CFATSearchController::EndSearch() {
    for (auto& [key, c] : candidates) {
        // The same root-folder range Insert watched is searched for the first label stored inside
        // it.
        std::uint64_t first = c->startSector + c->reservedSectors + std::uint64_t{c->sectorsPerFat} * 2;
        std::uint64_t end = first + 1;
        if (c->fsType == kFsFat32) {
            first = c->firstSector + (std::uint64_t{c->rootSectorsOrCluster} - 2) * static_cast<std::uint64_t>(c->sectorsPerCluster);
            end = first + static_cast<std::uint64_t>(c->sectorsPerCluster);
        }
        const auto hit = labels.lower_bound(first);
        if (hit != labels.end() && hit->first < end) c->volumeLabel = hit->second;
    }
    buffer.clear();
    buffer.shrink_to_fit();
    // labels and directorySectors are kept; BuildTree still reads directorySectors.
    labelWatch.clear();
}

void CFATSearchController::CollectResults(std::vector<std::unique_ptr<CSearchedPartitionInfo>>& list) {
    for (auto& [key, c] : candidates) {
        const bool boot = (c->evidenceFlags & (evidence::kAnyBoot | evidence::kFat32Backup)) != 0;
        const bool fatSeen = (c->evidenceFlags & (kFirstFatSeen | kSecondFatSeen)) != 0;
        // A candidate is kept when a folder matched it, or when it has boot evidence together with
        // a FAT copy seen.
        if (c->foldersMatched == 0 && (!boot || !fatSeen)) continue;
        c->structureScore = FatStructureScore(*c);
        // Runs while fileEntries is still filled, since it is cleared just below.
        ConfirmBySignatures(*c);
        list.push_back(std::move(c));
    }
    // The moved-out entries are removed, and fatStarts goes too because its pointers lead into
    // them.
    candidates.clear();
    fatStarts.clear();
    fileEntries.clear();
    fileEntries.shrink_to_fit();
}

CFileSystemNode* CFATSearchController::BuildTree(CSearchedPartitionInfo* partition, IStorageDev* source,
                                                 std::int32_t index, std::int32_t, std::int32_t,
                                                 IDIRBuildCallback* progress) {
    auto* c = dynamic_cast<CFATSearchedPartitionInfo*>(partition);
    if (c == nullptr || source == nullptr) return nullptr;
    const std::uint64_t sourceSectors = source->GetSectorCount();
    // A candidate starting past the source's end gives no tree.
    if (c->startSector >= sourceSectors) return nullptr;
    // The volume's sectors and those before it: positions stay those of the source.
    const std::uint64_t end = c->startSector + std::min(c->sectorCount, sourceSectors - c->startSector);
    // The window starts at sector 0 and is cut at the volume's end, so the candidate's sector
    // numbers need no offset.
    CPartitionDevice window(source, 0, end);
    FoundVolumeOptions found;
    found.index = index;
    found.checks = checks;
    found.folderNumbers = &folderNumbers;
    if (rawResults != nullptr && carving) {
        // Runs only when carved finds exist and carving is on; it adds alternative FAT32 starts
        // and a raw-files folder for free clusters.
        found.finish = [&](CFileSystemNode* root, const FatGeometry& g, const std::vector<bool>& use) {
            // Second versions of FAT32 files from carved finds with the same low 16 bits.
            AddAlternativeStarts(root, *c, *rawResults);
            const std::uint64_t clusters =
                g.sectorsPerCluster == 0 || end <= g.dataAreaStart ? 0 : (end - g.dataAreaStart) / g.sectorsPerCluster;
            // The map counts clusters of up to 128 sectors; larger ones (4 KiB volume sectors)
            // get no free-cluster pass.
            if (g.sectorsPerCluster == 0 || g.sectorsPerCluster > 128) return;
            const CClusterUseBitMap map(&use, g.dataAreaStart, static_cast<std::uint8_t>(g.sectorsPerCluster), clusters);
            RawTreeBuilder builder(rawTypes, carving);
            SetIterator it(*rawResults);
            if (CFileSystemNode* raw = builder.Build(source, it, &map, progress, false)) {
            // An empty "Raw Files" folder is left out.
            if (raw->GetFirstChild() != nullptr) {
                root->AppendChild(raw);
            } else {
                FreeTree(raw, true);
            }
        }
        };
    }
    // folderNumbers is shared by every tree this controller builds, so folder numbers continue
    // from one volume to the next.
    return BuildScannedVolumeTree(progress, *c, &window, directorySectors, found);
}
