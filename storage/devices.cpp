/*
 * Reads whole disks, volumes or image files by sector, and windows onto other devices, through the
 * IStorageDev interface. A disk's size comes from ChooseDiskSectorCount, fed by the geometry
 * (reported or made up by SynthesizeGeometry), the length and a READ CAPACITY answer; CDiskDev
 * caches that size at open and bounds every read by it. CPartitionDevice and CVolumeDev shift
 * sector numbers onto a parent they do not own. The DiskInfo helpers ask the same identity query
 * that CDiskDev uses for its bus type.
 */
#include "storage/devices.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace storage {

// Cylinders are the whole multiples of 255 x 63 sectors; the remainder is dropped. An 8 GiB length
// (8589934592 bytes) gives 8589934592 / 8225280 = 1044 cylinders.
platform::Geometry SynthesizeGeometry(std::uint64_t lengthBytes) {
    platform::Geometry g;
    g.tracksPerCylinder = 255;
    g.sectorsPerTrack = 63;
    g.bytesPerSector = kSectorSize;
    g.mediaType = platform::kMediaFixed;
    g.cylinders = lengthBytes / (std::uint64_t{255} * 63 * kSectorSize);
    return g;
}

// Example: 10 cylinders give 10 x 16065 = 160650 sectors. A length of 160000 sectors is smaller,
// so the window is (160650, 176715) and a capA of 161000 is returned. A capA of 200000 lies
// outside it and 160650 is returned.
std::uint64_t ChooseDiskSectorCount(const std::optional<platform::Geometry>& geometry,
                                    const std::optional<std::uint64_t>& lengthBytes,
                                    std::uint64_t capA, std::uint64_t capB) {
    // Without a geometry there is no size at all, even when the length is known.
    if (!geometry) return 0;
    const std::uint64_t perCylinder =
        std::uint64_t{geometry->tracksPerCylinder} * geometry->sectorsPerTrack;
    const std::uint64_t geometryCount = geometry->cylinders * perCylinder;
    if (lengthBytes) {
        const std::uint64_t lengthCount = *lengthBytes / kSectorSize;
        if (lengthCount >= geometryCount) return lengthCount;
    }
    // The system reported less than the geometry: READ CAPACITY may add up to one cylinder.
    const std::uint64_t window = geometryCount + perCylinder;
    auto inWindow = [&](std::uint64_t cap) { return cap > geometryCount && cap < window; };
    // Two equal nonzero answers test capA only. Otherwise each nonzero answer is tried in turn,
    // and both zero falls through to the geometry count.
    if (capA == capB && capA != 0) {
        if (inWindow(capA)) return capA;
    } else if (capA != 0 || capB != 0) {
        if (inWindow(capA)) return capA;
        if (inWindow(capB)) return capB;
    }
    return geometryCount;
}

}  // namespace storage

namespace {

// Bytes of a run of sectors, or nullopt when it would not fit in memory arithmetic.
std::optional<std::size_t> RunBytes(std::uint64_t sectorCount) {
    // Refuses counts whose byte size would overflow size_t, so the multiply below cannot wrap.
    if (sectorCount > std::numeric_limits<std::size_t>::max() / kSectorSize) return std::nullopt;
    return static_cast<std::size_t>(sectorCount * kSectorSize);
}

// Fails rather than wrapping when the byte offset of firstSector would exceed 64 bits.
bool ReadRun(int fd, void* buffer, std::uint64_t firstSector, std::uint64_t sectorCount) {
    const auto bytes = RunBytes(sectorCount);
    if (!bytes || firstSector > std::numeric_limits<std::uint64_t>::max() / kSectorSize) {
        return false;
    }
    return storage::platform::ReadAt(fd, buffer, *bytes, firstSector * kSectorSize);
}

}  // namespace

// ---- CDiskDev ----

CDiskDev::CDiskDev(std::int32_t diskIndex) : diskIndex(diskIndex) {
    // An index outside 0..31 or beyond the listed disks leaves path empty and the handle invalid,
    // so IsOpen is false and the size is 0.
    if (diskIndex < 0 || diskIndex >= 32) return;
    const std::vector<std::string> disks = storage::platform::ListDiskPaths();
    if (static_cast<std::size_t>(diskIndex) >= disks.size()) return;
    path = disks[static_cast<std::size_t>(diskIndex)];
    OpenPath();
}

