// What the image fuzz target does with one input file, shared with the replay of
// tests/regress/image: open it by content, read its start, its end and spread across it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/image_open.h"

namespace image_fuzz {

// True when the file was handled (opened or refused); a crash is the failure.
inline bool ExerciseImageFile(const std::string& path) {
    std::string error;
    auto dev = storage::OpenImageFile(path, error);
    if (!dev) return !error.empty();
    const std::uint64_t sectors = dev->GetSectorCount();
    std::vector<std::uint8_t> buffer(64 * kSectorSize);
    const std::uint64_t step = sectors / 32 + 1;
    for (std::uint64_t s = 0; s < sectors; s += step) {
        (void)dev->ReadSectors(buffer.data(), s, sectors - s < 64 ? sectors - s : 64);
    }
    if (sectors > 0) (void)dev->ReadSectors(buffer.data(), sectors - 1, 1);
    (void)storage::DescribeImage(dev.get());
    return true;
}

} // namespace image_fuzz
