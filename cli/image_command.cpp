/*
 * Makes a raw copy of a source in a file. Image opens the source and has RefuseOutputs check FILE
 * and MAP against the source, against each other and against free space. StartingMap then picks
 * the map to go on from, and only after that is FILE opened and handed to
 * storage::CopyDeviceToFile, with CopyLine as the progress and stop callback. A complete copy is
 * flushed, closed and reported with its SHA-256. An incomplete one either keeps FILE and MAP for
 * the next run (with --map) or has the partial FILE removed.
 */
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
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/source.h"
#include "model/build_callback.h"
#include "volume/recover_job.h"
#include "storage/image_copy.h"
#include "storage/image_open.h"

namespace cli {

namespace {

// Prints the message with the tool's prefix on standard error and hands back the exit code, so a
// caller can write `return Fail(...)`.
int Fail(const std::string& text, int code = kExitFailure) {
    std::fprintf(stderr, "halyard-cli: %s\n", text.c_str());
    return code;
}

// The folder part of a path: "." for a bare name, "/" for "/name", else everything before the last
// slash ("a/b/c.img" gives "a/b").
std::string ParentFolder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A reason to refuse, with the exit code to leave with.
struct Refusal {
    std::string text;
    int code = kExitUsage; // the user's input, unless the machine lacks something
};

// lstat tests the path itself, so a symlink whose target is missing still counts as existing.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Why an output path (FILE or MAP) may not be written, or nothing when it may: never the
// source itself (nor the image behind a loop device that is the source), a block device, a
// folder, a path in a missing folder, nor (without --force) on the source's disk.
std::optional<Refusal> RefusePath(const std::string& path, const std::vector<std::string>& sources,
                                  bool force, recover::IDestinationFacts& facts) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) {
        for (const std::string& source : sources) {
            // The source may be a partition or a loop device. Its whole disk is looked up, and
            // when that disk is a loop device the file behind it is compared too, so FILE can
            // never be the image the source is read from.
            const std::string disk = facts.WholeDiskOfDevice(source);
            const std::string backing = disk.empty() ? std::string() : facts.LoopBackingFile(disk);
            if (facts.SameFile(path, source) ||
                (!backing.empty() && facts.SameFile(path, backing))) {
                return Refusal{path + ": is the source itself; nothing was written"};
            }
        }
        if (S_ISBLK(st.st_mode))
            return Refusal{path + ": is a block device; image writes only to a file"};
        if (S_ISDIR(st.st_mode)) return Refusal{path + ": is a folder, not a file"};
    } else {
        // A path that does not exist yet needs an existing folder to be made in. A parent that is
        // missing or is not a folder refuses it.
        const std::string folder = ParentFolder(path);
        struct stat dir {};
        if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
            return Refusal{folder + ": no such folder"};
    }
    // --force skips only the same-disk check. The source, block-device, folder and missing-folder
    // refusals above still hold.
    if (force) return std::nullopt;
    for (const std::string& source : sources) {
        // A new file cannot be located on a disk yet, so its folder is tested instead.
        if (recover::LiesOnSource(exists ? path : ParentFolder(path), source, facts)) {
            return Refusal{
                path + ": lies on the source's disk (" + source +
                "); writing there may overwrite what is to be rescued (--force to allow)"};
        }
    }
    return std::nullopt;
}

