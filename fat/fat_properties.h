// FAT file properties: what the rest of the system sees of one FAT directory entry set (a run
// of long-name parts and its short entry), and the text forms of FAT names.
//
// For the recovered-file writer and the views:
// - GetValidMask() is 0xFF. Times are the local date and time as written on disk, turned into
//   file times without any time-zone conversion; 0 when absent or not a valid date and time.
// - GetDataRunList() gives extents in clusters counted from the data area (extent start e is
//   cluster e + 2); the volume node above holds the data area start as its location, so the
//   sector of e is that location + e x sectors per cluster.
// - State 0x01 marks a deleted entry (or one inside a deleted folder); 0x08 and 0x20 mark
//   folders made by the scan.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fat/fat_directory_entry.h"
#include "fat/fat_extents.h"
#include "model/stored_file_properties.h"

class CFATFileProperties : public CStoredFileProperties {
public:
    // Names are held to this many characters (a terminator makes 520).
    static constexpr std::size_t kMaxName = 519;
    static constexpr std::uint32_t kUnknownCluster = 0xFFFFFFFF;

    CFATFileProperties() = default;
    ~CFATFileProperties() override = default;

    // Copies the text (cut to kMaxName characters) and recomputes the length.
    void SetName(std::u16string_view text);
    // A size above the largest signed value is held as that value.
    void SetSize(std::uint64_t value) {
        size = value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
    }
    void SetAttributes(std::uint16_t value) { attributes = value; }
    void SetCreationTime(std::uint64_t value) { creationTime = value; }
    void SetModificationTime(std::uint64_t value) { modificationTime = value; }
    void SetAccessTime(std::uint64_t value) { accessTime = value; }
    void SetState(std::uint8_t value) { state = value; }
    void SetFirstCluster(std::uint32_t value) { firstCluster = value; }
    void SetParentCluster(std::uint32_t value) { parentCluster = value; }
    // Takes ownership; none clears the list.
    void SetDataRunList(std::unique_ptr<CFATDataRunList> list) { dataRuns = std::move(list); }
    [[nodiscard]] std::uint32_t GetFirstCluster() const { return firstCluster; }
    [[nodiscard]] std::uint32_t GetParentCluster() const { return parentCluster; }

private:
    std::uint32_t firstCluster = 0;
    std::uint32_t parentCluster = kUnknownCluster;
};

namespace fat {

// Properties of a run of long-name parts ending in its short entry (a multiple of 32 bytes);
// none when the bytes hold no short entry.
[[nodiscard]] std::unique_ptr<CFATFileProperties> PropertiesFromEntrySet(Bytes entries);

// The 8.3 text of an entry: "BASE.EXT", trailing spaces removed, a deleted entry's first
// character shown as '#'; as a label, the 11 bytes as one text without trailing spaces (inner
// spaces kept, so "BACKUP  2  " is "BACKUP  2" and "DATA_BACKUP" stays whole). At most 12
// characters.
[[nodiscard]] std::u16string ShortNameText(Bytes entry, bool asLabel);

// The 13 UTF-16 characters of one long-name part (5 at 1, 6 at 14, 2 at 28).
[[nodiscard]] std::array<char16_t, 13> LongNamePart(Bytes entry);

}  // namespace fat
