/*
 * Derives a readable name for a file from metadata inside its own bytes, and NameFromContent picks
 * the parser by the file's opening signature. JPEG files are walked segment by segment to the APP1
 * EXIF body, which is read through the Tiff class for the date and camera tags, the same way as a
 * bare TIFF-structured file. ID3v2 frames at the start and an ID3v1 block at the end give artist
 * and title. PDF files are searched for a /Title string, in the tail first and then in the head.
 * Every result passes through CleanContentName, which also decides whether a candidate counts as
 * found.
 */
#include "raw/content_name.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "support/byte_reader.h"
#include "support/utf16.h"

namespace raw {

namespace {

using Bytes = std::span<const std::uint8_t>;

// True only when all of text lies inside b from at and matches there byte for byte; the bounds
// test runs first, so memcmp never reads past the span.
bool Begins(Bytes b, std::size_t at, std::string_view text) {
    return support::InBounds(b.size(), at, text.size()) &&
           std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

// Widens each byte to one UTF-16 unit, which maps Latin-1 exactly, and stops at the first zero
// byte, so a fixed-width field padded with NULs yields only its text.
std::u16string Latin1(Bytes b) {
    std::u16string out;
    for (const std::uint8_t c : b) {
        if (c == 0) break;
        out.push_back(static_cast<char16_t>(c));
    }
    return out;
}

// ---- EXIF (a TIFF structure: the file itself, or the body of a JPEG's APP1 segment) ----

class Tiff {
public:
    // The byte order follows the first two bytes: "MM" means big-endian, anything else is read
    // little-endian, and every U16 and U32 below uses that choice.
    explicit Tiff(Bytes b) : b(b), big(Begins(b, 0, "MM")) {}
    // Only these six openings are accepted; NameFromContent uses this same test to recognise a
    // TIFF-structured file by its first bytes.
    [[nodiscard]] bool Valid() const {
        return Begins(b, 0, std::string_view("MM\0*", 4)) || Begins(b, 0, std::string_view("II*\0", 4)) ||
               Begins(b, 0, "IIRO") || Begins(b, 0, "IIRS") || Begins(b, 0, "MMOR") ||
               Begins(b, 0, std::string_view("IIU\0", 4));
    }
    std::uint32_t U16(std::size_t at) const {
        return big ? support::BeReader(b).U16(at) : support::LeReader(b).U16(at);
    }
    std::uint32_t U32(std::size_t at) const {
        return big ? support::BeReader(b).U32(at) : support::LeReader(b).U32(at);
    }
    // The ASCII value of tag in the directory at dir; empty when absent or out of bounds.
    std::string Text(std::uint64_t dir, std::uint32_t tag) const {
        // A directory entry is 12 bytes: tag, type, value count, then either the value itself or
        // an offset to it.
        const std::optional<std::size_t> e = Entry(dir, tag);
        // Type 2 is the TIFF ASCII type; an entry of any other type gives an empty string.
        if (!e || U16(*e + 2) != 2) return {};
        // The count is capped at 256 bytes, so a damaged count cannot cause a large copy.
        const std::uint64_t count = std::min<std::uint64_t>(U32(*e + 4), 256);
        // A value of four bytes or fewer sits in the entry's last four bytes; a longer one is at
        // the offset stored there, counted from the start of b.
        const std::uint64_t at = count <= 4 ? *e + 8 : U32(*e + 8);
        if (!support::InBounds(b.size(), static_cast<std::size_t>(at), static_cast<std::size_t>(count)))
            return {};
        std::string out(reinterpret_cast<const char*>(b.data() + at), static_cast<std::size_t>(count));
        // Cuts at the first NUL; when there is none, find returns npos and min keeps the whole
        // string.
        out.resize(std::min(out.size(), out.find('\0')));
        return out;
    }
    // The 32-bit value of tag in the directory at dir (a link to another directory); 0 when absent.
    std::uint64_t Link(std::uint64_t dir, std::uint32_t tag) const {
        const std::optional<std::size_t> e = Entry(dir, tag);
        // A missing tag gives 0, and a later Entry call then fails its dir < 8 test, so a missing
        // link leads to empty texts rather than an error.
        return e ? U32(*e + 8) : 0;
    }

private:
    // Offsets below 8 fall inside the TIFF header and are refused. The first two bytes at dir hold
    // the entry count, and each entry is bounds-checked before its tag is read. The scan stops at
    // the first entry that does not fit.
    std::optional<std::size_t> Entry(std::uint64_t dir, std::uint32_t tag) const {
        if (dir < 8 || !support::InBounds(b.size(), static_cast<std::size_t>(dir), 2)) return {};
        const std::uint64_t entries = U16(static_cast<std::size_t>(dir));
        for (std::uint64_t i = 0; i < entries; ++i) {
            // Example: the third entry (i = 2) of a directory at 100 starts at 100 + 2 + 24 = 126.
            const std::uint64_t e = dir + 2 + i * 12;
            if (!support::InBounds(b.size(), static_cast<std::size_t>(e), 12)) return {};
            if (U16(static_cast<std::size_t>(e)) == tag) return static_cast<std::size_t>(e);
        }
        return {};
    }

    Bytes b;
    bool big;
};

// "YYYY:MM:DD HH:MM:SS" as "YYYY-MM-DD HH-MM-SS"; empty when it is not such a date.
std::string ExifDate(const std::string& d) {
    // Only the digit positions of "YYYY:MM:DD HH:MM:SS" are checked; the separators are not
    // checked, only replaced. Example: "2021:03:04 05:06:07" becomes "2021-03-04 05-06-07".
    if (d.size() < 19) return {};
    for (const std::size_t i : std::initializer_list<std::size_t>{0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (d[i] < '0' || d[i] > '9') return {};
    }
    // A year of "0000" marks an unset date and gives empty.
    if (d.compare(0, 4, "0000") == 0) return {};
    return d.substr(0, 4) + "-" + d.substr(5, 2) + "-" + d.substr(8, 2) + " " + d.substr(11, 2) + "-" +
           d.substr(14, 2) + "-" + d.substr(17, 2);
}

// Removes trailing spaces and NULs and leading spaces, the padding that fixed-length strings
// carry.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    std::size_t first = 0;
    while (first < s.size() && s[first] == ' ') ++first;
    return s.substr(first);
}

// The date taken and the camera of a TIFF structure: "2024-07-19 06-54-00 Canon EOS 80D".
std::u16string NameFromTiff(Bytes b) {
    constexpr std::uint32_t kMake = 0x010F, kModel = 0x0110, kDateTime = 0x0132;
    constexpr std::uint32_t kExifDirectory = 0x8769, kDateTimeOriginal = 0x9003;
    const Tiff t(b);
    if (!t.Valid()) return {};
    // The header's bytes 4 to 7 give the offset of the first directory.
    const std::uint64_t first = t.U32(4);
    // The capture time in the EXIF sub-directory is preferred; the first directory's DateTime is
    // used when that one is missing or malformed.
    std::string date = ExifDate(t.Text(t.Link(first, kExifDirectory), kDateTimeOriginal));
    if (date.empty()) date = ExifDate(t.Text(first, kDateTime));
    const std::string make = Trimmed(t.Text(first, kMake));
    std::string model = Trimmed(t.Text(first, kModel));
    // "Canon" and "Canon EOS 80D" name the camera once; "NIKON CORPORATION" and "NIKON D70" too.
    const std::string makeWord = make.substr(0, make.find(' '));
    if (!makeWord.empty() && model.find(makeWord) == std::string::npos) model = makeWord + " " + model;
    // With an empty model the prefixing leaves "ACME ", and this line turns it into the make word
    // alone.
    if (model == makeWord + " ") model = makeWord;
    std::string name = date;
    // Date and camera are joined by one space; either may be missing, and when both are missing
    // the result is empty.
    if (!model.empty()) name += (name.empty() ? "" : " ") + model;
    return support::Utf8ToUtf16(name);
}

// A JPEG's EXIF: the APP1 segment "Exif\0\0" among the segments before the scan.
std::u16string NameFromJpeg(Bytes b) {
    // Segments start after the two-byte start-of-image marker. Each one is 0xFF, a marker byte,
    // then a big-endian length that counts itself but not the marker.
    std::size_t p = 2;
    while (support::InBounds(b.size(), p, 4) && b[p] == 0xFF) {
        const std::uint8_t marker = b[p + 1];
        if (marker == 0xDA || marker == 0xD9) break; // the scan: no more metadata
        const std::size_t length = support::BeReader(b).U16(p + 2);
        // A length below 2 cannot even cover its own bytes and would not move the walk past the
        // length field, so the walk ends.
        if (length < 2) break;
        // The EXIF body starts 10 bytes into the segment, after the marker, the length and the
        // six-byte "Exif\0\0" signature. Its size is the length minus those six bytes and the
        // length's own two. Example: length 4096 gives 4088 bytes starting at p + 10.
        if (marker == 0xE1 && Begins(b, p + 4, std::string_view("Exif\0\0", 6)) &&
            support::InBounds(b.size(), p + 10, length - 8)) {
            return NameFromTiff(b.subspan(p + 10, length - 8));
        }
        // The next segment starts after the two marker bytes plus length.
        p += 2 + length;
    }
    return {};
}

// ---- ID3 ----

// An ID3v2 text frame's value: its encoding byte, then Latin-1, UTF-16 with a byte order mark,
// UTF-16BE or UTF-8, up to its first terminator.
std::u16string Id3Text(Bytes v) {
    // Encoding byte values: 0 Latin-1, 1 UTF-16 with a byte order mark, 2 UTF-16BE, 3 UTF-8, as
    // the ID3v2 frame format defines them.
    if (v.empty()) return {};
    const std::uint8_t encoding = v[0];
    Bytes text = v.subspan(1);
    if (encoding == 0) return Latin1(text);
    if (encoding == 3) {
        std::string s(reinterpret_cast<const char*>(text.data()), text.size());
        // UTF-8 text ends at the first NUL, or at the frame's end when it has none.
        s.resize(std::min(s.size(), s.find('\0')));
        return support::Utf8ToUtf16(s);
    }
    // Any encoding byte other than 0 and 3 is read as UTF-16; it is big-endian only for 2 or after
    // a big-endian mark.
    bool bigEndian = encoding == 2;
    // With encoding 1 the mark decides the byte order and is skipped; without a recognised mark
    // the units are read little-endian and nothing is skipped.
    if (encoding == 1 && text.size() >= 2) {
        bigEndian = text[0] == 0xFE && text[1] == 0xFF;
        if ((text[0] == 0xFF && text[1] == 0xFE) || bigEndian) text = text.subspan(2);
    }
    std::u16string out;
    // Units are read in pairs up to the first zero unit; a final odd byte is ignored.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const char16_t c = bigEndian ? static_cast<char16_t>((text[i] << 8) | text[i + 1])
                                     : static_cast<char16_t>((text[i + 1] << 8) | text[i]);
        if (c == 0) break;
        out.push_back(c);
    }
    return out;
}

// A title is required: an artist alone gives empty, and an artist with a title gives "artist -
// title".
std::u16string ArtistAndTitle(std::u16string artist, std::u16string title) {
    if (title.empty()) return {};
    return artist.empty() ? title : artist + u" - " + title;
}

std::u16string NameFromId3v2(Bytes b) {
    if (!Begins(b, 0, "ID3") || b.size() < 10) return {};
    const std::uint8_t version = b[3];
    if (version < 2 || version > 4 || (b[5] & 0x80) != 0) return {}; // unsynchronised: left alone
    // The tag size is four syncsafe bytes of seven bits each. Example: bytes 00 00 02 01 give (2
    // << 7) | 1 = 257, so the tag ends at 10 + 257, clamped to b's size.
    std::uint64_t tagSize = 0;
    for (int i = 6; i < 10; ++i) tagSize = (tagSize << 7) | (b[static_cast<std::size_t>(i)] & 0x7FU);
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(10 + tagSize, b.size()));
    std::size_t p = 10;
    if (version >= 3 && (b[5] & 0x40) != 0) { // an extended header
        const std::uint64_t extended = support::BeReader(b).U32(p);
        // Version 3 stores the extended header's size without its own four size bytes and version
        // 4 includes them, hence the added 4 for version 3.
        p += static_cast<std::size_t>(version == 3 ? extended + 4 : extended);
    }
    // Version 2 frame headers are six bytes (three-byte ID, 24-bit size); versions 3 and 4 use ten
    // (four-byte ID, 32-bit size, two flag bytes).
    const std::size_t header = version == 2 ? 6 : 10;
    std::u16string title, artist;
    // A zero byte where a frame ID would start marks padding, which ends the frames.
    while (p + header <= end && b[p] != 0) {
        std::uint64_t size = 0;
        if (version == 2) {
            size = support::BeReader(b).U24(p + 3);
        } else if (version == 3) {
            size = support::BeReader(b).U32(p + 4);
        } else {
            // Version 4 frame sizes are syncsafe like the tag size; version 3 sizes are plain
            // 32-bit.
            for (std::size_t i = 4; i < 8; ++i) size = (size << 7) | (b[p + i] & 0x7FU);
        }
        // The loop test keeps p + header within end, so end - p - header cannot underflow. A
        // zero-size frame or one that runs past the tag's end stops the walk and keeps what was
        // found so far.
        if (size == 0 || size > end - p - header) break;
        const std::string_view id(reinterpret_cast<const char*>(b.data() + p), version == 2 ? 3 : 4);
        const Bytes value = b.subspan(p + header, static_cast<std::size_t>(size));
        // A later frame with the same ID replaces an earlier one.
        if (id == "TIT2" || id == "TT2") title = Id3Text(value);
        if (id == "TPE1" || id == "TP1") artist = Id3Text(value);
        p += header + static_cast<std::size_t>(size);
    }
    return ArtistAndTitle(artist, title);
}

std::u16string NameFromId3v1(Bytes tail) {
    // ID3v1 lives in the file's last 128 bytes, so only the end of tail is read.
    if (tail.size() < 128) return {};
    const Bytes tag = tail.subspan(tail.size() - 128);
    if (!Begins(tag, 0, "TAG")) return {};
    // Each field is 30 bytes, cut at the first NUL by Latin1 and then stripped of trailing space
    // padding.
    auto field = [&](std::size_t at) {
        std::u16string s = Latin1(tag.subspan(at, 30));
        while (!s.empty() && s.back() == u' ') s.pop_back();
        return s;
    };
    // The title is at offset 3, right after "TAG", and the artist at 33.
    return ArtistAndTitle(field(33), field(3));
}

// ---- PDF ----

// The literal or hexadecimal string at p of b (after "/Title" and white space).
std::u16string PdfString(Bytes b, std::size_t p) {
    // The decoded bytes are capped at 512, so a runaway string stops early.
    constexpr std::size_t kMaxBytes = 512;
    std::string raw;
    if (p < b.size() && b[p] == '(') {
        // Literal strings may hold balanced, unescaped parentheses, so depth counts them and only
        // the ')' that brings it to zero ends the string.
        int depth = 1;
        for (++p; p < b.size() && raw.size() < kMaxBytes; ++p) {
            const char c = static_cast<char>(b[p]);
            if (c == '\\' && p + 1 < b.size()) {
                const char n = static_cast<char>(b[++p]);
                // An octal escape takes up to three digits. The loop stops one byte past the last
                // digit, and the step back lets the outer loop's increment land on the next byte.
                // Example: "\101" gives the value 65.
                if (n >= '0' && n <= '7') {
                    int value = 0;
                    for (int k = 0; k < 3 && p < b.size() && b[p] >= '0' && b[p] <= '7'; ++k, ++p)
                        value = value * 8 + (b[p] - '0');
                    --p;
                    raw.push_back(static_cast<char>(value & 0xFF));
                } else {
                    // Escapes other than n, r, t and octal keep the escaped character, which
                    // covers "\(", "\)" and "\\".
                    raw.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n);
                }
                continue;
            }
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) break;
            raw.push_back(c);
        }
    } else if (p < b.size() && b[p] == '<') {
        auto hex = [](std::uint8_t c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int high = -1;
        // Characters that are not hex digits, such as white space, are skipped, and an odd final
        // digit is dropped.
        for (++p; p < b.size() && b[p] != '>' && raw.size() < kMaxBytes; ++p) {
            const int v = hex(b[p]);
            if (v < 0) continue;
            if (high < 0) {
                high = v;
            } else {
                raw.push_back(static_cast<char>(high * 16 + v));
                high = -1;
            }
        }
    } else {
        return {};
    }
    std::u16string out;
    // A leading FE FF mark means UTF-16BE, read in pairs after the mark; otherwise each byte
    // becomes one unit.
    if (raw.size() >= 2 && static_cast<std::uint8_t>(raw[0]) == 0xFE && static_cast<std::uint8_t>(raw[1]) == 0xFF) {
        for (std::size_t i = 2; i + 1 < raw.size(); i += 2)
            out.push_back(static_cast<char16_t>((static_cast<std::uint8_t>(raw[i]) << 8) |
                                                static_cast<std::uint8_t>(raw[i + 1])));
        return out;
    }
    for (const char c : raw) out.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(c)));
    return out;
}

