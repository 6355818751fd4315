// Read throughput of each disk-image container against the raw disk it holds, page cache warm:
// whole-disk reads in 1 MiB pieces through the device, nothing else timed. By default over the
// fixture containers of mbr3 (mostly unallocated, so sparse formats read zeros they never
// store); bench/image_read_bench.sh sets HALYARD_IMAGE_BENCH_DIR to a folder of containers of
// a disk full of random data (disk.raw, disk.E01, disk.vhd, ...) for the figures that count.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "storage/image_open.h"
#include "testkit/container_fixtures.h"
#include "testkit/fixtures.h"

namespace {

void BenchRead(benchmark::State& state, const std::string& path) {
    std::string error;
    auto dev = path.empty() ? nullptr : storage::OpenImageFile(path, error);
    if (!dev) {
        state.SkipWithError("fixture missing or unreadable");
        return;
    }
    const std::uint64_t total = dev->GetSectorCount();
    std::vector<std::uint8_t> buffer(2048 * kSectorSize);
    for (auto _ : state) {
        for (std::uint64_t s = 0; s < total; s += 2048) {
            const std::uint64_t n = total - s < 2048 ? total - s : 2048;
            if (!dev->ReadSectors(buffer.data(), s, n)) state.SkipWithError("read failed");
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total * kSectorSize));
}

// The file of one format: "NAME" in the bench folder, else the fixture container.
std::string Container(const char* benchName, const char* fixtureName) {
    if (const char* dir = std::getenv("HALYARD_IMAGE_BENCH_DIR")) {
        return std::string(dir) + "/" + benchName;
    }
    if (std::string(fixtureName) == "mbr3") return testkit::FixtureImage("mbr3");
    const std::string dir = testkit::ContainerFixtureDir();
    return dir.empty() ? std::string() : dir + "/" + fixtureName;
}

void BM_ImageRead_raw(benchmark::State& s) {
    BenchRead(s, Container("disk.raw", "mbr3"));
}
void BM_ImageRead_E01(benchmark::State& s) {
    BenchRead(s, Container("disk.E01", "mbr3.E01"));
}
void BM_ImageRead_VhdDynamic(benchmark::State& s) {
    BenchRead(s, Container("disk.vhd", "mbr3-dynamic.vhd"));
}
void BM_ImageRead_VhdFixed(benchmark::State& s) {
    BenchRead(s, Container("disk-fixed.vhd", "mbr3-fixed.vhd"));
}
void BM_ImageRead_Vhdx(benchmark::State& s) {
    BenchRead(s, Container("disk.vhdx", "mbr3.vhdx"));
}
void BM_ImageRead_Vmdk(benchmark::State& s) {
    BenchRead(s, Container("disk.vmdk", "mbr3.vmdk"));
}
void BM_ImageRead_Qcow2(benchmark::State& s) {
    BenchRead(s, Container("disk.qcow2", "mbr3.qcow2"));
}
void BM_ImageRead_SplitRaw(benchmark::State& s) {
    BenchRead(s, Container("disk.split.001", "mbr3-split.raw.001"));
}

} // namespace

BENCHMARK(BM_ImageRead_raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageRead_E01)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageRead_VhdDynamic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageRead_VhdFixed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageRead_Vhdx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageRead_Vmdk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageRead_Qcow2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageRead_SplitRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
