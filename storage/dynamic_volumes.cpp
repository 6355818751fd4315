/*
 * Assembles the volumes of dynamic disks from a disk database and a list of disks, and turns them
 * into records. AssembleVolumes indexes the database's components, partitions and disks by id. It
 * links each volume of type 3 or 4 to its components and their partitions, and places each
 * partition on a listed disk whose private header carries the same disk GUID. From these it builds
 * a simple, spanned, striped, RAID5 or two-plex mirror device. Once every volume is built, extents
 * past a disk's end or over another extent mark their volumes with a warning and size 0; the rest
 * are sized from their first component's extents. BuildDynamicVolumes repeats this for each disk's
 * database and keeps each volume once.
 */
#include "storage/dynamic_volumes.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <functional>
#include <map>
#include <string>

namespace ldm {

namespace {

// A component record with the partition records whose parentId is its id, in database order; both
// point into the Database, which must outlive it.
struct LinkedComponent {
    const ComponentRecord* record = nullptr;
    std::vector<const PartitionRecord*> partitions;
};

// Case-insensitive, byte by byte; an empty text never matches, so an empty GUID links no disk. For
// example "ab-C" and "AB-c" match, "ab" and "abc" do not.
bool SameGuidText(const std::string& a, const std::string& b) {
    if (a.empty() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The extents of one component, at most as many as its child count.
std::vector<DynamicExtent> ExtentsOf(const LinkedComponent& component,
                                     const std::map<std::uint64_t, const DiskRecord*>& disksById,
                                     const std::vector<IStorageDev*>& disks,
                                     const std::vector<std::optional<PrivHead>>& heads) {
    std::vector<DynamicExtent> extents;
    for (const PartitionRecord* p : component.partitions) {
        // Partitions past childCount are dropped in database order, before sorting: with
        // childCount 2 and three partitions, the third is never placed.
        if (extents.size() >= component.record->childCount) break;
        // at() finds the record here because AssembleVolumes skips a volume when any of its
        // partitions names a diskId missing from disksById.
        const DiskRecord* diskRecord = disksById.at(p->diskId);
        DynamicExtent e;
        e.columnIndex = p->columnIndex;
        e.diskName = diskRecord->name;
        e.volumeOffset = p->volumeOffset;
        e.size = p->size;
        std::uint64_t logicalStart = 0;
        // When no listed disk's header matches, e.disk is not set here and logicalStart stays 0.
        for (std::size_t i = 0; i < disks.size(); ++i) {
            if (heads[i] && SameGuidText(heads[i]->diskGuid, diskRecord->guidText)) {
                e.disk = disks[i];
                logicalStart = heads[i]->logicalDiskStart;
                break;
            }
        }
        // The record's start is relative to the disk's logical start, so the two are added. If the
        // sum would wrap, the extent gets no disk and counts as missing.
        if (p->start > std::numeric_limits<std::uint64_t>::max() - logicalStart) {
            e.disk = nullptr;  // a start past any disk
        } else {
            e.diskStart = p->start + logicalStart;
        }
        extents.push_back(std::move(e));
    }
    // SizeVolume probes extents.front() after this sort, so the sort decides which sector is read
    // as the boot sector.
    SortExtents(extents);
    return extents;
}

std::size_t MissingDisks(const std::vector<DynamicExtent>& extents) {
    return static_cast<std::size_t>(
        std::count_if(extents.begin(), extents.end(), [](const DynamicExtent& e) { return e.disk == nullptr; }));
}

// Sum of the extent sizes; none when it overflows.
std::optional<std::uint64_t> SumSizes(const std::vector<DynamicExtent>& extents) {
    std::uint64_t sum = 0;
    for (const DynamicExtent& e : extents) {
        // Checked before adding, so the sum never wraps: with sum = max - 5, a size of 6 gives
        // none.
        if (e.size > std::numeric_limits<std::uint64_t>::max() - sum) return std::nullopt;
        sum += e.size;
    }
    return sum;
}

// A striped, simple or spanned device over one component's extents, or none when its
// members are not there. Its size is the sum of its extents.
std::unique_ptr<CDynamicVolumeDevice> PlainDevice(std::int32_t kind, DynamicVolumeInfo info,
                                                  std::vector<DynamicExtent> extents) {
    // Extents whose member disk was found.
    const std::size_t present = extents.size() - MissingDisks(extents);
    // A simple volume needs exactly one extent, and its disk must be present.
    if (kind == kVolumeSimple && (extents.size() != 1 || present != 1)) return nullptr;
    // Striped and spanned devices are built even with only some members present; they are refused
    // only when none is.
    if ((kind == kVolumeStriped || kind == kVolumeSpanned) && present == 0) return nullptr;
    // RAID5 needs at least two members and can rebuild one missing member from parity, so at most
    // one may be absent.
    if (kind == kVolumeRaid5 && (extents.size() < 2 || MissingDisks(extents) > 1)) return nullptr;
    switch (kind) {
    case kVolumeSimple: return std::make_unique<CSimpleVolumeDevice>(std::move(info), std::move(extents));
    case kVolumeSpanned: return std::make_unique<CSpannedVolumeDevice>(std::move(info), std::move(extents));
    case kVolumeStriped: return std::make_unique<CStripedVolumeDevice>(std::move(info), std::move(extents));
    case kVolumeRaid5: return std::make_unique<CRaid5VolumeDevice>(std::move(info), std::move(extents));
    // Kind 0, from an unknown layout, gives no device.
    default: return nullptr;
    }
}

// The count is of all partitions, not capped by childCount. Concatenated with one partition is
// simple; with two or more it is spanned. Any layout not tested here gives 0.
std::int32_t KindOfLayout(std::uint8_t layout, std::size_t partitions) {
    if (layout == kLayoutStripe) return kVolumeStriped;
    if (layout == kLayoutConcatenated) return partitions < 2 ? kVolumeSimple : kVolumeSpanned;
    if (layout == kLayoutRaid5) return kVolumeRaid5;
    return 0;
}

// fsType and size of an assembled volume, from its first sector and its extents.
void SizeVolume(CDynamicVolumeDevice& device, const std::vector<DynamicExtent>& extents, FsProbeFn probe) {
    FsProbeResult boot;
    bool bootRead = false;
    const DynamicExtent& firstExtent = extents.front();
    if (firstExtent.disk != nullptr && probe != nullptr) {
        // The boot sector is trusted only when the probe succeeds and names FAT12, FAT16, FAT32 or
        // NTFS; exFAT, BitLocker and raw leave fsType as it was.
        bootRead = probe(firstExtent.disk, firstExtent.diskStart, boot) &&
                   (boot.fsType <= kFsFat32 || boot.fsType == kFsNtfs);
        if (bootRead) device.SetFsType(boot.fsType);
    }
    // Every extent must have its disk and lie inside it; the test subtracts rather than adds, so
    // diskStart + size cannot wrap.
    bool whole = true;
    for (const DynamicExtent& e : extents) {
        whole = whole && e.disk != nullptr && e.diskStart <= e.disk->GetSectorCount() &&
                e.size <= e.disk->GetSectorCount() - e.diskStart;
    }
    const auto sum = SumSizes(extents);
    if (whole && sum) {
        std::uint64_t size = *sum;
        if (device.GetVolumeKind() == kVolumeRaid5) {
            const std::uint64_t n = extents.size();
            // For n = 3 and sum = 10: 10/3*2 + 10%3*2/3 = 6 + 0 = 6, the same as 10*2/3 rounded
            // down.
            size = *sum / n * (n - 1) + *sum % n * (n - 1) / n;  // sum x (n - 1) / n without overflow
        }
        device.SetSize(size);
    } else if (bootRead && boot.totalSectors > 0) {
        device.SetSize(boot.fsType == kFsNtfs ? boot.totalSectors + 1 : boot.totalSectors);
    }
}

// Where an extent lies on its member disk, for the overlap sweep.
struct Placed {
    IStorageDev* disk = nullptr;
    std::uint64_t first = 0;
    std::uint64_t end = 0;  // one past the last sector (saturated)
    // Index of the volume in the vector being checked.
    std::size_t volume = 0;
};

std::string ExtentText(const DynamicExtent& e) {
    return "extent on " + (e.diskName.empty() ? std::string("its disk") : "disk \"" + e.diskName + "\"") +
           " at sector " + std::to_string(e.diskStart) + " +" + std::to_string(e.size);
}

// Only the first warning a volume gets is kept.
void Warn(AssembledVolume& v, const std::string& text) {
    if (v.warning.empty()) v.warning = text;
}

// Marks the volumes whose extents run past their member disk's end or overlap an extent of
// the same or another volume on the same disk. Extents on absent disks are not compared.
void WarnAboutMisplacedExtents(std::vector<AssembledVolume>& volumes) {
    std::vector<Placed> placed;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        std::vector<DynamicExtent> extents;
        volumes[i].device->GetExtents(extents);
        for (const DynamicExtent& e : extents) {
            if (e.disk == nullptr) continue;
            const std::uint64_t diskSize = e.disk->GetSectorCount();
            if (e.diskStart > diskSize || e.size > diskSize - e.diskStart) {
                Warn(volumes[i], "its " + ExtentText(e) + " runs past the end of the disk (" +
                                     std::to_string(diskSize) + " sectors); not assembled");
            }
            // end saturates at the maximum, so a huge extent still sorts and compares as reaching
            // the disk's end.
            const std::uint64_t end = e.size > std::numeric_limits<std::uint64_t>::max() - e.diskStart
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : e.diskStart + e.size;
            // Empty extents are not placed: they cover no sector and cannot overlap.
            if (e.size > 0) placed.push_back({e.disk, e.diskStart, end, i});
        }
    }
    // std::less gives a total order even across unrelated pointers, so each disk's extents end up
    // contiguous.
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return a.disk != b.disk ? std::less<IStorageDev*>()(a.disk, b.disk) : a.first < b.first;
    });
    // Sorted by disk and start: an extent overlaps an earlier one exactly when it starts before
    // the furthest end seen so far on its disk.
    std::size_t furthest = 0;
    // furthest indexes the extent with the greatest end so far on the current disk. For A [0,100),
    // B [10,20) and C [50,60), B and C both overlap A, and A stays furthest. Only that extent's
    // volume is warned with cur, not every extent cur overlaps.
    for (std::size_t k = 1; k < placed.size(); ++k) {
        const Placed& prev = placed[furthest];
        const Placed& cur = placed[k];
        if (cur.disk == prev.disk && cur.first < prev.end) {
            const std::string text = "its extents overlap another volume's (or each other) on a member disk at "
                                     "sector " + std::to_string(cur.first) + "; not assembled";
            Warn(volumes[cur.volume], text);
            Warn(volumes[prev.volume], text);
        }
        // A new disk restarts the sweep at cur.
        if (cur.disk != prev.disk || cur.end > prev.end) furthest = k;
    }
}

}  // namespace

