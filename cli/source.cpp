#include "cli/source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "storage/devices.h"
#include "storage/image_open.h"
#include "storage/platform_linux.h"

namespace cli {

OpenedSource OpenSource(const std::string& path, std::string& error) {
    OpenedSource out;
    out.path = path;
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