CDiskDev::CDiskDev(const std::string& path) : path(path) { OpenPath(); }

// The size must be computed here, after the handle is opened: ReadSectors bounds every read by the
// cached sectorCount, which stays 0 otherwise.
void CDiskDev::OpenPath() {
    handle = storage::platform::OpenReadOnly(path);
    if (!handle.Valid()) return;
    if (const auto id = storage::platform::QueryIdentity(storage::platform::SysfsName(handle.Get()))) {
        busType = id->busType;
    }
    GetSectorCount();
}

// A geometry reported by the device wins. Otherwise one is made up from the length, which lets
// image files get a size.
std::optional<storage::platform::Geometry> CDiskDev::GetGeometry() const {
    if (!handle.Valid()) return std::nullopt;
    if (auto g = storage::platform::QueryGeometry(handle.Get())) return g;
    if (const auto length = storage::platform::LengthBytes(handle.Get())) {
        return storage::SynthesizeGeometry(*length);
    }
    return std::nullopt;
}

std::uint64_t CDiskDev::GetSectorCount() {
    if (!handle.Valid()) return 0;
    const auto geometry = GetGeometry();
    const auto length = storage::platform::LengthBytes(handle.Get());
    std::uint64_t capA = 0;
    // Left at 0, so ChooseDiskSectorCount only ever weighs capA.
    const std::uint64_t capB = 0;  // a second SCSI target cannot be addressed through SG_IO
    if (geometry && length) {
        const std::uint64_t geometryCount =
            geometry->cylinders * geometry->tracksPerCylinder * geometry->sectorsPerTrack;
        // READ CAPACITY is issued only when the length falls short of the geometry, the one case
        // where its answer can matter.
        if (*length / kSectorSize < geometryCount) {
            capA = storage::platform::ReadCapacity10(handle.Get()).value_or(0);
        }
    }
    sectorCount = storage::ChooseDiskSectorCount(geometry, length, capA, capB);
    return sectorCount;
}

bool CDiskDev::ReadSectors(void* buffer, std::uint64_t firstSector, std::uint64_t count) {
    // A run that reaches past the end is refused whole: a shortened read reported as true left
    // the buffer's tail unwritten, and stale bytes passed for sectors of the disk.
    if (!handle.Valid() || firstSector >= sectorCount || count > sectorCount - firstSector) return false;
    return ReadRun(handle.Get(), buffer, firstSector, count);
}

// ---- CVolumeDevice ----

CVolumeDevice::CVolumeDevice(const std::string& path) { Open(path); }

CVolumeDevice::CVolumeDevice(char letter) : driveLetter(letter) {}

bool CVolumeDevice::Open(const std::string& path) {
    // Any previous handle is released first, so a failed Open leaves the device closed rather than
    // on the old path.
    Close();
    handle = storage::platform::OpenReadOnly(path);
    return handle.Valid();
}

bool CVolumeDevice::Close() {
    handle.Reset();
    return true;
}

std::uint64_t CVolumeDevice::GetSectorCount() {
    if (!handle.Valid()) return 0;
    // A nonzero override replaces the reported length. An unknown length counts as 0, and a
    // partial trailing sector is dropped.
    if (sizeOverride != 0) return sizeOverride;
    return storage::platform::LengthBytes(handle.Get()).value_or(0) / kSectorSize;
}

bool CVolumeDevice::ReadSectors(void* buffer, std::uint64_t firstSector, std::uint64_t count) {
    if (!handle.Valid()) return false;
    return ReadRun(handle.Get(), buffer, firstSector, count);
}

// ---- CPartitionDevice ----

CPartitionDevice::CPartitionDevice(IStorageDev* parent, std::uint64_t firstSector,
                                   std::uint64_t sectorCount, std::unique_ptr<IStorageDev> backing)
    : parent(parent), firstSector(firstSector), sectorCount(sectorCount),
      backing(std::move(backing)) {}

