/*
 * Runs carving over blocks of sectors. BeginSearch makes the analysers, files their keys into a
 * table indexed by the two lead bytes plus a list of keys at other offsets, and sets up worker
 * lanes; it must run before SearchChunk. SearchChunk hands each block to TestSectors, which shows
 * every non-empty sector to Dispatch and sizes each new find before it is kept. With a pool, lanes
 * take pieces of a block, hold their finds per piece and insert them in piece order once all lanes
 * are done, so the result set is only read while lanes run. EndSearch folds the lanes'
 * size-failure counts back.
 */
#include "raw/raw_search_controller.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "storage/storage_dev_cache.h"

CRAWSearchController::CRAWSearchController() = default;

CRAWSearchController::CRAWSearchController(const ScanOptions& options)
    : types(options.rawTypeList), defaultCarvedSize(options.defaultCarvedSize) {
    SetLanes(options.scanLanes);
}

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
        // Keys shorter than 2 bytes or reaching past the sector are dropped: a 3-byte key at
        // offset 510 fails since 510 > 509.
        if (e.key.size() < 2 || e.offset > kSectorSize - e.key.size()) continue;
        (e.offset != 0 ? offsetList : keyed).push_back(std::move(e));
    }
    // Entries sharing their two lead bytes: the longer (more specific) key first, else in
    // registration order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const SignatureEntry& a, const SignatureEntry& b) {
                         if (a.Lead() != b.Lead()) return a.Lead() < b.Lead();
                         return a.key.size() > b.key.size();
                     });
    pool.reset();
    extraLanes.clear();
    if (lanesWanted > 1) {
        pool = std::make_unique<support::WorkerPool>(lanesWanted);
        // With fewer than two workers the pool is dropped and the whole scan runs on this thread.
        if (pool->Size() < 2) pool.reset();
    }
    if (pool) {
        // Lane 0 is this controller's own context and spare, so extra lanes are made for indices 1
        // up to Size() - 1.
        for (unsigned i = 1; i < pool->Size(); ++i) {
            auto lane = std::make_unique<Lane>();
            lane->context.defaultCarvedSize = defaultCarvedSize;
            // The cancel check is copied into every lane, so a cancel set before BeginSearch
            // reaches them too.
            if (cancelCheck) lane->context.window.SetCancelCheck(cancelCheck);
            extraLanes.push_back(std::move(lane));
        }
    }
    // leadStart[lead] is the index of the first keyed entry whose Lead is at least lead, so the
    // entries of lead L are [leadStart[L], leadStart[L + 1]); the 65537th slot makes L + 1 valid
    // for L = 65535. E.g. leads 0x1234, 0x5678, 0x5678 give leadStart[0x1235] = 1 and
    // leadStart[0x5679] = 3.
    leadStart.assign(65537, 0);
    std::size_t next = 0;
    for (std::uint32_t lead = 0; lead <= 65536; ++lead) {
        while (next < keyed.size() && keyed[next].Lead() < lead)
            ++next;
        leadStart[lead] = static_cast<std::uint32_t>(next);
    }
}

// The pool is destroyed first, so no lane still runs while its counts are summed.
void CRAWSearchController::EndSearch() {
    pool.reset();
    for (const auto& lane : extraLanes)
        sizeFailures += lane->sizeFailures;
    extraLanes.clear();
}

// Also kept for the lanes a later BeginSearch makes.
void CRAWSearchController::SetCancelCheck(std::function<bool()> check) {
    cancelCheck = check;
    for (const auto& lane : extraLanes)
        lane->context.window.SetCancelCheck(check);
    context.window.SetCancelCheck(std::move(check));
}

bool CRAWSearchController::Cancelled() const {
    if (context.window.Cancelled()) return true;
    return std::any_of(extraLanes.begin(), extraLanes.end(),
                       [](const auto& lane) { return lane->context.window.Cancelled(); });
}

// Answers the first analyser that claims the sector, trying the keys at its start before those at
// other offsets. Only the key's first two bytes are compared here; the rest is left to TestSector.
// With no BeginSearch run, leadStart is empty and nothing is dispatched.
IRawFileAnalyser* CRAWSearchController::Dispatch(SectorBytes sector, CRawFileInfo& info) const {
    if (leadStart.empty()) return nullptr;
    // Built the same little-endian way as Lead, so the sector's bytes index the table directly.
    const std::uint16_t lead = static_cast<std::uint16_t>(sector[0] | (sector[1] << 8));
    for (std::uint32_t i = leadStart[lead]; i < leadStart[lead + 1u]; ++i) {
        if (keyed[i].analyser->TestSector(sector, info, this) != 0) return keyed[i].analyser;
    }
    for (const SignatureEntry& e : offsetList) {
        // As with the keys at the sector's start, only a sector with the key's first two bytes
        // where the key lies is shown to its analyser (BeginSearch keeps keys inside a sector).
        if (sector[e.offset] != e.key[0] || sector[e.offset + 1] != e.key[1]) continue;
        if (e.analyser->TestSector(sector, info, this) != 0) return e.analyser;
    }
    return nullptr;
}

// Sectors whose first four bytes are zero are skipped. The spare is reused across rejected sectors
// and handed to the result set on a claim; a find whose start sector is already held is counted in
// statistics, but not sized or kept.
void CRAWSearchController::TestSectors(const std::uint8_t* bytes, std::uint64_t firstSector,
                                       std::uint64_t count, SearchStatistics& statistics) {
    if (pool && results != nullptr) {
        TestSectorsInLanes(bytes, firstSector, count, statistics);
        return;
    }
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
        // Without a result set the find is counted and dropped.
        CRawFileInfo* find = results != nullptr ? results->Insert(std::move(spare)) : nullptr;
        spare.reset();
        if (find == nullptr) continue;
        SizeFind(*find, winner, context, sizeFailures);
        // Stops the block at a cancel; the finds already sized are kept.
        if (context.window.Cancelled()) break;
    }
}

