// Opening the SOURCE argument of a command: a block device, an image file, or disk:N and
// drive:N from the disk and drive lists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/storage_dev.h"
#include "volume/drive_list.h"

namespace cli {

// The disk and drive lists as a command sees them: the system's disks, then the images given
// with --disk, and the drives on all of them.
struct Inventory {
    volume::DiskList disks;
    volume::DriveList drives;
    std::vector<storage::platform::MountEntry> mounts;
};

// Builds the inventory; false with error when an image given with --disk cannot be opened.
// With imagesOnly the system's disks are left out (not even opened).
bool BuildInventory(const std::vector<std::string>& diskImages, bool imagesOnly, Inventory& inventory,
                    std::string& error);

struct OpenedSource {
    std::unique_ptr<Inventory> inventory;  // disk:N and drive:N: the lists the device lives in
    std::unique_ptr<IStorageDev> device;   // destroyed before the inventory it may read through
    bool isBlockDevice = false;
    bool isWholeDisk = false;  // a whole disk (a block device, or disk:N)
    std::string path;          // the block device or image file; for drive:N a member's
    const volume::DriveEntry* drive = nullptr;  // drive:N: its entry (the device moved out of it)
    std::int32_t diskIndex = -1;                // disk:N, and a partition's disk
};

// The block devices and files a SOURCE argument reads, for the checks of every output: the
// path itself; for disk:N its disk's node or image file; for drive:N its partition's node and
// every disk it lies on (each member disk of a dynamic volume). A listed source that does not
// exist gives the argument itself (the command fails on it later).
std::vector<std::string> SourceFilesOf(const std::string& source, const std::vector<std::string>& diskImages,
                                       bool imagesOnly);

// Opens path read-only. On failure returns no device and sets error to a one-line message.
// disk:N and drive:N name entries of the lists built with the images of diskImages.
OpenedSource OpenSource(const std::string& path, std::string& error,
                        const std::vector<std::string>& diskImages = {}, bool imagesOnly = false);

}  // namespace cli