// Any other byte, 0 included, gives kFsUnknown.
std::int32_t FsTypeOfPartitionType(std::uint8_t type) {
    switch (type) {
    case 0x01: case 0x11: return kFsFat12;
    case 0x04: case 0x06: case 0x0E: case 0x14: case 0x16: case 0x1E: return kFsFat16;
    case 0x0B: case 0x0C: case 0x1B: return kFsFat32;
    case 0x07: case 0x17: return kFsNtfs;
    default: return kFsUnknown;
    }
}

std::vector<AssembledVolume> AssembleVolumes(const Database& db,
                                                                     const std::vector<IStorageDev*>& disks,
                                                                     const std::vector<std::optional<PrivHead>>& heads,
                                                                     FsProbeFn probe) {
    std::vector<AssembledVolume> devices;
    // Kept parallel to devices, so index i of each refers to the same volume.
    std::vector<std::vector<DynamicExtent>> firstExtents;  // per device: its first component's
    std::multimap<std::uint64_t, const ComponentRecord*> componentsByParent;
    for (const ComponentRecord& c : db.components) componentsByParent.emplace(c.parentId, &c);
    std::multimap<std::uint64_t, const PartitionRecord*> partitionsByParent;
    for (const PartitionRecord& p : db.partitions) partitionsByParent.emplace(p.parentId, &p);
    std::map<std::uint64_t, const DiskRecord*> disksById;
    for (const DiskRecord& d : db.disks) disksById.emplace(d.id, &d);

    for (const VolumeRecord& v : db.volumes) {
        // Type 4 is always built as RAID5; type 3 is a mirror when it has two or more components,
        // otherwise the kind follows the first component's layout.
        if (v.volumeType != 3 && v.volumeType != 4) continue;
        std::vector<LinkedComponent> components;
        const auto range = componentsByParent.equal_range(v.id);
        for (auto it = range.first; it != range.second; ++it) {
            LinkedComponent lc;
            lc.record = it->second;
            const auto parts = partitionsByParent.equal_range(lc.record->id);
            for (auto p = parts.first; p != parts.second; ++p) lc.partitions.push_back(p->second);
            components.push_back(std::move(lc));
        }
        // A volume is skipped unless it has a component, each component's layout lies in the
        // kLayoutStripe to kLayoutRaid5 range and has partitions, and every partition's disk
        // record exists.
        bool usable = !components.empty();
        for (const LinkedComponent& lc : components) {
            usable = usable && lc.record->layout >= kLayoutStripe && lc.record->layout <= kLayoutRaid5 &&
                     !lc.partitions.empty();
            for (const PartitionRecord* p : lc.partitions) usable = usable && disksById.count(p->diskId) > 0;
        }
        if (!usable) continue;

        DynamicVolumeInfo info;
        info.groupName = db.privHead.groupName;
        info.volumeName = v.name;
        info.size = v.size;
        // A first guess; SizeVolume's probe may replace it.
        info.fsType = FsTypeOfPartitionType(v.partitionType);
        std::vector<DynamicExtent> first = ExtentsOf(components[0], disksById, disks, heads);
        // Empty when the first component's childCount is 0.
        if (first.empty()) continue;

        std::unique_ptr<CDynamicVolumeDevice> device;
        // Only the first two components become plexes; any further ones are ignored.
        if (v.volumeType == 3 && components.size() > 1) {
            std::vector<DynamicExtent> second = ExtentsOf(components[1], disksById, disks, heads);
            auto plexOf = [&](const LinkedComponent& lc, std::vector<DynamicExtent> extents) {
                const std::int32_t kind = KindOfLayout(lc.record->layout, lc.partitions.size());
                DynamicVolumeInfo plexInfo = info;
                // Each plex is sized by its own extents, 0 when the sum overflows; a RAID5 or
                // empty plex becomes null.
                plexInfo.size = SumSizes(extents).value_or(0);
                return kind == kVolumeRaid5 || extents.empty() ? nullptr
                                                               : PlainDevice(kind, plexInfo, std::move(extents));
            };
            // first is copied into the plex, so it is still whole when stored for sizing.
            auto a = plexOf(components[0], first);
            auto b = plexOf(components[1], std::move(second));
            // A mirror is built when either plex exists; an absent one is passed as null.
            if (!a && !b) continue;
            device = std::make_unique<CMirrorVolumeDevice>(info, std::move(a), std::move(b));
        } else {
            const std::int32_t kind = v.volumeType == 4 ? kVolumeRaid5
                                                        : KindOfLayout(components[0].record->layout,
                                                                       components[0].partitions.size());
            device = PlainDevice(kind, info, first);
            if (!device) continue;
        }
        devices.push_back({std::move(device), {}});
        firstExtents.push_back(std::move(first));
    }
    // Runs before sizing, so a warned volume is never probed.
    WarnAboutMisplacedExtents(devices);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].warning.empty()) {
            // A mirror is sized by its first plex's extents only.
            SizeVolume(*devices[i].device, firstExtents[i], probe);
        } else {
            devices[i].device->SetSize(0);  // listed, never read
        }
    }
    return devices;
}

}  // namespace ldm

