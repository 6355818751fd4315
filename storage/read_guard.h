// The bottom of every source that is opened: a guard that remembers the sectors found
// unreadable, so that a failing disk is never asked twice for the same bad sector, narrows
// every failed read down to the sectors that fail, and reports them to one place for the
// whole process (the command's summary, its JSON, the desktop's dialogs and the log).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/storage_dev.h"

namespace storage {

struct SectorRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    friend bool operator==(const SectorRun&, const SectorRun&) = default;
};

// Sector runs merged as they are added (adjacent and overlapping runs become one).
class CSectorRuns {
public:
    // Adds [first, first + count); answers how many of its sectors were not there before.
    std::uint64_t Add(std::uint64_t first, std::uint64_t count);
    // How many sectors of [first, first + count) are in the set.
    [[nodiscard]] std::uint64_t CountIn(std::uint64_t first, std::uint64_t count) const;
    [[nodiscard]] bool Empty() const { return runs.empty(); }
    [[nodiscard]] std::uint64_t Total() const { return total; }
    [[nodiscard]] std::vector<SectorRun> First(std::size_t most) const;

private:
    std::map<std::uint64_t, std::uint64_t> runs;  // first -> count, disjoint, not adjacent
    std::uint64_t total = 0;
};

// The unreadable sectors seen by every guard of the process, per device.
struct UnreadableSummary {
    std::uint64_t sectors = 0;
    std::vector<std::pair<std::string, SectorRun>> firstRuns;  // device, run; the first kListed
    static constexpr std::size_t kListed = 10;
    [[nodiscard]] bool Empty() const { return sectors == 0; }
    // "3 sectors unreadable, read as zeros: 100, 2048-2049 (disk.img)"; empty when none.
    [[nodiscard]] std::string Describe() const;
};
UnreadableSummary UnreadableSectorsSeen();
// Forgets what was seen (a new source in the desktop application).
void ForgetUnreadableSectors();
// Records a run found unreadable on the named device; a run not seen before is logged once.
// The guards call it, and so do readers that go around them (the image copy's fast pass).
void ReportUnreadable(const std::string& device, std::uint64_t first, std::uint64_t count);

class CReadGuardDev : public IStorageDev {
public:
    // name: how the log and the summaries call the device (its path).
    CReadGuardDev(std::unique_ptr<IStorageDev> inner, std::string name);

    [[nodiscard]] bool ReadSectors(void* buffer, std::uint64_t firstSector,
                                   std::uint64_t sectorCount) override;
    std::uint64_t GetSectorCount() override { return sectors; }
    std::int32_t GetDeviceType() override { return inner->GetDeviceType(); }
    std::uint64_t ReadSectorsSalvaging(void* buffer, std::uint64_t firstSector,
                                       std::uint64_t sectorCount) override;

    // One attempt at the run, narrowed nowhere: a caller that skips ahead past a bad area
    // (the image copy's first pass) asks this. Known unreadable sectors fail at once, without
    // asking the device again; a failed single sector is recorded.
    [[nodiscard]] bool ReadOnce(void* buffer, std::uint64_t firstSector, std::uint64_t sectorCount);
    // Sectors of [first, first + count) known to be unreadable.
    [[nodiscard]] std::uint64_t KnownUnreadable(std::uint64_t first, std::uint64_t count) const;
    [[nodiscard]] IStorageDev& Inner() { return *inner; }
    [[nodiscard]] const std::string& Name() const { return name; }

private:
    std::uint64_t Salvage(std::uint8_t* buffer, std::uint64_t first, std::uint64_t count);
    void NoteUnreadable(std::uint64_t first, std::uint64_t count);

    std::unique_ptr<IStorageDev> inner;
    std::string name;
    std::uint64_t sectors;
    mutable std::mutex lock;  // guards bad
    CSectorRuns bad;
};

// SalvageSectors that also lists the sectors that became zeros (in order, as sector numbers
// of device), for a reader that keeps the run (the read-ahead ring).
std::uint64_t SalvageSectorsListing(IStorageDev& device, void* buffer, std::uint64_t first, std::uint64_t count,
                                    std::vector<std::uint64_t>& unreadable);

// The device under a guard (the device itself when it has none): for the queries that belong
// to one kind of device (a disk's geometry, a container's description).
IStorageDev* Unguarded(IStorageDev* device);

// Wraps a freshly opened device in its guard (none stays none).
std::unique_ptr<IStorageDev> GuardDevice(std::unique_ptr<IStorageDev> device, const std::string& name);

}  // namespace storage
