// A mounted exFAT volume, read-only: its boot sector, the byte reader with its 8-sector cache,
// the FAT and its cluster chains, the allocation bitmap, the up-case table and the label.
//
// The volume is read from a device whose sector 0 is the exFAT boot sector. Device sectors are
// always 512 bytes; the volume's own sectors may be 512 to 4096 bytes (bytes-per-sector shift
// 9 to 12), so every position below is a byte position from the start of the volume. Nothing is
// ever written.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/storage_dev.h"
#include "support/byte_reader.h"

namespace exfat {

using support::Bytes;

// Offsets of the boot-sector fields the engine reads.
namespace boot {
inline constexpr std::size_t kFileSystemName = 3;  // "EXFAT   "
inline constexpr std::size_t kVolumeLength = 72;
inline constexpr std::size_t kFatOffset = 80;
inline constexpr std::size_t kFatLength = 84;
inline constexpr std::size_t kClusterHeapOffset = 88;
inline constexpr std::size_t kClusterCount = 92;
inline constexpr std::size_t kRootCluster = 96;
inline constexpr std::size_t kRevisionMinor = 104;
inline constexpr std::size_t kRevisionMajor = 105;
inline constexpr std::size_t kVolumeFlags = 106;  // skipped by the checksum (2 bytes)
inline constexpr std::size_t kBytesPerSectorShift = 108;
inline constexpr std::size_t kSectorsPerClusterShift = 109;
inline constexpr std::size_t kNumberOfFats = 110;
inline constexpr std::size_t kPercentInUse = 112;  // skipped by the checksum
inline constexpr std::size_t kChecksumSector = 11;  // repeats the checksum of sectors 0..10
inline constexpr std::size_t kSignature = 510;       // 0xAA55
}  // namespace boot

// A boot region is 12 volume sectors: the main one at sector 0, its backup at sector 12.
inline constexpr std::uint32_t kBootRegionSectors = 12;

// FAT entry values that end a chain.
inline constexpr std::uint32_t kBadCluster = 0xFFFFFFF7;
inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFF;
inline constexpr std::uint32_t kFirstDataCluster = 2;

inline constexpr std::uint32_t kMinSectorShift = 9;   // 512-byte sectors
inline constexpr std::uint32_t kMaxSectorShift = 12;  // 4096-byte sectors
inline constexpr std::uint32_t kMaxClusterShift = 25;  // the two shifts add up to less than 26

// The boot-sector fields, as native numbers.
struct BootSector {
    std::uint64_t volumeLength = 0;  // in volume sectors
    std::uint32_t fatOffset = 0;     // in volume sectors
    std::uint32_t fatLength = 0;
    std::uint32_t clusterHeapOffset = 0;  // in volume sectors: the first sector of cluster 2
    std::uint32_t clusterCount = 0;
    std::uint32_t rootCluster = 0;
    std::uint16_t volumeFlags = 0;
    std::uint8_t bytesPerSectorShift = 0;
    std::uint8_t sectorsPerClusterShift = 0;
    std::uint8_t numberOfFats = 0;

    [[nodiscard]] std::uint64_t SectorBytes() const { return std::uint64_t{1} << bytesPerSectorShift; }
    [[nodiscard]] std::uint64_t ClusterBytes() const {
        return std::uint64_t{1} << (bytesPerSectorShift + sectorsPerClusterShift);
    }
    // 512-byte device sectors per volume sector and per cluster.
    [[nodiscard]] std::uint64_t DeviceSectorsPerSector() const { return SectorBytes() / kSectorSize; }
    [[nodiscard]] std::uint64_t DeviceSectorsPerCluster() const { return ClusterBytes() / kSectorSize; }
};

// The fields of a boot sector (its first 512 bytes); none when it is not an exFAT boot sector:
// wrong name, a revision other than 1.0, other than one FAT, a bytes-per-sector shift outside
// 9..12 or a cluster of 32 MiB or more.
[[nodiscard]] std::optional<BootSector> ReadBootSector(Bytes sector);

// The boot checksum over the first 11 sectors (11 x sectorBytes bytes): every byte except the
// volume flags and the percent in use, each step rotating right by one and adding the byte.
[[nodiscard]] std::uint32_t BootChecksum(Bytes firstSectors, std::size_t sectorBytes);

// True when every 32-bit word of the checksum sector equals checksum.
[[nodiscard]] bool ChecksumSectorMatches(Bytes sector, std::uint32_t checksum);

// Whether a boot sector (b read from sector, its first 512 bytes) describes a volume that can
// hold itself: the 0xAA55 signature, the FAT after both boot regions and before the cluster
// heap, a FAT with an entry for every cluster, the heap inside the volume length and the root
// cluster among the clusters. Used when neither boot region's checksum matches.
[[nodiscard]] bool IsConsistent(const BootSector& b, Bytes sector);

}  // namespace exfat

