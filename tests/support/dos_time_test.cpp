/*
 * Feeds packed DOS date and time words through DosDateTimeToFileTime and compares the result with
 * FILETIME values built from Unix seconds. The cases cover the first and last encodable years, a
 * leap day, and fields out of range.
 */
#include "support/dos_time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Years since 1980 go in bits 9-15, the month in bits 5-8 and the day in bits 0-4, so 2024-01-01
// packs to (44<<9)|(1<<5)|1 = 0x5821.
constexpr std::uint16_t DosDate(unsigned year, unsigned month, unsigned day) {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr std::uint16_t DosTime(unsigned hour, unsigned minute, unsigned second) {
    // Seconds are stored halved, so 58 is stored as 29 and odd seconds cannot be expressed.
    return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}
std::uint64_t FileTime(std::int64_t unixSeconds) {
    // The added constant moves from the Unix epoch to the FILETIME epoch, and FILETIME counts
    // 100-nanosecond ticks, so each second is 10,000,000 ticks.
    return static_cast<std::uint64_t>(unixSeconds + 11644473600LL) * 10'000'000ULL;
}

}  // namespace

TEST(DosTime, DosTimesBecomeFileTimes) {
    struct Case {
        const char* name;
        std::uint16_t date;
        std::uint16_t time;
        std::uint64_t fileTime;
    };
    // A result of 0 marks invalid input: date 0, month 13, day 0, a day past the month's end, hour
    // 24, minute 60, or a raw two-second field of 30 (60 seconds).
    const Case cases[] = {
        {"2024-01-01 02:46:40", DosDate(2024, 1, 1), DosTime(2, 46, 40), FileTime(1704077200)},
        {"1980-01-01 00:00:00", DosDate(1980, 1, 1), 0, FileTime(315532800)},
        {"2000-02-29 leap day", DosDate(2000, 2, 29), 0, FileTime(951782400)},
        {"2107-12-31 23:59:58", DosDate(2107, 12, 31), DosTime(23, 59, 58), FileTime(4354819198)},
        {"date 0", 0, DosTime(10, 0, 0), 0},
        {"month 13", DosDate(2024, 13, 1), 0, 0},
        {"day 0", DosDate(2024, 1, 0), 0, 0},
        {"2023-02-29 is not a day", DosDate(2023, 2, 29), 0, 0},
        {"hour 24", DosDate(2024, 1, 1), DosTime(24, 0, 0), 0},
        {"minute 60", DosDate(2024, 1, 1), DosTime(1, 60, 0), 0},
        {"two-second count 30", DosDate(2024, 1, 1), static_cast<std::uint16_t>(30), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(support::DosDateTimeToFileTime(c.date, c.time), c.fileTime);
    }
}
