// The checks made on a destination before a batch save, and the texts of its summary.
// Every fact about file systems comes through IDestinationFacts, so each branch can be
// exercised without root; CLinuxDestinationFacts asks the running system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/file_node.h"

namespace recover {

// Result codes; the first group keeps the destination-validation numbers of the save dialog.
enum class DestinationCode : std::int32_t {
    kOk = 0,
    kInvalidPath = 4,        // 338: missing, not a folder, or a name beginning with a dot
    kPathTooLong = 11,       // 345
    kNoFolder = 12,          // 346: empty
    kOnSourceDisk = 100,     // 328: same disk or inside the source's mount (unless forced)
    kFatFileTooLarge = 101,  // 256
    kNotEnoughSpace = 102,   // 257
};

struct DestinationVerdict {
    DestinationCode code = DestinationCode::kOk;
    std::int32_t textId = 0;  // string-table number, 0 for kOk
    std::string text;
    [[nodiscard]] bool Ok() const { return code == DestinationCode::kOk; }
};

enum class PathKind : std::int32_t { kMissing, kFolder, kOther };

class IDestinationFacts {
public:
    virtual ~IDestinationFacts() = default;
    // What path is (following links: the user may have chosen one).
    virtual PathKind Kind(const std::string& path) = 0;
    // The path with links and dots resolved; empty when it cannot be resolved.
    virtual std::string Resolve(const std::string& path) = 0;
    // Sysfs name of the whole disk holding the file system that path lies on ("sda"); empty
    // when there is none (a network or memory file system) or it is unknown.
    virtual std::string WholeDiskOfPath(const std::string& path) = 0;
    // Sysfs name of the whole disk a block device node belongs to; empty when path is not a
    // block device (an image file).
    virtual std::string WholeDiskOfDevice(const std::string& devicePath) = 0;
    // Where the block device is mounted (resolved paths), from the mount table.
    virtual std::vector<std::string> MountPointsOf(const std::string& devicePath) = 0;
    // File-system magic number of the file system holding path (statfs f_type).
    virtual std::optional<std::uint64_t> FileSystemMagic(const std::string& path) = 0;
    // Bytes an unprivileged writer may still use there; none when the query fails.
    virtual std::optional<std::uint64_t> FreeBytes(const std::string& path) = 0;

    IDestinationFacts() = default;
    IDestinationFacts(const IDestinationFacts&) = delete;
    IDestinationFacts& operator=(const IDestinationFacts&) = delete;
};

class CLinuxDestinationFacts : public IDestinationFacts {
public:
    PathKind Kind(const std::string& path) override;
    std::string Resolve(const std::string& path) override;
    std::string WholeDiskOfPath(const std::string& path) override;
    std::string WholeDiskOfDevice(const std::string& devicePath) override;
    std::vector<std::string> MountPointsOf(const std::string& devicePath) override;
    std::optional<std::uint64_t> FileSystemMagic(const std::string& path) override;
    std::optional<std::uint64_t> FreeBytes(const std::string& path) override;
};

inline constexpr std::uint64_t kMsdosSuperMagic = 0x4d44;  // FAT12/16/32 (msdos, vfat)
inline constexpr std::uint64_t kFatFileLimit = std::uint64_t{1} << 32;

// What is about to be saved.
struct DestinationRequest {
    std::string destination;
    std::string source;               // the block device or image file scanned
    bool force = false;               // allow a destination on the source disk
    std::uint64_t tickedBytes = 0;
    std::uint64_t largestTickedFile = 0;
};

// The checks in order: a folder that exists; not on the source disk nor inside the source's
// mount (unless forced); no file of 4 GiB or more for a FAT destination; enough free space
// (a failed query counts as none).
DestinationVerdict CheckDestination(const DestinationRequest& request, IDestinationFacts& facts);

// The ticked bytes and the largest ticked file below top (into ticked folders only).
struct TickedTotals {
    std::int32_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t largestFile = 0;
};
TickedTotals CountTicked(CFileNode* top);

// "%.2f GB", "%.2f MB", "%.2f KB" or "N Byte" with binary units.
std::string FormatSize(std::uint64_t bytes);

// The summary of a finished batch: the heading, then (unless cancelled) the files and size
// lines, then the folder line.
std::vector<std::string> SaveSummaryLines(bool cancelled, std::int32_t filesDone,
                                          std::uint64_t bytesWritten, const std::string& folder);

}  // namespace recover
