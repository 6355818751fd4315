/*
 * Parses the halyard-cli command line with CLI11 and hands the work to one of eight subcommands:
 * info, partitions, disks, drives, scan, recover, image and types. Run registers every subcommand
 * and its options, builds a shell-quoted copy of argv for recover, and refuses an unknown
 * subcommand word before CLI11 parses anything. After parsing it rejects source values that can
 * never name a source, then opens, checks and closes the --log file before starting the log and
 * dispatching. Only info is carried out in this file; the exit codes listed in kExitCodesHelp
 * match kExitOk, kExitFailure and kExitUsage as used below.
 */
#include "cli/commands.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <cinttypes>
#include <cstring>
#include <optional>
#include <cstdio>
#include <string>

#include "cli/drives_command.h"
#include "cli/filter_options.h"
#include "cli/output_files.h"
#include "cli/image_command.h"
#include "cli/partitions_command.h"
#include "cli/scan_command.h"
#include "cli/source.h"
#include "cli/types_command.h"
#include "model/file_node.h"
#include "storage/devices.h"
#include "volume/fs_probe.h"
#include "volume/volume_list.h"
#include "storage/partition_table.h"
#include "storage/read_guard.h"
#include "support/utf16.h"
#include "support/log.h"

namespace cli {

namespace {

// Shown as the help footer. The codes are returned as kExitOk, kExitFailure and kExitUsage.
constexpr const char* kExitCodesHelp =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the source cannot be opened or read, or some of the work failed\n"
    "  2  bad command-line input\n";

// Returns kExitFailure only when the source cannot be opened. A failed probe, partition listing,
// geometry query or disk query only changes or drops the lines printed, and the result stays
// kExitOk.
int Info(const std::string& sourcePath, const std::vector<std::string>& diskImages, bool imagesOnly) {
    std::string error;
    OpenedSource source = OpenSource(sourcePath, error, diskImages, imagesOnly);
    if (!source.device) {
        std::fprintf(stderr, "halyard-cli: %s\n", error.c_str());
        return kExitFailure;
    }
    const std::uint64_t sectors = source.device->GetSectorCount();
    // A drive entry (from drive:N) is checked first and is reported as a dynamic volume or a
    // drive. Otherwise the source is a whole disk, then a block device, and anything else is
    // reported as an image file.
    const char* kind = source.drive != nullptr ? (source.drive->kind == volume::kDriveDynamic ? "dynamic volume" : "drive")
                       : source.isWholeDisk     ? "disk"
                       : source.isBlockDevice ? "volume (block device)"
                                              : "image file";
    std::printf("Source:  %s\n", sourcePath.c_str());
    std::printf("Kind:    %s\n", kind);
    PrintImageContainer(source.device.get());
    std::printf("Sectors: %" PRIu64 " (512 bytes each)\n", sectors);
    std::printf("Bytes:   %" PRIu64 "\n", sectors * kSectorSize);
    FsProbeResult probe;
    // The file system at sector 0 is tried first. Only when none is recognised are the partitions
    // counted, so a partitioned disk shows its count instead of a file system name.
    if (ProbeFileSystem(source.device.get(), 0, probe)) {
        std::printf("File system at sector 0: %s", FsTypeName(probe.fsType));
        if (!probe.label.empty()) std::printf(", label \"%s\"", support::Utf16ToUtf8(probe.label).c_str());
        // A totalSectors of 0 is taken as not declared, and that part of the line is left out.
        if (probe.totalSectors != 0) std::printf(", %" PRIu64 " sectors declared", probe.totalSectors);
        std::printf("\n");
    } else {
        PartitionList partitions;
        // A count of 0 or below prints the same "none recognised" line.
        const int count = volume::ListVolumes(source.device.get(), partitions);
        if (count > 0) {
            std::printf("File system at sector 0: none; %d partitions (see 'partitions')\n", count);
        } else {
            std::printf("File system at sector 0: none recognised\n");
        }
    }
    if (source.isWholeDisk && source.device->GetDeviceType() == kDevPhysicalDisk) {
        // Unguarded reaches the device beneath the read guard, and the cast to CDiskDev rests on
        // the kDevPhysicalDisk check on the line above.
        auto* disk = static_cast<CDiskDev*>(storage::Unguarded(source.device.get()));
        // When no geometry comes back, the geometry line is left out.
        if (const auto g = disk->GetGeometry()) {
            std::printf("Geometry: %" PRIu64 " cylinders, %u heads, %u sectors/track, %u bytes/sector\n",
                        g->cylinders, g->tracksPerCylinder, g->sectorsPerTrack, g->bytesPerSector);
        }
        DiskInfo info;
        // The query takes the source path. When it fails, all five bus and identity lines are
        // skipped.
        if (QueryDiskInfo(sourcePath, info)) {
            std::printf("Bus:      %d %s\n", info.busType, info.busName.c_str());
            std::printf("Vendor:   %s\n", info.vendor.c_str());
            std::printf("Product:  %s\n", info.product.c_str());
            std::printf("Revision: %s\n", info.revision.c_str());
            std::printf("Serial:   %s\n", info.serial.c_str());
        }
    }
    return kExitOk;
}

// Returns a message for input that can never name a source, else nullopt. rfind(prefix, 0) == 0 is
// a starts-with test. The index must be one to five decimal digits: "disk:" and "disk:123456" are
// refused, and so is "drive:1a", while "disk:00012" passes.
std::optional<std::string> BadSourceInput(const std::string& source, const std::vector<std::string>& images) {
    for (const char* prefix : {"disk:", "drive:"}) {
        if (source.rfind(prefix, 0) != 0) continue;
        const std::string number = source.substr(std::strlen(prefix));
        if (number.empty() || number.size() >= 6 || number.find_first_not_of("0123456789") != std::string::npos) {
            // The second letter tells the prefixes apart: 'i' in "disk:", 'r' in "drive:".
            const bool disk = prefix[1] == 'i';
            return source + ": " + (disk ? "disk:N" : "drive:N") + " takes an index from the '" +
                   (disk ? "disks" : "drives") + "' list (0, 1, ...)";
        }
    }
    for (const std::string& image : images) {
        struct stat st {};
        // Only an existing folder is refused here. A path that stat cannot reach passes this check
        // and fails later, when the source is opened.
        if (::stat(image.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return "--disk " + image + ": is a folder, not a disk image file";
        }
    }
    return std::nullopt;
}

// Shared by scan and recover, so both take the same options. Run later reads them from scanArgs or
// from recoverArgs.scan.
void AddScanOptions(CLI::App& cmd, ScanArgs& args) {
    cmd.add_option("SOURCE", args.source, "volume, disk or image file, or disk:N / drive:N (see 'disks', 'drives')")->required();
    cmd.add_option("--disk", args.disks, "add a disk image to the disk list as a disk (repeatable)");
    cmd.add_flag("--images-only", args.imagesOnly, "the disk and drive lists hold only the --disk images (no system disk is opened)");
    cmd.add_option("--mode", args.mode,
                   "recovery mode: deleted (a volume's deleted files), media (pictures and multimedia "
                   "found by content on the whole source), full (lost volumes and every type found by "
                   "content), partition (lost partitions, ranked)")
        ->default_val("deleted");
    cmd.add_flag("--raw-only", args.rawOnly, "media and full: find files by content only");
    cmd.add_option("--pick", args.pick, "partition and full: build these found partitions (1,3,...; default: the suggested ones)");
    cmd.add_option("--fat-copy", args.fatCopy, "partition and full: read FAT copy 1 or 2 of found FAT volumes");
    cmd.add_flag("--mft-only", args.mftOnly, "partition and full: keep only records inside a located MFT");
    cmd.add_flag("--deep", args.deep, "deleted: scan the whole source and rebuild the volume from what is found");
    cmd.add_option("--types", args.types, "media and full: carve only these extensions (jpg,png,...)");
    // A value outside 1 to 64 is a CLI11 parse error, which Run turns into kExitUsage.
    cmd.add_option("--workers", args.workers,
                   "media, full and partition: threads that carve side by side (default: one per "
                   "processor thread; the finds are the same)")
        ->check(CLI::Range(1, 64));
    cmd.add_option("--offset", args.offset, "the volume starts at this sector of SOURCE");
    cmd.add_option("--partition", args.partition, "scan partition N of a whole disk (see 'partitions')");
    cmd.add_flag("--force", args.force,
                 "write outputs on the source's disk all the same; replace an existing --json file");
    cmd.add_flag("--include-live", args.includeLive, "list live files too, not only deleted ones");
    cmd.add_option("--save-session", args.saveSession,
                   "keep what the scan found in FILE, to reopen it later with --open-session");
    cmd.add_option("--open-session", args.openSession,
                   "reopen the scan kept in FILE instead of scanning (SOURCE must be the source it was made of)");
    cmd.add_option("--resume", args.resume,
                   "media, full and partition with --raw-only: take up the scan whose --save-session FILE was "
                   "interrupted, with the same options; FILE then holds the finished scan");
    AddFilterOptions(cmd, args.filter);
}

}  // namespace

int Run(int argc, char** argv) {
    CLI::App app{"halyard-cli: find and recover deleted files, read-only"};
    app.footer(kExitCodesHelp);
    app.set_version_flag("--version", std::string("halyard-cli ") + HALYARD_VERSION);
    // Exactly one subcommand must be given, so at most one of the parsed() checks below is true.
    app.require_subcommand(1);
    std::string logPath;
    app.add_option("--log", logPath, "write the log (progress facts and read failures) to FILE");

    std::vector<std::string> diskImages;
    // info, partitions, disks and drives all bind to these two variables. That is safe because
    // only one subcommand is parsed.
    bool imagesOnly = false;
    std::string infoSource;
    CLI::App* info = app.add_subcommand("info", "Show what a disk, partition or image is");
    info->add_option("SOURCE", infoSource, "block device or image file, or disk:N / drive:N")->required();
    info->add_flag("--images-only", imagesOnly, "the disk and drive lists hold only the --disk images (no system disk is opened)");
    info->add_option("--disk", diskImages, "add a disk image to the disk list as a disk (repeatable)");

    std::string partitionsSource;
    bool partitionsJson = false;
    CLI::App* partitions = app.add_subcommand("partitions", "List the partitions of a disk or disk image");
    partitions->add_option("SOURCE", partitionsSource, "disk or disk image, or disk:N")->required();
    partitions->add_flag("--json", partitionsJson, "print one JSON array of objects");
    partitions->add_flag("--images-only", imagesOnly, "the disk and drive lists hold only the --disk images (no system disk is opened)");
    partitions->add_option("--disk", diskImages, "add a disk image to the disk list as a disk (repeatable)");

    bool disksJson = false;
    CLI::App* disks = app.add_subcommand("disks", "List the disks (and the images given with --disk)");
    disks->add_flag("--json", disksJson, "print one JSON array of objects");
    disks->add_flag("--images-only", imagesOnly, "the disk and drive lists hold only the --disk images (no system disk is opened)");
    disks->add_option("--disk", diskImages, "add a disk image to the list as a disk (repeatable)");

    bool drivesJson = false;
    CLI::App* drives = app.add_subcommand(
        "drives", "List the drives: partitions, dynamic-disk volumes and floppies, with mount points");
    drives->add_flag("--json", drivesJson, "print one JSON array of objects");
    drives->add_flag("--images-only", imagesOnly, "the disk and drive lists hold only the --disk images (no system disk is opened)");
    drives->add_option("--disk", diskImages,
                       "add a disk image to the disk list as a disk (repeatable): dynamic volumes are "
                       "assembled from member images too");

    ScanArgs scanArgs;
    CLI::App* scan = app.add_subcommand("scan", "List the files found on a volume");
    AddScanOptions(*scan, scanArgs);
    // Only scan takes --json; recover writes its reports through --report and --report-csv
    // instead.
    scan->add_option("--json", scanArgs.json,
                     "also write one JSON object per found node per line to FILE ('-' for "
                     "standard output, then nothing else is printed)");

    RecoverArgs recoverArgs;
    CLI::App* recover = app.add_subcommand("recover", "Save the files found on a volume");
    AddScanOptions(*recover, recoverArgs.scan);
    recover->add_option("--out", recoverArgs.out, "destination folder (must exist, on another disk; relative to the working folder)")
        ->required();
    recover->add_flag("--name-from-content", recoverArgs.nameFromContent,
                      "save files found by content under the name their metadata holds (a photo's date "
                      "and camera, a song's artist and title, a PDF's title) where they hold one");
    recover->add_option(
        "--report", recoverArgs.report,
        "also write a DFXML report of the save to FILE: each file's saved path, size, runs on the "
        "source, SHA-256 and MD5 of the bytes written, times, state and outcome");
    recover->add_option("--report-csv", recoverArgs.reportCsv,
                        "also write the same report as CSV to FILE");
    // The words as a shell would take them back: quoted where they hold anything but plain
    // characters.
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        // A word counts as plain only if it is non-empty and uses just these characters. An empty
        // argument is therefore written as ''.
        const bool plain =
            !word.empty() &&
            word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789_./:=+-,@%") == std::string::npos;
        std::string quoted = "'";
        for (const char c : word)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        // The closing quote is added here. argv[0] starts the line without a leading space, and
        // the result goes to Recover in recoverArgs.
        recoverArgs.commandLine += (i == 0 ? "" : " ") + (plain ? word : quoted + "'");
    }

