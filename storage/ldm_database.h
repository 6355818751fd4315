// The database that a dynamic disk carries near its end: the private header (PRIVHEAD) and the
// 128-byte VBLK records of components, partitions, disks and volumes. Parsers over buffers;
// every count, length and offset in them is checked against the buffer it came from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/storage_dev.h"

namespace ldm {

using Bytes = std::span<const std::uint8_t>;

// Field offsets of the private header (all numbers big-endian).
namespace privhead {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kVersionMajor = 12;
inline constexpr std::size_t kVersionMinor = 14;
inline constexpr std::size_t kDiskGuid = 48;  // 64 bytes of NUL-terminated text
inline constexpr std::size_t kGroupName = 240;  // 32 bytes of text
inline constexpr std::size_t kLogicalDiskStart = 283;
inline constexpr std::size_t kLogicalDiskSize = 291;
inline constexpr std::size_t kConfigStart = 299;
inline constexpr std::size_t kConfigSize = 307;
inline constexpr std::size_t kTocCount = 315;
inline constexpr std::size_t kTocSize = 323;
inline constexpr std::size_t kConfigCount = 331;
inline constexpr std::size_t kLogCount = 335;
inline constexpr std::size_t kConfigBytes = 339;
inline constexpr std::size_t kLogSize = 347;
inline constexpr std::size_t kDiskSignature = 355;
}  // namespace privhead

// Field offsets of a VBLK block header.
namespace vblk {
inline constexpr std::size_t kBlockSize = 128;
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kSequence = 4;
inline constexpr std::size_t kGroup = 8;
inline constexpr std::size_t kRecordNumber = 12;
inline constexpr std::size_t kRecordCount = 14;
inline constexpr std::size_t kStatus = 16;
inline constexpr std::size_t kFlags = 18;
inline constexpr std::size_t kType = 19;
inline constexpr std::size_t kDataLength = 20;
inline constexpr std::size_t kData = 24;
inline constexpr std::size_t kContinuationData = 16;  // a continuation block's data
inline constexpr std::size_t kContinuationBytes = 112;
}  // namespace vblk

inline constexpr std::uint8_t kTypeComponent = 0x32;
inline constexpr std::uint8_t kTypePartition = 0x33;
inline constexpr std::uint8_t kTypeDiskText = 0x34;  // revision 3: the GUID as text
inline constexpr std::uint8_t kTypeDiskRaw = 0x44;   // revision 4: the GUID as 16 bytes
inline constexpr std::uint8_t kTypeVolume = 0x51;

struct PrivHead {
    std::uint16_t versionMajor = 0;
    std::uint16_t versionMinor = 0;
    std::string diskGuid;   // text, as stored
    std::string groupName;  // at most 32 characters
    std::uint64_t logicalDiskStart = 0;
    std::uint64_t logicalDiskSize = 0;
    std::uint64_t configStart = 0;
    std::uint64_t configSize = 0;
    std::uint64_t tocCount = 0;
    std::uint64_t tocSize = 0;
    std::uint32_t configCount = 0;
    std::uint32_t logCount = 0;
    std::uint64_t configBytes = 0;
    std::uint64_t logSize = 0;
    std::uint32_t diskSignature = 0;
};

// The private header in one sector; none without its magic.
std::optional<PrivHead> ParsePrivHead(Bytes sector);
// The private header of a disk: its last sector, then sector 6, then sector 2081.
std::optional<PrivHead> ReadPrivHead(IStorageDev* disk);

// One whole record (its 24-byte header and its data), joined from its blocks.
struct RawRecord {
    std::uint32_t group = 0;
    std::uint8_t flags = 0;
    std::uint8_t type = 0;
    std::vector<std::uint8_t> bytes;  // data length + 24 bytes
};

// The records of a database area: record starts in 128-byte steps, multi-block records
// completed from their continuation blocks; a record whose blocks are missing or do not match
// its count is dropped.
std::vector<RawRecord> CollectRecords(Bytes area);

enum ComponentLayout : std::uint8_t { kLayoutStripe = 1, kLayoutConcatenated = 2, kLayoutRaid5 = 3 };

struct ComponentRecord {
    std::uint64_t id = 0;
    std::string name;
    std::string state;
    std::uint8_t layout = 0;
    std::uint64_t childCount = 0;
    std::uint64_t parentId = 0;
    std::uint64_t stripeSize = 0;
    std::uint64_t columns = 0;
};

struct PartitionRecord {
    std::uint64_t id = 0;
    std::string name;
    std::uint64_t start = 0;  // relative to the logical disk start
    std::uint64_t volumeOffset = 0;
    std::uint64_t size = 0;
    std::uint64_t parentId = 0;
    std::uint64_t diskId = 0;
    std::int32_t columnIndex = 0;
};

struct DiskRecord {
    std::uint64_t id = 0;
    std::string name;
    std::string guidText;  // revision 4's raw GUID formatted as the private header's text
};

struct VolumeRecord {
    std::uint64_t id = 0;
    std::string name;
    std::string typeName;
    std::uint8_t volumeType = 0;  // 3 generic, 4 RAID-5
    std::uint8_t volumeNumber = 0;
    std::uint8_t flags = 0;
    std::uint64_t childCount = 0;
    std::uint64_t size = 0;
    std::uint8_t partitionType = 0;
    std::array<std::uint8_t, 16> guid{};
};

std::optional<ComponentRecord> DecodeComponent(const RawRecord& record);
std::optional<PartitionRecord> DecodePartition(const RawRecord& record);
std::optional<DiskRecord> DecodeDisk(const RawRecord& record);
std::optional<VolumeRecord> DecodeVolume(const RawRecord& record);

// "06495a85-fbfd-11e1-8cf9-52540061f5db": 16 GUID bytes as the private header writes them
// (the first three fields big-endian, as stored; lower-case hex).
std::string GuidBytesText(Bytes sixteen);

struct Database {
    PrivHead privHead;
    std::vector<ComponentRecord> components;
    std::vector<PartitionRecord> partitions;
    std::vector<DiskRecord> disks;
    std::vector<VolumeRecord> volumes;
};

// Sorts the records of an area by type and decodes them.
Database DecodeDatabase(const PrivHead& privHead, Bytes area);

// The database of a disk: its private header, then up to 2048 sectors from the database start.
std::optional<Database> ReadDatabase(IStorageDev* disk);

// True when sector 2, read as the first GPT entry, is named "LDM metadata partition", or one
// of the four MBR entries of sector 0 has type 0x42.
bool IsLdmDisk(IStorageDev* disk);

}  // namespace ldm
