#include "recover/destination.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/string_table.h"

namespace recover {

namespace {

DestinationVerdict Verdict(DestinationCode code, std::int32_t textId) {
    return {code, textId, LoadText(textId)};
}

// True when path equals dir or lies below it.
bool IsUnder(const std::string& path, const std::string& dir) {
    if (dir.empty() || path.empty()) return false;
    if (dir == "/") return true;
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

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
    const std::filesystem::path real = std::filesystem::canonical(link, ec);
    if (ec) return {};
    if (std::filesystem::exists(real / "partition", ec)) return real.parent_path().filename().string();
    return real.filename().string();
}

// Undoes the octal escapes of the mount table ("\040" for a space).
std::string Unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

PathKind CLinuxDestinationFacts::Kind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return PathKind::kMissing;
    return S_ISDIR(st.st_mode) ? PathKind::kFolder : PathKind::kOther;
}

std::string CLinuxDestinationFacts::Resolve(const std::string& path) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    return ec ? std::string() : real.string();
}

std::string CLinuxDestinationFacts::WholeDiskOfPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return WholeDiskOf(st.st_dev);
}

std::string CLinuxDestinationFacts::WholeDiskOfDevice(const std::string& devicePath) {
    struct stat st {};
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
        bool same = std::sscanf(numbers.c_str(), "%u:%u", &maj, &min) == 2 &&
                    makedev(maj, min) == dev.st_rdev;
        const std::size_t dash = line.find(" - ");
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
    const std::uint64_t blocks = vfs.f_bavail;
    const std::uint64_t size = vfs.f_frsize;
    if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
    return blocks * size;
}

DestinationVerdict CheckDestination(const DestinationRequest& request, IDestinationFacts& facts) {
    const std::string& path = request.destination;
    if (path.empty()) return Verdict(DestinationCode::kNoFolder, 346);
    if (path.size() >= PATH_MAX) return Verdict(DestinationCode::kPathTooLong, kStrPathTooLong);
    if (HasDotFolder(path) || facts.Kind(path) != PathKind::kFolder) {
        return Verdict(DestinationCode::kInvalidPath, kStrInvalidPath);
    }
    if (!request.force) {
        const std::string sourceDisk = facts.WholeDiskOfDevice(request.source);
        if (!sourceDisk.empty()) {
            bool shared = facts.WholeDiskOfPath(path) == sourceDisk;
            const std::string resolved = facts.Resolve(path);
            for (const std::string& point : facts.MountPointsOf(request.source)) {
                shared = shared || IsUnder(resolved, point);
            }
            if (shared) return Verdict(DestinationCode::kOnSourceDisk, kStrDestinationOnSource);
        }
    }
    if (request.largestTickedFile >= kFatFileLimit && facts.FileSystemMagic(path) == kMsdosSuperMagic) {
        return Verdict(DestinationCode::kFatFileTooLarge, kStrFatFileTooLarge);
    }
    if (facts.FreeBytes(path).value_or(0) < request.tickedBytes) {
        return Verdict(DestinationCode::kNotEnoughSpace, kStrNotEnoughSpace);
    }
    return {};
}

TickedTotals CountTicked(CFileNode* top) {
    TickedTotals totals;
    if (top == nullptr) return totals;
    VisitPreOrder(top, [&](CFileNode* node, int /*depth*/) {
        const IFileProperties* p = node->GetProperties();
        if (p == nullptr || p->GetCheckState() == kUnchecked) return false;
        if (p->IsFolder()) return true;
        if (p->GetCheckState() != kChecked) return false;
        const std::uint64_t size = p->GetSize() > 0 ? static_cast<std::uint64_t>(p->GetSize()) : 0;
        ++totals.files;
        totals.bytes += size;
        totals.largestFile = std::max(totals.largestFile, size);
        return false;
    });
    return totals;
}

std::string FormatSize(std::uint64_t bytes) {
    char text[64];
    // Converted to double for display only.
    const double value = static_cast<double>(bytes);
    if (bytes >= (std::uint64_t{1} << 30)) {
        std::snprintf(text, sizeof text, "%.2f GB", value / 1073741824.0);
    } else if (bytes >= (std::uint64_t{1} << 20)) {
        std::snprintf(text, sizeof text, "%.2f MB", value / 1048576.0);
    } else if (bytes >= 1024) {
        std::snprintf(text, sizeof text, "%.2f KB", value / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%llu Byte", static_cast<unsigned long long>(bytes));
    }
    return text;
}

std::vector<std::string> SaveSummaryLines(bool cancelled, std::int32_t filesDone,
                                          std::uint64_t bytesWritten, const std::string& folder) {
    std::vector<std::string> lines;
    lines.emplace_back(LoadText(cancelled ? kStrSaveCancelled : kStrSavingCompleted));
    char text[512];
    if (!cancelled) {
        std::snprintf(text, sizeof text, LoadText(kStrFilesRecovered), filesDone);
        lines.emplace_back(text);
        std::snprintf(text, sizeof text, LoadText(kStrTotalRecoveredSize), FormatSize(bytesWritten).c_str());
        lines.emplace_back(text);
    }
    lines.emplace_back(std::string(LoadText(kStrFilesSavedIn)) + folder);
    return lines;
}

}  // namespace recover
