#include "storage/image_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "support/sha256.h"

namespace storage {

namespace {

constexpr std::uint64_t kMaxSkipSectors = std::uint64_t{1} << 21; // 1 GiB
constexpr std::uint64_t kHashPieceBytes = std::uint64_t{1} << 20;

bool WriteAt(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset,
             std::string& error) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? std::strerror(errno) : "the write wrote nothing";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Hashes the image file from its start as far as the copy has finished it, reading back what
// was written, on a thread of its own; what lies before the frontier is never written again.
class FrontHasher {
public:
    FrontHasher(int fd, std::uint64_t bytes) : fd(fd), bytes(bytes), worker([this] { Loop(); }) {}
    ~FrontHasher() {
        {
            std::lock_guard guard(lock);
            abandon.store(true);
        }
        wake.notify_one();
    }
    FrontHasher(const FrontHasher&) = delete;
    FrontHasher& operator=(const FrontHasher&) = delete;

    // Bytes before upTo are final.
    void Advance(std::uint64_t upTo) {
        {
            std::lock_guard guard(lock);
            if (upTo <= frontier) return;
            frontier = std::min(upTo, bytes);
        }
        wake.notify_one();
    }

    // The whole file's hash, once the copy has finished it; empty with the reason in error.
    std::string Finish(std::string& error) {
        Advance(bytes);
        {
            std::lock_guard guard(lock);
            finishing = true;
        }
        wake.notify_one();
        worker.join();
        if (!readError.empty()) {
            error = readError;
            return {};
        }
        return hash.FinalHex();
    }

private:
    void Loop() {
        std::vector<std::uint8_t> buffer(kHashPieceBytes);
        std::unique_lock guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return abandon || frontier > hashed || finishing; });
            if (abandon || (frontier <= hashed && finishing) || !readError.empty()) return;
            const std::uint64_t target = frontier;
            guard.unlock();
            const bool ok = HashUpTo(target, buffer);
            guard.lock();
            if (!ok) return;
        }
    }

    // Reads [hashed, target) into the hash; false with readError set when a read fails.
    bool HashUpTo(std::uint64_t target, std::vector<std::uint8_t>& buffer) {
        while (hashed < target && !abandon.load()) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), target - hashed));
            const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(hashed));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                std::lock_guard guard(lock);
                readError = std::string("reading the image back failed: ") +
                            (n < 0 ? std::strerror(errno) : "it ends early");
                return false;
            }
            hash.Update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
            hashed += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    int fd;
    std::uint64_t bytes;
    std::mutex lock; // guards frontier, finishing, abandon, readError
    std::condition_variable wake;
    std::uint64_t frontier = 0;
    bool finishing = false;
    std::atomic<bool> abandon{false}; // set under lock too, for the wait
    std::string readError;
    std::uint64_t hashed = 0; // the worker's own
    support::Sha256 hash;     // the worker's own until it ends
    std::jthread worker;      // last: it starts once the rest is in place
};

class Copier {
public:
    Copier(IStorageDev& source, int outFd, CImageMap& map, const CopyProgress& progress,
           const ImageCopyOptions& options)
        : source(source), guard(dynamic_cast<CReadGuardDev*>(&source)), outFd(outFd), map(map),
          progress(progress), options(options),
          piece(std::max<std::uint64_t>(options.pieceSectors, 1)), buffer(piece * kSectorSize),
          zeros(kSectorSize, 0), lastSave(std::chrono::steady_clock::now()) {
        report.sectors = map.Sectors();
    }