// Whether two paths name one file, existing or not (the folder's links and dots resolved).
bool SamePath(const std::string& a, const std::string& b, recover::IDestinationFacts& facts) {
    // When both exist, SameFile decides. Otherwise the last path components are compared along
    // with the resolved parent folders, so "./x.img" and "x.img" match before either is created.
    if (Exists(a) && Exists(b)) return facts.SameFile(a, b);
    const auto name = [](const std::string& path) {
        const std::size_t slash = path.find_last_of('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    };
    return name(a) == name(b) && facts.Resolve(ParentFolder(a)) == facts.Resolve(ParentFolder(b));
}

// FILE and MAP against the source, each other and what exists: a new FILE, or (with --map) an
// existing FILE with its existing MAP; then the free space the rest of the image needs.
std::optional<Refusal> RefuseOutputs(const ImageArgs& args, const std::vector<std::string>& sources,
                                     std::uint64_t bytes) {
    recover::CLinuxDestinationFacts facts;
    if (auto refused = RefusePath(args.out, sources, args.force, facts)) return refused;
    // Existence is read only after RefusePath has passed, so the rules below see a path that is
    // not the source, a device or a folder.
    const bool outExists = Exists(args.out);
    // Without --map an existing FILE is refused outright, since nothing says which of its sectors
    // are good.
    if (args.map.empty()) {
        if (outExists)
            return Refusal{
                args.out +
                ": already exists; image never overwrites a file (--map resumes a copy)"};
    } else {
        if (auto refused = RefusePath(args.map, sources, args.force, facts)) return refused;
        const bool mapExists = Exists(args.map);
        // One file as both would mix map text into image data.
        if (SamePath(args.out, args.map, facts)) {
            return Refusal{args.map + ": the map and the image must be two files"};
        }
        // A resume needs both files, and a fresh copy needs neither. Each mismatch is refused
        // here, before anything is opened.
        if (outExists && !mapExists) {
            return Refusal{
                args.out + ": already exists and " + args.map +
                " does not; image never overwrites a file (a copy resumes only with its map)"};
        }
        if (!outExists && mapExists) {
            return Refusal{args.map + ": exists but " + args.out +
                           " does not; the map describes an image that is not there"};
        }
    }
    // `have` is what FILE already occupies on disk. st_blocks counts 512-byte units and leaves out
    // holes, so a sparse image is not credited with space it does not use. The figure is capped at
    // the source size.
    std::uint64_t have = 0;
    struct stat out {};
    if (outExists && ::stat(args.out.c_str(), &out) == 0) {
        if (!S_ISREG(out.st_mode))
            return Refusal{args.out + ": is not a regular file; a copy resumes only into one"};
        // A FILE larger than the source cannot be this source's image.
        if (static_cast<std::uint64_t>(out.st_size) > bytes) {
            return Refusal{args.out + ": holds " + std::to_string(out.st_size) +
                           " bytes, more than the source's " + std::to_string(bytes) +
                           "; it is not this source's image"};
        }
        have = std::min<std::uint64_t>(static_cast<std::uint64_t>(out.st_blocks) * 512, bytes);
    }
    const std::string folder = ParentFolder(args.out);
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) {
        // kExitFailure rather than kExitUsage: the machine, not the input, is at fault.
        return Refusal{folder + ": cannot query free space: " + std::strerror(errno), kExitFailure};
    }
    // Only what is still to be written must fit. For example, a 100 GB source with 40 GB already
    // allocated in FILE needs 60 GB available to unprivileged users (f_bavail times f_frsize).
    const std::uint64_t freeBytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;
    if (freeBytes < bytes - have) {
        return Refusal{"not enough free space in " + folder + ": the image needs " +
                           recover::FormatSize(bytes - have) + ", " +
                           recover::FormatSize(freeBytes) + " are free",
                       kExitFailure};
    }
    return std::nullopt;
}

// "Copying  42%  rescued 1.2 GB  bad 3  120 MB/s" on a terminal, at most twice a second.
class CopyLine {
public:
    // Progress is drawn only when standard error is a terminal; the stop answer is given either
    // way.
    CopyLine() : terminal(::isatty(STDERR_FILENO) == 1), startMs(TickCountMs()) {}
    // Called by the copy with its current map. Returning false asks the copy to stop, which
    // happens once Ctrl-C sets the interrupt flag. Since lastMs starts at 0, the first call draws
    // at once.
    bool operator()(const storage::CImageMap& map) {
        const std::uint64_t now = TickCountMs();
        if (terminal && now - lastMs >= 500) {
            lastMs = now;
            Draw(map, now);
        }
        return !InterruptFlag().load();
    }
    // Erases the progress line so later output starts clean. It does nothing when no line was ever
    // drawn.
    void Finish() {
        if (drawn) std::fprintf(stderr, "\r\033[K");
        drawn = false;
    }

private:
    // `done` is every sector no longer to be tried: rescued plus bad.
    void Draw(const storage::CImageMap& map, std::uint64_t now) {
        const std::uint64_t total = map.Sectors();
        const std::uint64_t rescued = map.Count(storage::mapstatus::kFinished);
        const std::uint64_t done = rescued + map.Count(storage::mapstatus::kBadSector);
        // The first draw records what was already done before this run, so a resumed copy's speed
        // counts only sectors read now.
        if (!started) {
            started = true;
            doneAtStart = done;
        }
        const char* what = map.phase == storage::mapphase::kTrimming   ? "Trimming"
                           : map.phase == storage::mapphase::kScraping ? "Scraping"
                           : map.pass <= 1                             ? "Copying"
                                                                       : "Copying skipped areas";
        const double seconds = static_cast<double>(now - startMs) / 1000.0;
        // The min keeps the unsigned difference from wrapping should `done` ever be below
        // doneAtStart.
        const std::uint64_t thisRun = (done - std::min(done, doneAtStart)) * kSectorSize;
        const double speed = seconds > 0 ? static_cast<double>(thisRun) / seconds : 0.0;
        // The percentage is done*100/total. For example, 300 of 1,200 sectors done shows 25%, and
        // an empty source shows 100%.
        std::fprintf(stderr, "\r\033[K%s  %3u%%  rescued %s of %s  bad sectors %llu  %s/s", what,
                     static_cast<unsigned>(total == 0 ? 100 : done * 100 / total),
                     recover::FormatSize(rescued * kSectorSize).c_str(),
                     recover::FormatSize(total * kSectorSize).c_str(),
                     static_cast<unsigned long long>(map.Count(storage::mapstatus::kBadSector)),
                     recover::FormatSize(static_cast<std::uint64_t>(speed)).c_str());
        drawn = true;
    }

    bool terminal;
    bool drawn = false;
    bool started = false;
    std::uint64_t doneAtStart = 0;
    std::uint64_t startMs;
    std::uint64_t lastMs = 0;
};

// Removes the unfinished FILE and reports why. The result is a failure exit code whether or not
// the unlink worked; unlink's errno is added when it did not.
int RemovePartial(const std::string& path, const std::string& why) {
    if (::unlink(path.c_str()) == 0) {
        return Fail(why + "; removed the partial image " + path);
    }
    return Fail(why + "; could not remove the partial image " + path + ": " + std::strerror(errno));
}

// The map to go on from: the one in MAP (it must cover exactly the source), or a new one.
std::optional<storage::CImageMap> StartingMap(const ImageArgs& args, std::uint64_t sectors,
                                              std::string& error) {
    // No --map, or a MAP not yet written: a fresh map over every sector, all still to try.
    if (args.map.empty() || !Exists(args.map)) return storage::CImageMap(sectors);
    auto parsed = storage::ReadImageMapFile(args.map, error);
    if (!parsed) return std::nullopt;
    // The map's recorded size must equal the source's exactly, or it belongs to another source.
    if (parsed->bytes != sectors * kSectorSize) {
        error = args.map + ": the map covers " + std::to_string(parsed->bytes) +
                " bytes, the source " + args.source + " has " +
                std::to_string(sectors * kSectorSize) + "; it is another source's map";
        return std::nullopt;
    }
    // A FILE cut short of what the map says was rescued into it is not the map's image.
    std::uint64_t rescuedEnd = 0;
    // Walks the finished blocks in order, so rescuedEnd ends as the end of the last one. For
    // example, finished blocks 0..99 and 500..509 give 510.
    for (auto block = parsed->map.NextWith(storage::mapstatus::kFinished, 0); block;
         block = parsed->map.NextWith(storage::mapstatus::kFinished, block->first + block->count)) {
        rescuedEnd = block->first + block->count;
    }
    struct stat out {};
    // When FILE cannot be stat'ed the check is skipped. RefuseOutputs has already required FILE to
    // exist alongside an existing MAP.
    if (::stat(args.out.c_str(), &out) == 0 &&
        static_cast<std::uint64_t>(out.st_size) < rescuedEnd * kSectorSize) {
        error = args.out + ": holds " + std::to_string(out.st_size) + " bytes, but " + args.map +
                " says the first " + std::to_string(rescuedEnd * kSectorSize) +
                " were rescued into it";
        return std::nullopt;
    }
    return std::move(parsed->map);
}

// Opens FILE: created new, or (resuming) the existing regular file, checked once opened to be
// neither a source nor anything but a regular file.
int OpenImageFile(const ImageArgs& args, const std::vector<std::string>& sources,
                  std::string& error) {
    // Matches RefuseOutputs: an existing FILE is opened only with --map.
    const bool resume = !args.map.empty() && Exists(args.out);
    // O_NOFOLLOW refuses a symlink as the last component. A new file takes O_CREAT|O_EXCL, so
    // anything that appeared at the path since the checks makes the open fail instead of being
    // cut. There is no O_TRUNC, so a resumed FILE keeps its data.
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (resume ? 0 : O_CREAT | O_EXCL);
    const int fd = ::open(args.out.c_str(), flags, 0644);
    if (fd < 0) {
        error = args.out + ": cannot " + (resume ? "open" : "create") + ": " + std::strerror(errno);
        return -1;
    }
    struct stat opened {};
    // fstat on the descriptor checks what was really opened, so a path swapped after the earlier
    // checks is still caught. Each source is compared by device and inode.
    bool refused = ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode);
    for (const std::string& name : sources) {
        struct stat source {};
        refused = refused || (::stat(name.c_str(), &source) == 0 &&
                              opened.st_dev == source.st_dev && opened.st_ino == source.st_ino);
    }
    if (refused) {
        ::close(fd);
        error = args.out + ": is not a new regular file apart from the source; nothing was written";
        return -1;
    }
    return fd;
}

