// Names from a carved file's own metadata: photos by date and camera, songs by artist and
// title, PDFs by title; hostile metadata never gives a name that could be a path.
#include "raw/content_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raw/carving_samples.h"

using carving_samples::Sample;

namespace {

using Bytes = std::vector<std::uint8_t>;

void Be16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void Be32(Bytes& b, std::uint32_t v) {
    Be16(b, v >> 16);
    Be16(b, v & 0xFFFF);
}
void Text(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A big-endian TIFF whose first directory holds Make, Model and a link to an EXIF directory
// with DateTimeOriginal: each text with its terminator, in its entry when it fits in 4 bytes,
// else after the directories.
Bytes Exif(const std::string& make, const std::string& model, const std::string& date) {
    const std::uint32_t first = 8, exif = first + 2 + 3 * 12 + 4, values = exif + 2 + 12 + 4;
    Bytes b, after;
    auto entry = [&](std::uint32_t tag, const std::string& text) {
        Be16(b, tag), Be16(b, 2), Be32(b, static_cast<std::uint32_t>(text.size() + 1));
        Bytes value(text.begin(), text.end());
        value.push_back(0);
        if (value.size() <= 4) {
            value.resize(4, 0);
            b.insert(b.end(), value.begin(), value.end());
        } else {
            Be32(b, static_cast<std::uint32_t>(values + after.size()));
            after.insert(after.end(), value.begin(), value.end());
        }
    };
    Text(b, std::string("MM\0*", 4));
    Be32(b, first);
    Be16(b, 3);
    entry(0x010F, make);
    entry(0x0110, model);
    Be16(b, 0x8769), Be16(b, 4), Be32(b, 1), Be32(b, exif);
    Be32(b, 0);
    Be16(b, 1);
    entry(0x9003, date);
    Be32(b, 0);
    b.insert(b.end(), after.begin(), after.end());
    return b;
}

// A JPEG start with the TIFF in its APP1 "Exif" segment, then the scan.
Bytes Jpeg(const Bytes& tiff) {
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE1};
    Be16(b, static_cast<std::uint32_t>(tiff.size() + 8));
    Text(b, std::string("Exif\0\0", 6));
    b.insert(b.end(), tiff.begin(), tiff.end());
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x02});
    return b;
}

// An ID3v2.3 tag with the given title and artist frames (Latin-1), then one frame header.
Bytes Id3(const std::string& title, const std::string& artist) {
    Bytes frames;
    for (const auto& [id, value] : {std::pair{std::string("TIT2"), title}, std::pair{std::string("TPE1"), artist}}) {
        if (value.empty()) continue;
        Text(frames, id);
        Be32(frames, static_cast<std::uint32_t>(value.size() + 1));
        Be16(frames, 0);
        frames.push_back(0); // Latin-1
        Text(frames, value);
    }
    Bytes b;
    Text(b, "ID3");
    b.insert(b.end(), {3, 0, 0});
    const auto size = static_cast<std::uint32_t>(frames.size());
    for (int shift : {21, 14, 7, 0}) b.push_back(static_cast<std::uint8_t>((size >> shift) & 0x7F));
    b.insert(b.end(), frames.begin(), frames.end());
    b.insert(b.end(), {0xFF, 0xFB, 0x90, 0x64});
    return b;
}

Bytes Pdf(const std::string& body) {
    Bytes b;
    Text(b, "%PDF-1.4\n" + body + "\n%%EOF\n");
    return b;
}

std::u16string Name(const Bytes& head, const Bytes& tail = {}) { return raw::NameFromContent(head, tail); }

Bytes Truncated(Bytes b, std::size_t size) {
    b.resize(std::min(b.size(), size));
    return b;
}

} // namespace

TEST(ContentName, PhotosSongsAndDocumentsAreNamedFromTheirMetadata) {
    struct Case {
        const char* what;
        Bytes head;
        std::u16string name;
    };
    const Case cases[] = {
        {"JPEG: date taken, then the model that names its maker",
         Jpeg(Exif("Canon", "Canon EOS 80D", "2024:07:19 06:54:00")), u"2024-07-19 06-54-00 Canon EOS 80D"},
        {"a model without its maker's name gets it",
         Jpeg(Exif("NIKON CORPORATION", "D70", "2004:06:09 16:02:35")), u"2004-06-09 16-02-35 NIKON D70"},
        {"raw files are TIFF: the same directories", Exif("SONY", "NEX-6", "2013:01:01 12:00:00"),
         u"2013-01-01 12-00-00 SONY NEX-6"},
        {"no date: the camera alone", Jpeg(Exif("Canon", "Canon EOS 80D", "0000:00:00 00:00:00")),
         u"Canon EOS 80D"},
        {"the encoder's samples: title only", Sample("tone.mp3"), u"carving"},
        {"artist and title (ID3v2.4)", Sample("tone-id3v24.mp3"), u"halyard - carving"},
        {"a picture without metadata", Sample("photo-small.jpg"), u""},
        {"PDF title, escapes and octal", Pdf("1 0 obj << /Title (Annual \\(draft\\) report \\303) >> endobj"),
         u"Annual (draft) report \u00C3"},
        {"PDF title in UTF-16", Pdf("<< /Title <FEFF00C9007400E9> >>"), u"\u00C9t\u00E9"},
        {"an encrypted PDF's strings are ciphertext",
         Pdf("<< /Title (x) >> trailer << /Encrypt 5 0 R >>"), u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Name(c.head), c.name);
    }
}

// Whatever the metadata holds, the name is one safe folder entry: no separators, no control
// characters, no dots alone, at most 100 characters; lying sizes end the reading quietly.
TEST(ContentName, HostileMetadataNeverGivesAPath) {
    struct Case {
        const char* what;
        Bytes head;
        std::u16string name;
    };
    Bytes lying = Id3("title", "");
    lying[6] = 0x7F; // a tag size far past the bytes held
    Bytes frameTooLong = Id3("title", "");
    frameTooLong[14] = 0x7F; // the frame's size past the tag
    const Case cases[] = {
        {"separators and parents", Id3("../../etc/passwd", ""), u"etc passwd"},
        {"control characters and reserved ones", Id3("a\tb\x1b[31m:c*?|<>\"d", ""), u"ab[31m c d"},
        {"dots alone", Id3("...", ".."), u""},
        {"a very long title", Id3(std::string(300, 'x'), ""), std::u16string(100, u'x')},
        {"a tag that says it is longer than it is", lying, u"title"},
        {"a frame longer than its tag", frameTooLong, u""},
        {"an EXIF segment cut short", Truncated(Jpeg(Exif("Canon", "Canon EOS 80D", "2024:07:19 06:54:00")), 40), u""},
        {"a TIFF cut inside its values: what is left", Truncated(Exif("Canon", "Canon EOS 80D", "2024:07:19 06:54:00"), 80),
         u"Canon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Name(c.head), c.name);
    }
    EXPECT_EQ(raw::CleanContentName(u" .hidden name. "), u"hidden name");
    EXPECT_EQ(raw::CleanContentName(u"a\\b/c"), u"a b c");
}
