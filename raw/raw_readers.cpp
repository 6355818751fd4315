/*
 * Implements the readers: the budget and cancel accounting of RawWindowBuffer, the byte window
 * over that shared buffer, a one-shot range read and the end-marker search. Every At pays through
 * Charge before it reads, so once the budget is spent or the scan is cancelled, every later look
 * answers none and each walk ends as at a read failure. Held reuses loaded bytes that already
 * cover a look; otherwise Load reads the window holding the offset.
 */
#include "raw/raw_readers.h"

#include <algorithm>
#include <cstring>

// Once the check answers true, cancelled stays set for good; stopped then stays set until the next
// StartFind, so every later Charge fails.
bool RawWindowBuffer::PollCancel() {
    if (!cancelled && cancelCheck && cancelCheck()) cancelled = true;
    if (cancelled) stopped = true;
    return !stopped;
}

// A charge larger than what is left pays nothing and stops the find. Cancel is polled once per
// kCancelPollBytes spent: with nextPoll at 1 MiB, the charge that brings spent to 1 MiB or more
// polls and moves the next poll 1 MiB past spent.
bool RawWindowBuffer::Charge(std::uint64_t bytesLooked) {
    if (stopped) return false;
    if (bytesLooked > left) {
        left = 0;
        stopped = true;
        return false;
    }
    left -= bytesLooked;
    spent += bytesLooked;
    if (spent >= nextPoll) {
        nextPoll = spent + kCancelPollBytes;
        return PollCancel();
    }
    return true;
}

// E.g. a device of 100 sectors with firstSector 40 gives 60 * 512 = 30720 bytes.
std::uint64_t BytesToEnd(IStorageDev* device, std::uint64_t firstSector) {
    if (device == nullptr) return 0;
    const std::uint64_t total = device->GetSectorCount();
    return firstSector < total ? (total - firstSector) * kSectorSize : 0;
}

// index counts 1024-sector windows from the file's first sector, but each read takes 1025 sectors,
// so a look starting in a window's last sector still gets up to 513 bytes. valid is cleared before
// reading, so a failed load leaves no bytes that Held would answer from.
bool RawByteWindow::Load(std::uint64_t index) {
    if (!buffer.PollCancel()) return false;
    buffer.valid = 0;
    buffer.device = device;
    if (device == nullptr) return false;
    const std::uint64_t total = device->GetSectorCount();
    // Keeps firstSector + index * kWindowSectors from wrapping past UINT64_MAX.
    if (index > (UINT64_MAX - firstSector) / kWindowSectors) return false;
    const std::uint64_t start = firstSector + index * kWindowSectors;
    buffer.loadedSector = start;
    if (start >= total) return false;
    if (device->ReadSectors(buffer.bytes.data(), start, kWindowReadSectors)) {
        buffer.valid = kWindowReadSectors * kSectorSize;
        return true;
    }
    // A full read that fails with 1025 or more sectors still on the device did not fail by running
    // past its end, so it is not retried with fewer sectors.
    const std::uint64_t remaining = total - start;
    if (remaining >= kWindowReadSectors) return false;
    if (!device->ReadSectors(buffer.bytes.data(), start, remaining)) return false;
    buffer.valid = remaining * kSectorSize;
    return true;
}

const std::uint8_t* RawByteWindow::At(std::uint64_t offset, std::uint64_t needed) {
    // What this look costs: the bytes past the previous look when it goes on from it, else
    // all it asks for; never less than one.
    const std::uint64_t end = offset + std::min(needed, UINT64_MAX - offset);
    std::uint64_t cost = needed;
    if (buffer.lookValid && offset >= buffer.lookStart && offset <= buffer.lookEnd)
        cost = end > buffer.lookEnd ? end - buffer.lookEnd : 0;
    // At least one byte is charged, so a walk that repeats the same look still spends budget and
    // ends. The look is recorded even when the read then fails. E.g. after a look at 100 for 4
    // bytes (end 104), a look at 101 for 4 bytes (end 105) costs 1.
    if (!buffer.Charge(std::max<std::uint64_t>(cost, 1))) return nullptr;
    buffer.lookValid = true;
    buffer.lookStart = offset;
    buffer.lookEnd = end;
    if (const std::uint8_t* held = Held(offset, needed)) return held;
    // E.g. offset 600,000 falls in window 1, which is read from file sector 1024.
    if (!Load(offset / kWindowBytes)) return nullptr;
    return Held(offset, needed);
}

