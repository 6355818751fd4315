// Helpers of the document and archive carving tests: the committed samples of
// tests/raw/document-samples (a large one committed as NAME.xz) and the files of the shared
// corpus, which tests read in place and skip without.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "raw/carving_samples.h"
#include "testkit/fixtures.h"

namespace document_samples {

inline std::vector<std::uint8_t> ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A committed sample, decompressed when it is committed as NAME.xz.
inline std::vector<std::uint8_t> DocumentSample(const std::string& name) {
    const std::filesystem::path dir =
        std::filesystem::path(testkit::SourceDir()) / "tests/raw/document-samples";
    if (std::filesystem::exists(dir / name)) return ReadWhole(dir / name);
    const std::string command = "xz -dc '" + (dir / (name + ".xz")).string() + "'";
    std::vector<std::uint8_t> bytes;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        if (::pclose(pipe) != 0) bytes.clear();
    }
    return bytes;
}

// A committed sample carved to exactly its own size.
inline carving_samples::PlantedFile Exact(const std::string& name, std::int32_t type) {
    std::vector<std::uint8_t> bytes = DocumentSample(name);
    const std::uint64_t size = bytes.size();
    return {name, std::move(bytes), type, size};
}
// A file of the shared corpus; empty when the corpus is absent.
inline std::vector<std::uint8_t> CorpusFile(const std::string& path) {
    const std::string corpus = testkit::CorpusDir();
    if (corpus.empty()) return {};
    return ReadWhole(std::filesystem::path(corpus) / path);
}

} // namespace document_samples
