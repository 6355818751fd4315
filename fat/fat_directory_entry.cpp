/*
 * Tests one 32-byte directory entry against the date, time, reserved-bit, size-and-cluster and
 * name-byte rules, recognizes the "." and ".." entries and joins the split first-cluster field.
 */
#include "fat/fat_directory_entry.h"

#include <algorithm>
#include <iterator>

#include "support/byte_reader.h"

namespace fat {

namespace {

// Zero passes; otherwise month bits 5-8 must be 1 to 12 and day bits 0-4 non-zero, so 0x006F
// (month 3, day 15) passes.
bool DateIsValid(std::uint16_t d) {
    if (d == 0) return true;
    const unsigned month = (d >> 5) & 0x0Fu;
    return month >= 1 && month <= 12 && (d & 0x1F) != 0;
}

bool TimeIsValid(std::uint16_t t) {
    if (t == 0) return true;
    // Zero passes; two-second units below 30 allow at most 58 seconds.
    return (t >> 11) < 24 && ((t >> 5) & 0x3Fu) < 60 && (t & 0x1Fu) < 30;
}

bool IsNameByteValid(std::uint8_t b) {
    // Space and 0xE5 pass here; a leading space is refused by the caller.
    if (b <= 25 || b == 0xFF) return false;
    static constexpr char kForbidden[] = "\"*/:<>?\\|";
    // end() - 1 keeps the string's terminator out of the search.
    return std::find(std::begin(kForbidden), std::end(kForbidden) - 1, static_cast<char>(b)) ==
           std::end(kForbidden) - 1;
}

bool NameFieldIs(Bytes e, const char* name11) {
    for (std::size_t i = 0; i < 11; ++i) {
        if (e[i] != static_cast<std::uint8_t>(name11[i])) return false;
    }
    return true;
}

}  // namespace

std::uint32_t EntryFirstCluster(Bytes e) {
    support::LeReader r(e);
    return (std::uint32_t{r.U16(entry::kClusterHigh)} << 16) | r.U16(entry::kClusterLow);
}

bool IsValidEntry(Bytes e, bool strict, bool checkDates, bool checkTimes) {
    if (e.size() < entry::kSize) return false;
    const std::uint8_t attributes = e[entry::kAttributes];
    // Long-name parts skip every later rule, the reserved bit included.
    if (attributes == entry::kAttrLongName) return true;
    support::LeReader r(e);
    // A file needs size and first cluster both zero or both non-zero; a folder with a non-zero
    // size passes only while its cluster high word is zero.
    if (strict) {
        const std::uint32_t size = r.U32(entry::kFileSize);
        if ((attributes & entry::kAttrDirectory) == 0) {
            if ((size == 0) != (EntryFirstCluster(e) == 0)) return false;
        } else if (size != 0 && r.U16(entry::kClusterHigh) != 0) {
            return false;
        }
    }
    if (checkDates && !(DateIsValid(r.U16(entry::kCreationDate)) && DateIsValid(r.U16(entry::kWriteDate)) &&
                        DateIsValid(r.U16(entry::kAccessDate)))) {
        return false;
    }
    if (checkTimes && !(TimeIsValid(r.U16(entry::kCreationTime)) && TimeIsValid(r.U16(entry::kWriteTime)))) {
        return false;
    }
    if ((attributes & entry::kAttrReservedBit) != 0) return false;
    // The label skips only the name-byte rules.
    if (attributes == entry::kAttrVolumeLabel) return true;
    if (e[0] == ' ') return false;
    for (std::size_t i = 0; i < 11; ++i) {
        if (!IsNameByteValid(e[i])) return false;
    }
    return true;
}

bool IsDotEntry(Bytes e) {
    return e.size() >= entry::kSize && NameFieldIs(e, ".          ") &&
           (e[entry::kAttributes] & entry::kAttrDirectory) != 0;
}

bool IsDotDotEntry(Bytes e) {
    return e.size() >= entry::kSize && NameFieldIs(e, "..         ") &&
           (e[entry::kAttributes] & entry::kAttrDirectory) != 0;
}

}  // namespace fat
