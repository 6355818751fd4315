// The scan of a known exFAT volume (every entry, live and deleted, with its state) and the
// recogniser the file-system probe asks.
#pragma once

#include <cstdint>

#include "model/run_on_worker.h"
#include "storage/fs_type.h"

class CFileSystemNode;
class IDIRBuildCallback;
class IStorageDev;

// Mounts the exFAT volume starting at firstSector of device on the calling thread (through a
// window device), then builds its tree on a worker thread, reporting through progress (may be
// null). The caller owns the result (FreeTree with properties). None when the volume is not
// exFAT or cannot be mounted, or the user cancelled; an empty volume gives a root with no
// children.
[[nodiscard]] CFileSystemNode* ScanExFatVolume(IStorageDev* device, std::uint64_t firstSector,
                                               IDIRBuildCallback* progress,
                                               const EventPump& pump = SleepPump);

// True when an exFAT volume starting at atSector mounts; then result has fsType 8, the
// volume's length in 512-byte sectors and its label. Nothing else of result is changed.
[[nodiscard]] bool ProbeExFat(IStorageDev* device, std::uint64_t atSector, FsProbeResult& result);