// One file or folder while the tree is read. Nodes are owned by their volume; the links are
// plain pointers into it.
struct ExFATNode {
    ExFATNode* parent = nullptr;
    ExFATNode* firstChild = nullptr;
    ExFATNode* lastChild = nullptr;
    ExFATNode* nextSibling = nullptr;
    ExFATNode* previousSibling = nullptr;
    std::uint32_t entryCluster = 0;  // where the file entry lies
    std::uint64_t entryOffset = 0;   // byte offset inside the folder
    std::uint32_t firstCluster = 0;
    std::uint16_t attributes = 0;  // the exFAT file attributes; 0x10 folder
    bool contiguous = false;       // the stream's no-FAT-chain bit
    bool directoryRead = false;
    bool deleted = false;
    std::uint64_t size = 0;  // the stream's data length
    std::uint16_t creationDate = 0;
    std::uint16_t creationTime = 0;
    std::uint16_t modificationDate = 0;
    std::uint16_t modificationTime = 0;
    std::uint16_t accessDate = 0;
    std::uint16_t accessTime = 0;
    std::u16string name;  // at most 255 characters

    [[nodiscard]] bool IsFolder() const { return (attributes & 0x10) != 0; }
    void AppendChild(ExFATNode* node);
    void RemoveChild(ExFATNode* node);
};

class CExFATVolume {
public:
    static constexpr std::size_t kCacheSectors = 8;
    static constexpr std::size_t kMaxLabel = 15;
    static constexpr std::size_t kMaxUpcaseBytes = 131070;

    IStorageDev* device = nullptr;  // not owned
    exfat::BootSector boot;
    std::vector<std::uint8_t> bootSector;     // a copy of the first 512 bytes
    std::vector<std::uint8_t> clusterBuffer;  // one cluster, zeroed when made
    std::vector<std::uint8_t> bitmap;         // one bit per cluster
    std::vector<std::uint8_t> upcaseTable;    // kept only for the mount check
    std::u16string label;
    ExFATNode* root = nullptr;
    bool dirty = false;  // set in memory only

    // Clusters 2 .. 2 + usableClusters - 1 may be followed: those the boot sector declares that
    // start on the device.
    std::uint32_t usableClusters = 0;
    // Directory clusters that may still be read in this mount (a bound for damaged volumes
    // whose folders share or loop their chains).
    std::uint64_t directoryClusterBudget = 0;

    // The 8-sector read cache.
    std::uint64_t cacheFirstSector = 0;
    std::uint64_t cacheSectorCount = 0;  // 0: empty
    std::array<std::uint8_t, kCacheSectors * kSectorSize> cache{};

    // A new zeroed node owned by the volume.
    ExFATNode* NewNode();
    // Whether the allocation bitmap marks a valid cluster in use (false past the bitmap).
    [[nodiscard]] bool IsClusterAllocated(std::uint32_t cluster) const;
    [[nodiscard]] bool IsValidCluster(std::uint32_t cluster) const {
        return cluster >= exfat::kFirstDataCluster && cluster - exfat::kFirstDataCluster < usableClusters;
    }
    // Byte position of a valid cluster from the start of the volume.
    [[nodiscard]] std::uint64_t ClusterPosition(std::uint32_t cluster) const;
    [[nodiscard]] std::uint64_t ClusterBytes() const { return boot.ClusterBytes(); }
    // Number of nodes made so far.
    [[nodiscard]] std::size_t NodeCount() const { return nodes.size(); }
    void FreeNodes() { nodes.clear(); }

private:
    std::deque<ExFATNode> nodes;  // stable addresses
};

