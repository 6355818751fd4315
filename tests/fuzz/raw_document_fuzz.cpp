// libFuzzer target over the document analysers: the input (up to 256 KiB) is a device whose
// candidate file begins at its first sector; each analyser tests and sizes it. See
// tests/fuzz/CMakeLists.txt for the build.
#include <cstddef>
#include <cstdint>

#include "fuzz/raw_family_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const raw_fuzz::AnalyserList analysers = raw_fuzz::DocumentAnalysers();
    if (size > 262144) return 0;
    if (!raw_fuzz::ExerciseFamily({data, size}, analysers)) __builtin_trap();
    return 0;
}
