/*
 * Mounts an exFAT volume from a storage device and provides the reads the tree builder needs. The
 * mount picks a boot region: the main one with a matching checksum, else the backup, else the main
 * fields if consistent. It then derives the cluster layout and reads the root folder, which must
 * supply the allocation bitmap and up-case table, keeping all of this in CExFATVolume. Byte reads
 * go through ReadExFATBytes, which zero-fills what it cannot read and uses a small sector cache
 * for unaligned positions. FAT entries, clusters and whole chains are read on top of it, and
 * ChainWalker follows a chain with loop detection and, for deleted files, by guessing through free
 * clusters. UnmountExFAT resets everything except the device.
 */
#include "exfat/exfat_volume.h"

#include <algorithm>
#include <new>

#include "exfat/exfat_directory.h"
#include "support/log.h"

namespace exfat {

namespace {

// The largest cluster count the format allows: cluster numbers stay below the bad marker.
constexpr std::uint32_t kMaxClusterCount = 0xFFFFFFF5;

}  // namespace

std::optional<BootSector> ReadBootSector(Bytes sector) {
    support::LeReader r(sector);
    // The name is checked first; the other fields are read only for an exFAT boot sector.
    if (!r.Equals(boot::kFileSystemName, "EXFAT   ", 8)) return std::nullopt;
    BootSector b;
    b.volumeLength = r.U64(boot::kVolumeLength);
    b.fatOffset = r.U32(boot::kFatOffset);
    b.fatLength = r.U32(boot::kFatLength);
    b.clusterHeapOffset = r.U32(boot::kClusterHeapOffset);
    b.clusterCount = r.U32(boot::kClusterCount);
    b.rootCluster = r.U32(boot::kRootCluster);
    b.volumeFlags = r.U16(boot::kVolumeFlags);
    b.bytesPerSectorShift = r.U8(boot::kBytesPerSectorShift);
    b.sectorsPerClusterShift = r.U8(boot::kSectorsPerClusterShift);
    b.numberOfFats = r.U8(boot::kNumberOfFats);
    const std::uint8_t minor = r.U8(boot::kRevisionMinor);
    const std::uint8_t major = r.U8(boot::kRevisionMajor);
    // Ok reports whether every read stayed inside sector; revision 1.0 and a single FAT are
    // required.
    if (!r.Ok() || minor != 0 || major != 1 || b.numberOfFats != 1) return std::nullopt;
    if (b.bytesPerSectorShift < kMinSectorShift || b.bytesPerSectorShift > kMaxSectorShift) return std::nullopt;
    // The byte and cluster shifts together bound the cluster size.
    if (b.bytesPerSectorShift + b.sectorsPerClusterShift > kMaxClusterShift) return std::nullopt;
    return b;
}

std::uint32_t BootChecksum(Bytes firstSectors, std::size_t sectorBytes) {
    std::uint32_t sum = 0;
    // Only the first 11 volume sectors count; e.g. 5,632 bytes for 512-byte sectors.
    const std::size_t length = std::min(firstSectors.size(), 11 * sectorBytes);
    for (std::size_t i = 0; i < length; ++i) {
        // The volume flags and percent-in-use bytes are left out of the sum.
        if (i == boot::kVolumeFlags || i == boot::kVolumeFlags + 1 || i == boot::kPercentInUse) continue;
        // Rotates sum right by one bit, then adds the byte.
        sum = ((sum & 1) != 0 ? 0x80000000u : 0u) + (sum >> 1) + firstSectors[i];
    }
    return sum;
}

bool ChecksumSectorMatches(Bytes sector, std::uint32_t checksum) {
    // The checksum sector repeats the value in every 4-byte word, so its size must be a non-zero
    // multiple of 4.
    if (sector.empty() || sector.size() % 4 != 0) return false;
    support::LeReader r(sector);
    for (std::size_t off = 0; off < sector.size(); off += 4) {
        if (r.U32(off) != checksum) return false;
    }
    return r.Ok();
}

bool IsConsistent(const BootSector& b, Bytes sector) {
    support::LeReader r(sector);
    if (r.U16(boot::kSignature) != 0xAA55 || !r.Ok()) return false;
    const std::uint64_t clusterSectors = std::uint64_t{b.clusterCount} << b.sectorsPerClusterShift;
    const std::uint64_t fatBytes = std::uint64_t{b.fatLength} << b.bytesPerSectorShift;
    // The FAT must begin after both boot regions (24 sectors), end by the cluster heap and have an
    // entry for every cluster plus the first two entries. The heap must fit the volume, and the
    // root must be a heap cluster. Example: an 8-sector FAT of 512-byte sectors holds 1,024
    // entries, so at most 1,022 clusters. The subtraction from volumeLength runs only after the
    // heap offset is known to be within it, so it cannot wrap.
    return b.fatOffset >= 2 * kBootRegionSectors && b.fatLength != 0 &&
           std::uint64_t{b.fatOffset} + b.fatLength <= b.clusterHeapOffset && b.clusterCount != 0 &&
           b.clusterCount <= kMaxClusterCount && fatBytes / 4 >= std::uint64_t{b.clusterCount} + 2 &&
           b.clusterHeapOffset <= b.volumeLength && clusterSectors <= b.volumeLength - b.clusterHeapOffset &&
           b.rootCluster >= kFirstDataCluster && b.rootCluster - kFirstDataCluster < b.clusterCount;
}

}  // namespace exfat

