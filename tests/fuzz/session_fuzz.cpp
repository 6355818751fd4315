// libFuzzer target over session files: each input is written to a temporary file and opened
// as a session without a source; what opens is walked. Seeds and finds are in
// tests/regress/session. See tests/fuzz/CMakeLists.txt for the build:
//   ./build/fuzz/tests/fuzz/session_fuzz -max_len=131072 tests/regress/session
#include <cstddef>
#include <cstdint>
#include <vector>

#include "session_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1048576) return 0;
    if (!session_fuzz::ExerciseSessionBytes(std::vector<std::uint8_t>(data, data + size))) __builtin_trap();
    return 0;
}
