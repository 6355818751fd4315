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

class CRAWSearchController : public IFileSystemSearchController {
public:
    // With the default scan options (no type chosen).
    CRAWSearchController();
    // Keeps the types to find (rawTypeList) and the size limit of a find (defaultCarvedSize).
    explicit CRAWSearchController(const ScanOptions& options);
    ~CRAWSearchController() override;
    void SetDevice(IStorageDev* device) override { this->device = device; }
    void SetChunkSectors(std::uint32_t /*count*/) override {}
    // Makes the analysers of the chosen types and the two entry tables.
    void BeginSearch() override;
    void EndSearch() override {}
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
    void SetCancelCheck(std::function<bool()> check) {
        context.window.SetCancelCheck(std::move(check));
    }
    [[nodiscard]] bool Cancelled() const { return context.window.Cancelled(); }
    // The bytes the analysers looked at for the last find sized.
    [[nodiscard]] std::uint64_t LastFindWork() const { return context.window.Spent(); }

    // Tests one sector; the winner, or none.
    IRawFileAnalyser* Dispatch(SectorBytes sector, CRawFileInfo& info) const;

private:
    // The find's size, within its work budget and never past the source's end: a size the
    // test read from a header is kept when the source holds it; otherwise the analyser sizes
    // the find from the device (what it can prove), and a find it cannot size runs to the
    // source's end.
    void SizeFind(CRawFileInfo& find, IRawFileAnalyser* winner);
    void TestSectors(const std::uint8_t* bytes, std::uint64_t firstSector, std::uint64_t count,
                     SearchStatistics& statistics);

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
};
