// libFuzzer target over the carving scan of a small device with only the analysers of
// pictures (JPEG, PNG, GIF, Photoshop, TIFF and camera raw, CRW...): their tests and size walks get all of the fuzzer's time. The inputs of
// tests/regress/raw serve as its seeds and are replayed with every type by the unit tests.
#include <cstddef>
#include <cstdint>

#include "fuzz/raw_carving_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::int32_t> types = raw_fuzz::PictureTypes();
    if (size > 65536) return 0;
    if (!raw_fuzz::ExerciseCarving({data, size}, types)) __builtin_trap();
    return 0;
}
