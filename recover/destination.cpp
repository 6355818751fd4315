/*
 * Decides whether a folder may receive a batch save or a single recovered file, and builds the
 * texts shown after a save. CheckDestination first runs the form checks of ValidateDestination. It
 * then asks an IDestinationFacts about disk identity, file-system type and free space, and last
 * runs a write probe; the first failing check decides the verdict. CLinuxDestinationFacts answers
 * from stat, statfs, statvfs, sysfs and /proc/self/mountinfo, matching a path to its mount by the
 * longest mount-point prefix. CountTicked gathers the totals the checks compare against, and
 * FormatSize and SaveSummaryLines produce the summary.
 */
#include "recover/destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "recover/output_guard.h"
#include "support/log.h"
#include "support/string_table.h"

namespace recover {

namespace {

// Pairs a result code with its string-table number and the loaded text, so callers get all three
// at once.
DestinationVerdict Verdict(DestinationCode code, std::int32_t textId) {
    return {code, textId, LoadText(textId)};
}

// True when path equals dir or lies below it.
bool IsUnder(const std::string& path, const std::string& dir) {
    if (dir.empty() || path.empty()) return false;
    // A root mount point covers every absolute path.
    if (dir == "/") return true;
    // The '/' test keeps "/mnt/data2" from counting as under "/mnt/data".
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

// True for any component starting with '.', so ".", ".." and hidden folder names are all caught
// once the path ends in '/'.
bool HasDotFolder(const std::string& path) {
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (path[i] == '/' && path[i + 1] == '.') return true;
    }
    return false;
}

// The whole disk of device major:minor, walking sysfs up from a partition.
std::string WholeDiskOf(dev_t dev) {
    if (major(dev) == 0) return {};  // anonymous: memory, network or virtual file systems
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));
    std::error_code ec;
    // The sysfs link resolves to the device's directory; a partition's directory lies inside its
    // disk's, e.g. .../sda/sda1.
    const std::filesystem::path real = std::filesystem::canonical(link, ec);
    if (ec) return {};
    // Only partition directories hold a "partition" file, so the parent's name is the whole disk
    // ("sda"); otherwise the device is the disk itself.
    if (std::filesystem::exists(real / "partition", ec)) return real.parent_path().filename().string();
    return real.filename().string();
}

// Undoes the octal escapes of the mount table ("\040" for a space).
std::string Unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape needs a backslash and three more characters; anything else, or non-octal
        // digits, is copied literally.
        if (field[i] == '\\' && field.size() - i >= 4) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
                // Together with the loop's ++i this skips all four characters, so "\040" becomes
                // one space.
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

bool LiesOnSource(const std::string& path, const std::string& source, IDestinationFacts& facts) {
    const std::string pathDisk = facts.WholeDiskOfPath(path);
    const std::string sourceDisk = facts.WholeDiskOfDevice(source);
    // A block-device source: the same whole disk, or a resolved path under any of its mount
    // points. The second test still matches when pathDisk could not be found.
    if (!sourceDisk.empty()) {
        if (pathDisk == sourceDisk) return true;
        const std::string resolved = facts.Resolve(path);
        for (const std::string& point : facts.MountPointsOf(source)) {
            if (IsUnder(resolved, point)) return true;
        }
        return false;
    }
    // An image file: its partitions may be mounted through a loop device over it.
    if (pathDisk.empty()) return false;
    const std::string backing = facts.LoopBackingFile(pathDisk);
    return !backing.empty() && facts.SameFile(backing, source);
}

PathKind CLinuxDestinationFacts::Kind(const std::string& path) {
    struct stat st {};
    // Stat follows links; any failure, not only a missing name, counts as kMissing.
    if (::stat(path.c_str(), &st) != 0) return PathKind::kMissing;
    return S_ISDIR(st.st_mode) ? PathKind::kFolder : PathKind::kOther;
}

std::string CLinuxDestinationFacts::FileSystemName(const std::string& path) {
    // The mount whose point is the longest prefix of the resolved path.
    const std::string resolved = Resolve(path);
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string best;
    std::size_t bestLength = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parentId, devNumbers, root, point;
        // The first five fields are fixed; the optional fields after them vary in number, so the
        // type is found after the " - " separator.
        fields >> id >> parentId >> devNumbers >> root >> point;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        // The longest matching mount point wins; with >=, a later line for the same point replaces
        // an earlier one.
        if (IsUnder(resolved, point) && point.size() >= bestLength) {
            best = type;
            bestLength = point.size();
        }
    }
    return best;
}

