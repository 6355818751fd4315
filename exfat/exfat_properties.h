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

#include "model/stored_file_properties.h"

class CExFATDataRunList : public IDataRunList {};

class CExFATFileProperties : public CStoredFileProperties {
public:
    static constexpr std::uint32_t kNoParentCluster = 0xFFFFFFFF;

    CExFATFileProperties() = default;
    ~CExFATFileProperties() override = default;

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
    std::uint32_t firstCluster = 0;
    std::uint32_t parentCluster = kNoParentCluster;
    bool contiguous = false;
};
