/*
 * Tests for the scan frame. OpenFoundPartition gives a found partition to the first controller in
 * the list that supports its file system, and FakeController records how many trees it built.
 * RunOnWorker runs a job on another thread, and the calling side keeps pumping events until the
 * result is stored, with either a spinning pump or one that blocks until woken. CProgressState
 * reports stages, positions and outside cancellation, and FormatElapsed turns milliseconds into
 * hours, minutes and seconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "model/build_callback.h"
#include "model/run_on_worker.h"
#include "model/search_controller.h"

namespace {

// Supports checks its own type list before asking the base class; BuildTree counts each call and
// gives back a root that carries the partition's type.
class FakeController : public IFileSystemSearchController {
public:
    FakeController(std::int32_t kind, std::vector<std::int32_t> types) : kind(kind), types(std::move(types)) {}
    void SetDevice(IStorageDev*) override {}
    void SetChunkSectors(std::uint32_t) override {}
    void BeginSearch() override {}
    std::int32_t SearchChunk(std::uint64_t, std::uint64_t, SearchStatistics&) override { return 1; }
    void CollectResults(std::vector<std::unique_ptr<CSearchedPartitionInfo>>&) override {}
    void SetRawResultSet(CRawResultSet*) override {}
    [[nodiscard]] std::int32_t GetKind() const override { return kind; }
    CFileSystemNode* BuildTree(CSearchedPartitionInfo* partition, IStorageDev*, std::int32_t, std::int32_t,
                               std::int32_t, IDIRBuildCallback*) override {
        ++built;
        auto* root = new CFileSystemNode(new CMyFileProperties(u"v", kAttrDirectory));
        root->SetFileSystemType(partition->fsType);
        return root;
    }
    [[nodiscard]] bool Supports(std::int32_t fsType) const override {
        for (std::int32_t t : types) {
            if (t == fsType) return true;
        }
        return IFileSystemSearchController::Supports(fsType);
    }
    std::int32_t kind;
    std::vector<std::int32_t> types;
    int built = 0;
};

TEST(ScanFrame, FoundPartitionIsOpenedByTheFirstControllerThatSupportsIt) {
    FakeController fat(1, {kFsFat12, kFsFat16, kFsFat32});
    FakeController ntfs(0, {kFsNtfs, kFsFat32});
    FakeController raw(2, {});
    CControllerList list;
    // Both fat and ntfs support FAT32; fat is added before ntfs, so it must be the one that
    // builds.
    list.AddController(&raw);
    list.AddController(&fat);
    list.AddController(&ntfs);

    CSearchedPartitionInfo fat32;
    fat32.fsType = kFsFat32;
    TreePtr tree(OpenFoundPartition(list, &fat32, nullptr, 0, nullptr));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(fat.built, 1);
    EXPECT_EQ(ntfs.built, 0);

    CSearchedPartitionInfo exfat;
    exfat.fsType = kFsExFat;
    // No controller supports exFAT, so the open gives nothing; the test also pins the partition's
    // kind and score after that refusal.
    EXPECT_EQ(OpenFoundPartition(list, &exfat, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(raw.built, 0) << "the carving controller supports no type";
    EXPECT_EQ(exfat.GetKind(), 3);
    EXPECT_EQ(exfat.structureScore, 1);
}

TEST(ScanFrame, RunOnWorkerPumpsUntilTheResultIsStored) {
    std::atomic<int> pumps{0};
    std::atomic<bool> release{false};
    // The job spins until the fourth pump sets release, so a result shows the caller kept pumping
    // while the job ran.
    const int result = RunOnWorker(
        [&] {
            while (!release.load()) std::this_thread::yield();
            return 42;
        },
        [&] {
            if (++pumps > 3) release = true;
        });
    EXPECT_EQ(result, 42);
    EXPECT_GT(pumps.load(), 3) << "the waiting side kept pumping while the job ran";
    // With no pump given, a throwing job still returns, with a null result.
    EXPECT_EQ(RunOnWorker([]() -> CFileNode* { throw 1; }), nullptr)
        << "a job that throws yields no result";
}

TEST(ScanFrame, RunOnWorkerWakesABlockingPumpWhenTheJobIsDone) {
    // A pump that sleeps until it is woken (as the desktop's waits for its next event): the
    // worker's wake after storing its result ends the last wait, so nothing spins and nothing
    // waits for a tick that never comes.
    std::mutex lock;
    std::condition_variable woken;
    bool wake = false;
    int pumps = 0;
    // The first function blocks until woken and counts a pump; the second is the wake, which sets
    // the flag under the lock before notifying, so the wake cannot be lost.
    const EventPump blocking(
        [&] {
            std::unique_lock<std::mutex> hold(lock);
            woken.wait(hold, [&] { return wake; });
            wake = false;
            ++pumps;
        },
        [&] {
            {
                std::lock_guard<std::mutex> hold(lock);
                wake = true;
            }
            woken.notify_all();
        });
    // The job sleeps 50 ms while the pump is blocked; only the worker's wake after storing 42 can
    // end the wait.
    const int result = RunOnWorker(
        [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return 42;
        },
        blocking);
    EXPECT_EQ(result, 42);
    EXPECT_LE(pumps, 1) << "the waiting side slept through the job and woke once at its end";
}

// Counts Refresh calls, so the test can check that stage changes reach the display.
class RecordingProgress : public CProgressState {
public:
    int refreshes = 0;

protected:
    void Refresh() override { ++refreshes; }
};

TEST(ScanFrame, ProgressSinkReportsStagesAndCancellation) {
    RecordingProgress p;
    // Text 1702 is the NTFS tree-building line, so StageText gives it back; the stage has 10
    // steps.
    EXPECT_EQ(p.BeginStage(p.LoadText(1702), 10), 0);
    EXPECT_EQ(p.StageText(), "Building NTFS directory tree...");
    EXPECT_EQ(p.Advance(3), 0);
    // EndStage moves the position to the stage's full 10, whatever was advanced before.
    EXPECT_EQ(p.Position(), 3u);
    EXPECT_EQ(p.EndStage(), 0);
    EXPECT_EQ(p.Position(), 10u);
    EXPECT_GE(p.refreshes, 1);
    std::atomic<bool> interrupted{false};
    // Poll reads the outside flag on each call and returns kCancelled once it is set.
    p.SetExternalCancel(&interrupted);
    EXPECT_EQ(p.Poll(), 0);
    interrupted = true;
    EXPECT_EQ(p.Poll(), kCancelled);
    // 3,723,000 ms is 1 h 2 min 3 s; 999 ms is under a second and shows as zero.
    EXPECT_EQ(FormatElapsed(3'723'000), "01:02:03");
    EXPECT_EQ(FormatElapsed(999), "00:00:00");
}

}  // namespace
