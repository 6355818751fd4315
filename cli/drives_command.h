// halyard-cli disks and drives: the disk list and the drive list, as text or JSON.
#pragma once

#include <string>
#include <vector>

namespace cli {

// imagesOnly: the lists hold only the images of diskImages, no system disk.
int Disks(const std::vector<std::string>& diskImages, bool imagesOnly, bool json);
int Drives(const std::vector<std::string>& diskImages, bool imagesOnly, bool json);

}  // namespace cli