bool CPartitionDevice::ReadSectors(void* buffer, std::uint64_t first, std::uint64_t count) {
    // The backing device gets the partition-relative sector numbers as they are, with no window
    // check here.
    if (backing) return backing->ReadSectors(buffer, first, count);
    if (parent == nullptr || first >= sectorCount || count > sectorCount - first) return false;
    return parent->ReadSectors(buffer, firstSector + first, count);
}

std::uint64_t CPartitionDevice::ReadSectorsSalvaging(void* buffer, std::uint64_t first, std::uint64_t count) {
    if (backing) return backing->ReadSectorsSalvaging(buffer, first, count);
    if (parent == nullptr) {
        std::memset(buffer, 0, count * kSectorSize);
        return count;
    }
    // The part inside the window is salvaged by the parent; the rest is zeros.
    const std::uint64_t inside = first >= sectorCount ? 0 : std::min(count, sectorCount - first);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::memset(out + inside * kSectorSize, 0, (count - inside) * kSectorSize);
    const std::uint64_t zeros = inside == 0 ? 0 : parent->ReadSectorsSalvaging(out, firstSector + first, inside);
    return zeros + (count - inside);
}

std::uint64_t CPartitionDevice::GetSectorCount() {
    return backing ? backing->GetSectorCount() : sectorCount;
}

// ---- CVolumeDev ----

bool CVolumeDev::ReadSectors(void* buffer, std::uint64_t first, std::uint64_t count) {
    // Refuses a first that would overflow once the offset is added.
    if (parent == nullptr || first > std::numeric_limits<std::uint64_t>::max() - offset) {
        return false;
    }
    return parent->ReadSectors(buffer, first + offset, count);
}

std::uint64_t CVolumeDev::ReadSectorsSalvaging(void* buffer, std::uint64_t first, std::uint64_t count) {
    if (parent == nullptr || first > std::numeric_limits<std::uint64_t>::max() - offset) {
        std::memset(buffer, 0, count * kSectorSize);
        return count;
    }
    return parent->ReadSectorsSalvaging(buffer, first + offset, count);
}

std::uint64_t CVolumeDev::GetSectorCount() {
    if (parent == nullptr) return 0;
    const std::uint64_t total = parent->GetSectorCount();
    // An offset at or past the parent's end leaves an empty device.
    return total > offset ? total - offset : 0;
}

// ---- DiskInfo ----

const char* BusTypeName(std::int32_t busType) {
    switch (busType) {
    case 1: return "SCSI Disk Device";
    case 2: return "ATAPI Bus";
    case 3: return "ATA Bus";
    case 4: return "1394 Disk Device";
    case 5: return "SSA Disk Device";
    case 6: return "FIBER Disk Device";
    case 7: return "USB Device";
    case 8: return "RAID Disk Device";
    default: return "";
    }
}

// Example: " WD Blue  x" cuts to " WD Blue" and returns "WD Blue". A text that starts with two
// spaces cuts to nothing and returns an empty string.
std::string CleanDescriptorText(const std::string& text) {
    std::string cut = text.substr(0, text.find("  "));
    const std::size_t start = cut.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : cut.substr(start);
}

bool QueryDiskInfo(const std::string& path, DiskInfo& info) {
    const storage::platform::Fd fd = storage::platform::OpenReadOnly(path);
    // On any failure info is left untouched, since it is written only after the identity query
    // succeeds.
    if (!fd.Valid()) return false;
    const auto id = storage::platform::QueryIdentity(storage::platform::SysfsName(fd.Get()));
    if (!id) return false;
    info.busType = id->busType;
    info.vendor = CleanDescriptorText(id->vendor);
    info.product = CleanDescriptorText(id->product);
    info.revision = CleanDescriptorText(id->revision);
    info.serial = CleanDescriptorText(id->serial);
    info.busName = BusTypeName(id->busType);
    return true;
}

bool QueryDiskInfo(std::int32_t disk, DiskInfo& info) {
    // Uses the same 0..31 index rule and disk list as the CDiskDev index constructor.
    if (disk < 0 || disk >= 32) return false;
    const std::vector<std::string> disks = storage::platform::ListDiskPaths();
    if (static_cast<std::size_t>(disk) >= disks.size()) return false;
    return QueryDiskInfo(disks[static_cast<std::size_t>(disk)], info);
}
