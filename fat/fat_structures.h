// FAT12/16/32 fixed structures: the boot sector and its geometry, the File Allocation Table
// (both copies, with their sanity tests), directory-entry tests, the extents of a file built
// from its first cluster and size, and the volume label.
//
// Devices read 512-byte sectors; a volume's own sectors may be 512 to 4096 bytes (its boot
// sector's bytes-per-sector field). The boot-sector view answers in volume sectors; the
// geometry and everything built on it count 512-byte device sectors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/build_callback.h"
#include "model/data_run_list.h"
#include "model/search_controller.h"
#include "storage/storage_dev.h"

namespace fat {

using Bytes = std::span<const std::uint8_t>;

// Offsets of the boot-sector fields the engine reads (no other field is read).
namespace boot {
inline constexpr std::size_t kJump = 0;
inline constexpr std::size_t kBytesPerSector = 11;
inline constexpr std::size_t kSectorsPerCluster = 13;
inline constexpr std::size_t kReservedSectors = 14;
inline constexpr std::size_t kNumberOfFats = 16;
inline constexpr std::size_t kRootEntryCount = 17;
inline constexpr std::size_t kTotalSectors16 = 19;
inline constexpr std::size_t kSectorsPerFat16 = 22;
inline constexpr std::size_t kTotalSectors32 = 32;
inline constexpr std::size_t kSectorsPerFat32 = 36;
inline constexpr std::size_t kRootCluster = 44;
inline constexpr std::size_t kTypeText16 = 54;
inline constexpr std::size_t kTypeText32 = 82;
inline constexpr std::size_t kSignature = 510;
inline constexpr std::uint32_t kBackupSector = 6;  // FAT32 backup boot sector, in volume sectors
}  // namespace boot

// Offsets inside one 32-byte directory entry.
namespace entry {
inline constexpr std::size_t kSize = 32;
inline constexpr std::size_t kName = 0;
inline constexpr std::size_t kExtension = 8;
inline constexpr std::size_t kAttributes = 11;
inline constexpr std::size_t kCaseFlags = 12;  // short name shown in lower case: base, extension
inline constexpr std::size_t kCreationTime = 14;
inline constexpr std::size_t kCreationDate = 16;
inline constexpr std::size_t kAccessDate = 18;
inline constexpr std::size_t kClusterHigh = 20;
inline constexpr std::size_t kWriteTime = 22;
inline constexpr std::size_t kWriteDate = 24;
inline constexpr std::size_t kClusterLow = 26;
inline constexpr std::size_t kFileSize = 28;

inline constexpr std::uint8_t kDeletedMark = 0xE5;
inline constexpr std::uint8_t kLowerCaseBase = 0x08;
inline constexpr std::uint8_t kLowerCaseExtension = 0x10;
inline constexpr std::uint8_t kAttrLongName = 0x0F;     // exactly: one part of a long name
inline constexpr std::uint8_t kAttrVolumeLabel = 0x08;  // exactly: the volume label
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrReservedBit = 0x40;
}  // namespace entry

// GetNextCluster answers: below 2 no next cluster; from kEndOfChain on, end of chain.
inline constexpr std::uint32_t kEndOfChain = 0x0FFFFFF8;
// FAT12 0xFFF, FAT16 0xFFFF and FAT32 0xFFFFFFFF all decode to this value.
inline constexpr std::uint32_t kAllOnes = 0xFFFFFFFF;

// Evidence bits of a FAT partition record.
namespace evidence {
inline constexpr std::uint32_t kFat12Boot = 0x001;
inline constexpr std::uint32_t kFat16Boot = 0x002;
inline constexpr std::uint32_t kFat32Boot = 0x004;
inline constexpr std::uint32_t kFat32Backup = 0x008;
inline constexpr std::uint32_t kDotEntry = 0x010;
inline constexpr std::uint32_t kFirstFatSeen = 0x040;
inline constexpr std::uint32_t kFirstFatUsable = 0x080;
inline constexpr std::uint32_t kSecondFatSeen = 0x100;
inline constexpr std::uint32_t kSecondFatUsable = 0x200;
inline constexpr std::uint32_t kAnyBoot = kFat12Boot | kFat16Boot | kFat32Boot;
}  // namespace evidence

}  // namespace fat

