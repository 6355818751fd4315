/*
 * Tests the drive list. They cover how entries are ordered, whether a save destination lies on the
 * source's disk, how disks are described, and how drives are enumerated. Enumeration runs over a
 * fake sysfs tree, /dev folder and mount table built in a temporary folder, and dynamic volumes
 * are assembled from image disks. Tests build their input by hand or from fixture images and check
 * the resulting DriveEntry fields.
 */
#include "volume/drive_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/utf16.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"

namespace {

namespace fs = std::filesystem;
using storage::platform::MountEntry;
using volume::DiskExtent;
using volume::DriveEntry;
using volume::DriveList;

// Each entry owns a one-sector memory device. Only mount point, extents and node path vary;
// extents are written as first sector, length, a null pointer and disk index.
DriveEntry Drive(const std::string& mount, std::vector<DiskExtent> extents, const std::string& node = "") {
    DriveEntry d;
    d.device = std::make_unique<testkit::MemoryDev>(std::uint64_t{1});
    d.mountPoint = mount;
    d.extents = std::move(extents);
    d.volumePath = node;
    return d;
}

// Parent folders are created first because sysfs paths are nested. The stream is a temporary, so
// the text is flushed and the file closed by the end of the statement.
void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(DriveList, SortPutsMountedDrivesFirstByPathThenTheRestInDiscoveryOrder) {
    struct Case { const char* name; std::vector<std::string> mounts; std::vector<std::string> want; };
    const Case cases[] = {
        {"an unmounted recovery partition found first", {"", "/mnt/c", "/mnt/e"}, {"/mnt/c", "/mnt/e", ""}},
        {"mount paths in order", {"/mnt/z", "/", "/boot/efi"}, {"/", "/boot/efi", "/mnt/z"}},
        {"nothing mounted keeps the order", {"", "", ""}, {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveList drives;
        for (std::size_t i = 0; i < c.mounts.size(); ++i) {
            // Each drive's extent starts at its own index, so the entries can be told apart after
            // sorting.
            drives.push_back(Drive(c.mounts[i], {{i, 1, nullptr, 0}}));
        }
        volume::SortDriveEntries(drives);
        for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(drives[i].mountPoint, c.want[i]) << i;
    }
    // Unmounted entries must keep their discovery order; it is read back through first sectors 0,
    // 1 and 2.
    DriveList unmounted;
    for (std::uint64_t i = 0; i < 3; ++i) unmounted.push_back(Drive("", {{i, 1, nullptr, 0}}));
    volume::SortDriveEntries(unmounted);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(unmounted[i].extents[0].firstSector, i);
}

TEST(DriveList, ShareSourceDiskAnswers) {
    DriveList drives;
    drives.push_back(Drive("/data", {{2048, 1000, nullptr, 0}}, "/dev/sdx1"));   // 0: disk 0, mounted
    drives.push_back(Drive("", {{4096, 1000, nullptr, 0}}, "/dev/sdx2"));        // 1: disk 0, unmounted
    drives.push_back(Drive("/other", {{2048, 5000, nullptr, 1}}, "/dev/sdy1"));  // 2: disk 1, mounted
    drives.push_back(Drive("", {{2500, 100, nullptr, 0}, {9000, 100, nullptr, 1}}));  // 3: dynamic over both
    // /dev/vda1 at / belongs to no drive in the list, so a destination under /home lands on a file
    // system outside the list and shares no disk.
    const std::vector<MountEntry> mounts = {
        {"/dev/vda1", "/", "ext4"}, {"/dev/sdx1", "/data", "vfat"}, {"/dev/sdy1", "/other", "ntfs3"}};
    // A source of -1 means a whole disk, given by disk; otherwise source indexes a drive and disk
    // is -1.
    struct Case { const char* name; int source; std::int32_t disk; const char* destination; bool want; };
    // Sharing compares sector ranges, not just disks. Drive 3's extent 2500..2600 on disk 0
    // overlaps drive 0 (2048..3048), so "/data/out" shares. Drive 1 (4096..5096) is on the same
    // disk but apart and does not share. Drive 3's disk 1 extent 9000..9100 misses drive 2
    // (2048..7048). "/database" fails because the mount point must end at a path separator.
    const Case cases[] = {
        {"whole disk 0 to a folder of its partition", -1, 0, "/data/out", true},
        {"whole disk 1 to a partition of disk 0", -1, 1, "/data/out", false},
        {"whole disk to the root file system, not in the list", -1, 0, "/home/me", false},
        {"a path that is not absolute", -1, 0, "data/out", false},
        {"a mounted partition to a folder of itself", 0, -1, "/data/x/y", true},
        {"a mounted partition to its own mount point", 0, -1, "/data", true},
        {"a mounted partition to another disk's mount", 0, -1, "/other/out", false},
        {"a folder beside the mount point with the same prefix", 0, -1, "/database", false},
        {"an unmounted partition to a partition of the same disk, apart", 1, -1, "/data/out", false},
        {"a dynamic volume whose extent overlaps the destination", 3, -1, "/data/out", true},
        {"a dynamic volume to a partition it does not overlap", 3, -1, "/other/out", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DriveEntry* source = c.source < 0 ? nullptr : &drives[static_cast<std::size_t>(c.source)];
        EXPECT_EQ(volume::ShareSourceDisk(source, c.destination, c.disk, drives, mounts), c.want);
    }
}

TEST(DriveList, DescriptionOfADisk) {
    struct Case { const char* name; DiskInfo info; const char* want; };
    // A vendor written in parentheses counts as absent. The 80-character product shows the result
    // is cut to 50 characters.
    const Case cases[] = {
        {"vendor and product on ATA", {3, "WDC", "WD10EZEX", "", "", "ATA Bus"}, "WDC WD10EZEX"},
        {"vendor, product and bus otherwise", {7, "SanDisk", "Cruzer", "", "", "USB Device"}, "SanDisk Cruzer USB Device"},
        {"a vendor in parentheses counts as none", {7, "(Standard)", "Disk", "", "", "USB Device"}, "Disk USB Device"},
        {"product alone on ATA", {3, "", "Samsung SSD", "", "", "ATA Bus"}, "Samsung SSD"},
        {"cut to 50 characters", {3, "", std::string(80, 'x'), "", "", ""}, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(volume::DiskDescription(c.info), c.want);
    }
}

// A fake sysfs tree and mount table over a fixture disk image standing at /dev/sdz.
class FakeSystem : public ::testing::Test {
protected:
    // Under root this builds dev/sdz as a copy of the mbr3 image and sysfs entries for three
    // partitions. It also writes a mount table that names the third partition's node.
    void SetUp() override {
        const std::string image = testkit::FixtureImage("mbr3");
        ASSERT_FALSE(image.empty());
        // The test's name is part of the folder, so no two tests share a tree.
        root = fs::path(testkit::TempDir()) / ("fake-system-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root);
        roots.sysfs = (root / "sys").string();
        roots.dev = (root / "dev").string();
        roots.mountTable = (root / "mounts").string();
        fs::create_directories(root / "dev");
        fs::copy_file(image, root / "dev" / "sdz");
        WriteFile(root / "sys/block/sdz/removable", "1\n");
        // The starts must match the image's partition table. When a start is changed to one that
        // matches nothing, that partition is listed with no node.
        const std::uint64_t starts[] = {2048, 26624, 43008};
        for (int i = 0; i < 3; ++i) {
            const fs::path part = root / "sys/block/sdz" / ("sdz" + std::to_string(i + 1));
            WriteFile(part / "partition", std::to_string(i + 1) + "\n");
            WriteFile(part / "start", std::to_string(starts[i]) + "\n");
            WriteFile(part / "size", "16384\n");
        }
        // A space in a mount point is written as \040, as in the kernel's mount table, so it
        // decodes to "/mnt/fix exfat". The vda1 and proc lines match no partition of sdz.
        WriteFile(root / "mounts", "/dev/vda1 / ext4 rw 0 0\n" + (root / "dev/sdz3").string() +
                                       " /mnt/fix\\040exfat exfat rw 0 0\nproc /proc proc rw 0 0\n");
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    volume::EnumerationRoots roots;
};

TEST_F(FakeSystem, DisksAndPartitionsComeFromSysfsAndMountsFromTheTable) {
    volume::DiskList disks = volume::BuildDiskList(roots);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].sysfsName, "sdz");
    EXPECT_TRUE(disks[0].removable);
    // Drives are built from the disk list, with nodes and mount points taken from the fake roots.
    const DriveList drives = volume::BuildDriveList(disks, roots);
    ASSERT_EQ(drives.size(), 3u);
    // The mounted exFAT partition comes first, then the others in table order.
    EXPECT_EQ(drives[0].mountPoint, "/mnt/fix exfat");
    EXPECT_EQ(drives[0].volumePath, (root / "dev/sdz3").string());
    EXPECT_EQ(drives[0].fsType, kFsExFat);
    EXPECT_EQ(support::Utf16ToUtf8(drives[0].label), "FIXEXFAT");
    // The unmounted partitions follow in partition order: sdz1 at 2048, then the NTFS partition at
    // 26624.
    EXPECT_EQ(drives[1].volumePath, (root / "dev/sdz1").string());
    EXPECT_EQ(drives[1].fsType, kFsFat16);
    EXPECT_EQ(drives[1].mountPoint, "");
    EXPECT_EQ(drives[2].fsType, kFsNtfs);
    ASSERT_EQ(drives[2].extents.size(), 1u);
    EXPECT_EQ(drives[2].extents[0].firstSector, 26624u);
    EXPECT_EQ(drives[2].extents[0].diskIndex, 0);
}

TEST_F(FakeSystem, DisksOfMoreThan2TiBAreListedAtTheirRealSize) {
    // A 3 TB disk (sparse) beside the fixture disk: both listed, the large one at its size.
    const std::uint64_t bytes = 3'000'000'000'000;
    // The lambda creates an empty file and returns its path, and resize_file extends it to 3e12
    // bytes without writing data.
    fs::resize_file([&] { std::ofstream(root / "dev" / "sdy"); return root / "dev" / "sdy"; }(), bytes);
    WriteFile(root / "sys/block/sdy/removable", "0\n");
    const volume::DiskList disks = volume::BuildDiskList(roots);
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].sysfsName, "sdy");
    // 3e12 / 512 = 5859375000 sectors, which is above 2^32, so a 32-bit sector count could not
    // hold this size.
    EXPECT_EQ(disks[0].device->GetSectorCount(), bytes / 512);
    EXPECT_FALSE(disks[0].removable);
}

TEST_F(FakeSystem, PartitionsTheKernelDoesNotListHaveNoDeviceNode) {
    // With sdz2 gone from sysfs and sdz3 given a start that matches nothing, only sdz1 is paired
    // with a node.
    fs::remove_all(root / "sys/block/sdz/sdz2");
    WriteFile(root / "sys/block/sdz/sdz3/start", "12345\n");  // a start that matches nothing
    volume::DiskList disks = volume::BuildDiskList(roots);
    const DriveList drives = volume::BuildDriveList(disks, roots);
    // All three partitions are still listed.
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0].volumePath, (root / "dev/sdz1").string());
    EXPECT_EQ(drives[1].volumePath, "");
    EXPECT_EQ(drives[2].volumePath, "");
    // The mount table names sdz3 by its node, so once sdz3 has no node it is not matched and
    // nothing is mounted.
    for (const auto& d : drives) EXPECT_EQ(d.mountPoint, "");
}

TEST_F(FakeSystem, FloppyRule) {
    const std::string fat12 = testkit::FixtureImage("fat12");
    ASSERT_FALSE(fat12.empty());
    struct Case { const char* name; bool fd0; bool fd0Medium; bool fd1; std::size_t floppies; };
    const Case cases[] = {
        {"no first floppy drive: the second is not looked for", false, false, true, 0},
        {"a first drive without a medium ends the search", true, false, true, 0},
        {"both drives with media", true, true, true, 2},
        {"only the first", true, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no floppy entries in sysfs or /dev.
        fs::remove_all(root / "sys/block/fd0");
        fs::remove_all(root / "sys/block/fd1");
        fs::remove(root / "dev/fd0");
        fs::remove(root / "dev/fd1");
        if (c.fd0) WriteFile(root / "sys/block/fd0/removable", "1\n");
        if (c.fd1) WriteFile(root / "sys/block/fd1/removable", "1\n");
        if (c.fd0Medium) fs::copy_file(fat12, root / "dev/fd0");
        else if (c.fd0) WriteFile(root / "dev/fd0", "");
        // fd1 always holds a FAT12 image, so whether it is listed depends only on fd1's sysfs
        // entry and on fd0.
        fs::copy_file(fat12, root / "dev/fd1");
        // With no disks passed in, only floppies can appear.
        volume::DiskList none;
        const DriveList drives = volume::BuildDriveList(none, roots);
        ASSERT_EQ(drives.size(), c.floppies);
        for (const auto& d : drives) {
            EXPECT_TRUE(d.isFloppy);
            EXPECT_EQ(d.fsType, kFsFat12);
        }
    }
}

TEST(DriveList, DynamicVolumesOfImageDisksAreListedOnceWithTheirMembers) {
    volume::DiskList disks;
    std::string error;
    for (const char* name : {"ldm3-a", "ldm3-b", "ldm3-c", "ldm4-d", "ldm4-e"}) {
        const std::string path = testkit::FixtureImage(name);
        ASSERT_FALSE(path.empty()) << name;
        ASSERT_TRUE(volume::AddImageDisk(disks, path, error)) << error;
    }
    // These roots point at folders that do not exist, so only the image disks contribute drives.
    volume::EnumerationRoots nowhere;
    nowhere.sysfs = testkit::TempDir() + "/no-sysfs";
    nowhere.mountTable = testkit::TempDir() + "/no-mounts";
    const DriveList drives = volume::BuildDriveList(disks, nowhere);
    ASSERT_EQ(drives.size(), 5u);
    std::map<std::string, const DriveEntry*> byLabel;
    for (const auto& d : drives) {
        EXPECT_EQ(d.kind, volume::kDriveDynamic);
        byLabel[support::Utf16ToUtf8(d.label)] = &d;
    }
    ASSERT_TRUE(byLabel.count("RAID5"));
    const DriveEntry& raid = *byLabel["RAID5"];
    EXPECT_EQ(raid.volumeKind, "RAID5");
    ASSERT_EQ(raid.extents.size(), 3u);
    EXPECT_EQ(raid.extents[0].diskIndex, 0);
    EXPECT_EQ(raid.extents[1].diskIndex, 1);
    EXPECT_EQ(raid.extents[2].diskIndex, 2);
    // The description joins the member image names with ';' in disk order.
    EXPECT_EQ(raid.description, "ldm3-a.img;ldm3-b.img;ldm3-c.img");
    ASSERT_TRUE(byLabel.count("STRIPED"));
    EXPECT_EQ(byLabel["STRIPED"]->volumeKind, "STRIPPED");
    // The striped volume's first extent is on disk 3, the first ldm4 image.
    EXPECT_EQ(byLabel["STRIPED"]->extents[0].diskIndex, 3);
}

}  // namespace
