/*
 * Carries a whole-device scan's carving state into the session file while the scan runs. The
 * options are first resolved to the type list the scan really uses, and the source is
 * fingerprinted. A callback, handed to ScanWholeDevice through WholeScanResume, saves one
 * checkpoint each time it is called. CheckpointMismatch compares a kept checkpoint with options
 * resolved the same way, so a resumed scan carves exactly the types it started with.
 */
#include "volume/scan_checkpoint.h"

#include <cstdlib>

#include "fullscan/scan_mode.h"
#include "support/log.h"

namespace volume {

namespace {

constexpr std::chrono::minutes kCheckpointEvery{5};

// The options as the scan runs them: an empty type list is the mode's own.
ScanOptions Resolved(std::int32_t mode, ScanOptions options) {
    // An empty list and the mode's own list must compare equal in CheckpointMismatch, so both
    // sides go through this before their types are compared or stored.
    if (options.rawTypeList.empty()) SetMode(mode, options);
    return options;
}

}  // namespace

std::chrono::milliseconds CheckpointInterval() {
    const char* text = std::getenv("HALYARD_CHECKPOINT_SECONDS");
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        const unsigned long long seconds = std::strtoull(text, &end, 10);
        // Only a whole decimal number of seconds up to one day is taken. "30" gives 30 seconds and
        // "0" a checkpoint after every block. Values such as "30s" or "90000" fall back to
        // kCheckpointEvery.
        if (end != nullptr && *end == '\0' && seconds <= 86400) return std::chrono::seconds(seconds);
    }
    return kCheckpointEvery;
}

std::string WholeDeviceModeName(std::int32_t mode) {
    // Any mode other than the two named ones is called "full".
    return mode == kModeDigitalMedia ? "media" : mode == kModePartition ? "partition" : "full";
}

std::optional<std::string> RefuseCheckpoint(std::int32_t mode, const ScanOptions& options) {
    if (CanCheckpoint(options)) return std::nullopt;
    if (options.rawScan == 0) return "a scan that does not carve keeps no checkpoint";
    return "only a scan that carves alone (--raw-only) can be taken up again; the file-system searches of --mode " +
           WholeDeviceModeName(mode) + " keep no checkpoint yet";
}

std::optional<std::string> CheckpointMismatch(const Session& kept, std::int32_t mode, const ScanOptions& options) {
    if (!kept.checkpoint) return "it holds no checkpoint";
    const SessionCheckpoint& c = *kept.checkpoint;
    const std::string name = WholeDeviceModeName(mode);
    if (kept.mode != name) return "the scan was made with --mode " + kept.mode + ", not --mode " + name;
    if (c.rawOnly != (options.rawOnly != 0)) {
        return c.rawOnly ? std::string("the scan was made with --raw-only") : std::string("the scan was made without --raw-only");
    }
    // The ordered lists are compared, so the same types in another order count as other types.
    if (Resolved(mode, options).rawTypeList != c.types) return "the scan was made with other --types";
    return std::nullopt;
}

WholeDeviceScan ScanWholeDeviceWithCheckpoints(const WholeDeviceRequest& request, const std::string& path,
                                               std::chrono::milliseconds interval, const Session* from,
                                               CheckpointRecord& record) {
    // The record is reset before anything else, so a refused scan reports no checkpoint written.
    record = CheckpointRecord{};
    if (request.device == nullptr || RefuseCheckpoint(request.mode, request.options)) return ScanWholeDevice(request);
    const ScanOptions options = Resolved(request.mode, request.options);
    // The source is fingerprinted once, before the read-ahead ring takes the device.
    Session kept;
    kept.mode = WholeDeviceModeName(request.mode);
    kept.source = FingerprintSource(*request.device);
    SessionCheckpoint base;
    base.rawOnly = options.rawOnly != 0;
    base.types = options.rawTypeList;

    WholeScanResume resume;
    if (from != nullptr && from->checkpoint) {
        resume.nextSector = from->checkpoint->nextSector;
        resume.carving = from->checkpoint->carving;
    }
    resume.interval = interval;
    // Runs inside ScanWholeDevice and captures kept, base and record by reference, so the resume
    // must not outlive this call. Each call writes base plus the new position and carving state,
    // then empties kept.checkpoint again. A failed write does not stop the scan, and only the
    // first failure is kept.
    resume.checkpoint = [&](std::uint64_t next, const std::vector<RawFindState>& carving) {
        kept.checkpoint = base;
        kept.checkpoint->nextSector = next;
        kept.checkpoint->carving = carving;
        const SessionResult written = SaveSession(path, kept);
        kept.checkpoint.reset();
        if (!written.Ok()) {
            LogA3("checkpoint: %s", written.reason.c_str());
            if (!record.failure) record.failure = written;
            return;
        }
        ++record.written;
        record.lastSector = next;
    };
    // A copy, so the caller's request keeps its own options and no resume pointer.
    WholeDeviceRequest running = request;
    running.options = options;
    running.resume = &resume;
    WholeDeviceScan scan = ScanWholeDevice(running);
    // The caller gets the resolved options, including the type list the checkpoints recorded.
    scan.options = options;
    // Example: a scan cancelled after two checkpoints, none failing, sets stoppedKept. A cancel
    // before the first checkpoint, or after any failed write, leaves it false.
    record.stoppedKept = scan.report.cancelled && !record.failure && record.written > 0;
    return scan;
}

}  // namespace volume
