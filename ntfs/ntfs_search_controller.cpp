/*
 * Searches a whole device, chunk by chunk, for traces of NTFS volumes and turns them into
 * candidate volumes keyed by first sector and cluster size. SearchChunk checks every sector for
 * boot sectors, FILE records, restart and log pages, index records and $AttrDef or $UpCase blocks.
 * A structure that runs past a chunk's end is deferred and examined again from the carried tail
 * joined to the next chunk's start. Each find adds evidence bits to an existing candidate or makes
 * new ones; $MFT sightings are only paired in EndSearch, which then confirms metafile content,
 * scores and prunes the candidates and frees the working stores. The call order is SetDevice,
 * BeginSearch, SearchChunk for each chunk in turn, EndSearch, then CollectResults; BuildTree later
 * still uses the kept $MFT sightings and record runs.
 */
#include "ntfs/ntfs_search_controller.h"

#include <algorithm>
#include <cstring>

#include "ntfs/ntfs_found_evidence.h"
#include "ntfs/ntfs_found_tree.h"
#include "ntfs/ntfs_scan.h"
#include "ntfs/ntfs_structures.h"
#include "ntfs/ntfs_tree.h"
#include "raw/raw_tree_builder.h"
#include "raw/raw_type_table.h"
#include "storage/storage_dev_cache.h"
#include "storage/devices.h"
#include "storage/fs_type.h"
#include "support/checked_math.h"

namespace ntfs {

namespace {

// Records are taken as 1024 bytes each, so record n of a run of records starts at n x 1024 bytes
// and covers two 512-byte sectors.
constexpr std::size_t kRecordBytes = 1024;
constexpr std::uint64_t kSightingSectors = 16;  // records 0 to 7

// The first cluster of a record's unnamed non-resident $DATA, and the attribute's real size.
std::optional<std::pair<std::uint64_t, std::uint64_t>> FirstDataCluster(Bytes view) {
    // Only a non-resident $DATA whose header starts at VCN 0 with a valid run list qualifies; a
    // resident one, a later extent or a broken run list gives none.
    const auto a = FindAttribute(view, attr::kData, 0);
    if (!a || !IsNonResident(a->bytes)) return std::nullopt;
    const auto h = ReadNonResidentHeader(a->bytes);
    const Bytes list = RunListBytes(a->bytes);
    if (!h || h->firstVcn != 0 || !IsValidRunList(list)) return std::nullopt;
    const std::int64_t lcn = VcnToLcn(DecodeRunList(list, 0), 0);
    // A negative LCN means VCN 0 maps to no cluster, so no first cluster can be given.
    if (lcn < 0) return std::nullopt;
    return std::make_pair(static_cast<std::uint64_t>(lcn), h->realSize);
}

// The decoded runs of a record's first unnamed non-resident $DATA starting at VCN 0, sorted.
VcnRuns FirstDataRuns(Bytes view) {
    const auto a = FindAttribute(view, attr::kData, 0);
    if (!a || !IsNonResident(a->bytes)) return {};
    const auto h = ReadNonResidentHeader(a->bytes);
    const Bytes list = RunListBytes(a->bytes);
    if (!h || h->firstVcn != 0 || !IsValidRunList(list)) return {};
    // Unlike FirstDataCluster, this keeps every run, sorted by VCN so that later VCN lookups work
    // on ordered runs.
    VcnRuns runs = DecodeRunList(list, 0);
    SortByVcn(runs);
    return runs;
}

// The record at offset of records when it is a valid metafile record of that name.
std::optional<FixedRecord> Metafile(Bytes records, std::size_t offset, std::u16string_view name) {
    // The bounds check comes before subspan, so a short span near a block's end yields none
    // instead of reading past it.
    if (records.size() < offset + kRecordBytes) return std::nullopt;
    const Bytes record = records.subspan(offset, kRecordBytes);
    if (!IsFileRecordHeader(record)) return std::nullopt;
    // The checks after this run on the fixed copy, not on the raw bytes, and the fixed copy is
    // what is returned.
    FixedRecord fixed(record);
    if (!IsValidFixedRecord(fixed.View()) || !IsMetafile(fixed.View(), name)) return std::nullopt;
    return fixed;
}

}  // namespace

// The agreement of an $MFT record with its mirror weighs 30 points and every other bit 10, so the
// most is 90; for example a primary and a backup boot sector plus an $MFT record give 30.
std::int64_t EvidenceScore(std::int32_t evidence) {
    std::int64_t score = 0;
    if ((evidence & found::kBootPrimary) != 0) score += 10;
    if ((evidence & found::kBootBackup) != 0) score += 10;
    if ((evidence & found::kMftAndMirror) != 0) score += 30;
    if ((evidence & found::kMftRecord) != 0) score += 10;
    if ((evidence & found::kMirrorCopy) != 0) score += 10;
    if ((evidence & found::kRestartPage1) != 0) score += 10;
    if ((evidence & found::kRestartPage2) != 0) score += 10;
    return score;
}

// Each of the three metafiles adds 10 points once its confirmed sectors reach a threshold;
// kUnknown means nothing was measured and scores nothing. For example 300 $UpCase sectors and 12
// $LogFile sectors give 10.
std::int64_t ContentScore(const CSearchedNTFSPartitionInfo& c) {
    constexpr std::uint64_t kUnknown = CSearchedNTFSPartitionInfo::kUnknown;
    std::int64_t score = 0;
    if (c.confirmedUpCaseSectors != kUnknown && c.confirmedUpCaseSectors >= 256) score += 10;
    if (c.confirmedLogSectors != kUnknown && c.confirmedLogSectors >= 10000) score += 10;
    if (c.confirmedAttrDefSectors != kUnknown && c.confirmedAttrDefSectors >= 5) score += 10;
    return score;
}

// Counts how many sectors of the runs, turned into absolute sectors of a volume at firstSector,
// fall inside the observed runs in seen. seen must be sorted and free of overlaps (as Normalize
// leaves it), or the search and the sum go wrong. For example a run at LCN 10 of 4 clusters with 8
// sectors per cluster and firstSector 2048 covers 2128 to 2160; with seen {2100, 40} and {2150,
// 100} it counts 12 + 10 = 22.
std::uint64_t SectorsInside(const VcnRuns& runs, std::uint64_t firstSector, std::uint32_t sectorsPerCluster,
                            const std::vector<SectorRun>& seen) {
    std::uint64_t inside = 0;
    for (const VcnRun& run : runs) {
        std::uint64_t offset = 0;
        std::uint64_t count = 0;
        // Runs with a negative LCN, or whose sector offset or length would overflow, are skipped
        // rather than counted.
        if (run.lcn < 0 ||
            !support::CheckedMul(static_cast<std::uint64_t>(run.lcn), std::uint64_t{sectorsPerCluster}, offset) ||
            !support::CheckedMul(run.count, std::uint64_t{sectorsPerCluster}, count) ||
            offset > UINT64_MAX - firstSector) {
            continue;
        }
        const std::uint64_t a = firstSector + offset;
        // The run's end is clamped to UINT64_MAX instead of wrapping.
        const std::uint64_t b = count > UINT64_MAX - a ? UINT64_MAX : a + count;
        // The first observed run that ends after a.
        auto it = std::upper_bound(seen.begin(), seen.end(), a,
                                   [](std::uint64_t s, const SectorRun& r) { return s < r.first; });
        // Stepping back one reaches the last observed run starting at or before a, which may still
        // reach past a.
        if (it != seen.begin()) --it;
        for (; it != seen.end() && it->first < b; ++it) {
            const std::uint64_t end = it->first + it->second;
            const std::uint64_t lo = std::max(a, it->first);
            const std::uint64_t hi = std::min(b, end);
            // Only the overlap of each observed run with a to b is added.
            if (hi > lo) inside += hi - lo;
        }
    }
    return inside;
}

// records must start with the $MFT record and may hold the records after it; the sighting needs
// only a valid $MFT record with a first data cluster. The sector count per cluster may come back
// as 0, which ResolveMftSightings treats as unknown.
std::optional<MftSighting> ReadMftSighting(std::span<const std::uint8_t> records, std::uint64_t sector) {
    const auto mft = Metafile(records, 0, u"$MFT");
    if (!mft) return std::nullopt;
    const auto data = FirstDataCluster(mft->View());
    if (!data) return std::nullopt;
    MftSighting s;
    s.sector = sector;
    s.mftCluster = data->first;
    s.sectorsPerCluster = SectorsPerClusterFromMft(mft->View());
    s.runs = FirstDataRuns(mft->View());
    // $MFTMirr is looked for as the second record; when it or its first cluster is missing, or the
    // cluster does not fit an int64, mirrorCluster keeps its default, and ResolveMftSightings
    // treats a negative value as no mirror.
    if (const auto mirror = Metafile(records, kRecordBytes, u"$MFTMirr")) {
        if (const auto m = FirstDataCluster(mirror->View()); m && m->first <= INT64_MAX) {
            s.mirrorCluster = static_cast<std::int64_t>(m->first);
        }
    }
    // $Bitmap is the seventh record; each byte of its real size holds 8 bits, one per cluster, so
    // 1000 bytes give 8000 clusters. Sizes whose product would overflow are left out.
    if (const auto bitmap = Metafile(records, 6 * kRecordBytes, u"$Bitmap")) {
        if (const auto b = FirstDataCluster(bitmap->View()); b && b->second <= (UINT64_MAX >> 3)) {
            s.bitmapClusters = b->second * 8;
        }
    }
    return s;
}

}  // namespace ntfs

