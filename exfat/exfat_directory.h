// exFAT directory entries and the reading of one folder into its entry sets.
//
// An entry set is a file entry, then its secondary entries: a stream extension (size, first
// cluster, no-FAT-chain bit) and 15-character file-name entries. Every complete set, live or
// deleted, becomes a child node with its state. The root folder also holds the allocation bitmap,
// the up-case table and the volume label, which the mount keeps.
#pragma once

#include <cstdint>
#include <string>

#include "exfat/exfat_volume.h"

namespace exfat {

// Offsets inside one 32-byte directory entry.
namespace entry {
inline constexpr std::size_t kSize = 32;
inline constexpr std::size_t kType = 0;
// File entry.
inline constexpr std::size_t kSecondaryCount = 1;
inline constexpr std::size_t kFileAttributes = 4;
inline constexpr std::size_t kCreationTime = 8;
inline constexpr std::size_t kCreationDate = 10;
inline constexpr std::size_t kModificationTime = 12;
inline constexpr std::size_t kModificationDate = 14;
inline constexpr std::size_t kAccessTime = 16;
inline constexpr std::size_t kAccessDate = 18;
// Stream extension.
inline constexpr std::size_t kStreamFlags = 1;
inline constexpr std::size_t kValidDataLength = 8;
inline constexpr std::size_t kFirstCluster = 20;
inline constexpr std::size_t kDataLength = 24;
inline constexpr std::uint8_t kNoFatChain = 0x02;
// File name.
inline constexpr std::size_t kNameCharacters = 2;
inline constexpr std::size_t kCharactersPerNameEntry = 15;
// Allocation bitmap and up-case table: first cluster and length as in the stream extension.
// Volume label.
inline constexpr std::size_t kLabelCount = 1;
inline constexpr std::size_t kLabelCharacters = 2;

// Entry types; without the in-use bit 0x80 the entry is not in use (deleted).
inline constexpr std::uint8_t kInUse = 0x80;
inline constexpr std::uint8_t kSecondary = 0x40;  // the type's category bit
inline constexpr std::uint8_t kTypeFile = 0x85;
inline constexpr std::uint8_t kTypeStream = 0xC0;
inline constexpr std::uint8_t kTypeName = 0xC1;
inline constexpr std::uint8_t kTypeBitmap = 0x81;
inline constexpr std::uint8_t kTypeUpcase = 0x82;
inline constexpr std::uint8_t kTypeLabel = 0x83;
inline constexpr std::uint8_t kTypeUnused = 0x00;
}  // namespace entry

inline constexpr std::uint16_t kAttrFolder = 0x10;
inline constexpr std::size_t kMaxNameLength = 255;

// Feeds the 32-byte entries of one folder, in order, and appends each completed entry set to
// the folder as a child node. The state carries over cluster boundaries.
class DirectoryReader {
public:
    // subfolderCount (may be null) counts the folders appended.
    DirectoryReader(CExFATVolume& volume, ExFATNode* folder, std::uint32_t* subfolderCount);
    void Feed(Bytes entryBytes, std::uint32_t cluster, std::uint64_t offset);

private:
    void Reset() {
        started = false;
        dropSet = false;
    }
    void StartSet(Bytes e, std::uint8_t type, std::uint32_t cluster, std::uint64_t offset);
    void Stream(Bytes e);
    void Name(Bytes e);
    void CountSecondary();
    void RootEntry(Bytes e, std::uint8_t type);

    CExFATVolume& volume;
    ExFATNode* folder;
    std::uint32_t* subfolderCount;
    bool isRoot;
    ExFATNode pending;
    bool started = false;
    bool dropSet = false;
    bool nameEnded = false;
    std::uint32_t expected = 0;
    std::uint32_t seen = 0;
    bool upcaseSeen = false;
};

// The characters of a volume-label entry; none when its count is above 15.
[[nodiscard]] std::optional<std::u16string> LabelFromEntry(Bytes entry);

}  // namespace exfat

// Reads a folder's entries once (a second call does nothing) and appends every entry set, live
// and deleted, as a child; subfolderCount (may be null) is raised by the folders
// added. The walk follows the folder's chain (or its contiguous clusters) until its size;
// unreadable sectors read as unused entries. False when none of its clusters could be read.
bool ReadExFATDirectory(CExFATVolume& volume, ExFATNode* folder, std::uint32_t* subfolderCount);
