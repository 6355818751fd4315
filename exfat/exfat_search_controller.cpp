/*
 * Finds exFAT volumes on a raw device by scanning its sectors in disk order. Each sector that
 * looks like an exFAT boot sector is read as a boot region and classified as checksum verified or
 * only consistent. That region either confirms the backup of a candidate already held or adds new
 * candidates keyed by start sector. Each candidate also registers its FAT start and root folder
 * sector in two watch maps, which later sectors of the same pass test for the FAT's opening
 * entries and a volume label. CollectResults turns the gathered evidence into scores and hands the
 * candidates out, and BuildTree mounts one to build its tree.
 */
#include "exfat/exfat_search_controller.h"

#include "storage/storage_dev_cache.h"

#include <algorithm>
#include <cstring>

#include "exfat/exfat_properties.h"
#include "exfat/exfat_scan.h"
#include "model/file_node.h"
#include "exfat/exfat_volume.h"
#include "storage/devices.h"
#include "storage/fs_type.h"
#include "support/byte_reader.h"

namespace exfat {

namespace {

// Cap on the number of candidates and on the size of each watch map.
constexpr std::size_t kMaxItems = 500'000;
constexpr std::uint64_t kLabelSectors = 8;  // the label is looked for in the root's first 4 KiB

// Only a quick filter on the 0x55 0xAA end signature and the file-system name; the fields are
// judged later by ClassifyBootRegion.
bool LooksLikeBootSector(const std::uint8_t* p) {
    return p[510] == 0x55 && p[511] == 0xAA && std::memcmp(p + boot::kFileSystemName, "EXFAT   ", 8) == 0;
}

}  // namespace

// A score out of 100: for each boot region a verified checksum outranks consistent fields, and the
// two never add up for the same region; e.g. a verified main region with its FAT seen scores 35 +
// 30 = 65.
std::int64_t ExFatEvidenceScore(std::uint32_t evidence) {
    std::int64_t score = 0;
    if ((evidence & found::kMainVerified) != 0) score += 35;
    else if ((evidence & found::kMainConsistent) != 0) score += 10;
    if ((evidence & found::kBackupVerified) != 0) score += 35;
    else if ((evidence & found::kBackupConsistent) != 0) score += 10;
    if ((evidence & found::kFatSeen) != 0) score += 30;
    return score;
}

int ClassifyBootRegion(std::span<const std::uint8_t> region) {
    // Fewer than 512 bytes cannot hold a boot sector at all.
    if (region.size() < kSectorSize) return 0;
    const auto b = ReadBootSector(region.first(kSectorSize));
    if (!b) return 0;
    const std::size_t sectorBytes = static_cast<std::size_t>(b->SectorBytes());
    // The checksum needs all 12 volume sectors; e.g. with 4096-byte sectors that is 49,152 bytes,
    // so a region cut short by the device's end can at best be consistent.
    if (region.size() >= 12 * sectorBytes) {
        const std::uint32_t sum = BootChecksum(region.first(11 * sectorBytes), sectorBytes);
        if (ChecksumSectorMatches(region.subspan(11 * sectorBytes, sectorBytes), sum)) return 2;
    }
    return IsConsistent(*b, region.first(kSectorSize)) ? 1 : 0;
}

}  // namespace exfat

using namespace exfat;

CExFATSearchController::CExFATSearchController() = default;
CExFATSearchController::~CExFATSearchController() = default;

void CExFATSearchController::SetDevice(IStorageDev* value) {
    device = value;
    // The sector count is cached here; SetDeviceSectors can override it afterwards.
    deviceSectors = device != nullptr ? device->GetSectorCount() : 0;
}

void CExFATSearchController::BeginSearch() {
    // One chunk of chunkSectors device sectors, and at least one sector even when chunkSectors was
    // never set.
    buffer.assign(static_cast<std::size_t>(std::max<std::uint32_t>(chunkSectors, 1)) * kSectorSize, 0);
}

void CExFATSearchController::Insert(std::unique_ptr<CSearchedExFatPartitionInfo> c) {
    // A null candidate, a full map or a second candidate with the same start sector is dropped, so
    // the first reading of a start sector wins.
    if (!c || candidates.size() >= kMaxItems || candidates.count(c->startSector) != 0) return;
    CSearchedExFatPartitionInfo* raw = c.get();
    candidates.emplace(c->startSector, std::move(c));
    // The watch maps hold plain pointers into candidates; they stay valid only while candidates
    // still owns those objects.
    if (fatWatch.size() < kMaxItems) fatWatch.emplace(raw->fatSector, raw);
    if (labelWatch.size() < kMaxItems) labelWatch.emplace(raw->rootSector, raw);
}

