// Hand-built found-file trees over a memory device for the writer's tests.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "model/file_node.h"
#include "testkit/fixtures.h"
#include "testkit/tree_helpers.h"
#include "testkit/memory_dev.h"

namespace recover_test {

using testkit::ReadAll;

// A found file with its own extent list.
class TestFileProperties : public CMyFileProperties {
public:
    // The file starts as ticked and as found by the file system, so it is saved and its times are
    // trusted; tests change validMask or checkState afterwards.
    TestFileProperties(std::u16string_view name, std::int64_t bytes, std::uint16_t attrs,
                       std::unique_ptr<IDataRunList> runs)
        : CMyFileProperties(name, attrs), runs(std::move(runs)) {
        size = bytes;
        validMask = kValidFileSystem;
        checkState = kChecked;
    }
    // A null run list, as AddFile allows, means the file has no extents.
    [[nodiscard]] IDataRunList* GetDataRunList() const override { return runs.get(); }
    // The name as given, embedded NULs included.
    void SetRawName(std::u16string_view raw) {
        rawName = raw;
        // nameLength follows the raw size, so embedded NULs count as part of the name.
        nameLength = static_cast<std::int32_t>(raw.size());
    }
    // An empty raw name falls back to the name given to the base class.
    [[nodiscard]] const char16_t* GetName() const override {
        return rawName.empty() ? CMyFileProperties::GetName() : rawName.c_str();
    }

private:
    std::unique_ptr<IDataRunList> runs;
    std::u16string rawName;
};

// A run list that reports itself resident, with the data at offset 0x18 in the record; tests
// Append the record's sector.
class ResidentRuns : public IDataRunList {
public:
    [[nodiscard]] bool IsResident() const override { return true; }
    [[nodiscard]] std::int32_t GetResidentOffset() const override { return 0x18; }
};

// Each DataRun is given as a cluster and a count, and kSparseRun as the cluster marks a hole.
inline std::unique_ptr<IDataRunList> Runs(std::initializer_list<DataRun> runs) {
    auto list = std::make_unique<IDataRunList>();
    for (const DataRun& r : runs) list->Append(r);
    return list;
}

// The new node takes the properties and the parent takes the node; the raw pointer returned lets
// tests adjust size-independent fields such as times, masks and check state.
inline TestFileProperties* AddFile(CFileNode* parent, std::u16string_view name, std::int64_t size,
                                   std::unique_ptr<IDataRunList> runs, std::uint16_t attrs = 0) {
    auto* p = new TestFileProperties(name, size, attrs, std::move(runs));
    parent->AppendChild(new CFileNode(p));
    return p;
}

inline CFileNode* AddFolder(CFileNode* parent, std::u16string_view name) {
    auto* p = new CMyFileProperties(name, kAttrDirectory);
    p->checkState = kChecked;
    auto* n = new CFileNode(p);
    parent->AppendChild(n);
    return n;
}

// A ticked volume root at sector 0 with 4 KiB clusters.
inline TreePtr Volume(std::u16string_view name = u"1 FAT32", std::int32_t sectorsPerCluster = 8) {
    auto* p = new CMyFileProperties(name, kAttrDirectory);
    p->checkState = kChecked;
    auto* v = new CFileSystemNode(p);
    // Placing the volume at sector 0 makes cluster n start at sector n * sectorsPerCluster.
    v->SetVolumeLocation(0, sectorsPerCluster);
    v->SetFileSystemType(kFsFat32);
    return TreePtr(v);
}

// A device whose every byte tells where it lies: byte i of sector s is (s * 13 + i) % 251.
inline std::unique_ptr<testkit::FaultyDev> PatternDev(std::uint64_t sectors = 2048) {
    auto dev = std::make_unique<testkit::FaultyDev>(sectors);
    for (std::uint64_t s = 0; s < sectors; ++s) {
        for (std::uint32_t i = 0; i < kSectorSize; ++i) {
            dev->Sector(s)[i] = static_cast<std::uint8_t>((s * 13 + i) % 251);
        }
    }
    return dev;
}

// Reads the backing bytes directly, bypassing failed sectors, so expected values keep the pattern.
inline std::vector<std::uint8_t> DevBytes(testkit::MemoryDev& dev, std::uint64_t firstSector,
                                          std::size_t bytes) {
    const auto* b = dev.Bytes().data() + firstSector * kSectorSize;
    return {b, b + bytes};
}

// A new empty folder for one test.
inline std::string FreshDir(const std::string& tag) {
    // The static counter gives each call its own folder name, and remove_all clears leftovers from
    // an earlier run of the tests.
    static std::atomic<int> counter{0};
    const std::string dir = testkit::TempDir() + "/recover-" + tag + "-" + std::to_string(counter++);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace recover_test
