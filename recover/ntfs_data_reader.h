// The two NTFS-specific reads the writer needs, as hooks set by whoever knows NTFS, so that
// the writer builds on the generic found-file model alone.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class CFileNode;
class IStorageDev;

namespace recover {

struct NtfsDataReader {
    // The resident data of node (at most 4096 bytes), read through device from its file
    // record with the fix-ups applied. False when it cannot be read.
    std::function<bool(IStorageDev& device, const CFileNode& node, std::vector<std::uint8_t>& data)>
        readResidentData;
    // The $EFS metadata of an encrypted node (at most 65536 bytes). False when absent.
    std::function<bool(IStorageDev& device, const CFileNode& node, std::vector<std::uint8_t>& metadata)>
        readEfsStream;
    // The compression unit of a compressed node in clusters; 0 when unknown. The writer
    // decodes units of 16 clusters only and refuses a file with another unit.
    std::function<std::uint32_t(const CFileNode& node)> compressionUnitClusters;
};

}  // namespace recover
