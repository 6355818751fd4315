// exFAT file properties: what the rest of the system sees of one exFAT entry set.
//
// For the recovered-file writer and the views:
// - GetValidMask() is 0xFF. Times are the local date and time as written on disk (the
//   time-zone and 10-ms fields are not used), turned into file times of the same wall-clock
//   value; 0 when absent or not a valid date and time.
// - GetDataRunList() gives extents in clusters counted from the cluster heap (extent start e is
//   cluster e + 2); the volume node above holds the first 512-byte device sector of cluster 2
//   as its location and the cluster size in 512-byte sectors, so the sector of e is that
//   location + e x sectors per cluster, whatever the volume's own sector size.
// - State 0x01 marks a deleted entry set (or any entry inside a deleted folder).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "model/file_properties.h"

class CExFATDataRunList : public IDataRunList {};

class CExFATFileProperties : public IFileProperties {
public:
    static constexpr std::uint32_t kNoParentCluster = 0xFFFFFFFF;

    CExFATFileProperties() = default;
    ~CExFATFileProperties() override = default;
    [[nodiscard]] std::uint16_t GetNameLength() const override {
        return static_cast<std::uint16_t>(name.size());  // at most 255
    }
    [[nodiscard]] const char16_t* GetName() const override { return name.c_str(); }
    [[nodiscard]] std::int64_t GetSize() const override { return size; }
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

    // Keeps at most 255 characters.
    void SetName(std::u16string_view text) { name = text.substr(0, 255); }
    // A size above the largest signed value is held as that value.
    void SetSize(std::uint64_t value) {
        size = value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
    }
    // Only the bits the model knows are kept (read-only, hidden, system, folder, archive).
    void SetAttributes(std::uint16_t value) { attributes = static_cast<std::uint16_t>(value & 0x37); }
    void SetTimes(std::uint64_t creation, std::uint64_t modification, std::uint64_t access) {
        creationTime = creation;
        modificationTime = modification;
        accessTime = access;
    }
    void SetState(std::uint8_t value) { state = value; }
    void SetFirstCluster(std::uint32_t value) { firstCluster = value; }
    void SetParentCluster(std::uint32_t value) { parentCluster = value; }
    void SetContiguous(bool value) { contiguous = value; }
    // Takes ownership; none clears the list.
    void SetDataRunList(std::unique_ptr<CExFATDataRunList> list) { dataRuns = std::move(list); }
    [[nodiscard]] std::uint32_t GetFirstCluster() const { return firstCluster; }
    [[nodiscard]] std::uint32_t GetParentCluster() const { return parentCluster; }
    [[nodiscard]] bool IsContiguous() const { return contiguous; }

private:
    std::u16string name;
    std::int64_t size = 0;
    std::uint16_t attributes = 0;
    std::uint64_t creationTime = 0;
    std::uint64_t modificationTime = 0;
    std::uint64_t accessTime = 0;
    std::uint8_t state = 0;
    std::uint8_t checkState = 0;
    std::uint8_t mark = 0;
    std::uint32_t firstCluster = 0;
    std::uint32_t parentCluster = kNoParentCluster;
    bool contiguous = false;
    std::unique_ptr<CExFATDataRunList> dataRuns;
};

namespace exfat {

// An MS-DOS date and time (exFAT's timestamp halves) as a file time of the same wall-clock
// value; 0 when the pair is not a valid date and time.
[[nodiscard]] std::uint64_t DosDateTimeToFileTime(std::uint16_t date, std::uint16_t time);

}  // namespace exfat