void ExFATNode::AppendChild(ExFATNode* node) {
    // The node becomes the last child; siblings are doubly linked and the parent tracks both ends.
    node->parent = this;
    node->nextSibling = nullptr;
    node->previousSibling = lastChild;
    if (lastChild != nullptr) {
        lastChild->nextSibling = node;
    } else {
        firstChild = node;
    }
    lastChild = node;
}

void ExFATNode::RemoveChild(ExFATNode* node) {
    // A node of another parent is left untouched.
    if (node->parent != this) return;
    if (node->previousSibling != nullptr) {
        node->previousSibling->nextSibling = node->nextSibling;
    } else {
        firstChild = node->nextSibling;
    }
    if (node->nextSibling != nullptr) {
        node->nextSibling->previousSibling = node->previousSibling;
    } else {
        lastChild = node->previousSibling;
    }
    // The removed node is fully detached, while its own children stay with it.
    node->parent = node->nextSibling = node->previousSibling = nullptr;
}

bool CExFATVolume::IsClusterAllocated(std::uint32_t cluster) const {
    const std::uint64_t bit = cluster - exfat::kFirstDataCluster;
    // Bit 0 of byte 0 stands for cluster 2; a cluster beyond the bitmap reads as free.
    if (bit / 8 >= bitmap.size()) return false;
    return (bitmap[static_cast<std::size_t>(bit / 8)] >> (bit % 8) & 1) != 0;
}

ExFATNode* CExFATVolume::NewNode() { return &nodes.emplace_back(); }

// A byte position within the volume. Example: heap at sector 2048, 8 sectors per cluster (shift 3)
// and 512-byte sectors (shift 9) put cluster 5 at sector 2048 + 24 = 2072, byte 1,060,864.
std::uint64_t CExFATVolume::ClusterPosition(std::uint32_t cluster) const {
    // At most (2^32 + 2^32 << 16) << 12, well inside 64 bits.
    const std::uint64_t sector = std::uint64_t{boot.clusterHeapOffset} +
                                 (std::uint64_t{cluster - exfat::kFirstDataCluster} << boot.sectorsPerClusterShift);
    return sector << boot.bytesPerSectorShift;
}