using namespace ntfs;

namespace {

constexpr std::size_t kCarrySectors = 16;  // the most any structure here needs from its sector on
constexpr std::size_t kCarryBytes = kCarrySectors * kSectorSize;
// The sectors of one $LogFile page, the step used to tell a second restart page from a first and
// to skip a counted log page.
constexpr std::uint64_t kPageSectors = kLogPageBytes / kSectorSize;
// A restart page, an index record or a $LogFile record is paired with at most this many of the
// stored items of the other kind (the most recent ones), so that a disk full of them stays
// linear.
constexpr std::size_t kPairedItems = 64;

// Items past kMaxEvidenceItems are dropped without notice, so every store stays bounded however
// many structures the disk holds.
template <typename T>
void PushCapped(std::vector<T>& store, T item) {
    if (store.size() < kMaxEvidenceItems) store.push_back(std::move(item));
}

// Sorts observed sector runs and merges those that touch or overlap.
void Normalize(std::vector<SectorRun>& runs) {
    // Sorting by first sector lets one pass merge; a run that starts at or before the end of the
    // previous one joins it. For example {10, 5} and {15, 3} give {10, 8}, and {10, 5} with {12,
    // 2} stays {10, 5}.
    std::sort(runs.begin(), runs.end());
    std::vector<SectorRun> out;
    for (const SectorRun& r : runs) {
        if (!out.empty() && r.first <= out.back().first + out.back().second) {
            out.back().second = std::max(out.back().first + out.back().second, r.first + r.second) - out.back().first;
        } else {
            out.push_back(r);
        }
    }
    runs = std::move(out);
}

// Only the first four bytes are compared; the fifth character of text is its terminating NUL.
bool Signature(const std::uint8_t* p, const char (&text)[5]) { return std::memcmp(p, text, 4) == 0; }

}  // namespace

CNTFSSearchController::CNTFSSearchController() = default;
CNTFSSearchController::~CNTFSSearchController() = default;

// The sector count is cached because MakeCandidate and the boot readings bound every candidate by
// it; with no device it is 0 and every candidate is rejected.
void CNTFSSearchController::SetDevice(IStorageDev* value) {
    device = value;
    deviceSectors = device != nullptr ? device->GetSectorCount() : 0;
}

void CNTFSSearchController::BeginSearch() {
    // The buffer holds kCarryBytes for sectors kept from the previous chunk, then room for one
    // chunk of at least one sector. Only the carry and the deferred list are reset here;
    // candidates and evidence stores are emptied by EndSearch and CollectResults.
    buffer.assign(kCarryBytes + static_cast<std::size_t>(std::max<std::uint32_t>(chunkSectors, 1)) * kSectorSize, 0);
    carrySectors = 0;
    deferred.clear();
}

std::unique_ptr<CSearchedNTFSPartitionInfo> CNTFSSearchController::MakeCandidate(std::uint64_t sector,
                                                                                 std::uint64_t cluster,
                                                                                 std::uint32_t sectorsPerCluster,
                                                                                 std::int32_t evidence) const {
    // A structure seen at sector that lies in cluster cluster of the volume puts the volume's
    // start at sector - cluster x sectorsPerCluster. The test rejects a start that would be
    // negative, and a zero cluster size.
    if (sectorsPerCluster == 0 || cluster > sector / sectorsPerCluster) return nullptr;
    const std::uint64_t first = sector - cluster * sectorsPerCluster;
    // The structure must lie at least 8 sectors after the volume's start, and the start must be on
    // the device. For example sector 6291512 with cluster 786432 and 8 sectors per cluster puts
    // the start at 56.
    if (sector < 8 || first > sector - 8 || first >= deviceSectors) return nullptr;
    auto c = std::make_unique<CSearchedNTFSPartitionInfo>();
    c->fsType = kFsNtfs;
    c->firstSector = c->startSector = first;
    c->sectorsPerCluster = static_cast<std::int32_t>(sectorsPerCluster);
    // With no declared size the candidate reaches to the device's end, cut to whole clusters: a
    // 10000000-sector device and start 56 give 1249993 clusters and 9999944 sectors.
    c->clusterCount = (deviceSectors - first) / sectorsPerCluster;
    c->sectorCount = c->clusterCount * sectorsPerCluster;
    c->evidence = evidence;
    return c;
}