bool CExFATSearchController::BootRegionFound(std::uint64_t s, std::span<const std::uint8_t> region) {
    const int kind = ClassifyBootRegion(region);
    if (kind == 0) return false;
    const auto b = ReadBootSector(region.first(kSectorSize));
    // k is device sectors per volume sector, so a region of 12 volume sectors spans 12·k device
    // sectors; e.g. 4096-byte volume sectors give k = 8 and 96 device sectors.
    const std::uint64_t k = b->DeviceSectorsPerSector();
    const std::uint64_t regionSectors = kBootRegionSectors * k;
    support::LeReader r(region.first(kSectorSize));
    // The volume serial number, used to pair a main region with its backup.
    const std::uint32_t serial = r.U32(100);
    auto make = [&](std::uint64_t start, bool backup) -> std::unique_ptr<CSearchedExFatPartitionInfo> {
        // A start at or past the device's end, which the backup reading can produce, yields no
        // candidate.
        if (start >= deviceSectors) return nullptr;
        auto c = std::make_unique<CSearchedExFatPartitionInfo>();
        c->fsType = kFsExFat;
        c->startSector = start;
        const std::uint64_t length = b->volumeLength > UINT64_MAX / k ? UINT64_MAX : b->volumeLength * k;
        // The declared length is clamped to what is left of the device from start.
        c->sectorCount = std::min(length, deviceSectors - start);
        c->sectorsPerCluster = static_cast<std::int32_t>(b->DeviceSectorsPerCluster());
        c->firstSector = start + std::uint64_t{b->clusterHeapOffset} * k;
        c->fatSector = start + std::uint64_t{b->fatOffset} * k;
        // Cluster numbering begins at 2. Example: k = 1, heap offset 2048, root cluster 4 and 8
        // sectors per cluster give firstSector = start + 2048 and rootSector = start + 2064.
        c->rootSector = c->firstSector + (std::uint64_t{b->rootCluster} - 2) * b->DeviceSectorsPerCluster();
        c->serialNumber = serial;
        c->evidence = backup ? (kind == 2 ? found::kBackupVerified : found::kBackupConsistent)
                             : (kind == 2 ? found::kMainVerified : found::kMainConsistent);
        // A volume no longer than its two boot regions is rejected.
        if (c->sectorCount <= regionSectors * 2) return nullptr;
        return c;
    };
    // The backup region of a volume seen already.
    if (s >= regionSectors) {
        // A held candidate exactly one region length earlier with the same serial makes this its
        // backup; the candidate gains evidence and no new one is added.
        const auto it = candidates.find(s - regionSectors);
        if (it != candidates.end() && it->second->serialNumber == serial) {
            it->second->evidence |= kind == 2 ? found::kBackupVerified : found::kBackupConsistent;
            return true;
        }
    }
    // A main region has its backup right after it; without one this may be the backup of a
    // volume whose main region is gone, and both readings stay candidates.
    bool mainForSure = false;
    if (device != nullptr && s + regionSectors < deviceSectors) {
        std::vector<std::uint8_t> next(kSectorSize);
        // One device sector is enough for the boot sector test and the serial.
        if (device->ReadSectors(next.data(), s + regionSectors, 1) && LooksLikeBootSector(next.data())) {
            support::LeReader n(next);
            mainForSure = n.U32(100) == serial;
        }
    }
    // The backup reading places the volume one region earlier, with this sector's fields and
    // serial.
    if (!mainForSure && s >= regionSectors) Insert(make(s - regionSectors, true));
    Insert(make(s, false));
    return true;
}

void CExFATSearchController::WatchSector(std::uint64_t s, std::span<const std::uint8_t> bytes) {
    // fatWatch is ordered by sector and sectors arrive in ascending order, so every entry at or
    // before s is settled now: tested when it equals s, and dropped either way.
    while (!fatWatch.empty() && fatWatch.begin()->first <= s) {
        const auto it = fatWatch.begin();
        if (it->first == s) {
            support::LeReader r(bytes);
            // The FAT is confirmed only by the fixed values the format gives its first two
            // entries.
            if (r.U32(0) == 0xFFFFFFF8 && r.U32(4) == 0xFFFFFFFF) it->second->evidence |= found::kFatSeen;
        }
        fatWatch.erase(it);
    }
    for (auto it = labelWatch.begin(); it != labelWatch.end() && it->first <= s;) {
        CSearchedExFatPartitionInfo* c = it->second;
        // The label is sought only in the root's first cluster, and in at most 8 of its sectors;
        // e.g. 4 sectors per cluster limits the search to 4.
        const std::uint64_t span = std::min<std::uint64_t>(kLabelSectors, static_cast<std::uint64_t>(c->sectorsPerCluster));
        // Entries past their window, or whose candidate has a label already, are removed.
        if (s >= it->first + span || !c->label.empty()) {
            it = labelWatch.erase(it);
            continue;
        }
        support::LeReader r(bytes);
        // Each 32-byte directory entry is examined in turn; a type of 0 ends the folder's entries.
        for (std::size_t off = 0; off + 32 <= bytes.size(); off += 32) {
            const std::uint8_t type = r.U8(off);
            if (type == 0) break;
            // Only volume label entries are used.
            if (type != 0x83) continue;
            // The character count is limited to 11 UTF-16 units, the room the label entry has.
            const std::size_t count = std::min<std::size_t>(r.U8(off + 1), 11);
            std::u16string label;
            for (std::size_t n = 0; n < count; ++n)
                label.push_back(static_cast<char16_t>(r.U16(off + 2 + 2 * n)));
            c->label = label;
            break;
        }
        ++it;
    }
}