// First byte non-zero and the 0x55 0xAA signature at 510.
[[nodiscard]] bool IsBootSectorPresent(fat::Bytes sector);

// A view over one 512-byte sector (not a copy: the bytes must outlive it) and the FAT type it
// declares: 0 FAT12, 1 FAT16, 2 FAT32, 7 not a FAT boot sector. The type comes from the type
// text, never from the cluster count; the bytes per sector must be a power of two from 512 to
// 4096. A type-7 view answers 0 for every field but the root entry count. Counts of sectors
// are in the volume's own sectors.
class CFATBootSector {
public:
    explicit CFATBootSector(fat::Bytes sector);

    [[nodiscard]] std::int32_t FatType() const { return fatType; }
    [[nodiscard]] std::uint32_t BytesPerSector() const;
    // 512-byte device sectors per volume sector (1, 2, 4 or 8; 0 for type 7).
    [[nodiscard]] std::uint32_t DeviceSectorsPerSector() const { return BytesPerSector() / 512; }
    [[nodiscard]] std::uint64_t TotalSectors() const;
    [[nodiscard]] std::uint32_t NumberOfFats() const;
    [[nodiscard]] std::uint32_t SectorsPerFat() const;
    [[nodiscard]] std::uint32_t ReservedSectors() const;
    [[nodiscard]] std::uint32_t SectorsPerCluster() const;
    [[nodiscard]] std::uint32_t RootEntryCount() const;
    [[nodiscard]] std::uint32_t RootCluster() const;

private:
    [[nodiscard]] std::int32_t Classify() const;
    [[nodiscard]] std::uint64_t Field(std::size_t off, std::size_t width) const;

    fat::Bytes sector;
    std::int32_t fatType = 7;
};

// The first 8 bytes hold entries 0 and 1 of a FAT of any width.
[[nodiscard]] bool IsFATStartSector(fat::Bytes sector);

namespace fat {

// Where the parts of a volume lie, from its boot sector at volumeStart: all absolute 512-byte
// device sectors, and counts of 512-byte sectors, whatever the volume's sector size.
struct FatGeometry {
    std::int32_t fatType = 7;
    std::uint32_t bytesPerSector = 512;  // the volume's own sector size
    std::uint64_t volumeStart = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t reservedSectors = 0;
    std::uint32_t numberOfFats = 0;
    std::uint32_t sectorsPerFat = 0;  // saturates at 2^32 - 1 (outside every copy's window)
    std::uint64_t firstFat = 0;
    std::uint64_t secondFat = 0;
    std::uint64_t rootDirectoryStart = 0;   // FAT12/16
    std::uint32_t rootDirectorySectors = 0;  // FAT12/16
    std::uint32_t rootCluster = 0;           // FAT32
    std::uint64_t dataAreaStart = 0;
    std::uint64_t totalSectors = 0;

    // data area start + (c - 2) x sectors per cluster, in 64 bits.
    [[nodiscard]] std::uint64_t ClusterToSector(std::uint32_t cluster) const;
    // The data clusters the volume can have: those whose sectors lie inside the volume and
    // the deviceSectors of the device, at most as many as its FAT (up to the largest copy
    // that is ever loaded) has entries for, and at most the type's largest cluster number - 1.
    [[nodiscard]] std::uint64_t DataClusters(std::uint64_t deviceSectors) const;
};

[[nodiscard]] FatGeometry GeometryOf(const CFATBootSector& boot, std::uint64_t volumeStart);

// The device sector of the FAT32 backup boot sector of the volume at volumeStart whose main
// boot sector is damaged: volume sector 6 for the first sector size (512 to 4096) whose copy
// there is a FAT32 boot sector declaring that size. None when no such copy exists.
[[nodiscard]] std::optional<std::uint64_t> FindBackupBootSector(IStorageDev* device, std::uint64_t volumeStart);

}  // namespace fat

