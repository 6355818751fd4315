// The Linux platform layer: the only place that talks to block devices through ioctl and
// reads sysfs. Every answer that the system cannot give is an empty optional (a failed
// query), never a guess.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace storage::platform {

// Media kinds as the disk geometry reports them.
enum MediaKind : std::int32_t { kMediaUnknown = 0, kMediaRemovable = 11, kMediaFixed = 12 };

struct Geometry {
    std::uint64_t cylinders = 0;
    std::int32_t mediaType = kMediaUnknown;
    std::uint32_t tracksPerCylinder = 0;
    std::uint32_t sectorsPerTrack = 0;
    std::uint32_t bytesPerSector = 0;
};

struct Identity {
    std::int32_t busType = 0;
    std::string vendor;
    std::string product;
    std::string revision;
    std::string serial;
};

// An owned, read-only file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd(fd) {}
    Fd(Fd&& other) noexcept : fd(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    [[nodiscard]] bool Valid() const { return fd >= 0; }
    [[nodiscard]] int Get() const { return fd; }
    int Release();
    void Reset();

private:
    int fd = -1;
};

// Opens a path for reading only (O_RDONLY | O_CLOEXEC). Sources are never opened for writing.
Fd OpenReadOnly(const std::string& path);

// Reads exactly `length` bytes at byte `offset`; false on any error or short read.
[[nodiscard]] bool ReadAt(int fd, void* buffer, std::size_t length, std::uint64_t offset);

// Length in bytes: BLKGETSIZE64 for a block device, the file's length for a regular file.
std::optional<std::uint64_t> LengthBytes(int fd);

// Logical sector size of a block device (BLKSSZGET).
std::optional<std::uint32_t> LogicalSectorSize(int fd);

// Geometry from HDIO_GETGEO with the logical sector size; the media kind comes from sysfs
// when the device is known there.
std::optional<Geometry> QueryGeometry(int fd);

// READ CAPACITY(10) through SG_IO: last logical block address + 1.
std::optional<std::uint64_t> ReadCapacity10(int fd);

// Whole-disk block device names under sysfsRoot/block (sd*, nvme*n*, vd*, xvd*, mmcblk*, hd*,
// and loop devices that have a backing file), in a stable order: "sda", "nvme0n1", "loop3".
std::vector<std::string> ListDiskNames(const std::string& sysfsRoot);

// Whole-disk block devices the kernel lists (sd*, nvme*n*, vd*, xvd*, mmcblk*, hd*, and
// loop devices that have a backing file), as /dev paths in a stable order.
std::vector<std::string> ListDiskPaths();

// The sysfs name ("sda") of a block device node, or empty when it is not a block device.
std::string SysfsName(int fd);

// True when the open descriptor is a block device that is a whole disk (not a partition).
bool IsWholeDisk(int fd);

// Bus type (storage bus enumeration values: 1 SCSI, 3 ATA, 7 USB, 11 SATA, 12 SD, 13 MMC,
// 14 virtual, 15 file-backed virtual, 17 NVMe), vendor, product, revision and serial.
std::optional<Identity> QueryIdentity(const std::string& sysfsName);

// One partition the kernel sees on a disk: sysfsRoot/block/DISK/PART/{partition,start,size}.
struct BlockPartition {
    std::string name;          // "sda1"
    std::uint32_t number = 0;  // the partition number
    std::uint64_t start = 0;   // first 512-byte sector on the disk
    std::uint64_t sectors = 0;
};
std::vector<BlockPartition> ListPartitions(const std::string& sysfsRoot, const std::string& diskName);

// sysfsRoot/block/NAME/removable is "1".
bool IsRemovable(const std::string& sysfsRoot, const std::string& name);
// The block devices that hold a partition or disk open as their backing (device-mapper
// targets: "dm-0"), from sysfsRoot/class/block/NAME/holders.
std::vector<std::string> HoldersOf(const std::string& sysfsRoot, const std::string& name);
// The device-mapper uuid of a holder ("CRYPT-BITLK-..."), empty when it has none.
std::string DeviceMapperUuid(const std::string& sysfsRoot, const std::string& name);

// One line of a mount table (/proc/self/mounts format; octal escapes such as \040 undone).
struct MountEntry {
    std::string device;
    std::string mountPoint;
    std::string fsType;
};
std::vector<MountEntry> ReadMountTable(const std::string& path);

}  // namespace storage::platform
