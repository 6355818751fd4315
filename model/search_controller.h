// The file-system search controllers of a whole-device scan and the record of a found
// partition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/build_callback.h"
#include "model/file_node.h"
#include "storage/storage_dev.h"

// A partition reconstructed by a whole-device scan.
class CSearchedPartitionInfo {
public:
    virtual ~CSearchedPartitionInfo() = default;
    // 0 NTFS, 1 FAT, 3 base.
    [[nodiscard]] virtual std::int32_t GetKind() const { return 3; }
    // The volume label the scan read for it (FAT and exFAT); empty when none.
    [[nodiscard]] virtual std::u16string Label() const { return {}; }

    std::int32_t fsType = kFsUnknown;
    std::int32_t sectorsPerCluster = 0;
    std::uint64_t firstSector = 0;
    std::uint64_t startSector = 0;
    std::uint64_t filesMatched = 0;
    std::uint64_t foldersMatched = 0;
    std::uint64_t sectorCount = 0;
    std::int64_t structureScore = 1;
    double rank = 0.0;
    std::int32_t suggestion = 0;
};

// The running statistics of a whole-device scan that controllers add their findings to.
struct SearchStatistics {
    std::uint64_t bootSectors = 0;
    std::uint64_t fileRecords = 0;
    std::uint64_t directoryEntries = 0;
    std::uint64_t carvedFiles = 0;
};

class CRawResultSet;  // the carved finds of one scan

class IFileSystemSearchController {
public:
    virtual ~IFileSystemSearchController() = default;
    virtual void SetDevice(IStorageDev* device) = 0;  // not owned
    virtual void SetChunkSectors(std::uint32_t count) = 0;
    virtual void BeginSearch() = 0;
    virtual void EndSearch() {}
    virtual std::int32_t SearchChunk(std::uint64_t firstSector, std::uint64_t sectorCount,
                                     SearchStatistics& statistics) = 0;
    // Appends each found partition to list; ownership passes to the list.
    virtual void CollectResults(std::vector<std::unique_ptr<CSearchedPartitionInfo>>& list) = 0;
    virtual void SetRawResultSet(CRawResultSet* set) = 0;  // not owned
    // 0 NTFS, 1 FAT, 2 carving.
    [[nodiscard]] virtual std::int32_t GetKind() const = 0;
    // The volume root of one found partition, or none (cancelled, nothing found).
    virtual CFileSystemNode* BuildTree(CSearchedPartitionInfo* partition, IStorageDev* device,
                                       std::int32_t index, std::int32_t reserved1,
                                       std::int32_t reserved2, IDIRBuildCallback* progress) = 0;
    [[nodiscard]] virtual bool Supports(std::int32_t /*fsType*/) const { return false; }
};

// The ordered controllers of one recovery run; does not own them.
class IContainerofFileSystemSearchController {
public:
    virtual ~IContainerofFileSystemSearchController() = default;
    virtual void AddController(IFileSystemSearchController* controller) = 0;
};

// A plain ordered holder of controllers.
class CControllerList : public IContainerofFileSystemSearchController {
public:
    void AddController(IFileSystemSearchController* controller) override {
        controllers.push_back(controller);
    }
    [[nodiscard]] const std::vector<IFileSystemSearchController*>& Controllers() const {
        return controllers;
    }

private:
    std::vector<IFileSystemSearchController*> controllers;  // not owned
};

// The first controller in list order that supports the partition's type builds its tree;
// none when no controller does.
CFileSystemNode* OpenFoundPartition(const CControllerList& container,
                                    CSearchedPartitionInfo* partition, IStorageDev* device,
                                    std::int32_t index, IDIRBuildCallback* progress);
