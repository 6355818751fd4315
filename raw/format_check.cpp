/*
 * Decides which format a file claims, from its extension first and its opening bytes second, and
 * checks the file's structure for that format. The result is an outcome plus a short detail that
 * gives the damage position as a percentage of the file. CheckFormat dispatches on the format. The
 * checkers here walk PNG chunks with their CRCs, GIF blocks with an LZW length check per image, a
 * PDF's chain of cross-reference sections, the box tree of ISO media files, MPEG audio frames
 * after any ID3v2 tags, and text as UTF-16 or bytes. Each checker stops at its first problem.
 */
#include "raw/format_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "support/crc32.h"

namespace raw {

namespace {

using support::BeReader;
using support::Bytes;
using support::LeReader;

// Builds a failing result with its detail; each failure below is made through it.
FormatCheckResult Failed(std::string detail) {
    return {CheckOutcome::kFailed, std::move(detail)};
}

bool HasAt(Bytes data, std::size_t off, std::string_view text) {
    return support::InBounds(data.size(), off, text.size()) &&
           std::memcmp(data.data() + off, text.data(), text.size()) == 0;
}

// Lower-cases the extension and drops dots only while nothing has been written yet, so ".JPG" and
// "JPG" both give "jpg".
std::string Lower(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '.' && out.empty()) continue;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

struct Extension {
    const char* name;
    CheckedFormat format;
};

// Extensions map to the checker for their container format: the office documents, e-books and
// packages listed here are checked as ZIP archives, and the QuickTime and 3GP family as MP4.
constexpr std::array kExtensions{
    Extension{"jpg", CheckedFormat::kJpeg},  Extension{"jpeg", CheckedFormat::kJpeg},
    Extension{"jpe", CheckedFormat::kJpeg},  Extension{"jfif", CheckedFormat::kJpeg},
    Extension{"zip", CheckedFormat::kZip},   Extension{"docx", CheckedFormat::kZip},
    Extension{"xlsx", CheckedFormat::kZip},  Extension{"pptx", CheckedFormat::kZip},
    Extension{"odt", CheckedFormat::kZip},   Extension{"ods", CheckedFormat::kZip},
    Extension{"odp", CheckedFormat::kZip},   Extension{"jar", CheckedFormat::kZip},
    Extension{"epub", CheckedFormat::kZip},  Extension{"apk", CheckedFormat::kZip},
    Extension{"png", CheckedFormat::kPng},   Extension{"gif", CheckedFormat::kGif},
    Extension{"gz", CheckedFormat::kGzip},   Extension{"tgz", CheckedFormat::kGzip},
    Extension{"pdf", CheckedFormat::kPdf},   Extension{"mp4", CheckedFormat::kMp4},
    Extension{"m4a", CheckedFormat::kMp4},   Extension{"m4v", CheckedFormat::kMp4},
    Extension{"mov", CheckedFormat::kMp4},   Extension{"3gp", CheckedFormat::kMp4},
    Extension{"txt", CheckedFormat::kText},  Extension{"csv", CheckedFormat::kText},
    Extension{"log", CheckedFormat::kText},  Extension{"xml", CheckedFormat::kText},
    Extension{"htm", CheckedFormat::kText},  Extension{"html", CheckedFormat::kText},
    Extension{"json", CheckedFormat::kText}, Extension{"md", CheckedFormat::kText},
    Extension{"ini", CheckedFormat::kText},  Extension{"mp3", CheckedFormat::kMp3},
};

// The format the first bytes name; kNone for text and anything unknown.
CheckedFormat FormatOfContent(Bytes data) {
    // Used only when the extension is not listed; the tests run in this order and the first match
    // wins.
    if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return CheckedFormat::kJpeg;
    if (HasAt(data, 0, "\x89PNG\r\n\x1A\n")) return CheckedFormat::kPng;
    if (HasAt(data, 0, "GIF87a") || HasAt(data, 0, "GIF89a")) return CheckedFormat::kGif;
    if (HasAt(data, 0, std::string_view("PK\x03\x04", 4))) return CheckedFormat::kZip;
    if (data.size() >= 2 && data[0] == 0x1F && data[1] == 0x8B) return CheckedFormat::kGzip;
    if (HasAt(data, 0, "%PDF-")) return CheckedFormat::kPdf;
    // ISO media has its box type at offset 4, after the 32-bit box size.
    if (HasAt(data, 4, "ftyp")) return CheckedFormat::kMp4;
    // An ID3 header must be followed by more than its 10 bytes.
    if (HasAt(data, 0, "ID3") && data.size() > 10) return CheckedFormat::kMp3;
    return CheckedFormat::kNone;
}

// ---- PNG ----------------------------------------------------------------------------------

bool IsChunkType(Bytes type) {
    // PNG chunk types are four ASCII letters; any other byte marks damage.
    return std::all_of(type.begin(), type.end(), [](std::uint8_t c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

// ---- PDF ----------------------------------------------------------------------------------

bool IsPdfSpace(std::uint8_t c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == 0; }
bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Reads a decimal number at at (at most 19 digits); false when there is none.
bool ReadNumber(Bytes data, std::size_t& at, std::uint64_t& value) {
    // At most 19 digits keeps value within 64 bits: every 19-digit number is below 2^64, while 20
    // digits could overflow. at is left on the first byte not read.
    const std::size_t start = at;
    value = 0;
    while (at < data.size() && IsDigit(data[at]) && at - start < 19) value = value * 10 + (data[at++] - '0');
    return at > start;
}

void SkipSpace(Bytes data, std::size_t& at) {
    while (at < data.size() && IsPdfSpace(data[at])) ++at;
}

// True when "N G obj" starts at offset (N the expected object number, when one is given).
bool ObjectAt(Bytes data, std::uint64_t offset, const std::uint64_t* expected) {
    if (offset >= data.size()) return false;
    auto at = static_cast<std::size_t>(offset);
    SkipSpace(data, at);  // some writers point at the line break before the object
    std::uint64_t number = 0;
    std::uint64_t generation = 0;
    if (!ReadNumber(data, at, number)) return false;
    SkipSpace(data, at);
    if (!ReadNumber(data, at, generation)) return false;
    SkipSpace(data, at);
    if (!HasAt(data, at, "obj")) return false;
    // With expected null any object header passes; otherwise its number must match.
    return expected == nullptr || *expected == number;
}

// The offset after the last "startxref" in the file's final 1 MiB (some writers put private
// data after the document's end).
bool FindStartXref(Bytes data, std::uint64_t& offset) {
    static constexpr std::string_view kKey = "startxref";
    // Only the last 1 MiB is searched. Example: in a 5 MiB file the scan covers only the bytes
    // from 4 MiB on.
    const std::size_t lowest = data.size() > (1U << 20) ? data.size() - (1U << 20) : 0;
    if (data.size() < kKey.size()) return false;
    // Scans backwards from the last position where the key fits, so the last occurrence is found
    // first and is the one used.
    for (std::size_t i = data.size() - kKey.size() + 1; i-- > lowest;) {
        if (!HasAt(data, i, kKey)) continue;
        std::size_t at = i + kKey.size();
        SkipSpace(data, at);
        // The number after the key is the offset of the newest cross-reference section; when no
        // number follows, the search fails.
        return ReadNumber(data, at, offset);
    }
    return false;
}

// Walks one classic cross-reference table at offset; every in-use entry must land on its
// object. prev receives the trailer's /Prev, 0 when none.
FormatCheckResult WalkXrefTable(Bytes data, std::size_t at, std::uint64_t& prev) {
    // prev is reset, so a trailer without /Prev ends the chain.
    prev = 0;
    at += 4;  // "xref"
    // Subsections repeat until "trailer"; the cap of 100000 bounds the loop on damaged input.
    for (int sections = 0; sections < 100000; ++sections) {
        SkipSpace(data, at);
        if (HasAt(data, at, "trailer")) {
            // /Prev of this trailer, within its dictionary.
            const std::size_t end = std::min(data.size(), at + 4096);
            for (std::size_t i = at; i + 5 < end; ++i) {
                if (!HasAt(data, i, "/Prev")) continue;
                std::size_t p = i + 5;
                SkipSpace(data, p);
                ReadNumber(data, p, prev);
                break;
            }
            return {CheckOutcome::kPassed, {}};
        }
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        if (!ReadNumber(data, at, first)) return Failed("PDF cross-reference table damaged");
        SkipSpace(data, at);
        if (!ReadNumber(data, at, count)) return Failed("PDF cross-reference table damaged");
        // Each entry is 20 bytes: "oooooooooo ggggg n\r\n"; the line break after the
        // subsection header is one or two bytes.
        SkipSpace(data, at);
        // Bounds count before the loop: the file cannot hold more entries than it has 20-byte
        // slots.
        if (count > data.size() / 20) return Failed("PDF cross-reference table runs past the end of the file");
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!support::InBounds(data.size(), at, 18)) return Failed("PDF cross-reference table cut short");
            std::size_t p = at;
            std::uint64_t offset = 0;
            if (!ReadNumber(data, p, offset)) return Failed("PDF cross-reference table damaged");
            // Byte 17 of an entry is its kind, 'n' for in use or 'f' for free. It comes after the
            // ten-digit offset, a space, the five-digit generation and another space.
            const std::uint8_t kind = data[at + 17];
            const std::uint64_t number = first + i;
            // An in-use entry must point at "N G obj" for its own number. Free entries, and in-use
            // entries with offset 0, are not followed.
            if (kind == 'n' && offset != 0 && !ObjectAt(data, offset, &number)) {
                return Failed("PDF object " + std::to_string(number) + " missing at " +
                              PercentOf(offset, data.size()));
            }
            if (kind != 'n' && kind != 'f') return Failed("PDF cross-reference table damaged");
            // Steps past the 18 fixed bytes; the following skip takes the one- or two-byte line
            // end.
            at += 18;
            SkipSpace(data, at);
        }
    }
    return Failed("PDF cross-reference table damaged");
}

// ---- ISO media ----------------------------------------------------------------------------

bool IsContainerBox(Bytes type) {
    // These boxes hold only child boxes, so WalkBoxes descends into them.
    static constexpr std::array<std::string_view, 11> kContainers{"moov", "trak", "mdia", "minf", "stbl", "edts",
                                                                  "dinf", "mvex", "moof", "traf", "mfra"};
    const std::string_view t(reinterpret_cast<const char*>(type.data()), type.size());
    return std::find(kContainers.begin(), kContainers.end(), t) != kContainers.end();
}

// A box type is four printable characters (digits, a space and the copyright sign included).
bool IsBoxType(Bytes type) {
    return type.size() == 4 && std::all_of(type.begin(), type.end(), [](std::uint8_t c) {
               return (c >= 0x20 && c <= 0x7E) || c == 0xA9;
           });
}

// The first box of an ISO media file: its file type, or in an older QuickTime movie the movie
// itself, its data or padding.
bool StartsIsoMedia(Bytes data) {
    if (data.size() < 8) return false;
    // Any of these types at offset 4 is accepted as the first box.
    for (const std::string_view t : {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot"}) {
        if (HasAt(data, 4, t)) return true;
    }
    return false;
}

// Holds state shared by the recursive WalkBoxes calls: the whole file, which top-level boxes were
// seen, and the first problem found.
struct Mp4Walk {
    Bytes file;
    bool sawMeta = false;
    bool sawMoov = false;
    bool sawMdat = false;
    std::string problem;
};

// Checks a chunk offset table (stco: 32-bit, co64: 64-bit entries) against the file's size.
bool CheckChunkOffsets(Mp4Walk& walk, Bytes body, bool wide) {
    // The box body starts with four bytes of version and flags, then the entry count at 4 and the
    // entries from 8.
    BeReader r(body);
    const std::uint32_t count = r.U32(4);
    const std::size_t width = wide ? 8 : 4;
    // The count is compared with how many entries fit after those eight bytes. Example: a 48-byte
    // stco body holds at most (48 - 8) / 4 = 10 entries.
    if (!r.Ok() || count > (body.size() - 8) / width) {
        walk.problem = "MP4 chunk offset table damaged";
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t offset = wide ? r.U64(8 + std::size_t{i} * 8) : r.U32(8 + std::size_t{i} * 4);
        // Chunk offsets are absolute in the file, so one at or past its size names data that is
        // not there.
        if (offset >= walk.file.size()) {
            walk.problem = "MP4 chunk " + std::to_string(i + 1) + " lies past the end: the file is cut short";
            return false;
        }
    }
    return true;
}

// Walks the boxes of span [begin, end) of the file; false with walk.problem on a damaged one.
bool WalkBoxes(Mp4Walk& walk, std::size_t begin, std::size_t end, int depth) {
    // Nesting deeper than 12 is accepted without being walked, which bounds the recursion.
    if (depth > 12) return true;
    BeReader r(walk.file);
    std::size_t at = begin;
    while (at < end) {
        if (end - at < 8) {
            walk.problem = "MP4 box cut short at " + PercentOf(at, walk.file.size());
            return false;
        }
        // A 32-bit size of 1 means a 64-bit size follows the type, with a 16-byte header; a size
        // of 0 means the box runs to the end of the enclosing span.
        std::uint64_t size = r.U32(at);
        std::size_t header = 8;
        const Bytes type = walk.file.subspan(at + 4, 4);
        if (size == 1) {
            size = r.U64(at + 8);
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        if (!r.Ok() || !IsBoxType(type) || size < header) {
            walk.problem = "MP4 box damaged at " + PercentOf(at, walk.file.size());
            return false;
        }
        if (size > end - at) {
            // The percentage is of the box, not the file. Example: a box at 0 of size 200 in a
            // 100-byte span reports 50%.
            walk.problem = "MP4 box runs past the end: the file is cut short at " + PercentOf(end, at + size);
            return false;
        }
        const std::string_view t(reinterpret_cast<const char*>(type.data()), 4);
        const auto boxEnd = static_cast<std::size_t>(at + size);
        // Only top-level moov, mdat and meta boxes are recorded, and CheckMp4 reads those flags.
        if (depth == 0 && t == "moov") walk.sawMoov = true;
        if (depth == 0 && t == "mdat") walk.sawMdat = true;
        if (depth == 0 && t == "meta") walk.sawMeta = true;
        if (IsContainerBox(type) && !WalkBoxes(walk, at + header, boxEnd, depth + 1)) return false;
        if ((t == "stco" || t == "co64") &&
            !CheckChunkOffsets(walk, walk.file.subspan(at + header, boxEnd - at - header), t == "co64")) {
            return false;
        }
        at = boxEnd;
    }
    return true;
}

// ---- GIF ----------------------------------------------------------------------------------

// Runs the LZW decode of one GIF image over its gathered data: every code must be in the table
// (or the one being made), and the codes up to the end code must give exactly the image's
// pixels. Only the lengths of the table's strings are kept: the pixels themselves are not
// needed to count them.
bool GifImageDecodes(const std::vector<std::uint8_t>& lzw, std::uint8_t minimum, std::uint64_t pixels) {
    // A minimum above 11 would put the clear code at 4096 or more, outside the 4096-entry table.
    if (minimum < 2 || minimum > 11) return false;
    // Example: a minimum of 8 gives clear 256, end 257, first new code 258 and 9-bit codes.
    const std::uint32_t clear = 1U << minimum;
    const std::uint32_t end = clear + 1;
    // Each literal code stands for one pixel, so all lengths start at 1; entries from next on are
    // set as they are made.
    std::vector<std::uint32_t> lengths(4096, 1);
    std::uint32_t next = clear + 2;
    std::uint32_t width = minimum + 1U;
    std::uint32_t previous = UINT32_MAX;  // none since the last clear
    std::uint64_t out = 0;
    std::uint64_t bitPos = 0;
    const std::uint64_t bits = std::uint64_t{lzw.size()} * 8;
    while (bitPos + width <= bits) {
        std::uint32_t code = 0;
        for (std::uint32_t i = 0; i < width; ++i, ++bitPos) {
            // Codes are packed least significant bit first across the bytes.
            code |= static_cast<std::uint32_t>((lzw[static_cast<std::size_t>(bitPos / 8)] >> (bitPos % 8)) & 1U) << i;
        }
        if (code == clear) {
            next = clear + 2;
            width = minimum + 1U;
            previous = UINT32_MAX;
            continue;
        }
        if (code == end) return out == pixels;
        if (previous == UINT32_MAX) {
            if (code >= clear) return false;  // the first code after a clear is a literal
            out += 1;
        } else {
            // A code may name an entry that already exists or the one being made now (next); once
            // the table is full, no new entry can be made.
            if (code > next || (code == next && next >= 4096)) return false;
            // The code equal to next is the entry being made: the previous string plus its own
            // first pixel, so one longer than previous.
            const std::uint32_t length = code == next ? lengths[previous] + 1 : lengths[code];
            out += length;
            if (next < 4096) {
                // Each new entry is the previous string plus one pixel.
                lengths[next] = lengths[previous] + 1;
                ++next;
                // The width grows when next reaches the current power of two, up to 12 bits.
                // Example: with 9-bit codes, the width becomes 10 when next reaches 512.
                if (next == (1U << width) && width < 12) ++width;
            }
        }
        previous = code;
        // Output beyond the image's pixel count fails at once.
        if (out > pixels) return false;
    }
    // No end code: the data ran out. Some encoders leave the end code out of a whole image.
    return out == pixels;
}

// ---- MP3 ----------------------------------------------------------------------------------

// The length of the MPEG audio frame whose header is at at, 0 when there is none.
std::size_t MpegFrameLength(Bytes data, std::size_t at) {
    // Needs four header bytes; a missing sync gives 0.
    if (!support::InBounds(data.size(), at, 4)) return 0;
    const std::uint8_t b1 = data[at + 1];
    const std::uint8_t b2 = data[at + 2];
    if (data[at] != 0xFF || (b1 & 0xE0) != 0xE0) return 0;
    const unsigned version = (b1 >> 3) & 3U;  // 3: MPEG 1, 2: MPEG 2, 0: MPEG 2.5
    const unsigned layer = (b1 >> 1) & 3U;    // 3: layer I, 2: layer II, 1: layer III
    const unsigned rateIndex = b2 >> 4;
    const unsigned sampleIndex = (b2 >> 2) & 3U;
    // Refuses the reserved version, the reserved layer, the free-format and invalid bitrate
    // indexes and the reserved sample-rate index, so the table lookups below stay in range.
    if (version == 1 || layer == 0 || rateIndex == 0 || rateIndex == 15 || sampleIndex == 3) return 0;
    static constexpr std::uint16_t kRates[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG 1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG 1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG 1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG 2 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG 2 layers II, III
    };
    static constexpr std::uint32_t kSampleRates[3][3] = {
        {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    const bool mpeg1 = version == 3;
    const std::size_t table = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
    const std::uint32_t bitrate = kRates[table][rateIndex] * 1000U;
    const std::uint32_t sampleRate = kSampleRates[mpeg1 ? 0 : (version == 2 ? 1 : 2)][sampleIndex];
    const std::uint32_t padding = (b2 >> 1) & 1U;
    if (layer == 3) return (12 * bitrate / sampleRate + padding) * 4;
    // Layer III frames of MPEG 2 and 2.5 hold half as many samples, so the factor is 72 instead of
    // 144.
    if (layer == 1 && !mpeg1) return 72 * bitrate / sampleRate + padding;
    return 144 * bitrate / sampleRate + padding;
}

// ---- Text ---------------------------------------------------------------------------------

// Length of the UTF-8 sequence at at, 0 when it is not a valid one.
std::size_t Utf8Length(Bytes data, std::size_t at) {
    const std::uint8_t c = data[at];
    if (c < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t value = 0;
    // The lead byte's high bits give the sequence length and the payload bits it contributes.
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        value = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        value = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        value = c & 0x07u;
    } else {
        return 0;
    }
    if (!support::InBounds(data.size(), at, length)) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((data[at + i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (data[at + i] & 0x3Fu);
    }
    // Rejects overlong encodings, values past U+10FFFF and surrogates. Example: C0 80 decodes to
    // 0, which is below 0x80, the smallest two-byte value, so it gives 0.
    static constexpr std::array<std::uint32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

// Gives offset's share of size in whole percent, capped at 100%.
std::string PercentOf(std::uint64_t offset, std::uint64_t size) {
    if (size == 0) return "0%";
    const std::uint64_t capped = std::min(offset, size);
    // In two steps, so that no product overflows for sizes past 2^57.
    const std::uint64_t percent = size > (UINT64_MAX / 100) ? capped / (size / 100) : capped * 100 / size;
    return std::to_string(std::min<std::uint64_t>(percent, 100)) + "%";
}

// A listed extension decides the format; otherwise the content does.
CheckedFormat FormatOf(std::string_view extension, Bytes data) {
    const std::string ext = Lower(extension);
    for (const Extension& e : kExtensions) {
        if (ext == e.name) return e.format;
    }
    return FormatOfContent(data);
}

const char* FormatName(CheckedFormat format) {
    switch (format) {
    case CheckedFormat::kJpeg: return "JPEG";
    case CheckedFormat::kZip: return "ZIP";
    case CheckedFormat::kPng: return "PNG";
    case CheckedFormat::kGif: return "GIF";
    case CheckedFormat::kGzip: return "gzip";
    case CheckedFormat::kPdf: return "PDF";
    case CheckedFormat::kMp4: return "MP4";
    case CheckedFormat::kMp3: return "MP3";
    case CheckedFormat::kText: return "text";
    case CheckedFormat::kNone: break;
    }
    return "";
}

FormatCheckResult CheckFormat(CheckedFormat format, Bytes data, const FormatCheckLimits& limits) {
    switch (format) {
    case CheckedFormat::kJpeg: return CheckJpeg(data, limits);
    case CheckedFormat::kZip: return CheckZip(data, limits);
    case CheckedFormat::kPng: return CheckPng(data);
    case CheckedFormat::kGif: return CheckGif(data);
    case CheckedFormat::kGzip: return CheckGzip(data, limits);
    // PDF is checked in two stages, and the stream check runs only after the structure passes.
    case CheckedFormat::kPdf: {
        FormatCheckResult structure = CheckPdf(data);
        if (structure.outcome != CheckOutcome::kPassed) return structure;
        return CheckPdfStreams(data, limits);
    }
    case CheckedFormat::kMp4: return CheckMp4(data);
    case CheckedFormat::kMp3: return CheckMp3(data);
    case CheckedFormat::kText: return CheckText(data);
    case CheckedFormat::kNone: break;
    }
    return {};
}

FormatCheckResult CheckPng(Bytes data) {
    if (!HasAt(data, 0, "\x89PNG\r\n\x1A\n")) return Failed("no PNG header");
    BeReader r(data);
    std::size_t at = 8;
    bool first = true;
    while (true) {
        // Each chunk needs at least 12 bytes: the length, type and CRC around its data.
        if (!support::InBounds(data.size(), at, 12)) return Failed("PNG ends before IEND at " + PercentOf(at, data.size()));
        const std::uint32_t length = r.U32(at);
        const Bytes type = data.subspan(at + 4, 4);
        const std::string name(reinterpret_cast<const char*>(type.data()), 4);
        // PNG limits chunk lengths to 2^31 - 1.
        if (!IsChunkType(type) || length > 0x7FFFFFFF) return Failed("PNG chunk damaged at " + PercentOf(at, data.size()));
        if (first && name != "IHDR") return Failed("PNG header chunk missing");
        first = false;
        if (!support::InBounds(data.size(), at + 8, std::size_t{length} + 4)) {
            return Failed("PNG ends inside chunk " + name + " at " + PercentOf(at, data.size()));
        }
        const std::uint32_t crc = r.U32(at + 8 + length);
        // The CRC covers the type and the data, not the length.
        if (support::Crc32(data.subspan(at + 4, std::size_t{length} + 4)) != crc) {
            return Failed("PNG chunk " + name + " fails its CRC at " + PercentOf(at, data.size()));
        }
        at += std::size_t{length} + 12;
        // Success comes at IEND, and bytes after it are not examined.
        if (name == "IEND") return {CheckOutcome::kPassed, {}};
    }
}

FormatCheckResult CheckGif(Bytes data) {
    if (!HasAt(data, 0, "GIF87a") && !HasAt(data, 0, "GIF89a")) return Failed("no GIF header");
    LeReader r(data);
    const std::uint8_t screenFlags = r.U8(10);
    std::size_t at = 13;
    // A color table holds 3 << (n + 1) bytes for the size field n, starting at 13, after the
    // 6-byte signature and the 7-byte screen descriptor. Example: n = 2 gives 3 << 3 = 24 bytes.
    if ((screenFlags & 0x80) != 0) at += std::size_t{3} << ((screenFlags & 7) + 1);
    // Skips a chain of data sub-blocks up to its zero-length terminator; with into, gathers
    // their bytes.
    auto subBlocks = [&](std::size_t& p, std::vector<std::uint8_t>* into) {
        while (p < data.size()) {
            const std::uint8_t length = data[p];
            ++p;
            // A zero length ends the chain; running out of data before one returns false.
            if (length == 0) return true;
            // The bytes of a block cut short by the end are not gathered, but p still moves past
            // the end, so the loop exits.
            if (into != nullptr && support::InBounds(data.size(), p, length)) {
                into->insert(into->end(), data.begin() + static_cast<std::ptrdiff_t>(p),
                             data.begin() + static_cast<std::ptrdiff_t>(p + length));
            }
            p += length;
        }
        return false;
    };
    std::uint32_t images = 0;
    std::vector<std::uint8_t> lzw;
    while (at < data.size()) {
        const std::uint8_t kind = data[at];
        // 0x3B is the trailer, and a file that reaches it with no image fails.
        if (kind == 0x3B) {
            if (images == 0) return Failed("GIF holds no image");
            return {CheckOutcome::kPassed, {}};
        }
        if (kind == 0x21) {
            // Skips the introducer and the extension's label, then the sub-blocks.
            at += 2;
            if (!subBlocks(at, nullptr)) break;
        } else if (kind == 0x2C) {
            const std::size_t descriptor = at;
            // The width at 5 and the height at 7 of the 10-byte descriptor give the pixel count
            // the LZW data must produce.
            const std::uint64_t pixels = std::uint64_t{r.U16(at + 5)} * r.U16(at + 7);
            const std::uint8_t flags = r.U8(at + 9);
            at += 10;
            if ((flags & 0x80) != 0) at += std::size_t{3} << ((flags & 7) + 1);
            const std::uint8_t minimum = r.U8(at);
            at += 1;
            lzw.clear();
            // A chain that runs off the end of the data breaks out to the truncation failure
            // below.
            if (!subBlocks(at, &lzw)) break;
            ++images;
            if (!GifImageDecodes(lzw, minimum, pixels)) {
                return Failed("GIF image " + std::to_string(images) + " damaged at " +
                              PercentOf(descriptor, data.size()));
            }
        } else {
            // Any other byte where a block should start means damage.
            return Failed("GIF block damaged at " + PercentOf(at, data.size()));
        }
    }
    return Failed("GIF ends before its trailer at " + PercentOf(std::min(at, data.size()), data.size()));
}

FormatCheckResult CheckPdf(Bytes data) {
    if (!HasAt(data, 0, "%PDF-")) return Failed("no PDF header");
    std::uint64_t offset = 0;
    if (!FindStartXref(data, offset)) return Failed("PDF end (startxref) missing: the file is cut short");
    // The newest section first, then each /Prev; at most 64 sections, none visited twice.
    std::array<std::uint64_t, 64> seen{};
    for (std::size_t n = 0; n < seen.size(); ++n) {
        if (std::find(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(n), offset) !=
            seen.begin() + static_cast<std::ptrdiff_t>(n)) {
            return Failed("PDF cross-reference sections loop");
        }
        seen[n] = offset;
        if (offset >= data.size()) return Failed("PDF cross-reference lies outside the file");
        const auto at = static_cast<std::size_t>(offset);
        if (HasAt(data, at, "xref")) {
            std::uint64_t prev = 0;
            FormatCheckResult section = WalkXrefTable(data, at, prev);
            // A failing section, or one whose trailer has no /Prev, ends the walk with its result.
            if (section.outcome != CheckOutcome::kPassed || prev == 0) return section;
            offset = prev;
            continue;
        }
        // A cross-reference stream: it must be an object; its compressed entries are not walked.
        if (ObjectAt(data, offset, nullptr)) return {CheckOutcome::kPassed, {}};
        return Failed("PDF cross-reference missing at " + PercentOf(offset, data.size()));
    }
    // A chain longer than 64 sections passes without its later sections being walked.
    return {CheckOutcome::kPassed, {}};
}

FormatCheckResult CheckMp4(Bytes data) {
    if (!StartsIsoMedia(data)) return Failed("no MP4 header");
    Mp4Walk walk{data, false, false, false, {}};
    if (!WalkBoxes(walk, 0, data.size(), 0)) return Failed(walk.problem);
    // A movie's index is its moov box; a picture of the family (HEIF, AVIF) has a meta box.
    if (!walk.sawMoov && !walk.sawMeta) return Failed("MP4 index (moov) missing");
    return {CheckOutcome::kPassed, {}};
}

FormatCheckResult CheckMp3(Bytes data) {
    std::size_t at = 0;
    // ID3v2 tags before the audio (a file may carry more than one).
    while (HasAt(data, at, "ID3") && support::InBounds(data.size(), at, 10)) {
        // The tag size is four syncsafe bytes, and flag bit 0x10 of byte 5 adds a 10-byte footer.
        const std::size_t size = (std::size_t{data[at + 6] & 0x7FU} << 21) | (std::size_t{data[at + 7] & 0x7FU} << 14) |
                                 (std::size_t{data[at + 8] & 0x7FU} << 7) | (data[at + 9] & 0x7FU);
        at += 10 + size + ((data[at + 5] & 0x10) != 0 ? 10 : 0);
    }
    // Some taggers leave padding after the tag's declared size.
    if (at > 0) {
        while (at < data.size() && data[at] == 0) ++at;
    }
    // The first byte after the tags and any padding must start a frame.
    if (at >= data.size() || MpegFrameLength(data, at) == 0) return Failed("no MP3 frame after its tag");
    std::uint64_t frames = 0;
    // Frames must follow each other exactly, each starting where the previous one ended.
    while (at < data.size()) {
        const std::size_t length = MpegFrameLength(data, at);
        if (length == 0) {
            // The tags a player finds at the end: ID3v1, APE, Lyrics3.
            const Bytes rest = data.subspan(at);
            // An ID3v1 "TAG" block is accepted only when the rest of the file is short enough to
            // be tags alone; APE and Lyrics3 blocks are accepted at any length.
            if ((HasAt(rest, 0, "TAG") && rest.size() <= 128 + 227 + 32) || HasAt(rest, 0, "APETAGEX") ||
                HasAt(rest, 0, "LYRICS")) {
                break;
            }
            return Failed("MP3 frames break off at " + PercentOf(at, data.size()));
        }
        // A frame that extends past the file's end shows the file was cut inside it.
        if (length > data.size() - at) return Failed("MP3 data cut short in its last frame");
        at += length;
        ++frames;
    }
    return frames > 0 ? FormatCheckResult{CheckOutcome::kPassed, {}} : Failed("no MP3 frame after its tag");
}

FormatCheckResult CheckText(Bytes data) {
    // UTF-16 with its byte-order mark: every surrogate paired.
    if (data.size() >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) {
        const bool little = data[0] == 0xFF;
        // An odd byte count means the last unit was cut.
        if (data.size() % 2 != 0) return Failed("UTF-16 text cut in a character");
        bool wantLow = false;
        for (std::size_t i = 2; i + 1 < data.size(); i += 2) {
            const auto unit = static_cast<std::uint16_t>(little ? data[i] | (data[i + 1] << 8) : (data[i] << 8) | data[i + 1]);
            const bool high = unit >= 0xD800 && unit <= 0xDBFF;
            const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
            // A low surrogate must follow a high one and appear nowhere else, and a high one not
            // followed by a low one fails the same test. A zero unit counts as damage.
            if (unit == 0 || low != wantLow) return Failed("UTF-16 text damaged at " + PercentOf(i, data.size()));
            wantLow = high;
        }
        return wantLow ? Failed("UTF-16 text cut in a character") : FormatCheckResult{CheckOutcome::kPassed, {}};
    }
    // Otherwise UTF-8, or an 8-bit code page: no NUL byte and no control character but the
    // white-space ones. Zeros inside a text are the usual mark of lost clusters.
    bool utf8 = true;
    for (std::size_t i = 0; i < data.size();) {
        const std::uint8_t c = data[i];
        if (c == 0) return Failed("text holds zeros from " + PercentOf(i, data.size()));
        // Tab, LF, CR, FF and the bytes 0x1A and 0x1B are the only control characters allowed.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1A && c != 0x1B) {
            return Failed("text holds binary data at " + PercentOf(i, data.size()));
        }
        // Whole UTF-8 sequences are stepped over until the first invalid one. From then on each
        // byte is taken alone as code-page text, so invalid UTF-8 never fails the check.
        const std::size_t length = utf8 ? Utf8Length(data, i) : 1;
        if (length == 0) utf8 = false;
        i += length == 0 ? 1 : length;
    }
    return {CheckOutcome::kPassed, {}};
}

}  // namespace raw
