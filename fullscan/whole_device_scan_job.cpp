#include "fullscan/whole_device_scan_job.h"

#include <chrono>

#include "fullscan/scan_mode.h"
#include "raw/raw_tree_builder.h"

WholeScanReport RunWholeScanJob(IStorageDev* device, const ScanOptions& options,
                                IIntelligentSearchCallback* progress, const EventPump& pump) {
    WholeScanReport report;
    report.results = std::make_unique<CRawResultSet>();
    report.sectors = device != nullptr ? device->GetSectorCount() : 0;
    auto controllers = BuildScanControllers(options);
    std::vector<IFileSystemSearchController*> list;
    for (auto& c : controllers) {
        c->SetRawResultSet(report.results.get());
        list.push_back(c.get());
    }
    std::vector<std::unique_ptr<CSearchedPartitionInfo>> partitions;
    const auto start = std::chrono::steady_clock::now();
    const BlockLoopReport loop = RunWholeDeviceScan(device, list, partitions, progress, pump);
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.started = loop.started;
    report.cancelled = loop.cancelled;
    report.blocks = loop.blocks;
    report.blocksScanned = loop.blocksScanned;
    report.controllerFailures = loop.controllerFailures;
    report.finds = report.results->Size();
    if (!loop.started) return report;
    // No volume is built yet: the carved files go under a new root without a cluster test.
    RawTreeBuilder builder(options.rawTypeList, options.rawScan != 0);
    SetIterator it(*report.results);
    if (CFileSystemNode* raw = builder.Build(device, it, nullptr, nullptr, false)) {
        report.tree.reset(WrapInRoot(raw));
    }
    return report;
}
