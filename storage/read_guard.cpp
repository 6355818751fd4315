#include "storage/read_guard.h"

#include <algorithm>
#include <cstring>

#include "support/log.h"

namespace storage {

namespace {

constexpr std::uint64_t kSplitWays = 8;  // a failed run is gone over in eighths

// Reads a run whose whole read failed, piece by piece: each eighth is read whole, a failed
// one is split again, and a single sector that fails becomes zeros. Known unreadable sectors
// are never asked for again. Answers the sectors that became zeros.
template <class Read, class Known, class Bad>
std::uint64_t SplitRead(std::uint8_t* buffer, std::uint64_t first, std::uint64_t count, Read& read,
                        Known& known, Bad& bad) {
    std::uint64_t zeros = 0;
    const std::uint64_t piece = count <= kSplitWays ? 1 : (count + kSplitWays - 1) / kSplitWays;
    for (std::uint64_t offset = 0; offset < count; offset += piece) {
        const std::uint64_t n = std::min(piece, count - offset);
        std::uint8_t* at = buffer + offset * kSectorSize;
        const std::uint64_t knownBad = known(first + offset, n);
        if (knownBad == n) {
            std::memset(at, 0, n * kSectorSize);
            zeros += n;
            continue;
        }
        if (knownBad == 0 && read(at, first + offset, n)) continue;
        if (n == 1) {
            std::memset(at, 0, kSectorSize);
            bad(first + offset);
            ++zeros;
            continue;
        }
        zeros += SplitRead(at, first + offset, n, read, known, bad);
    }
    return zeros;
}

// The sectors of [first, first + count) that lie on a device of total sectors; the rest of
// the buffer is zeroed.
std::uint64_t InsidePart(std::uint8_t* buffer, std::uint64_t first, std::uint64_t count, std::uint64_t total) {
    const std::uint64_t inside = first >= total ? 0 : std::min(count, total - first);
    if (inside < count) std::memset(buffer + inside * kSectorSize, 0, (count - inside) * kSectorSize);
    return inside;
}

struct Registry {
    std::mutex lock;
    std::map<std::string, CSectorRuns> devices;
    std::uint64_t total = 0;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

std::string RunText(const SectorRun& run) {
    if (run.count == 1) return std::to_string(run.first);
    return std::to_string(run.first) + "-" + std::to_string(run.first + run.count - 1);
}

}  // namespace

std::uint64_t SalvageSectors(IStorageDev& device, void* buffer, std::uint64_t first, std::uint64_t count) {
    if (count == 0) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t inside = InsidePart(out, first, count, device.GetSectorCount());
    std::uint64_t zeros = count - inside;
    if (inside == 0 || device.ReadSectors(out, first, inside)) return zeros;
    auto read = [&](std::uint8_t* at, std::uint64_t s, std::uint64_t n) { return device.ReadSectors(at, s, n); };
    auto known = [](std::uint64_t, std::uint64_t) -> std::uint64_t { return 0; };
    auto bad = [](std::uint64_t) {};
    return zeros + SplitRead(out, first, inside, read, known, bad);
}

std::uint64_t SalvageSectorsListing(IStorageDev& device, void* buffer, std::uint64_t first, std::uint64_t count,
                                    std::vector<std::uint64_t>& unreadable) {
    if (count == 0) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t inside = InsidePart(out, first, count, device.GetSectorCount());
    for (std::uint64_t s = first + inside; s < first + count; ++s) unreadable.push_back(s);
    if (inside == 0 || device.ReadSectors(out, first, inside)) return count - inside;
    auto read = [&](std::uint8_t* at, std::uint64_t s, std::uint64_t n) { return device.ReadSectors(at, s, n); };
    auto known = [](std::uint64_t, std::uint64_t) -> std::uint64_t { return 0; };
    std::vector<std::uint64_t> inPart;
    auto bad = [&](std::uint64_t s) { inPart.push_back(s); };
    const std::uint64_t zeros = SplitRead(out, first, inside, read, known, bad);
    unreadable.insert(unreadable.end(), inPart.begin(), inPart.end());
    std::sort(unreadable.begin(), unreadable.end());
    return zeros + (count - inside);
}

// ---- CSectorRuns ----

std::uint64_t CSectorRuns::Add(std::uint64_t first, std::uint64_t count) {
    if (count == 0) return 0;
    if (count > UINT64_MAX - first) count = UINT64_MAX - first;
    const std::uint64_t before = CountIn(first, count);
    std::uint64_t lo = first;
    std::uint64_t hi = first + count;
    // Merge with every run that overlaps or touches [lo, hi).
    auto it = runs.upper_bound(lo);
    if (it != runs.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second >= lo) it = prev;
    }
    while (it != runs.end() && it->first <= hi) {
        lo = std::min(lo, it->first);
        hi = std::max(hi, it->first + it->second);
        total -= it->second;
        it = runs.erase(it);
    }
    runs.emplace(lo, hi - lo);
    total += hi - lo;
    return count - before;
}

std::uint64_t CSectorRuns::CountIn(std::uint64_t first, std::uint64_t count) const {
    if (count == 0 || runs.empty()) return 0;
    const std::uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    std::uint64_t n = 0;
    auto it = runs.upper_bound(first);
    if (it != runs.begin()) --it;
    for (; it != runs.end() && it->first < end; ++it) {
        const std::uint64_t lo = std::max(first, it->first);
        const std::uint64_t hi = std::min(end, it->first + it->second);
        if (lo < hi) n += hi - lo;
    }
    return n;
}

std::vector<SectorRun> CSectorRuns::First(std::size_t most) const {
    std::vector<SectorRun> out;
    for (auto it = runs.begin(); it != runs.end() && out.size() < most; ++it) out.push_back({it->first, it->second});
    return out;
}

// ---- the process-wide record ----

void ReportUnreadable(const std::string& device, std::uint64_t first, std::uint64_t count) {
    Registry& registry = TheRegistry();
    std::uint64_t added = 0;
    {
        std::lock_guard guard(registry.lock);
        added = registry.devices[device].Add(first, count);
        registry.total += added;
    }
    if (added > 0) {
        LogA3("unreadable sectors %s (%llu) on %s: read as zeros", RunText({first, count}).c_str(),
              static_cast<unsigned long long>(count), device.c_str());
    }
}

UnreadableSummary UnreadableSectorsSeen() {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    UnreadableSummary summary;
    summary.sectors = registry.total;
    for (const auto& [name, runs] : registry.devices) {
        for (const SectorRun& run : runs.First(UnreadableSummary::kListed - summary.firstRuns.size()))
            summary.firstRuns.emplace_back(name, run);
        if (summary.firstRuns.size() >= UnreadableSummary::kListed) break;
    }
    return summary;
}

void ForgetUnreadableSectors() {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    registry.devices.clear();
    registry.total = 0;
}

std::string UnreadableSummary::Describe() const {
    if (sectors == 0) return {};
    std::string text = std::to_string(sectors) +
                       (sectors == 1 ? " sector could not be read and was" : " sectors could not be read and were") +
                       " taken as zeros:";
    std::string device;
    for (std::size_t i = 0; i < firstRuns.size(); ++i) {
        const auto& [name, run] = firstRuns[i];
        if (name != device) {
            text += (i == 0 ? " " : "; ") + name + " sector" + (run.count == 1 && firstRuns.size() == 1 ? " " : "s ");
            device = name;
        } else {
            text += ", ";
        }
        text += RunText(run);
    }
    std::uint64_t listed = 0;
    for (const auto& entry : firstRuns) listed += entry.second.count;
    if (listed < sectors) text += ", ...";
    return text;
}

// ---- CReadGuardDev ----

CReadGuardDev::CReadGuardDev(std::unique_ptr<IStorageDev> inner, std::string name)
    : inner(std::move(inner)), name(std::move(name)), sectors(this->inner->GetSectorCount()) {}

std::uint64_t CReadGuardDev::KnownUnreadable(std::uint64_t first, std::uint64_t count) const {
    std::lock_guard guard(lock);
    return bad.CountIn(first, count);
}

void CReadGuardDev::NoteUnreadable(std::uint64_t first, std::uint64_t count) {
    {
        std::lock_guard guard(lock);
        bad.Add(first, count);
    }
    ReportUnreadable(name, first, count);
}

std::uint64_t CReadGuardDev::Salvage(std::uint8_t* buffer, std::uint64_t first, std::uint64_t count) {
    std::vector<SectorRun> found;
    auto read = [&](std::uint8_t* at, std::uint64_t s, std::uint64_t n) { return inner->ReadSectors(at, s, n); };
    auto known = [&](std::uint64_t s, std::uint64_t n) { return KnownUnreadable(s, n); };
    auto note = [&](std::uint64_t s) {
        if (!found.empty() && found.back().first + found.back().count == s) {
            ++found.back().count;
        } else {
            found.push_back({s, 1});
        }
    };
    const std::uint64_t zeros = SplitRead(buffer, first, count, read, known, note);
    for (const SectorRun& run : found) NoteUnreadable(run.first, run.count);
    return zeros;
}

bool CReadGuardDev::ReadSectors(void* buffer, std::uint64_t first, std::uint64_t count) {
    if (count == 0) return true;
    if (first >= sectors || count > sectors - first) return false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (KnownUnreadable(first, count) == 0 && inner->ReadSectors(out, first, count)) return true;
    // Narrowed down at once, so that every reader's failure names its sectors; a run whose
    // pieces all read (a passing fault) counts as read.
    return Salvage(out, first, count) == 0;
}

std::uint64_t CReadGuardDev::ReadSectorsSalvaging(void* buffer, std::uint64_t first, std::uint64_t count) {
    if (count == 0) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t inside = InsidePart(out, first, count, sectors);
    const std::uint64_t outside = count - inside;
    if (inside == 0) return outside;
    if (KnownUnreadable(first, inside) == 0 && inner->ReadSectors(out, first, inside)) return outside;
    return outside + Salvage(out, first, inside);
}

bool CReadGuardDev::ReadOnce(void* buffer, std::uint64_t first, std::uint64_t count) {
    if (count == 0) return true;
    if (first >= sectors || count > sectors - first) return false;
    if (KnownUnreadable(first, count) != 0) return false;
    if (inner->ReadSectors(buffer, first, count)) return true;
    if (count == 1) NoteUnreadable(first, 1);
    return false;
}

IStorageDev* Unguarded(IStorageDev* device) {
    if (auto* guard = dynamic_cast<CReadGuardDev*>(device)) return &guard->Inner();
    return device;
}

std::unique_ptr<IStorageDev> GuardDevice(std::unique_ptr<IStorageDev> device, const std::string& name) {
    if (!device) return device;
    return std::make_unique<CReadGuardDev>(std::move(device), name);
}

}  // namespace storage
