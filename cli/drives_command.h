// halyard-cli disks and drives: the disk list and the drive list, as text or JSON.
#pragma once

#include <string>
#include <vector>

namespace cli {

int Disks(const std::vector<std::string>& diskImages, bool json);
int Drives(const std::vector<std::string>& diskImages, bool json);

}  // namespace cli
