// libFuzzer target over the carving scan of a small device (inputs up to 64 KiB are its
// sectors): analyser tests, dispatch, size rules and the "Raw Files" tree. See
// tests/fuzz/CMakeLists.txt for the build.
#include <cstddef>
#include <cstdint>

#include "fuzz/raw_carving_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    if (!raw_fuzz::ExerciseCarving({data, size})) __builtin_trap();
    return 0;
}
