// Readers analysers use to look into a carved file's bytes on the device: the byte window
// (512 KiB windows with 512 bytes of overlap), the range reader and the end-marker search.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "storage/storage_dev.h"

inline constexpr std::uint64_t kWindowSectors = 1024;
inline constexpr std::uint64_t kWindowBytes = kWindowSectors * kSectorSize; // 524,288
inline constexpr std::uint64_t kWindowReadSectors = kWindowSectors + 1;     // 1025

// The bytes of the window last loaded. One per scan: two scans never share one.
class RawWindowBuffer {
public:
    RawWindowBuffer() : bytes(kWindowReadSectors * kSectorSize) {}

private:
    friend class RawByteWindow;
    std::vector<std::uint8_t> bytes;
    IStorageDev* device = nullptr; // not owned; the device of the loaded window
    std::uint64_t fileStart = 0;
    std::uint64_t index = 0;
    std::uint64_t valid = 0; // bytes read into the buffer; 0 when nothing is loaded
};

// Random access to the bytes of a file that begins at firstSector of device.
class RawByteWindow {
public:
    RawByteWindow(IStorageDev* device, std::uint64_t firstSector, RawWindowBuffer& buffer)
        : device(device), firstSector(firstSector), buffer(buffer) {}

    // The byte at offset of the file, with `needed` bytes readable from it (at most 513), or
    // none. Valid until the next At of any window over the same buffer.
    [[nodiscard]] const std::uint8_t* At(std::uint64_t offset, std::uint64_t needed);

private:
    bool Load(std::uint64_t index);

    IStorageDev* device; // not owned
    std::uint64_t firstSector;
    RawWindowBuffer& buffer;
};

inline constexpr std::uint64_t kMaxRangeBytes = 16u << 20; // one range read at most

// Copies up to length bytes of the file from offset: the covering sectors in one read,
// never past the device's end. Returns the bytes copied; 0 at or past the end or on failure.
std::uint64_t RawRangeRead(IStorageDev* device, std::uint64_t firstSector, std::uint8_t* out,
                           std::uint64_t offset, std::uint64_t length);

// Searches marker from offset 0 upward, one byte at a time: the size is the offset past the
// first marker found, or the limit when it is reached first. False (size unchanged) when the
// bytes run out before either. With ignoreCase, ASCII letters match in either case.
[[nodiscard]] bool FindEndMarker(RawByteWindow& window, std::span<const std::uint8_t> marker,
                                 std::uint64_t limit, std::uint64_t& size, bool ignoreCase = false);
