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
};

}  // namespace recover
