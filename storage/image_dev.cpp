/*
 * Implements the shared read path of image devices, plus text helpers for paths and library error
 * messages. ReadSectors checks the range, turns sectors into a byte read, and calls the format's
 * ReadAt under the device lock. The reason for a failure is kept for LastError and logged.
 */
#include "storage/image_dev.h"

#include <cstring>
#include <limits>

#include "support/log.h"

bool CImageDev::ReadSectors(void* buffer, std::uint64_t firstSector, std::uint64_t sectorCount) {
    const std::uint64_t total = GetSectorCount();
    // Written as a subtraction so that firstSector + sectorCount cannot wrap; a read that ends
    // exactly at the last sector passes.
    if (firstSector > total || sectorCount > total - firstSector) return false;
    // Keeps the byte count representable where size_t is narrower than 64 bits.
    if (sectorCount > std::numeric_limits<std::size_t>::max() / kSectorSize) return false;
    // An empty read succeeds without taking the lock or calling ReadAt.
    if (sectorCount == 0) return true;
    const auto bytes = static_cast<std::size_t>(sectorCount * kSectorSize);
    // The lock covers both ReadAt and the write of lastError, which LastError copies under the
    // same lock.
    std::lock_guard<std::mutex> guard(lock);
    std::string error;
    if (ReadAt(buffer, bytes, firstSector * kSectorSize, error)) return true;
    lastError = description.format + ": " + error;
    LogA3("image: sectors %llu+%llu: %s", static_cast<unsigned long long>(firstSector),
          static_cast<unsigned long long>(sectorCount), lastError.c_str());
    return false;
}

std::string CImageDev::LastError() {
    std::lock_guard<std::mutex> guard(lock);
    return lastError;
}

namespace storage {

// Only '/' separates: "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Splits at either separator, so "a\b/c" gives "c"; a trailing separator gives an empty name.
std::string BaseNameOf(const std::string& path) {
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Keeps up to three non-empty lines. A line starting with "lib" loses everything up to its first
// ": ", and trailing dots and spaces go, so "libx_read: cannot read." becomes "cannot read".
std::string LibraryErrorText(const char* backtrace) {
    std::string out;
    std::size_t lines = 0;
    for (const char* p = backtrace; *p != '\0' && lines < 3;) {
        const char* end = std::strchr(p, '\n');
        std::string line(p, end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p));
        // Without a newline, the last line runs to the terminating zero, which ends the loop.
        p = end != nullptr ? end + 1 : p + line.size();
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos && line.compare(0, 3, "lib") == 0) line.erase(0, colon + 2);
        while (!line.empty() && (line.back() == '.' || line.back() == ' '))
            line.pop_back();
        if (line.empty()) continue;
        if (!out.empty()) out += "; ";
        out += line;
        ++lines;
    }
    return out.empty() ? "unknown error" : out;
}

} // namespace storage