std::vector<std::unique_ptr<CSearchedNTFSPartitionInfo>> CNTFSSearchController::MakeCandidates(
    std::uint64_t sector, std::uint64_t cluster, std::uint32_t sectorsPerCluster, std::int32_t evidence) const {
    std::vector<std::unique_ptr<CSearchedNTFSPartitionInfo>> made;
    // A cluster size of 0 means unknown, and then one candidate is tried for each power of two
    // from 1 to 128; a known size up to 128 tries only that one.
    for (std::uint32_t c = 1; c <= 128; c *= 2) {
        if (sectorsPerCluster != 0 && c != sectorsPerCluster) continue;
        if (auto candidate = MakeCandidate(sector, cluster, c, evidence)) made.push_back(std::move(candidate));
    }
    // Sizes above 128 are outside the loop and are tried on their own.
    if (sectorsPerCluster > 128) {
        if (auto candidate = MakeCandidate(sector, cluster, sectorsPerCluster, evidence)) made.push_back(std::move(candidate));
    }
    return made;
}

void CNTFSSearchController::Insert(std::unique_ptr<CSearchedNTFSPartitionInfo> candidate) {
    if (!candidate) return;
    const Key key{candidate->firstSector, candidate->sectorsPerCluster};
    // Once the cap is reached only keys already present get through; emplace keeps an existing
    // entry of the key, and the new candidate is then discarded.
    if (candidates.size() >= kMaxEvidenceItems && candidates.find(key) == candidates.end()) return;
    candidates.emplace(key, std::move(candidate));
}

bool CNTFSSearchController::MergeEvidence(const Key& key, std::int32_t add, std::int32_t remove) {
    const auto it = candidates.find(key);
    if (it == candidates.end()) return false;
    // Bits in remove are cleared before add is set, so a bit in both ends up set.
    it->second->evidence = (it->second->evidence & ~remove) | add;
    // A candidate left with no evidence at all is erased, so withdrawing a reading can remove a
    // candidate; the return still reports that the key was found.
    if (it->second->evidence == 0) candidates.erase(it);
    return true;
}

// True only when the probe merged into an existing candidate. A new probe takes exactly add as its
// evidence and is inserted, and the result is false even when the cap drops it.
bool CNTFSSearchController::MergeOrInsert(std::unique_ptr<CSearchedNTFSPartitionInfo> probe, std::int32_t add) {
    if (!probe) return false;
    if (MergeEvidence({probe->firstSector, probe->sectorsPerCluster}, add, 0)) return true;
    probe->evidence = add;
    Insert(std::move(probe));
    return false;
}
void CNTFSSearchController::BootSectorFound(std::uint64_t s, std::span<const std::uint8_t> bytes) {
    const auto boot = ReadBootSector(bytes);
    if (!boot || boot->sectorsPerCluster == 0) return;
    const std::uint64_t total = boot->totalSectors;
    const std::uint32_t spc = boot->sectorsPerCluster;
    // The volume holds its declared sectors and the backup boot sector after them.
    const std::uint64_t backup = std::max<std::uint32_t>(boot->bytesPerSector / kSectorSize, 1);
    auto bootCandidate = [&](std::uint64_t start, std::int32_t evidence) -> std::unique_ptr<CSearchedNTFSPartitionInfo> {
        if (start >= deviceSectors) return nullptr;
        // The declared length is the boot sector's total plus the backup, clamped to the device's
        // remaining sectors; 7 sectors or fewer make no candidate.
        const std::uint64_t declared = total > UINT64_MAX - backup ? UINT64_MAX : total + backup;
        const std::uint64_t sectors = std::min(declared, deviceSectors - start);
        if (sectors <= 7) return nullptr;
        auto c = std::make_unique<CSearchedNTFSPartitionInfo>();
        c->fsType = kFsNtfs;
        c->firstSector = c->startSector = start;
        c->sectorsPerCluster = static_cast<std::int32_t>(spc);
        c->sectorCount = sectors;
        // Clusters are counted over the declared total only, not the backup, and never past the
        // sectors the device holds.
        c->clusterCount = std::min(total, sectors) / spc;
        c->serialNumber = boot->serialNumber;
        c->evidence = evidence;
        return c;
    };
    // The backup reading: s is the last sector of a volume that began total sectors earlier.
    if (s >= total) {
        const std::uint64_t start = s - total;
        if (auto probe = bootCandidate(start, found::kBootBackup)) {
            const Key key{start, static_cast<std::int32_t>(spc)};
            const auto it = candidates.find(key);
            if (it != candidates.end()) {
                CSearchedNTFSPartitionInfo& c = *it->second;
                // The size is adopted before the backup bit is set, because AdoptBootSize ignores
                // candidates that already carry boot evidence. A candidate without boot evidence
                // so takes the probe's serial and size and counts as confirmed at once.
                AdoptBootSize(c, *probe);
                c.evidence |= found::kBootBackup;
                const bool confirmed = (c.evidence & found::kBootPrimary) != 0 ||
                                       (c.serialNumber == probe->serialNumber && c.sectorCount == probe->sectorCount);
                if (confirmed) {
                    // The volume's first sector cannot itself be some volume's backup.
                    if (start >= total) MergeEvidence({start - total, key.second}, 0, found::kBootBackup);
                    return;
                }
            } else {
                // When no candidate existed, the backup reading is kept and s is still tried as a
                // primary below, since a single sector cannot tell the two apart.
                Insert(std::move(probe));
            }
        }
    }
    // The primary reading: s is the first sector of a volume.
    if (auto primary = bootCandidate(s, found::kBootPrimary)) {
        const Key key{s, static_cast<std::int32_t>(spc)};
        // The size is adopted before MergeEvidence adds the primary bit, for the same reason as in
        // the backup reading.
        if (const auto it = candidates.find(key); it != candidates.end()) AdoptBootSize(*it->second, *primary);
        if (!MergeEvidence(key, found::kBootPrimary, 0)) Insert(std::move(primary));
    }
}

