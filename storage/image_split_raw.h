// A raw disk image cut into pieces by split: NAME.001, NAME.002, ... (or .000, ...) and
// NAME.aa, NAME.ab, ... read as one device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/image_dev.h"
#include "storage/platform_linux.h"

class CSplitRawImageDev : public CImageDev {
public:
    // When `path` is the first piece of a set of two or more, the whole set; nullptr with an
    // empty error when it is not a first piece or has no second one; nullptr with a reason
    // when a piece in the middle is missing or unreadable.
    static std::unique_ptr<CSplitRawImageDev> Open(const std::string& path, std::string& error);
    ~CSplitRawImageDev() override = default;

protected:
    [[nodiscard]] bool ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                              std::string& error) override;

private:
    struct Piece {
        std::string name;
        storage::platform::Fd fd;
        std::uint64_t start = 0; // byte offset of the piece in the whole image
        std::uint64_t size = 0;
    };
    CSplitRawImageDev() = default;
    std::vector<Piece> pieces;
};

namespace storage {
// The name of the piece after `piece` (".001" -> ".002", ".ab" -> ".ac"); empty when the
// name has no piece suffix or the suffix is exhausted.
std::string NextSplitPieceName(const std::string& piece);
// Whether the name ends in the suffix of a first piece (".000", ".001", ".aa", ".aaa").
bool IsFirstSplitPieceName(const std::string& piece);
} // namespace storage
