// NTFS file properties: what the rest of the system sees of one NTFS file record.
//
// For the recovered-file writer and the views:
// - CNTFSFileProperties answers every IFileProperties slot; GetValidMask() is 0xFF (name, size,
//   attributes, the three times, state and tick state are all meaningful). Times are the
//   volume's UTC file times. State 0x01 marks a record that is no longer in use.
// - GetDataRunList() gives the data's extents in clusters of the volume (start -1 = a sparse
//   hole that reads as zeros), ordered by VCN and merged from every extension record; sector of
//   cluster c = volume first sector + c x sectors per cluster (CFileNode::GetVolumeLocation).
// - Resident data (kept inside the file record): the list's IsResident() is true, its single
//   extent's start is the absolute device sector of the record holding the data (a sector, not
//   a cluster), and GetResidentOffset() is the byte offset of the data from that sector; the
//   record there is stored with its fix-ups, so ReadResidentData() is the safe way to get the
//   bytes (it reads the record and applies them).
// - Compressed files (attribute 0x0800) keep their extents exactly as the run list gives them,
//   including the sparse extents after each compressed unit; GetCompressionUnitClusters() is the
//   unit in clusters (16 on ordinary volumes; 0 when the record gave no usable unit). The engine
//   does not decompress.
// - Encrypted files (attribute 0x0040; never together with 0x0800): ReadEfsStream() reads the
//   $LOGGED_UTILITY_STREAM that holds the encryption metadata for the raw backup stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <array>

#include "model/data_run_list.h"
#include "model/stored_file_properties.h"
#include "ntfs/ntfs_structures.h"

class CFileNode;
class IStorageDev;

class CNTFSFileProperties : public CStoredFileProperties {
public:
    static constexpr std::size_t kMaxName = 260;

    CNTFSFileProperties() = default;
    ~CNTFSFileProperties() override = default;

    [[nodiscard]] std::uint64_t GetRecordSector() const { return recordSector; }
    [[nodiscard]] const std::vector<std::uint64_t>* GetExtensionRecords() const {
        return extensionRecords.get();
    }
    void SetExtensionRecords(std::vector<std::uint64_t> sectors);
    void SetSize(std::int64_t value) { size = value; }
    void SetName(std::u16string_view text);
    // From a $FILE_NAME's characters as they lie in the record (UTF-16LE).
    void SetName(ntfs::Bytes nameBytes);
    [[nodiscard]] std::uint32_t GetCompressionUnitClusters() const { return compressionUnitClusters; }
    [[nodiscard]] std::uint32_t GetSectorsPerRecord() const { return sectorsPerRecord; }

    std::uint64_t recordSector = 0;
    std::unique_ptr<std::vector<std::uint64_t>> extensionRecords;
    std::uint32_t compressionUnitClusters = 0;
    std::uint32_t sectorsPerRecord = 2;
};

// Data held inside a file record: one extent, the record's absolute device sector, length 1.
class CResidentNTFSDataRunList : public IDataRunList {
public:
    CResidentNTFSDataRunList(std::uint64_t recordSector, std::int32_t offset) : offset(offset) {
        Append(static_cast<std::int64_t>(recordSector), 1);
    }
    [[nodiscard]] bool IsResident() const override { return true; }
    [[nodiscard]] std::int32_t GetResidentOffset() const override { return offset; }

private:
    std::int32_t offset;
};

// The clusters of the unnamed $DATA, all its pieces merged and ordered by VCN.
class CNoneResidentNTFSDataRunList : public IDataRunList {};

