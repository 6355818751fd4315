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

// The type codes of one analyser family, for the fuzz targets that drive only that family.
inline std::vector<std::int32_t> PictureTypes() {
    return {8, 15, 17, 23, 24, 26, 27, 31, 32, 46, 49, 59, 69, 70, 71, 72, 82, 83};
}
inline std::vector<std::int32_t> MediaTypes() {
    return {1,  3,  5,  6,  7,  10, 12, 13, 16, 35, 39, 40, 41, 54, 57, 62,
            73, 74, 75, 76, 77, 78, 79, 80, 81, 84};
}

// False when a find breaks an invariant (outside the device, a claim without a winner).
inline bool ExerciseCarving(std::span<const std::uint8_t> bytes,
                            const std::vector<std::int32_t>& types = RawTypesForMode(kModeFull)) {
    testkit::MemoryDev dev(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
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
