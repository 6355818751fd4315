#include "storage/image_copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "support/sha256.h"

namespace storage {

namespace {

constexpr std::uint64_t kPieceSectors = 2048; // 1 MiB

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, std::string& error) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? std::strerror(errno) : "the write wrote nothing";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void NoteUnreadable(ImageCopyReport& report, std::uint64_t sector) {
    ++report.unreadableSectors;
    auto& runs = report.unreadableRuns;
    if (!runs.empty() && runs.back().first + runs.back().count == sector) {
        ++runs.back().count;
    } else if (runs.size() < kMaxListedRuns) {
        runs.push_back({sector, 1});
    }
}

// Reads a piece; when it fails, each sector alone, zeros for those that still fail.
void ReadPiece(IStorageDev& source, std::uint8_t* buffer, std::uint64_t first, std::uint64_t count,
               ImageCopyReport& report) {
    if (source.ReadSectors(buffer, first, count)) return;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint8_t* sector = buffer + i * kSectorSize;
        if (!source.ReadSectors(sector, first + i, 1)) {
            std::memset(sector, 0, kSectorSize);
            NoteUnreadable(report, first + i);
        }
    }
}

} // namespace

ImageCopyReport CopyDeviceToFile(IStorageDev& source, int outFd, const CopyProgress& progress) {
    ImageCopyReport report;
    const std::uint64_t total = source.GetSectorCount();
    std::vector<std::uint8_t> buffer(kPieceSectors * kSectorSize);
    support::Sha256 hash;
    for (std::uint64_t first = 0; first < total;) {
        const std::uint64_t count = total - first < kPieceSectors ? total - first : kPieceSectors;
        const auto bytes = static_cast<std::size_t>(count * kSectorSize); // at most 1 MiB
        ReadPiece(source, buffer.data(), first, count, report);
        if (!WriteAll(outFd, buffer.data(), bytes, report.writeError)) return report;
        hash.Update(std::span<const std::uint8_t>(buffer.data(), bytes));
        first += count;
        report.sectorsWritten = first;
        if (progress && !progress(first, total)) {
            report.cancelled = first < total;
            if (report.cancelled) return report;
        }
    }
    report.sha256 = hash.FinalHex();
    return report;
}

} // namespace storage
