// Checks of a found file's content against its own format: does a JPEG decode to its end,
// do a PNG's chunks and a zip's members carry the CRCs they claim, do a PDF's cross-reference
// offsets land on objects. Every check reads a file held in memory, through the bounds-checked
// readers, and is bounded in the bytes it inflates or decodes: the bytes are hostile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/byte_reader.h"

namespace raw {

// The formats a check exists for.
enum class CheckedFormat : std::uint8_t { kNone, kJpeg, kZip, kPng, kGif, kGzip, kPdf, kMp4, kText, kMp3 };

enum class CheckOutcome : std::uint8_t {
    kNoCheck,  // no check for this format, or the file is too large to check
    kPassed,
    kFailed,
};

struct FormatCheckResult {
    CheckOutcome outcome = CheckOutcome::kNoCheck;
    // Why it failed, in a few words for a list ("JPEG data ends at 61%"); for a pass, what was
    // left out of the check ("first 200 of 300 members checked"), else empty.
    std::string detail;
};

struct FormatCheckLimits {
    // Bytes a zip or gzip check inflates in all; members past it are left unchecked.
    std::uint64_t inflateBytes = std::uint64_t{512} << 20;
    // Pixels of a progressive JPEG (its decoder holds every coefficient of the picture).
    std::uint64_t progressivePixels = std::uint64_t{64} << 20;
};

// The format a file is checked as: its extension (".jpg", "JPG", "jpg") names it; without one
// the first bytes do. kNone when neither names a checked format.
[[nodiscard]] CheckedFormat FormatOf(std::string_view extension, support::Bytes data);

// The format's name as a detail starts it ("JPEG").
[[nodiscard]] const char* FormatName(CheckedFormat format);

// Checks data as the given format.
[[nodiscard]] FormatCheckResult CheckFormat(CheckedFormat format, support::Bytes data,
                                            const FormatCheckLimits& limits = {});

// The single checks, for their tests and the fuzzer.
[[nodiscard]] FormatCheckResult CheckJpeg(support::Bytes data, const FormatCheckLimits& limits);
[[nodiscard]] FormatCheckResult CheckZip(support::Bytes data, const FormatCheckLimits& limits);
[[nodiscard]] FormatCheckResult CheckPng(support::Bytes data);
[[nodiscard]] FormatCheckResult CheckGif(support::Bytes data);
[[nodiscard]] FormatCheckResult CheckGzip(support::Bytes data, const FormatCheckLimits& limits);
[[nodiscard]] FormatCheckResult CheckPdf(support::Bytes data);
// Every FlateDecode stream of a PDF inflates to its end (within the inflate budget).
[[nodiscard]] FormatCheckResult CheckPdfStreams(support::Bytes data, const FormatCheckLimits& limits);
[[nodiscard]] FormatCheckResult CheckMp4(support::Bytes data);
[[nodiscard]] FormatCheckResult CheckText(support::Bytes data);
[[nodiscard]] FormatCheckResult CheckMp3(support::Bytes data);

// "61%": where offset lies in a file of size bytes, rounded down.
[[nodiscard]] std::string PercentOf(std::uint64_t offset, std::uint64_t size);

}  // namespace raw
