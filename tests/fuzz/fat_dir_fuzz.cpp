// libFuzzer target over small FAT volumes (boot sector, FATs, directories); inputs up to
// 256 KiB. See tests/fuzz/CMakeLists.txt for the build; seed it with a few sectors of the
// fixtures, e.g. head -c 65536 of fat12.img.
#include <cstddef>
#include <cstdint>

#include "fuzz/fat_dir_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 256 * 1024) return 0;
    if (!fat_fuzz::ExerciseFatVolume(std::span<const std::uint8_t>(data, size))) __builtin_trap();
    return 0;
}