// Runs are shown as inclusive sector ranges. When exactly kMaxListedRuns are listed, "..." marks
// that more may have been left off.
void PrintUnreadable(const storage::ImageCopyReport& report, IStorageDev* device) {
    std::printf("Unreadable: %" PRIu64 " sectors, written as zeros:\n", report.unreadableSectors);
    for (const storage::SectorRun& run : report.unreadableRuns) {
        std::printf("  sectors %" PRIu64 "..%" PRIu64 "\n", run.first, run.first + run.count - 1);
    }
    if (report.unreadableRuns.size() == storage::kMaxListedRuns) std::printf("  ...\n");
    const std::string why = storage::ImageLastError(device);
    if (!why.empty()) std::printf("Last read error: %s\n", why.c_str());
}

// A copy with a map that stopped before the end: FILE and MAP stay for the next run.
int StoppedWithMap(const ImageArgs& args, const storage::ImageCopyReport& report) {
    // These errors are printed but the summary still follows, and the result is always
    // kExitFailure.
    if (!report.writeError.empty()) Fail("writing " + args.out + " failed: " + report.writeError);
    if (!report.mapError.empty()) Fail("writing the map failed: " + report.mapError);
    // `left` counts sectors neither rescued nor found bad: what a resume would still try.
    const std::uint64_t left = report.sectors - report.rescuedSectors - report.unreadableSectors;
    std::printf("%s: the image %s is incomplete (%" PRIu64 " of %" PRIu64
                " sectors rescued, %" PRIu64 " bad, %" PRIu64 " still to try); no SHA-256\n",
                report.cancelled ? "Interrupted" : "Stopped", args.out.c_str(),
                report.rescuedSectors, report.sectors, report.unreadableSectors, left);
    // The resume hint is given only when the map was written, since otherwise it may not say what
    // is done.
    if (report.mapError.empty()) {
        std::printf("The map %s says what is done: run the same command again to resume\n",
                    args.map.c_str());
    }
    return kExitFailure;
}

