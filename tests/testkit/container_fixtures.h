// The disk-image container fixtures (tests/fixtures/images/containers/, made from mbr3.img by
// tools/make-image-fixtures.sh), decompressed once per run.
#pragma once

#include <string>

namespace testkit {

// Folder holding every decompressed container file, or "" when the fixtures are absent.
std::string ContainerFixtureDir();

// The sha256 of the raw disk every container holds (the manifest's "source:" line).
std::string ContainerSourceSha256();

} // namespace testkit
