/*
 * Gives Linux access to block devices and the facts the kernel publishes about them. Fd owns one
 * descriptor and closes it when destroyed or reset. The open and read helpers retry when a call is
 * interrupted. The size, sector-size and geometry queries use ioctls, and a raw SCSI command reads
 * capacity. Disks, partitions, holders and identity come from sysfs text files, and any missing
 * file reads as empty. SysfsName maps an open descriptor back to its kernel name, and
 * QueryGeometry and IsWholeDisk build on it.
 */
#include "storage/platform_linux.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace storage::platform {

namespace fs = std::filesystem;

// Closes the current descriptor before taking the other's. The self-check stops it from closing
// the very descriptor it would then keep.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        Reset();
        fd = other.Release();
    }
    return *this;
}

Fd::~Fd() { Reset(); }

// Hands ownership to the caller; with fd set to -1, a later Reset or the destructor closes
// nothing.
int Fd::Release() {
    const int old = fd;
    fd = -1;
    return old;
}

void Fd::Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Retries only on EINTR. On any other failure the returned Fd holds -1, which Reset ignores.
// O_CLOEXEC keeps the descriptor out of programs started with exec.
Fd OpenReadOnly(const std::string& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

// pread may return fewer bytes than asked for, so the loop continues from where it stopped. A
// zero-length request succeeds without reading. An offset past INT64_MAX fails because off_t could
// not hold it.
bool ReadAt(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        if (at > static_cast<std::uint64_t>(INT64_MAX)) return false;
        const ssize_t got = ::pread(fd, out + done, length - done, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;  // end of device before the run was complete
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Regular files report st_size, and block devices ask the kernel for their byte length. Other file
// types, or a failed ioctl, give nullopt.
std::optional<std::uint64_t> LengthBytes(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        std::uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) return bytes;
    }
    return std::nullopt;
}

// A zero or negative size from the kernel is treated as unknown.
std::optional<std::uint32_t> LogicalSectorSize(int fd) {
    int size = 0;
    if (::ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(size);
}

namespace {

// Reads up to the first NUL, which is the whole file for sysfs text. A missing file and an empty
// file both give an empty string.
std::string ReadSysfsText(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::string text;
    std::getline(in, text, '\0');
    // Trim the trailing newline and the blanks that vendor fields are padded with.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

// A loop device counts only while a backing file is attached. For nvme names, an 'n' must appear
// from index 4 on, so "nvme0n1" passes and the controller "nvme0" does not.
bool IsDiskName(const fs::path& block, const std::string& name) {
    auto startsWith = [&](const char* p) { return name.rfind(p, 0) == 0; };
    if (startsWith("loop")) {
        return !ReadSysfsText(block / name / "loop" / "backing_file").empty();
    }
    if (startsWith("nvme")) return name.find('n', 4) != std::string::npos;
    return startsWith("sd") || startsWith("vd") || startsWith("xvd") || startsWith("mmcblk") ||
           startsWith("hd");
}

// Natural order: "sdb" before "sdaa", "loop2" before "loop10".
bool NaturalLess(const std::string& a, const std::string& b) {
    // Digit runs compare as numbers: the shorter run is smaller, and equal lengths compare as
    // text. So "loop2" sorts before "loop10" because the run "2" is one digit long and "10" is
    // two.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            const std::string na = a.substr(i, ei - i);
            const std::string nb = b.substr(j, ej - j);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // When every compared part is equal, the name with fewer characters left sorts first, so "sd"
    // comes before "sd1".
    return a.size() - i < b.size() - j;
}

// Names that match no prefix rank 7, after every known kind.
int KindRank(const std::string& name) {
    static const std::array<const char*, 7> order = {"sd", "hd", "nvme", "vd", "xvd", "mmcblk",
                                                     "loop"};
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (name.rfind(order[k], 0) == 0) return static_cast<int>(k);
    }
    return static_cast<int>(order.size());
}

}  // namespace

// Zero heads or sectors are rejected, so perCylinder is never zero. For example, 255 heads × 63
// sectors × 512 bytes is 8,225,280 bytes per cylinder, and a 1,000,204,886,016-byte disk gives
// 121,601 cylinders.
std::optional<Geometry> QueryGeometry(int fd) {
    hd_geometry geo{};
    if (::ioctl(fd, HDIO_GETGEO, &geo) != 0) return std::nullopt;
    if (geo.heads == 0 || geo.sectors == 0) return std::nullopt;
    const auto bytes = LengthBytes(fd);
    const auto sectorSize = LogicalSectorSize(fd);
    Geometry g;
    g.tracksPerCylinder = geo.heads;
    g.sectorsPerTrack = geo.sectors;
    g.bytesPerSector = sectorSize.value_or(512);
    // The 16-bit cylinder field of HDIO_GETGEO overflows on large disks; derive it from the
    // length when that is known.
    const std::uint64_t perCylinder =
        std::uint64_t{g.tracksPerCylinder} * g.sectorsPerTrack * g.bytesPerSector;
    g.cylinders = bytes ? *bytes / perCylinder : geo.cylinders;
    const std::string name = SysfsName(fd);
    if (!name.empty()) {
        const std::string removable = ReadSysfsText(fs::path("/sys/class/block") / name / "removable");
        // Any value other than "1" or "0", or a missing file, leaves mediaType at its default.
        if (removable == "1") g.mediaType = kMediaRemovable;
        if (removable == "0") g.mediaType = kMediaFixed;
    }
    return g;
}

// The reply's first four bytes hold the last block address, most significant byte first. For
// example, 00 00 03 FF means last block 1023, so 1024 is returned. A failed ioctl, a status other
// than OK, or a short transfer gives nullopt.
std::optional<std::uint64_t> ReadCapacity10(int fd) {
    std::array<unsigned char, 10> cdb{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::array<unsigned char, 8> data{};
    std::array<unsigned char, 32> sense{};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = static_cast<unsigned char>(cdb.size());
    io.cmdp = cdb.data();
    io.dxfer_len = static_cast<unsigned int>(data.size());
    io.dxferp = data.data();
    io.mx_sb_len = static_cast<unsigned char>(sense.size());
    io.sbp = sense.data();
    io.timeout = 4000;  // milliseconds
    if (::ioctl(fd, SG_IO, &io) != 0) return std::nullopt;
    if ((io.info & SG_INFO_OK_MASK) != SG_INFO_OK) return std::nullopt;
    if (io.resid != 0) return std::nullopt;
    const std::uint64_t lastLba = (std::uint64_t{data[0]} << 24) | (std::uint64_t{data[1]} << 16) |
                                  (std::uint64_t{data[2]} << 8) | data[3];
    return lastLba + 1;
}

// An unreadable directory leaves ec set and the loop empty, so the result is an empty list. Names
// sort by kind first and then in natural order.
std::vector<std::string> ListDiskNames(const std::string& sysfsRoot) {
    std::vector<std::string> names;
    std::error_code ec;
    const fs::path block = fs::path(sysfsRoot) / "block";
    for (const auto& entry : fs::directory_iterator(block, ec)) {
        const std::string name = entry.path().filename().string();
        if (IsDiskName(block, name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int ka = KindRank(a);
        const int kb = KindRank(b);
        if (ka != kb) return ka < kb;
        return NaturalLess(a, b);
    });
    return names;
}

std::vector<std::string> ListDiskPaths() {
    const std::vector<std::string> names = ListDiskNames("/sys");
    std::vector<std::string> paths;
    paths.reserve(names.size());
    // Assumes each device node in /dev carries the same name as its sysfs entry.
    for (const auto& n : names) paths.push_back("/dev/" + n);
    return paths;
}

// The /sys/dev/block/MAJ:MIN link resolves to the device's own sysfs directory, and the last part
// of that path is its kernel name. A descriptor that is not a block device gives an empty string.
std::string SysfsName(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    std::ostringstream dev;
    dev << "/sys/dev/block/" << major(st.st_rdev) << ':' << minor(st.st_rdev);
    std::error_code ec;
    const fs::path target = fs::canonical(dev.str(), ec);
    if (ec) return {};
    return target.filename().string();
}

// True only when the name has its own entry directly under /sys/block.
bool IsWholeDisk(int fd) {
    const std::string name = SysfsName(fd);
    if (name.empty()) return false;
    std::error_code ec;
    return fs::exists(fs::path("/sys/block") / name, ec);
}

// The checks run in a fixed order. Loop names come first, then a USB device path, whatever the
// name. An ATA path is tested before the "hd" and "sd" names. A disk that matches none keeps
// Identity's default busType.
std::optional<Identity> QueryIdentity(const std::string& sysfsName) {
    const fs::path block = fs::path("/sys/block") / sysfsName;
    std::error_code ec;
    if (sysfsName.empty() || !fs::exists(block, ec)) return std::nullopt;
    Identity id;
    const fs::path device = block / "device";
    const std::string devicePath = fs::canonical(device, ec).string();
    auto has = [&](const char* part) { return devicePath.find(part) != std::string::npos; };
    if (sysfsName.rfind("loop", 0) == 0) {
        id.busType = 15;
        id.product = ReadSysfsText(block / "loop" / "backing_file");
    } else if (has("/usb")) {
        id.busType = 7;
    } else if (sysfsName.rfind("nvme", 0) == 0) {
        id.busType = 17;
    } else if (sysfsName.rfind("mmcblk", 0) == 0) {
        id.busType = ReadSysfsText(device / "type") == "MMC" ? 13 : 12;
    } else if (sysfsName.rfind("vd", 0) == 0 || sysfsName.rfind("xvd", 0) == 0) {
        id.busType = 14;
    } else if (has("/ata")) {
        id.busType = 11;
    } else if (sysfsName.rfind("hd", 0) == 0) {
        id.busType = 3;
    } else if (sysfsName.rfind("sd", 0) == 0) {
        id.busType = 1;
    }
    if (id.vendor.empty()) id.vendor = ReadSysfsText(device / "vendor");
    const std::string model = ReadSysfsText(device / "model");
    // For a loop device, the backing-file path stays as the product unless the device also reports
    // a model.
    if (!model.empty()) id.product = model;
    // Each field falls back to a second sysfs file when the first is empty.
    id.revision = ReadSysfsText(device / "rev");
    if (id.revision.empty()) id.revision = ReadSysfsText(device / "firmware_rev");
    id.serial = ReadSysfsText(device / "serial");
    if (id.serial.empty()) id.serial = ReadSysfsText(block / "serial");
    return id;
}

namespace {

// Accepts only plain decimal digits, at most 20 of them. Before each multiply-and-add, the check
// rejects any value that would pass UINT64_MAX.
std::optional<std::uint64_t> ReadNumber(const fs::path& path) {
    const std::string text = ReadSysfsText(path);
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Undoes the octal escapes of a mount-table field ("\040" for a blank).
std::string Unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape is a backslash followed by exactly three octal digits. Any other backslash is
        // copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

std::vector<BlockPartition> ListPartitions(const std::string& sysfsRoot, const std::string& diskName) {
    std::vector<BlockPartition> out;
    // A name containing '/' returns an empty list, so diskName is always a single path component.
    if (diskName.empty() || diskName.find('/') != std::string::npos) return out;
    std::error_code ec;
    const fs::path disk = fs::path(sysfsRoot) / "block" / diskName;
    for (const auto& entry : fs::directory_iterator(disk, ec)) {
        const fs::path dir = entry.path();
        const auto number = ReadNumber(dir / "partition");
        const auto start = ReadNumber(dir / "start");
        const auto size = ReadNumber(dir / "size");
        // Entries that lack any of the three files are skipped, as are partition numbers above
        // UINT32_MAX.
        if (!number || !start || !size || *number > UINT32_MAX) continue;
        out.push_back({dir.filename().string(), static_cast<std::uint32_t>(*number), *start, *size});
    }
    // The directory order is not fixed, so the list is sorted by partition number.
    std::sort(out.begin(), out.end(), [](const BlockPartition& a, const BlockPartition& b) { return a.number < b.number; });
    return out;
}

bool IsRemovable(const std::string& sysfsRoot, const std::string& name) {
    return ReadSysfsText(fs::path(sysfsRoot) / "block" / name / "removable") == "1";
}

std::vector<std::string> HoldersOf(const std::string& sysfsRoot, const std::string& name) {
    std::vector<std::string> out;
    std::error_code ec;
    // A device with no holders directory gives an empty list.
    for (const auto& entry : fs::directory_iterator(fs::path(sysfsRoot) / "class" / "block" / name / "holders", ec)) {
        out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string DeviceMapperUuid(const std::string& sysfsRoot, const std::string& name) {
    return ReadSysfsText(fs::path(sysfsRoot) / "class" / "block" / name / "dm" / "uuid");
}

std::vector<MountEntry> ReadMountTable(const std::string& path) {
    std::vector<MountEntry> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string device;
        std::string mountPoint;
        std::string type;
        // Only the first three whitespace-separated fields are read, and lines with fewer are
        // skipped. A file that cannot be opened yields an empty list.
        if (!(fields >> device >> mountPoint >> type)) continue;
        out.push_back({Unescape(device), Unescape(mountPoint), Unescape(type)});
    }
    return out;
}

}  // namespace storage::platform
