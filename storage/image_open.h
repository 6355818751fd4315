// Opening an image file as a disk: the container format is chosen by content (signatures),
// never by the name alone; a file that is none of them is a raw image (or the first piece of
// a split raw set).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storage/image_dev.h"
#include "storage/storage_dev.h"
#include "support/byte_reader.h"

namespace storage {

enum class ImageFormat { kRaw, kEwf, kVhd, kVhdx, kVmdk, kQcow };

// The format of a file from its first bytes (at least 512 when the file has them) and its
// last 512 bytes (a fixed VHD is raw data followed by a footer).
ImageFormat DetectImageFormat(support::Bytes head, support::Bytes tail);

const char* ImageFormatName(ImageFormat format);

// Opens a regular file read-only as a disk. Returns nullptr and a one-line reason (naming the
// file, segment or parent) when it is a container or split set that cannot be read.
std::unique_ptr<IStorageDev> OpenImageFile(const std::string& path, std::string& error);

// The container description of a device opened by OpenImageFile; none for a raw image or a
// block device.
std::optional<ImageDescription> DescribeImage(IStorageDev* device);

// Why the last read of an image device failed (naming the segment, piece or offset); empty for
// other devices or when no read failed.
std::string ImageLastError(IStorageDev* device);

} // namespace storage