// Flushes and closes FILE after a finished copy; an exit code when that failed.
std::optional<int> CloseImageFile(const ImageArgs& args, int fd) {
    // errno is saved right after fsync because close may change it. The message uses fsync's errno
    // for a failed flush and close's otherwise.
    const bool synced = ::fsync(fd) == 0;
    const std::string why = std::strerror(errno);
    const bool closed = ::close(fd) == 0;
    if (synced && closed) return std::nullopt;
    const std::string text = (synced ? "closing " : "flushing ") + args.out +
                             " failed: " + (synced ? std::string(std::strerror(errno)) : why);
    // Without a map the unflushed image is removed; with one it stays for a resume.
    return args.map.empty() ? RemovePartial(args.out, text) : Fail(text);
}

} // namespace

int Image(const ImageArgs& args) {
    std::string error;
    OpenedSource source = OpenSource(args.source, error, args.disks, args.imagesOnly);
    if (!source.device) return Fail(error);
    const std::uint64_t sectors = source.device->GetSectorCount();
    const std::uint64_t bytes = sectors * kSectorSize;
    // Every file and device the source reads, used to keep FILE and MAP off them.
    const std::vector<std::string> sources =
        SourceFilesOf(args.source, args.disks, args.imagesOnly);
    if (const auto refusal = RefuseOutputs(args, sources, bytes))
        return Fail(refusal->text, refusal->code);
    // The map is chosen before FILE is opened, so a mismatched map leaves nothing created.
    std::optional<storage::CImageMap> map = StartingMap(args, sectors, error);
    if (!map) return Fail(error, kExitUsage);

    InstallInterruptHandler(); // before the file exists, so that Ctrl-C always finds it
    const int fd = OpenImageFile(args, sources, error);
    if (fd < 0) return Fail(error);
    CopyLine line;
    storage::ImageCopyOptions options;
    options.mapPath = args.map;
    options.deviceName = source.path.empty() ? args.source : source.path;
    // disk:N reads through a window at 0 over the listed disk: the copy reads the disk itself,
    // so that its first pass reaches the disk's guard and skips past bad areas.
    IStorageDev* from = source.device.get();
    // This applies only to a listed disk that is not a drive and whose index is in range;
    // otherwise the copy reads source.device.
    if (source.inventory && source.drive == nullptr && source.diskIndex >= 0 &&
        static_cast<std::size_t>(source.diskIndex) < source.inventory->disks.size()) {
        from = source.inventory->disks[static_cast<std::size_t>(source.diskIndex)].device.get();
    }
    const storage::ImageCopyReport report = storage::CopyDeviceToFile(
        *from, fd, *map, [&line](const storage::CImageMap& m) { return line(m); }, options);
    line.Finish();
    if (!report.Complete()) {
        // The descriptor is closed before the report on both paths. Only without a map is FILE
        // removed.
        if (!args.map.empty()) {
            ::close(fd);
            return StoppedWithMap(args, report);
        }
        ::close(fd);
        return RemovePartial(args.out, report.cancelled ? "interrupted"
                                                        : "writing " + args.out +
                                                              " failed: " + report.writeError);
    }
    if (const auto failed = CloseImageFile(args, fd)) return *failed;
    std::printf("Wrote %" PRIu64 " bytes (%" PRIu64 " sectors) to %s\n", bytes, sectors,
                args.out.c_str());
    std::printf("SHA-256: %s\n", report.sha256.c_str());
    if (!args.map.empty()) {
        std::printf("Map: %s (%" PRIu64 " sectors rescued, %" PRIu64 " bad)\n", args.map.c_str(),
                    report.rescuedSectors, report.unreadableSectors);
    }
    struct stat st {};
    // Only a plain-file source that is not a recognised container can have a tail shorter than a
    // sector. The device counts whole sectors, so for example a file of ten sectors plus 100 bytes
    // leaves those 100 bytes out.
    if (!source.isBlockDevice && !storage::DescribeImage(source.device.get()) &&
        ::stat(args.source.c_str(), &st) == 0 && st.st_size % kSectorSize != 0) {
        std::printf("Note: the last %lld bytes of %s (less than a sector) are not in the image\n",
                    static_cast<long long>(st.st_size % kSectorSize), args.source.c_str());
    }
    // A copy with any unreadable sector is still written in full, zeros in place, but the run
    // exits as a failure.
    if (report.unreadableSectors == 0) return kExitOk;
    PrintUnreadable(report, source.device.get());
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
