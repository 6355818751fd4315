// The DOS date and time words of FAT and exFAT directory entries.
#pragma once

#include <cstdint>

namespace support {

// A DOS date and time (local time, 2-second steps, years 1980 to 2107) as a FILETIME: 100 ns
// ticks since 1601-01-01. 0 for a date or time that does not exist (month 0, February 30,
// hour 24 ...).
[[nodiscard]] std::uint64_t DosDateTimeToFileTime(std::uint16_t date, std::uint16_t time);

}  // namespace support
