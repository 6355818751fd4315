/*
 * Judges the condition of found files after the tree is built, and then reports those conditions.
 * JudgeBuiltTree gathers the files, judges them on worker threads and stores each verdict in
 * built.conditions. With a condition filter, it also re-ticks the tree so that only matching files
 * stay listed. The two print functions read only built.conditions, so they give output only after
 * judging has run.
 */
#include "cli/verdicts.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/filter_options.h"
#include "cli/progress.h"
#include "cli/tree_output.h"
#include "support/utf16.h"

namespace cli {

namespace {

// A node without properties counts as unticked.
bool Ticked(const CFileNode* node) {
    return node->GetProperties() != nullptr && node->GetProperties()->GetCheckState() == kChecked;
}

// The found path of node below root ("Photos/a.jpg").
std::string PathOf(const CFileNode* node, const CFileNode* root) {
    // Walks up from the node and prepends each name, so "a.jpg" under "Photos" becomes "a.jpg" and
    // then "Photos/a.jpg". Nodes without properties add nothing, and root itself is never
    // included.
    std::u16string path;
    for (const CFileNode* n = node; n != nullptr && n != root; n = n->GetParent()) {
        if (n->GetProperties() == nullptr) continue;
        path = n->GetProperties()->NameString() + (path.empty() ? u"" : u"/" + path);
    }
    return support::Utf16ToUtf8(path);
}

}  // namespace

void JudgeBuiltTree(const ScanArgs& args, BuiltTree& built) {
    // Nothing is judged unless the filter asks for it, a tree exists and the source has a device;
    // built is then left untouched.
    if (!args.filter.Judging() || !built.report.tree || built.source.device == nullptr) return;
    auto* root = static_cast<CFileSystemNode*>(built.report.tree.get());
    const bool onlyTicked = built.report.filtered;
    std::vector<CFileNode*> files;
    // Depth 0 is the root, so only files below it are gathered. When a filter already ran, only
    // its ticked files are gathered.
    VisitPreOrder(root, [&](CFileNode* node, int depth) {
        if (depth > 0 && !node->IsFolder() && node->GetProperties() != nullptr && (!onlyTicked || Ticked(node))) {
            files.push_back(node);
        }
        return true;
    });
    // The scan mapped the live files' clusters before it left them out; a tree that kept them
    // (whole-device builds, --include-live) is mapped here.
    std::unique_ptr<volume::CLiveClusterIndex> own;
    const volume::CLiveClusterIndex* live = built.report.liveClusters.get();
    if (live == nullptr) {
        own = std::make_unique<volume::CLiveClusterIndex>(root);
        live = own.get();
    }
    // The same interrupt flag serves as the judging cancel flag, the workers' stop test and the
    // end test of the progress loop.
    InstallInterruptHandler();
    volume::JudgeOptions options;
    options.cancel = &InterruptFlag();
    // Judging is reading and decoding: the files are shared out over a few threads (devices
    // take reads from several threads at once), each verdict into its own slot.
    std::vector<std::optional<volume::ConditionVerdict>> verdicts(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    // hardware_concurrency may return 0, and the max turns that into 1 thread. On a 16-core
    // machine the min caps it at 8 threads.
    const unsigned threads = std::max(1U, std::min(8U, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // Each atomic increment hands out a different index, so no file is judged twice. Each
            // thread writes only its own slot, so the verdicts need no lock, and a raised
            // interrupt flag stops each thread before its next file.
            for (std::size_t i = next++; i < files.size() && !InterruptFlag().load(); i = next++) {
                verdicts[i] = volume::JudgeFind(built.source.device.get(), files[i], live, options);
                ++done;
            }
        });
    }
    // Progress is drawn only when stderr is a terminal. The first update comes after 500 ms, so a
    // short run draws nothing and leaves no line to clear.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    bool drawn = false;
    while (terminal && done.load() < files.size() && !InterruptFlag().load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::fprintf(stderr, "\r\033[Kjudging %zu/%zu files", done.load(), files.size());
        drawn = true;
    }
    // The workers must be joined before the verdicts are read; the progress loop may exit early on
    // Ctrl-C while threads are still finishing.
    for (std::thread& w : workers) w.join();
    if (drawn) std::fprintf(stderr, "\r\033[K");
    // A file whose judging Ctrl-C cut short stays unjudged.
    const bool interrupted = InterruptFlag().load();
    for (std::size_t i = 0; i < files.size(); ++i) {
        // On interrupt, a verdict whose detail is "check cancelled" is thrown away so the file
        // counts as unjudged. Without an interrupt, that verdict is kept.
        if (verdicts[i] && !(interrupted && verdicts[i]->detail == "check cancelled")) {
            built.conditions[files[i]] = std::move(*verdicts[i]);
        }
    }
    const std::uint32_t wanted = ConditionMask(args.filter.conditions);
    // A zero mask means no condition was asked for; the verdicts are kept, but ticks and the
    // filtered flag stay as they were.
    if (wanted == 0) return;
    // Only the files in the wanted conditions stay ticked; a file left unjudged by Ctrl-C
    // passes no condition.
    std::size_t matches = 0;
    for (CFileNode* file : files) {
        const auto it = built.conditions.find(file);
        const bool pass = it != built.conditions.end() &&
                          (wanted & (1U << static_cast<unsigned>(it->second.condition))) != 0;
        file->GetProperties()->SetCheckState(pass ? kChecked : kUnchecked);
        if (pass) ++matches;
    }
    // Every file was judged when no filter ran, so this pass only unticks files that have no
    // stored verdict.
    if (!onlyTicked) {
        // Nothing was ticked before: the files that were not judged are not listed either.
        VisitPreOrder(root, [&](CFileNode* node, int depth) {
            if (depth > 0 && !node->IsFolder() && node->GetProperties() != nullptr &&
                built.conditions.find(node) == built.conditions.end()) {
                node->GetProperties()->SetCheckState(kUnchecked);
            }
            return true;
        });
    }
    // Folder ticks and statistics are derived from the files, so both are recomputed after the
    // file ticks change.
    RecomputeCheckStates(root);
    root->RecomputeStatistics();
    built.report.filtered = true;
    built.report.matches = matches;
}

void PrintConditionSummary(std::FILE* out, const volume::FindConditionTable& conditions) {
    if (conditions.empty()) return;
    // The count is indexed by the condition's enum value; the slot order is intact, damaged,
    // overwritten, unchecked, as printed.
    std::array<std::size_t, 4> counts{};
    for (const auto& [node, verdict] : conditions) ++counts[static_cast<std::size_t>(verdict.condition)];
    using volume::FindCondition;
    std::fprintf(out, "Conditions: %zu intact, %zu damaged, %zu overwritten, %zu unchecked\n",
                 counts[static_cast<std::size_t>(FindCondition::kIntact)],
                 counts[static_cast<std::size_t>(FindCondition::kDamaged)],
                 counts[static_cast<std::size_t>(FindCondition::kOverwritten)],
                 counts[static_cast<std::size_t>(FindCondition::kUnchecked)]);
}

void PrintSavedConditions(std::FILE* out, CFileNode* root, const volume::FindConditionTable& conditions) {
    if (conditions.empty()) return;
    std::fprintf(out, "Condition of each saved file:\n");
    VisitPreOrder(root, [&](CFileNode* node, int depth) {
        // Only ticked files are listed here, and a ticked file without a verdict is skipped
        // silently.
        if (depth == 0 || node->IsFolder() || !Ticked(node)) return true;
        const auto it = conditions.find(node);
        if (it == conditions.end()) return true;
        // The path and the detail are escaped because both can come from on-disk data. The
        // brackets appear only when the detail is not empty.
        std::fprintf(out, "  %s: %s%s%s%s\n", EscapeControls(PathOf(node, root)).c_str(),
                     volume::ConditionText(it->second.condition), it->second.detail.empty() ? "" : " (",
                     EscapeControls(it->second.detail).c_str(), it->second.detail.empty() ? "" : ")");
        return true;
    });
    PrintConditionSummary(out, conditions);
}

}  // namespace cli
