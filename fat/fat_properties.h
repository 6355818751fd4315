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

#include "fat/fat_structures.h"
#include "model/file_properties.h"

class CFATFileProperties : public IFileProperties {
public:
    // Names are held to this many characters (a terminator makes 520).
    static constexpr std::size_t kMaxName = 519;
    static constexpr std::uint32_t kUnknownCluster = 0xFFFFFFFF;

    CFATFileProperties() = default;
    ~CFATFileProperties() override = default;
    [[nodiscard]] std::uint16_t GetNameLength() const override { return nameLength; }
    [[nodiscard]] const char16_t* GetName() const override { return name.c_str(); }
    [[nodiscard]] std::int64_t GetSize() const override { return static_cast<std::int64_t>(size); }
    [[nodiscard]] std::uint16_t GetAttributes() const override { return attributes; }
    [[nodiscard]] std::uint64_t GetCreationTime() const override { return creationTime; }
    [[nodiscard]] std::uint64_t GetModificationTime() const override { return modificationTime; }
    [[nodiscard]] std::uint64_t GetAccessTime() const override { return accessTime; }
    [[nodiscard]] std::uint16_t GetState() const override { return state; }
    [[nodiscard]] std::uint8_t GetCheckState() const override { return checkState; }
    void SetCheckState(std::uint8_t value) override { checkState = value; }
    [[nodiscard]] IDataRunList* GetDataRunList() const override { return dataRuns.get(); }
    [[nodiscard]] std::uint32_t GetValidMask() const override { return kValidFileSystem; }
    [[nodiscard]] std::uint8_t GetMark() const override { return mark; }
    std::uint8_t SetMark(std::uint8_t value) override {
        const std::uint8_t old = mark;
        mark = value;
        return old;
    }

    // Copies the text (cut to kMaxName characters) and recomputes the length.
    void SetName(std::u16string_view text);
    void SetSize(std::uint64_t value) { size = value; }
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
    std::u16string name;
    std::uint16_t nameLength = 0;
    std::uint64_t size = 0;
    std::uint16_t attributes = 0;
    std::uint64_t creationTime = 0;
    std::uint64_t modificationTime = 0;
    std::uint64_t accessTime = 0;
    std::uint8_t state = 0;
    std::uint8_t checkState = 0;
    std::uint8_t mark = 0;
    std::uint32_t firstCluster = 0;
    std::uint32_t parentCluster = kUnknownCluster;
    std::unique_ptr<CFATDataRunList> dataRuns;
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

// An MS-DOS date and time as a file time of the same wall-clock value; 0 when the pair is
// not a valid date and time.
[[nodiscard]] std::uint64_t DosDateTimeToFileTime(std::uint16_t date, std::uint16_t time);

}  // namespace fat
