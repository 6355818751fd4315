/*
 * Runs a whole-device scan from scan options and turns its output into trees. RunWholeScanJob
 * builds the controllers, points them all at one result set, wires an optional resume to the
 * carving controller, runs the block loop and copies its counters into the report. The report
 * keeps the controllers, which BuildFoundPartitionTrees reuses afterwards, so the report must
 * outlive that call. DefaultPicks chooses partitions from the ranked list, and PruneTreeToTypes
 * cuts a built tree down to the given type codes.
 */
#include "fullscan/whole_device_scan_job.h"

#include <chrono>

#include "fullscan/scan_mode.h"
#include "raw/raw_search_controller.h"
#include "raw/raw_tree_builder.h"
#include "raw/raw_type_table.h"
#include "support/worker_pool.h"

#include <algorithm>
#include <functional>

bool CanCheckpoint(const ScanOptions& options) { return options.rawOnly != 0 && options.rawScan != 0; }

WholeScanReport RunWholeScanJob(IStorageDev* device, const ScanOptions& options,
                                IIntelligentSearchCallback* progress, const EventPump& pump,
                                CFindCounts* counts, const WholeScanResume* resume) {
    WholeScanReport report;
    report.results = std::make_unique<CRawResultSet>();
    // The caller's counts are attached only for the scan and are detached once the loop returns.
    report.results->SetCounts(counts);
    report.sectors = device != nullptr ? device->GetSectorCount() : 0;
    report.controllers = BuildScanControllers(options);
    std::vector<IFileSystemSearchController*> list;
    for (auto& c : report.controllers) {
        // All controllers record into the same result set.
        c->SetRawResultSet(report.results.get());
        list.push_back(c.get());
    }
    std::vector<std::unique_ptr<CSearchedPartitionInfo>>& partitions = report.partitions;
    const auto start = std::chrono::steady_clock::now();
    // The controllers run side by side on as many threads as the carving lanes.
    const unsigned lanes = options.scanLanes != 0 ? options.scanLanes : support::WorkerPool::DefaultLanes();
    BlockLoopResume loopResume;
    // The resume is ignored unless the options allow checkpoints and a carving controller is in
    // the list.
    if (resume != nullptr && CanCheckpoint(options)) {
        CRAWSearchController* carver = nullptr;
        for (auto& c : report.controllers) {
            if (auto* raw = dynamic_cast<CRAWSearchController*>(c.get())) carver = raw;
        }
        if (carver != nullptr) {
            carver->RestoreState(resume->carving);
            // This rounds down to a whole block: sector 12,288 starts block 2, and sector 13,000
            // also resumes at block 2, scanning part of it again.
            loopResume.firstBlock = resume->nextSector / kScanBlockSectors;
            if (resume->checkpoint) {
                // The hook keeps the resume pointer and the carver, so *resume must live until the
                // scan returns; the carver lives in report.controllers.
                loopResume.checkpoint = [carver, resume](std::uint64_t next) {
                    resume->checkpoint(next, carver->SaveState(next));
                };
                loopResume.interval = resume->interval;
            }
        }
    }
    const BlockLoopReport loop = RunWholeDeviceScan(device, list, partitions, progress, pump, lanes, loopResume);
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.started = loop.started;
    report.cancelled = loop.cancelled;
    report.blocks = loop.blocks;
    report.blocksScanned = loop.blocksScanned;
    report.controllerFailures = loop.controllerFailures;
    for (const auto& c : report.controllers) {
        // Only carving controllers report size failures, and their counts are summed.
        if (const auto* raw = dynamic_cast<const CRAWSearchController*>(c.get())) report.sizeFailures += raw->SizeFailures();
    }
    report.results->SetCounts(nullptr);
    report.finds = report.results->Size();
    // The raw tree is built only when the ring was built and no partition was found.
    if (!loop.started || !partitions.empty()) return report;
    // No volume was found: the carved files go under a new root without a cluster test.
    RawTreeBuilder builder(options.rawTypeList, options.rawScan != 0);
    SetIterator it(*report.results);
    // Build can return null, which leaves tree empty.
    if (CFileSystemNode* raw = builder.Build(device, it, nullptr, nullptr, false)) {
        report.tree.reset(WrapInRoot(raw));
    }
    return report;
}