void CNTFSSearchController::AdoptBootSize(CSearchedNTFSPartitionInfo& c, const CSearchedNTFSPartitionInfo& boot) {
    // A candidate made from other evidence reaches to the device's end: the size a boot sector
    // declares is better.
    if ((c.evidence & (found::kBootPrimary | found::kBootBackup)) != 0) return;
    c.sectorCount = boot.sectorCount;
    c.clusterCount = boot.clusterCount;
    c.serialNumber = boot.serialNumber;
}

void CNTFSSearchController::MftRecordFound(const MftSighting& sighting) {
    // Sightings are only stored here; they are paired with one another and turned into candidates
    // in ResolveMftSightings, after the whole disk is read.
    PushCapped(records.mfts, sighting);
}


void CNTFSSearchController::PairLogFile(const MetafileRecord& logFile, std::uint64_t page, bool second) {
    // The restart page is taken to lie at the $LogFile's first cluster, so the volume starts at
    // page - that cluster x cluster size; with an unknown cluster size MakeCandidates tries every
    // size.
    const std::int64_t lcn = VcnToLcn(logFile.runs, 0);
    if (lcn < 0) return;
    const auto c = static_cast<std::uint64_t>(lcn);
    const std::uint32_t spc = logFile.sectorsPerCluster;
    if (second) {
        // page - 8 was the first page: the volume that puts the $LogFile there gets both.
        if (page < 8) return;
        for (auto& probe : MakeCandidates(page - 8, c, spc, found::kRestartPage2)) MergeOrInsert(std::move(probe), found::kRestartPage2);
        // page is a second page, so any volume that reads it as the first page of its $LogFile
        // loses that bit, and MergeEvidence erases such a candidate if nothing else backs it.
        for (auto& probe : MakeCandidates(page, c, spc, 0)) {
            MergeEvidence({probe->firstSector, probe->sectorsPerCluster}, 0, found::kRestartPage1);
        }
        // Nor is page - 8 a second page itself.
        if (page < 16) return;
        for (auto& probe : MakeCandidates(page - 16, c, spc, 0)) {
            MergeEvidence({probe->firstSector, probe->sectorsPerCluster}, 0, found::kRestartPage2);
        }
        return;
    }
    // A page not known to follow another is read both ways: as the first page of a $LogFile at
    // page and as the second of one at page - 8.
    for (auto& probe : MakeCandidates(page, c, spc, found::kRestartPage1)) MergeOrInsert(std::move(probe), found::kRestartPage1);
    if (page < 8) return;
    for (auto& probe : MakeCandidates(page - 8, c, spc, found::kRestartPage2)) MergeOrInsert(std::move(probe), found::kRestartPage2);
}

void CNTFSSearchController::RestartPageFound(std::uint64_t s) {
    // A page exactly 8 sectors after the last stored page is taken as the second page of that
    // restart pair.
    const bool second = !restartPages.empty() && restartPages.back() + kPageSectors == s;
    // Only the last kPairedItems $LogFile records are tried, so each page costs a bounded number
    // of pairings.
    const std::size_t from = logFileRecords.size() > kPairedItems ? logFileRecords.size() - kPairedItems : 0;
    for (std::size_t i = from; i < logFileRecords.size(); ++i) PairLogFile(logFileRecords[i], s, second);
    // The page is kept so that $LogFile records found later can still pair with it.
    PushCapped(restartPages, s);
}

void CNTFSSearchController::PairIndexRecord(const FolderIndex& folder, const IndexSighting& index) {
    for (std::uint32_t c = 1; c <= 128; c *= 2) {
        if (folder.sectorsPerCluster != 0 && c != folder.sectorsPerCluster) continue;
        // Index records of 4096 bytes count their VCNs in clusters, unless a cluster is larger:
        // then in 512-byte blocks.
        std::uint64_t vcn = index.vcn;
        std::uint64_t into = 0;
        // With kIndexRecordBytes of 4096 and 8-sector clusters the VCN is in clusters; with
        // 16-sector clusters a VCN of 35 means cluster 2 and 3 sectors into it, so the cluster
        // starts 3 sectors before the index record.
        if (std::uint64_t{c} * kSectorSize > kIndexRecordBytes) {
            into = vcn % c;
            vcn /= c;
        }
        const std::int64_t lcn = VcnToLcn(folder.runs, vcn);
        if (lcn < 0 || index.sector < into) continue;
        // The folder's runs turn the VCN into an LCN, so the volume is placed where that cluster
        // would hold this index record.
        auto probe = MakeCandidate(index.sector - into, static_cast<std::uint64_t>(lcn), c, found::kIndexRecord);
        if (!probe) continue;
        const Key key{probe->firstSector, probe->sectorsPerCluster};
        // foldersMatched grows only when the pairing backs a candidate that already existed, not
        // when it makes a new one.
        if (MergeOrInsert(std::move(probe), found::kIndexRecord)) {
            if (const auto it = candidates.find(key); it != candidates.end()) ++it->second->foldersMatched;
        }
    }
}

void CNTFSSearchController::IndexRecordCandidate(std::uint64_t s, std::span<const std::uint8_t> bytes) {
    const auto sighting = ReadIndexRecord(bytes);
    // Records for folder number 5 and records without a valid folder number are not paired or
    // stored.
    if (!sighting || sighting->folder == 5 || sighting->folder < 0) return;
    const IndexSighting index{s, sighting->vcn, sighting->logSequence};
    // Folders seen before this record are paired now; folders seen later pair with it from the
    // stored index records.
    if (const auto it = folders.find(sighting->folder); it != folders.end()) {
        const auto& same = it->second;  // the most recent folders of that number
        for (std::size_t i = same.size() > kPairedItems ? same.size() - kPairedItems : 0; i < same.size(); ++i) {
            PairIndexRecord(same[i], index);
        }
    }
    // Index records past the cap are still paired with known folders but are no longer kept for
    // later folders.
    if (indexRecordCount < kMaxEvidenceItems) {
        indexRecords[sighting->folder].push_back(index);
        ++indexRecordCount;
    }
}

void CNTFSSearchController::AddContent(std::vector<SectorRun>& runs, std::uint64_t sector, std::uint64_t count) {
    // A run that starts where the last one ends extends it, so contiguous content of one kind
    // becomes one run; gaps start a new capped run.
    if (!runs.empty() && runs.back().first + runs.back().second == sector) {
        runs.back().second += count;
        return;
    }
    PushCapped(runs, SectorRun{sector, count});
}

