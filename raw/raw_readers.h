// Readers analysers use to look into a carved file's bytes on the device: the byte window
// (512 KiB windows with 512 bytes of overlap), the range reader and the end-marker search.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "storage/storage_dev.h"

inline constexpr std::uint64_t kWindowSectors = 1024;
inline constexpr std::uint64_t kWindowBytes = kWindowSectors * kSectorSize; // 524,288
inline constexpr std::uint64_t kWindowReadSectors = kWindowSectors + 1;     // 1025

inline constexpr std::uint64_t kUnlimitedWork = UINT64_MAX;
// How often, in bytes looked at, a find's work asks whether the scan was cancelled (and at
// every window read).
inline constexpr std::uint64_t kCancelPollBytes = 1u << 20;

// The bytes of the window last loaded, and the work the current find may still do through
// windows over them: a budget of bytes looked at, and a cancel check polled as the work goes.
// Once either runs out every At answers none, so each walk ends as it does at a read failure.
// One per scan: two scans never share one.
class RawWindowBuffer {
public:
    RawWindowBuffer() : bytes(kWindowReadSectors * kSectorSize) {}

    // A new find may look at up to budget bytes (a byte looked at again counts again, but a
    // search stepping forward over a stretch pays for each byte once).
    void StartFind(std::uint64_t budget) {
        left = budget;
        spent = 0;
        nextPoll = kCancelPollBytes;
        stopped = false;
        lookValid = false;
    }
    // Polled during a find's work; true stops it. None: never stopped.
    void SetCancelCheck(std::function<bool()> check) { cancelCheck = std::move(check); }
    // Pays for bytes looked at outside the windows (whole-sector reads); false once the find
    // must stop.
    [[nodiscard]] bool Charge(std::uint64_t bytesLooked);
    // The find's work was stopped by its budget or by cancel.
    [[nodiscard]] bool Stopped() const { return stopped; }
    [[nodiscard]] bool Cancelled() const { return cancelled; }
    [[nodiscard]] std::uint64_t Spent() const { return spent; }

private:
    friend class RawByteWindow;
    bool PollCancel();

    std::vector<std::uint8_t> bytes;
    IStorageDev* device = nullptr; // not owned; the device of the loaded window
    std::uint64_t loadedSector = 0; // the device sector the buffer's first byte was read from
    std::uint64_t valid = 0; // bytes read into the buffer; 0 when nothing is loaded

    std::uint64_t left = kUnlimitedWork;
    std::uint64_t spent = 0;
    std::uint64_t nextPoll = kCancelPollBytes;
    bool stopped = false;
    bool cancelled = false; // sticky: a cancelled scan stays cancelled
    std::function<bool()> cancelCheck;
    // The range the last At looked at, so that a forward search pays once per byte.
    bool lookValid = false;
    std::uint64_t lookStart = 0;
    std::uint64_t lookEnd = 0;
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
    // The bytes at offset when the buffer already holds them (read for this file or for one
    // that begins nearby: finds a few sectors apart share one read), else none.
    [[nodiscard]] const std::uint8_t* Held(std::uint64_t offset, std::uint64_t needed) const;

    IStorageDev* device; // not owned
    std::uint64_t firstSector;
    RawWindowBuffer& buffer;
};

inline constexpr std::uint64_t kMaxRangeBytes = 16u << 20; // one range read at most

// Copies up to length bytes of the file from offset: the covering sectors in one read,
// never past the device's end. Returns the bytes copied; 0 at or past the end or on failure.
std::uint64_t RawRangeRead(IStorageDev* device, std::uint64_t firstSector, std::uint8_t* out,
                           std::uint64_t offset, std::uint64_t length);

// The bytes of the device from firstSector to its end (0 when firstSector lies past it).
[[nodiscard]] std::uint64_t BytesToEnd(IStorageDev* device, std::uint64_t firstSector);

// Searches marker from offset 0 upward, one byte at a time: the size is the offset past the
// first marker found, or the limit when it is reached first. False (size unchanged) when the
// bytes run out before either. With ignoreCase, ASCII letters match in either case.
[[nodiscard]] bool FindEndMarker(RawByteWindow& window, std::span<const std::uint8_t> marker,
                                 std::uint64_t limit, std::uint64_t& size, bool ignoreCase = false);