// Works in device sectors, so a buffer loaded for another file can serve this one. E.g.
// loadedSector 1000, firstSector 1004, offset 10: 4 sectors in, so at = 2048 + 10.
const std::uint8_t* RawByteWindow::Held(std::uint64_t offset, std::uint64_t needed) const {
    if (buffer.device != device || buffer.valid == 0) return nullptr;
    const std::uint64_t sector = firstSector + offset / kSectorSize;
    // sector < firstSector catches a sum that wrapped.
    if (sector < firstSector || sector < buffer.loadedSector) return nullptr;
    const std::uint64_t sectors = sector - buffer.loadedSector;
    if (sectors >= buffer.valid / kSectorSize) return nullptr;
    const std::uint64_t at = sectors * kSectorSize + offset % kSectorSize;
    if (needed > buffer.valid - at) return nullptr;
    return buffer.bytes.data() + at;
}

// Reads the covering sectors into a temporary buffer and copies from the skip. E.g. offset 700 and
// length 100: skip 188, (188 + 100 + 511) / 512 = 1 sector, copied min(100, 512 - 188) = 100.
std::uint64_t RawRangeRead(IStorageDev* device, std::uint64_t firstSector, std::uint8_t* out,
                           std::uint64_t offset, std::uint64_t length) {
    if (device == nullptr || length == 0) return 0;
    length = std::min<std::uint64_t>(length, kMaxRangeBytes);
    const std::uint64_t total = device->GetSectorCount();
    const std::uint64_t startSector = firstSector + offset / kSectorSize;
    if (startSector < firstSector || startSector >= total) return 0;
    const std::uint64_t skip = offset % kSectorSize;
    std::uint64_t sectors = (skip + length + kSectorSize - 1) / kSectorSize;
    sectors = std::min(sectors, total - startSector);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(sectors * kSectorSize));
    if (!device->ReadSectors(bytes.data(), startSector, sectors)) return 0;
    // Fewer than length bytes are copied when the device ends inside the range.
    const std::uint64_t copied = std::min(length, bytes.size() - skip);
    std::memcpy(out, bytes.data() + skip, static_cast<std::size_t>(copied));
    return copied;
}

namespace {

// ASCII only: lowercase letters map to uppercase, every other byte is kept.
std::uint8_t Fold(std::uint8_t c) {
    return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 32) : c;
}

bool SameNoCase(const std::uint8_t* p, std::span<const std::uint8_t> marker) {
    for (std::size_t i = 0; i < marker.size(); ++i) {
        if (Fold(p[i]) != Fold(marker[i])) return false;
    }
    return true;
}

} // namespace

// Each step asks At for marker.size() bytes from the next offset; overlapping steps pay one new
// byte each. E.g. a 5-byte marker at offset 1000 gives size 1005; a limit of 0 gives size 0 at
// once.
bool FindEndMarker(RawByteWindow& window, std::span<const std::uint8_t> marker, std::uint64_t limit,
                   std::uint64_t& size, bool ignoreCase) {
    if (marker.empty()) return false;
    for (std::uint64_t offset = 0;; ++offset) {
        if (offset >= limit) {
            size = offset;
            return true;
        }
        const std::uint8_t* p = window.At(offset, marker.size());
        if (p == nullptr) return false;
        if (ignoreCase ? SameNoCase(p, marker)
                       : std::memcmp(p, marker.data(), marker.size()) == 0) {
            size = offset + marker.size();
            return true;
        }
    }
}
