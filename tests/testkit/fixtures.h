// Fixture images made by real tools (tests/fixtures/images/NAME.img.xz) and their manifests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct ManifestEntry {
    std::string path;  // from the volume root, "/"-joined ("pN/" first on partitioned disks)
    bool dir = false;
    std::uint64_t size = 0;
    std::string sha256;
    bool deleted = false;
    std::optional<std::int64_t> mtime;  // seconds since the Unix epoch
    std::vector<std::string> notes;

    [[nodiscard]] bool Has(const std::string& note) const;
};

struct Manifest {
    std::vector<ManifestEntry> entries;
    std::vector<std::string> comments;  // the "# ..." lines without the "# "
};

// The source tree (for data files) and a per-run scratch folder.
std::string SourceDir();
std::string TempDir();

// Path of the decompressed fixture image (decompressed once per run), or "" when the
// compressed image is absent.
std::string FixtureImage(const std::string& name);
std::optional<Manifest> LoadManifest(const std::string& name);

// The shared corpus of other people's images, or "" when absent.
std::string CorpusDir();

// Hex sha256 of a byte buffer.
std::string Sha256Hex(const std::vector<std::uint8_t>& bytes);

}  // namespace testkit
