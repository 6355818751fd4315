/*
 * Enumerates the disks and drives a source is chosen from, using the sysfs tree, device nodes and
 * mount table that EnumerationRoots names. BuildDiskList opens the whole disks, and AddImageDisk
 * can append image files to that list. BuildDriveList then adds each basic disk's partitions, the
 * dynamic volumes over all disks together, and the floppies. It next swaps unlocked BitLocker
 * partitions to their clear view and sorts the result. Drives record their place as extents that
 * carry indices into the disk list, so those indices hold only while that list is unchanged.
 * ShareSourceDisk combines the extents and the mount table to judge whether a destination folder
 * lies on the source.
 */
#include "volume/drive_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "storage/dynamic_volumes.h"
#include "storage/image_open.h"
#include "storage/ldm_database.h"
#include "storage/read_guard.h"
#include "volume/fs_probe.h"
#include "volume/volume_list.h"

namespace volume {

namespace fs = std::filesystem;
using storage::platform::MountEntry;

namespace {

// Caps the full disk description and each dynamic member's name before its bus name is appended.
constexpr std::size_t kDescriptionLimit = 50;
// These bus types are compared with DiskInfo::busType: ATA omits the bus name from descriptions,
// SCSI members of dynamic volumes append it, and USB sets isUsb.
constexpr std::int32_t kBusAta = 3;
constexpr std::int32_t kBusScsi = 1;
constexpr std::int32_t kBusUsb = 7;

// Resolves symlinked names such as /dev/disk aliases to their real node, so different spellings of
// one device compare equal. When resolution fails, the path is returned as given.
std::string Canonical(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    return ec ? path : p.string();
}

// An empty vendor, or one starting with '(', counts as none in both kinds of description.
bool HasVendor(const DiskInfo& info) { return !info.vendor.empty() && info.vendor[0] != '('; }

// Searches linearly by device pointer and gives -1 for a disk absent from the list; callers store
// that value as an extent's diskIndex.
std::int32_t DiskIndexOf(const DiskList& disks, const IStorageDev* disk) {
    for (std::size_t i = 0; i < disks.size(); ++i) {
        if (disks[i].device.get() == disk) return static_cast<std::int32_t>(i);
    }
    return -1;
}

// Member by member: "vendor  product" or "product", " busName" on SCSI, each ending in ";".
std::string DynamicDescription(const DiskList& disks, const std::vector<DynamicExtent>& extents) {
    std::string text;
    std::vector<std::int32_t> seen;
    for (const DynamicExtent& e : extents) {
        const std::int32_t index = DiskIndexOf(disks, e.disk);
        // A volume with several extents on one disk still names that disk only once.
        if (index < 0 || std::find(seen.begin(), seen.end(), index) != seen.end()) continue;
        seen.push_back(index);
        const DiskInfo& info = disks[static_cast<std::size_t>(index)].info;
        std::string member = HasVendor(info) ? info.vendor + "  " + info.product : info.product;
        member = member.substr(0, kDescriptionLimit);
        if (info.busType == kBusScsi) member += " " + info.busName;
        text += member + ";";
    }
    // Drops the trailing ';' only when the text is longer than two characters, so a text of "x;"
    // keeps its separator.
    if (text.size() > 2) text.pop_back();
    return text;
}

// Returns the first mount whose device equals the node as written or, for absolute names, after
// both are canonicalised; a pseudo device such as "tmpfs" can only match literally.
std::string MountPointOf(const std::string& devicePath, const std::vector<MountEntry>& mounts) {
    const std::string canonical = Canonical(devicePath);
    for (const MountEntry& m : mounts) {
        if (m.device == devicePath || (m.device.rfind("/", 0) == 0 && Canonical(m.device) == canonical)) {
            return m.mountPoint;
        }
    }
    return {};
}

// The mount holding path: the longest mount point that is path or a folder above it.
const MountEntry* MountOfPath(const std::string& path, const std::vector<MountEntry>& mounts) {
    const MountEntry* best = nullptr;
    for (const MountEntry& m : mounts) {
        const std::string& mp = m.mountPoint;
        // A mount at "/" is above every path, and the separator check stops /mnt/a from matching
        // /mnt/ab. With mounts at / and /mnt, the path /mnt/x picks /mnt as the longer one.
        const bool above = path == mp || mp == "/" ||
                           (path.size() > mp.size() && path.compare(0, mp.size(), mp) == 0 && path[mp.size()] == '/');
        // The >= lets a later entry on the same mount point replace an earlier one, so the last
        // mount stacked there wins.
        if (above && (best == nullptr || mp.size() >= best->mountPoint.size())) best = &m;
    }
    return best;
}

void AddPartitions(DiskList& disks, std::size_t index, const EnumerationRoots& roots,
                   const std::vector<MountEntry>& mounts, DriveList& drives) {
    DiskListEntry& disk = disks[index];
    // A dynamic disk (MBR type 0x42, or GPT with the LDM metadata partition) lists its volumes
    // from its database only.
    if (ldm::IsLdmDisk(disk.device.get())) return;
    PartitionList partitions;
    // A disk with no recognised volumes adds no drives.
    if (ListVolumes(disk.device.get(), partitions) == 0) return;
    ResolveMountPoints(disk, partitions, roots);
    for (PartitionEntry& p : partitions) {
        if (!p.device) continue;
        DriveEntry d;
        d.kind = kDrivePartition;
        d.fsType = p.fsType;
        d.label = p.label;
        d.volumePath = std::string(p.volumePath.begin(), p.volumePath.end());
        // A partition without a device node has no mount point to look up.
        d.mountPoint = d.volumePath.empty() ? std::string() : MountPointOf(d.volumePath, mounts);
        // Each partition gets a single extent: its start and size on this disk, plus the disk's
        // index in the list.
        d.extents.push_back({p.firstSector, p.device->GetSectorCount(), disk.device.get(), static_cast<std::int32_t>(index)});
        d.isUsb = disk.info.busType == kBusUsb;
        d.description = DiskDescription(disk.info);
        // Ownership moves from the partition list into the drive entry.
        d.device = std::move(p.device);
        drives.push_back(std::move(d));
    }
}

void AddDynamicVolumes(DiskList& disks, DriveList& drives) {
    std::vector<IStorageDev*> members;
    for (const DiskListEntry& d : disks) members.push_back(d.device.get());
    std::vector<DynamicVolumeRecord> volumes;
    // All disks go in together because one dynamic volume can span several of them;
    // ProbeFileSystem is passed in to type each assembled volume.
    BuildDynamicVolumes(members, volumes, ProbeFileSystem);
    for (DynamicVolumeRecord& v : volumes) {
        if (!v.device) continue;
        DriveEntry d;
        d.kind = kDriveDynamic;
        d.fsType = v.fsType;
        d.label = v.label;
        d.volumeKind = v.kindName;
        d.warning = v.warning;
        std::vector<DynamicExtent> extents;
        v.device->GetExtents(extents);
        for (const DynamicExtent& e : extents) {
            // Extents past 32 are left out of the entry, but the description below is still built
            // from all of them.
            if (d.extents.size() >= kMaxExtents) break;
            // An extent on a disk that is not in the list gets diskIndex -1.
            d.extents.push_back({e.diskStart, e.size, e.disk, DiskIndexOf(disks, e.disk)});
        }
        d.description = DynamicDescription(disks, extents);
        d.device = std::move(v.device);
        drives.push_back(std::move(d));
    }
}

// Floppy drives fd0 then fd1; the first that is absent or holds no medium ends the search.
void AddFloppies(const EnumerationRoots& roots, DriveList& drives) {
    for (const char* name : {"fd0", "fd1"}) {
        std::error_code ec;
        // Checks the sysfs entry first, so an absent drive is never opened.
        if (!fs::exists(fs::path(roots.sysfs) / "block" / name, ec)) return;
        auto device = std::make_unique<CVolumeDevice>((fs::path(roots.dev) / name).string());
        if (!device->IsOpen() || device->GetSectorCount() == 0) return;
        DriveEntry d;
        d.isFloppy = true;
        d.volumePath = (fs::path(roots.dev) / name).string();
        FsProbeResult probe;
        // A medium that probes as nothing stays listed, with kFsUnknown as its type.
        d.fsType = ProbeFileSystem(device.get(), 0, probe) ? probe.fsType : kFsUnknown;
        d.label = probe.label;
        d.description = "Floppy disk drive";
        d.device = storage::GuardDevice(std::move(device), d.volumePath);
        drives.push_back(std::move(d));
    }
}

// A BitLocker partition unlocked by the system reads through its clear view (the
// device-mapper target that holds it, "CRYPT-BITLK-...").
void AttachUnlockedBitLocker(const EnumerationRoots& roots, const std::vector<MountEntry>& mounts, DriveList& drives) {
    for (DriveEntry& d : drives) {
        // Only partition devices are handled, because the cast below assumes one.
        if (d.fsType != kFsBitLocker || d.volumePath.empty() || d.device->GetDeviceType() != kDevPartition) continue;
        const std::string name = fs::path(d.volumePath).filename().string();
        for (const std::string& holder : storage::platform::HoldersOf(roots.sysfs, name)) {
            // The holders are the device-mapper targets stacked on the partition, and only one
            // whose uuid starts with CRYPT-BITLK is used.
            if (storage::platform::DeviceMapperUuid(roots.sysfs, holder).rfind("CRYPT-BITLK", 0) != 0) continue;
            const std::string clearPath = (fs::path(roots.dev) / holder).string();
            auto clear = std::make_unique<CVolumeDevice>(clearPath);
            if (!clear->IsOpen()) continue;
            CVolumeDevice* view = clear.get();
            // view is taken before the move, because from here on the partition device owns the
            // clear device.
            static_cast<CPartitionDevice*>(d.device.get())->SetBacking(std::move(clear));
            FsProbeResult probe;
            if (ProbeFileSystem(view, 0, probe)) {
                d.fsType = probe.fsType;
                d.label = probe.label;
                if (probe.fsType == kFsNtfs && probe.sectorsPerCluster != 0) {
                    // Rounds the clear view's size down to whole clusters. For example, 1000003
                    // total sectors at 8 sectors per cluster gives 1000000.
                    view->SetSizeOverride(probe.totalSectors / probe.sectorsPerCluster * probe.sectorsPerCluster);
                }
            }
            // A mount point the partition already had is kept; otherwise the clear node's mount is
            // used.
            if (d.mountPoint.empty()) d.mountPoint = MountPointOf(clearPath, mounts);
            // Only the first holder that opens is attached, even when probing it finds no file
            // system.
            break;
        }
    }
}

}  // namespace

// Both branches add the bus name only off ATA and only when it is known. The 50-character cut then
// applies to the whole text, bus name included, unlike dynamic member names.
std::string DiskDescription(const DiskInfo& info) {
    std::string text;
    if (HasVendor(info)) {
        text = info.vendor + " " + info.product;
        if (info.busType != kBusAta && !info.busName.empty()) text += " " + info.busName;
    } else {
        text = info.product;
        if (info.busType != kBusAta && !info.busName.empty()) text += " " + info.busName;
    }
    return text.substr(0, kDescriptionLimit);
}

// Skips disks that fail to open, report no geometry or a media type other than fixed or removable,
// or have zero sectors; the cap of 32 counts only disks that are kept.
DiskList BuildDiskList(const EnumerationRoots& roots) {
    DiskList disks;
    for (const std::string& name : storage::platform::ListDiskNames(roots.sysfs)) {
        if (disks.size() >= kMaxDisks) break;
        const std::string path = (fs::path(roots.dev) / name).string();
        auto disk = std::make_unique<CDiskDev>(path);
        if (!disk->IsOpen()) continue;
        const auto geometry = disk->GetGeometry();
        if (!geometry || (geometry->mediaType != storage::platform::kMediaFixed &&
                          geometry->mediaType != storage::platform::kMediaRemovable)) {
            continue;
        }
        if (disk->GetSectorCount() == 0) continue;
        DiskListEntry entry;
        entry.path = path;
        entry.sysfsName = name;
        // A failed query leaves a blank DiskInfo rather than partly filled fields.
        if (!QueryDiskInfo(path, entry.info)) entry.info = DiskInfo{};
        entry.removable = storage::platform::IsRemovable(roots.sysfs, name);
        entry.device = storage::GuardDevice(std::move(disk), path);
        disks.push_back(std::move(entry));
    }
    return disks;
}

bool AddImageDisk(DiskList& disks, const std::string& path, std::string& error) {
    struct stat st {};
    // Duplicates are checked by device and inode, only against other images, and only when the new
    // path can be stat'ed. A duplicate returns true without setting error.
    if (::stat(path.c_str(), &st) == 0) {
        for (const DiskListEntry& d : disks) {
            struct stat other {};
            if (d.isImage && ::stat(d.path.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
                other.st_ino == st.st_ino) {
                return true;  // the same image named twice is one disk
            }
        }
    }
    // The limit is checked after the duplicate test, so naming an image that is already listed
    // succeeds even on a full list.
    if (disks.size() >= kMaxDisks) {
        error = path + ": the disk list already holds 32 disks";
        return false;
    }
    auto device = storage::OpenImageFile(path, error);
    if (!device) return false;
    if (device->GetSectorCount() == 0) {
        error = path + ": smaller than one sector (512 bytes)";
        return false;
    }
    DiskListEntry entry;
    entry.path = path;
    entry.isImage = true;
    entry.info.product = fs::path(path).filename().string();
    entry.info.busName = "image file";
    entry.device = storage::GuardDevice(std::move(device), path);
    disks.push_back(std::move(entry));
    return true;
}

void ResolveMountPoints(const DiskListEntry& disk, PartitionList& partitions, const EnumerationRoots& roots) {
    if (!disk.device) return;
    if (disk.isImage) return;  // an image's partitions have no device nodes
    const auto known = storage::platform::ListPartitions(roots.sysfs, disk.sysfsName);
    for (PartitionEntry& p : partitions) {
        std::string node;
        // A file system on the whole disk takes the disk's own node.
        if (p.typeName == "no partition table" && p.firstSector == 0) {
            node = disk.path;  // a file system on the whole disk
        } else {
            for (const auto& k : known) {
                // Partitions are matched by start sector only; if several kernel partitions share
                // a start, the last one listed wins.
                if (k.start == p.firstSector) node = (fs::path(roots.dev) / k.name).string();
            }
        }
        // A partition the kernel does not list keeps its empty volumePath.
        if (node.empty()) continue;
        p.volumePath = std::u16string(node.begin(), node.end());
    }
}

void SortDriveEntries(DriveList& drives) {
    std::stable_sort(drives.begin(), drives.end(), [](const DriveEntry& a, const DriveEntry& b) {
        // Mounted entries sort before unmounted ones. Two unmounted entries compare false both
        // ways, so stable_sort keeps their found order. Mount paths compare bytewise, so
        // "/media/B" sorts before "/media/a".
        if (a.mountPoint.empty() || b.mountPoint.empty()) return !a.mountPoint.empty() && b.mountPoint.empty();
        return a.mountPoint < b.mountPoint;
    });
}

DriveList BuildDriveList(DiskList& disks, const EnumerationRoots& roots) {
    DriveList drives;
    // The mount table is read once and shared by the partitions and the BitLocker pass.
    const auto mounts = storage::platform::ReadMountTable(roots.mountTable);
    for (std::size_t i = 0; i < disks.size(); ++i) AddPartitions(disks, i, roots, mounts, drives);
    if (!disks.empty()) AddDynamicVolumes(disks, drives);
    AddFloppies(roots, drives);
    // Runs after every drive exists so it sees all partitions; sorting comes last so it uses any
    // mount points this pass filled in.
    AttachUnlockedBitLocker(roots, mounts, drives);
    SortDriveEntries(drives);
    return drives;
}

bool ShareSourceDisk(const DriveEntry* source, const std::string& destinationPath, std::int32_t sourceDiskIndex,
                     const DriveList& drives, const std::vector<MountEntry>& mounts) {
    // An empty or relative destination is never judged to share a disk.
    if (destinationPath.empty() || destinationPath[0] != '/') return false;
    // The destination is canonicalised first, so a symlinked folder is judged by where it really
    // lies.
    const MountEntry* mount = MountOfPath(Canonical(destinationPath), mounts);
    if (mount == nullptr) return false;
    const DriveEntry* destination = nullptr;
    const std::string device = mount->device.rfind("/", 0) == 0 ? Canonical(mount->device) : mount->device;
    for (const DriveEntry& d : drives) {
        // The first drive matching either the mount point or the canonical device node is the
        // destination.
        if (d.mountPoint == mount->mountPoint || (!d.volumePath.empty() && Canonical(d.volumePath) == device)) {
            destination = &d;
            break;
        }
    }
    if (source == nullptr) {
        // For a whole-disk source, any destination extent on that disk counts, whatever its sector
        // range.
        if (destination == nullptr || sourceDiskIndex < 0) return false;
        return std::any_of(destination->extents.begin(), destination->extents.end(),
                           [&](const DiskExtent& e) { return e.diskIndex == sourceDiskIndex; });
    }
    // A mounted source is judged by its mount point alone, and its extents are not consulted.
    if (!source->mountPoint.empty()) return source->mountPoint == mount->mountPoint;
    if (destination == nullptr) return false;
    for (const DiskExtent& s : source->extents) {
        for (const DiskExtent& d : destination->extents) {
            // Extents on unlisted disks (-1) never match.
            if (s.diskIndex < 0 || s.diskIndex != d.diskIndex) continue;
            // Ranges are half-open. For a source at sector 100 with 50 sectors, a destination
            // starting at 150 is apart, while one starting at 149 overlaps.
            const bool apart = s.firstSector >= d.firstSector + d.sectorCount || d.firstSector >= s.firstSector + s.sectorCount;
            if (!apart) return true;
        }
    }
    return false;
}

}  // namespace volume
