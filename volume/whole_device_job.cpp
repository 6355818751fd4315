#include "volume/whole_device_job.h"

#include <algorithm>
#include <map>

#include "fat/fat_candidate.h"
#include "fullscan/partition_ranking.h"
#include "ntfs/ntfs_search_controller.h"
#include "raw/raw_tree_builder.h"
#include "raw/raw_type_table.h"
#include "support/utf16.h"

namespace volume {

WholeDeviceScan ScanWholeDevice(const WholeDeviceRequest& request) {
    WholeDeviceScan scan;
    scan.device = request.device;
    scan.mode = request.mode;
    scan.options = request.options;
    if (scan.options.rawTypeList.empty()) SetMode(request.mode, scan.options);
    scan.report = RunWholeScanJob(request.device, scan.options, request.progress, request.pump, request.counts,
                                  request.resume);
    for (const auto& p : scan.report.partitions) {
        WholeDeviceScan::AsFound found;
        if (const auto* f = dynamic_cast<const CFATSearchedPartitionInfo*>(p.get())) found.fatEvidence = f->evidenceFlags;
        if (const auto* n = dynamic_cast<const CSearchedNTFSPartitionInfo*>(p.get())) found.mftRestrict = n->treeFlagRestrict;
        scan.asFound.push_back(found);
    }
    return scan;
}

std::string FindTypeName(std::int32_t type) {
    std::string ext = support::Utf16ToUtf8(RawTypeTable::Get().Extension(type));
    if (!ext.empty()) return ext;
    switch (type) {
    case 17: return "CUR";
    case 3: case 12: case 16: case 54: return "RIFF";
    case 38: case 43: case 52: case 56: case 63: case 64: return "OLE";
    default: return "type " + std::to_string(type);
    }
}

std::vector<TypeFinds> FindsByType(const WholeDeviceScan& scan) {
    std::map<std::string, TypeFinds> byType;
    if (scan.report.results) {
        for (const auto& [start, find] : scan.report.results->Finds()) {
            TypeFinds& t = byType[FindTypeName(find->type)];
            ++t.found;
            if (find->size != 0) ++t.sized;
        }
    }
    std::vector<TypeFinds> out;
    for (auto& [name, t] : byType) {
        t.name = name;
        out.push_back(std::move(t));
    }
    return out;
}

PartitionOffers OffersOf(const CSearchedPartitionInfo& partition) {
    PartitionOffers offers;
    if (const auto* f = dynamic_cast<const CFATSearchedPartitionInfo*>(&partition)) {
        offers.firstFat = (f->evidenceFlags & fat::evidence::kFirstFatSeen) != 0;
        offers.secondFat = (f->evidenceFlags & fat::evidence::kSecondFatSeen) != 0;
    }
    if (const auto* n = dynamic_cast<const CSearchedNTFSPartitionInfo*>(&partition)) {
        offers.mftOnly = n->mftRecordSector != CSearchedNTFSPartitionInfo::kUnknown;
    }
    return offers;
}

std::vector<PartitionChoice> SuggestedChoice(const WholeDeviceScan& scan) {
    std::vector<PartitionChoice> choice;
    for (const std::size_t i : DefaultPicks(scan.report)) choice.push_back({i, 0, false});
    return choice;
}

ChoiceVerdict CheckChoice(const WholeDeviceScan& scan, const std::vector<PartitionChoice>& choice) {
    if (choice.empty()) return ChoiceVerdict::kNoneChosen;
    if (choice.size() > kMaxChosenPartitions) return ChoiceVerdict::kTooMany;
    for (const PartitionChoice& c : choice) {
        if (c.index >= scan.report.partitions.size()) return ChoiceVerdict::kNoSuchPartition;
    }
    return ChoiceVerdict::kOk;
}

namespace {

// The Options column of each chosen row: which FAT copy a FAT build reads, and whether an NTFS
// build keeps only the records inside its located MFT. A copy that was not seen cannot be
// chosen; both are then read as found.
void ApplyChoiceOptions(WholeDeviceScan& scan, const std::vector<PartitionChoice>& choice,
                        std::vector<std::string>& notes) {
    for (const PartitionChoice& c : choice) {
        CSearchedPartitionInfo* p = scan.report.partitions[c.index].get();
        // Each build starts from the partition as found: the options of an earlier build of
        // the same scan (the user went back and chose again) do not carry over.
        if (c.index < scan.asFound.size()) {
            if (auto* f = dynamic_cast<CFATSearchedPartitionInfo*>(p)) f->evidenceFlags = scan.asFound[c.index].fatEvidence;
            if (auto* n = dynamic_cast<CSearchedNTFSPartitionInfo*>(p)) n->treeFlagRestrict = scan.asFound[c.index].mftRestrict;
        }
        if (auto* f = dynamic_cast<CFATSearchedPartitionInfo*>(p); f != nullptr && c.fatCopy != 0) {
            using namespace fat::evidence;
            const bool first = c.fatCopy == 1;
            if ((f->evidenceFlags & (first ? kFirstFatSeen : kSecondFatSeen)) == 0) {
                notes.push_back("found partition " + std::to_string(c.index + 1) + ": FAT copy " +
                                std::to_string(c.fatCopy) + " was not seen; both are read");
            } else {
                f->evidenceFlags &= ~(kFirstFatUsable | kSecondFatUsable);
                f->evidenceFlags |= first ? kFirstFatUsable : kSecondFatUsable;
            }
        }
        if (auto* n = dynamic_cast<CSearchedNTFSPartitionInfo*>(p);
            n != nullptr && c.mftOnly && n->mftRecordSector != CSearchedNTFSPartitionInfo::kUnknown) {
            n->treeFlagRestrict = 1;
        }
    }
}

// The files found by content under a new root, the way a scan that found no volume lists them.
TreePtr CarvedTree(WholeDeviceScan& scan) {
    RawTreeBuilder builder(scan.options.rawTypeList, scan.options.rawScan != 0);
    SetIterator it(*scan.report.results);
    CFileSystemNode* raw = builder.Build(scan.device, it, nullptr, nullptr, false);
    return TreePtr(WrapInRoot(raw));
}

}  // namespace

WholeDeviceTree BuildWholeDeviceTree(WholeDeviceScan& scan, const WholeDeviceBuildRequest& request) {
    WholeDeviceTree out;
    WholeScanReport& report = scan.report;
    if (report.partitions.empty()) {
        out.carved = true;
        out.tree = std::move(report.tree);
        if (!out.tree) out.tree.reset(new CFileSystemNode(new CMyFileProperties(u"Root", kAttrDirectory)));
        return out;
    }
    std::vector<PartitionChoice> choice = request.choice ? *request.choice : SuggestedChoice(scan);
    out.verdict = CheckChoice(scan, choice);
    // A scan that was stopped before anything was suggested still shows its carved files.
    if (out.verdict == ChoiceVerdict::kNoneChosen && report.cancelled) out.verdict = ChoiceVerdict::kOk;
    if (out.verdict != ChoiceVerdict::kOk) {
        out.outcome = BuildOutcome::kRefused;
        return out;
    }
    for (const PartitionChoice& c : choice) out.picks.push_back(c.index);
    ApplyChoiceOptions(scan, choice, out.notes);
    FoundTrees trees = BuildFoundPartitionTrees(report, scan.device, out.picks, request.progress);
    out.failed = std::move(trees.failed);
    out.cancelled = trees.cancelled;
    const bool stopped = report.cancelled || trees.cancelled;
    if (!trees.tree || (stopped && trees.tree->GetFirstChild() == nullptr)) {
        // A stopped scan or build that left no volume: the carved files are what it has to show.
        out.carved = true;
        out.tree = CarvedTree(scan);
        return out;
    }
    if (scan.mode == kModeDigitalMedia) {
        // Each volume keeps only its pictures and multimedia; a volume left empty is dropped,
        // and with none left the carved files are shown.
        CFileNode* joined = trees.tree.get();
        for (CFileNode* v = joined->GetFirstChild(); v != nullptr;) {
            CFileNode* next = v->GetNextSibling();
            if (!PruneTreeToTypes(v, scan.options.rawTypeList)) {
                joined->RemoveChild(v);
                FreeTree(v, true);
            }
            v = next;
        }
        if (joined->GetFirstChild() == nullptr) {
            RawTreeBuilder builder(scan.options.rawTypeList, scan.options.rawScan != 0);
            SetIterator it(*report.results);
            if (CFileSystemNode* raw = builder.Build(scan.device, it, nullptr, nullptr, false)) {
                trees.tree.reset(WrapInRoot(raw));
                out.carved = true;
            }
        }
    }
    out.tree = std::move(trees.tree);
    return out;
}

}  // namespace volume
