// A whole-device scan that survives a crash: while it runs, a checkpoint (the search
// controllers' state after the last whole block and the next sector to read) is written into
// the session file every few minutes and when the scan is stopped; a later run takes the scan
// up from the checkpoint and ends with the same result as a scan that was never stopped.
//
// Only the carving controller gives its state back so far: a scan keeps checkpoints, and can
// be taken up again, when it carves only (rawOnly). Front ends call the functions here; the
// session file is the one SaveSession writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "volume/session.h"
#include "volume/whole_device_job.h"

namespace volume {

// Five minutes between checkpoints. The environment variable HALYARD_CHECKPOINT_SECONDS
// (whole seconds, 0: after every block) overrides it; the tests use it to make checkpoints
// on small images.
std::chrono::milliseconds CheckpointInterval();

// "full", "partition" or "media", as a session names the mode.
std::string WholeDeviceModeName(std::int32_t mode);

// Why a scan of this mode and these options keeps no checkpoint and cannot be taken up again;
// none when it can.
std::optional<std::string> RefuseCheckpoint(std::int32_t mode, const ScanOptions& options);

// Why a checkpoint cannot be taken up by a scan of this mode and these options (another mode,
// other types, with or without --raw-only); none when it can.
std::optional<std::string> CheckpointMismatch(const Session& kept, std::int32_t mode, const ScanOptions& options);

// What the checkpoints of one scan did.
struct CheckpointRecord {
    std::uint64_t written = 0;
    std::uint64_t lastSector = 0;    // the next sector of the last checkpoint written
    bool stoppedKept = false;        // the scan was stopped and its checkpoint was written
    std::optional<SessionResult> failure;  // the first write that failed
};

// The scan of request, keeping checkpoints into path every interval and when stopped, and, with
// from (a checkpoint OpenSession read from that source, CheckpointMismatch having found none),
// going on from it. A scan RefuseCheckpoint refuses runs as ScanWholeDevice does, without
// checkpoints. A finished scan leaves the last checkpoint in path: the caller replaces it with
// the finished session.
WholeDeviceScan ScanWholeDeviceWithCheckpoints(const WholeDeviceRequest& request, const std::string& path,
                                               std::chrono::milliseconds interval, const Session* from,
                                               CheckpointRecord& record);

}  // namespace volume
