// The checks of the deflate formats: every member of a zip (and of its family: docx, xlsx,
// odt, jar, epub, apk) inflated and its CRC-32 and size compared with its central directory
// entry; a gzip file inflated member by member with its CRC and size. Inflating is bounded by
// the limits' byte budget.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "raw/format_check.h"
#include "support/crc32.h"

namespace raw {

namespace {

using support::Bytes;
using support::LeReader;

namespace eocd {
inline constexpr std::uint32_t kSignature = 0x06054B50;
inline constexpr std::size_t kSize = 22;
inline constexpr std::size_t kEntries = 10;
inline constexpr std::size_t kDirectorySize = 12;
inline constexpr std::size_t kDirectoryOffset = 16;
inline constexpr std::size_t kCommentLength = 20;
}  // namespace eocd

namespace central {
inline constexpr std::uint32_t kSignature = 0x02014B50;
inline constexpr std::size_t kSize = 46;
inline constexpr std::size_t kFlags = 8;
inline constexpr std::size_t kMethod = 10;
inline constexpr std::size_t kCrc = 16;
inline constexpr std::size_t kCompressedSize = 20;
inline constexpr std::size_t kSize32 = 24;
inline constexpr std::size_t kNameLength = 28;
inline constexpr std::size_t kExtraLength = 30;
inline constexpr std::size_t kCommentLength = 32;
inline constexpr std::size_t kLocalOffset = 42;
}  // namespace central

namespace local {
inline constexpr std::uint32_t kSignature = 0x04034B50;
inline constexpr std::size_t kSize = 30;
inline constexpr std::size_t kNameLength = 26;
inline constexpr std::size_t kExtraLength = 28;
}  // namespace local

// What inflating one stream found.
struct Inflated {
    bool ok = false;            // the stream ended where deflate says it ends
    std::uint32_t crc = 0;      // of the inflated bytes
    std::uint64_t size = 0;     // inflated bytes
    std::uint64_t consumed = 0; // input bytes of the stream (its wrapper included)
    bool overBudget = false;
};

// Inflates one stream from in (raw deflate for windowBits -15, gzip for 16 + 15), at most
// budget bytes out.
Inflated InflateStream(Bytes in, int windowBits, std::uint64_t budget) {
    Inflated r;
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK) return r;
    std::array<std::uint8_t, 64 * 1024> out{};
    std::size_t offset = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        // Held as uInt by zlib: the input is fed in slices of at most 1 GiB.
        const std::size_t slice = std::min<std::size_t>(in.size() - offset, std::size_t{1} << 30);
        z.next_in = const_cast<Bytef*>(in.data() + offset);
        z.avail_in = static_cast<uInt>(slice);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        status = inflate(&z, Z_NO_FLUSH);
        const std::size_t used = slice - z.avail_in;
        offset += used;
        const std::size_t produced = out.size() - z.avail_out;
        r.crc = support::Crc32(Bytes(out.data(), produced), r.crc);
        r.size += produced;
        if (r.size > budget) {
            r.overBudget = true;
            break;
        }
        if (status == Z_BUF_ERROR || (status == Z_OK && used == 0 && produced == 0)) break;  // out of input
    }
    r.ok = status == Z_STREAM_END;
    r.consumed = offset;
    inflateEnd(&z);
    return r;
}

FormatCheckResult Failed(std::string detail) {
    return {CheckOutcome::kFailed, std::move(detail)};
}

// The end-of-central-directory record: the last one in the file's final 64 KiB + 22 bytes.
bool FindEndRecord(Bytes data, std::size_t& at) {
    if (data.size() < eocd::kSize) return false;
    const std::size_t lowest = data.size() - eocd::kSize > 0xFFFF ? data.size() - eocd::kSize - 0xFFFF : 0;
    LeReader r(data);
    for (std::size_t i = data.size() - eocd::kSize + 1; i-- > lowest;) {
        if (r.U32(i) == eocd::kSignature) {
            at = i;
            return true;
        }
    }
    return false;
}

}  // namespace

