/*
 * Drives the whole-device scan one block at a time. RunWholeDeviceScan sets up a
 * CIntelligentSearchController, runs its RunBlockLoop on a worker while the caller pumps events,
 * then gathers every controller's results and ranks them. RunBlockLoop reads through a read-ahead
 * ring and hands each block to every search controller, either in turn or across a worker pool,
 * while it keeps statistics, failures and a resume point. The calls run in this order: device and
 * chunk size, then carver cancel checks, BeginSearch, the blocks, EndSearch, and finally
 * CollectResults.
 */
#include "fullscan/intelligent_search.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "fullscan/partition_ranking.h"
#include "raw/raw_search_controller.h"
#include "storage/storage_dev_cache.h"
#include "support/log.h"
#include "support/worker_pool.h"

BlockLoopReport CIntelligentSearchController::RunBlockLoop() {
    BlockLoopReport report;
    // The ring starts at the resume block's first sector. With no device no ring is made, and the
    // report comes back with started still false.
    std::unique_ptr<StorageDevCache> ring =
        device ? StorageDevCache::Create(device, firstBlock * kScanBlockSectors) : nullptr;
    if (!ring) {
        LogA3("whole-device scan: the read-ahead ring could not be built");
        // finished is set on this early return as well as at the normal end.
        finished.store(true, std::memory_order_release);
        return report;
    }
    report.started = true;
    for (IFileSystemSearchController* c : controllers)
        c->SetDevice(ring.get());
    for (IFileSystemSearchController* c : controllers)
        c->SetChunkSectors(kScanBlockSectors);
    // The carving analysers poll the stop flag while they size a find, so that a long walk
    // does not hold up a cancel until the next block.
    if (callback) {
        for (IFileSystemSearchController* c : controllers) {
            if (auto* raw = dynamic_cast<CRAWSearchController*>(c))
                raw->SetCancelCheck([cb = callback] { return cb->IsCancelled() != 0; });
        }
    }
    for (IFileSystemSearchController* c : controllers)
        c->BeginSearch();

    std::unique_ptr<support::WorkerPool> pool;
    // A pool is made only for more than one lane and more than one controller. Its size is capped
    // at the controller count, and a pool that came up with fewer than two workers is dropped so
    // the serial path runs.
    if (lanes > 1 && controllers.size() > 1) {
        pool = std::make_unique<support::WorkerPool>(
            static_cast<unsigned>(std::min<std::size_t>(lanes, controllers.size())));
        if (pool->Size() < 2) pool.reset();
    }
    // In the pooled path each controller adds into its own slot, so no two workers write one
    // SearchStatistics. The serial path adds straight into statistics.
    std::vector<SearchStatistics> passes(controllers.size());
    std::vector<char> failed(controllers.size(), 0);
    std::vector<CRAWSearchController*> carvers;
    for (IFileSystemSearchController* c : controllers) {
        if (auto* raw = dynamic_cast<CRAWSearchController*>(c)) carvers.push_back(raw);
    }
    // A carver stopped inside its pass left that block unfinished.
    auto passStopped = [&] {
        return std::any_of(carvers.begin(), carvers.end(), [](const CRAWSearchController* raw) { return raw->Cancelled(); });
    };

    const std::uint64_t sectors = ring->GetSectorCount();
    // The block count rounds up. For example, with 256-sector blocks, 1000 sectors give 3 full
    // blocks and a short fourth of 232 sectors.
    report.blocks = sectors / kScanBlockSectors + (sectors % kScanBlockSectors != 0 ? 1 : 0);
    if (callback) callback->SetRange(0, report.blocks);
    // A resume block past the end is clamped, so the loop body never runs and blocksScanned equals
    // blocks.
    const std::uint64_t start = std::min(firstBlock, report.blocks);
    report.blocksScanned = start;
    // wholeEnd moves only past blocks no carver stopped inside, so a checkpoint never claims a
    // block that was cut short.
    std::uint64_t wholeEnd = start * kScanBlockSectors;  // the first sector not yet scanned whole
    auto lastCheckpoint = std::chrono::steady_clock::now();
    for (std::uint64_t i = start; i < report.blocks; ++i) {
        if (callback && callback->IsCancelled() != 0) {
            report.cancelled = true;
            break;
        }
        // A failed wait on the ring ends the loop without marking the report cancelled.
        if (!ring->WaitForBlock()) break;
        const std::uint64_t first = i * kScanBlockSectors;
        const std::uint64_t count = std::min(kScanBlockSectors, sectors - first);
        if (pool) {
            // Each controller adds to its own statistics; they are summed in list order.
            std::atomic<std::size_t> next{0};
            pool->Run([&](unsigned) {
                // Workers take controller indices from a shared counter, so each controller
                // searches this block once, on whichever worker claims it.
                for (std::size_t k; (k = next.fetch_add(1)) < controllers.size();) {
                    // The slot and failure flag are reset every block, so the sums below add only
                    // this block's counts.
                    passes[k] = {};
                    failed[k] = 0;
                    try {
                        (void)controllers[k]->SearchChunk(first, count, passes[k]);
                    } catch (...) {
                        failed[k] = 1;
                    }
                }
            });
        } else {
            for (std::size_t k = 0; k < controllers.size(); ++k) {
                failed[k] = 0;
                try {
                    (void)controllers[k]->SearchChunk(first, count, statistics);
                } catch (...) {
                    failed[k] = 1;
                }
            }
        }
        for (std::size_t k = 0; k < controllers.size(); ++k) {
            if (pool) {
                statistics.bootSectors += passes[k].bootSectors;
                statistics.fileRecords += passes[k].fileRecords;
                statistics.directoryEntries += passes[k].directoryEntries;
                statistics.carvedFiles += passes[k].carvedFiles;
            }
            if (failed[k] != 0) {
                // Only this controller's pass over the block is lost; the others still see it.
                ++report.controllerFailures;
                LogA3("whole-device scan: a controller failed at block %llu",
                      static_cast<unsigned long long>(i));
            }
        }
        ++report.blocksScanned;
        // A single carver that stopped inside its pass marks the block as not scanned whole.
        const bool whole = !passStopped();
        if (whole) wholeEnd = first + count;
        if (callback) {
            callback->SetStats(statistics);
            callback->OnProgress(i);
        }
        ring->ReleaseBlock();
        // A checkpoint follows only a whole block that is not the last one, and only once
        // checkpointInterval has passed. The clock is read again after the write, so the write's
        // own time does not count.
        if (checkpoint && whole && i + 1 < report.blocks) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastCheckpoint >= checkpointInterval) {
                checkpoint(wholeEnd);
                lastCheckpoint = std::chrono::steady_clock::now();
            }
        }
    }
    // A stop seen inside the last block's pass still counts: that block was not read whole.
    if (!report.cancelled && callback && callback->IsCancelled() != 0) {
        for (IFileSystemSearchController* c : controllers) {
            if (auto* raw = dynamic_cast<CRAWSearchController*>(c); raw && raw->Cancelled())
                report.cancelled = true;
        }
    }
    // On cancel the last whole-scanned sector is handed to checkpoint, whatever the interval.
    if (report.cancelled && checkpoint) checkpoint(wholeEnd);
    for (IFileSystemSearchController* c : controllers) {
        c->EndSearch();
        // The cancel check is cleared so that no carver keeps calling the callback after this
        // loop.
        if (auto* raw = dynamic_cast<CRAWSearchController*>(c)) raw->SetCancelCheck(nullptr);
    }
    pool.reset();
    ring.reset();
    finished.store(true, std::memory_order_release);
    return report;
}

