// The common part of every disk-image container device: bounds, the per-device lock around the
// format library's handle, and the description that `info` shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "storage/storage_dev.h"

namespace storage {

struct ImageFact {
    std::string name; // "MD5", "Notes", "Backing file"
    std::string value;
};

struct ImageDescription {
    std::string format;             // "EWF (E01)", "VHD dynamic", "VHDX", "VMDK", "qcow2", ...
    std::uint32_t segments = 1;     // files that make up the image (segments, extents, pieces)
    std::uint64_t virtualBytes = 0; // size of the disk inside
    std::vector<ImageFact> facts;   // stored hashes, acquisition notes, parent files
};

} // namespace storage

// A disk image read through a format library. Reads are sector-exact, must lie wholly inside
// the virtual disk, and are serialised by one lock per device (the libraries keep a cursor and
// caches in their handle). A failed read leaves its reason in LastError() and in the log.
class CImageDev : public IStorageDev {
public:
    [[nodiscard]] bool ReadSectors(void* buffer, std::uint64_t firstSector,
                                   std::uint64_t sectorCount) final;
    std::uint64_t GetSectorCount() final { return description.virtualBytes / kSectorSize; }
    std::int32_t GetDeviceType() final { return kDevVolume; }
    ~CImageDev() override = default;

    [[nodiscard]] const storage::ImageDescription& Describe() const { return description; }
    [[nodiscard]] std::string LastError();

protected:
    CImageDev() = default;
    // Reads exactly `bytes` bytes at `offset` of the virtual disk; called under the lock.
    // On failure returns false and says why in error (segment, extent or offset).
    [[nodiscard]] virtual bool ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                                      std::string& error) = 0;

    storage::ImageDescription description;

private:
    std::mutex lock;
    std::string lastError;
};

namespace storage {

// Directory part of a path ("." when it has none) and the last component after '/' or '\'.
std::string DirectoryOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

// A format library's error backtrace (innermost cause first, one call per line, each line
// "function: text.") as one line: the causes without function names, at most three.
std::string LibraryErrorText(const char* backtrace);

// Reads a library's buffer-at-offset function in pieces until `bytes` are filled; a short
// or failed piece stops with the offset it failed at.
template <typename ReadFn>
bool ReadInPieces(void* buffer, std::size_t bytes, std::uint64_t offset, std::string& error,
                  ReadFn read) {
    constexpr std::size_t kPiece = std::size_t{8} << 20;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < bytes) {
        const std::size_t want = bytes - done < kPiece ? bytes - done : kPiece;
        const long long got = read(out + done, want, offset + done, error);
        if (got <= 0 || static_cast<std::size_t>(got) > want) {
            if (got == 0 && error.empty()) error = "the image ends early";
            error = "read at byte " + std::to_string(offset + done) + " failed: " + error;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace storage
