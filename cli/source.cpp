#include "cli/source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "storage/devices.h"
#include "storage/image_open.h"
#include "storage/platform_linux.h"

namespace cli {

bool BuildInventory(const std::vector<std::string>& diskImages, bool imagesOnly, Inventory& inventory,
                    std::string& error) {
    if (!imagesOnly) inventory.disks = volume::BuildDiskList();
    for (const std::string& image : diskImages) {
        if (!volume::AddImageDisk(inventory.disks, image, error)) return false;
    }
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
    if (!disk && !drive) return false;
    const std::string number = path.substr(disk ? 5 : 6);
    std::size_t index = 0;
    const bool digits = !number.empty() && number.size() < 6 &&
                        number.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
        error = path + ": " + (disk ? "disk:N" : "drive:N") + " takes an index from the '" +
                (disk ? "disks" : "drives") + "' list";
        return true;
    }
    index = std::stoul(number);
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
    out.device = std::move(entry.device);
    out.drive = &entry;
    if (!entry.extents.empty()) {
        out.diskIndex = entry.extents.front().diskIndex;
        if (out.diskIndex >= 0) out.path = inv.disks[static_cast<std::size_t>(out.diskIndex)].path;
    }
    if (!entry.volumePath.empty()) out.path = entry.volumePath;
    out.isBlockDevice = !entry.volumePath.empty();
    return true;
}

}  // namespace

OpenedSource OpenSource(const std::string& path, std::string& error, const std::vector<std::string>& diskImages,
                        bool imagesOnly) {
    OpenedSource out;
    out.path = path;
    if (OpenListed(path, diskImages, imagesOnly, out, error)) {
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
        const storage::platform::Fd probe = storage::platform::OpenReadOnly(path);
        if (!probe.Valid()) {
            error = path + ": cannot open for reading: " + std::strerror(errno);
            return out;
        }
        out.isWholeDisk = out.isBlockDevice && storage::platform::IsWholeDisk(probe.Get());
    }
    if (out.isWholeDisk) {
        out.device = std::make_unique<CDiskDev>(path);
    } else if (out.isBlockDevice) {
        out.device = std::make_unique<CVolumeDevice>(path);
    } else if (out.device = storage::OpenImageFile(path, error); !out.device) {
        return out;  // a container or split set that cannot be read: error names why
    }
    const std::uint64_t sectors = out.device->GetSectorCount();
    if (sectors == 0) {
        error = path + ": smaller than one sector (512 bytes)";
        out.device.reset();
        return out;
    }
    std::vector<unsigned char> sector(kSectorSize);
    if (!out.device->ReadSectors(sector.data(), 0, 1)) {
        const std::string why = storage::ImageLastError(out.device.get());
        error = path + ": cannot read the first sector: " + (why.empty() ? std::strerror(errno) : why);
        out.device.reset();
        return out;
    }
    return out;
}

}  // namespace cli
