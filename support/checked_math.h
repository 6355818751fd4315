// Arithmetic on sizes and positions read from a disk, which may be anything.
#pragma once

#include <cstdint>

namespace support {

// out = a * b; false (out unspecified) when the product does not fit 64 bits.
[[nodiscard]] inline bool CheckedMul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace support
