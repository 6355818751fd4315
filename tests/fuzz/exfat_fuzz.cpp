// libFuzzer target over whole exFAT volumes of up to 256 KiB (the boot checksum is made to match
// by the harness). See tests/fuzz/CMakeLists.txt for the build.
#include <cstddef>
#include <cstdint>

#include "fuzz/exfat_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 256 * 1024) return 0;
    if (!exfat_fuzz::ExerciseExFatVolume(std::span<const std::uint8_t>(data, size))) __builtin_trap();
    return 0;
}
