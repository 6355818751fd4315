// The scan of a known FAT12/16/32 volume for the command line and the application: find its
// boot sector (or, on FAT32, the backup copy), then build its directory tree.
#pragma once

#include <cstdint>

#include "model/run_on_worker.h"
#include "support/scan_options.h"

class CFileSystemNode;
class IDIRBuildCallback;
class IStorageDev;

// Builds the tree of the FAT volume whose boot sector is at firstSector of device, on a worker
// thread, reporting through progress (may be null). Live and deleted entries are both in the
// tree (the caller filters it for an undelete view). The volume node's location is the data
// area start, so extent e of any file lies at that sector + e x sectors per cluster. The
// caller owns the result (FreeTree with properties); none when no usable boot sector is found
// or the user cancelled. Of options, the FAT copies the build may use (useFirstFat,
// useSecondFat) and the date and time rules of the entries (checkFatDates, checkFatTimes)
// count.
[[nodiscard]] CFileSystemNode* ScanFatVolume(IStorageDev* device, std::uint64_t firstSector,
                                             IDIRBuildCallback* progress, const ScanOptions& options,
                                             const EventPump& pump = SleepPump);
// The same with the default options.
[[nodiscard]] inline CFileSystemNode* ScanFatVolume(IStorageDev* device, std::uint64_t firstSector,
                                                    IDIRBuildCallback* progress, const EventPump& pump = SleepPump) {
    return ScanFatVolume(device, firstSector, progress, ScanOptions{}, pump);
}

// Whether a FAT boot sector lies at firstSector (or its FAT32 backup at volume sector 6 when
// the first is damaged); fsType receives 0 FAT12, 1 FAT16 or 2 FAT32 (may be null).
[[nodiscard]] bool IsFatVolume(IStorageDev* device, std::uint64_t firstSector, std::int32_t* fsType);