std::u16string TitleIn(Bytes b) {
    static constexpr std::string_view kTitle = "/Title";
    // Every "/Title" occurrence is tried in order. The first one whose string survives
    // CleanContentName is returned uncleaned, and NameFromContent cleans it afterwards.
    auto at = std::search(b.begin(), b.end(), kTitle.begin(), kTitle.end());
    while (at != b.end()) {
        std::size_t p = static_cast<std::size_t>(at - b.begin()) + kTitle.size();
        while (p < b.size() && (b[p] == ' ' || b[p] == '\r' || b[p] == '\n' || b[p] == '\t')) ++p;
        std::u16string title = PdfString(b, p);
        if (!CleanContentName(title).empty()) return title;
        at = std::search(at + 1, b.end(), kTitle.begin(), kTitle.end());
    }
    return {};
}

std::u16string NameFromPdf(Bytes head, Bytes tail) {
    static constexpr std::string_view kEncrypt = "/Encrypt";
    // An encrypted document's strings are ciphertext.
    for (const Bytes part : {head, tail}) {
        if (std::search(part.begin(), part.end(), kEncrypt.begin(), kEncrypt.end()) != part.end()) return {};
    }
    // The tail is searched before the head, so a /Title in the file's last bytes wins over one at
    // its start.
    std::u16string title = TitleIn(tail);
    return title.empty() ? TitleIn(head) : title;
}

} // namespace

