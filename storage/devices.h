// The concrete devices: a whole disk, a volume or image file, and windows onto another device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storage/platform_linux.h"
#include "storage/storage_dev.h"

// A whole physical disk, by index among the disks the kernel lists (0..31), or by the path of
// its device node. Also accepts a disk image file, whose geometry is then made up from its
// length as firmware does for disks that report none.
class CDiskDev : public IStorageDev {
public:
    explicit CDiskDev(std::int32_t diskIndex);
    explicit CDiskDev(const std::string& path);

    [[nodiscard]] bool ReadSectors(void* buffer, std::uint64_t firstSector,
                                   std::uint64_t sectorCount) override;
    std::uint64_t GetSectorCount() override;
    std::int32_t GetDeviceType() override { return kDevPhysicalDisk; }
    ~CDiskDev() override = default;
    virtual std::int32_t GetBusType() { return busType; }

    [[nodiscard]] bool IsOpen() const { return handle.Valid(); }
    [[nodiscard]] const std::string& Path() const { return path; }
    // The geometry the size was computed from (reported by the device or made up).
    [[nodiscard]] std::optional<storage::platform::Geometry> GetGeometry() const;

private:
    void OpenPath();

    storage::platform::Fd handle;
    std::int32_t busType = 0;
    std::int32_t diskIndex = -1;
    std::uint64_t sectorCount = 0;
    std::string path;
};

// A volume, partition node or disk image opened by path. Reads are not bounds-checked here:
// a read past the end simply fails.
class CVolumeDevice : public IStorageDev {
public:
    CVolumeDevice() = default;
    explicit CVolumeDevice(const std::string& path);
    // Drive letters do not exist on this platform: the device stays closed.
    explicit CVolumeDevice(char driveLetter);

    [[nodiscard]] bool ReadSectors(void* buffer, std::uint64_t firstSector,
                                   std::uint64_t sectorCount) override;
    std::uint64_t GetSectorCount() override;
    std::int32_t GetDeviceType() override { return kDevVolume; }
    ~CVolumeDevice() override = default;
    virtual bool Open(const std::string& path);
    virtual bool Close();

    [[nodiscard]] bool IsOpen() const { return handle.Valid(); }
    void SetSizeOverride(std::uint64_t sectors) { sizeOverride = sectors; }

private:
    std::uint64_t sizeOverride = 0;
    storage::platform::Fd handle;
    char driveLetter = 0;
};

// A window [firstSector, firstSector + sectorCount) onto a parent device, which it does not own.
// An optional owned backing device replaces the parent for reading.
class CPartitionDevice : public IStorageDev {
public:
    CPartitionDevice(IStorageDev* parent, std::uint64_t firstSector, std::uint64_t sectorCount,
                     std::unique_ptr<IStorageDev> backing = nullptr);

    [[nodiscard]] bool ReadSectors(void* buffer, std::uint64_t firstSector,
                                   std::uint64_t sectorCount) override;
    std::uint64_t GetSectorCount() override;
    std::int32_t GetDeviceType() override { return kDevPartition; }
    ~CPartitionDevice() override = default;
    std::uint64_t ReadSectorsSalvaging(void* buffer, std::uint64_t firstSector,
                                       std::uint64_t sectorCount) override;

    [[nodiscard]] std::uint64_t GetFirstSector() const { return firstSector; }
    [[nodiscard]] IStorageDev* GetParent() const { return parent; }
    // Reads go to `device` from now on (an unlocked encrypted volume's clear view).
    void SetBacking(std::unique_ptr<IStorageDev> device) { backing = std::move(device); }

private:
    IStorageDev* parent;  // not owned
    std::uint64_t firstSector;
    std::uint64_t sectorCount;
    std::unique_ptr<IStorageDev> backing;
};

// A window from `offset` to the parent's end, so that a reader that only knows sector 0 can
// run at an offset.
class CVolumeDev : public IStorageDev {
public:
    CVolumeDev(IStorageDev* parent, std::uint64_t offset) : offset(offset), parent(parent) {}

    [[nodiscard]] bool ReadSectors(void* buffer, std::uint64_t firstSector,
                                   std::uint64_t sectorCount) override;
    std::uint64_t GetSectorCount() override;
    std::int32_t GetDeviceType() override { return kDevVolume; }
    ~CVolumeDev() override = default;
    std::uint64_t ReadSectorsSalvaging(void* buffer, std::uint64_t firstSector,
                                       std::uint64_t sectorCount) override;

private:
    std::uint64_t offset;
    IStorageDev* parent;  // not owned
};

// Properties of one physical disk.
struct DiskInfo {
    std::int32_t busType = 0;
    std::string vendor;
    std::string product;
    std::string revision;
    std::string serial;
    std::string busName;
};

// Display name of a bus type; empty for types without one.
const char* BusTypeName(std::int32_t busType);

// Cuts a descriptor text at its first run of two spaces and strips its leading spaces.
std::string CleanDescriptorText(const std::string& text);

// Identity of disk N (or of the disk at a device path). False when it cannot be asked.
[[nodiscard]] bool QueryDiskInfo(std::int32_t disk, DiskInfo& info);
[[nodiscard]] bool QueryDiskInfo(const std::string& path, DiskInfo& info);

namespace storage {

// The size rule of a whole disk: the length the system reports, unless it is smaller than the
// geometry, in which case READ CAPACITY may extend the geometry size by up to one cylinder.
// capA and capB are the two READ CAPACITY answers (0 when they did not count).
std::uint64_t ChooseDiskSectorCount(const std::optional<platform::Geometry>& geometry,
                                    const std::optional<std::uint64_t>& lengthBytes,
                                    std::uint64_t capA, std::uint64_t capB);

// Geometry made up from a length (255 heads, 63 sectors per track), as firmware reports for
// disks that give none.
platform::Geometry SynthesizeGeometry(std::uint64_t lengthBytes);

}  // namespace storage
