// The whole-device scan as one job: the controllers of the scan options, the block loop over
// the source, the carved finds and their "Raw Files" tree under a new root.
#pragma once

#include <cstdint>
#include <memory>

#include "fullscan/intelligent_search.h"
#include "model/file_node.h"
#include "raw/raw_result_set.h"
#include "support/scan_options.h"

struct WholeScanReport {
    bool started = false; // false: the read-ahead ring could not be built
    bool cancelled = false;
    std::uint64_t sectors = 0;
    std::uint64_t blocks = 0;
    std::uint64_t blocksScanned = 0;
    std::uint64_t finds = 0; // every claimed sector, shown or not
    std::uint64_t controllerFailures = 0;
    double seconds = 0.0;
    std::unique_ptr<CRawResultSet> results;
    TreePtr tree; // "Root" holding "Raw Files"; none when carving is off
};

// Scans device with the controllers the options give; progress may be null.
WholeScanReport RunWholeScanJob(IStorageDev* device, const ScanOptions& options,
                                IIntelligentSearchCallback* progress,
                                const EventPump& pump = SleepPump);
