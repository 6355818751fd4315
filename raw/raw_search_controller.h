// The carving controller of a whole-device scan: every sector of every block is shown to the
// analysers whose key starts with the sector's first two bytes (plus the few keys that lie
// away from the sector's start); each claim becomes a find in the scan's result set.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "model/search_controller.h"
#include "raw/raw_analyser.h"
#include "raw/raw_registry.h"
#include "raw/raw_result_set.h"
#include "support/scan_options.h"
#include "support/worker_pool.h"

// One carved find as a checkpoint of the scan keeps it.
struct RawFindState {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::int32_t type = 0;
    std::int32_t analyserCode = kNoAnalyserCode;
    bool operator==(const RawFindState&) const = default;
};

class CRAWSearchController : public IFileSystemSearchController {
public:
    // With the default scan options (no type chosen).
    CRAWSearchController();
    // Keeps the types to find (rawTypeList), the size limit of a find (defaultCarvedSize) and
    // the lanes that test and size a block's sectors side by side (scanLanes; 0: one per
    // processor thread).
    explicit CRAWSearchController(const ScanOptions& options);
    ~CRAWSearchController() override;
    void SetDevice(IStorageDev* device) override { this->device = device; }
    void SetChunkSectors(std::uint32_t /*count*/) override {}
    // Makes the analysers of the chosen types and the two entry tables.
    void BeginSearch() override;
    // Stops the lanes' threads.
    void EndSearch() override;
    std::int32_t SearchChunk(std::uint64_t firstSector, std::uint64_t sectorCount,
                             SearchStatistics& statistics) override;
    void CollectResults(std::vector<std::unique_ptr<CSearchedPartitionInfo>>& /*list*/) override {}
    void SetRawResultSet(CRawResultSet* set) override { results = set; }
    [[nodiscard]] std::int32_t GetKind() const override { return 2; }
    CFileSystemNode* BuildTree(CSearchedPartitionInfo*, IStorageDev*, std::int32_t, std::int32_t,
                               std::int32_t, IDIRBuildCallback*) override {
        return nullptr;
    }
    [[nodiscard]] bool Supports(std::int32_t /*fsType*/) const override { return false; }

    // The types to find; BeginSearch reads them (default: the options' rawTypeList).
    void SetTypes(std::vector<std::int32_t> codes) { types = std::move(codes); }
    [[nodiscard]] const std::vector<SignatureEntry>& KeyedTable() const { return keyed; }
    [[nodiscard]] const std::vector<SignatureEntry>& OffsetList() const { return offsetList; }
    [[nodiscard]] const RawAnalyserRegistry& Registry() const { return registry; }
    // Finds whose DetermineSize threw (kept with whatever size they held).
    [[nodiscard]] std::uint64_t SizeFailures() const { return sizeFailures; }
    // Polled while an analyser works on a find (true: the scan was cancelled); the find's
    // walk then ends where it stands and the rest of the chunk is not tested.
    void SetCancelCheck(std::function<bool()> check);
    [[nodiscard]] bool Cancelled() const;
    // How many lanes test and size a block's sectors (1: the calling thread alone). A block's
    // sectors are cut into pieces the lanes take in turn; the finds of every piece are sized
    // in their lane and taken into the result set in sector order once the block is done, so
    // the finds are the same whatever the number of lanes. Read by BeginSearch.
    void SetLanes(unsigned count) { lanesWanted = count == 0 ? support::WorkerPool::DefaultLanes() : count; }
    [[nodiscard]] unsigned Lanes() const { return pool ? pool->Size() : 1; }
    // The bytes the analysers looked at for the last find sized.
    [[nodiscard]] std::uint64_t LastFindWork() const { return context.window.Spent(); }

    // The controller's state between two blocks: the finds of the result set that start before
    // sector `before`, in start order. Each sector is tested on its own, so these finds are all
    // a scan taken up again at `before` needs. A find of a block stopped half-way starts at or
    // after `before` and is left out.
    [[nodiscard]] std::vector<RawFindState> SaveState(std::uint64_t before) const;
    // Gives the finds of a checkpoint back to the result set, before the scan goes on; a find
    // the set holds already is kept as it is. The analyser of a find given back is known by
    // its code only.
    void RestoreState(const std::vector<RawFindState>& finds);

    // Tests one sector; the winner, or none.
    IRawFileAnalyser* Dispatch(SectorBytes sector, CRawFileInfo& info) const;

private:
    // The find's size, within its work budget and never past the source's end: a size the
    // test read from a header is kept when the source holds it; otherwise the analyser sizes
    // the find from the device (what it can prove), and a find it cannot size runs to the
    // source's end.
    void SizeFind(CRawFileInfo& find, IRawFileAnalyser* winner, RawScanContext& scan,
                  std::uint64_t& failures);
    void TestSectors(const std::uint8_t* bytes, std::uint64_t firstSector, std::uint64_t count,
                     SearchStatistics& statistics);
    // The same over the lanes.
    void TestSectorsInLanes(const std::uint8_t* bytes, std::uint64_t firstSector,
                            std::uint64_t count, SearchStatistics& statistics);

    // What a lane beyond the first keeps of its own (the first lane is the controller's own
    // context, spare and failure count).
    struct Lane {
        RawScanContext context;
        std::unique_ptr<CRawFileInfo> spare;
        std::uint64_t sizeFailures = 0;
    };

    IStorageDev* device = nullptr;    // not owned: the read-ahead ring of the scanned device
    CRawResultSet* results = nullptr; // not owned: the scan's
    std::vector<std::int32_t> types;
    std::uint64_t defaultCarvedSize = ScanOptions{}.defaultCarvedSize;
    RawAnalyserRegistry registry;
    std::vector<SignatureEntry> keyed;      // sorted on the first two key bytes
    std::vector<SignatureEntry> offsetList; // keys away from the sector's start
    std::vector<std::uint32_t> leadStart;   // 65,537 indices into keyed, by lead value
    RawScanContext context;
    std::vector<std::uint8_t> chunk; // a block read when the device is not a ring
    std::unique_ptr<CRawFileInfo> spare;
    std::uint64_t sizeFailures = 0;
    unsigned lanesWanted = 1;
    std::unique_ptr<support::WorkerPool> pool;      // while a search runs with lanes
    std::vector<std::unique_ptr<Lane>> extraLanes;  // lanes 1.. of the pool
    // Per piece of a block: its finds, sized, with the type each was claimed as.
    std::vector<std::vector<std::pair<std::int32_t, std::unique_ptr<CRawFileInfo>>>> pieceFinds;
    std::function<bool()> cancelCheck;
};
