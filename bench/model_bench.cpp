// Speed of the tree operations the browser runs on large volumes: the statistics walk, the
// filtered copy of Deleted Recovery and the search by name, over a tree of one million files.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "model/file_node.h"
#include "model/file_filter.h"
#include "model/search.h"

namespace {

// 1000 folders of 1000 files; every tenth file deleted, every hundredth named like a report.
CFileSystemNode* BuildTree() {
    // The root is a CFileSystemNode and every node below it is a plain CFileNode. The benchmarks
    // that cast tree.get() to CFileSystemNode rely on this. Folder names repeat, since 'a' + d %
    // 26 gives only 26 distinct names over the 1000 folders.
    auto* root = new CFileSystemNode(new CMyFileProperties(u"1 NTFS", kAttrDirectory));
    for (int d = 0; d < 1000; ++d) {
        auto* folder = new CFileNode(new CMyFileProperties(u"folder " + std::u16string(1, static_cast<char16_t>(u'a' + d % 26)), kAttrDirectory));
        root->AppendChild(folder);
        for (int f = 0; f < 1000; ++f) {
            // f % 100 == 0 picks files 0, 100, ..., 900, so there are ten reports per folder and
            // 10,000 in the tree. Their digit f % 10 is 0, and each report is also one of the
            // deleted files.
            const std::u16string name = (f % 100 == 0 ? u"Annual Report " : u"photo ") +
                                        std::u16string(1, static_cast<char16_t>(u'0' + f % 10)) + u".jpg";
            // f % 10 == 0 marks 100 files per folder as deleted, 100,000 in all.
            auto* p = new CMyFileProperties(name, kAttrArchive, f % 10 == 0 ? kStateDeleted : 0);
            p->size = f;
            p->validMask = kValidFileSystem;
            folder->AppendChild(new CFileNode(p));
        }
    }
    // The caller owns the tree. It holds 1 root, 1000 folders and 1,000,000 files, which makes the
    // 1,001,001 nodes reported by the counters.
    return root;
}

void BM_SearchByName(benchmark::State& state) {
    TreePtr tree(BuildTree());
    SearchCriteria criteria;
    criteria.nameText = u"report";
    // Prepare runs once, before the timed loop, so only SearchTree is measured.
    criteria.Prepare();
    for (auto _ : state) {
        // A new vector each iteration, so every search starts from an empty result list.
        std::vector<CFileNode*> results;
        const std::size_t found = SearchTree(tree.get(), criteria, false, nullptr, results);
        benchmark::DoNotOptimize(found);
        state.counters["found"] = static_cast<double>(found);
    }
    state.counters["nodes"] = 1'001'001;
}
BENCHMARK(BM_SearchByName)->Unit(benchmark::kMillisecond);

void BM_RecomputeStatistics(benchmark::State& state) {
    TreePtr tree(BuildTree());
    auto* root = static_cast<CFileSystemNode*>(tree.get());
    for (auto _ : state) root->RecomputeStatistics();
}
BENCHMARK(BM_RecomputeStatistics)->Unit(benchmark::kMillisecond);

void BM_TickVolume(benchmark::State& state) {
    TreePtr tree(BuildTree());
    auto* root = static_cast<CFileSystemNode*>(tree.get());
    for (auto _ : state) root->SetCheck(root, false, 3);
}
BENCHMARK(BM_TickVolume)->Unit(benchmark::kMillisecond);

void BM_FilterTreeCopy(benchmark::State& state) {
    for (auto _ : state) {
        // Each iteration builds a new million-node source with the clock paused. Only
        // FilterTreeCopy is timed, and Iterations(3) keeps the number of untimed builds small.
        state.PauseTiming();
        CFileSystemNode* source = BuildTree();
        state.ResumeTiming();
        TreePtr copy(FilterTreeCopy(source, CFileStateFilter(kDeletedStateMask)));
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_FilterTreeCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
