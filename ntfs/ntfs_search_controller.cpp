#include "ntfs/ntfs_search_controller.h"

#include <algorithm>
#include <cstring>

#include "ntfs/ntfs_scan.h"
#include "ntfs/ntfs_structures.h"
#include "ntfs/ntfs_tree.h"
#include "raw/raw_tree_builder.h"
#include "raw/raw_type_table.h"
#include "storage/devices.h"
#include "storage/fs_type.h"

namespace ntfs {

namespace {

constexpr std::size_t kRecordBytes = 1024;
constexpr std::uint64_t kSightingSectors = 16;  // records 0 to 7

// The first cluster of a record's unnamed non-resident $DATA, and the attribute's real size.
std::optional<std::pair<std::uint64_t, std::uint64_t>> FirstDataCluster(Bytes view) {
    const auto a = FindAttribute(view, attr::kData, 0);
    if (!a || !IsNonResident(a->bytes)) return std::nullopt;
    const auto h = ReadNonResidentHeader(a->bytes);
    const Bytes list = RunListBytes(a->bytes);
    if (!h || h->firstVcn != 0 || !IsValidRunList(list)) return std::nullopt;
    const std::int64_t lcn = VcnToLcn(DecodeRunList(list, 0), 0);
    if (lcn < 0) return std::nullopt;
    return std::make_pair(static_cast<std::uint64_t>(lcn), h->realSize);
}

// The record at offset of records when it is a valid metafile record of that name.
std::optional<FixedRecord> Metafile(Bytes records, std::size_t offset, std::u16string_view name) {
    if (records.size() < offset + kRecordBytes) return std::nullopt;
    const Bytes record = records.subspan(offset, kRecordBytes);
    if (!IsFileRecordHeader(record)) return std::nullopt;
    FixedRecord fixed(record);
    if (!IsValidFixedRecord(fixed.View()) || !IsMetafile(fixed.View(), name)) return std::nullopt;
    return fixed;
}

}  // namespace

std::int64_t EvidenceScore(std::int32_t evidence) {
    std::int64_t score = 0;
    if ((evidence & found::kBootPrimary) != 0) score += 10;
    if ((evidence & found::kBootBackup) != 0) score += 10;
    if ((evidence & found::kMftAndMirror) != 0) score += 30;
    if ((evidence & found::kMftRecord) != 0) score += 10;
    if ((evidence & found::kMirrorCopy) != 0) score += 10;
    return score;
}

std::optional<MftSighting> ReadMftSighting(std::span<const std::uint8_t> records, std::uint64_t sector) {
    const auto mft = Metafile(records, 0, u"$MFT");
    if (!mft) return std::nullopt;
    const auto data = FirstDataCluster(mft->View());
    if (!data) return std::nullopt;
    MftSighting s;
    s.sector = sector;
    s.mftCluster = data->first;
    s.sectorsPerCluster = SectorsPerClusterFromMft(mft->View());
    if (const auto mirror = Metafile(records, kRecordBytes, u"$MFTMirr")) {
        if (const auto m = FirstDataCluster(mirror->View()); m && m->first <= INT64_MAX) {
            s.mirrorCluster = static_cast<std::int64_t>(m->first);
        }
    }
    if (const auto bitmap = Metafile(records, 6 * kRecordBytes, u"$Bitmap")) {
        if (const auto b = FirstDataCluster(bitmap->View()); b && b->second <= (UINT64_MAX >> 3)) {
            s.bitmapClusters = b->second * 8;
        }
    }
    return s;
}

}  // namespace ntfs

using namespace ntfs;

CNTFSSearchController::CNTFSSearchController() = default;
CNTFSSearchController::~CNTFSSearchController() = default;

void CNTFSSearchController::SetDevice(IStorageDev* value) {
    device = value;
    deviceSectors = device != nullptr ? device->GetSectorCount() : 0;
}

void CNTFSSearchController::BeginSearch() {
    buffer.assign(static_cast<std::size_t>(std::max<std::uint32_t>(chunkSectors, 1)) * kSectorSize, 0);
}