namespace {

bool InCache(const CExFATVolume& v, std::uint64_t sector) {
    return v.cacheSectorCount != 0 && sector >= v.cacheFirstSector &&
           sector - v.cacheFirstSector < v.cacheSectorCount;
}

// Refills the cache from sector: up to 8 sectors, not past the device's end; when that read
// fails, the one sector alone.
bool FillCache(CExFATVolume& v, std::uint64_t sector) {
    // The cache is emptied first, so a failed refill leaves no sectors marked cached.
    v.cacheSectorCount = 0;
    const std::uint64_t deviceSectors = v.device->GetSectorCount();
    if (sector >= deviceSectors) return false;
    std::uint64_t count = std::min<std::uint64_t>(CExFATVolume::kCacheSectors, deviceSectors - sector);
    // If the multi-sector read fails, only the one sector needed now is read.
    if (!v.device->ReadSectors(v.cache.data(), sector, count)) {
        count = 1;
        if (!v.device->ReadSectors(v.cache.data(), sector, count)) return false;
    }
    v.cacheFirstSector = sector;
    v.cacheSectorCount = count;
    return true;
}

}  // namespace

// Position and length both whole sectors: one read. An aligned start with a ragged length:
// the whole sectors, then one more sector for the tail. An unaligned start: through the cache,
// refilled from the position's sector whenever that sector is not cached.
bool ReadExFATBytes(CExFATVolume& v, std::span<std::uint8_t> buffer, std::uint64_t position) {
    if (buffer.empty()) return true;
    // The buffer is zeroed first, so every byte that is not read stays 0.
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    const std::uint64_t length = buffer.size();
    // A position whose range would wrap is refused.
    if (v.device == nullptr || position > UINT64_MAX - length) return false;
    if (position % kSectorSize == 0) {
        const std::uint64_t first = position / kSectorSize;
        const std::uint64_t whole = length / kSectorSize;
        bool ok = true;
        // After a failed bulk read the whole part is zeroed again, so no partial bytes remain.
        if (whole > 0 && !v.device->ReadSectors(buffer.data(), first, whole)) {
            std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(whole * kSectorSize),
                      std::uint8_t{0});
            ok = false;
        }
        const std::size_t tail = static_cast<std::size_t>(length % kSectorSize);
        if (tail != 0) {
            // The tail comes from a separate whole-sector read, of which only the first tail bytes
            // are copied.
            std::array<std::uint8_t, kSectorSize> last{};
            if (v.device->ReadSectors(last.data(), first + whole, 1)) {
                std::copy_n(last.begin(), tail, buffer.begin() + static_cast<std::ptrdiff_t>(whole * kSectorSize));
            } else {
                ok = false;
            }
        }
        return ok;
    }
    bool ok = true;
    for (std::uint64_t done = 0; done < length;) {
        const std::uint64_t at = position + done;
        const std::uint64_t sector = at / kSectorSize;
        const std::uint64_t inSector = at % kSectorSize;
        // Example: position 700 with length 100 is sector 1 at offset 188; the cache is filled
        // from sector 1 and all 100 bytes are copied in one pass.
        if (!InCache(v, sector) && !FillCache(v, sector)) {
            ok = false;  // this sector stays zero
            // Skips to the next sector boundary.
            done += std::min<std::uint64_t>(length - done, kSectorSize - inSector);
            continue;
        }
        const std::uint64_t from = (sector - v.cacheFirstSector) * kSectorSize + inSector;
        // Copies as much as the cache holds from here; the next pass refills from the following
        // sector.
        const std::uint64_t n = std::min<std::uint64_t>(length - done, v.cacheSectorCount * kSectorSize - from);
        std::copy_n(v.cache.begin() + static_cast<std::ptrdiff_t>(from), n,
                    buffer.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
    }
    return ok;
}

std::uint64_t ReadExFATCluster(CExFATVolume& v, std::uint32_t cluster) {
    std::span<std::uint8_t> buffer(v.clusterBuffer);
    const std::uint64_t position = v.ClusterPosition(cluster);
    // Returns how many 512-byte sectors of the cluster were read, the full count when the single
    // read succeeds.
    if (ReadExFATBytes(v, buffer, position)) return buffer.size() / kSectorSize;
    // Salvage what can be read, one device sector at a time.
    std::uint64_t read = 0;
    for (std::size_t off = 0; off < buffer.size(); off += kSectorSize) {
        // Each sector is read on its own, so one bad sector zeroes only itself.
        read += ReadExFATBytes(v, buffer.subspan(off, kSectorSize), position + off) ? 1U : 0U;
    }
    LogA3("exFAT: cluster %u partly unreadable", cluster);
    return read;
}

