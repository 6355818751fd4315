#include "support/dos_time.h"

namespace support {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kDaysFrom1601To1970 = 134774;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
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
    const std::int64_t second = (time & 0x1F) * 2;
    static constexpr std::int64_t kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return 0;
    const std::int64_t monthDays = kMonthDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
    if (day > monthDays) return 0;
    const std::int64_t days = DaysFromCivil(year, month, day) + kDaysFrom1601To1970;
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return static_cast<std::uint64_t>(seconds * kTicksPerSecond);
}

}  // namespace support