int BuildDynamicVolumes(const std::vector<IStorageDev*>& disks, std::vector<DynamicVolumeRecord>& out,
                        FsProbeFn probe) {
    // Read once for every disk, in list order, because every database's extents are placed against
    // all of them.
    std::vector<std::optional<ldm::PrivHead>> heads;
    heads.reserve(disks.size());
    for (IStorageDev* disk : disks) heads.push_back(ldm::ReadPrivHead(disk));
    for (IStorageDev* disk : disks) {
        const auto db = ldm::ReadDatabase(disk);
        if (!db) continue;
        // Each member disk carries the whole database, so the same volume comes back from each
        // member's database.
        for (auto& [device, warning] : ldm::AssembleVolumes(*db, disks, heads, probe)) {
            const bool known = std::any_of(out.begin(), out.end(), [&](const DynamicVolumeRecord& r) {
                // A duplicate is dropped, and its device is destroyed with the temporary vector.
                return r.device && (r.device.get() == device.get() || device->IsSameVolume(r.device.get()));
            });
            if (known) continue;
            DynamicVolumeRecord record;
            // Read after AssembleVolumes sized the device: 0 for a warned volume.
            record.size = device->GetSectorCount();
            record.kindName = DynamicVolumeKindName(device->GetVolumeKind());
            record.fsType = device->GetFsType();
            record.groupName = device->Info().groupName;
            record.volumeName = device->Info().volumeName;
            record.warning = warning;
            FsProbeResult probed;
            // A second probe, at the assembled device's sector 0, replaces fsType and sets the
            // label; a warned volume keeps its guessed type and no label.
            if (record.warning.empty() && probe != nullptr && probe(device.get(), 0, probed)) {
                record.fsType = probed.fsType;
                record.label = probed.label;
            }
            // Drive letters come from the system's volume names, which this platform lacks.
            record.driveLetter = device->GetDriveLetter();
            record.device = std::move(device);
            out.push_back(std::move(record));
        }
    }
    // Counts every record in out, including those already there before the call.
    return static_cast<int>(out.size());
}
