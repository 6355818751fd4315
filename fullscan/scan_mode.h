// The two mode-dependent inputs of a whole-device scan: the file types to carve and the
// list of search controllers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/search_controller.h"
#include "support/scan_options.h"

enum RecoveryMode : std::int32_t {
    kModeDeleted = 0,
    kModeFull = 1,
    kModePartition = 2,
    kModeDigitalMedia = 3,
    kModeAndroid = 4,
};

// The type codes a mode carves: Digital Media Recovery the Graphics then the Multimedia
// list; every other mode the six lists (Multimedia, Graphics, Documents, Archives, Email,
// Databases and Financials). The type view's seventh list is never taken.
std::vector<std::int32_t> RawTypesForMode(std::int32_t mode);

// Stores the mode's types in options.rawTypeList.
void SetMode(std::int32_t mode, ScanOptions& options = GetScanOptions());

// The controllers of a whole-device scan: the FAT, NTFS and exFAT controllers unless rawOnly,
// then the carving controller when rawScan is set. Each keeps what it needs of options: the
// scan reads nothing else (the exFAT controller needs none).
std::vector<std::unique_ptr<IFileSystemSearchController>>
BuildScanControllers(const ScanOptions& options = GetScanOptions());
