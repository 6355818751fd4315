// QEMU qcow and qcow2 through libqcow, with the backing chain found beside the image.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/image_dev.h"
#include "storage/image_member.h"

class CQcowImageDev : public CImageDev {
public:
    // nullptr and a one-line reason on failure (a backing file that is missing or not qcow,
    // an encrypted image).
    static std::unique_ptr<CQcowImageDev> Open(const std::string& path, std::string& error);
    ~CQcowImageDev() override;

protected:
    [[nodiscard]] bool ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                              std::string& error) override;

private:
    CQcowImageDev() = default;
    // Finds the clusters of one file of the chain that lie past its end (see image_qcow_map.h).
    [[nodiscard]] bool CheckClustersInside(const storage::MemberFile& member, std::string& error);

    struct CutOff {
        std::uint64_t first = 0;
        std::uint64_t end = 0;
        std::string file;
    };
    std::vector<CutOff> cutOff;        // disjoint, sorted
    std::vector<std::intptr_t*> chain; // libqcow_file_t*: the image, then its backing files
    // The checked files of the chain, in the same order, open while the library reads them.
    std::vector<storage::MemberFile> files;
};