std::unique_ptr<CSearchedNTFSPartitionInfo> CNTFSSearchController::MakeCandidate(std::uint64_t sector,
                                                                                 std::uint64_t cluster,
                                                                                 std::uint32_t sectorsPerCluster,
                                                                                 std::int32_t evidence) const {
    if (sectorsPerCluster == 0 || cluster > sector / sectorsPerCluster) return nullptr;
    const std::uint64_t first = sector - cluster * sectorsPerCluster;
    if (sector < 8 || first > sector - 8 || first >= deviceSectors) return nullptr;
    auto c = std::make_unique<CSearchedNTFSPartitionInfo>();
    c->fsType = kFsNtfs;
    c->firstSector = c->startSector = first;
    c->sectorsPerCluster = static_cast<std::int32_t>(sectorsPerCluster);
    c->clusterCount = (deviceSectors - first) / sectorsPerCluster;
    c->sectorCount = c->clusterCount * sectorsPerCluster;
    c->evidence = evidence;
    return c;
}

void CNTFSSearchController::Insert(std::unique_ptr<CSearchedNTFSPartitionInfo> candidate) {
    if (!candidate) return;
    const Key key{candidate->firstSector, candidate->sectorsPerCluster};
    if (candidates.size() >= kMaxEvidenceItems && candidates.find(key) == candidates.end()) return;
    candidates.emplace(key, std::move(candidate));
}

bool CNTFSSearchController::MergeEvidence(const Key& key, std::int32_t add, std::int32_t remove) {
    const auto it = candidates.find(key);
    if (it == candidates.end()) return false;
    it->second->evidence = (it->second->evidence & ~remove) | add;
    if (it->second->evidence == 0) candidates.erase(it);
    return true;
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
        const std::uint64_t declared = total > UINT64_MAX - backup ? UINT64_MAX : total + backup;
        const std::uint64_t sectors = std::min(declared, deviceSectors - start);
        if (sectors <= 7) return nullptr;
        auto c = std::make_unique<CSearchedNTFSPartitionInfo>();
        c->fsType = kFsNtfs;
        c->firstSector = c->startSector = start;
        c->sectorsPerCluster = static_cast<std::int32_t>(spc);
        c->sectorCount = sectors;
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
                c.evidence |= found::kBootBackup;
                const bool confirmed = (c.evidence & found::kBootPrimary) != 0 ||
                                       (c.serialNumber == probe->serialNumber && c.sectorCount == probe->sectorCount);
                if (confirmed) {
                    // The volume's first sector cannot itself be some volume's backup.
                    if (start >= total) MergeEvidence({start - total, key.second}, 0, found::kBootBackup);
                    return;
                }
            } else {
                Insert(std::move(probe));
            }
        }
    }
    // The primary reading: s is the first sector of a volume.
    if (auto primary = bootCandidate(s, found::kBootPrimary)) {
        const Key key{s, static_cast<std::int32_t>(spc)};
        if (!MergeEvidence(key, found::kBootPrimary, 0)) Insert(std::move(primary));
    }
}

void CNTFSSearchController::MftRecordFound(const MftSighting& sighting) {
    if (mftSightings.size() < kMaxEvidenceItems) mftSightings.push_back(sighting);
}

void CNTFSSearchController::ExamineMftRecord(std::uint64_t sector, const std::uint8_t* bytes, std::uint64_t available) {
    const Bytes head(bytes, std::min<std::uint64_t>(available, kRecordBytes));
    if (head.size() >= 0x30 && HeaderRecordNumber(head) > 0) {
        // A header that names its record (newer layouts) says cheaply that it is not the $MFT's.
        if (head.size() == kRecordBytes) ExamineOrdinaryRecord(sector, head);
        return;
    }
    std::vector<std::uint8_t> own;
    Bytes records(bytes, std::min<std::uint64_t>(available, kSightingSectors * kSectorSize));
    if (records.size() < kSightingSectors * kSectorSize && sector < deviceSectors && device != nullptr) {
        // The records run past the chunk: read them from the device (never past its end).
        const std::uint64_t count = std::min(kSightingSectors, deviceSectors - sector);
        own.resize(static_cast<std::size_t>(count) * kSectorSize);
        if (!device->ReadSectors(own.data(), sector, count)) return;
        records = own;
    }
    if (const auto s = ReadMftSighting(records, sector)) MftRecordFound(*s);
}