std::optional<std::uint32_t> ReadFatEntry(CExFATVolume& v, std::uint32_t cluster) {
    const std::uint64_t fatBytes = std::uint64_t{v.boot.fatLength} << v.boot.bytesPerSectorShift;
    const std::uint64_t offset = std::uint64_t{cluster} * 4;
    // The 4-byte entry must lie within the FAT's declared length.
    if (!support::InBounds(fatBytes, offset, 4)) return std::nullopt;
    const std::uint64_t position = (std::uint64_t{v.boot.fatOffset} << v.boot.bytesPerSectorShift) + offset;
    std::array<std::uint8_t, 4> bytes{};
    // A failed read gives no entry rather than a zero, which would read as a free entry.
    if (!ReadExFATBytes(v, bytes, position)) return std::nullopt;
    return support::LeReader(bytes).U32(0);
}

namespace exfat {

ChainWalker::ChainWalker(CExFATVolume& volume, std::uint32_t first, bool contiguous, bool deletedChain, bool exact)
    : volume(volume), cluster(first), contiguous(contiguous), deletedChain(deletedChain), exact(exact), saved(first) {
    atEnd = !volume.IsValidCluster(first);
    // Exact mode records every cluster visited and ends at any repeat; otherwise loops are caught
    // by the saved checkpoint.
    if (exact && !atEnd) visited.insert(first);
}

std::uint32_t ChainWalker::NextFreeCluster(std::uint32_t from) const {
    // Scans upward while clusters stay valid; 0 when the scan leaves the volume without finding a
    // free one.
    for (std::uint32_t c = from; volume.IsValidCluster(c); ++c) {
        if (!volume.IsClusterAllocated(c)) return c;
    }
    return 0;
}

bool ChainWalker::Next() {
    if (atEnd) return false;
    std::uint32_t next = 0;
    if (contiguous) {
        next = cluster + 1;  // cluster is valid, so below the bad marker: no wrap
    } else if (guessing) {
        next = NextFreeCluster(cluster + 1);
    } else {
        const auto entry = ReadFatEntry(volume, cluster);
        if (!entry) {
            atEnd = true;
            return false;
        }
        next = *entry;
        // From the first free entry in a deleted file's chain on, the walk takes the next clusters
        // the bitmap shows free, and keeps doing so for the rest of the walk.
        if (next == 0 && deletedChain) {
            guessing = true;
            next = NextFreeCluster(cluster + 1);
        }
    }
    // End and bad markers, free entries and numbers outside the volume all end the chain.
    if (!volume.IsValidCluster(next) || next == saved || (exact && !visited.insert(next).second)) {
        atEnd = true;
        return false;
    }
    // The checkpoint moves to the current cluster after 1, 2, 4, 8… steps (Brent's method), so any
    // cycle is eventually seen as a return to saved.
    if (++steps == power) {
        saved = next;
        power *= 2;
        steps = 0;
    }
    cluster = next;
    return true;
}

std::uint64_t CountChain(CExFATVolume& volume, std::uint32_t first, std::uint64_t limit) {
    ChainWalker walk(volume, first, false, false, true);
    // A limit of 0 or an invalid first cluster counts 0; otherwise the first cluster counts as
    // one.
    if (walk.AtEnd() || limit == 0) return 0;
    std::uint64_t count = 1;
    while (count < limit && walk.Next()) ++count;
    return count;
}

bool ReadChain(CExFATVolume& volume, std::uint32_t first, std::uint64_t bytes, std::vector<std::uint8_t>& out) {
    // The output is sized and zeroed up front, so bytes that are not read stay 0.
    out.assign(static_cast<std::size_t>(bytes), 0);
    ChainWalker walk(volume, first, false, false, true);
    const std::uint64_t clusterBytes = volume.ClusterBytes();
    bool ok = true;
    for (std::uint64_t done = 0; done < bytes;) {
        if (walk.AtEnd()) return false;
        const std::uint64_t n = std::min(clusterBytes, bytes - done);
        std::span<std::uint8_t> piece(out.data() + done, static_cast<std::size_t>(n));
        // A failed read is remembered, but the walk goes on so later clusters are still read.
        ok = ReadExFATBytes(volume, piece, volume.ClusterPosition(walk.Cluster())) && ok;
        done += n;
        // The chain must supply as many clusters as bytes needs, so ending early returns false;
        // the last cluster needs no successor.
        if (done < bytes && !walk.Next()) return false;
    }
    return ok;
}

}  // namespace exfat

