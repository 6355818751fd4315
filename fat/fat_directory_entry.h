// One 32-byte FAT directory entry: its fields and the rules a valid entry keeps.
#pragma once

#include <cstdint>
#include <span>

#include "support/scan_options.h"

namespace fat {
using Bytes = std::span<const std::uint8_t>;
}  // namespace fat

namespace fat {

// Offsets inside one 32-byte directory entry.
namespace entry {
inline constexpr std::size_t kSize = 32;
inline constexpr std::size_t kName = 0;
inline constexpr std::size_t kExtension = 8;
inline constexpr std::size_t kAttributes = 11;
inline constexpr std::size_t kCaseFlags = 12;  // short name shown in lower case: base, extension
inline constexpr std::size_t kCreationTime = 14;
inline constexpr std::size_t kCreationDate = 16;
inline constexpr std::size_t kAccessDate = 18;
inline constexpr std::size_t kClusterHigh = 20;
inline constexpr std::size_t kWriteTime = 22;
inline constexpr std::size_t kWriteDate = 24;
inline constexpr std::size_t kClusterLow = 26;
inline constexpr std::size_t kFileSize = 28;

inline constexpr std::uint8_t kDeletedMark = 0xE5;
inline constexpr std::uint8_t kLowerCaseBase = 0x08;
inline constexpr std::uint8_t kLowerCaseExtension = 0x10;
inline constexpr std::uint8_t kAttrLongName = 0x0F;     // exactly: one part of a long name
inline constexpr std::uint8_t kAttrVolumeLabel = 0x08;  // exactly: the volume label
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrReservedBit = 0x40;
}  // namespace entry

// Which of the date and time rules a scan holds its entries to (its options' checkFatDates
// and checkFatTimes); both by default.
struct EntryChecks {
    bool dates = true;
    bool times = true;
};
[[nodiscard]] inline EntryChecks EntryChecksOf(const ScanOptions& options) {
    return {options.checkFatDates != 0, options.checkFatTimes != 0};
}

// The six directory-entry rules.
[[nodiscard]] bool IsValidEntry(Bytes entry, bool strict, bool checkDates, bool checkTimes);
[[nodiscard]] inline bool IsValidEntry(Bytes entry, bool strict, const EntryChecks& checks) {
    return IsValidEntry(entry, strict, checks.dates, checks.times);
}
// "." or ".." padded with spaces, blank extension, directory bit set.
[[nodiscard]] bool IsDotEntry(Bytes entry);
[[nodiscard]] bool IsDotDotEntry(Bytes entry);
// First cluster = high word x 65536 + low word.
[[nodiscard]] std::uint32_t EntryFirstCluster(Bytes entry);

}  // namespace fat