std::string CLinuxDestinationFacts::LoopBackingFile(const std::string& disk) {
    // Only names starting with "loop" and holding no '/' are accepted, so the path stays one entry
    // under /sys/block.
    if (disk.rfind("loop", 0) != 0 || disk.find('/') != std::string::npos) return {};
    std::ifstream in("/sys/block/" + disk + "/loop/backing_file");
    std::string line;
    if (!std::getline(in, line)) return {};
    return line;
}

bool CLinuxDestinationFacts::SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    // Identity by device and inode, so two different names for one file still match.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool CLinuxDestinationFacts::ProbeWritable(const std::string& folder) {
    const std::string probe = folder + "/@q_d_r_1_2_3_4.try";
    // O_EXCL never opens or truncates an existing file of that name, and O_NOFOLLOW refuses a link
    // there.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // If the probe name already exists, the folder's write permission decides instead.
    if (fd < 0) return errno == EEXIST && ::access(folder.c_str(), W_OK) == 0;
    ::close(fd);
    // The probe counts as passed only if it is removed again.
    return ::unlink(probe.c_str()) == 0;
}

std::string CLinuxDestinationFacts::Resolve(const std::string& path) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    // Canonical needs the path to exist, so a missing path yields an empty string.
    return ec ? std::string() : real.string();
}

std::string CLinuxDestinationFacts::WholeDiskOfPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (major(st.st_dev) != 0) return WholeDiskOf(st.st_dev);
    // A file system in user space (ntfs-3g, exfat-fuse) has an anonymous device number; the
    // mount table names the block device it reads.
    const std::string resolved = Resolve(path);
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string bestSource;
    std::size_t bestLength = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parentId, devNumbers, root, point;
        if (!(fields >> id >> parentId >> devNumbers >> root >> point)) continue;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        if (!(tail >> type >> source)) continue;
        // Points are unescaped before comparing, because the resolved path holds real spaces.
        point = Unescape(point);
        if (IsUnder(resolved, point) && point.size() >= bestLength) {
            bestSource = Unescape(source);
            bestLength = point.size();
        }
    }
    struct stat device {};
    // Only a source that is a block-device node names a disk; network shares and memory file
    // systems fail here and give an empty string.
    if (bestSource.empty() || ::stat(bestSource.c_str(), &device) != 0 || !S_ISBLK(device.st_mode)) return {};
    return WholeDiskOf(device.st_rdev);
}

std::string CLinuxDestinationFacts::WholeDiskOfDevice(const std::string& devicePath) {
    struct stat st {};
    // An image file is not a block device and gives an empty string, which sends LiesOnSource to
    // its loop-device test.
    if (::stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    return WholeDiskOf(st.st_rdev);
}

std::vector<std::string> CLinuxDestinationFacts::MountPointsOf(const std::string& devicePath) {
    struct stat dev {};
    if (::stat(devicePath.c_str(), &dev) != 0 || !S_ISBLK(dev.st_mode)) return {};
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
        unsigned maj = 0, min = 0;
        // The first match is by the device numbers in the third field.
        bool same = std::sscanf(numbers.c_str(), "%u:%u", &maj, &min) == 2 &&
                    makedev(maj, min) == dev.st_rdev;
        const std::size_t dash = line.find(" - ");
        // When the numbers differ, as for a file system with an anonymous device number, the
        // source field's device node is compared instead.
        if (!same && dash != std::string::npos) {
            std::istringstream tail(line.substr(dash + 3));
            std::string type, source;
            struct stat src {};
            if (tail >> type >> source && ::stat(Unescape(source).c_str(), &src) == 0 &&
                S_ISBLK(src.st_mode) && src.st_rdev == dev.st_rdev) {
                same = true;
            }
        }
        if (same) points.push_back(Unescape(point));
    }
    return points;
}

std::optional<std::uint64_t> CLinuxDestinationFacts::FileSystemMagic(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
    // f_type is a signed word holding a 32-bit magic number.
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_type));
}

