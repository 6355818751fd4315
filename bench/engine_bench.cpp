// Speed of the three engines' Deleted Recovery scans over fixture images held in memory, so
// that only the parsing and tree building are timed.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "exfat/exfat_scan.h"
#include "fat/fat_scan.h"
#include "model/file_node.h"
#include "ntfs/ntfs_scan.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"
#include "testkit/tree_helpers.h"

namespace {

// The engines build on a worker thread; the waiting side only yields, so the timing is the
// worker's (a sleeping pump would add its naps).
void YieldPump() { std::this_thread::yield(); }

template <typename Scan>
void BenchScan(benchmark::State& state, const char* image, Scan scan) {
    const std::string path = testkit::FixtureImage(image);
    if (path.empty()) {
        state.SkipWithError("fixture image missing");
        return;
    }
    testkit::MemoryDev device(testkit::ReadAll(path));
    for (auto _ : state) {
        TreePtr root(scan(&device));
        benchmark::DoNotOptimize(root.get());
    }
}

void BM_NtfsScan(benchmark::State& state) {
    BenchScan(state, "ntfs-basic", [](IStorageDev* d) { return ScanNtfsVolume(d, 0, nullptr, YieldPump); });
}
BENCHMARK(BM_NtfsScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FatScan(benchmark::State& state) {
    BenchScan(state, "fat32", [](IStorageDev* d) { return ScanFatVolume(d, 0, nullptr, YieldPump); });
}
BENCHMARK(BM_FatScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExFatScan(benchmark::State& state) {
    BenchScan(state, "exfat", [](IStorageDev* d) { return ScanExFatVolume(d, 0, nullptr, YieldPump); });
}
BENCHMARK(BM_ExFatScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