std::int32_t CExFATSearchController::SearchChunk(std::uint64_t firstSector, std::uint64_t sectorCount,
                                                 SearchStatistics& statistics) {
    if (device == nullptr || sectorCount == 0) return 1;
    // Only as many sectors as the buffer holds are scanned in one call.
    const std::uint64_t count = std::min<std::uint64_t>(sectorCount, buffer.size() / kSectorSize);
    // The block as the ring holds it: an unreadable sector is zeros and costs only itself.
    const std::span<const std::uint8_t> block = SalvagedSectors(device, firstSector, count, buffer);
    std::vector<std::uint8_t> own;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* p = block.data() + i * kSectorSize;
        const std::uint64_t s = firstSector + i;
        if (LooksLikeBootSector(p)) {
            // The region: 12 volume sectors of at most 4096 bytes.
            const std::uint64_t want = std::min<std::uint64_t>(kBootRegionSectors * 8, deviceSectors - s);
            std::span<const std::uint8_t> region(p, static_cast<std::size_t>(std::min(want, count - i) * kSectorSize));
            // A region that runs past this chunk is read on its own; if that read fails, the part
            // inside the chunk is used, and ClassifyBootRegion can still judge it consistent.
            if (want > count - i) {
                own.resize(static_cast<std::size_t>(want * kSectorSize));
                if (device->ReadSectors(own.data(), s, want)) region = own;
            }
            // Only regions that were taken count as boot sectors found.
            if (BootRegionFound(s, region)) ++statistics.bootSectors;
        }
        // Every sector of the chunk, boot sectors included, goes through the watches while any
        // watch remains.
        if (!fatWatch.empty() || !labelWatch.empty()) WatchSector(s, std::span<const std::uint8_t>(p, kSectorSize));
    }
    // The result is 1 on both return paths.
    return 1;
}

void CExFATSearchController::EndSearch() {
    // The buffer's memory is released and pending watches are dropped; the candidates stay for
    // CollectResults.
    buffer.clear();
    buffer.shrink_to_fit();
    fatWatch.clear();
    labelWatch.clear();
}

void CExFATSearchController::CollectResults(std::vector<std::unique_ptr<CSearchedPartitionInfo>>& list) {
    for (auto& [start, c] : candidates) {
        // Scores are set only at hand-over, from the evidence bits gathered during the scan.
        c->structureScore = ExFatEvidenceScore(c->evidence);
        list.push_back(std::move(c));
    }
    // The map's entries were moved out, so it is emptied.
    candidates.clear();
}

CFileSystemNode* CExFATSearchController::BuildTree(CSearchedPartitionInfo* partition, IStorageDev* source,
                                                   std::int32_t index, std::int32_t, std::int32_t,
                                                   IDIRBuildCallback* progress) {
    auto* c = dynamic_cast<CSearchedExFatPartitionInfo*>(partition);
    if (c == nullptr || source == nullptr) return nullptr;
    const std::uint64_t sourceSectors = source->GetSectorCount();
    if (c->startSector >= sourceSectors) return nullptr;
    // The volume's length is clamped to the source.
    const std::uint64_t end = c->startSector + std::min(c->sectorCount, sourceSectors - c->startSector);
    // The window starts at sector 0, so sector numbers stay those of the source and the tree's
    // locations are source sectors; it ends where the volume ends.
    CPartitionDevice window(source, 0, end);
    CFileSystemNode* root = ScanExFatVolume(&window, c->startSector, progress);
    if (root != nullptr) {
        if (auto* p = dynamic_cast<CExFATFileProperties*>(root->GetProperties())) {
            // The root is renamed by the caller's index; e.g. index 0 gives "1 exFAT".
            const std::string name = std::to_string(index + 1) + " exFAT";
            p->SetName(std::u16string(name.begin(), name.end()));
        }
    }
    return root;
}
