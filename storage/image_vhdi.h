// VHD (fixed, dynamic, differencing with the parent found beside it) and VHDX through libvhdi;
// the sectors of a dynamic VHD without a parent straight from its blocks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/image_dev.h"
#include "storage/image_member.h"
#include "storage/image_vhd_map.h"
#include <optional>

class CVhdiImageDev : public CImageDev {
public:
    // nullptr and a one-line reason on failure; a missing parent is named.
    static std::unique_ptr<CVhdiImageDev> Open(const std::string& path, std::string& error);
    ~CVhdiImageDev() override;

protected:
    [[nodiscard]] bool ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                              std::string& error) override;

private:
    CVhdiImageDev() = default;
    // The chain from the image itself to its last parent; each child reads through its parent.
    std::vector<std::intptr_t*> chain; // libvhdi_file_t*
    // The checked files of the chain, in the same order, open while the library reads them.
    std::vector<storage::MemberFile> files;
    // A dynamic VHD without a parent is read through its own block table, not the library.
    std::optional<storage::vhd::DynamicMap> dynamicMap;
};
