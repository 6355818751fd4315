#include "raw/raw_search_controller.h"

#include <algorithm>
#include <cstring>

#include "storage/storage_dev_cache.h"

CRAWSearchController::CRAWSearchController() = default;

CRAWSearchController::CRAWSearchController(const ScanOptions& options)
    : types(options.rawTypeList), defaultCarvedSize(options.defaultCarvedSize) {}

CRAWSearchController::~CRAWSearchController() = default;

void CRAWSearchController::BeginSearch() {
    context.defaultCarvedSize = defaultCarvedSize;
    registry.Rebuild(types);
    keyed.clear();
    offsetList.clear();
    std::vector<SignatureEntry> all;
    for (const auto& analyser : registry.Analysers())
        analyser->RegisterSignatures(all);
    for (SignatureEntry& e : all) {
        if (e.key.size() < 2) continue;
        (e.offset != 0 ? offsetList : keyed).push_back(std::move(e));
    }
    // Entries sharing their two lead bytes: the longer (more specific) key first, else in
    // registration order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const SignatureEntry& a, const SignatureEntry& b) {
                         if (a.Lead() != b.Lead()) return a.Lead() < b.Lead();
                         return a.key.size() > b.key.size();
                     });
    leadStart.assign(65537, 0);
    std::size_t next = 0;
    for (std::uint32_t lead = 0; lead <= 65536; ++lead) {
        while (next < keyed.size() && keyed[next].Lead() < lead)
            ++next;
        leadStart[lead] = static_cast<std::uint32_t>(next);
    }
}

IRawFileAnalyser* CRAWSearchController::Dispatch(SectorBytes sector, CRawFileInfo& info) const {
    if (leadStart.empty()) return nullptr;
    const std::uint16_t lead = static_cast<std::uint16_t>(sector[0] | (sector[1] << 8));
    for (std::uint32_t i = leadStart[lead]; i < leadStart[lead + 1u]; ++i) {
        if (keyed[i].analyser->TestSector(sector, info, this) != 0) return keyed[i].analyser;
    }
    for (const SignatureEntry& e : offsetList) {
        if (e.analyser->TestSector(sector, info, this) != 0) return e.analyser;
    }
    return nullptr;
}

void CRAWSearchController::TestSectors(const std::uint8_t* bytes, std::uint64_t firstSector,
                                       std::uint64_t count, SearchStatistics& statistics) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* p = bytes + i * kSectorSize;
        std::uint32_t lead4 = 0;
        std::memcpy(&lead4, p, 4);
        if (lead4 == 0) continue;
        if (spare) {
            spare->Reset();
        } else {
            spare = std::make_unique<CRawFileInfo>();
        }
        IRawFileAnalyser* winner = Dispatch(SectorBytes(p, kSectorSize), *spare);
        if (winner == nullptr) continue;
        spare->start = firstSector + i;
        spare->analyser = winner;
        spare->analyserCode = winner->OwnCode();
        ++statistics.carvedFiles;
        CRawFileInfo* find = results != nullptr ? results->Insert(std::move(spare)) : nullptr;
        spare.reset();
        if (find == nullptr) continue;
        SizeFind(*find, winner);
        if (context.window.Cancelled()) break;
    }
}

void CRAWSearchController::SizeFind(CRawFileInfo& find, IRawFileAnalyser* winner) {
    const std::uint64_t available = BytesToEnd(device, find.start);
    const std::uint64_t stated = find.size;
    if (stated != 0 && stated <= available) return;
    find.size = 0;
    context.window.StartFind(FindBudget(context.defaultCarvedSize));
    try {
        (void)winner->DetermineSize(find, device, context);
    } catch (...) {
        ++sizeFailures;
    }
    if (find.size == 0 && stated != 0) find.size = available;
    find.size = std::min(find.size, available);
}

std::int32_t CRAWSearchController::SearchChunk(std::uint64_t firstSector, std::uint64_t sectorCount,
                                               SearchStatistics& statistics) {
    if (registry.Empty() || device == nullptr || sectorCount == 0) return 1;
    // The sectors where they lie in the read-ahead ring, else read in one piece.
    if (auto* ring = dynamic_cast<StorageDevCache*>(device)) {
        const std::span<const std::uint8_t> inRing = ring->FindInRing(firstSector, sectorCount);
        if (!inRing.empty()) {
            TestSectors(inRing.data(), firstSector, sectorCount, statistics);
            spare.reset();
            return 1;
        }
    }
    if (sectorCount > kRingBlockSectors) sectorCount = kRingBlockSectors;
    chunk.resize(static_cast<std::size_t>(sectorCount * kSectorSize));
    if (device->ReadSectors(chunk.data(), firstSector, sectorCount)) {
        TestSectors(chunk.data(), firstSector, sectorCount, statistics);
    }
    spare.reset();
    return 1;
}
