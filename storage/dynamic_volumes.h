// Assembling the volumes of dynamic disks from the databases of the disks in a list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/dynamic_volume_dev.h"
#include "storage/fs_type.h"
#include "storage/ldm_database.h"
#include "storage/storage_dev.h"

struct DynamicVolumeRecord {
    std::uint64_t size = 0;  // sectors
    std::string kindName;    // "SIMPLE", "MIRROR", "SPANNED", "STRIPPED", "RAID5"
    std::int32_t fsType = kFsUnknown;
    std::u16string label;
    char driveLetter = 0;
    std::string groupName;
    std::string volumeName;
    // Set when the database places the volume where it cannot be (an extent past its member
    // disk's end, or over another extent): such a volume is listed, but its device reads
    // nothing (size 0), so that no scan ever sees another volume's sectors as its own.
    std::string warning;
    std::unique_ptr<IDynamicDevice> device;  // owned until handed to a drive entry
};

// Recognises the file system at a sector of a device (the volume layer's probe); storage
// knows no file system itself.
using FsProbeFn = bool (*)(IStorageDev* device, std::uint64_t atSector, FsProbeResult& result);

// Reads the database of every disk in order and appends each volume it can assemble, once:
// every member carries the whole database, so a volume already in `out` is not added again.
// Returns the number of volumes in out.
int BuildDynamicVolumes(const std::vector<IStorageDev*>& disks, std::vector<DynamicVolumeRecord>& out,
                        FsProbeFn probe);

namespace ldm {

// The fsType a volume record's partition-type byte stands for.
std::int32_t FsTypeOfPartitionType(std::uint8_t type);

struct AssembledVolume {
    std::unique_ptr<CDynamicVolumeDevice> device;
    std::string warning;  // see DynamicVolumeRecord::warning; the device then has size 0
};

// The volumes one database describes, assembled over the disks of the list (whose private
// headers are given, in list order). Extents are checked against their member disks and
// against every other extent of the database on the same disk.
std::vector<AssembledVolume> AssembleVolumes(
    const Database& db, const std::vector<IStorageDev*>& disks,
    const std::vector<std::optional<PrivHead>>& heads, FsProbeFn probe);

}  // namespace ldm
