// What every engine says about one found file or folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/data_run_list.h"
#include "support/node_pool.h"

// Attribute mask.
inline constexpr std::uint16_t kAttrReadOnly = 0x0001;
inline constexpr std::uint16_t kAttrHidden = 0x0002;
inline constexpr std::uint16_t kAttrSystem = 0x0004;
inline constexpr std::uint16_t kAttrDirectory = 0x0010;
inline constexpr std::uint16_t kAttrArchive = 0x0020;
inline constexpr std::uint16_t kAttrEncrypted = 0x0040;
inline constexpr std::uint16_t kAttrCompressed = 0x0800;

// State mask; 0 is a normal, live entry.
inline constexpr std::uint16_t kStateDeleted = 0x01;
inline constexpr std::uint16_t kStateCarvedOverlay = 0x02;  // never set by an engine; shares the carved-folder overlay
inline constexpr std::uint16_t kStateLost = 0x08;
inline constexpr std::uint16_t kStateCarvedFolder = 0x10;
inline constexpr std::uint16_t kStateGroup = 0x20;

// Tick states.
inline constexpr std::uint8_t kUnchecked = 0;
inline constexpr std::uint8_t kPartlyChecked = 1;
inline constexpr std::uint8_t kChecked = 2;

// Valid mask: which values are meaningful.
inline constexpr std::uint32_t kValidName = 0x001;
inline constexpr std::uint32_t kValidSize = 0x002;
inline constexpr std::uint32_t kValidAttributes = 0x004;
inline constexpr std::uint32_t kValidCreationTime = 0x008;
inline constexpr std::uint32_t kValidModificationTime = 0x010;
inline constexpr std::uint32_t kValidAccessTime = 0x020;
inline constexpr std::uint32_t kValidState = 0x040;
inline constexpr std::uint32_t kValidCheckState = 0x080;
inline constexpr std::uint32_t kValidCarvedExtras = 0x100;
inline constexpr std::uint32_t kValidFileSystem = 0xFF;  // NTFS, FAT and exFAT properties
inline constexpr std::uint32_t kValidCarved = 0x1C7;     // carved files: no times

class IFileProperties {
public:
    HALYARD_POOLED_STORAGE
    virtual ~IFileProperties() = default;
    [[nodiscard]] virtual std::uint16_t GetNameLength() const = 0;
    // Zero-terminated UTF-16 name, owned by the properties.
    [[nodiscard]] virtual const char16_t* GetName() const = 0;
    // Size in bytes; negative when unknown.
    [[nodiscard]] virtual std::int64_t GetSize() const = 0;
    [[nodiscard]] virtual std::uint16_t GetAttributes() const = 0;
    [[nodiscard]] virtual std::uint64_t GetCreationTime() const = 0;
    [[nodiscard]] virtual std::uint64_t GetModificationTime() const = 0;
    [[nodiscard]] virtual std::uint64_t GetAccessTime() const = 0;
    [[nodiscard]] virtual std::uint16_t GetState() const = 0;
    [[nodiscard]] virtual std::uint8_t GetCheckState() const = 0;
    virtual void SetCheckState(std::uint8_t value) = 0;
    // The extent list, owned by the properties, or none.
    [[nodiscard]] virtual IDataRunList* GetDataRunList() const = 0;
    [[nodiscard]] virtual std::uint32_t GetValidMask() const = 0;
    [[nodiscard]] virtual std::uint8_t GetMark() const = 0;
    // Stores the mark and returns the previous one.
    virtual std::uint8_t SetMark(std::uint8_t value) = 0;

    [[nodiscard]] bool IsFolder() const { return (GetAttributes() & kAttrDirectory) != 0; }
    [[nodiscard]] std::u16string NameString() const { return std::u16string(NameView()); }
    // The name up to its terminator, without a copy.
    [[nodiscard]] std::u16string_view NameView() const {
        const char16_t* n = GetName();
        return n ? std::u16string_view(n) : std::u16string_view();
    }

    IFileProperties() = default;
    IFileProperties(const IFileProperties&) = delete;
    IFileProperties& operator=(const IFileProperties&) = delete;
};

// Properties of a folder the system makes itself ("Root", lost-file folders).
class CMyFileProperties : public IFileProperties {
public:
    static constexpr std::size_t kMaxName = 260;

    CMyFileProperties() = default;
    // A folder named `name` (cut to 259 characters) with the given attributes and state.
    CMyFileProperties(std::u16string_view name, std::uint16_t attributes, std::uint16_t state = 0);

    [[nodiscard]] std::uint16_t GetNameLength() const override {
        return static_cast<std::uint16_t>(nameLength);
    }
    [[nodiscard]] const char16_t* GetName() const override { return name; }
    [[nodiscard]] std::int64_t GetSize() const override { return size; }
    [[nodiscard]] std::uint16_t GetAttributes() const override { return attributes; }
    [[nodiscard]] std::uint64_t GetCreationTime() const override { return creationTime; }
    [[nodiscard]] std::uint64_t GetModificationTime() const override { return modificationTime; }
    [[nodiscard]] std::uint64_t GetAccessTime() const override { return accessTime; }
    [[nodiscard]] std::uint16_t GetState() const override { return state; }
    [[nodiscard]] std::uint8_t GetCheckState() const override { return checkState; }
    void SetCheckState(std::uint8_t value) override { checkState = value; }
    [[nodiscard]] IDataRunList* GetDataRunList() const override { return nullptr; }
    [[nodiscard]] std::uint32_t GetValidMask() const override { return validMask; }
    [[nodiscard]] std::uint8_t GetMark() const override { return static_cast<std::uint8_t>(mark); }
    std::uint8_t SetMark(std::uint8_t value) override {
        const auto old = static_cast<std::uint8_t>(mark);
        mark = value;
        return old;
    }

    void SetName(std::u16string_view text);

    char16_t name[kMaxName] = {};
    std::int32_t nameLength = 0;
    std::int64_t size = 0;
    std::uint16_t attributes = 0;
    std::uint64_t creationTime = 0;
    std::uint64_t modificationTime = 0;
    std::uint64_t accessTime = 0;
    std::uint16_t state = 0;
    std::uint8_t checkState = 0;
    std::int32_t mark = 0;
    std::uint32_t validMask = 0;
};
