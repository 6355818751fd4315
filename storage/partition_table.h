// The partitions a disk's MBR (with its chain of extended boot records) or GPT describes: the
// entries of the table only. What file system each holds, its size as that file system
// declares it, and the one file system of a disk without a table are the volume layer's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/devices.h"
#include "storage/fs_type.h"

struct PartitionEntry {
    std::uint64_t firstSector = 0;
    std::uint64_t sectorCount = 0;
    std::u16string label;  // at most 99 characters
    char driveLetter = 0;
    std::int32_t fsType = kFsUnknown;  // set by the volume layer
    std::u16string volumePath;
    std::unique_ptr<CPartitionDevice> device;  // a window onto the disk
    std::string typeName;  // the table's name for a GPT type, or "MBR 0xNN"
};

using PartitionList = std::vector<PartitionEntry>;

// A known GPT partition type.
struct GptType {
    const char* guid;
    const char* name;
};
// The 52 known types, searched in order; none for other GUIDs.
const GptType* FindGptType(const std::string& guidText);
// Upper-case text of a 16-byte on-disk GUID ("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7").
std::string GuidText(const std::uint8_t* bytes);

class CPartitionTableAnalyze {
public:
    // Fills list with the table's entries (each clipped to the disk) and returns its size; 0 for
    // a dynamic disk or a disk without a table.
    static int ReadPartitionTable(IStorageDev* disk, PartitionList& list);
    static bool IsDynamicDisk(IStorageDev* disk);
    static bool IsGptDisk(IStorageDev* disk);
    static bool ReadGpt(IStorageDev* disk, PartitionList& list);
    static bool ReadMbr(IStorageDev* disk, PartitionList& list);
    static bool ReadEbrChain(IStorageDev* disk, std::uint64_t extendedStart,
                             std::uint64_t extendedEnd, std::uint64_t ebrSector, PartitionList& list);
    static bool AddPartition(IStorageDev* disk, std::uint64_t firstSector, std::uint64_t sectorCount,
                             const std::string& typeName, PartitionList& list);
};
