// Helpers the engine tests share: a file's bytes, a tree's nodes by path, Unix times.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/file_node.h"

namespace testkit {

// The whole content of a file (empty when it cannot be read).
std::vector<std::uint8_t> ReadAll(const std::string& path);
// Every node below root by its "/"-joined path from root (root itself not included).
std::map<std::string, CFileNode*> Paths(CFileNode* root);
// Seconds since 1970 of a file time (100-ns ticks since 1601).
std::int64_t UnixTime(std::uint64_t fileTime);

}  // namespace testkit