void CNTFSSearchController::AddRecordRun(std::uint64_t sector) {
    std::vector<SectorRun>& runs = records.recordRuns;
    // Each run counts records of two sectors each, so {1000, 3} ends at sector 1006 and a record
    // found there makes it {1000, 4}.
    if (!runs.empty() && runs.back().first + 2 * runs.back().second == sector) {
        ++runs.back().second;
        return;
    }
    PushCapped(runs, SectorRun{sector, 1});
}

void CNTFSSearchController::FileRecordCandidate(std::uint64_t s, const std::uint8_t* bytes, std::uint64_t room) {
    // A file record needs its two sectors in the block; fewer are ignored.
    if (room < 2) return;
    const Bytes record(bytes, 2 * kSectorSize);
    if (!IsFileRecordHeader(record)) return;
    const FixedRecord fixed(record);
    const Bytes view = fixed.View();
    // Every valid base record adds to the record runs, whichever branch handles it below.
    if (!IsValidFixedRecord(view) || BaseRecordNumber(view) != 0) return;  // extension records are not kept
    AddRecordRun(s);
    if (IsMetafile(view, u"$MFT")) {
        // The $MFT record is read with up to 16 sectors, its own and the next 7 records; with less
        // room the mirror and bitmap records are simply not found.
        if (const auto sighting = ReadMftSighting(Bytes(bytes, std::min<std::uint64_t>(room, 16) * kSectorSize), s)) {
            MftRecordFound(*sighting);
        }
        return;
    }
    const bool logFile = IsMetafile(view, u"$LogFile");
    if (logFile || IsMetafile(view, u"$AttrDef") || IsMetafile(view, u"$UpCase")) {
        const auto data = FindAttribute(view, attr::kData, 0);
        // The cluster size comes from the $DATA attribute when there is one, else 0, which the
        // pairings treat as unknown.
        MetafileRecord m{s, FirstDataRuns(view), data ? SectorsPerClusterOf(data->bytes, false) : 0};
        if (m.runs.empty()) return;
        if (logFile) {
            // Pages seen before the record, a pair 8 sectors apart at once.
            const std::size_t from = restartPages.size() > kPairedItems ? restartPages.size() - kPairedItems : 0;
            for (std::size_t i = from; i < restartPages.size(); ++i) {
                const std::uint64_t page = restartPages[i];
                // Two pages 8 sectors apart are taken as one restart pair, giving both page bits
                // at once to a volume whose $LogFile starts at the first; the second page is then
                // skipped.
                if (i + 1 < restartPages.size() && restartPages[i + 1] == page + kPageSectors) {
                    const std::int64_t lcn = VcnToLcn(m.runs, 0);
                    if (lcn >= 0) {
                        for (auto& probe : MakeCandidates(page, static_cast<std::uint64_t>(lcn), m.sectorsPerCluster, 0)) {
                            MergeOrInsert(std::move(probe), found::kRestartPage1 | found::kRestartPage2);
                        }
                    }
                    ++i;
                } else {
                    // A lone page is read both ways, as PairLogFile does for a page with no known
                    // partner.
                    PairLogFile(m, page, false);
                }
            }
        }
        auto& store = logFile ? logFileRecords : IsMetafile(view, u"$AttrDef") ? attrDefRecords : upCaseRecords;
        PushCapped(store, std::move(m));
        return;
    }
    const auto allocation = FindAttribute(view, attr::kIndexAllocation, 0);
    // Only a directory whose index allocation is non-resident gives a folder whose index records
    // can be placed on disk.
    if ((RecordFlags(view) & rec::kDirectory) != 0 && allocation && IsNonResident(allocation->bytes)) {
        const auto root = FindAttribute(view, 0x90, 0);
        // The folder number comes from the index root when it gives one, else from the record's
        // own header; a negative result, folder 5, or an allocation not starting at VCN 0 with a
        // valid run list is dropped.
        std::int64_t number = root ? IndexRootFolder(root->bytes) : -1;
        if (number < 0) number = HeaderRecordNumber(view);
        const auto h = ReadNonResidentHeader(allocation->bytes);
        const Bytes list = RunListBytes(allocation->bytes);
        if (number < 0 || number == 5 || !h || h->firstVcn != 0 || !IsValidRunList(list)) return;
        FolderIndex folder{number, DecodeRunList(list, 0), SectorsPerClusterOf(allocation->bytes, true)};
        SortByVcn(folder.runs);
        // Index records seen before this folder are paired now, the last kPairedItems of them;
        // index records found later pair with the stored folder.
        if (const auto it = indexRecords.find(number); it != indexRecords.end()) {
            const auto& same = it->second;  // the most recent index records of that folder
            for (std::size_t i = same.size() > kPairedItems ? same.size() - kPairedItems : 0; i < same.size(); ++i) {
                PairIndexRecord(folder, same[i]);
            }
        }
        if (folderCount < kMaxEvidenceItems) {
            folders[number].push_back(std::move(folder));
            ++folderCount;
        }
        return;
    }
    // Every other base record is only a possible match for a file that raw carving found.
    ExamineOrdinaryRecord(s, view);
}

void CNTFSSearchController::ExamineOrdinaryRecord(std::uint64_t sector, Bytes view) {
    // Once the cap is reached no more ordinary records are kept.
    if (ordinaryRecords.size() >= kMaxEvidenceItems) return;
    const auto nameAttribute = FindAttribute(view, attr::kFileName, 0);
    const auto name = nameAttribute ? ReadFileName(nameAttribute->bytes) : std::nullopt;
    if (!name) return;
    // The extension: 1 to 4 characters after the last dot, the dot not first.
    const std::size_t dot = name->name.rfind(u'.');
    // For example "a.jpeg" passes with a 4-character extension, ".bashrc" fails because the dot is
    // first, and "x." fails with an empty extension.
    if (dot == std::u16string::npos || dot == 0 || name->name.size() - dot - 1 < 1 || name->name.size() - dot - 1 > 4) return;
    const RawTypeEntry* type = RawTypeTable::Get().FindByName(name->name);
    if (type == nullptr) return;
    const auto data = FirstDataCluster(view);
    if (!data) return;
    // The record's sector, its data's first cluster and the type code are kept for
    // CountMatchedFiles.
    ordinaryRecords.push_back({sector, data->first, type->code});
}

