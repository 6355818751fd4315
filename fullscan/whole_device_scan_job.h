// The whole-device scan as one job: the controllers of the scan options, the block loop over
// the source, the carved finds and their "Raw Files" tree under a new root.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fullscan/intelligent_search.h"
#include "fullscan/partition_ranking.h"
#include "model/file_node.h"
#include "raw/raw_result_set.h"
#include "raw/raw_search_controller.h"
#include "support/scan_options.h"

struct WholeScanReport {
    bool started = false; // false: the read-ahead ring could not be built
    bool cancelled = false;
    std::uint64_t sectors = 0;
    std::uint64_t blocks = 0;
    std::uint64_t blocksScanned = 0;
    std::uint64_t finds = 0; // every claimed sector, shown or not
    std::uint64_t controllerFailures = 0;  // block passes lost to a controller that threw
    std::uint64_t sizeFailures = 0;        // finds whose size walk threw (kept without a size)
    double seconds = 0.0;
    std::unique_ptr<CRawResultSet> results;
    // The scan's controllers, kept for building the trees of found partitions.
    std::vector<std::unique_ptr<IFileSystemSearchController>> controllers;
    // The found partitions, ranked, highest first, the suggested ones marked.
    std::vector<std::unique_ptr<CSearchedPartitionInfo>> partitions;
    // With no partition found: "Root" holding "Raw Files" (none when carving is off).
    TreePtr tree;
};

// The partitions built when the user picks none: the suggested ones, in rank order, at most
// kMaxChosenPartitions.
std::vector<std::size_t> DefaultPicks(const WholeScanReport& report);

struct FoundTrees {
    // "Root" holding one volume root per built partition; when cancelled, the volumes built
    // before the cancel (none when there were none)
    TreePtr tree;
    bool cancelled = false;
    std::vector<std::size_t> failed;  // picks whose tree could not be built
};

// Keeps, below root, only the files whose name's extension has a type table entry among codes,
// and the folders that still hold something; the rest is freed. False when nothing is left.
bool PruneTreeToTypes(CFileNode* root, const std::vector<std::int32_t>& codes);

// Builds the trees of the picked partitions (indices into report.partitions) in the order
// given, each by the first controller that supports its type, joined under one new root;
// the files of size 0 are then pruned. Cancelling stops at the build under way, which is
// dropped; the volumes built before it are kept.
FoundTrees BuildFoundPartitionTrees(WholeScanReport& report, IStorageDev* device,
                                    const std::vector<std::size_t>& picks, IDIRBuildCallback* progress);

// A carving-only scan that keeps checkpoints, or goes on from one.
struct WholeScanResume {
    // Where the scan goes on (a block boundary; 0: from the start) and the carving
    // controller's state there.
    std::uint64_t nextSector = 0;
    std::vector<RawFindState> carving;
    // Called on the scan's thread between blocks, every interval and when the scan is stopped,
    // with the first sector not yet scanned whole and the carving controller's state there.
    std::function<void(std::uint64_t nextSector, const std::vector<RawFindState>& carving)> checkpoint;
    std::chrono::milliseconds interval{0};
};

// Whether a scan with these options can keep checkpoints and be taken up again: only the
// carving controller can give its state back, so only a carving-only scan can.
[[nodiscard]] bool CanCheckpoint(const ScanOptions& options);

// Scans device with the controllers the options give; progress may be null, and counts, when
// given, receives the carved finds by type as they are taken. With resume (honoured only when
// CanCheckpoint), the carving controller's state is given back, the scan starts at its sector
// and checkpoints are made as it asks.
WholeScanReport RunWholeScanJob(IStorageDev* device, const ScanOptions& options,
                                IIntelligentSearchCallback* progress,
                                const EventPump& pump = SleepPump, CFindCounts* counts = nullptr,
                                const WholeScanResume* resume = nullptr);
