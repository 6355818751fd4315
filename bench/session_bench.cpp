// Speed of session files: writing and reopening a scan of one million files (an NTFS volume
// of 1000 folders of 1000 files, each file with its record, its times and two extents), and
// writing the checkpoint of a carving-only scan that holds 10,000 to 1,000,000 finds (what
// each checkpoint of a scan costs, once every five minutes).
//   ./build/release/bench/halyard_bench --benchmark_filter=Session
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "model/volume_tree.h"
#include "ntfs/ntfs_properties.h"
#include "testkit/memory_dev.h"
#include "volume/session.h"

namespace {

// 2^31 sectors of 512 bytes are 2^40 bytes.
constexpr std::uint64_t kSourceSectors = std::uint64_t{1} << 31;  // a 1 TiB source

TreePtr BuildTree() {
    auto rootProps = MakeNtfsFolderProperties(u"Root", 0);
    // rootProps is moved into the volume root and must not be used after this line.
    TreePtr root(MakeVolumeRoot(std::move(rootProps), 2048, 8, kFsNtfs, u"DATA"));
    // Starts at sector 4096 and grows by 2 per file across all folders. The last of the 1,000,000
    // files gets 4096 + 2 × 999,999 = 2,003,094.
    std::uint64_t record = 4096;
    for (int d = 0; d < 1000; ++d) {
        // A letter from d % 26 and a digit from d % 10 repeat together every 130 folders, so the
        // 1000 folders share 130 distinct names. release() hands the properties to the node.
        auto* folder = new CFileNode(MakeNtfsFolderProperties(u"folder " + std::u16string(1, static_cast<char16_t>(u'a' + d % 26)) +
                                                                  std::u16string(1, static_cast<char16_t>(u'0' + d % 10)),
                                                              0)
                                         .release());
        root->AppendChild(folder);
        for (int f = 0; f < 1000; ++f) {
            auto p = std::make_unique<CNTFSFileProperties>();
            // Only the digit f % 10 varies, so each folder holds just ten distinct file names.
            p->SetName(u"IMG_" + std::u16string(1, static_cast<char16_t>(u'0' + f % 10)) + u"2024 holiday photo.jpg");
            p->size = 100'000 + f;
            p->attributes = kAttrArchive;
            p->creationTime = std::uint64_t{133'000'000'000'000'000} + static_cast<std::uint64_t>(f);
            p->modificationTime = p->creationTime + std::uint64_t{10'000'000};
            p->accessTime = p->modificationTime;
            p->state = f % 10 == 0 ? kStateDeleted : 0;
            p->recordSector = record;
            // record is advanced before the runs are built, so they use the new value. The first
            // file has recordSector 4096, with runs at 4098 × 4 = 16392 (20 long) and 16492 (5
            // long).
            record += 2;
            auto runs = std::make_unique<CNoneResidentNTFSDataRunList>();
            runs->Append(static_cast<std::int64_t>(record * 4), 20);
            runs->Append(static_cast<std::int64_t>(record * 4 + 100), 5);
            p->dataRuns = std::move(runs);
            folder->AppendChild(new CFileNode(p.release()));
        }
    }
    return root;
}

// The mode, sector count and two 64-character hash strings are fixed. Every save and open
// therefore works on the same source description.
volume::Session MakeSession() {
    volume::Session s;
    s.mode = "deleted";
    s.source.sectors = kSourceSectors;
    s.source.headSha256 = std::string(64, 'a');
    s.source.tailSha256 = std::string(64, 'b');
    s.tree = BuildTree();
    return s;
}

// The process id in the name keeps two bench processes from writing the same file.
std::string BenchFile() {
    return (std::filesystem::temp_directory_path() / ("halyard-session-bench-" + std::to_string(::getpid()) + ".hys"))
        .string();
}

void BM_SessionSave(benchmark::State& state) {
    const volume::Session session = MakeSession();
    const std::string path = BenchFile();
    for (auto _ : state) {
        const volume::SessionResult r = volume::SaveSession(path, session);
        if (!r.Ok()) state.SkipWithError(r.reason.c_str());
    }
    // Measured after the loop, so this is the size written by the last save, in decimal megabytes.
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    state.counters["nodes"] = 1'001'001;
    std::remove(path.c_str());
}
BENCHMARK(BM_SessionSave)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SessionOpen(benchmark::State& state) {
    const std::string path = BenchFile();
    {
        const volume::Session session = MakeSession();
        if (!volume::SaveSession(path, session).Ok()) state.SkipWithError("the session could not be written");
    }
    for (auto _ : state) {
        volume::Session reopened;
        const volume::SessionResult r = volume::OpenSession(path, nullptr, reopened);
        if (!r.Ok()) state.SkipWithError(r.reason.c_str());
        benchmark::DoNotOptimize(reopened.tree.get());
    }
    state.counters["nodes"] = 1'001'001;
    std::remove(path.c_str());
}
BENCHMARK(BM_SessionOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CheckpointSave(benchmark::State& state) {
    volume::Session session;
    session.mode = "full";
    session.source.sectors = kSourceSectors;
    session.source.headSha256 = std::string(64, 'a');
    session.source.tailSha256 = std::string(64, 'b');
    volume::SessionCheckpoint c;
    c.rawOnly = true;
    // The five types match the type field 1 + i % 5 of the finds, which cycles through 1 to 5.
    c.types = {1, 2, 3, 4, 5};
    // One of the Arg values below: 10,000, 100,000 or 1,000,000 finds.
    const auto finds = static_cast<std::uint64_t>(state.range(0));
    // A find every 1024 sectors, of 300 KB.
    for (std::uint64_t i = 0; i < finds; ++i) c.carving.push_back({i * 1024 + 7, 300'000, 1 + static_cast<std::int32_t>(i % 5), 1});
    // Rounds up to the next multiple of 6144 strictly above the last find area. For 10,000 finds,
    // 10,240,000 / 6144 = 1666, and 1667 × 6144 = 10,242,048. An exact multiple still moves on one
    // full step.
    c.nextSector = (finds * 1024 / 6144 + 1) * 6144;
    session.checkpoint = std::move(c);
    const std::string path = BenchFile();
    for (auto _ : state) {
        const volume::SessionResult r = volume::SaveSession(path, session);
        if (!r.Ok()) state.SkipWithError(r.reason.c_str());
    }
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    std::remove(path.c_str());
}
// Each size runs three timed saves, so the million-find checkpoint is written only three times.
BENCHMARK(BM_CheckpointSave)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