BlockLoopReport RunWholeDeviceScan(IStorageDev* device,
                                   const std::vector<IFileSystemSearchController*>& controllers,
                                   std::vector<std::unique_ptr<CSearchedPartitionInfo>>& results,
                                   IIntelligentSearchCallback* callback, const EventPump& pump,
                                   unsigned lanes, const BlockLoopResume& resume) {
    CIntelligentSearchController container;
    container.SetDevice(device);
    container.SetLanes(lanes);
    container.SetFirstBlock(resume.firstBlock);
    if (resume.checkpoint) container.SetCheckpoint(resume.checkpoint, resume.interval);
    container.SetCallback(callback);
    for (IFileSystemSearchController* c : controllers)
        container.AddController(c);
    const auto start = std::chrono::steady_clock::now();
    // The container lives on this stack and is captured by reference while the worker runs the
    // loop and this thread runs pump.
    const BlockLoopReport report = RunOnWorker([&] { return container.RunBlockLoop(); }, pump);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    LogA2("scan time: %f second", elapsed.count());
    // Results are collected even after a cancel or a missing ring. They are ranked against the
    // device's sector count, or 0 without a device.
    for (IFileSystemSearchController* c : controllers)
        c->CollectResults(results);
    RankSortAndSuggest(results, device != nullptr ? device->GetSectorCount() : 0);
    return report;
}
