/*
 * Implements the disks and drives commands. Each one builds an Inventory from the given disk
 * images, with or without the system disks, then prints either an indented JSON array or a
 * fixed-width text table with one row per disk or drive, using its list position as the index.
 * Build reports an inventory failure on standard error and turns it into the usage exit code.
 * Otherwise both commands end with kExitOk, even when the list is empty. Sizes come from each
 * device's sector count times kSectorSize, and drive labels are converted from UTF-16 to UTF-8 for
 * output.
 */
#include "cli/drives_command.h"

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>

#include "cli/commands.h"
#include "cli/source.h"
#include "volume/recover_job.h"
#include "support/utf16.h"

namespace cli {

namespace {

using Json = nlohmann::ordered_json;

// Indents by two spaces and keeps non-ASCII text as UTF-8 rather than escaping it. Invalid UTF-8
// is replaced instead of making dump throw.
void PrintJson(const Json& array) {
    std::printf("%s\n", array.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

// On failure the message from BuildInventory goes to standard error under the --disk option name,
// and both callers turn false into kExitUsage.
bool Build(const std::vector<std::string>& diskImages, bool imagesOnly, Inventory& inventory) {
    std::string error;
    if (BuildInventory(diskImages, imagesOnly, inventory, error)) return true;
    std::fprintf(stderr, "halyard-cli: --disk: %s\n", error.c_str());
    return false;
}

// Because of the order of the checks, a floppy is reported as floppy whatever its kind; every
// other non-dynamic drive counts as a partition.
const char* KindText(const volume::DriveEntry& d) {
    if (d.isFloppy) return "floppy";
    return d.kind == volume::kDriveDynamic ? "dynamic" : "partition";
}

// "disk 2 @ 2048 +409600" per extent, joined by ", "; a member that is absent shows as "absent".
std::string ExtentsText(const volume::DriveEntry& d) {
    std::string text;
    for (const volume::DiskExtent& e : d.extents) {
        if (!text.empty()) text += ", ";
        // A negative diskIndex marks a member with no disk in the list; its start and length are
        // still printed after it.
        text += e.diskIndex < 0 ? std::string("absent") : "disk " + std::to_string(e.diskIndex);
        text += " @ " + std::to_string(e.firstSector) + " +" + std::to_string(e.sectorCount);
    }
    return text;
}

}  // namespace

int Disks(const std::vector<std::string>& diskImages, bool imagesOnly, bool json) {
    Inventory inventory;
    if (!Build(diskImages, imagesOnly, inventory)) return kExitUsage;
    const volume::DiskList& disks = inventory.disks;
    // The JSON branch runs before the empty check, so with no disks it prints an empty array
    // rather than the text message.
    if (json) {
        Json array = Json::array();
        for (std::size_t i = 0; i < disks.size(); ++i) {
            const volume::DiskListEntry& d = disks[i];
            const std::uint64_t sectors = d.device->GetSectorCount();
            // bytes is sectors times kSectorSize; an image file reports "image" as its bus in
            // place of the probed bus name.
            array.push_back({{"index", i},
                             {"path", d.path},
                             {"sectors", sectors},
                             {"bytes", sectors * kSectorSize},
                             {"bus", d.isImage ? std::string("image") : d.info.busName},
                             {"vendor", d.info.vendor},
                             {"product", d.info.product},
                             {"removable", d.removable},
                             {"image", d.isImage}});
        }
        PrintJson(array);
        return kExitOk;
    }
    if (disks.empty()) {
        std::printf("No disks found (opening disks needs read access to their device nodes).\n");
        return kExitOk;
    }
    std::printf("%-5s %-24s %10s  %-18s %-9s %s\n", "Index", "Device", "Size", "Bus", "Removable", "Vendor and product");
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const volume::DiskListEntry& d = disks[i];
        // An empty bus name shows as "-", and a missing vendor leaves the product alone, so no
        // leading space appears.
        const std::string bus = d.isImage ? "image file" : d.info.busName.empty() ? "-" : d.info.busName;
        std::string name = d.info.vendor.empty() ? d.info.product : d.info.vendor + " " + d.info.product;
        std::printf("%-5zu %-24s %10s  %-18s %-9s %s\n", i, d.path.c_str(),
                    recover::FormatSize(d.device->GetSectorCount() * kSectorSize).c_str(), bus.c_str(),
                    d.removable ? "yes" : "no", name.c_str());
    }
    return kExitOk;
}

int Drives(const std::vector<std::string>& diskImages, bool imagesOnly, bool json) {
    Inventory inventory;
    if (!Build(diskImages, imagesOnly, inventory)) return kExitUsage;
    const volume::DriveList& drives = inventory.drives;
    if (json) {
        Json array = Json::array();
        for (std::size_t i = 0; i < drives.size(); ++i) {
            const volume::DriveEntry& d = drives[i];
            Json extents = Json::array();
            for (const volume::DiskExtent& e : d.extents) {
                extents.push_back({{"disk", e.diskIndex}, {"start", e.firstSector}, {"sectors", e.sectorCount}});
            }
            array.push_back({{"index", i},
                             {"kind", KindText(d)},
                             {"volume", d.kind == volume::kDriveDynamic ? d.volumeKind : d.volumePath},
                             {"fs", FsTypeName(d.fsType)},
                             {"label", support::Utf16ToUtf8(d.label)},
                             {"sectors", d.device->GetSectorCount()},
                             {"mount", d.mountPoint},
                             {"description", d.description},
                             {"extents", extents}});
            // The warning key is added to the object just pushed only when there is a warning, so
            // readers of the JSON must treat it as optional.
            if (!d.warning.empty()) array.back()["warning"] = d.warning;
        }
        PrintJson(array);
        return kExitOk;
    }
    if (drives.empty()) {
        std::printf("No drives found.\n");
        return kExitOk;
    }
    std::printf("%-5s %-32s %-9s %-12s %-20s %10s  %s\n", "Index", "Device or extents", "FS", "Label", "Mount", "Size",
                "Description");
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const volume::DriveEntry& d = drives[i];
        // Location column: a dynamic volume shows its kind followed by its member extents; a
        // partition shows its volume path, or its extents when it has no path.
        std::string where = d.kind == volume::kDriveDynamic ? d.volumeKind + " " + ExtentsText(d)
                            : d.volumePath.empty()           ? ExtentsText(d)
                                                             : d.volumePath;
        std::printf("%-5zu %-32s %-9s %-12s %-20s %10s  %s\n", i, where.c_str(), FsTypeName(d.fsType),
                    support::Utf16ToUtf8(d.label).c_str(), d.mountPoint.empty() ? "-" : d.mountPoint.c_str(),
                    recover::FormatSize(d.device->GetSectorCount() * kSectorSize).c_str(), d.description.c_str());
        if (!d.warning.empty()) std::printf("      warning: %s\n", d.warning.c_str());
    }
    return kExitOk;
}

}  // namespace cli