std::optional<std::uint64_t> CLinuxDestinationFacts::FreeBytes(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail counts the blocks left to unprivileged users, in units of f_frsize.
    const std::uint64_t blocks = vfs.f_bavail;
    const std::uint64_t size = vfs.f_frsize;
    // Saturates instead of wrapping when the product exceeds 64 bits.
    if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
    return blocks * size;
}

std::int32_t DestinationCodeText(std::int32_t code) {
    // Codes 4 and 8 share one text; every other code, 0 included, gets the unknown-error text.
    switch (code) {
    case 1: return 335;
    case 2: return 336;
    case 3: return 337;
    case 4: return kStrInvalidPath;
    case 5: return 339;
    case 6: return 340;
    case 7: return kStrDriveNotWritable;
    case 8: return kStrInvalidPath;
    case 9: return 343;
    case 10: return 344;
    case 11: return kStrPathTooLong;
    case 12: return 346;
    default: return kStrUnknownError;
    }
}

std::int32_t ValidateDestination(const std::string& input, IDestinationFacts& facts) {
    // Length is tested before emptiness, so an over-long input always reports 11.
    if (input.size() > 245) return 11;
    if (input.empty()) return 12;
    // A single character is rejected unless it is the root "/".
    if (input.size() < 2 && input != "/") return 4;
    std::string path = input;
    // The trailing slash lets HasDotFolder see the last component too, e.g. "/a/.b" becomes
    // "/a/.b/".
    if (path.back() != '/') path += '/';
    if (HasDotFolder(path)) return 4;
    if (path.front() != '/') return 8;
    for (std::size_t i = 2; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '*' || c == '?' || c == ':' || c == '"' || c == '<' || c == '>' || c == '|') return 10;
    }
    // The folder above the destination stands for the drive of a drive path.
    const std::string trimmed = path.size() > 1 ? path.substr(0, path.size() - 1) : path;
    const std::size_t slash = trimmed.rfind('/');
    const std::string parent = slash == 0 || slash == std::string::npos ? "/" : trimmed.substr(0, slash);
    if (facts.Kind(parent) != PathKind::kFolder) return 2;
    switch (facts.Kind(trimmed)) {
    case PathKind::kOther: return 4;
    case PathKind::kMissing: return 4;  // the destination must exist already
    case PathKind::kFolder: break;
    }
    return 0;
}

DestinationVerdict CheckDestination(const DestinationRequest& request, IDestinationFacts& facts) {
    const std::string& path = request.destination;
    if (const std::int32_t code = ValidateDestination(path, facts); code != 0) {
        return Verdict(static_cast<DestinationCode>(code), DestinationCodeText(code));
    }
    // Force skips only this test; the file-system checks and the probe still run.
    if (!request.force && LiesOnSource(path, request.source, facts)) {
        return Verdict(DestinationCode::kOnSourceDisk, kStrDestinationOnSource);
    }
    if (request.tickedEncryptedFiles > 0) {
        const std::string fs = facts.FileSystemName(path);
        // The "ntfs" prefix accepts "ntfs" and "ntfs3"; "fuseblk" or an unknown (empty) name
        // fails.
        if (fs.rfind("ntfs", 0) != 0) {
            return Verdict(DestinationCode::kEncryptedNeedsNtfs, kStrEncryptedNeedsNtfs);
        }
    }
    // A failed statfs gives nullopt, which differs from the FAT magic, so an unknown file system
    // does not block the save.
    if (request.largestTickedFile >= kFatFileLimit && facts.FileSystemMagic(path) == kMsdosSuperMagic) {
        return Verdict(DestinationCode::kFatFileTooLarge, kStrFatFileTooLarge);
    }
    // With nothing ticked, 0 < 0 is false, so a failed query still passes.
    if (facts.FreeBytes(path).value_or(0) < request.tickedBytes) {
        return Verdict(DestinationCode::kNotEnoughSpace, kStrNotEnoughSpace);
    }
    // The write probe creates and removes a file: only in a destination that passed every
    // other check, so that nothing is ever made on the source's volume (a new file there may
    // take the very record or clusters of a file about to be recovered).
    if (!facts.ProbeWritable(path)) {
        return Verdict(DestinationCode::kNotWritable, DestinationCodeText(static_cast<std::int32_t>(DestinationCode::kNotWritable)));
    }
    // The default verdict is kOk with text number 0 and an empty text.
    return {};
}

