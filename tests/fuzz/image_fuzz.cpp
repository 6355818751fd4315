// The disk-image readers (EWF, VHD/VHDX, VMDK, qcow through their libraries; split raw) over
// hostile files: the input is written to a private temporary file, opened by content, and
// read at its start, its end and spread across its virtual size. The libraries are prebuilt,
// so coverage comes from our adapters; crashes and hangs in either show.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/image_open.h"

namespace {

const std::string& FuzzFile() {
    static const std::string path = [] {
        char dir[] = "/tmp/halyard-image-fuzz.XXXXXX";
        const char* made = ::mkdtemp(dir);
        return std::string(made != nullptr ? made : "/tmp") + "/input.img";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = FuzzFile();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    if (!written) return 0;
    std::string error;
    auto dev = storage::OpenImageFile(path, error);
    if (!dev) return 0;
    const std::uint64_t sectors = dev->GetSectorCount();
    std::vector<std::uint8_t> buffer(64 * kSectorSize);
    const std::uint64_t step = sectors / 32 + 1;
    for (std::uint64_t s = 0; s < sectors; s += step) {
        (void)dev->ReadSectors(buffer.data(), s, sectors - s < 64 ? sectors - s : 64);
    }
    if (sectors > 0) (void)dev->ReadSectors(buffer.data(), sectors - 1, 1);
    (void)storage::DescribeImage(dev.get());
    return 0;
}
