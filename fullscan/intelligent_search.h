// The whole-device scan: one pass over a device through the read-ahead ring, showing every
// block of 6144 sectors to each search controller in list order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "model/run_on_worker.h"
#include "model/search_controller.h"
#include "storage/storage_dev.h"

inline constexpr std::uint64_t kScanBlockSectors = 6144;

// The progress sink of a whole-device scan (the progress dialog, the CLI's progress line).
class IIntelligentSearchCallback {
public:
    virtual ~IIntelligentSearchCallback() = default;
    // The index of the block just finished.
    virtual void OnProgress(std::uint64_t position) = 0;
    // Called once, with 0 and the number of blocks.
    virtual void SetRange(std::uint64_t low, std::uint64_t high) = 0;
    // Non-zero once the user has asked to stop.
    virtual std::int32_t IsCancelled() = 0;
    virtual void GetStats(SearchStatistics& out) = 0;
    virtual void SetStats(const SearchStatistics& in) = 0;
};

// What one block loop did.
struct BlockLoopReport {
    bool started = false; // false when the read-ahead ring could not be built
    bool cancelled = false;
    std::uint64_t blocks = 0; // blocks of the device
    std::uint64_t blocksScanned = 0;
    std::uint64_t controllerFailures = 0; // block passes lost to a controller that threw
};

// The ordered controllers of one whole-device scan; does not own them. Runs once.
class CIntelligentSearchController : public IContainerofFileSystemSearchController {
public:
    ~CIntelligentSearchController() override = default;
    void AddController(IFileSystemSearchController* controller) override {
        controllers.push_back(controller);
    }
    void SetDevice(IStorageDev* value) { device = value; }
    void SetCallback(IIntelligentSearchCallback* value) { callback = value; }
    // How many threads run the controllers over a block side by side (1: one after the other
    // on the loop's thread). Each controller still sees the blocks in order, one at a time, and
    // the block is released only when every controller is done with it, so what each finds is
    // the same whatever the number.
    void SetLanes(unsigned count) { lanes = count == 0 ? 1 : count; }
    // A scan taken up again: the blocks before firstBlock were scanned by an earlier run (whose
    // controllers' state was given back to them) and are neither read nor shown.
    void SetFirstBlock(std::uint64_t block) { firstBlock = block; }
    // Called on the loop's thread between two blocks, while no controller works, with the first
    // sector not yet scanned whole: every interval after a whole block, and once more when the
    // scan is stopped. A pass stopped inside a block does not count that block.
    using CheckpointHook = std::function<void(std::uint64_t nextSector)>;
    void SetCheckpoint(CheckpointHook hook, std::chrono::milliseconds interval) {
        checkpoint = std::move(hook);
        checkpointInterval = interval;
    }
    [[nodiscard]] const std::vector<IFileSystemSearchController*>& Controllers() const {
        return controllers;
    }
    [[nodiscard]] bool Finished() const { return finished.load(std::memory_order_acquire); }
    [[nodiscard]] const SearchStatistics& Statistics() const { return statistics; }

    // The block loop, on the calling thread: the ring in front of the device, SetDevice,
    // SetChunkSectors and BeginSearch on every controller, each block to each controller in
    // list order (a controller that throws loses the rest of that block's pass), cancel
    // checked before each block, EndSearch on every controller, then the done flag.
    BlockLoopReport RunBlockLoop();

private:
    std::vector<IFileSystemSearchController*> controllers; // not owned
    IStorageDev* device = nullptr;                         // not owned
    SearchStatistics statistics;
    IIntelligentSearchCallback* callback = nullptr; // not owned; may be null
    unsigned lanes = 1;
    std::uint64_t firstBlock = 0;
    CheckpointHook checkpoint;
    std::chrono::milliseconds checkpointInterval{0};
    std::atomic<bool> finished{false};
};

// Where a whole-device scan starts and what it is told between blocks (see SetFirstBlock and
// SetCheckpoint); the default scans from the start and keeps no checkpoint.
struct BlockLoopResume {
    std::uint64_t firstBlock = 0;
    CIntelligentSearchController::CheckpointHook checkpoint;
    std::chrono::milliseconds interval{0};
};

// Runs the block loop over device on a worker thread while the calling thread pumps, then
// collects every controller's found partitions into results, ranks them, sorts them by rank
// (highest first, stable) and marks the suggested ones. Logs "scan time: %f second". lanes:
// the threads that run the controllers side by side (see SetLanes).
BlockLoopReport RunWholeDeviceScan(IStorageDev* device,
                                   const std::vector<IFileSystemSearchController*>& controllers,
                                   std::vector<std::unique_ptr<CSearchedPartitionInfo>>& results,
                                   IIntelligentSearchCallback* callback,
                                   const EventPump& pump = SleepPump, unsigned lanes = 1,
                                   const BlockLoopResume& resume = {});
