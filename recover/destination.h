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
    kNoDrive = 2,            // 336: the folder above the destination does not exist
    kInvalidPath = 4,        // 338: missing, not a folder, or a name beginning with a dot
    kNotWritable = 7,        // 341: read-only, or the write probe failed
    kNotAbsolute = 8,        // 338: not an absolute path
    kInvalidSymbol = 10,     // 344: one of * ? : " < > | in the path
    kPathTooLong = 11,       // 345
    kNoFolder = 12,          // 346: empty
    kOnSourceDisk = 100,     // 328: same disk or inside the source's mount (unless forced)
    kFatFileTooLarge = 101,  // 256
    kEncryptedNeedsNtfs = 103,  // 217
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
    // The type name of the file system holding path, as the mount table gives it ("ntfs3",
    // "vfat", "ext4", "fuseblk"); empty when unknown.
    virtual std::string FileSystemName(const std::string& /*path*/) { return {}; }
    // The backing file of a loop device ("loop3"), resolved; empty when disk is not a loop
    // device or has none.
    virtual std::string LoopBackingFile(const std::string& /*disk*/) { return {}; }
    // Whether two paths name the same file (same device and inode, links followed).
    virtual bool SameFile(const std::string& a, const std::string& b) {
        const std::string ra = Resolve(a);
        return !ra.empty() && ra == Resolve(b);
    }
    // Whether a new file can be created in the folder: a probe file "@q_d_r_1_2_3_4.try" is
    // created and removed again. Only asked for folders that exist.
    virtual bool ProbeWritable(const std::string& /*folder*/) { return true; }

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
    std::string FileSystemName(const std::string& path) override;
    std::string LoopBackingFile(const std::string& disk) override;
    bool SameFile(const std::string& a, const std::string& b) override;
    bool ProbeWritable(const std::string& folder) override;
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
    std::int32_t tickedEncryptedFiles = 0;
};

// The form checks of a destination path, before anything is asked of its file system:
// 0 when it passes, else one of the codes above (11 too long, 12 empty, 4 too short or a
// folder name beginning with a dot, 8 not absolute, 10 an invalid symbol, 2 the folder above
// it does not exist, 4 not a folder). Nothing is created: whether the folder takes a new file
// is the last of CheckDestination's checks.
std::int32_t ValidateDestination(const std::string& path, IDestinationFacts& facts);
// The text of a ValidateDestination code (347 "Unknown error!" for unknown codes).
std::int32_t DestinationCodeText(std::int32_t code);

// The checks in order: ValidateDestination; not on the source disk, inside the source's
// mount, or on a loop device over the source image (unless forced); encrypted files only to an
// NTFS destination; no file of 4 GiB or more for a FAT destination; enough free space (a
// failed query counts as none); and last, on a destination that passed all of them, the
// write probe (7 when no file can be made there).
DestinationVerdict CheckDestination(const DestinationRequest& request, IDestinationFacts& facts);

// The checks of a single file saved from the file list, after the user chose its path (and
// agreed to a path on the source): a file of 4 GiB or more to a FAT volume (256), an
// encrypted file to anything but NTFS (217), a file larger than the free space (257; a failed
// query is logged and counts as none). The facts are asked of the folder the file goes to.
DestinationVerdict CheckSingleFileDestination(const std::string& filePath, std::uint64_t size, bool encrypted,
                                              IDestinationFacts& facts);

// The ticked bytes and the largest ticked file below top (into ticked folders only).
struct TickedTotals {
    std::int32_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t largestFile = 0;
    std::int32_t encryptedFiles = 0;
};
TickedTotals CountTicked(CFileNode* top);

// "%.2f GB", "%.2f MB", "%.2f KB" or "N Byte" with binary units; the single-file form says
// "GBs", "MBs", "KBs" and "Bytes".
std::string FormatSize(std::uint64_t bytes, bool singleFileForm = false);

// The summary of a finished batch: the heading, then (unless cancelled) the files and size
// lines, then the folder line.
std::vector<std::string> SaveSummaryLines(bool cancelled, std::int32_t filesDone,
                                          std::uint64_t bytesWritten, const std::string& folder);

}  // namespace recover
