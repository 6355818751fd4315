// Opening the SOURCE argument of a command: a block device or an image file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/storage_dev.h"

namespace cli {

struct OpenedSource {
    std::unique_ptr<IStorageDev> device;
    bool isBlockDevice = false;
    bool isWholeDisk = false;  // a whole-disk block device (not a partition)
    std::string path;
};

// Opens path read-only. On failure returns no device and sets error to a one-line message.
OpenedSource OpenSource(const std::string& path, std::string& error);

}  // namespace cli
