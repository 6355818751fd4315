#include "cli/scan_command.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/source.h"
#include "cli/tree_output.h"
#include "model/file_node.h"
#include "ntfs/ntfs_scan.h"
#include "ntfs/ntfs_structures.h"
#include "storage/partition_table.h"
#include "support/file_filter.h"
#include "support/utf16.h"
#include "support/string_table.h"

namespace cli {

namespace {

void Error(const std::string& text) { std::fprintf(stderr, "halyard-cli: %s\n", text.c_str()); }

// Outcome of building a volume's tree.
struct Built {
    int exitCode = kExitOk;
    TreePtr tree;  // none when nothing was found or it failed
    bool cancelled = false;
};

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

// Reads the volume's first sector and runs the engine of its file system.
Built BuildTree(const ScanArgs& args, IStorageDev& device) {
    Built built;
    if (args.mode != "deleted") {
        Error("unknown mode '" + args.mode + "' (available: deleted)");
        built.exitCode = kExitUsage;
        return built;
    }
    if (args.partition && args.offset != 0) {
        Error("--partition and --offset cannot be used together");
        built.exitCode = kExitUsage;
        return built;
    }
    const std::optional<std::uint64_t> start = VolumeStart(args, device, built.exitCode);
    if (!start) return built;
    const std::uint64_t offset = *start;
    if (offset >= device.GetSectorCount()) {
        Error("--offset " + std::to_string(offset) + " lies beyond the end of the source (" +
              std::to_string(device.GetSectorCount()) + " sectors)");
        built.exitCode = kExitUsage;
        return built;
    }
    std::vector<std::uint8_t> boot(kSectorSize);
    if (!device.ReadSectors(boot.data(), offset, 1)) {
        Error("cannot read the volume's first sector " + std::to_string(offset));
        built.exitCode = kExitFailure;
        return built;
    }
    if (!ntfs::IsNTFSBootSector(boot)) {
        Error(LoadText(kStrUnrecognisedFs));
        built.exitCode = kExitFailure;
        if (!args.partition && offset == 0) {
            PartitionList list;
            CPartitionTableAnalyze::ReadPartitionTable(&device, list);
            if (!list.empty()) {
                std::fprintf(stderr, "%s holds partitions; choose one with --partition N:\n",
                             args.source.c_str());
                ListPartitionsTo(stderr, list);
                built.exitCode = kExitUsage;
            }
        }
        return built;
    }
    InstallInterruptHandler();
    TerminalProgress progress;
    CFileSystemNode* root = ScanNtfsVolume(&device, offset, &progress);
    progress.Finish();
    if (InterruptFlag().load()) {
        if (root != nullptr) FreeTree(root, true);
        built.cancelled = true;
        built.exitCode = kExitFailure;
        Error("cancelled");
        return built;
    }
    if (root == nullptr) {
        Error("the volume could not be read (no master file table found)");
        built.exitCode = kExitFailure;
        return built;
    }
    if (args.includeLive) {
        built.tree.reset(root);
    } else {
        built.tree.reset(FilterTreeCopy(root, CFileStateFilter(kDeletedStateMask)));
    }
    return built;
}

// Opens the source and builds the tree; exit code in the result.
Built OpenAndBuild(const ScanArgs& args, OpenedSource& source) {
    std::string error;
    source = OpenSource(args.source, error);
    if (!source.device) {
        Error(error);
        Built failed;
        failed.exitCode = kExitFailure;
        return failed;
    }
    return BuildTree(args, *source.device);
}

}  // namespace

int Scan(const ScanArgs& args) {
    OpenedSource source;
    Built built = OpenAndBuild(args, source);
    if (!built.tree) return built.exitCode;
    if (built.tree->GetFirstChild() == nullptr) {
        std::printf("%s\n", LoadText(kStrNoFilesFound));
        return kExitOk;
    }
    if (!args.json.empty()) {
        std::FILE* out = args.json == "-" ? stdout : std::fopen(args.json.c_str(), "w");
        if (out == nullptr) {
            Error("cannot write " + args.json);
            return kExitFailure;
        }
        WriteJsonLines(out, built.tree.get());
        if (out != stdout) std::fclose(out);
        if (args.json == "-") return kExitOk;
    }
    const TreeSummary summary = PrintTree(stdout, built.tree.get());
    PrintSummary(stdout, summary);
    return kExitOk;
}

int Recover(const RecoverArgs& args) {
    (void)args;
    Error("recover is not available yet");
    return kExitUsage;
}

}  // namespace cli
