// The two lists a source is chosen from: the physical disks (and disk images given as disks),
// and the drives on them (partitions of basic disks, dynamic-disk volumes, floppies), each
// with its file system, label, mount point and where it lies on which disk. And whether a
// destination folder shares a disk with the source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/devices.h"
#include "storage/partition_table.h"
#include "storage/platform_linux.h"

namespace volume {

// Where the enumeration looks: a fake tree and table in tests, the system's otherwise.
struct EnumerationRoots {
    std::string sysfs = "/sys";
    std::string mountTable = "/proc/self/mounts";
    std::string dev = "/dev";
};

inline constexpr std::size_t kMaxDisks = 32;
inline constexpr std::size_t kMaxExtents = 32;

struct DiskListEntry {
    std::unique_ptr<IStorageDev> device;
    std::string path;       // the device node, or the image file
    std::string sysfsName;  // "sda"; empty for an image
    DiskInfo info;
    bool removable = false;
    bool isImage = false;
};
using DiskList = std::vector<DiskListEntry>;

// Whole disks, in the kernel's order, at most 32; disks of any size are kept (no 2 TiB limit).
DiskList BuildDiskList(const EnumerationRoots& roots = {});
// Adds a disk image (raw or a container) as if it were a disk; false with error when it
// cannot be opened (a folder, FIFO or device is named as such) or the list is full. An image
// already in the list (the same file: device and inode, whatever the path) stays one disk.
bool AddImageDisk(DiskList& disks, const std::string& path, std::string& error);

struct DiskExtent {
    std::uint64_t firstSector = 0;
    std::uint64_t sectorCount = 0;
    IStorageDev* disk = nullptr;  // not owned
    std::int32_t diskIndex = -1;  // in the disk list
};

enum DriveKind : std::int32_t { kDrivePartition = 0, kDriveDynamic = 1 };

struct DriveEntry {
    std::unique_ptr<IStorageDev> device;
    std::int32_t kind = kDrivePartition;
    std::int32_t fsType = kFsUnknown;
    std::string mountPoint;  // where a drive letter would stand: the mount path, or empty
    std::u16string label;
    bool isFloppy = false;
    std::vector<DiskExtent> extents;  // at most 32
    std::string description;
    bool isUsb = false;
    std::string volumePath;  // the partition's device node ("/dev/sdb1"), when it has one
    std::string volumeKind;  // dynamic volumes: "SIMPLE", "MIRROR", ...
    // Dynamic volumes whose database places an extent past its disk's end or over another
    // extent: why the volume is listed but not assembled (its device then reads nothing).
    std::string warning;
};
using DriveList = std::vector<DriveEntry>;

// Partitions of every disk, dynamic-disk volumes over all disks together, floppies, and the
// clear view of unlocked BitLocker partitions; sorted by SortDriveEntries.
DriveList BuildDriveList(DiskList& disks, const EnumerationRoots& roots = {});

// Gives each partition of a disk whose start the kernel also lists (sysfs) its device node as
// volumePath (a file system on the whole disk: the disk's node); its mount point is then that
// node's entry in the mount table. Partitions of images, and those the kernel does not list,
// keep an empty volumePath.
void ResolveMountPoints(const DiskListEntry& disk, PartitionList& partitions, const EnumerationRoots& roots);

// Mounted drives first, by mount path; then the others in the order they were found.
void SortDriveEntries(DriveList& drives);

// "%s %s" (vendor, product) on ATA, "%s %s %s" with the bus name otherwise, without a vendor
// the product alone; a vendor beginning with "(" counts as none; at most 50 characters.
std::string DiskDescription(const DiskInfo& info);

// Whether the destination folder lies on the source's disk: the file system holding it is
// found in the mount table (the longest mount point above it), its drive entry by that mount
// point, and compared with the source: same mount, or extents on the same disk (whole-disk
// source) or overlapping sector ranges of the same disk.
// source: the source's drive entry, none for a whole-disk source (sourceDiskIndex then names it).
bool ShareSourceDisk(const DriveEntry* source, const std::string& destinationPath, std::int32_t sourceDiskIndex,
                     const DriveList& drives, const std::vector<storage::platform::MountEntry>& mounts);

}  // namespace volume
