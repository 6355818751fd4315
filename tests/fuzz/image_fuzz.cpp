// The disk-image readers (EWF, VHD/VHDX, VMDK, qcow through their libraries; split raw) over
// hostile files: the input is written to a private temporary file, opened by content, and
// read at its start, its end and spread across its virtual size. The libraries are prebuilt,
// so coverage comes from our adapters; crashes and hangs in either show.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/image_exercise.h"

namespace {

const std::string& FuzzFile() {
    static const std::string path = [] {
        char dir[] = "/tmp/halyard-image-fuzz.XXXXXX";
        const char* made = ::mkdtemp(dir);
        return std::string(made != nullptr ? made : "/tmp") + "/input.img";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = FuzzFile();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    if (!written) return 0;
    image_fuzz::ExerciseImageFile(path);
    return 0;
}