std::vector<std::size_t> DefaultPicks(const WholeScanReport& report) {
    std::vector<std::size_t> picks;
    // partitions is sorted by rank, so picks follow rank order and stop at kMaxChosenPartitions.
    for (std::size_t i = 0; i < report.partitions.size() && picks.size() < kMaxChosenPartitions; ++i) {
        if (report.partitions[i]->suggestion != 0) picks.push_back(i);
    }
    return picks;
}

namespace {

// "%d NTFS", "%d FAT32", ... with the position among the built trees.
void NameVolumeRoot(CFileSystemNode* root, std::size_t position) {
    auto* props = dynamic_cast<CMyFileProperties*>(root->GetProperties());
    if (props == nullptr) return;
    const std::string name = std::to_string(position + 1) + " " + FsTypeName(root->GetFileSystemType());
    props->SetName(std::u16string(name.begin(), name.end()));
}

}  // namespace

FoundTrees BuildFoundPartitionTrees(WholeScanReport& report, IStorageDev* device,
                                    const std::vector<std::size_t>& picks, IDIRBuildCallback* progress) {
    FoundTrees out;
    // The container only borrows the report's controllers, so OpenFoundPartition can choose among
    // them.
    CControllerList container;
    for (auto& c : report.controllers)
        container.AddController(c.get());
    TreePtr joined;
    std::size_t built = 0;
    for (const std::size_t pick : picks) {
        // An index outside the list is reported as failed instead of being built.
        if (pick >= report.partitions.size()) {
            out.failed.push_back(pick);
            continue;
        }
        CFileSystemNode* root = OpenFoundPartition(container, report.partitions[pick].get(), device,
                                                   static_cast<std::int32_t>(built), progress);
        if (progress != nullptr && progress->Poll() == kCancelled) {
            // The build that was stopped is dropped; the volumes built before it are kept.
            if (root != nullptr) FreeTree(root, true);
            out.cancelled = true;
            break;
        }
        if (root == nullptr) {
            out.failed.push_back(pick);
            continue;
        }
        NameVolumeRoot(root, built++);
        if (!joined) {
            joined.reset(WrapInRoot(root));
        } else {
            joined->AppendChild(root);
        }
    }
    // With nothing built and no cancel, an empty root is still returned; a cancel before any
    // volume leaves tree null.
    if (!joined) {
        if (out.cancelled) return out;
        joined.reset(WrapInRoot(nullptr));
    }
    // Pruning starts at the first volume root.
    if (CFileNode* first = joined->GetFirstChild()) PruneEmptyFiles(first);
    static_cast<CFileSystemNode*>(joined.get())->RecomputeStatistics();
    out.tree = std::move(joined);
    return out;
}

bool PruneTreeToTypes(CFileNode* root, const std::vector<std::int32_t>& codes) {
    if (root == nullptr) return false;
    const RawTypeTable& table = RawTypeTable::Get();
    // Post-order without recursion: a folder is judged after its children.
    struct Item {
        CFileNode* node;
        bool expanded;
    };
    // Each node is visited twice: once to push its children above it, and once to judge it after
    // they have been popped.
    std::vector<Item> stack{{root, false}};
    while (!stack.empty()) {
        Item& top = stack.back();
        CFileNode* node = top.node;
        if (!top.expanded) {
            top.expanded = true;
            for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back({c, false});
            continue;
        }
        stack.pop_back();
        // The root is popped last and is never removed.
        if (node == root) break;
        // keep starts false, so a non-folder node without properties is removed.
        bool keep = false;
        if (node->IsFolder()) {
            // Its children have already been judged, so this tests what is left of them.
            keep = node->GetFirstChild() != nullptr;
        } else if (const IFileProperties* p = node->GetProperties()) {
            const RawTypeEntry* e = table.FindByName(std::u16string_view(p->GetName(), p->GetNameLength()));
            keep = e != nullptr && std::find(codes.begin(), codes.end(), e->code) != codes.end();
        }
        if (!keep) {
            // The node is detached from its parent before being freed; by then the stack holds no
            // pointer to it or to its children.
            node->GetParent()->RemoveChild(node);
            FreeTree(node, true);
        }
    }
    return root->GetFirstChild() != nullptr;
}