std::u16string CleanContentName(std::u16string_view text) {
    constexpr std::size_t kMaxChars = 100;
    std::u16string out;
    bool space = false;
    for (const char16_t c : text) {
        // Skips C0 controls, DEL, C1 controls and the noncharacters FFFE and FFFF.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0xFFFE || c == 0xFFFF) continue;
        const bool reserved = c == u'/' || c == u'\\' || c == u':' || c == u'*' || c == u'?' ||
                              c == u'"' || c == u'<' || c == u'>' || c == u'|';
        // A space or reserved character only sets a flag, and one space is written before the next
        // kept character. Runs therefore collapse to one space, and no space leads or trails.
        // Example: "a // b" becomes "a b".
        if (c == u' ' || reserved) {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(u' ');
        space = false;
        out.push_back(c);
        // The cut at 100 units can leave a high surrogate at the end, which the next step removes.
        if (out.size() >= kMaxChars) break;
    }
    // No surrogate cut in half at the end, and no leading or trailing dots.
    if (!out.empty() && out.back() >= 0xD800 && out.back() <= 0xDBFF) out.pop_back();
    while (!out.empty() && (out.back() == u'.' || out.back() == u' ')) out.pop_back();
    std::size_t first = 0;
    while (first < out.size() && (out[first] == u'.' || out[first] == u' ')) ++first;
    out.erase(0, first);
    // A name says something: a letter or a digit (any character past Latin-1's controls counts).
    const bool says = std::any_of(out.begin(), out.end(), [](char16_t c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c >= 0xA0;
    });
    // Text made only of punctuation, such as "-_-", gives empty.
    return says ? out : std::u16string();
}

std::u16string NameFromContent(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
    std::u16string name;
    // The signature decides the parser in this order, so JPEG is tested before the TIFF openings.
    if (Begins(head, 0, "\xFF\xD8\xFF")) {
        name = NameFromJpeg(head);
    } else if (Tiff(head).Valid()) {
        name = NameFromTiff(head);
    } else if (Begins(head, 0, "ID3")) {
        name = NameFromId3v2(head);
        // When the ID3v2 frames give nothing usable, the ID3v1 block at the file's end is tried;
        // an empty tail means head holds the whole file.
        if (CleanContentName(name).empty()) name = NameFromId3v1(tail.empty() ? head : tail);
    } else if (head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) {
        name = NameFromId3v1(tail.empty() ? head : tail);
    } else if (Begins(head, 0, "%PDF-")) {
        name = NameFromPdf(head, tail);
    }
    // The name is cleaned in every branch, and an unknown format gives an empty name.
    return CleanContentName(name);
}

} // namespace raw
