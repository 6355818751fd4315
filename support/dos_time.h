// The DOS date and time words of FAT and exFAT directory entries, and the calendar fields of a
// stored file time.
#pragma once

#include <cstdint>

namespace support {

// A DOS date and time (local time, 2-second steps, years 1980 to 2107) as a FILETIME: 100 ns
// ticks since 1601-01-01. 0 for a date or time that does not exist (month 0, February 30,
// hour 24 ...).
[[nodiscard]] std::uint64_t DosDateTimeToFileTime(std::uint16_t date, std::uint16_t time);

// The calendar fields of a FILETIME as they are (no time zone), in the proleptic Gregorian
// calendar.
struct CivilTime {
    std::int64_t year = 1601;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
[[nodiscard]] CivilTime FileTimeToCivil(std::uint64_t fileTime);

}  // namespace support