void CNTFSSearchController::CountMatchedFiles(CSearchedNTFSPartitionInfo& c) const {
    // Without raw results, or with no valid cluster size, nothing is counted.
    if (rawResults == nullptr || c.sectorsPerCluster <= 0) return;
    const auto spc = static_cast<std::uint64_t>(c.sectorsPerCluster);
    const std::uint64_t end = c.firstSector + c.sectorCount;
    // The binary search takes ordinaryRecords as ordered by sector, and starts at the first record
    // inside the candidate.
    const auto first = std::lower_bound(ordinaryRecords.begin(), ordinaryRecords.end(), c.firstSector,
                                        [](const OrdinaryRecord& r, std::uint64_t s) { return r.sector < s; });
    for (auto it = first; it != ordinaryRecords.end() && it->sector < end; ++it) {
        // A first cluster beyond the candidate's clusters is skipped, which also keeps the
        // multiplication below from overflowing.
        if (it->firstCluster > (end - c.firstSector) / spc) continue;
        const std::uint64_t data = c.firstSector + it->firstCluster * spc;
        if (data >= end) continue;
        const auto find = rawResults->Finds().find(data);
        // A file matches when carving found something at the sector its data would occupy in this
        // volume, and of the same type; for example a start of 2048, 8 sectors per cluster and
        // first cluster 100 look at sector 2848.
        if (find != rawResults->Finds().end() && find->second->type == it->type) ++c.filesMatched;
    }
}

// Returns false only when a structure needs more sectors than room holds and last is false, so the
// caller can defer the sector; with last true it is examined with whatever room remains.
bool CNTFSSearchController::ExamineSector(std::uint64_t s, const std::uint8_t* p, std::uint64_t room, bool last,
                                          SearchStatistics& statistics) {
    // The 0x55 0xAA end marker is checked before the fuller boot sector test; a boot sector is not
    // also checked as any other structure.
    if (p[510] == 0x55 && p[511] == 0xAA && IsNTFSBootSector(Bytes(p, kSectorSize))) {
        BootSectorFound(s, Bytes(p, kSectorSize));
        ++statistics.bootSectors;
        return true;
    }
    const bool file = Signature(p, "FILE");
    const bool restart = Signature(p, "RSTR");
    const bool index = Signature(p, "INDX");
    // A log page signature before nextLogPage lies inside a page already counted and is ignored.
    const bool logPage = Signature(p, "RCRD") && s >= nextLogPage;
    if (!file && !restart && !index && !logPage) return true;
    // An $MFT record is read with the 7 records after it; the others span 8 sectors.
    const std::uint64_t needed = file ? kCarrySectors : kPageSectors;
    if (room < needed && !last) return false;
    // Restart pages, index records and log pages are only read with all their 8 sectors present; a
    // file record may still be read with less.
    if (room >= kPageSectors) {
        const Bytes page(p, kPageSectors * kSectorSize);
        if (restart && IsLogFileRestartPage(page)) {
            RestartPageFound(s);
        } else if (index) {
            IndexRecordCandidate(s, page);
        } else if (logPage && IsLogRecordPage(page)) {
            AddContent(logContent, s, kPageSectors);
            nextLogPage = s + kPageSectors;
        }
    }
    if (file) {
        ++statistics.fileRecords;
        // File records are handled after the page checks so that room, possibly short for the last
        // sectors, reaches FileRecordCandidate.
        FileRecordCandidate(s, p, room);
    }
    return true;
}

void CNTFSSearchController::ExamineDeferred(std::uint64_t chunkFirst, const std::uint8_t* chunk,
                                            std::uint64_t chunkCount, SearchStatistics& statistics) {
    if (deferred.empty()) return;
    // The kept sectors, then the chunk's first sectors (no structure needs more than
    // kCarrySectors from its first sector on), side by side in the buffer.
    const bool joined = carrySectors > 0 && carryFirst + carrySectors == chunkFirst;
    const std::uint64_t follow = joined ? std::min<std::uint64_t>(chunkCount, kCarrySectors) : 0;
    // memmove, since the chunk may already lie in the buffer at kCarryBytes, in which case the
    // copy is in place.
    if (follow != 0) std::memmove(buffer.data() + kCarryBytes, chunk, static_cast<std::size_t>(follow * kSectorSize));
    const std::uint8_t* base = buffer.data() + kCarryBytes - carrySectors * kSectorSize;
    const std::uint64_t total = carrySectors + follow;
    for (const std::uint64_t d : deferred) {
        // Deferred sectors are all within the last kCarrySectors of the previous block, so the
        // kept sectors hold them; any other sector is skipped.
        if (d < carryFirst || d - carryFirst >= carrySectors) continue;
        const std::uint64_t at = d - carryFirst;
        // last is true, so a deferred sector is examined now with the room it has and never
        // deferred twice.
        ExamineSector(d, base + at * kSectorSize, total - at, true, statistics);
    }
    deferred.clear();
}

std::int32_t CNTFSSearchController::SearchChunk(std::uint64_t firstSector, std::uint64_t sectorCount,
                                                SearchStatistics& statistics) {
    // Sectors beyond what the buffer holds after the carry are not read by this call; count is the
    // part that is.
    if (device == nullptr || sectorCount == 0 || buffer.size() <= kCarryBytes) return 1;
    const std::uint64_t count = std::min<std::uint64_t>(sectorCount, (buffer.size() - kCarryBytes) / kSectorSize);
    // The block as the ring holds it: an unreadable sector is zeros and costs only itself.
    const std::span<const std::uint8_t> block =
        SalvagedSectors(device, firstSector, count, std::span(buffer).subspan(kCarryBytes));
    const std::uint8_t* data = block.data();
    // Sectors deferred from the previous chunk are examined first, with this chunk's first sectors
    // joined after them.
    ExamineDeferred(firstSector, data, count, statistics);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* p = data + i * kSectorSize;
        const Bytes sector(p, kSectorSize);
        if (IsAttrDefBlock(sector)) {
            // $AttrDef and $UpCase content is recorded one sector at a time; AddContent joins
            // neighbouring sectors into runs.
            AddContent(attrDefContent, firstSector + i, 1);
        } else if (IsUpCaseBlock(sector)) {
            AddContent(upCaseContent, firstSector + i, 1);
        }
        // room is what is left of this block, so only a sector in its last 15 can be deferred.
        if (!ExamineSector(firstSector + i, p, count - i, false, statistics)) deferred.push_back(firstSector + i);
    }
    // The last up to kCarrySectors sectors are copied to just before kCarryBytes, where
    // ExamineDeferred expects them for the next chunk.
    const std::uint64_t keep = std::min<std::uint64_t>(kCarrySectors, count);
    std::memmove(buffer.data() + kCarryBytes - keep * kSectorSize, data + (count - keep) * kSectorSize,
                 static_cast<std::size_t>(keep * kSectorSize));
    carryFirst = firstSector + count - keep;
    carrySectors = keep;
    return 1;
}

