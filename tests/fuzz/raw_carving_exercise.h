// A small device's bytes through the carving scan: every analyser's test on every sector, the
// controller's dispatch and size rules over the whole device, and the "Raw Files" tree of what it
// found. Shared by the libFuzzer target and the replay of tests/regress/raw in the unit tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fullscan/intelligent_search.h"
#include "fullscan/scan_mode.h"
#include "raw/raw_registry.h"
#include "raw/raw_search_controller.h"
#include "raw/raw_tree_builder.h"
#include "testkit/memory_dev.h"

namespace raw_fuzz {

// False when a find breaks an invariant (outside the device, a claim without a winner).
inline bool ExerciseCarving(std::span<const std::uint8_t> bytes) {
    testkit::MemoryDev dev(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    const std::vector<std::int32_t> types = RawTypesForMode(kModeFull);
    RawAnalyserRegistry registry;
    registry.Rebuild(types);
    for (std::uint64_t s = 0; s < dev.GetSectorCount(); ++s) {
        for (const auto& analyser : registry.Analysers()) {
            CRawFileInfo info;
            (void)analyser->TestSector(SectorBytes(dev.Sector(s), kSectorSize), info, nullptr);
        }
    }
    CRAWSearchController raw;
    raw.SetTypes(types);
    CRawResultSet set;
    raw.SetRawResultSet(&set);
    // Straight over the device: the ring's work does not depend on the bytes, and building
    // its 60 MiB for every input would slow the fuzzer a hundredfold.
    raw.SetDevice(&dev);
    raw.BeginSearch();
    SearchStatistics stats;
    for (std::uint64_t first = 0; first < dev.GetSectorCount(); first += kScanBlockSectors) {
        (void)raw.SearchChunk(first, std::min(kScanBlockSectors, dev.GetSectorCount() - first),
                              stats);
    }
    raw.EndSearch();
    if (stats.carvedFiles != set.Size()) return false;
    for (const auto& [start, find] : set.Finds()) {
        if (start >= dev.GetSectorCount() || find->analyser == nullptr || find->start != start)
            return false;
    }
    RawTreeBuilder builder(types, true);
    SetIterator it(set);
    TreePtr tree(builder.Build(&dev, it, nullptr, nullptr, false));
    return tree != nullptr;
}

} // namespace raw_fuzz
