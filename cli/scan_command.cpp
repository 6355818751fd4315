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
#include "support/file_filter.h"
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

// Reads the volume's first sector and runs the engine of its file system.
Built BuildTree(const ScanArgs& args, IStorageDev& device) {
    Built built;
    if (args.mode != "deleted") {
        Error("unknown mode '" + args.mode + "' (available: deleted)");
        built.exitCode = kExitUsage;
        return built;
    }
    if (args.offset >= device.GetSectorCount()) {
        Error("--offset " + std::to_string(args.offset) + " lies beyond the end of the source (" +
              std::to_string(device.GetSectorCount()) + " sectors)");
        built.exitCode = kExitUsage;
        return built;
    }
    std::vector<std::uint8_t> boot(kSectorSize);
    if (!device.ReadSectors(boot.data(), args.offset, 1)) {
        Error("cannot read the volume's first sector " + std::to_string(args.offset));
        built.exitCode = kExitFailure;
        return built;
    }
    if (!ntfs::IsNTFSBootSector(boot)) {
        Error(LoadText(kStrUnrecognisedFs));
        built.exitCode = kExitFailure;
        return built;
    }
    InstallInterruptHandler();
    TerminalProgress progress;
    CFileSystemNode* root = ScanNtfsVolume(&device, args.offset, &progress);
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