FormatCheckResult CheckZip(Bytes data, const FormatCheckLimits& limits) {
    LeReader r(data);
    if (r.U32(0) != local::kSignature) return Failed("no ZIP header");
    std::size_t end = 0;
    if (!FindEndRecord(data, end)) return Failed("ZIP central directory missing: the file is cut short");
    const std::uint32_t entries = r.U16(end + eocd::kEntries);
    const std::uint64_t dirSize = r.U32(end + eocd::kDirectorySize);
    const std::uint64_t dirOffset = r.U32(end + eocd::kDirectoryOffset);
    if (dirOffset == 0xFFFFFFFF || entries == 0xFFFF) {
        return {CheckOutcome::kNoCheck, "ZIP64 archive not checked"};
    }
    if (!support::InBounds(data.size(), dirOffset, dirSize) || dirOffset + dirSize > end) {
        return Failed("ZIP central directory lies outside the file");
    }
    std::uint64_t budget = limits.inflateBytes;
    std::size_t at = static_cast<std::size_t>(dirOffset);
    std::uint32_t checked = 0;
    std::uint32_t skipped = 0;
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (r.U32(at) != central::kSignature || !r.Ok()) {
            return Failed("ZIP central directory damaged at entry " + std::to_string(i + 1));
        }
        const std::uint16_t flags = r.U16(at + central::kFlags);
        const std::uint16_t method = r.U16(at + central::kMethod);
        const std::uint32_t crc = r.U32(at + central::kCrc);
        const std::uint64_t packed = r.U32(at + central::kCompressedSize);
        const std::uint64_t size = r.U32(at + central::kSize32);
        const std::uint64_t localAt = r.U32(at + central::kLocalOffset);
        const std::size_t next = at + central::kSize + r.U16(at + central::kNameLength) +
                                 r.U16(at + central::kExtraLength) + r.U16(at + central::kCommentLength);
        at = next;
        const std::string member = "ZIP member " + std::to_string(i + 1);
        if (r.U32(static_cast<std::size_t>(localAt)) != local::kSignature) {
            return Failed(member + " is missing at " + PercentOf(localAt, data.size()));
        }
        const bool encrypted = (flags & 1) != 0;
        const bool zip64 = packed == 0xFFFFFFFF || size == 0xFFFFFFFF || localAt == 0xFFFFFFFF;
        if (encrypted || zip64 || (method != 0 && method != 8) || budget < size) {
            ++skipped;
            continue;
        }
        const std::size_t dataAt = static_cast<std::size_t>(localAt) + local::kSize +
                                   r.U16(static_cast<std::size_t>(localAt) + local::kNameLength) +
                                   r.U16(static_cast<std::size_t>(localAt) + local::kExtraLength);
        if (!support::InBounds(data.size(), dataAt, static_cast<std::size_t>(packed))) {
            return Failed(member + " runs past the end of the file");
        }
        const Bytes stream = data.subspan(dataAt, static_cast<std::size_t>(packed));
        std::uint32_t gotCrc = 0;
        std::uint64_t gotSize = 0;
        if (method == 0) {
            gotCrc = support::Crc32(stream);
            gotSize = stream.size();
        } else {
            const Inflated inflated = InflateStream(stream, -MAX_WBITS, size);
            if (!inflated.ok && !inflated.overBudget) {
                return Failed(member + " does not inflate: damaged at " +
                              PercentOf(dataAt + inflated.consumed, data.size()));
            }
            gotCrc = inflated.crc;
            gotSize = inflated.size;
        }
        budget -= size;
        if (gotSize != size || gotCrc != crc) {
            return Failed(member + " fails its CRC at " + PercentOf(dataAt, data.size()));
        }
        ++checked;
    }
    if (!r.Ok()) return Failed("ZIP central directory damaged");
    FormatCheckResult result{CheckOutcome::kPassed, {}};
    if (skipped > 0 && checked == 0) return {CheckOutcome::kNoCheck, "ZIP members encrypted or not inflatable"};
    if (skipped > 0) result.detail = std::to_string(checked) + " of " + std::to_string(entries) + " members checked";
    return result;
}

