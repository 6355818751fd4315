// VMDK (monolithic and split extents, sparse and flat; a snapshot's parent found beside it)
// through libvmdk.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "storage/image_dev.h"
#include "storage/image_member.h"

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
    // Checks every extent file that `current` (the image or a parent) names and hands them to
    // the library as one pool, in the descriptor's order; false with the reason.
    [[nodiscard]] bool OpenExtents(std::intptr_t* handle, const storage::MemberFile& current,
                                   const std::string& root, std::string& error);

    std::vector<std::intptr_t*> chain; // libvmdk_handle_t*: the image, then its parents
    std::vector<std::intptr_t*> pools; // libbfio_pool_t*: the extent files of each handle
    // The checked files (images, parents, extents), open while the library reads them; a
    // deque, so that a file stays where it is while more are added.
    std::deque<storage::MemberFile> files;
};