void CRAWSearchController::TestSectorsInLanes(const std::uint8_t* bytes, std::uint64_t firstSector,
                                              std::uint64_t count, SearchStatistics& statistics) {
    // 64 KiB pieces: small enough that a lane held up by a long walk leaves the rest of the
    // block to the others, large enough that taking a piece costs nothing.
    constexpr std::uint64_t kPieceSectors = 128;
    // E.g. count 300 gives 3 pieces: sectors 0 to 127, 128 to 255 and 256 to 299. pieceFinds keeps
    // its size across calls and is emptied piece by piece after the merge.
    const std::uint64_t pieces = (count + kPieceSectors - 1) / kPieceSectors;
    if (pieceFinds.size() < pieces) pieceFinds.resize(static_cast<std::size_t>(pieces));
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    pool->Run([&](unsigned index) {
        // Each lane has its own window buffer, since a pointer from At stays valid only until the
        // next At on that buffer.
        RawScanContext& scan = index == 0 ? context : extraLanes[index - 1]->context;
        std::unique_ptr<CRawFileInfo>& laneSpare = index == 0 ? spare : extraLanes[index - 1]->spare;
        std::uint64_t& failures = index == 0 ? sizeFailures : extraLanes[index - 1]->sizeFailures;
        while (!stop.load(std::memory_order_relaxed)) {
            const std::uint64_t piece = next.fetch_add(1, std::memory_order_relaxed);
            if (piece >= pieces) break;
            // Each piece is taken by one lane only, so its list needs no lock.
            auto& out = pieceFinds[static_cast<std::size_t>(piece)];
            const std::uint64_t end = std::min(count, (piece + 1) * kPieceSectors);
            for (std::uint64_t i = piece * kPieceSectors; i < end; ++i) {
                const std::uint8_t* p = bytes + i * kSectorSize;
                std::uint32_t lead4 = 0;
                std::memcpy(&lead4, p, 4);
                if (lead4 == 0) continue;
                if (laneSpare) {
                    laneSpare->Reset();
                } else {
                    laneSpare = std::make_unique<CRawFileInfo>();
                }
                IRawFileAnalyser* winner = Dispatch(SectorBytes(p, kSectorSize), *laneSpare);
                if (winner == nullptr) continue;
                laneSpare->start = firstSector + i;
                laneSpare->analyser = winner;
                laneSpare->analyserCode = winner->OwnCode();
                // The result set is only read while the lanes run: a find it holds already
                // (a block shown twice) is neither sized nor taken again.
                const std::int32_t claimed = laneSpare->type;
                if (results->Finds().count(laneSpare->start) == 0)
                    SizeFind(*laneSpare, winner, scan, failures);
                out.emplace_back(claimed, std::move(laneSpare));
                if (scan.window.Cancelled()) {
                    // Other lanes see the flag only before taking a new piece, so they finish the
                    // piece they hold.
                    stop.store(true, std::memory_order_relaxed);
                    break;
                }
            }
        }
    });
    // Merged on this thread in piece order; Insert drops any find whose start sector is already
    // held.
    for (std::uint64_t piece = 0; piece < pieces; ++piece) {
        for (auto& [claimed, find] : pieceFinds[static_cast<std::size_t>(piece)]) {
            ++statistics.carvedFiles;
            (void)results->Insert(std::move(find), claimed);
        }
        pieceFinds[static_cast<std::size_t>(piece)].clear();
    }
}

// A stated size that fits before the device's end is kept unsized. Otherwise DetermineSize gets a
// fresh budget, and an exception from it counts as a failure. E.g. a stated 10 MB with 4 MB left
// on the device, when DetermineSize finds nothing, becomes 4 MB; with no stated size it stays 0.
void CRAWSearchController::SizeFind(CRawFileInfo& find, IRawFileAnalyser* winner,
                                    RawScanContext& scan, std::uint64_t& failures) {
    const std::uint64_t available = BytesToEnd(device, find.start);
    const std::uint64_t stated = find.size;
    if (stated != 0 && stated <= available) return;
    find.size = 0;
    scan.window.StartFind(FindBudget(scan.defaultCarvedSize));
    try {
        (void)winner->DetermineSize(find, device, scan);
    } catch (...) {
        ++failures;
    }
    if (find.size == 0 && stated != 0) find.size = available;
    find.size = std::min(find.size, available);
}

// Always answers 1. Sectors found in the read-ahead ring are tested where they lie; otherwise one
// read covers at most kRingBlockSectors, and a failed read tests nothing. The spare is released
// after each chunk.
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

// The map is ordered by start sector, so the walk stops at the first find at or past before.
std::vector<RawFindState> CRAWSearchController::SaveState(std::uint64_t before) const {
    std::vector<RawFindState> out;
    if (results == nullptr) return out;
    const auto& finds = results->Finds();
    for (auto it = finds.begin(); it != finds.end() && it->first < before; ++it) {
        const CRawFileInfo& f = *it->second;
        out.push_back({f.start, f.size, f.type, f.analyserCode});
    }
    return out;
}

// Restored finds have no analyser pointer; a start sector already held is skipped by Insert, and
// the rest are counted under their type.
void CRAWSearchController::RestoreState(const std::vector<RawFindState>& finds) {
    if (results == nullptr) return;
    for (const RawFindState& f : finds) {
        auto info = std::make_unique<CRawFileInfo>();
        info->start = f.start;
        info->size = f.size;
        info->type = f.type;
        info->analyserCode = f.analyserCode;
        (void)results->Insert(std::move(info));
    }
}
