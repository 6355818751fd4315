// CRC-32 (the reflected 0xEDB88320 polynomial of zip, PNG and GPT).
#pragma once

#include <cstdint>

#include "support/byte_reader.h"

namespace support {

// The CRC-32 of bytes, continuing from crc (0 to start).
std::uint32_t Crc32(Bytes bytes, std::uint32_t crc = 0);

}  // namespace support