void CNTFSSearchController::ExamineOrdinaryRecord(std::uint64_t sector, std::span<const std::uint8_t> record) {
    if (ordinaryRecords.size() >= kMaxEvidenceItems || !IsFileRecordHeader(record)) return;
    const FixedRecord fixed(record);
    const Bytes view = fixed.View();
    if (!IsValidFixedRecord(view) || BaseRecordNumber(view) != 0) return;
    const auto nameAttribute = FindAttribute(view, attr::kFileName, 0);
    const auto name = nameAttribute ? ReadFileName(nameAttribute->bytes) : std::nullopt;
    if (!name) return;
    // The extension: 1 to 4 characters after the last dot, the dot not first.
    const std::size_t dot = name->name.rfind(u'.');
    if (dot == std::u16string::npos || dot == 0 || name->name.size() - dot - 1 < 1 || name->name.size() - dot - 1 > 4) return;
    const RawTypeEntry* type = RawTypeTable::Get().FindByName(name->name);
    if (type == nullptr) return;
    const auto data = FirstDataCluster(view);
    if (!data) return;
    ordinaryRecords.push_back({sector, data->first, type->code});
}

void CNTFSSearchController::CountMatchedFiles(CSearchedNTFSPartitionInfo& c) const {
    if (rawResults == nullptr || c.sectorsPerCluster <= 0) return;
    const auto spc = static_cast<std::uint64_t>(c.sectorsPerCluster);
    const std::uint64_t end = c.firstSector + c.sectorCount;
    const auto first = std::lower_bound(ordinaryRecords.begin(), ordinaryRecords.end(), c.firstSector,
                                        [](const OrdinaryRecord& r, std::uint64_t s) { return r.sector < s; });
    for (auto it = first; it != ordinaryRecords.end() && it->sector < end; ++it) {
        if (it->firstCluster > (end - c.firstSector) / spc) continue;
        const std::uint64_t data = c.firstSector + it->firstCluster * spc;
        if (data >= end) continue;
        const auto find = rawResults->Finds().find(data);
        if (find != rawResults->Finds().end() && find->second->type == it->type) ++c.filesMatched;
    }
}

std::int32_t CNTFSSearchController::SearchChunk(std::uint64_t firstSector, std::uint64_t sectorCount,
                                                SearchStatistics& statistics) {
    if (device == nullptr || sectorCount == 0) return 1;
    const std::uint64_t count = std::min<std::uint64_t>(sectorCount, buffer.size() / kSectorSize);
    if (!device->ReadSectors(buffer.data(), firstSector, count)) return 1;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* p = buffer.data() + i * kSectorSize;
        if (p[510] == 0x55 && p[511] == 0xAA && IsNTFSBootSector(Bytes(p, kSectorSize))) {
            BootSectorFound(firstSector + i, Bytes(p, kSectorSize));
            ++statistics.bootSectors;
        } else if (p[0] == 'F' && p[1] == 'I' && p[2] == 'L' && p[3] == 'E') {
            ++statistics.fileRecords;
            ExamineMftRecord(firstSector + i, p, (count - i) * kSectorSize);
        }
    }
    return 1;
}

