// Deleted Recovery of one volume as a job: find where the volume starts, recognise its file
// system, run its engine, keep what the request asks for, tick what the filter passes.
// Front ends choose the request and show the report; they hold no recovery logic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/build_callback.h"
#include "model/file_node.h"
#include "model/found_file_filter.h"
#include "storage/partition_table.h"
#include "storage/storage_dev.h"
#include "support/scan_options.h"
#include "volume/find_condition.h"

namespace volume {

struct ScanRequest {
    IStorageDev* device = nullptr;          // not owned
    std::uint64_t offset = 0;               // first sector of the volume on the device
    std::optional<std::size_t> partition;   // else: partition N of the device's table
    bool keepLive = false;                  // keep live entries, not only deleted ones
    // Map the clusters of the live files before they are left out, for the overwrite check of
    // the conditions (see find_condition.h).
    bool liveClusters = false;
    const FoundFileFilter* filter = nullptr;  // not owned; ticks the files that pass
    IDIRBuildCallback* progress = nullptr;  // not owned; stages, progress and cancel
    // Not owned; the options the engine runs with. None: the process-wide record, which only
    // the front ends should rely on.
    const ScanOptions* options = nullptr;
};

enum class ScanOutcome {
    kDone,           // tree holds the result (possibly an empty root)
    kBadRequest,     // the request cannot be met (no such partition, offset past the end)
    kUnreadable,     // the volume's first sector cannot be read, or its engine failed
    kUnrecognised,   // no known file system at the volume's start
    kCancelled,
    kFailed,         // the scan stopped on an internal error (message says which)
};

struct ScanReport {
    ScanOutcome outcome = ScanOutcome::kDone;
    std::string message;  // why, for every outcome but kDone
    // The device's partitions, when the request named a missing one or a partitioned disk
    // was scanned at sector 0 without a file system there.
    PartitionList partitions;
    std::int32_t fsType = kFsUnknown;
    std::uint64_t volumeStart = 0;
    TreePtr tree;
    bool filtered = false;    // a filter ticked the files that pass; nothing else is ticked
    std::size_t matches = 0;  // files the filter passed
    // The clusters the volume's live files use, when the request asked for them.
    std::unique_ptr<CLiveClusterIndex> liveClusters;
};

ScanReport ScanVolume(const ScanRequest& request);

// A scan that stopped on an internal error: the outcome kFailed with "The scan failed: why".
ScanReport FailedScan(const std::string& why);

}  // namespace volume
