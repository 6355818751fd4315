// The volume label of a FAT volume, from the entries of its root folder.
#pragma once

#include <cstdint>
#include <string>

#include "fat/fat_boot_sector.h"
#include "fat/fat_directory_entry.h"

// Finds the volume label in the root directory.
class CFATVolumeLabelReader {
public:
    // The root's entries are held to checks (the rules the scan options choose).
    explicit CFATVolumeLabelReader(IStorageDev* device, fat::EntryChecks checks = {})
        : device(device), checks(checks) {}
    // label: at most 12 characters. False on a read failure or when the root ends first.
    [[nodiscard]] bool ReadVolumeLabel(std::uint64_t volumeStart, fat::Bytes bootSector,
                                       std::u16string& label);

private:
    // Looks at the entries of one piece; 1 found, 0 go on, -1 stop.
    [[nodiscard]] int ScanPiece(fat::Bytes piece, std::u16string& label) const;

    IStorageDev* device;  // not owned
    fat::EntryChecks checks;
};