// Reads length bytes at a byte position of the volume into buffer (see the .cpp for the cache
// rules). False when any part could not be read; the buffer then holds zeros where it failed.
[[nodiscard]] bool ReadExFATBytes(CExFATVolume& volume, std::span<std::uint8_t> buffer,
                                  std::uint64_t position);

// Reads one cluster into volume.clusterBuffer. A cluster that cannot be read whole is read
// sector by sector, unreadable sectors left as zeros. Returns the number of 512-byte sectors
// that were read.
std::uint64_t ReadExFATCluster(CExFATVolume& volume, std::uint32_t cluster);

// The FAT entry of a valid cluster; none when it cannot be read.
[[nodiscard]] std::optional<std::uint32_t> ReadFatEntry(CExFATVolume& volume, std::uint32_t cluster);

// Mount results.
inline constexpr std::int32_t kExFatMounted = 0;
inline constexpr std::int32_t kExFatBadVolume = -5;
inline constexpr std::int32_t kExFatOutOfMemory = -12;

// Mounts the volume on device (its sector 0 is the boot sector): boot sector, checksum, root
// folder with its allocation bitmap, up-case table and label. The boot region whose checksum
// matches is used, the main one first, then the backup at volume sector 12; when neither
// matches, a main boot sector whose fields are consistent is used all the same (logged). rootFolderCount receives the
// number of folders in the root that the tree keeps. 0, -5 (not exFAT, damaged or unreadable)
// or -12 (out of memory). Nothing is written.
[[nodiscard]] std::int32_t MountExFAT(CExFATVolume& volume, IStorageDev* device,
                                      std::uint32_t& rootFolderCount);

// Frees the node tree and the buffers (nothing is written).
void UnmountExFAT(CExFATVolume& volume);

namespace exfat {

// Walks a cluster chain: the FAT, or +1 per step for contiguous data. Stops at an end or bad
// marker, at a cluster outside the volume, at an unreadable FAT entry, and when the chain comes
// back to a cluster it has passed: exactly with `exact` (for folders and metadata, whose chains
// are short), else within about twice the loop's length. With deletedChain a free entry (0)
// means the chain was cleared when the file was deleted: the walk goes on through the following
// clusters that the allocation bitmap shows free, as the file's data was written around the
// clusters that are still in use.
class ChainWalker {
public:
    ChainWalker(CExFATVolume& volume, std::uint32_t first, bool contiguous, bool deletedChain = false,
                bool exact = false);
    // The current cluster; valid until Next() returned false.
    [[nodiscard]] bool AtEnd() const { return atEnd; }
    [[nodiscard]] std::uint32_t Cluster() const { return cluster; }
    // Moves to the next cluster; false at the end of the chain.
    bool Next();

private:
    // The first cluster from `from` on that the bitmap shows free; 0 when there is none.
    [[nodiscard]] std::uint32_t NextFreeCluster(std::uint32_t from) const;

    CExFATVolume& volume;
    std::uint32_t cluster;
    bool contiguous;
    bool deletedChain;
    bool guessing = false;  // past a cleared FAT entry
    bool atEnd = false;
    bool exact;
    std::unordered_set<std::uint32_t> visited;  // with exact
    // Loop detection (Brent): a saved cluster and the steps since it was saved.
    std::uint32_t saved;
    std::uint64_t power = 1;
    std::uint64_t steps = 0;
};

// Number of clusters in a chain, at most limit.
[[nodiscard]] std::uint64_t CountChain(CExFATVolume& volume, std::uint32_t first, std::uint64_t limit);

// Reads bytes bytes of a chain into out (resized); false when the chain ends early or a
// cluster cannot be read.
[[nodiscard]] bool ReadChain(CExFATVolume& volume, std::uint32_t first, std::uint64_t bytes,
                             std::vector<std::uint8_t>& out);

}  // namespace exfat
