// Properties and extent list of carved files and of the folders of the carving tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "model/file_properties.h"
#include "raw/raw_analyser.h"

// Extents in 512-byte sectors, absolute on the scanned device.
class CRAWDataRunList : public IDataRunList {
public:
    [[nodiscard]] bool IsResident() const override { return false; }
    [[nodiscard]] std::int32_t GetResidentOffset() const override { return 0; }
};

class CRAWFileProperties : public IFileProperties {
public:
    static constexpr std::size_t kMaxNameChars = 254; // the length is kept in 8 bits

    // Characters of the name, as every properties class of the model counts them.
    [[nodiscard]] std::uint16_t GetNameLength() const override {
        return static_cast<std::uint16_t>(name.size());
    }
    [[nodiscard]] const char16_t* GetName() const override { return name.c_str(); }
    [[nodiscard]] std::int64_t GetSize() const override { return static_cast<std::int64_t>(size); }
    [[nodiscard]] std::uint16_t GetAttributes() const override { return attributes; }
    [[nodiscard]] std::uint64_t GetCreationTime() const override { return 0; }
    [[nodiscard]] std::uint64_t GetModificationTime() const override { return 0; }
    [[nodiscard]] std::uint64_t GetAccessTime() const override { return 0; }
    [[nodiscard]] std::uint16_t GetState() const override { return state; }
    [[nodiscard]] std::uint8_t GetCheckState() const override { return checkState; }
    void SetCheckState(std::uint8_t value) override { checkState = value; }
    [[nodiscard]] IDataRunList* GetDataRunList() const override { return runs.get(); }
    [[nodiscard]] std::uint32_t GetValidMask() const override { return kValidCarved; }
    [[nodiscard]] std::uint8_t GetMark() const override { return mark; }
    std::uint8_t SetMark(std::uint8_t value) override {
        mark = value;
        return 1;
    }

    // Replaces the name (cut to 254 characters).
    void SetName(std::u16string_view text);
    // Size from the find and one extent: its start, ceil(size / 512) sectors. Returns 1.
    std::int32_t SetFromFind(const CRawFileInfo& find);
    void SetAttributes(std::uint16_t value) { attributes = value; }
    void SetState(std::uint8_t value) { state = value; }

private:
    std::u16string name;
    std::uint64_t size = 0;
    std::uint16_t attributes = 0;
    std::uint8_t checkState = 0;
    std::uint8_t mark = 0;
    std::uint8_t state = 0;
    std::unique_ptr<CRAWDataRunList> runs;
};
