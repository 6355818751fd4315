// libFuzzer target over NTFS file records; inputs up to 8 KiB (the record is the first 1024 or
// 4096 bytes; the input's 1024-byte records are also built into a directory tree). See
// tests/fuzz/CMakeLists.txt for the build.
#include <cstddef>
#include <cstdint>

#include "fuzz/ntfs_record_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) return 0;
    if (!ntfs_fuzz::ExerciseNtfsRecord(std::span<const std::uint8_t>(data, size))) __builtin_trap();
    return 0;
}