DestinationVerdict CheckSingleFileDestination(const std::string& filePath, std::uint64_t size, bool encrypted,
                                              IDestinationFacts& facts) {
    // Facts are asked of the parent folder, e.g. "/mnt/usb/a.jpg" gives "/mnt/usb".
    const std::string folder = std::filesystem::path(filePath).parent_path().string();
    if (size >= kFatFileLimit && facts.FileSystemMagic(folder) == kMsdosSuperMagic) {
        return Verdict(DestinationCode::kFatFileTooLarge, kStrFatFileTooLarge);
    }
    if (encrypted && facts.FileSystemName(folder).rfind("ntfs", 0) != 0) {
        return Verdict(DestinationCode::kEncryptedNeedsNtfs, kStrEncryptedNeedsNtfs);
    }
    const std::optional<std::uint64_t> free = facts.FreeBytes(folder);
    if (!free) LogA1("GetDiskFreeSpaceEx is failed.");
    // Free space equal to the size passes; a zero-byte file passes even when the query failed.
    if (size > free.value_or(0)) return Verdict(DestinationCode::kNotEnoughSpace, kStrNotEnoughSpace);
    return {};
}

TickedTotals CountTicked(CFileNode* top) {
    TickedTotals totals;
    if (top == nullptr) return totals;
    // Returning true descends: unchecked nodes prune their whole subtree, folders in any other
    // state are entered, and files count only when fully checked.
    VisitPreOrder(top, [&](CFileNode* node, int /*depth*/) {
        const IFileProperties* p = node->GetProperties();
        if (p == nullptr || p->GetCheckState() == kUnchecked) return false;
        if (p->IsFolder()) return true;
        if (p->GetCheckState() != kChecked) return false;
        // A negative (unknown) size counts as 0 bytes.
        const std::uint64_t size = p->GetSize() > 0 ? static_cast<std::uint64_t>(p->GetSize()) : 0;
        ++totals.files;
        // Saturating sum, so huge selections cap at UINT64_MAX instead of wrapping.
        totals.bytes = size > UINT64_MAX - totals.bytes ? UINT64_MAX : totals.bytes + size;
        totals.largestFile = std::max(totals.largestFile, size);
        if ((p->GetAttributes() & kAttrEncrypted) != 0) ++totals.encryptedFiles;
        return false;
    });
    return totals;
}

std::string FormatSize(std::uint64_t bytes, bool singleFileForm) {
    char text[64];
    const char* s = singleFileForm ? "s" : "";
    // Converted to double for display only.
    const double value = static_cast<double>(bytes);
    // Example: 1536 gives "1.50 KB", 1023 gives "1023 Byte", and in single-file form "1023 Bytes".
    if (bytes >= (std::uint64_t{1} << 30)) {
        std::snprintf(text, sizeof text, "%.2f GB%s", value / 1073741824.0, s);
    } else if (bytes >= (std::uint64_t{1} << 20)) {
        std::snprintf(text, sizeof text, "%.2f MB%s", value / 1048576.0, s);
    } else if (bytes >= 1024) {
        std::snprintf(text, sizeof text, "%.2f KB%s", value / 1024.0, s);
    } else {
        std::snprintf(text, sizeof text, "%llu Byte%s", static_cast<unsigned long long>(bytes), s);
    }
    return text;
}

std::vector<std::string> SaveSummaryLines(bool cancelled, std::int32_t filesDone,
                                          std::uint64_t bytesWritten, const std::string& folder) {
    std::vector<std::string> lines;
    lines.emplace_back(LoadText(cancelled ? kStrSaveCancelled : kStrSavingCompleted));
    char text[512];
    if (!cancelled) {
        // The loaded texts serve as printf formats; each line is cut to 511 characters.
        std::snprintf(text, sizeof text, LoadText(kStrFilesRecovered), filesDone);
        lines.emplace_back(text);
        std::snprintf(text, sizeof text, LoadText(kStrTotalRecoveredSize), FormatSize(bytesWritten).c_str());
        lines.emplace_back(text);
    }
    // A cancelled save gives just the heading and this folder line.
    lines.emplace_back(std::string(LoadText(kStrFilesSavedIn)) + folder);
    return lines;
}

}  // namespace recover
