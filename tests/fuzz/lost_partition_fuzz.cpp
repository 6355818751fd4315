// libFuzzer target over small disks whose partitions are found only by their own structures:
// FAT, NTFS and exFAT boot sectors, FAT starts, folder sectors, $MFT records, boot regions;
// inputs up to 256 KiB. See tests/fuzz/CMakeLists.txt for the build.
#include <cstddef>
#include <cstdint>

#include "lost_partition_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 262144) return 0;
    fuzz::ExerciseLostPartitions(data, size);
    return 0;
}
