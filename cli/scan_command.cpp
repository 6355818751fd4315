#include "cli/scan_command.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include "cli/commands.h"
#include "cli/fullscan_command.h"
#include "cli/progress.h"
#include "cli/source.h"
#include "cli/tree_output.h"
#include "model/file_node.h"
#include "exfat/exfat_scan.h"
#include "fat/fat_scan.h"
#include "ntfs/ntfs_scan.h"
#include "ntfs/ntfs_structures.h"
#include "storage/partition_table.h"
#include "support/file_filter.h"
#include "support/utf16.h"
#include "support/string_table.h"

namespace cli {

namespace {

void Error(const std::string& text) { std::fprintf(stderr, "halyard-cli: %s\n", text.c_str()); }

bool MftCanBeLocated(IStorageDev& device, std::uint64_t offset, const std::vector<std::uint8_t>& bootSector) {
    const auto boot = ntfs::ReadBootSector(bootSector);
    if (!boot) return false;
    ntfs::NtfsVolume v;
    v.device = &device;
    v.firstSector = offset;
    v.sectorsPerCluster = boot->sectorsPerCluster;
    v.sectorsPerRecord = std::max<std::uint32_t>(boot->recordBytes / kSectorSize, 1);
    v.sectorCount = device.GetSectorCount() - offset;
    return ntfs::LocateMft(v, boot->mftCluster, boot->mirrorCluster).has_value();
}

void ListPartitionsTo(std::FILE* out, const PartitionList& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::fprintf(out, "  %zu: start %llu, %llu sectors, %s %s\n", i,
                     static_cast<unsigned long long>(list[i].firstSector),
                     static_cast<unsigned long long>(list[i].sectorCount), FsTypeName(list[i].fsType),
                     support::Utf16ToUtf8(list[i].label).c_str());
    }
}

// The first sector of the volume to scan: --partition, else --offset.
std::optional<std::uint64_t> VolumeStart(const ScanArgs& args, IStorageDev& device, int& exitCode) {
    if (!args.partition) return args.offset;
    PartitionList list;
    CPartitionTableAnalyze::ReadPartitionTable(&device, list);
    if (*args.partition >= list.size()) {
        Error("no partition " + std::to_string(*args.partition) + " on " + args.source +
              (list.empty() ? " (it has no partitions)" : "; its partitions are:"));
        ListPartitionsTo(stderr, list);
        exitCode = kExitUsage;
        return std::nullopt;
    }
    return list[*args.partition].firstSector;
}

// The file system whose first sector is at offset; kFsUnknown when none is known.
std::int32_t DetectFileSystem(IStorageDev& device, std::uint64_t offset, const std::vector<std::uint8_t>& boot) {
    std::int32_t fsType = kFsUnknown;
    FsProbeResult exfat;
    if (ntfs::IsNTFSBootSector(boot)) return kFsNtfs;
    if (IsFatVolume(&device, offset, &fsType)) return fsType;
    if (ProbeExFat(&device, offset, exfat)) return kFsExFat;
    return kFsUnknown;
}

// "The file system cannot be recognized.", and on a partitioned disk scanned at sector 0 the
// partitions to choose from. Returns the exit code.
int ReportUnrecognised(const ScanArgs& args, IStorageDev& device, std::uint64_t offset) {
    Error(LoadText(kStrUnrecognisedFs));
    if (args.partition || offset != 0) return kExitFailure;
    PartitionList list;
    CPartitionTableAnalyze::ReadPartitionTable(&device, list);
    if (list.empty()) return kExitFailure;
    std::fprintf(stderr, "%s holds partitions; choose one with --partition N:\n", args.source.c_str());
    ListPartitionsTo(stderr, list);
    return kExitUsage;
}

// Runs the engine of fsType with a progress line on the terminal; Ctrl-C cancels.
CFileSystemNode* RunEngine(std::int32_t fsType, IStorageDev& device, std::uint64_t offset) {
    InstallInterruptHandler();
    TerminalProgress progress;
    CFileSystemNode* root = nullptr;
    if (fsType == kFsNtfs) {
        root = ScanNtfsVolume(&device, offset, &progress);
    } else if (fsType == kFsExFat) {
        root = ScanExFatVolume(&device, offset, &progress);
    } else {
        root = ScanFatVolume(&device, offset, &progress);
    }
    progress.Finish();
    return root;
}

// Reads the volume's first sector and runs the engine of its file system.
BuiltTree BuildTree(const ScanArgs& args, IStorageDev& device) {
    auto fail = [](int code, const std::string& text) {
        if (!text.empty()) Error(text);
        BuiltTree failed;
        failed.exitCode = code;
        return failed;
    };
    if (args.mode != "deleted") return fail(kExitUsage, "unknown mode '" + args.mode + "' (available: deleted, media, full)");
    if (args.partition && args.offset != 0) return fail(kExitUsage, "--partition and --offset cannot be used together");
    int code = kExitOk;
    const std::optional<std::uint64_t> start = VolumeStart(args, device, code);
    if (!start) return fail(code, "");
    const std::uint64_t offset = *start;
    if (offset >= device.GetSectorCount()) {
        return fail(kExitUsage, "--offset " + std::to_string(offset) + " lies beyond the end of the source (" +
                                    std::to_string(device.GetSectorCount()) + " sectors)");
    }
    std::vector<std::uint8_t> boot(kSectorSize);
    if (!device.ReadSectors(boot.data(), offset, 1)) {
        return fail(kExitFailure, "cannot read the volume's first sector " + std::to_string(offset));
    }
    const std::int32_t fsType = DetectFileSystem(device, offset, boot);
    if (fsType == kFsUnknown) return fail(ReportUnrecognised(args, device, offset), "");

    CFileSystemNode* root = RunEngine(fsType, device, offset);
    if (InterruptFlag().load()) {
        if (root != nullptr) FreeTree(root, true);
        return fail(kExitFailure, "cancelled");
    }
    if (root == nullptr) {
        if (fsType != kFsNtfs) return fail(kExitFailure, std::string("the ") + FsTypeName(fsType) + " volume could not be read");
        if (!MftCanBeLocated(device, offset, boot)) {
            return fail(kExitFailure, "the volume could not be read (no master file table found)");
        }
        // Nothing found on a volume whose table can be read is an empty result, not an error.
        root = new CFileSystemNode(new CMyFileProperties(u"1 NTFS", kAttrDirectory));
        root->SetFileSystemType(kFsNtfs);
        root->SetVolumeLocation(offset, boot[0x0D]);
    }
    BuiltTree built;
    if (args.includeLive || args.filter.WantsLive()) {
        built.tree.reset(root);
    } else {
        built.tree.reset(FilterTreeCopy(root, CFileStateFilter(kDeletedStateMask)));
    }
    return built;
}

}  // namespace

