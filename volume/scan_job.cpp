/*
 * Runs one volume's deleted-file scan and turns every way it can end into a ScanReport. ScanVolume
 * takes the start sector from an offset or a partition index and probes the file system. It then
 * runs the engine registered for that type through RunEngine and keeps either the whole tree or a
 * copy holding only deleted entries. Filter matches are ticked last. Fail builds the report of
 * each refusal, and MftCanBeLocated tells an empty NTFS result from an unreadable volume.
 */
#include "volume/scan_job.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "model/file_filter.h"
#include "ntfs/ntfs_scan.h"
#include "ntfs/ntfs_structures.h"
#include "ntfs/ntfs_tree.h"
#include "support/string_table.h"
#include "volume/engine_table.h"
#include "volume/fs_probe.h"
#include "volume/volume_list.h"

namespace volume {

namespace {

ScanReport Fail(ScanOutcome outcome, std::string message) {
    ScanReport report;
    report.outcome = outcome;
    report.message = std::move(message);
    return report;
}

bool MftCanBeLocated(IStorageDev& device, std::uint64_t offset) {
    // The boot sector must be found and parsed first; without it there is no table position to
    // look for.
    const auto bootSector = ntfs::FindBootSector(&device, offset);
    const auto boot = bootSector ? ntfs::ReadBootSector(*bootSector) : std::nullopt;
    if (!boot) return false;
    ntfs::NtfsVolume v;
    v.device = &device;
    v.firstSector = offset;
    v.sectorsPerCluster = boot->sectorsPerCluster;
    // Example: a file record smaller than one sector divides to 0, and max raises it to 1 so
    // records can still be stepped through.
    v.sectorsPerRecord = std::max<std::uint32_t>(boot->recordBytes / kSectorSize, 1);
    // The volume is taken to run from offset to the device's end; ScanVolume has already refused
    // an offset past the end, so this does not wrap.
    v.sectorCount = device.GetSectorCount() - offset;
    return ntfs::LocateMft(v, boot->mftCluster, boot->mirrorCluster).has_value();
}

CFileSystemNode* RunEngine(std::int32_t fsType, IStorageDev& device, std::uint64_t offset,
                           IDIRBuildCallback* progress, const ScanOptions& options) {
    const EngineEntry* engine = FindEngine(fsType);
    // A type with no registered engine yields no tree, just as an engine that fails does.
    return engine != nullptr ? engine->scan(&device, offset, progress, options) : nullptr;
}

bool Cancelled(IDIRBuildCallback* progress) { return progress != nullptr && progress->Poll() == kCancelled; }

}  // namespace

ScanReport FailedScan(const std::string& why) {
    char text[512];
    // The loaded text is the format. A reason long enough to fill the 512-byte buffer is cut short
    // by snprintf rather than overrunning it.
    std::snprintf(text, sizeof text, LoadText(kStrScanFailed), why.c_str());
    return Fail(ScanOutcome::kFailed, text);
}

ScanReport ScanVolume(const ScanRequest& request) {
    if (request.device == nullptr) return Fail(ScanOutcome::kBadRequest, "no source");
    IStorageDev& device = *request.device;
    // Either field chooses the start, so both at once are refused rather than one silently
    // winning.
    if (request.partition && request.offset != 0) {
        return Fail(ScanOutcome::kBadRequest, "a partition and an offset cannot be given together");
    }
    std::uint64_t offset = request.offset;
    if (request.partition) {
        PartitionList list;
        ListVolumes(&device, list);
        // Example: on a disk with two partitions, index 2 is refused, and the report carries the
        // list so the caller can show indexes 0 and 1.
        if (*request.partition >= list.size()) {
            ScanReport report = Fail(ScanOutcome::kBadRequest, "no partition " + std::to_string(*request.partition) +
                                                                   (list.empty() ? " (the source has no partitions)" : ""));
            report.partitions = std::move(list);
            return report;
        }
        offset = list[*request.partition].firstSector;
    }
    if (offset >= device.GetSectorCount()) {
        return Fail(ScanOutcome::kBadRequest, "sector " + std::to_string(offset) + " lies beyond the end of the source (" +
                                                  std::to_string(device.GetSectorCount()) + " sectors)");
    }
    // An unreadable first sector is a damaged boot sector: the detector goes on to the backups.
    std::vector<std::uint8_t> boot(kSectorSize);
    // The result is kept, not acted on. An unreadable first sector is refused below only when the
    // probe also finds no file system with an engine.
    const bool bootReadable = device.ReadSectors(boot.data(), offset, 1);
    // The same detector as info and partitions; a type without an engine (BitLocker) is not
    // a file system this scan can read.
    FsProbeResult probe;
    const std::int32_t fsType = ProbeFileSystem(&device, offset, probe) ? probe.fsType : kFsUnknown;
    if (FindEngine(fsType) == nullptr && !bootReadable) {
        return Fail(ScanOutcome::kUnreadable, "cannot read the volume's first sector " + std::to_string(offset) +
                                                  ", and no backup boot sector was found");
    }
    if (FindEngine(fsType) == nullptr) {
        ScanReport report = Fail(ScanOutcome::kUnrecognised, LoadText(kStrUnrecognisedFs));
        // The partition list is offered only for a whole-disk scan at sector 0, where a partition
        // table may be what lies there.
        if (!request.partition && offset == 0) ListVolumes(&device, report.partitions);
        return report;
    }

    // With no options in the request, the process-wide record is used.
    const ScanOptions& options = request.options != nullptr ? *request.options : GetScanOptions();
    CFileSystemNode* root = RunEngine(fsType, device, offset, request.progress, options);
    // Cancellation is checked before the null result, so a cancelled scan reports kCancelled, and
    // any partial tree is freed instead of kept.
    if (Cancelled(request.progress)) {
        if (root != nullptr) FreeTree(root, true);
        return Fail(ScanOutcome::kCancelled, "cancelled");
    }
    if (root == nullptr) {
        if (fsType != kFsNtfs) {
            return Fail(ScanOutcome::kUnreadable, std::string("the ") + FsTypeName(fsType) + " volume could not be read");
        }
        // A null NTFS result whose master file table cannot be found is unreadable. One whose
        // table is found gets an empty root below.
        if (!MftCanBeLocated(device, offset)) {
            return Fail(ScanOutcome::kUnreadable, "the volume could not be read (no master file table found)");
        }
        // Nothing found on a volume whose table can be read is an empty result, not an error.
        root = ntfs::MakeVolumeRoot(offset, static_cast<std::int32_t>(probe.sectorsPerCluster), 0, std::nullopt);
    }
    ScanReport report;
    report.fsType = fsType;
    report.volumeStart = offset;
    // A filter that asks for live entries keeps them even when the request did not.
    const bool keepLive = request.keepLive || (request.filter != nullptr && request.filter->WantsLive());
    // The index is built from the full tree before live entries are left out, so it still sees the
    // live files' clusters.
    if (request.liveClusters) report.liveClusters = std::make_unique<CLiveClusterIndex>(root);
    if (keepLive) {
        report.tree.reset(root);
    } else {
        // Without live entries, the report holds a tree of the nodes that CFileStateFilter passes
        // with kDeletedStateMask.
        report.tree.reset(FilterTreeCopy(root, CFileStateFilter(kDeletedStateMask)));
    }
    if (request.filter != nullptr) {
        report.filtered = true;
        // The filter ticks within the tree the report holds, so it sees only what was kept;
        // matches is its count.
        report.matches = request.filter->TickMatches(static_cast<CFileSystemNode*>(report.tree.get()));
    }
    return report;
}

}  // namespace volume
