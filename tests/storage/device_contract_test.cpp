// Every device keeps one contract (storage/storage_dev.h): true only for a run read whole, false
// for a run that reaches past the end, a salvaged read that fills what it can and counts the
// zeros, and reads from two threads at once. One table holds each device to it, and the guard
// that sits under every opened source is held to what it adds: a bad sector costs only itself,
// is asked for once, and is reported to one place.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "storage/devices.h"
#include "storage/dynamic_volume_dev.h"
#include "storage/image_open.h"
#include "storage/read_guard.h"
#include "storage/storage_dev_cache.h"
#include "testkit/container_fixtures.h"
#include "testkit/fixtures.h"
#include "testkit/tree_helpers.h"
#include "testkit/memory_dev.h"

namespace {

constexpr std::uint64_t kSectors = 3000;

// Sector n of the content starts with n + 1 as 8 bytes and is filled with n's low byte.
std::vector<std::uint8_t> NumberedBytes(std::uint64_t sectors, std::uint64_t from = 0) {
    std::vector<std::uint8_t> bytes(sectors * kSectorSize);
    for (std::uint64_t s = 0; s < sectors; ++s) {
        std::uint8_t* at = bytes.data() + s * kSectorSize;
        std::memset(at, static_cast<int>((s + from) & 0xFF), kSectorSize);
        const std::uint64_t tag = s + from + 1;
        std::memcpy(at, &tag, sizeof tag);
    }
    return bytes;
}

std::uint64_t Tag(const std::vector<std::uint8_t>& buffer, std::uint64_t sector) {
    std::uint64_t tag = 0;
    std::memcpy(&tag, buffer.data() + sector * kSectorSize, sizeof tag);
    return tag;
}

std::string WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = testkit::TempDir() + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A device under test with whatever it reads through, kept alive together.
struct Built {
    std::vector<std::unique_ptr<IStorageDev>> keep;
    IStorageDev* device = nullptr;
    std::unique_ptr<StorageDevCache> ring;
};

struct DeviceCase {
    const char* name;
    std::function<Built()> make;  // a device of kSectors numbered sectors
};

Built Own(std::unique_ptr<IStorageDev> dev) {
    Built b;
    b.device = dev.get();
    b.keep.push_back(std::move(dev));
    return b;
}

std::vector<DeviceCase> Devices() {
    return {
        {"memory", [] { return Own(std::make_unique<testkit::MemoryDev>(NumberedBytes(kSectors))); }},
        {"disk device on a file",
         [] { return Own(std::make_unique<CDiskDev>(WriteFile("contract-disk.img", NumberedBytes(kSectors)))); }},
        {"volume device on a file",
         [] { return Own(std::make_unique<CVolumeDevice>(WriteFile("contract-volume.img", NumberedBytes(kSectors)))); }},
        {"raw image",
         [] {
             std::string error;
             return Own(storage::OpenImageFile(WriteFile("contract-raw.img", NumberedBytes(kSectors)), error));
         }},
        {"partition window",
         [] {
             Built b = Own(std::make_unique<testkit::MemoryDev>(NumberedBytes(kSectors + 100, 0)));
             // The window starts at parent sector 40: renumber so its sector 0 holds tag 1.
             auto* parent = static_cast<testkit::MemoryDev*>(b.device);
             const auto bytes = NumberedBytes(kSectors);
             std::memcpy(parent->Bytes().data() + 40 * kSectorSize, bytes.data(), bytes.size());
             b.keep.push_back(std::make_unique<CPartitionDevice>(parent, 40, kSectors));
             b.device = b.keep.back().get();
             return b;
         }},
        {"volume window",
         [] {
             std::vector<std::uint8_t> bytes(8 * kSectorSize, 0x11);
             const auto numbered = NumberedBytes(kSectors);
             bytes.insert(bytes.end(), numbered.begin(), numbered.end());
             Built b = Own(std::make_unique<testkit::MemoryDev>(bytes));
             b.keep.push_back(std::make_unique<CVolumeDev>(b.device, 8));
             b.device = b.keep.back().get();
             return b;
         }},
        {"spanned dynamic volume",
         [] {
             const auto numbered = NumberedBytes(kSectors);
             Built b;
             auto first = std::make_unique<testkit::MemoryDev>(
                 std::vector<std::uint8_t>(numbered.begin(), numbered.begin() + 1000 * kSectorSize));
             auto second = std::make_unique<testkit::MemoryDev>(
                 std::vector<std::uint8_t>(numbered.begin() + 1000 * kSectorSize, numbered.end()));
             DynamicVolumeInfo info;
             info.size = kSectors;
             std::vector<DynamicExtent> extents(2);
             extents[0] = {0, "a", 0, 0, 1000, first.get()};
             extents[1] = {0, "b", 0, 1000, kSectors - 1000, second.get()};
             b.keep.push_back(std::move(first));
             b.keep.push_back(std::move(second));
             b.keep.push_back(std::make_unique<CSpannedVolumeDevice>(info, extents));
             b.device = b.keep.back().get();
             return b;
         }},
        {"guard over memory",
         [] {
             return Own(storage::GuardDevice(std::make_unique<testkit::MemoryDev>(NumberedBytes(kSectors)), "mem"));
         }},
        {"read-ahead ring",
         [] {
             Built b = Own(std::make_unique<testkit::MemoryDev>(NumberedBytes(kSectors)));
             b.ring = StorageDevCache::Create(b.device);
             b.device = b.ring.get();
             return b;
         }},
    };
}

TEST(DeviceContract, EveryDeviceKeepsTheSameContract) {
    for (const DeviceCase& c : Devices()) {
        SCOPED_TRACE(c.name);
        Built built = c.make();
        IStorageDev* dev = built.device;
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(dev->GetSectorCount(), kSectors);
        std::vector<std::uint8_t> buffer(16 * kSectorSize, 0x5A);

        // A run inside the device is read whole.
        ASSERT_TRUE(dev->ReadSectors(buffer.data(), 995, 10));
        EXPECT_EQ(Tag(buffer, 0), 996u);
        EXPECT_EQ(Tag(buffer, 9), 1005u);
        EXPECT_TRUE(dev->ReadSectors(buffer.data(), 0, 0));

        // A run that reaches past the end is never true, even from the last sector.
        EXPECT_FALSE(dev->ReadSectors(buffer.data(), kSectors - 1, 8));
        EXPECT_FALSE(dev->ReadSectors(buffer.data(), kSectors, 1));
        EXPECT_FALSE(dev->ReadSectors(buffer.data(), UINT64_MAX, 1));

        // Salvaged, the sectors inside are read and the ones past the end are counted zeros.
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0x5A});
        EXPECT_EQ(dev->ReadSectorsSalvaging(buffer.data(), kSectors - 2, 8), 6u);
        EXPECT_EQ(Tag(buffer, 0), kSectors - 1);
        EXPECT_EQ(Tag(buffer, 1), kSectors);
        EXPECT_TRUE(std::all_of(buffer.begin() + 2 * kSectorSize, buffer.begin() + 8 * kSectorSize,
                                [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(dev->ReadSectorsSalvaging(buffer.data(), 7, 3), 0u);
        EXPECT_EQ(Tag(buffer, 2), 10u);

        // Two threads reading at once each get their own sectors.
        std::atomic<int> wrong{0};
        auto reader = [&](std::uint64_t start) {
            std::vector<std::uint8_t> mine(4 * kSectorSize);
            for (std::uint64_t s = start; s + 4 <= kSectors; s += 37) {
                if (!dev->ReadSectors(mine.data(), s, 4) || Tag(mine, 3) != s + 4) ++wrong;
            }
        };
        std::thread a(reader, 0);
        std::thread b(reader, 5);
        a.join();
        b.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

// The containers made by real tools (qemu-img, ewfacquire, split) from one raw disk keep the
// same contract, against the bytes of that disk.
TEST(DeviceContract, EveryContainerKeepsTheSameContract) {
    const std::string dir = testkit::ContainerFixtureDir();
    if (dir.empty()) GTEST_SKIP() << "container fixtures absent";
    std::vector<std::uint8_t> disk;
    for (const char* piece : {"mbr3-split.raw.001", "mbr3-split.raw.002", "mbr3-split.raw.003", "mbr3-split.raw.004"}) {
        const auto bytes = testkit::ReadAll(dir + "/" + piece);
        disk.insert(disk.end(), bytes.begin(), bytes.end());
    }
    const std::uint64_t sectors = disk.size() / kSectorSize;
    ASSERT_GT(sectors, 1000u);
    for (const char* name : {"mbr3.E01", "mbr3-dynamic.vhd", "mbr3-fixed.vhd", "mbr3.vhdx", "mbr3.vmdk",
                             "mbr3-split.vmdk", "mbr3.qcow2", "mbr3-split.raw.001", "mbr3-alpha.raw.aa"}) {
        SCOPED_TRACE(name);
        std::string error;
        const std::unique_ptr<IStorageDev> dev = storage::OpenImageFile(dir + "/" + name, error);
        ASSERT_TRUE(dev) << error;
        ASSERT_EQ(dev->GetSectorCount(), sectors);
        auto same = [&](const std::vector<std::uint8_t>& got, std::uint64_t first, std::uint64_t count) {
            return std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(count * kSectorSize),
                              disk.begin() + static_cast<std::ptrdiff_t>(first * kSectorSize));
        };
        std::vector<std::uint8_t> buffer(64 * kSectorSize);
        for (const std::uint64_t first : {std::uint64_t{0}, sectors / 2 - 7, sectors - 64}) {
            ASSERT_TRUE(dev->ReadSectors(buffer.data(), first, 64));
            EXPECT_TRUE(same(buffer, first, 64)) << "at " << first;
        }
        EXPECT_FALSE(dev->ReadSectors(buffer.data(), sectors - 1, 2));
        EXPECT_FALSE(dev->ReadSectors(buffer.data(), sectors, 1));
        EXPECT_EQ(dev->ReadSectorsSalvaging(buffer.data(), sectors - 3, 8), 5u);
        EXPECT_TRUE(same(buffer, sectors - 3, 3));
        EXPECT_TRUE(std::all_of(buffer.begin() + 3 * kSectorSize, buffer.begin() + 8 * kSectorSize,
                                [](std::uint8_t b) { return b == 0; }));
        std::atomic<int> wrong{0};
        auto reader = [&](std::uint64_t start) {
            std::vector<std::uint8_t> mine(8 * kSectorSize);
            for (std::uint64_t s = start; s + 8 <= sectors; s += sectors / 40) {
                if (!dev->ReadSectors(mine.data(), s, 8) || !same(mine, s, 8)) ++wrong;
            }
        };
        std::thread a(reader, 1);
        std::thread b(reader, 3);
        a.join();
        b.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

// A failing disk: sectors 100, 2500 and 2501 cannot be read.
struct FailingDisk {
    FailingDisk() {
        auto faulty = std::make_unique<testkit::FaultyDev>(NumberedBytes(kSectors));
        disk = faulty.get();
        disk->FailSector(100);
        disk->FailSectors(2500, 2);
        storage::ForgetUnreadableSectors();
        guard = std::make_unique<storage::CReadGuardDev>(std::move(faulty), "failing.img");
    }
    ~FailingDisk() { storage::ForgetUnreadableSectors(); }
    testkit::FaultyDev* disk;
    std::unique_ptr<storage::CReadGuardDev> guard;
};

TEST(ReadGuard, AFailedReadCostsOnlyItsUnreadableSectorsWhichAreAskedForOnce) {
    FailingDisk f;
    std::vector<std::uint8_t> buffer(kSectors * kSectorSize);
    EXPECT_EQ(f.guard->ReadSectorsSalvaging(buffer.data(), 0, kSectors), 3u);
    for (std::uint64_t s = 0; s < kSectors; ++s) {
        const bool bad = s == 100 || s == 2500 || s == 2501;
        ASSERT_EQ(Tag(buffer, s), bad ? 0u : s + 1) << "sector " << s;
    }
    // The narrowing is bounded: a few reads per eighth, not one per sector.
    EXPECT_LT(f.disk->reads, 120);

    // Known bad sectors are never asked of the disk again; their neighbours still are.
    const int failedBefore = f.disk->failedReads;
    std::vector<std::uint8_t> one(kSectorSize);
    EXPECT_FALSE(f.guard->ReadSectors(one.data(), 100, 1));
    EXPECT_FALSE(f.guard->ReadSectors(buffer.data(), 90, 20));
    EXPECT_EQ(Tag(buffer, 9), 100u);  // sector 99
    EXPECT_EQ(Tag(buffer, 10), 0u);   // sector 100
    EXPECT_EQ(Tag(buffer, 11), 102u); // sector 101
    EXPECT_EQ(f.disk->failedReads, failedBefore);
    EXPECT_TRUE(f.guard->ReadSectors(one.data(), 101, 1));
    EXPECT_EQ(f.guard->KnownUnreadable(0, kSectors), 3u);

    // Reported once, to one place, with the runs merged.
    const storage::UnreadableSummary seen = storage::UnreadableSectorsSeen();
    EXPECT_EQ(seen.sectors, 3u);
    ASSERT_EQ(seen.firstRuns.size(), 2u);
    EXPECT_EQ(seen.firstRuns[0].second, (storage::SectorRun{100, 1}));
    EXPECT_EQ(seen.firstRuns[1].second, (storage::SectorRun{2500, 2}));
    EXPECT_EQ(seen.Describe(),
              "3 sectors could not be read and were taken as zeros: failing.img sectors 100, 2500-2501");
    storage::ForgetUnreadableSectors();
    storage::ReportUnreadable("card.img", 7, 1);
    EXPECT_EQ(storage::UnreadableSectorsSeen().Describe(),
              "1 sector could not be read and was taken as zeros: card.img sector 7");
}

TEST(ReadGuard, APlainReadNamesItsBadSectorsAndAPassingFaultCountsAsRead) {
    FailingDisk f;
    std::vector<std::uint8_t> buffer(64 * kSectorSize);
    // An engine's plain read of a run with a bad sector fails, and the sector is recorded.
    EXPECT_FALSE(f.guard->ReadSectors(buffer.data(), 64, 64));
    EXPECT_EQ(storage::UnreadableSectorsSeen().sectors, 1u);

    // A fault that passes (the whole read fails once, every piece then reads) is a read.
    class Flaky : public testkit::MemoryDev {
    public:
        using MemoryDev::MemoryDev;
        bool ReadSectors(void* b, std::uint64_t first, std::uint64_t count) override {
            if (failNext) {
                failNext = false;
                return false;
            }
            return MemoryDev::ReadSectors(b, first, count);
        }
        bool failNext = true;
    };
    storage::CReadGuardDev flaky(std::make_unique<Flaky>(NumberedBytes(100)), "flaky");
    EXPECT_TRUE(flaky.ReadSectors(buffer.data(), 0, 64));
    EXPECT_EQ(Tag(buffer, 63), 64u);
}

TEST(ReadGuard, ReadOnceSkipsKnownBadAreasWithoutNarrowing) {
    FailingDisk f;
    std::vector<std::uint8_t> buffer(128 * kSectorSize);
    EXPECT_FALSE(f.guard->ReadOnce(buffer.data(), 0, 128));
    EXPECT_EQ(f.disk->reads, 1);  // one try, no narrowing
    EXPECT_FALSE(f.guard->ReadOnce(buffer.data(), 100, 1));  // a single sector is recorded
    EXPECT_EQ(f.guard->KnownUnreadable(100, 1), 1u);
    const int reads = f.disk->reads;
    EXPECT_FALSE(f.guard->ReadOnce(buffer.data(), 0, 128));  // known now: not asked again
    EXPECT_EQ(f.disk->reads, reads);
}

TEST(SectorRuns, MergeAndCount) {
    storage::CSectorRuns runs;
    EXPECT_EQ(runs.Add(10, 5), 5u);
    EXPECT_EQ(runs.Add(20, 5), 5u);
    EXPECT_EQ(runs.Add(12, 10), 5u);  // fills 15..19, joins both
    EXPECT_EQ(runs.First(10), (std::vector<storage::SectorRun>{{10, 15}}));
    EXPECT_EQ(runs.Add(25, 1), 1u);   // adjacent: merged
    EXPECT_EQ(runs.First(10), (std::vector<storage::SectorRun>{{10, 16}}));
    EXPECT_EQ(runs.CountIn(0, 11), 1u);
    EXPECT_EQ(runs.CountIn(26, 100), 0u);
    EXPECT_EQ(runs.Total(), 16u);
    EXPECT_EQ(runs.Add(UINT64_MAX - 1, 5), 1u);  // clipped at the end of the numbers
}

}  // namespace
