// Properties whose values an engine stores once while it reads a volume: the common body of
// the NTFS, FAT and exFAT properties. The values are plain fields the engine fills.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "model/file_properties.h"

// Every getter returns a stored field unchanged; only the check state and the mark change through
// the interface, and the valid mask is always kValidFileSystem.
class CStoredFileProperties : public IFileProperties {
public:
    ~CStoredFileProperties() override = default;
    [[nodiscard]] std::uint16_t GetNameLength() const override {
        // A name longer than 65535 code units reports 65535, so the 16-bit length never wraps,
        // while GetName still returns the whole string.
        return static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xFFFF));
    }
    [[nodiscard]] const char16_t* GetName() const override { return name.c_str(); }
    [[nodiscard]] std::int64_t GetSize() const override { return size; }
    [[nodiscard]] std::uint16_t GetAttributes() const override { return attributes; }
    [[nodiscard]] std::uint64_t GetCreationTime() const override { return creationTime; }
    [[nodiscard]] std::uint64_t GetModificationTime() const override { return modificationTime; }
    [[nodiscard]] std::uint64_t GetAccessTime() const override { return accessTime; }
    // The 8-bit field widens to the interface's 16 bits, so no state above 255 can be held here.
    [[nodiscard]] std::uint16_t GetState() const override { return state; }
    [[nodiscard]] std::uint8_t GetCheckState() const override { return checkState; }
    void SetCheckState(std::uint8_t value) override { checkState = value; }
    // The run list stays owned by these properties; the answer is null when the engine stored
    // none.
    [[nodiscard]] IDataRunList* GetDataRunList() const override { return dataRuns.get(); }
    [[nodiscard]] std::uint32_t GetValidMask() const override { return kValidFileSystem; }
    [[nodiscard]] std::uint8_t GetMark() const override { return mark; }
    // Returns the mark it replaces.
    std::uint8_t SetMark(std::uint8_t value) override {
        const std::uint8_t old = mark;
        mark = value;
        return old;
    }

    support::PooledU16String name;
    std::int64_t size = 0;
    std::uint16_t attributes = 0;
    std::uint64_t creationTime = 0;
    std::uint64_t modificationTime = 0;
    std::uint64_t accessTime = 0;
    std::uint8_t state = 0;  // the engines keep the state in 8 bits
    std::uint8_t checkState = 0;
    std::uint8_t mark = 0;
    // Owned: freed together with the properties.
    std::unique_ptr<IDataRunList> dataRuns;
};