FormatCheckResult CheckGzip(Bytes data, const FormatCheckLimits& limits) {
    if (data.size() < 18 || data[0] != 0x1F || data[1] != 0x8B) return Failed("no gzip header");
    std::size_t at = 0;
    std::uint64_t budget = limits.inflateBytes;
    while (at < data.size()) {
        const Bytes rest = data.subspan(at);
        if (rest.size() < 2 || rest[0] != 0x1F || rest[1] != 0x8B) break;  // slack after the last member
        // zlib's gzip wrapper compares the CRC and the size after the data itself.
        const Inflated inflated = InflateStream(rest, 16 + MAX_WBITS, budget);
        if (inflated.overBudget) return {CheckOutcome::kPassed, "checked up to " + PercentOf(at, data.size())};
        if (!inflated.ok) {
            const std::uint64_t where = at + inflated.consumed;
            if (where >= data.size()) return Failed("gzip data cut short at " + PercentOf(where, data.size()));
            return Failed("gzip data damaged at " + PercentOf(where, data.size()));
        }
        if (inflated.consumed == 0) break;
        budget -= inflated.size;
        at += static_cast<std::size_t>(inflated.consumed);
    }
    // Bytes after the members are zeros of the last cluster, or not gzip's.
    for (std::size_t i = at; i < data.size(); ++i) {
        if (data[i] != 0) return {CheckOutcome::kPassed, "data after the gzip stream"};
    }
    return {CheckOutcome::kPassed, {}};
}

namespace {

bool Has(Bytes data, std::size_t at, std::string_view text) {
    return support::InBounds(data.size(), at, text.size()) &&
           std::equal(text.begin(), text.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
}

// The first place of text in data from `from`, or npos.
std::size_t Find(Bytes data, std::string_view text, std::size_t from) {
    if (from >= data.size()) return std::string_view::npos;
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(from);
    const auto it = std::search(begin, data.end(), text.begin(), text.end());
    return it == data.end() ? std::string_view::npos : static_cast<std::size_t>(it - data.begin());
}

// True when a stream dictionary's first filter is FlateDecode ("/Filter/FlateDecode" or
// "/Filter [/FlateDecode ...]"): its bytes as they stand are a zlib stream. With another
// filter first (ASCII85Decode, say) they are not.
bool FlateFirst(Bytes dictionary) {
    const std::size_t key = Find(dictionary, "/Filter", 0);
    if (key == std::string_view::npos) return false;
    std::size_t at = key + 7;
    auto space = [&] {
        while (at < dictionary.size() && (dictionary[at] == ' ' || dictionary[at] == '\r' ||
                                          dictionary[at] == '\n' || dictionary[at] == '\t'))
            ++at;
    };
    space();
    if (at < dictionary.size() && dictionary[at] == '[') {
        ++at;
        space();
    }
    return Has(dictionary, at, "/FlateDecode");
}

}  // namespace

FormatCheckResult CheckPdfStreams(Bytes data, const FormatCheckLimits& limits) {
    // An encrypted document's streams do not inflate as they stand.
    if (Find(data, "/Encrypt", 0) != std::string_view::npos) return {CheckOutcome::kPassed, "encrypted: streams not checked"};
    std::uint64_t budget = limits.inflateBytes;
    std::size_t at = 0;
    while (true) {
        const std::size_t keyword = Find(data, "stream", at);
        if (keyword == std::string_view::npos) break;
        at = keyword + 6;
        // "endstream" holds "stream" too; only a stream's start follows ">>" and a line break.
        if (keyword >= 3 && Has(data, keyword - 3, "end")) continue;
        std::size_t begin = at;
        if (Has(data, begin, "\r\n")) {
            begin += 2;
        } else if (Has(data, begin, "\n") || Has(data, begin, "\r")) {
            begin += 1;
        } else {
            continue;
        }
        // The stream's dictionary: back to the "obj" before it, at most 4 KiB.
        const std::size_t lowest = keyword > 4096 ? keyword - 4096 : 0;
        std::size_t dictionary = keyword;
        while (dictionary > lowest && !Has(data, dictionary, "obj")) --dictionary;
        const Bytes header = data.subspan(dictionary, keyword - dictionary);
        const bool flate = FlateFirst(header);
        const std::size_t end = Find(data, "endstream", begin);
        if (end == std::string_view::npos) {
            return Failed("PDF stream cut short at " + PercentOf(keyword, data.size()));
        }
        at = end + 9;
        if (!flate || budget == 0) continue;
        const Inflated inflated = InflateStream(data.subspan(begin, end - begin), MAX_WBITS, budget);
        if (inflated.overBudget) break;
        if (!inflated.ok) {
            return Failed("PDF stream damaged at " + PercentOf(begin + inflated.consumed, data.size()));
        }
        budget -= std::min(budget, inflated.size);
    }
    return {CheckOutcome::kPassed, {}};
}

}  // namespace raw
