// VMDK (monolithic and split extents, sparse and flat; a snapshot's parent found beside it)
// through libvmdk.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/image_dev.h"

class CVmdkImageDev : public CImageDev {
public:
    // `path` is the descriptor file or a monolithic sparse file; its extent files are looked
    // for beside it. nullptr and a one-line reason on failure.
    static std::unique_ptr<CVmdkImageDev> Open(const std::string& path, std::string& error);
    ~CVmdkImageDev() override;

protected:
    [[nodiscard]] bool ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                              std::string& error) override;

private:
    CVmdkImageDev() = default;
    std::vector<std::intptr_t*> chain; // libvmdk_handle_t*: the image, then its parents
};