// Reader of FAT entries: 0 free or unknown, below 2 no next cluster, from 0x0FFFFFF8 end.
class IFATTable {
public:
    virtual ~IFATTable() = default;
    [[nodiscard]] virtual std::uint32_t GetNextCluster(std::uint32_t cluster) const = 0;

    IFATTable() = default;
    IFATTable(const IFATTable&) = delete;
    IFATTable& operator=(const IFATTable&) = delete;
};

// One loaded copy of the FAT. Outside its class's window of sectors per FAT (in 512-byte
// sectors) it keeps no buffer, answers 0 for every cluster and fails Validate. Only the entries
// the volume's clusters need are loaded (LimitEntries); long loads and checks poll the cancel
// of a progress sink when one is given.
class CFATTable {
public:
    CFATTable(IStorageDev* device, std::uint64_t firstSector, std::uint32_t sectorsPerFat,
              std::uint32_t entryCount)
        : device(device), firstSector(firstSector), sectorsPerFat(sectorsPerFat),
          entryCount(entryCount) {}
    virtual ~CFATTable() = default;
    [[nodiscard]] virtual std::uint32_t GetNextCluster(std::uint32_t cluster) const = 0;
    [[nodiscard]] virtual bool Validate() const = 0;
    // Whether this class loads a copy of that many sectors.
    [[nodiscard]] virtual bool InWindow() const = 0;

    // Reads the copy (the sectors its entry count needs, at most sectors per FAT) in pieces of
    // 1 MiB. A copy that would end past the device is not read (and nothing is allocated for
    // it); false as well when the sink cancelled.
    [[nodiscard]] bool LoadFromDevice();
    // Keeps at most entries entries (the volume's clusters + 2): fewer sectors are read and
    // checked. Before the load.
    void LimitEntries(std::uint64_t entries);
    // The progress sink whose cancel long loads and checks poll (not owned; may be none).
    void SetProgress(IDIRBuildCallback* sink) { progress = sink; }
    // Takes the table bytes directly (tests, fuzzing); false outside the window or when the
    // bytes are not exactly sectors per FAT x 512.
    [[nodiscard]] bool LoadFromBytes(std::vector<std::uint8_t> bytes);

    [[nodiscard]] std::uint32_t EntryCount() const { return entryCount; }
    [[nodiscard]] std::uint32_t SectorsPerFat() const { return sectorsPerFat; }
    [[nodiscard]] bool IsLoaded() const { return !table.empty(); }
    [[nodiscard]] std::size_t LoadedBytes() const { return table.size(); }

    CFATTable(const CFATTable&) = delete;
    CFATTable& operator=(const CFATTable&) = delete;

protected:
    // The raw value of entry cluster (no end-of-chain translation); 0 outside the table.
    [[nodiscard]] virtual std::uint32_t RawEntry(std::uint32_t cluster) const = 0;
    // Entry test and chain test over clusters 2 .. N - 1; highest is the largest value that
    // still names a next cluster (0xFFF6 or 0x0FFFFFF6). False as well when the sink cancelled.
    [[nodiscard]] bool EntriesAndChainsAreSound(std::uint32_t highest) const;
    // Bytes of table the first `entries` entries take.
    [[nodiscard]] virtual std::uint64_t EntryBytes(std::uint64_t entries) const = 0;
    // True when the sink says the user cancelled.
    [[nodiscard]] bool Cancelled() const;
    [[nodiscard]] fat::Bytes Table() const { return table; }

