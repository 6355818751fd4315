#include "cli/fullscan_command.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "cli/commands.h"
#include "cli/progress.h"
#include "fullscan/scan_mode.h"
#include "fullscan/scan_progress.h"
#include "fullscan/whole_device_scan_job.h"
#include "raw/raw_type_table.h"
#include "support/utf16.h"

namespace cli {

namespace {

// "Full Scan  42%  310.5 MB/s  elapsed 0:0:7  remaining 0:0:9  123 found", redrawn in place
// on a terminal at most every 301 ms. Ctrl-C stops the scan before its next block.
class TerminalScanProgress : public CScanProgressState {
public:
    TerminalScanProgress(std::uint64_t sectors)
        : sectors(sectors), enabled(::isatty(STDERR_FILENO) == 1) {}
    std::int32_t IsCancelled() override {
        return InterruptFlag().load() || CScanProgressState::IsCancelled() != 0 ? 1 : 0;
    }
    void Finish() {
        if (drawn) std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        drawn = false;
    }

protected:
    void Refresh() override {
        if (!enabled) return;
        const std::uint64_t blocks = Blocks();
        const unsigned percent =
            blocks == 0 ? 100u : static_cast<unsigned>(BlocksDone() * 100 / blocks);
        const double seconds = static_cast<double>(ElapsedMs()) / 1000.0;
        const double bytes =
            static_cast<double>(std::min(BlocksDone() * kScanBlockSectors, sectors)) * kSectorSize;
        const double mbps = seconds > 0 ? bytes / seconds / 1e6 : 0.0;
        std::fprintf(stderr, "\r\033[K%s  %3u%%  %.1f MB/s  elapsed %s  remaining %s  %llu found",
                     kFullScanTitle, percent, mbps, ElapsedText().c_str(), RemainingText().c_str(),
                     static_cast<unsigned long long>(Stats().carvedFiles));
        std::fflush(stderr);
        drawn = true;
    }

private:
    std::uint64_t sectors;
    bool enabled;
    bool drawn = false;
};

std::string KnownExtensions() {
    std::string out;
    const RawTypeTable& table = RawTypeTable::Get();
    for (const std::int32_t code : RawTypesForMode(kModeFull)) {
        if (!out.empty()) out += ',';
        std::string ext = support::Utf16ToUtf8(table.Extension(code));
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        out += ext;
    }
    return out;
}

// What the scan saw, on standard error (standard output may carry JSON): its speed, and the
// finds by type, including those whose size is not known yet and which are therefore not
// listed.
void PrintFinds(const WholeScanReport& report) {
    std::map<std::int32_t, std::pair<std::uint64_t, std::uint64_t>> byType; // finds, sized
    for (const auto& [start, find] : report.results->Finds()) {
        auto& counts = byType[find->type];
        ++counts.first;
        if (find->size != 0) ++counts.second;
    }
    const std::uint64_t scanned =
        std::min(report.sectors, report.blocksScanned * kScanBlockSectors);
    const double mb = static_cast<double>(scanned) * kSectorSize / 1e6;
    std::fprintf(stderr, "Scanned %.1f MB in %.2f s (%.1f MB/s): %llu files found by content\n", mb,
                 report.seconds, report.seconds > 0 ? mb / report.seconds : 0.0,
                 static_cast<unsigned long long>(report.finds));
    const RawTypeTable& table = RawTypeTable::Get();
    for (const auto& [type, counts] : byType) {
        std::string ext = support::Utf16ToUtf8(table.Extension(type));
        if (ext.empty()) ext = "type " + std::to_string(type);
        std::fprintf(stderr, "  %-6s %6llu found, %6llu with a known size\n", ext.c_str(),
                     static_cast<unsigned long long>(counts.first),
                     static_cast<unsigned long long>(counts.second));
    }
}

} // namespace

bool IsWholeDeviceMode(const std::string& mode) {
    return mode == "media" || mode == "full";
}

bool ParseTypeList(const std::string& list, std::vector<std::int32_t>& codes, std::string& error) {
    codes.clear();
    const RawTypeTable& table = RawTypeTable::Get();
    std::size_t begin = 0;
    while (begin <= list.size()) {
        const std::size_t end = std::min(list.find(',', begin), list.size());
        const std::string name = list.substr(begin, end - begin);
        const RawTypeEntry* entry =
            name.empty() ? nullptr : table.FindByName(support::Utf8ToUtf16("x." + name));
        if (entry == nullptr) {
            error =
                "unknown file type '" + name + "' in --types (known: " + KnownExtensions() + ")";
            return false;
        }
        if (std::find(codes.begin(), codes.end(), entry->code) == codes.end())
            codes.push_back(entry->code);
        begin = end + 1;
    }
    return true;
}

BuiltTree BuildWholeDeviceTree(const ScanArgs& args, IStorageDev& device) {
    BuiltTree built;
    ScanOptions options = GetScanOptions();
    SetMode(args.mode == "media" ? kModeDigitalMedia : kModeFull, options);
    options.rawOnly = args.rawOnly ? 1 : 0;
    if (!args.types.empty()) {
        std::vector<std::int32_t> chosen;
        std::string error;
        if (!ParseTypeList(args.types, chosen, error)) {
            std::fprintf(stderr, "halyard-cli: %s\n", error.c_str());
            built.exitCode = kExitUsage;
            return built;
        }
        options.rawTypeList = chosen;
    }
    InstallInterruptHandler();
    TerminalScanProgress progress(device.GetSectorCount());
    WholeScanReport report = RunWholeScanJob(&device, options, &progress);
    progress.Finish();
    if (!report.started) {
        std::fprintf(
            stderr,
            "halyard-cli: the scan could not start (no memory for its read-ahead buffers)\n");
        built.exitCode = kExitFailure;
        return built;
    }
    if (report.cancelled) {
        std::fprintf(
            stderr, "halyard-cli: scan stopped after %llu of %llu blocks; showing what was found\n",
            static_cast<unsigned long long>(report.blocksScanned),
            static_cast<unsigned long long>(report.blocks));
        built.exitCode = kExitFailure;
    }
    PrintFinds(report);
    built.report.tree = std::move(report.tree);
    if (!built.report.tree) {
        built.report.tree.reset(new CFileSystemNode(new CMyFileProperties(u"Root", kAttrDirectory)));
    }
    return built;
}

} // namespace cli
