#include "cli/image_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/source.h"
#include "model/build_callback.h"
#include "recover/batch_progress.h"
#include "recover/destination.h"
#include "storage/image_copy.h"
#include "storage/image_open.h"

namespace cli {

namespace {

int Fail(const std::string& text) {
    std::fprintf(stderr, "halyard-cli: %s\n", text.c_str());
    return kExitFailure;
}

std::string ParentFolder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why FILE may not receive the image, or nothing when it may. The file is created later with
// O_EXCL, so a file appearing in between is refused too.
std::optional<std::string> RefuseOutput(const ImageArgs& args, const OpenedSource& source,
                                        std::uint64_t bytes) {
    struct stat out {};
    if (::lstat(args.out.c_str(), &out) == 0) {
        struct stat src {};
        if (::stat(args.source.c_str(), &src) == 0 && ::stat(args.out.c_str(), &out) == 0 &&
            out.st_dev == src.st_dev && out.st_ino == src.st_ino) {
            return args.out + ": is the source itself; nothing was written";
        }
        if (S_ISBLK(out.st_mode)) {
            return args.out + ": is a block device; image writes only to a new file";
        }
        return args.out + ": already exists; image never overwrites a file";
    }
    const std::string folder = ParentFolder(args.out);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        return folder + ": no such folder";
    }
    if (source.isBlockDevice && !args.force) {
        recover::CLinuxDestinationFacts facts;
        const std::string disk = facts.WholeDiskOfDevice(args.source);
        if (!disk.empty() && facts.WholeDiskOfPath(folder) == disk) {
            return args.out + ": lies on the source's disk (" + disk +
                   "); writing there may overwrite what is to be rescued (--force to allow)";
        }
    }
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) {
        return folder + ": cannot query free space: " + std::strerror(errno);
    }
    const std::uint64_t freeBytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;
    if (freeBytes < bytes) {
        return "not enough free space in " + folder + ": the image needs " +
               recover::FormatSize(bytes) + ", " + recover::FormatSize(freeBytes) + " are free";
    }
    return std::nullopt;
}

// "Imaging  42%  120 MB/s  remaining 00:01:02" on a terminal, at most twice a second.
class CopyLine {
public:
    CopyLine() : terminal(::isatty(STDERR_FILENO) == 1), startMs(TickCountMs()) {}
    bool operator()(std::uint64_t done, std::uint64_t total) {
        const std::uint64_t now = TickCountMs();
        if (terminal && (now - lastMs >= 500 || done == total)) {
            lastMs = now;
            const std::uint64_t doneBytes = done * kSectorSize;
            const double seconds = static_cast<double>(now - startMs) / 1000.0;
            const double speed = seconds > 0 ? static_cast<double>(doneBytes) / seconds : 0.0;
            std::fprintf(
                stderr, "\r\033[KImaging  %3u%%  %s/%s  %s/s  remaining %s",
                static_cast<unsigned>(total == 0 ? 100 : done * 100 / total),
                recover::FormatSize(doneBytes).c_str(),
                recover::FormatSize(total * kSectorSize).c_str(),
                recover::FormatSize(static_cast<std::uint64_t>(speed)).c_str(),
                recover::BatchRemainingText(now - startMs, doneBytes, total * kSectorSize).c_str());
            drawn = true;
        }
        return !InterruptFlag().load();
    }
    void Finish() {
        if (drawn) std::fprintf(stderr, "\r\033[K");
        drawn = false;
    }

private:
    bool terminal;
    bool drawn = false;
    std::uint64_t startMs;
    std::uint64_t lastMs = 0;
};

int RemovePartial(const std::string& path, const std::string& why) {
    if (::unlink(path.c_str()) == 0) {
        return Fail(why + "; removed the partial image " + path);
    }
    return Fail(why + "; could not remove the partial image " + path + ": " + std::strerror(errno));
}

} // namespace

int Image(const ImageArgs& args) {
    std::string error;
    OpenedSource source = OpenSource(args.source, error, args.disks, args.imagesOnly);
    if (!source.device) return Fail(error);
    const std::uint64_t bytes = source.device->GetSectorCount() * kSectorSize;
    if (const auto refusal = RefuseOutput(args, source, bytes)) return Fail(*refusal);

    InstallInterruptHandler(); // before the file exists, so that Ctrl-C always removes it
    const int fd =
        ::open(args.out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(args.out + ": cannot create: " + std::strerror(errno));
    CopyLine line;
    const storage::ImageCopyReport report = storage::CopyDeviceToFile(
        *source.device, fd,
        [&line](std::uint64_t done, std::uint64_t total) { return line(done, total); });
    line.Finish();
    if (!report.Complete()) {
        ::close(fd);
        return RemovePartial(args.out, report.cancelled ? "interrupted"
                                                        : "writing " + args.out +
                                                              " failed: " + report.writeError);
    }
    if (::fsync(fd) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        return RemovePartial(args.out, "flushing " + args.out + " failed: " + why);
    }
    if (::close(fd) != 0) {
        return RemovePartial(args.out, "closing " + args.out + " failed: " + std::strerror(errno));
    }
    std::printf("Wrote %" PRIu64 " bytes (%" PRIu64 " sectors) to %s\n", bytes,
                report.sectorsWritten, args.out.c_str());
    std::printf("SHA-256: %s\n", report.sha256.c_str());
    struct stat st {};
    if (!source.isBlockDevice && !storage::DescribeImage(source.device.get()) &&
        ::stat(args.source.c_str(), &st) == 0 && st.st_size % kSectorSize != 0) {
        std::printf("Note: the last %lld bytes of %s (less than a sector) are not in the image\n",
                    static_cast<long long>(st.st_size % kSectorSize), args.source.c_str());
    }
    if (report.unreadableSectors == 0) return kExitOk;
    std::printf("Unreadable: %" PRIu64 " sectors, written as zeros:\n", report.unreadableSectors);
    for (const storage::SectorRun& run : report.unreadableRuns) {
        std::printf("  sectors %" PRIu64 "..%" PRIu64 "\n", run.first, run.first + run.count - 1);
    }
    const std::string why = storage::ImageLastError(source.device.get());
    if (!why.empty()) std::printf("Last read error: %s\n", why.c_str());
    return kExitFailure;
}

void PrintImageContainer(IStorageDev* device) {
    const auto image = storage::DescribeImage(device);
    if (!image) return;
    std::printf("Container: %s, %u file%s\n", image->format.c_str(), image->segments,
                image->segments == 1 ? "" : "s");
    std::printf("Virtual size: %" PRIu64 " bytes\n", image->virtualBytes);
    for (const storage::ImageFact& fact : image->facts) {
        std::printf("%s: %s\n", fact.name.c_str(), fact.value.c_str());
    }
}

} // namespace cli