BuiltTree OpenAndBuild(const ScanArgs& args) {
    std::string error;
    FileFilter filter;
    if (args.filter.Any() && !filter.Build(args.filter, error)) {
        Error(error);
        BuiltTree bad;
        bad.exitCode = kExitUsage;
        return bad;
    }
    OpenedSource source = OpenSource(args.source, error);
    if (!source.device) {
        Error(error);
        BuiltTree failed;
        failed.exitCode = kExitFailure;
        return failed;
    }
    BuiltTree built = IsWholeDeviceMode(args.mode) ? BuildWholeDeviceTree(args, *source.device)
                                                   : BuildTree(args, *source.device);
    built.source = std::move(source);
    if (built.tree && args.filter.Any()) {
        built.filtered = true;
        built.matches = filter.TickMatches(static_cast<CFileSystemNode*>(built.tree.get()));
    }
    return built;
}

int Scan(const ScanArgs& args) {
    BuiltTree built = OpenAndBuild(args);
    if (!built.tree) return built.exitCode;
    if (built.tree->GetFirstChild() == nullptr) {
        std::printf("%s\n", LoadText(kStrNoFilesFound));
        return kExitOk;
    }
    if (built.filtered && built.matches == 0) {
        std::printf("%s\n", LoadText(kStrNoMatchingFiles));
        return kExitOk;
    }
    if (!args.json.empty()) {
        std::FILE* out = args.json == "-" ? stdout : std::fopen(args.json.c_str(), "w");
        if (out == nullptr) {
            Error("cannot write " + args.json);
            return kExitFailure;
        }
        WriteJsonLines(out, built.tree.get(), built.filtered);
        if (out != stdout) std::fclose(out);
        if (args.json == "-") return kExitOk;
    }
    const TreeSummary summary = PrintTree(stdout, built.tree.get(), built.filtered);
    PrintSummary(stdout, summary);
    return kExitOk;
}


}  // namespace cli