void CNTFSSearchController::EndSearch() {
    // $MFT records: where the $MFT's first cluster lies, and whether a mirror agrees.
    std::vector<std::uint64_t> seen;
    seen.reserve(mftSightings.size());
    for (const MftSighting& m : mftSightings)
        seen.push_back(m.sector);
    std::sort(seen.begin(), seen.end());
    auto wasSeen = [&](std::uint64_t sector) { return std::binary_search(seen.begin(), seen.end(), sector); };
    for (const MftSighting& m : mftSightings) {
        std::vector<std::uint32_t> sizes;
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
                    if (wasSeen(probe->firstSector + m.mftCluster * c)) {
                        const Key key{probe->firstSector, probe->sectorsPerCluster};
                        probe->evidence |= found::kMftAndMirror;
                        if (!MergeEvidence(key, probe->evidence, 0)) Insert(std::move(probe));
                        break;
                    }
                }
            }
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
                if (cand.mftRecordSector == CSearchedNTFSPartitionInfo::kUnknown) cand.mftRecordSector = m.sector;
                if (m.bitmapClusters != 0) {
                    cand.bitmapSectors = m.bitmapClusters * c;
                    if ((cand.evidence & found::kBootPrimary) == 0 && (cand.evidence & found::kBootBackup) == 0) {
                        cand.clusterCount = std::min(cand.clusterCount, m.bitmapClusters);
                        cand.sectorCount = cand.clusterCount * c;
                    }
                }
            }
            if (merged) break;
        }
    }
    mftSightings.clear();
    mftSightings.shrink_to_fit();
    // Scores, and the pruning of weak candidates past the first thousand.
    std::size_t position = 0;
    const bool many = candidates.size() > kKeptCandidates;
    for (auto it = candidates.begin(); it != candidates.end();) {
        CSearchedNTFSPartitionInfo& c = *it->second;
        c.structureScore = EvidenceScore(c.evidence);
        const bool keep = !many || position < kKeptCandidates || c.structureScore > 10;
        ++position;
        if (!keep) {
            it = candidates.erase(it);
            continue;
        }
        c.startSector = c.firstSector;
        if (c.mftRecordSector != CSearchedNTFSPartitionInfo::kUnknown) c.treeFlagJoin = 1;
        CountMatchedFiles(c);
        ++it;
    }
    buffer.clear();
    buffer.shrink_to_fit();
    ordinaryRecords.clear();
    ordinaryRecords.shrink_to_fit();
}

void CNTFSSearchController::CollectResults(std::vector<std::unique_ptr<CSearchedPartitionInfo>>& list) {
    for (auto& [key, c] : candidates)
        list.push_back(std::move(c));
    candidates.clear();
}

CFileSystemNode* CNTFSSearchController::BuildTree(CSearchedPartitionInfo* partition, IStorageDev* source,
                                                  std::int32_t index, std::int32_t, std::int32_t,
                                                  IDIRBuildCallback* progress) {
    auto* p = dynamic_cast<CSearchedNTFSPartitionInfo*>(partition);
    if (p == nullptr || source == nullptr || p->sectorsPerCluster <= 0) return nullptr;
    const std::uint64_t sourceSectors = source->GetSectorCount();
    if (p->firstSector >= sourceSectors) return nullptr;
    // A window that ends where the volume ends, so that its backup boot sector is the last.
    const std::uint64_t end = std::min(sourceSectors, p->firstSector + std::min(p->sectorCount, sourceSectors));
    CPartitionDevice window(source, 0, end);
    FoundNtfsVolume found;
    found.firstSector = p->firstSector;
    found.sectorsPerCluster = static_cast<std::uint32_t>(p->sectorsPerCluster);
    found.sectorCount = end - p->firstSector;
    found.mftRecordSector = p->mftRecordSector;
    found.index = index;
    CFileSystemNode* root = ScanFoundNtfsVolume(&window, found, progress);
    if (root == nullptr) return nullptr;
    if (rawResults != nullptr && carving && (progress == nullptr || progress->Poll() != kCancelled)) {
        const std::uint64_t clusters = found.sectorCount / found.sectorsPerCluster;
        const auto use = BuildClusterUseMap(root, clusters);
        if (!use) return root;  // clusters of more than 128 sectors: no free-cluster pass
        RawTreeBuilder builder(rawTypes, carving);
        SetIterator it(*rawResults);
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
