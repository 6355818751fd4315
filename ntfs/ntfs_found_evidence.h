// The NTFS structures a whole-disk scan recognises besides boot sectors and file records:
// $LogFile restart and log pages, the stored $AttrDef and $UpCase content of a freshly
// formatted volume, and index records of folders. Each test reads only the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ntfs/ntfs_structures.h"

namespace ntfs {

inline constexpr std::size_t kLogPageBytes = 4096;
inline constexpr std::size_t kIndexRecordBytes = 4096;
inline constexpr std::size_t kAttrDefBytes = 16 * 160;
inline constexpr std::size_t kUpCaseBytes = 65536 * 2;

// A $LogFile restart page: "RSTR", the client name "NTFS" (UTF-16) at 0x90 and the update
// sequence number (the word at 0x1E) closing each of its 8 sectors. False for fewer than 4096
// bytes.
[[nodiscard]] bool IsLogFileRestartPage(Bytes page);
// A $LogFile log page: "RCRD", 9 update-sequence words at 0x28, and the word at 0x28 closing
// each of its 8 sectors. False for fewer than 4096 bytes.
[[nodiscard]] bool IsLogRecordPage(Bytes page);

// The $AttrDef content of a fresh volume (sixteen 160-byte entries, the last all zeros).
[[nodiscard]] Bytes StandardAttrDef();
// The $UpCase table of a fresh volume: 65,536 little-endian characters.
[[nodiscard]] Bytes StandardUpCase();
// Whether a 512-byte sector equals one of the five blocks of the stored $AttrDef content.
[[nodiscard]] bool IsAttrDefBlock(Bytes sector);
// Whether a 512-byte sector equals a block of the stored $UpCase table whose first word has
// the sector's byte 1 as its high byte (block k for every k but 0x2D).
[[nodiscard]] bool IsUpCaseBlock(Bytes sector);

// What an index record of a folder tells: its VCN, its log sequence number and the folder
// (the parent its entries name).
struct IndexRecordSighting {
    std::uint64_t vcn = 0;
    std::uint64_t logSequence = 0;
    std::int64_t folder = -1;
    std::uint16_t folderSequence = 0;
};
// The 4096 bytes at a sector as an index record: header, matching fix-ups, and entries (walked
// to the last-entry flag, an entry of length 0, or the end of the bytes in use) whose
// $FILE_NAME keys have an allocated size at least their real size and all name the parent of
// the first. None when any of that fails or no entry has a key.
[[nodiscard]] std::optional<IndexRecordSighting> ReadIndexRecord(Bytes record);

// The folder number an $INDEX_ROOT's first keyed entry names as its parent; -1 when none.
[[nodiscard]] std::int64_t IndexRootFolder(Bytes indexRootAttribute);

// Sectors per cluster derived from a non-resident attribute's size and its run-list clusters
// (the initialized size when asked, else the real size), rounded up to a power of two; 0 when
// it cannot be derived.
[[nodiscard]] std::uint32_t SectorsPerClusterOf(Bytes attribute, bool fromInitializedSize);

}  // namespace ntfs