namespace {

// Clusters the boot sector declares whose first byte lies on the device.
std::uint32_t UsableClusters(const exfat::BootSector& b, std::uint64_t deviceSectors) {
    // Example: heap at byte 1,048,576 on a device of 1,060,864 bytes with 4096-byte clusters gives
    // (12,288 + 4,095) / 4,096 = 3 clusters.
    const std::uint64_t heapByte = std::uint64_t{b.clusterHeapOffset} << b.bytesPerSectorShift;
    const std::uint64_t deviceBytes =
        deviceSectors > UINT64_MAX / kSectorSize ? UINT64_MAX : deviceSectors * kSectorSize;
    // A heap that starts at or past the device's end leaves no usable cluster.
    if (heapByte >= deviceBytes) return 0;
    const std::uint64_t clusterBytes = b.ClusterBytes();
    const std::uint64_t onDevice = (deviceBytes - heapByte + clusterBytes - 1) / clusterBytes;
    const std::uint64_t declared = std::min(b.clusterCount, exfat::kMaxClusterCount);
    // Held as 32 bits: at most the declared count.
    return static_cast<std::uint32_t>(std::min(onDevice, declared));
}

// A boot region read from the device: its boot sector's fields and first 512 bytes.
struct BootRegion {
    std::optional<exfat::BootSector> boot;
    std::vector<std::uint8_t> sector;
};

// The region of 12 volume sectors at byte position, when its boot sector is exFAT with that
// sector size and sector 11 repeats the checksum of sectors 0..10.
std::optional<BootRegion> ReadCheckedRegion(CExFATVolume& v, std::uint64_t position, std::uint32_t sectorShift) {
    using namespace exfat;
    const std::size_t sectorBytes = std::size_t{1} << sectorShift;
    // 12 volume sectors; e.g. 49,152 bytes for 4096-byte sectors.
    std::vector<std::uint8_t> bytes(kBootRegionSectors * sectorBytes);
    if (!ReadExFATBytes(v, bytes, position)) return std::nullopt;
    const auto b = ReadBootSector(Bytes(bytes).first(kSectorSize));
    // The boot sector's own sector size must match the size asked for.
    if (!b || b->bytesPerSectorShift != sectorShift) return std::nullopt;
    const Bytes checksumSector = Bytes(bytes).subspan(boot::kChecksumSector * sectorBytes, sectorBytes);
    if (!ChecksumSectorMatches(checksumSector, BootChecksum(bytes, sectorBytes))) return std::nullopt;
    // Only the first 512 bytes are kept.
    bytes.resize(kSectorSize);
    return BootRegion{b, std::move(bytes)};
}

// The main boot region when its checksum matches; else the backup region (volume sectors
// 12..23) when its checksum matches; else the main boot sector alone when its own fields are
// consistent. None when no exFAT boot sector can be used.
std::optional<BootRegion> ChooseBootRegion(CExFATVolume& v) {
    using namespace exfat;
    BootRegion main;
    // Zeroed, so a failed read leaves no stale bytes.
    main.sector.assign(kSectorSize, 0);
    if (ReadExFATBytes(v, main.sector, 0)) main.boot = ReadBootSector(main.sector);
    if (main.boot) {
        if (auto checked = ReadCheckedRegion(v, 0, main.boot->bytesPerSectorShift)) return checked;
    }
    // The backup's sector size is its own: the main boot sector may be the damaged part.
    for (std::uint32_t shift = kMinSectorShift; shift <= kMaxSectorShift; ++shift) {
        // With a readable main boot sector only its sector size is tried; otherwise every size
        // from the minimum to the maximum shift is tried.
        if (main.boot && shift != main.boot->bytesPerSectorShift) continue;
        // The backup begins at volume sector 12, that is at byte 12 << shift; e.g. 6,144 for
        // 512-byte sectors.
        if (auto backup = ReadCheckedRegion(v, std::uint64_t{kBootRegionSectors} << shift, shift)) {
            LogA1("exFAT: main boot region damaged or its checksum does not match; backup boot region used");
            return backup;
        }
    }
    // The last resort is the main boot sector's own fields, without a checksum.
    if (main.boot && IsConsistent(*main.boot, main.sector)) {
        LogA1("exFAT: boot checksum does not match in either boot region; "
              "the boot sector's fields are consistent and are used");
        return main;
    }
    LogA2("exFAT: no boot region with a matching checksum or consistent fields");
    return std::nullopt;
}

std::int32_t Mount(CExFATVolume& v, IStorageDev* device, std::uint32_t& rootFolderCount) {
    using namespace exfat;
    // Reset first, so every failure path leaves the count at 0.
    rootFolderCount = 0;
    if (device == nullptr) return kExFatBadVolume;
    v.device = device;
    const auto region = ChooseBootRegion(v);
    if (!region) return kExFatBadVolume;
    const std::optional<BootSector> b = region->boot;
    v.boot = *b;
    v.bootSector = region->sector;
    // A buffer of one cluster, used by ReadExFATCluster.
    v.clusterBuffer.assign(static_cast<std::size_t>(b->ClusterBytes()), 0);

    // Only clusters whose first byte is on the device are counted, so a cut-off image can still
    // mount.
    v.usableClusters = UsableClusters(*b, device->GetSectorCount());
    // Twice the usable clusters plus 16; e.g. 1,000 usable clusters give 2,016.
    v.directoryClusterBudget = 2 * std::uint64_t{v.usableClusters} + 16;
    ExFATNode* root = v.NewNode();
    root->attributes = 0x10;
    root->firstCluster = b->rootCluster;
    // A root outside the usable clusters fails the mount.
    if (!v.IsValidCluster(root->firstCluster)) return kExFatBadVolume;
    // The root's size is its chain length in clusters, capped at the usable count, times the
    // cluster size.
    root->size = CountChain(v, root->firstCluster, v.usableClusters) * b->ClusterBytes();
    v.root = root;
    // Reading the root fills rootFolderCount and must find the bitmap and up-case table, which are
    // checked next.
    if (!ReadExFATDirectory(v, root, &rootFolderCount)) return kExFatBadVolume;
    if (v.bitmap.empty() || v.upcaseTable.empty()) {
        LogA2("exFAT: the root holds no allocation bitmap or up-case table");
        return kExFatBadVolume;
    }
    v.dirty = true;
    return kExFatMounted;
}

}  // namespace

std::int32_t MountExFAT(CExFATVolume& volume, IStorageDev* device, std::uint32_t& rootFolderCount) {
    // Any earlier mount is released before the state is reused.
    UnmountExFAT(volume);
    std::int32_t result = kExFatBadVolume;
    try {
        result = Mount(volume, device, rootFolderCount);
    } catch (const std::bad_alloc&) {
        result = kExFatOutOfMemory;
    }
    if (result != kExFatMounted) {
        // A failed mount leaves no partial state behind, and rootFolderCount is 0.
        UnmountExFAT(volume);
        rootFolderCount = 0;
    }
    return result;
}

void UnmountExFAT(CExFATVolume& volume) {
    // The device pointer is kept across the reset, so the same device can be mounted again.
    IStorageDev* device = volume.device;
    volume.FreeNodes();
    volume.root = nullptr;
    volume.bootSector = {};
    volume.clusterBuffer = {};
    volume.bitmap = {};
    volume.upcaseTable = {};
    volume.label.clear();
    volume.dirty = false;
    volume.usableClusters = 0;
    volume.directoryClusterBudget = 0;
    volume.cacheSectorCount = 0;
    volume.boot = {};
    volume.device = device;
}