    ImageCopyReport Run() {
        if (Prepare()) {
            hasher = std::make_unique<FrontHasher>(outFd, map.Sectors() * kSectorSize);
            AdvanceHash();
        }
        if (hasher && Passes()) {
            map.phase = map.Done() ? mapphase::kFinished : map.phase;
            if (map.Done()) map.position = map.Sectors();
        }
        SaveMap(); // at the end, whatever stopped the copy
        report.finished = map.Done();
        report.rescuedSectors = map.Count(mapstatus::kFinished);
        report.unreadableSectors = map.Count(mapstatus::kBadSector);
        for (std::uint64_t at = 0; report.unreadableRuns.size() < kMaxListedRuns;) {
            const auto bad = map.NextWith(mapstatus::kBadSector, at);
            if (!bad) break;
            report.unreadableRuns.push_back({bad->first, bad->count});
            at = bad->first + bad->count;
        }
        if (report.Complete()) report.sha256 = hasher->Finish(report.writeError);
        return report;
    }

private:
    // Grows a shorter file to the source's size, and puts zeros where the map already holds
    // bad sectors (a map from elsewhere may come with anything there).
    bool Prepare() {
        struct stat st {};
        const std::uint64_t bytes = map.Sectors() * kSectorSize;
        if (::fstat(outFd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) < bytes &&
            ::ftruncate(outFd, static_cast<off_t>(bytes)) != 0) {
            report.writeError = std::strerror(errno);
            return false;
        }
        for (std::uint64_t at = 0;;) {
            const auto bad = map.NextWith(mapstatus::kBadSector, at);
            if (!bad) break;
            ReportUnreadable(DeviceName(), bad->first, bad->count);
            for (std::uint64_t s = bad->first; s < bad->first + bad->count; ++s) {
                if (!WriteAt(outFd, zeros.data(), kSectorSize, s * kSectorSize, report.writeError))
                    return false;
            }
            at = bad->first + bad->count;
        }
        return true;
    }

    // Every pass from where the map says the copy was; false when the copy stopped.
    bool Passes() {
        const bool inFirstPass = map.phase == mapphase::kCopying && map.pass <= 1;
        if (inFirstPass && !Phase(mapphase::kCopying, 1)) return false;
        if (inFirstPass && !CopyPass(map.position, true)) return false;
        if (map.NextWith(mapstatus::kNonTried, 0) &&
            !(Phase(mapphase::kCopying, 2) && CopyPass(0, false)))
            return false;
        if (map.NextWith(mapstatus::kNonTrimmed, 0) &&
            !(Phase(mapphase::kTrimming, map.pass) && Trim()))
            return false;
        if (map.NextWith(mapstatus::kNonScraped, 0) &&
            !(Phase(mapphase::kScraping, map.pass) && Scrape()))
            return false;
        return true;
    }

    bool Phase(char phase, int pass) {
        map.phase = phase;
        map.pass = pass;
        return SaveMap();
    }

    // Pieces of the non-tried areas from `from` on, aligned to the piece size; a failed piece
    // becomes non-trimmed. When skipping, each failure jumps ahead (twice as far as the last
    // while reads keep failing); a read that succeeds resets the jump.
    bool CopyPass(std::uint64_t from, bool skipping) {
        const std::uint64_t firstSkip = piece;
        const std::uint64_t maxSkip =
            std::min(kMaxSkipSectors, std::max(firstSkip, map.Sectors() / 100));
        std::uint64_t skip = 0;
        std::uint64_t at = from;
        while (const auto block = map.NextWith(mapstatus::kNonTried, at)) {
            at = block->first;
            const std::uint64_t end = block->first + block->count;
            while (at < end) {
                const std::uint64_t n = std::min(end, (at / piece + 1) * piece) - at;
                map.position = at;
                if (Read(buffer.data(), at, n)) {
                    if (!Keep(at, n, buffer.data())) return false;
                    skip = 0;
                    at += n;
                } else {
                    map.Set(at, n, mapstatus::kNonTrimmed);
                    at += n;
                    if (skipping) {
                        skip = skip == 0 ? firstSkip : std::min(skip * 2, maxSkip);
                        at += skip;
                    }
                }
                if (!Tick()) return false;
            }
        }
        map.position = map.Sectors();
        return true;
    }

    // Each non-trimmed block read sector by sector from its leading edge, then from its
    // trailing edge, each until a sector fails (that sector is bad); the rest is non-scraped.
    bool Trim() {
        std::uint64_t at = 0;
        while (const auto block = map.NextWith(mapstatus::kNonTrimmed, at)) {
            std::uint64_t lo = block->first;
            std::uint64_t hi = block->first + block->count; // past the last
            while (lo < hi) {
                const bool good = ReadOne(lo);
                if (!good && stopped) return false;
                ++lo;
                if (!Tick()) return false;
                if (!good) break;
            }
            while (lo < hi) {
                const bool good = ReadOne(hi - 1);
                if (!good && stopped) return false;
                --hi;
                if (!Tick()) return false;
                if (!good) break;
            }
            if (lo < hi) map.Set(lo, hi - lo, mapstatus::kNonScraped);
            at = block->first + block->count;
        }
        return true;
    }

