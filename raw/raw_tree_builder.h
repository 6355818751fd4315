// The "Raw Files" folder of a found-file tree: one folder per carved type (named by its
// description), files "FILE%03d.EXT", at most 300 per folder, in range folders beyond that.
#pragma once

#include <cstdint>
#include <vector>

#include "model/build_callback.h"
#include "model/cluster_use.h"
#include "model/file_node.h"
#include "model/run_on_worker.h"
#include "raw/raw_result_set.h"
#include "support/scan_options.h"

inline constexpr std::uint64_t kFilesPerFolder = 300;

class RawTreeBuilder {
public:
    // The types shown and whether carving is on: the options' rawTypeList and rawScan, or
    // as given.
    explicit RawTreeBuilder(const ScanOptions& options);
    RawTreeBuilder(std::vector<std::int32_t> types, bool rawScan)
        : types(std::move(types)), rawScan(rawScan) {}

    // The root folder of the carved files, or none when carving is off. A find is taken when
    // its type is chosen and in the type table, its start sector is free for clusterUse (when
    // given), and its size is known. With ownThread the build runs on a worker while pump runs.
    CFileSystemNode* Build(IStorageDev* device, IIterator& results,
                           const IIsClusterUsed* clusterUse, IDIRBuildCallback* progress,
                           bool ownThread, const EventPump& pump = SleepPump);

private:
    CFileSystemNode* BuildHere(IIterator& results, const IIsClusterUsed* clusterUse,
                               IDIRBuildCallback* progress);

    std::vector<std::int32_t> types;
    bool rawScan = true;
};
