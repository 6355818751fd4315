// libFuzzer target over small dynamic-disk members: the private header, the VBLK records and
// their multi-block completion, the linking of volumes, components, partitions and disks, and
// reads through the assembled devices. Inputs up to 256 KiB are whole member disks; seeds and
// finds are in tests/regress/ldm. See tests/fuzz/CMakeLists.txt for the build.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ldm_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 262144) return 0;
    if (!ldm_fuzz::ExerciseLdmDisk(std::vector<std::uint8_t>(data, data + size))) __builtin_trap();
    return 0;
}