void CNTFSSearchController::ResolveMftSightings() {
    // $MFT records: where the $MFT's first cluster lies, and whether a mirror agrees.
    std::vector<std::uint64_t> seen;
    seen.reserve(records.mfts.size());
    for (const MftSighting& m : records.mfts)
        seen.push_back(m.sector);
    std::sort(seen.begin(), seen.end());
    auto wasSeen = [&](std::uint64_t sector) { return std::binary_search(seen.begin(), seen.end(), sector); };
    for (const MftSighting& m : records.mfts) {
        std::vector<std::uint32_t> sizes;
        // A cluster size taken from the record is tried alone; without one each power of two from
        // 1 to 128 is tried.
        if (m.sectorsPerCluster != 0) {
            sizes.push_back(m.sectorsPerCluster);
        } else {
            for (std::uint32_t k = 1; k <= 128; k *= 2)
                sizes.push_back(k);
        }
        for (const std::uint32_t c : sizes) {
            // The copy in the mirror: the volume began where the mirror's first cluster puts it,
            // and the $MFT itself was seen where its first cluster says.
            if (m.mirrorCluster >= 0 && static_cast<std::uint64_t>(m.mirrorCluster) != m.mftCluster) {
                if (auto probe = MakeCandidate(m.sector, static_cast<std::uint64_t>(m.mirrorCluster), c,
                                               found::kMirrorCopy)) {
                    const Key key{probe->firstSector, probe->sectorsPerCluster};
                    if (wasSeen(probe->firstSector + m.mftCluster * c)) {
                        probe->evidence |= found::kMftAndMirror;
                        if (!MergeEvidence(key, probe->evidence, 0)) Insert(std::move(probe));
                        break;
                    }
                    // The $MFT itself is gone: the copy still backs a volume found otherwise.
                    if (MergeEvidence(key, found::kMirrorCopy, 0)) break;
                }
            }
            // Then the sighting is read as the $MFT itself; a sighting at that volume's mirror
            // cluster adds the agreement bit. For example sector 6291512, $MFT cluster 786432 and
            // c = 8 give a start of 56, and a mirror cluster of 2 looks for a sighting at sector
            // 72.
            auto made = MakeCandidate(m.sector, m.mftCluster, c, found::kMftRecord);
            if (!made) continue;
            if (m.mirrorCluster >= 0 && static_cast<std::uint64_t>(m.mirrorCluster) != m.mftCluster &&
                wasSeen(made->firstSector + static_cast<std::uint64_t>(m.mirrorCluster) * c)) {
                made->evidence |= found::kMftAndMirror;
            }
            const Key key{made->firstSector, made->sectorsPerCluster};
            const bool merged = MergeEvidence(key, made->evidence, 0);
            if (!merged) Insert(std::move(made));
            const auto it = candidates.find(key);
            if (it != candidates.end()) {
                CSearchedNTFSPartitionInfo& cand = *it->second;
                // The first sighting to reach a candidate gives its $MFT record sector; later ones
                // do not replace it.
                if (cand.mftRecordSector == CSearchedNTFSPartitionInfo::kUnknown) cand.mftRecordSector = m.sector;
                if (m.bitmapClusters != 0) {
                    cand.bitmapSectors = m.bitmapClusters * c;
                    if ((cand.evidence & found::kBootPrimary) == 0 && (cand.evidence & found::kBootBackup) == 0) {
                        // Without a boot sector, the $Bitmap's one bit per cluster bounds the
                        // volume, which otherwise reaches the device's end.
                        cand.clusterCount = std::min(cand.clusterCount, m.bitmapClusters);
                        cand.sectorCount = cand.clusterCount * c;
                    }
                }
            }
            // Once a size merges into a candidate found otherwise, larger sizes are not tried;
            // when no size merges, every size stays a candidate.
            if (merged) break;
        }
    }
}

void CNTFSSearchController::ConfirmContent(CSearchedNTFSPartitionInfo& c) const {
    const std::uint64_t end = c.firstSector + c.sectorCount;
    // The metafile record at its place after the $MFT record when that is known, else any
    // inside the candidate.
    auto find = [&](const std::vector<MetafileRecord>& store, std::uint64_t after) -> const MetafileRecord* {
        const auto at = [&](std::uint64_t sector) {
            return std::lower_bound(store.begin(), store.end(), sector,
                                    [](const MetafileRecord& m, std::uint64_t s) { return m.sector < s; });
        };
        if (c.mftRecordSector != CSearchedNTFSPartitionInfo::kUnknown) {
            const auto it = at(c.mftRecordSector + after);
            if (it != store.end() && it->sector == c.mftRecordSector + after) return &*it;
        }
        const auto it = at(c.firstSector);
        return it != store.end() && it->sector < end ? &*it : nullptr;
    };
    const auto spc = static_cast<std::uint32_t>(c.sectorsPerCluster);
    struct Kind {
        const std::vector<MetafileRecord>& store;
        const std::vector<SectorRun>& content;
        std::uint64_t after;
        std::uint64_t& recordSector;
        std::uint64_t& confirmed;
    };
    // With two-sector records, 4, 8 and 20 sectors after the $MFT record are records 2, 4 and 10,
    // where the $LogFile, $AttrDef and $UpCase records are looked for.
    for (const Kind& k : {Kind{logFileRecords, logContent, 4, c.logFileRecordSector, c.confirmedLogSectors},
                          Kind{attrDefRecords, attrDefContent, 8, c.attrDefRecordSector, c.confirmedAttrDefSectors},
                          Kind{upCaseRecords, upCaseContent, 20, c.upCaseRecordSector, c.confirmedUpCaseSectors}}) {
        // Confirmed sectors are set to 0 rather than left unknown, so a candidate whose record is
        // not found is measured as having none.
        k.confirmed = 0;
        if (const MetafileRecord* m = find(k.store, k.after)) {
            k.recordSector = m->sector;
            // Confirmed sectors are those of the record's data runs, placed in this candidate,
            // that held content of that kind.
            k.confirmed = SectorsInside(m->runs, c.firstSector, spc, k.content);
        }
    }
}