    IStorageDev* device;  // not owned
    std::uint64_t firstSector;
    std::uint32_t sectorsPerFat;
    std::uint32_t entryCount;
    IDIRBuildCallback* progress = nullptr;  // not owned

private:
    std::vector<std::uint8_t> table;
};

class CFAT12Table : public CFATTable {
public:
    CFAT12Table(IStorageDev* device, std::uint64_t firstSector, std::uint32_t sectorsPerFat);
    [[nodiscard]] std::uint32_t GetNextCluster(std::uint32_t cluster) const override;
    [[nodiscard]] bool Validate() const override;
    // Up to 8 KiB: the 6 KiB the largest FAT12 needs, rounded up to whole 4096-byte sectors.
    [[nodiscard]] bool InWindow() const override { return sectorsPerFat >= 1 && sectorsPerFat <= 16; }

protected:
    [[nodiscard]] std::uint32_t RawEntry(std::uint32_t cluster) const override;
    [[nodiscard]] std::uint64_t EntryBytes(std::uint64_t entries) const override { return (entries * 3 + 1) / 2; }
};

class CFAT16Table : public CFATTable {
public:
    CFAT16Table(IStorageDev* device, std::uint64_t firstSector, std::uint32_t sectorsPerFat);
    [[nodiscard]] std::uint32_t GetNextCluster(std::uint32_t cluster) const override;
    [[nodiscard]] bool Validate() const override;
    [[nodiscard]] bool InWindow() const override { return sectorsPerFat >= 12 && sectorsPerFat <= 256; }

protected:
    [[nodiscard]] std::uint32_t RawEntry(std::uint32_t cluster) const override;
    [[nodiscard]] std::uint64_t EntryBytes(std::uint64_t entries) const override { return entries * 2; }
};

class CFAT32Table : public CFATTable {
public:
    CFAT32Table(IStorageDev* device, std::uint64_t firstSector, std::uint32_t sectorsPerFat);
    [[nodiscard]] std::uint32_t GetNextCluster(std::uint32_t cluster) const override;
    [[nodiscard]] bool Validate() const override;
    [[nodiscard]] bool InWindow() const override {
        return sectorsPerFat >= 256 && sectorsPerFat <= kMaxFat32Sectors;
    }
    static constexpr std::uint32_t kMaxFat32Sectors = 128000;

protected:
    [[nodiscard]] std::uint32_t RawEntry(std::uint32_t cluster) const override;
    [[nodiscard]] std::uint64_t EntryBytes(std::uint64_t entries) const override { return entries * 4; }
};

// Up to two copies; asks the first if present, else the second, else answers 0.
class CTwoFATTable : public IFATTable {
public:
    CTwoFATTable(std::unique_ptr<CFATTable> first, std::unique_ptr<CFATTable> second)
        : first(std::move(first)), second(std::move(second)) {}
    [[nodiscard]] std::uint32_t GetNextCluster(std::uint32_t cluster) const override;
    [[nodiscard]] const CFATTable* First() const { return first.get(); }
    [[nodiscard]] const CFATTable* Second() const { return second.get(); }

private:
    std::unique_ptr<CFATTable> first;
    std::unique_ptr<CFATTable> second;
};

// The copy of that type (0/1/2), loaded when in its window and validated; none otherwise.
// maxEntries (the volume's clusters + 2) bounds what is read; progress (may be none) is polled.
inline constexpr std::uint64_t kAllEntries = ~std::uint64_t{0};
[[nodiscard]] std::unique_ptr<CFATTable> CreateFATTable(IStorageDev* device, std::int32_t type,
                                                        std::uint64_t firstSector,
                                                        std::uint32_t sectorsPerFat,
                                                        std::uint64_t maxEntries = kAllEntries,
                                                        IDIRBuildCallback* progress = nullptr);
