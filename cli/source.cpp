/*
 * Turns a command's SOURCE argument into a read-only device. OpenSource first hands disk:N and
 * drive:N to OpenListed, which builds an Inventory with BuildInventory and keeps it in the result
 * so that the device can go on reading through the listed disk. Any other path is checked with
 * stat, opened as a whole disk, a partition or an image file, wrapped by GuardDevice and probed by
 * reading its first sector. SourceFilesOf parses the same disk:N and drive:N forms on its own, to
 * name the nodes and files a source reads without opening a device.
 */
#include "cli/source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "storage/devices.h"
#include "storage/image_open.h"
#include "storage/platform_linux.h"
#include "storage/read_guard.h"

namespace cli {

bool BuildInventory(const std::vector<std::string>& diskImages, bool imagesOnly, Inventory& inventory,
                    std::string& error) {
    // The system's disks come first in the list, so the indexes of --disk images follow them; with
    // imagesOnly the images start at index 0.
    if (!imagesOnly) inventory.disks = volume::BuildDiskList();
    for (const std::string& image : diskImages) {
        // The first image that cannot be added stops the build, with error set by AddImageDisk.
        if (!volume::AddImageDisk(inventory.disks, image, error)) return false;
    }
    // The drives are built from the disks just listed, so drives lying on --disk images appear
    // too.
    inventory.drives = volume::BuildDriveList(inventory.disks);
    inventory.mounts = storage::platform::ReadMountTable(volume::EnumerationRoots{}.mountTable);
    return true;
}

namespace {

// disk:N or drive:N; false when path is neither.
bool OpenListed(const std::string& path, const std::vector<std::string>& diskImages, bool imagesOnly,
                OpenedSource& out, std::string& error) {
    const bool disk = path.rfind("disk:", 0) == 0;
    const bool drive = path.rfind("drive:", 0) == 0;
    // A false return means the path is not a listed form and the caller goes on to stat it; a true
    // return means it was handled, with error set if it failed.
    if (!disk && !drive) return false;
    const std::string number = path.substr(disk ? 5 : 6);
    std::size_t index = 0;
    // At most five digits keeps stoul in range: "disk:123456" is refused as an index rather than
    // looked up.
    const bool digits = !number.empty() && number.size() < 6 &&
                        number.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
        error = path + ": " + (disk ? "disk:N" : "drive:N") + " takes an index from the '" +
                (disk ? "disks" : "drives") + "' list";
        return true;
    }
    index = std::stoul(number);
    // The lists live in out because the device may read through them; OpenedSource destroys device
    // before inventory.
    out.inventory = std::make_unique<Inventory>();
    if (!BuildInventory(diskImages, imagesOnly, *out.inventory, error)) return true;
    Inventory& inv = *out.inventory;
    if (disk) {
        if (index >= inv.disks.size()) {
            error = path + ": no such disk (the 'disks' list has " + std::to_string(inv.disks.size()) + ")";
            return true;
        }
        volume::DiskListEntry& entry = inv.disks[index];
        // The disk stays in the list (drives read through it); the source reads through a window.
        out.device = std::make_unique<CVolumeDev>(entry.device.get(), 0);
        out.isWholeDisk = true;
        out.isBlockDevice = !entry.isImage;
        out.path = entry.path;
        out.diskIndex = static_cast<std::int32_t>(index);
        return true;
    }
    if (index >= inv.drives.size()) {
        error = path + ": no such drive (the 'drives' list has " + std::to_string(inv.drives.size()) + ")";
        return true;
    }
    volume::DriveEntry& entry = inv.drives[index];
    // The entry keeps no device after this; out.drive still points at the entry for its extents
    // and paths.
    out.device = std::move(entry.device);
    out.drive = &entry;
    if (!entry.extents.empty()) {
        // The first extent's disk gives the path, and a volume node replaces it when the drive has
        // one, so a drive with no node reports its first member disk.
        out.diskIndex = entry.extents.front().diskIndex;
        if (out.diskIndex >= 0) out.path = inv.disks[static_cast<std::size_t>(out.diskIndex)].path;
    }
    if (!entry.volumePath.empty()) out.path = entry.volumePath;
    out.isBlockDevice = !entry.volumePath.empty();
    return true;
}

}  // namespace

