// Helpers of the carving tests: the committed encoder samples, a noise image and a whole scan.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fullscan/intelligent_search.h"
#include "fullscan/scan_mode.h"
#include "raw/raw_search_controller.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"

namespace carving_samples {

inline std::vector<std::uint8_t> Sample(const std::string& name) {
    const std::filesystem::path path =
        std::filesystem::path(testkit::SourceDir()) / "tests/raw/samples" / name;
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::vector<std::uint8_t> Noise(std::size_t sectors) {
    std::mt19937 random(20261213);
    std::vector<std::uint8_t> bytes(sectors * kSectorSize);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

// Runs the carving scan over the whole device and returns its finds.
inline std::unique_ptr<CRawResultSet> Carve(testkit::MemoryDev& dev) {
    auto set = std::make_unique<CRawResultSet>();
    CRAWSearchController raw;
    raw.SetTypes(RawTypesForMode(kModeFull));
    raw.SetRawResultSet(set.get());
    raw.SetDevice(&dev);
    raw.BeginSearch();
    SearchStatistics stats;
    for (std::uint64_t first = 0; first < dev.GetSectorCount(); first += kScanBlockSectors) {
        (void)raw.SearchChunk(first, std::min(kScanBlockSectors, dev.GetSectorCount() - first),
                              stats);
    }
    raw.EndSearch();
    return set;
}

// Sizes one file at sector 0 of a device holding exactly bytes (rounded up to whole sectors).
inline std::uint64_t SizeOf(IRawFileAnalyser& analyser, std::vector<std::uint8_t> bytes,
                            std::int32_t& result) {
    testkit::MemoryDev dev(std::move(bytes));
    RawScanContext context;
    context.defaultCarvedSize = 1'000'000;
    CRawFileInfo info;
    result = analyser.DetermineSize(info, &dev, context);
    return info.size;
}

// One sizing case: the bytes at sector 0 of a device that holds exactly them, and what the
// analyser's walk must give.
struct SizeCase {
    const char* name;
    IRawFileAnalyser& analyser;
    const std::vector<std::uint8_t>& bytes;
    std::int32_t result;
    std::uint64_t size;
};
inline void ExpectSizes(std::initializer_list<SizeCase> cases) {
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t result = -1;
        EXPECT_EQ(SizeOf(c.analyser, c.bytes, result), c.size);
        EXPECT_EQ(result, c.result);
    }
}

inline void Put(std::vector<std::uint8_t>& bytes, std::size_t at,
                std::initializer_list<std::uint8_t> v) {
    if (bytes.size() < at + v.size()) bytes.resize(at + v.size());
    std::copy(v.begin(), v.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}
inline void PutBe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
    Put(bytes, at,
        {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
inline void PutText(std::vector<std::uint8_t>& bytes, std::size_t at, const char* text) {
    const std::size_t n = std::strlen(text);
    if (bytes.size() < at + n) bytes.resize(at + n);
    std::memcpy(bytes.data() + at, text, n);
}

// A committed sample and the type its analyser gives it.
struct PlantedSample {
    const char* name;
    std::int32_t type;
};

// A file to plant: its bytes, the type its analyser gives it and the size it is carved to
// (the file's own size unless a rule gives another; 0: not shown).
struct PlantedFile {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::int32_t type = 0;
    std::uint64_t size = 0;
};

// Writes each file at its own sector offset into noise (gaps of 8 sectors), carves the whole
// device, and expects each to be found at its sector with its type and size, its bytes intact; a
// file of size 0 must not be shown. The device reaches past the largest expected end.
inline void ExpectFilesCarved(const std::vector<PlantedFile>& files) {
    std::vector<std::uint64_t> sectors;
    std::uint64_t next = 3, end = 0;
    for (const PlantedFile& f : files) {
        ASSERT_FALSE(f.bytes.empty()) << f.name;
        sectors.push_back(next);
        end = std::max(end, next + (f.size + kSectorSize - 1) / kSectorSize);
        next += (f.bytes.size() + kSectorSize - 1) / kSectorSize + 8;
    }
    testkit::MemoryDev dev(Noise(std::max(next, end) + 4));
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::memcpy(dev.Sector(sectors[i]), files[i].bytes.data(), files[i].bytes.size());
    }
    const auto set = Carve(dev);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const PlantedFile& f = files[i];
        SCOPED_TRACE(f.name);
        const auto it = set->Finds().find(sectors[i]);
        if (f.size == 0) {
            EXPECT_TRUE(it == set->Finds().end() || it->second->size == 0);
            continue;
        }
        if (it == set->Finds().end()) {
            ADD_FAILURE() << "not found";
            continue;
        }
        EXPECT_EQ(it->second->type, f.type);
        EXPECT_EQ(it->second->size, f.size);
        EXPECT_EQ(std::memcmp(dev.Sector(sectors[i]), f.bytes.data(), f.bytes.size()), 0);
    }
}

// A file named by path (absolute, or a name under tests/raw/samples) and what carving it must
// give: by default its own type, size and bytes; size 0: not shown.
struct CarveCase {
    std::string path;
    std::int32_t type;
    std::int64_t size = -1;  // -1: the file's own size
};

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
    if (!path.empty() && path.front() == '/') {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    return Sample(path);
}

inline void ExpectCarved(const std::vector<CarveCase>& cases) {
    std::vector<PlantedFile> files;
    for (const CarveCase& c : cases) {
        std::vector<std::uint8_t> bytes = ReadFile(c.path);
        const std::uint64_t size = c.size < 0 ? bytes.size() : static_cast<std::uint64_t>(c.size);
        files.push_back({c.path, std::move(bytes), c.type, size});
    }
    ExpectFilesCarved(files);
}

// The committed encoder samples: each carved to exactly its own bytes.
inline void ExpectSamplesCarvedExactly(const std::vector<PlantedSample>& samples) {
    std::vector<CarveCase> cases;
    for (const PlantedSample& s : samples)
        cases.push_back({s.name, s.type});
    ExpectCarved(cases);
}

} // namespace carving_samples
