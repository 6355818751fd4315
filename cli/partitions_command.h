#pragma once

#include <string>
#include <vector>

namespace cli {

// Lists the partitions of a disk or disk image; json prints one array of objects.
int Partitions(const std::string& sourcePath, bool json, const std::vector<std::string>& diskImages = {},
               bool imagesOnly = false);

}  // namespace cli
