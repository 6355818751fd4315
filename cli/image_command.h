// halyard-cli image: a raw image of any source, hashed as written, with an optional map of
// what was read (a failing disk's copy resumes from it); and the container lines that `info`
// prints for an image file.
#pragma once

#include <string>
#include <vector>

#include "storage/storage_dev.h"

namespace cli {

struct ImageArgs {
    std::string source;
    std::string out;
    std::string map;    // --map: the mapfile kept beside the copy; with it an existing FILE resumes
    bool force = false; // allow FILE on the source's disk
    std::vector<std::string> disks; // --disk: images added to the disk list (disk:N, drive:N)
    bool imagesOnly = false;        // --images-only: no system disk in the lists
};

int Image(const ImageArgs& args);

// Container, files, virtual size and stored facts of an image device; nothing for others.
void PrintImageContainer(IStorageDev* device);

} // namespace cli
