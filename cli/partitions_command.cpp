/*
 * Lists the volumes found on a disk or image, either as a JSON array or as a fixed-width table on
 * standard output. The source is opened through OpenSource with the given image list, and any open
 * error is printed to standard error. A disk holding a dynamic-disk database is refused before
 * listing. The exit code is failure only for these two refusals.
 */
#include "cli/partitions_command.h"

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>

#include "cli/commands.h"
#include "cli/source.h"
#include "model/file_node.h"
#include "volume/recover_job.h"
#include "storage/partition_table.h"
#include "volume/volume_list.h"
#include "support/utf16.h"

namespace cli {


int Partitions(const std::string& sourcePath, bool json, const std::vector<std::string>& diskImages, bool imagesOnly) {
    std::string error;
    OpenedSource source = OpenSource(sourcePath, error, diskImages, imagesOnly);
    if (!source.device) {
        std::fprintf(stderr, "halyard-cli: %s\n", error.c_str());
        return kExitFailure;
    }
    PartitionList list;
    // Checked before ListVolumes, so nothing is printed on standard output for such a disk.
    if (CPartitionTableAnalyze::IsDynamicDisk(source.device.get())) {
        std::fprintf(stderr, "halyard-cli: %s holds a dynamic-disk database; its volumes are not listed here\n",
                     sourcePath.c_str());
        return kExitFailure;
    }
    volume::ListVolumes(source.device.get(), list);
    if (json) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const PartitionEntry& p = list[i];
            array.push_back({{"index", i},
                             {"start", p.firstSector},
                             {"sectors", p.sectorCount},
                             {"fs", FsTypeName(p.fsType)},
                             {"label", support::Utf16ToUtf8(p.label)}});
        }
        // Indent of two spaces; the replace handler substitutes invalid UTF-8 in converted labels
        // instead of letting dump throw.
        std::printf("%s\n", array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        return kExitOk;
    }
    // Only the table form reaches this check; an empty list in JSON form prints "[]" and still
    // exits ok.
    if (list.empty()) {
        std::printf("No partitions found.\n");
        return kExitOk;
    }
    std::printf("%-5s %12s %12s %10s  %-9s %s\n", "Index", "Start", "Sectors", "Size", "FS", "Label");
    for (std::size_t i = 0; i < list.size(); ++i) {
        const PartitionEntry& p = list[i];
        // Index is the list position, matching the JSON "index"; size is sectorCount times
        // kSectorSize in bytes, formatted by FormatSize.
        std::printf("%-5zu %12" PRIu64 " %12" PRIu64 " %10s  %-9s %s\n", i, p.firstSector, p.sectorCount,
                    recover::FormatSize(p.sectorCount * kSectorSize).c_str(), FsTypeName(p.fsType),
                    support::Utf16ToUtf8(p.label).c_str());
    }
    return kExitOk;
}

}  // namespace cli