namespace ntfs {

// One attribute met by FindRecordAttribute: its bytes, its offset in its record and the
// absolute sector of that record.
struct RecordAttribute {
    Bytes bytes;
    std::size_t offset = 0;
    std::uint64_t sector = 0;
};

// A base record (fix-ups applied on a private copy) together with its extension records.
class RecordObject {
public:
    // None unless the record passes IsValidFileRecord.
    static std::optional<RecordObject> Make(Bytes record, std::uint64_t sector);
    // Adds an extension record when it is a valid record that names this base record
    // (baseNumber -1: any base). False when refused.
    bool AddExtension(Bytes record, std::uint64_t sector, std::int64_t baseNumber);
    // Reads and adds each extension record (sectorsPerRecord sectors at each sector).
    void LoadExtensions(IStorageDev* device, const std::vector<std::uint64_t>& sectors,
                        std::uint32_t sectorsPerRecord, std::int64_t baseNumber);

    // The n-th attribute of that type: the base record's first, then each extension's.
    [[nodiscard]] std::optional<RecordAttribute> FindRecordAttribute(std::uint32_t type,
                                                                     std::size_t n) const;
    // The n-th attribute of that type in the base record alone (FindAttribute(Base(), type, n)).
    [[nodiscard]] std::optional<AttributeRef> FindBaseAttribute(std::uint32_t type, std::size_t n = 0) const;
    [[nodiscard]] Bytes Base() const { return parts.front().bytes; }
    [[nodiscard]] std::uint64_t BaseSector() const { return parts.front().sector; }
    [[nodiscard]] std::size_t ExtensionCount() const { return parts.size() - 1; }

private:
    // Where the attributes of a record lie, found by one walk when the record is added: the
    // lookups of a record's names, times and data then need no walk of their own.
    struct Slot {
        std::uint32_t type = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;  // clipped to the record
    };
    static constexpr std::size_t kIndexedAttributes = 16;
    struct Part {
        std::vector<std::uint8_t> bytes;
        std::uint64_t sector = 0;
        std::array<Slot, kIndexedAttributes> slots{};
        std::uint8_t slotCount = 0;
        bool indexed = false;  // false: more attributes than slots, each lookup walks

        void Index();
        [[nodiscard]] std::optional<AttributeRef> Find(std::uint32_t type, std::size_t n) const;
        [[nodiscard]] std::size_t Count(std::uint32_t type) const;
    };
    std::vector<Part> parts;
};

// IsHiddenMetafile for the base record of a record object.
[[nodiscard]] bool IsHiddenMetafile(const RecordObject& record);

}  // namespace ntfs

struct NtfsPropertiesResult {
    std::unique_ptr<CNTFSFileProperties> properties;  // none: no usable $FILE_NAME
    std::uint64_t reportedParent = 0;                  // full reference of the chosen parent
    bool hasParent = false;
};

// Properties of the file whose records the object holds, found at recordSector.
[[nodiscard]] NtfsPropertiesResult MakeNtfsProperties(const ntfs::RecordObject& record,
                                                      std::uint64_t recordSector);
// A negative size becomes the clusters of the extents in bytes (non-resident lists only).
void CompleteSizeFromRuns(CNTFSFileProperties& properties, std::uint32_t sectorsPerCluster);
// A size beyond both the volume (volumeSectors of 512 bytes) and the clusters its extents span
// (sparse runs included) becomes the larger of the two: no file holds more than that.
void CapSizeToVolume(CNTFSFileProperties& properties, std::uint32_t sectorsPerCluster,
                     std::uint64_t volumeSectors);
// An invented folder (volume root, lost-files folder, group folder): attribute 0x0010.
[[nodiscard]] std::unique_ptr<CNTFSFileProperties> MakeNtfsFolderProperties(std::u16string_view name,
                                                                           std::uint8_t state);

// The resident data of a file node, read from its record; the number of bytes, or none.
[[nodiscard]] std::optional<std::size_t> ReadResidentData(const CFileNode* node, IStorageDev* device,
                                                          std::span<std::uint8_t> buffer);
// The encryption metadata stream of an encrypted file node; the number of bytes, or none.
[[nodiscard]] std::optional<std::size_t> ReadEfsStream(const CFileNode* node, IStorageDev* device,
                                                       std::span<std::uint8_t> buffer);
