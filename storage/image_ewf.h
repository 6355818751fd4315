// EnCase E01/Ex01 segment sets through libewf, found from the first segment.
#pragma once

#include <memory>
#include <string>

#include "storage/image_dev.h"

typedef struct libewf_handle libewf_handle_t;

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
    libewf_handle_t* handle = nullptr;
};

namespace storage {
// The segment that should follow `segment` in an EWF set (".E01" -> ".E02", ".E99" -> ".EAA",
// ".Ex01" -> ".Ex02"); empty when the name is not a segment name.
std::string NextEwfSegmentName(const std::string& segment);
}  // namespace storage