// The second copy is read only when the first was not requested or failed its test.
[[nodiscard]] std::unique_ptr<CTwoFATTable> CreateTwoFATTable(IStorageDev* device,
                                                              std::uint64_t firstFatSector,
                                                              std::int32_t type,
                                                              std::uint32_t sectorsPerFat,
                                                              bool useFirst, bool useSecond,
                                                              std::uint64_t maxEntries = kAllEntries,
                                                              IDIRBuildCallback* progress = nullptr);

// The extents of a FAT file: start = cluster - 2, length in clusters.
class CFATDataRunList : public IDataRunList {};

namespace fat {

// Collects extents, merging one into the previous when it begins where that one ends.
class ExtentBuilder {
public:
    void Add(std::int64_t start, std::uint64_t length);
    [[nodiscard]] bool Empty() const { return runs.empty(); }
    [[nodiscard]] const std::vector<DataRun>& Runs() const { return runs; }
    [[nodiscard]] std::unique_ptr<CFATDataRunList> Take();

private:
    std::vector<DataRun> runs;
};

// What building a file's extents needs from the tree builder.
struct ClusterRunContext {
    const IFATTable* fat = nullptr;  // not owned; may be none
    std::uint32_t sectorsPerCluster = 1;
    std::uint64_t totalSectors = 0;         // the partition's size
    std::vector<bool>* clusterUse = nullptr;  // not owned; bit i = cluster i + 2; may be none
};

// Deleted file with a FAT: clusters from firstCluster on, skipping all-ones entries, until the
// size is covered or the partition ends. None when empty.
[[nodiscard]] std::unique_ptr<CFATDataRunList> CollectContiguousClusters(const ClusterRunContext& context,
                                                                         std::uint32_t firstCluster,
                                                                         std::uint64_t size);
// The extents of a file: its chain for a live file, a contiguous guess for a deleted one. None
// when an extent would end past the partition. Marks the clusters in the cluster-use bitmap.
[[nodiscard]] std::unique_ptr<CFATDataRunList> BuildClusterRunList(const ClusterRunContext& context,
                                                                   std::uint32_t firstCluster,
                                                                   std::uint64_t size, bool deleted);

// The six directory-entry rules (the option flags as in ScanOptions).
[[nodiscard]] bool IsValidEntry(Bytes entry, bool strict, bool checkDates, bool checkTimes);
// The same with the process's scan options.
[[nodiscard]] bool IsValidEntry(Bytes entry, bool strict);
// "." or ".." padded with spaces, blank extension, directory bit set.
[[nodiscard]] bool IsDotEntry(Bytes entry);
[[nodiscard]] bool IsDotDotEntry(Bytes entry);
// First cluster = high word x 65536 + low word.
[[nodiscard]] std::uint32_t EntryFirstCluster(Bytes entry);

}  // namespace fat

// Finds the volume label in the root directory.
class CFATVolumeLabelReader {
public:
    explicit CFATVolumeLabelReader(IStorageDev* device) : device(device) {}
    // label: at most 12 characters. False on a read failure or when the root ends first.
    [[nodiscard]] bool ReadVolumeLabel(std::uint64_t volumeStart, fat::Bytes bootSector,
                                       std::u16string& label);

private:
    // Looks at the entries of one piece; 1 found, 0 go on, -1 stop.
    [[nodiscard]] int ScanPiece(fat::Bytes piece, std::u16string& label) const;

    IStorageDev* device;  // not owned
};

// One FAT volume: a candidate of the whole-disk scan or a volume opened directly. The base's
// firstSector is the data area start (sector of cluster 2); startSector the boot sector.
class CFATSearchedPartitionInfo : public CSearchedPartitionInfo {
public:
    [[nodiscard]] std::int32_t GetKind() const override { return 1; }

    std::u16string volumeLabel;
    std::uint16_t reservedSectors = 0;
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t clusterCount = 0;
    std::uint32_t rootSectorsOrCluster = 0;  // FAT12/16 root directory sectors, FAT32 root cluster
    std::uint32_t evidenceFlags = 0;
};
