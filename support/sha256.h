// SHA-256 over data that arrives in pieces (the hash printed by `image`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace support {

class Sha256 {
public:
    void Update(std::span<const std::uint8_t> bytes);
    // The digest of everything given so far; the object starts over afterwards.
    std::array<std::uint8_t, 32> Final();
    // Final() as 64 lower-case hex digits.
    std::string FinalHex();

private:
    void Block(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> pending{};
    std::size_t pendingBytes = 0;
    std::uint64_t totalBytes = 0;
};

} // namespace support