    ImageArgs imageArgs;
    CLI::App* image = app.add_subcommand("image", "Write a raw image of a source to a new file");
    image->add_option("SOURCE", imageArgs.source, "disk, partition or image file, or disk:N / drive:N")->required();
    image->add_option("--disk", imageArgs.disks, "add a disk image to the disk list as a disk (repeatable)");
    image->add_flag("--images-only", imageArgs.imagesOnly, "the disk and drive lists hold only the --disk images (no system disk is opened)");
    image->add_option("--out", imageArgs.out, "the new raw image file (never overwritten; resumed with --map)")->required();
    image->add_option("--map", imageArgs.map, "keep a mapfile of what was read (GNU ddrescue's format); with an existing MAP and FILE the copy resumes");
    image->add_flag("--force", imageArgs.force, "write even when FILE lies on the source's disk");

    CLI::App* types = app.add_subcommand("types", "List the file types of --type and those found by content");

    // The first word that is not an option (nor --log's value) names the subcommand.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // --log's value is skipped, so "--log info scan ..." does not take "info" as the
        // subcommand. "--log=FILE" starts with '-' and is skipped whole on the next check.
        if (word == "--log") {
            ++i;
            continue;
        }
        if (word.rfind("-", 0) == 0) continue;
        // The filter that accepts every subcommand returns all eight registered ones, in the order
        // they were added.
        const auto all = app.get_subcommands([](CLI::App*) { return true; });
        std::string names;
        bool known = false;
        for (const CLI::App* sub : all) {
            // check_name also matches any alias. Only the first word that is not an option is
            // tested, and the break hands the rest of the line to CLI11.
            known = known || sub->check_name(word);
            names += (names.empty() ? "" : ", ") + sub->get_name();
        }
        if (!known) {
            std::fprintf(stderr, "halyard-cli: unknown subcommand '%s'; the subcommands are: %s (see --help)\n",
                         word.c_str(), names.c_str());
            // Returns before parse, so CLI11's own message for an extra positional never appears
            // for this case.
            return kExitUsage;
        }
        break;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the parse error. It returns 0 for --help and
        // --version, and every other code becomes kExitUsage.
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    // A SOURCE or --disk value that can never name a source is bad input, refused before any
    // work: disk:N and drive:N take an index, and an image given with --disk is not a folder.
    {
        // For disks, drives and types none of the first four subcommands is parsed, so
        // partitionsSource is used. It is then empty, has no prefix and passes BadSourceInput.
        const std::string source = scan->parsed()      ? scanArgs.source
                                   : recover->parsed() ? recoverArgs.scan.source
                                   : image->parsed()   ? imageArgs.source
                                   : info->parsed()    ? infoSource
                                                       : partitionsSource;
        const std::vector<std::string>& images = scan->parsed()      ? scanArgs.disks
                                                 : recover->parsed() ? recoverArgs.scan.disks
                                                 : image->parsed()   ? imageArgs.disks
                                                                     : diskImages;
        if (const auto bad = BadSourceInput(source, images)) {
            std::fprintf(stderr, "halyard-cli: %s\n", bad->c_str());
            return kExitUsage;
        }
    }
    // Without --log the lines are dropped rather than left in the current folder. A log is
    // checked like every output before any work: never the source, never cut short.
    if (app.count("--log") > 0) {
        // Chosen exactly as in the check above, so the log is compared against the same source.
        const std::string source = scan->parsed()      ? scanArgs.source
                                   : recover->parsed() ? recoverArgs.scan.source
                                   : image->parsed()   ? imageArgs.source
                                   : info->parsed()    ? infoSource
                                                       : partitionsSource;
        // Only scan, recover and image have --force. For the other subcommands the log can never
        // be forced onto the source.
        const bool force = (scan->parsed() && scanArgs.force) || (recover->parsed() && recoverArgs.scan.force) ||
                           (image->parsed() && imageArgs.force);
        // disk:N and drive:N are checked as the devices they name, with their images given
        // with --disk.
        const std::vector<std::string>& images = scan->parsed()      ? scanArgs.disks
                                                 : recover->parsed() ? recoverArgs.scan.disks
                                                 : image->parsed()   ? imageArgs.disks
                                                                     : diskImages;
        const bool onlyImages = scan->parsed()      ? scanArgs.imagesOnly
                                : recover->parsed() ? recoverArgs.scan.imagesOnly
                                : image->parsed()   ? imageArgs.imagesOnly
                                                    : imagesOnly;
        OutputFile log;
        std::string error;
        // SourceFilesOf turns the source and its --disk images into the files the log must not be
        // written to. A refused or failed open stops the run with kExitUsage before any work
        // starts.
        if (!log.Open(logPath, SourceFilesOf(source, images, onlyImages), force, true, error)) {
            std::fprintf(stderr, "halyard-cli: --log: %s\n", error.c_str());
            return kExitUsage;
        }
        // This first line proves the file can be written. Close is checked, so a log that is cut
        // short also stops the run here.
        std::fprintf(log.Stream(), "halyard-cli %s\r\n", HALYARD_VERSION);
        if (!log.Close()) {
            std::fprintf(stderr, "halyard-cli: --log: %s cannot be written: %s\n", logPath.c_str(), log.Error().c_str());
            return kExitUsage;
        }
    }
    // Without --log, logging goes to /dev/null, so no file is left in the working folder. With
    // --log, the path is the one already checked above.
    InitLogA(logPath.empty() ? "/dev/null" : logPath.c_str(), 2, 0);
    // Dispatch follows the parsed subcommand. The final kExitUsage is reached only if none of them
    // reports being parsed.
    if (info->parsed()) return Info(infoSource, diskImages, imagesOnly);
    if (partitions->parsed()) return Partitions(partitionsSource, partitionsJson, diskImages, imagesOnly);
    if (disks->parsed()) return Disks(diskImages, imagesOnly, disksJson);
    if (drives->parsed()) return Drives(diskImages, imagesOnly, drivesJson);
    if (scan->parsed()) return Scan(scanArgs);
    if (types->parsed()) return Types();
    if (recover->parsed()) return Recover(recoverArgs);
    if (image->parsed()) return Image(imageArgs);
    return kExitUsage;
}

}  // namespace cli