void CNTFSSearchController::EndSearch() {
    SearchStatistics unused;
    // No chunk follows, so the sectors deferred from the last chunk are examined with only the
    // carried sectors.
    ExamineDeferred(0, nullptr, 0, unused);  // what the last chunk kept: with the room it had
    // Content runs must be sorted and merged before SectorsInside counts against them in
    // ConfirmContent.
    for (auto* runs : {&logContent, &attrDefContent, &upCaseContent}) Normalize(*runs);
    // Records of one kind were stored in disk order except for those kept across chunks.
    for (auto* store : {&logFileRecords, &attrDefRecords, &upCaseRecords}) {
        std::stable_sort(store->begin(), store->end(),
                         [](const MetafileRecord& a, const MetafileRecord& b) { return a.sector < b.sector; });
    }
    // The $MFT sightings go last among the evidence, so they can merge into candidates made by
    // boot sectors, pages and index records.
    ResolveMftSightings();
    // Scores, and the pruning of weak candidates past the first thousand.
    std::size_t position = 0;
    const bool many = candidates.size() > kKeptCandidates;
    for (auto it = candidates.begin(); it != candidates.end();) {
        CSearchedNTFSPartitionInfo& c = *it->second;
        ConfirmContent(c);
        c.structureScore = EvidenceScore(c.evidence) + ContentScore(c);
        // Once there are more than kKeptCandidates, candidates past that position in iteration
        // order stay only with a score above 10, that is more than a single 10-point item.
        const bool keep = !many || position < kKeptCandidates || c.structureScore > 10;
        ++position;
        if (!keep) {
            it = candidates.erase(it);
            continue;
        }
        c.startSector = c.firstSector;
        if (c.mftRecordSector != CSearchedNTFSPartitionInfo::kUnknown) {
            c.treeFlagJoin = 1;      // records join the tree of their MFT (on by default)
            c.treeFlagRestrict = 0;  // records outside a located MFT are kept (off by default)
        }
        // Matched files are counted after the size of the candidate is final, since that size
        // bounds which records and clusters count.
        CountMatchedFiles(c);
        ++it;
    }
    // Among many, a folder's index record alone that nothing else backs is dropped.
    if (candidates.size() > 49) {
        // An index record alone proves little, so when many candidates remain one backed by
        // nothing else, with no folder merged in and no file matched, is removed.
        std::erase_if(candidates, [](const auto& item) {
            const CSearchedNTFSPartitionInfo& c = *item.second;
            return c.evidence == found::kIndexRecord && c.foldersMatched == 0 && c.filesMatched == 0;
        });
    }
    // Working stores are released; candidates and the $MFT sightings and record runs kept in
    // records are not, since CollectResults and BuildTree still need them.
    buffer = {};
    deferred = {};
    ordinaryRecords = {};
    logFileRecords = {};
    attrDefRecords = {};
    upCaseRecords = {};
    logContent = {};
    attrDefContent = {};
    upCaseContent = {};
    restartPages = {};
    folders = {};
    indexRecords = {};
}

void CNTFSSearchController::CollectResults(std::vector<std::unique_ptr<CSearchedPartitionInfo>>& list) {
    // Ownership of each candidate passes to list, and the map is emptied.
    for (auto& [key, c] : candidates)
        list.push_back(std::move(c));
    candidates.clear();
}

CFileSystemNode* CNTFSSearchController::BuildTree(CSearchedPartitionInfo* partition, IStorageDev* source,
                                                  std::int32_t index, std::int32_t, std::int32_t,
                                                  IDIRBuildCallback* progress) {
    auto* p = dynamic_cast<CSearchedNTFSPartitionInfo*>(partition);
    // Only NTFS search results with a positive cluster size that start on the source are built.
    if (p == nullptr || source == nullptr || p->sectorsPerCluster <= 0) return nullptr;
    if (p->firstSector >= source->GetSectorCount()) return nullptr;
    FoundPartition found;
    found.firstSector = p->firstSector;
    found.sectorsPerCluster = static_cast<std::uint32_t>(p->sectorsPerCluster);
    found.sectorCount = p->sectorCount;
    found.mftRecordSector = p->mftRecordSector;
    found.joinMft = p->treeFlagJoin != 0;
    found.onlyInsideMft = p->treeFlagRestrict != 0;
    found.index = index;
    std::vector<MftLocation> mfts;
    mfts.reserve(records.mfts.size());
    // Every $MFT sighting of the search is offered, not only those of this partition, so the
    // builder can choose among them.
    for (const MftSighting& m : records.mfts) {
        MftLocation location;
        location.record0Sector = m.sector;
        location.runs = m.runs;
        location.derivedSectorsPerCluster = m.sectorsPerCluster;
        mfts.push_back(std::move(location));
    }
    const FoundRawFinds raw{rawResults, rawTypes, carving};
    if (CFileSystemNode* root = BuildFoundPartitionTree(found, mfts, records.recordRuns, source, raw, progress)) {
        return root;
    }
    // A cancelled build stops here instead of falling back to the boot sector scan.
    if (progress != nullptr && progress->Poll() == kCancelled) return nullptr;
    return BuildThroughBootSector(*p, source, index, progress);
}

CFileSystemNode* CNTFSSearchController::BuildThroughBootSector(const CSearchedNTFSPartitionInfo& p, IStorageDev* source,
                                                               std::int32_t index, IDIRBuildCallback* progress) {
    const std::uint64_t sourceSectors = source->GetSectorCount();
    // A window that ends where the volume ends, so that its backup boot sector is the last.
    const std::uint64_t end = std::min(sourceSectors, p.firstSector + std::min(p.sectorCount, sourceSectors));
    CPartitionDevice window(source, 0, end);
    FoundNtfsVolume found;
    found.firstSector = p.firstSector;
    found.sectorsPerCluster = static_cast<std::uint32_t>(p.sectorsPerCluster);
    found.sectorCount = end - p.firstSector;
    found.mftRecordSector = p.mftRecordSector;
    found.index = index;
    CFileSystemNode* root = ScanFoundNtfsVolume(&window, found, progress);
    if (root == nullptr) return nullptr;
    if (rawResults != nullptr && carving && (progress == nullptr || progress->Poll() != kCancelled)) {
        // The cluster use map covers the volume's whole clusters, so carving runs only over
        // clusters the tree leaves free.
        const std::uint64_t clusters = found.sectorCount / found.sectorsPerCluster;
        const auto use = BuildClusterUseMap(root, clusters);
        if (!use) return root;  // clusters of more than 128 sectors: no free-cluster pass
        RawTreeBuilder builder(rawTypes, carving);
        SetIterator it(*rawResults);
        // Raw files are carved from the full source, guided by the free-cluster map of this
        // volume's tree.
        if (CFileSystemNode* raw = builder.Build(source, it, &use->Map(), progress, false)) {
            // An empty "Raw Files" folder is left out.
            if (raw->GetFirstChild() != nullptr) {
                root->AppendChild(raw);
            } else {
                FreeTree(raw, true);
            }
        }
    }
    return root;
}
