// The scan of a known NTFS volume: locate the master file table through its own record (or its
// mirror), read it in 128-sector batches straight from its runs, accept every base record,
// make its properties and build the directory tree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/run_on_worker.h"
#include "ntfs/ntfs_tree.h"

class CFileSystemNode;
class IDIRBuildCallback;
class IStorageDev;

// Builds the tree of the NTFS volume starting at firstSector of device, on a worker thread,
// reporting through progress (may be null). The caller owns the result (FreeTree with
// properties); none when the boot sector is not NTFS, the MFT cannot be located, nothing was
// found, or the user cancelled.
[[nodiscard]] CFileSystemNode* ScanNtfsVolume(IStorageDev* device, std::uint64_t firstSector,
                                              IDIRBuildCallback* progress,
                                              const EventPump& pump = SleepPump);

// A volume the whole-disk scan found: where it starts, its cluster size and length, and the
// sector of its $MFT record when the scan saw one (kUnknownSector otherwise).
struct FoundNtfsVolume {
    std::uint64_t firstSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint64_t sectorCount = 0;
    std::uint64_t mftRecordSector = ~std::uint64_t{0};
    std::int32_t index = 0;  // the root is "%d NTFS" with index + 1
};

// The tree of a found volume: through its boot sector (or the backup at the device's last
// sector) when one is there, else through the $MFT record the scan saw, with the cluster size
// the scan derived. Runs on a worker like ScanNtfsVolume; none when neither locates an MFT.
[[nodiscard]] CFileSystemNode* ScanFoundNtfsVolume(IStorageDev* device, const FoundNtfsVolume& found,
                                                   IDIRBuildCallback* progress, const EventPump& pump = SleepPump);

namespace ntfs {

// The boot sector of the NTFS volume at firstSector: its own, else its backup in the last
// sector of the volume when the device ends with the volume (a partition or an image of one;
// with 4096-byte sectors the backup fills the last 8). None when neither is an NTFS boot
// sector.
std::optional<std::vector<std::uint8_t>> FindBootSector(IStorageDev* device, std::uint64_t firstSector);

// What the scan knows of the volume it reads.
struct NtfsVolume {
    IStorageDev* device = nullptr;  // not owned
    std::uint64_t firstSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t sectorsPerRecord = 2;
    std::uint64_t sectorCount = 0;  // sectors of the volume that may be read

    [[nodiscard]] MftGeometry Geometry() const { return {firstSector, sectorsPerCluster, sectorsPerRecord}; }
};

// A batch of the MFT: 128 sectors and, for each, its absolute sector and its sector index
// inside the MFT (VCN x sectors per cluster + offset).
inline constexpr std::size_t kBatchSectors = 128;
struct MftBatch {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kBatchSectors * 512);
    std::vector<std::uint64_t> sector = std::vector<std::uint64_t>(kBatchSectors);
    std::vector<std::uint64_t> mftIndex = std::vector<std::uint64_t>(kBatchSectors);
    std::size_t count = 0;
};

// At most this many distinct extension records are followed for one file, and an attribute
// list is read only up to this size.
inline constexpr std::size_t kMaxExtensionRecords = 4096;
inline constexpr std::uint64_t kMaxAttributeListBytes = 1 << 20;

// Locates the $MFT from the boot sector's MFT cluster, else from its mirror cluster.
[[nodiscard]] std::optional<MftLocation> LocateMft(const NtfsVolume& volume, std::uint64_t mftCluster,
                                                   std::uint64_t mirrorCluster);
[[nodiscard]] std::optional<MftLocation> ReadMftRecord(const NtfsVolume& volume, std::uint64_t sector);
// The volume label from record 3 of the MFT.
[[nodiscard]] std::optional<std::u16string> ReadLabelNearMft(const NtfsVolume& volume,
                                                             const MftLocation& mft);
// Reads the whole MFT into group's entries. False when the progress sink cancelled.
bool ReadMft(const NtfsVolume& volume, RecordGroup& group, IDIRBuildCallback* progress);
// The entries of the base records of one batch, in MFT order, appended to out. mftRuns
// locates extension records.
using ParsedEntries = std::vector<std::unique_ptr<CCommonFileRecordInfo>>;
void ParseRecordBatch(const NtfsVolume& volume, const MftBatch& batch, const VcnRuns& mftRuns, ParsedEntries& out);
// Sectors of the extension records a base record's $ATTRIBUTE_LIST names (none without one).
[[nodiscard]] std::vector<std::uint64_t> CollectExtensionRecords(const NtfsVolume& volume, Bytes record,
                                                                 std::int64_t recordNumber,
                                                                 const VcnRuns& mftRuns);

}  // namespace ntfs
