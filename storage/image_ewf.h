// EnCase E01/Ex01 segment sets through libewf, found from the first segment.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/image_dev.h"
#include "storage/image_member.h"

class CEwfImageDev : public CImageDev {
public:
    // Opens the segment set that `path` (its first segment) belongs to; nullptr and a one-line
    // reason (a missing segment is named) on failure.
    static std::unique_ptr<CEwfImageDev> Open(const std::string& path, std::string& error);
    ~CEwfImageDev() override;

protected:
    [[nodiscard]] bool ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                              std::string& error) override;

private:
    CEwfImageDev() = default;
    // Takes the chunks libewf found with a wrong checksum since the last call into badRanges.
    void CollectChecksumErrors();
    // The first damaged range that [offset, offset + bytes) touches, as "sectors A..B".
    [[nodiscard]] std::string DamagedRangeIn(std::uint64_t offset, std::size_t bytes) const;

    std::intptr_t* handle = nullptr; // libewf_handle_t*
    // The checked segment files, open while the library reads them.
    std::vector<storage::MemberFile> files;
    // Sector ranges whose chunk checksum did not match: libewf returns such data as read
    // (and caches it), so every later read that touches them fails here.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> badRanges; // first sector, count
    std::uint32_t checksumErrorsSeen = 0;
};

namespace storage {
// The segment that should follow `segment` in an EWF set (".E01" -> ".E02", ".E99" -> ".EAA",
// ".Ex01" -> ".Ex02"); empty when the name is not a segment name.
std::string NextEwfSegmentName(const std::string& segment);
} // namespace storage
