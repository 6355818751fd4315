/*
 * Converts the packed date and time words of FAT directory entries into FILETIME ticks, and tick
 * counts back into calendar fields. Both directions count days from 1970-01-01 using a March-based
 * year over 400-year eras of 146097 days, then shift by the 134774 days between 1601 and 1970. An
 * impossible DOS value maps to 0 instead of rolling into a neighbouring day.
 */
#include "support/dos_time.h"

namespace support {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kDaysFrom1601To1970 = 134774;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // The year is counted from March so that February, with its leap day, is the last month;
    // 719468 makes 1970-01-01 day 0 (1970, 1, 1 gives y 1969, era 4, yoe 369, doy 306, doe 135080,
    // total 719468).
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = y / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::uint64_t DosDateTimeToFileTime(std::uint16_t date, std::uint16_t time) {
    const std::int64_t year = 1980 + (date >> 9);
    const std::int64_t month = (date >> 5) & 0x0F;
    const std::int64_t day = date & 0x1F;
    const std::int64_t hour = time >> 11;
    const std::int64_t minute = (time >> 5) & 0x3F;
    // Seconds are stored halved: field 29 gives 58, while field 30 or 31 gives 60 or 62, which the
    // check below rejects.
    const std::int64_t second = (time & 0x1F) * 2;
    static constexpr std::int64_t kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return 0;
    const std::int64_t monthDays = kMonthDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
    if (day > monthDays) return 0;
    const std::int64_t days = DaysFromCivil(year, month, day) + kDaysFrom1601To1970;
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return static_cast<std::uint64_t>(seconds * kTicksPerSecond);
}

CivilTime FileTimeToCivil(std::uint64_t fileTime) {
    const std::uint64_t seconds = fileTime / static_cast<std::uint64_t>(kTicksPerSecond);
    const auto rest = static_cast<int>(seconds % 86400);
    // Days since 1970-01-01 to a civil date: the days-to-civil method over 400-year eras.
    const std::int64_t z = static_cast<std::int64_t>(seconds / 86400) - kDaysFrom1601To1970 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March (0 is March, 10 January, 11 February), so January and February
    // fall in the following civil year, hence the +1 on the year.
    const std::int64_t mp = (5 * doy + 2) / 153;
    CivilTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
    t.hour = rest / 3600;
    t.minute = rest / 60 % 60;
    t.second = rest % 60;
    return t;
}

}  // namespace support
