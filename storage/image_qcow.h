// QEMU qcow and qcow2 through libqcow, with the backing chain found beside the image.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/image_dev.h"

typedef struct libqcow_file libqcow_file_t;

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
    std::vector<libqcow_file_t*> chain;  // the image, then its backing files
};