std::vector<std::string> SourceFilesOf(const std::string& source, const std::vector<std::string>& diskImages,
                                       bool imagesOnly) {
    std::vector<std::string> files{source};
    const bool disk = source.rfind("disk:", 0) == 0;
    const bool drive = source.rfind("drive:", 0) == 0;
    if (!disk && !drive) return files;
    const std::string number = source.substr(disk ? 5 : 6);
    // This is the same index check as in OpenListed; a malformed index gives back the argument
    // itself.
    if (number.empty() || number.size() >= 6 || number.find_first_not_of("0123456789") != std::string::npos) {
        return files;
    }
    const std::size_t index = std::stoul(number);
    Inventory inventory;
    std::string error;
    if (!BuildInventory(diskImages, imagesOnly, inventory, error)) return files;
    auto diskPath = [&](std::int32_t i) {
        return i >= 0 && static_cast<std::size_t>(i) < inventory.disks.size()
                   ? inventory.disks[static_cast<std::size_t>(i)].path
                   : std::string();
    };
    // The argument text (such as "disk:0") is not itself a path, so it is dropped here and only
    // put back when no path is found.
    files.clear();
    if (disk) {
        if (index < inventory.disks.size()) files.push_back(inventory.disks[index].path);
    } else if (index < inventory.drives.size()) {
        const volume::DriveEntry& entry = inventory.drives[index];
        if (!entry.volumePath.empty()) files.push_back(entry.volumePath);
        for (const volume::DiskExtent& extent : entry.extents) {
            const std::string member = diskPath(extent.diskIndex);
            // Each member disk is listed once, even when a drive has several extents on the same
            // disk.
            if (!member.empty() && std::find(files.begin(), files.end(), member) == files.end()) {
                files.push_back(member);
            }
        }
    }
    if (files.empty()) files.push_back(source);
    return files;
}

OpenedSource OpenSource(const std::string& path, std::string& error, const std::vector<std::string>& diskImages,
                        bool imagesOnly) {
    OpenedSource out;
    out.path = path;
    if (OpenListed(path, diskImages, imagesOnly, out, error)) {
        // When OpenListed has set an error, any device it already placed is dropped, so the caller
        // sees no device.
        if (!error.empty()) out.device.reset();
        if (out.device && out.device->GetSectorCount() == 0) {
            error = path + ": holds no sectors";
            out.device.reset();
        }
        return out;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return out;
    }
    if (S_ISDIR(st.st_mode)) {
        error = path + ": is a directory, not a disk, partition or image file";
        return out;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        error = path + ": not a block device or an image file";
        return out;
    }
    out.isBlockDevice = S_ISBLK(st.st_mode);
    {
        // The probe is scoped so that its descriptor closes before the device opens its own.
        const storage::platform::Fd probe = storage::platform::OpenReadOnly(path);
        if (!probe.Valid()) {
            error = path + ": cannot open for reading: " + std::strerror(errno);
            return out;
        }
        // Only block devices are asked, so a regular image file is never taken as a whole disk at
        // this point.
        out.isWholeDisk = out.isBlockDevice && storage::platform::IsWholeDisk(probe.Get());
    }
    if (out.isWholeDisk) {
        out.device = std::make_unique<CDiskDev>(path);
    } else if (out.isBlockDevice) {
        out.device = std::make_unique<CVolumeDevice>(path);
    } else if (out.device = storage::OpenImageFile(path, error); !out.device) {
        return out;  // a container or split set that cannot be read: error names why
    }
    // The sector count and all reads below go through the guarded device.
    out.device = storage::GuardDevice(std::move(out.device), path);
    const std::uint64_t sectors = out.device->GetSectorCount();
    if (sectors == 0) {
        error = path + ": smaller than one sector (512 bytes)";
        out.device.reset();
        return out;
    }
    std::vector<unsigned char> sector(kSectorSize);
    if (!out.device->ReadSectors(sector.data(), 0, 1)) {
        // A bad first sector on a source whose other sectors read is a damaged boot sector:
        // the work goes on and the backups are used. A source that reads nothing is refused.
        const int readError = errno;
        // Sector 1 is tried, then the last sector. A one-sector source has no other sectors to
        // try, so it is refused.
        const bool othersRead = sectors > 1 && (out.device->ReadSectors(sector.data(), 1, 1) ||
                                                out.device->ReadSectors(sector.data(), sectors - 1, 1));
        if (!othersRead) {
            const std::string why = storage::ImageLastError(out.device.get());
            error = path + ": cannot read the first sector: " + (why.empty() ? std::strerror(readError) : why);
            out.device.reset();
            return out;
        }
        std::fprintf(stderr,
                     "halyard-cli: %s: sector 0 cannot be read; it is taken as zeros, and the backup boot "
                     "sectors are used\n",
                     path.c_str());
    }
    return out;
}

}  // namespace cli