    // Each non-scraped sector read once.
    bool Scrape() {
        std::uint64_t at = 0;
        while (const auto block = map.NextWith(mapstatus::kNonScraped, at)) {
            for (std::uint64_t s = block->first; s < block->first + block->count; ++s) {
                if (!ReadOne(s) && stopped) return false;
                if (!Tick()) return false;
            }
            at = block->first + block->count;
        }
        return true;
    }

    // One attempt: through the guard without narrowing when the source has one.
    bool Read(std::uint8_t* into, std::uint64_t first, std::uint64_t count) {
        report.sectorsRead += count;
        return guard != nullptr ? guard->ReadOnce(into, first, count)
                                : source.ReadSectors(into, first, count);
    }

    // One sector: finished and written, or bad (zeros written, reported). False when it was
    // bad or its write failed (stopped says which).
    bool ReadOne(std::uint64_t sector) {
        map.position = sector;
        if (Read(buffer.data(), sector, 1)) return Keep(sector, 1, buffer.data());
        ReportUnreadable(DeviceName(), sector, 1);
        if (!WriteAt(outFd, zeros.data(), kSectorSize, sector * kSectorSize, report.writeError)) {
            stopped = true;
            return false;
        }
        map.Set(sector, 1, mapstatus::kBadSector);
        return false;
    }

    bool Keep(std::uint64_t first, std::uint64_t count, const std::uint8_t* data) {
        if (!WriteAt(outFd, data, static_cast<std::size_t>(count * kSectorSize),
                     first * kSectorSize,
                     report.writeError)) { // at most one piece
            stopped = true;
            return false;
        }
        map.Set(first, count, mapstatus::kFinished);
        return true;
    }

    // Moves the hash's frontier past every finished or bad block at its front.
    void AdvanceHash() {
        for (;;) {
            const MapBlock block = map.BlockAt(hashFrontier);
            if (block.count == 0 || block.status == mapstatus::kNonTried ||
                block.status == mapstatus::kNonTrimmed || block.status == mapstatus::kNonScraped) {
                break;
            }
            hashFrontier = block.first + block.count;
        }
        // The hash thread is woken for a piece of its own size, not for every sector.
        if ((hashFrontier - hashWoken) * kSectorSize >= kHashPieceBytes) {
            hashWoken = hashFrontier;
            hasher->Advance(hashFrontier * kSectorSize);
        }
    }

    bool Tick() {
        AdvanceHash();
        if (progress && !progress(map)) {
            report.cancelled = true;
            stopped = true;
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastSave >= std::chrono::seconds(options.mapSeconds) && !SaveMap()) return false;
        return !stopped;
    }

    // The image's data reaches the disk before a map that says it is there.
    bool SaveMap() {
        lastSave = std::chrono::steady_clock::now();
        if (options.mapPath.empty() || !report.mapError.empty()) return report.mapError.empty();
        if (::fdatasync(outFd) != 0 && errno != EINVAL && errno != EROFS) {
            // The map on disk stays as it was: it never says more than the disk holds.
            report.writeError = std::string("flushing the image failed: ") + std::strerror(errno);
            stopped = true;
            return false;
        }
        std::string error;
        if (!WriteImageMapFile(options.mapPath, map, error)) {
            report.mapError = error;
            stopped = true;
            return false;
        }
        return !stopped;
    }

    const std::string& DeviceName() const {
        return guard != nullptr ? guard->Name() : options.deviceName;
    }

    IStorageDev& source;
    CReadGuardDev* guard; // not owned: source itself when it is a guard
    int outFd;
    CImageMap& map;
    const CopyProgress& progress;
    const ImageCopyOptions& options;
    std::uint64_t piece;
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> zeros;
    std::chrono::steady_clock::time_point lastSave;
    bool stopped = false;
    std::uint64_t hashFrontier = 0; // sectors before it are finished or bad
    std::uint64_t hashWoken = 0;    // the frontier the hash thread was last given
    std::unique_ptr<FrontHasher> hasher;
    ImageCopyReport report;
};

} // namespace

ImageCopyReport CopyDeviceToFile(IStorageDev& source, int outFd, CImageMap& map,
                                 const CopyProgress& progress, const ImageCopyOptions& options) {
    if (map.Sectors() != source.GetSectorCount()) {
        ImageCopyReport report;
        report.mapError = "the map covers " + std::to_string(map.Sectors()) +
                          " sectors, the source has " + std::to_string(source.GetSectorCount());
        return report;
    }
    return Copier(source, outFd, map, progress, options).Run();
}

} // namespace storage
