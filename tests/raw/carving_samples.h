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

// A file to plant and what carving it must give: by default its own type, size and bytes.
struct CarveCase {
    std::string path;           // absolute, or a name under tests/raw/samples
    std::int32_t type;
    std::int64_t size = -1;     // -1: the file's own size; 0: not shown
};

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
    if (!path.empty() && path.front() == '/') {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    return Sample(path);
}

// Writes each file at its own sector offset into noise (gaps of 8 sectors, and room after the
// last one for sizes beyond a file's own), carves the whole device, and expects each to be found
// at its sector with its type and expected size, its own bytes carved unchanged; a case of size
// 0 expects no shown find there.
inline void ExpectCarved(const std::vector<CarveCase>& cases) {
    struct Planted {
        CarveCase c;
        std::uint64_t sector = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Planted> files;
    std::uint64_t next = 3;
    for (const CarveCase& c : cases) {
        Planted f{c, next, ReadFile(c.path)};
        ASSERT_FALSE(f.bytes.empty()) << c.path;
        const std::uint64_t room = std::max<std::uint64_t>(
            f.bytes.size(), c.size > 0 ? static_cast<std::uint64_t>(c.size) : 0);
        next += (room + kSectorSize - 1) / kSectorSize + 8;
        files.push_back(std::move(f));
    }
    testkit::MemoryDev dev(Noise(next + 4));
    for (const Planted& f : files) {
        std::memcpy(dev.Sector(f.sector), f.bytes.data(), f.bytes.size());
    }
    const auto set = Carve(dev);
    for (const Planted& f : files) {
        SCOPED_TRACE(f.c.path);
        const auto it = set->Finds().find(f.sector);
        if (f.c.size == 0) {
            EXPECT_TRUE(it == set->Finds().end() || it->second->size == 0);
            continue;
        }
        if (it == set->Finds().end()) {
            ADD_FAILURE() << "not found";
            continue;
        }
        EXPECT_EQ(it->second->type, f.c.type);
        const std::uint64_t expected =
            f.c.size < 0 ? f.bytes.size() : static_cast<std::uint64_t>(f.c.size);
        EXPECT_EQ(it->second->size, expected);
        EXPECT_EQ(std::memcmp(dev.Sector(f.sector), f.bytes.data(), f.bytes.size()), 0);
    }
}

// The committed encoder samples: each carved to exactly its own bytes.
inline void ExpectSamplesCarvedExactly(const std::vector<PlantedSample>& samples) {
    std::vector<CarveCase> cases;
    for (const PlantedSample& s : samples)
        cases.push_back({s.name, s.type});
    ExpectCarved(cases);
}

} // namespace carving_samples
