// The format checks over the committed encoder samples: each passes whole, and fails once cut
// short, zero-filled in the middle or with one byte changed inside its data. None of the
// damaged copies may pass.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "raw/format_check.h"
#include "testkit/fixtures.h"

namespace {

using raw::CheckOutcome;
using raw::CheckedFormat;

std::vector<std::uint8_t> ReadSample(const std::string& relative) {
    std::ifstream in(testkit::SourceDir() + "/tests/raw/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A file cut short, 2 KiB of zeros (a cluster that was never written), one byte changed, or a
// sector of another file's bytes over its own.
enum class Damage { kNone, kCut, kZeroMiddle, kFlipByte, kForeignSector };

struct Case {
    const char* sample;
    CheckedFormat format;
    Damage damage;
    double where;        // fraction of the file: the cut, the start of the zeros, the changed byte
    const char* detail;  // the detail starts with this ("" for a pass)
};

std::vector<std::uint8_t> Damaged(std::vector<std::uint8_t> bytes, Damage damage, double where) {
    const auto at = static_cast<std::size_t>(static_cast<double>(bytes.size()) * where);
    switch (damage) {
    case Damage::kNone: break;
    case Damage::kCut: bytes.resize(at); break;
    case Damage::kZeroMiddle: std::memset(bytes.data() + at, 0, std::min<std::size_t>(2048, bytes.size() - at)); break;
    case Damage::kFlipByte: bytes[at] ^= 0x5A; break;
    case Damage::kForeignSector: {
        std::uint32_t x = 0x9E3779B9;
        for (std::size_t i = at; i < bytes.size() && i < at + 512; ++i) {
            x = x * 1664525 + 1013904223;
            bytes[i] = static_cast<std::uint8_t>(x >> 24);
        }
        break;
    }
    }
    return bytes;
}

std::string Name(const Case& c) {
    static const char* const kDamage[] = {"whole", "cut", "zeroed", "flipped", "foreign sector"};
    return std::string(c.sample) + " " + kDamage[static_cast<int>(c.damage)] + " at " + std::to_string(c.where);
}

const Case kCases[] = {
    // Whole files made by their encoders pass.
    {"samples/photo-small.jpg", CheckedFormat::kJpeg, Damage::kNone, 0, ""},
    {"samples/photo-grey.jpg", CheckedFormat::kJpeg, Damage::kNone, 0, ""},
    {"samples/photo-large.jpg", CheckedFormat::kJpeg, Damage::kNone, 0, ""},
    {"samples/photo-progressive.jpg", CheckedFormat::kJpeg, Damage::kNone, 0, ""},
    {"samples/image-rgb.png", CheckedFormat::kPng, Damage::kNone, 0, ""},
    {"samples/image-palette.png", CheckedFormat::kPng, Damage::kNone, 0, ""},
    {"samples/image-text.png", CheckedFormat::kPng, Damage::kNone, 0, ""},
    {"samples/still.gif", CheckedFormat::kGif, Damage::kNone, 0, ""},
    {"samples/animation.gif", CheckedFormat::kGif, Damage::kNone, 0, ""},
    {"samples/clip.mp4", CheckedFormat::kMp4, Damage::kNone, 0, ""},
    {"samples/clip-faststart.mp4", CheckedFormat::kMp4, Damage::kNone, 0, ""},
    {"samples/clip.mov", CheckedFormat::kMp4, Damage::kNone, 0, ""},
    {"samples/tone.m4a", CheckedFormat::kMp4, Damage::kNone, 0, ""},
    {"document-samples/letter.docx", CheckedFormat::kZip, Damage::kNone, 0, ""},
    {"document-samples/table.xlsx", CheckedFormat::kZip, Damage::kNone, 0, ""},
    {"document-samples/letter.odt", CheckedFormat::kZip, Damage::kNone, 0, ""},
    {"document-samples/tree.zip", CheckedFormat::kZip, Damage::kNone, 0, ""},
    {"document-samples/stream.zip", CheckedFormat::kZip, Damage::kNone, 0, ""},
    {"document-samples/letter.txt.gz", CheckedFormat::kGzip, Damage::kNone, 0, ""},
    {"document-samples/letter.pdf", CheckedFormat::kPdf, Damage::kNone, 0, ""},
    {"document-samples/letter.html", CheckedFormat::kText, Damage::kNone, 0, ""},
    {"document-samples/letter-utf16.html", CheckedFormat::kText, Damage::kNone, 0, ""},
    {"samples/tone.mp3", CheckedFormat::kMp3, Damage::kNone, 0, ""},
    {"samples/tone-id3v24.mp3", CheckedFormat::kMp3, Damage::kNone, 0, ""},

    // JPEG: the entropy-coded data is decoded, so a cut, a zeroed stretch or another file's
    // sector inside the scan fails; a baseline picture says how many rows decoded. (One
    // changed bit can turn a Huffman code into another valid one: no decoder sees that.)
    {"samples/photo-large.jpg", CheckedFormat::kJpeg, Damage::kCut, 0.6, "JPEG data ends at "},
    {"samples/photo-large.jpg", CheckedFormat::kJpeg, Damage::kZeroMiddle, 0.5, "JPEG data ends at "},
    {"samples/photo-large.jpg", CheckedFormat::kJpeg, Damage::kForeignSector, 0.3, "JPEG data ends at "},
    {"samples/photo-large.jpg", CheckedFormat::kJpeg, Damage::kForeignSector, 0.7, "JPEG data ends at "},
    {"samples/photo-progressive.jpg", CheckedFormat::kJpeg, Damage::kCut, 0.7, "JPEG data cut short"},
    {"samples/photo-small.jpg", CheckedFormat::kJpeg, Damage::kZeroMiddle, 0.0, "no JPEG header"},
    // ZIP family: the central directory at the end, each member's CRC.
    {"document-samples/letter.docx", CheckedFormat::kZip, Damage::kCut, 0.9, "ZIP central directory missing"},
    {"document-samples/letter.docx", CheckedFormat::kZip, Damage::kFlipByte, 0.3, "ZIP member "},
    {"document-samples/table.xlsx", CheckedFormat::kZip, Damage::kZeroMiddle, 0.4, "ZIP member "},
    // PNG: every chunk's CRC, up to IEND.
    {"samples/image-rgb.png", CheckedFormat::kPng, Damage::kCut, 0.6, "PNG ends inside chunk IDAT"},
    {"samples/image-rgb.png", CheckedFormat::kPng, Damage::kFlipByte, 0.5, "PNG chunk IDAT fails its CRC"},
    {"samples/image-rgb.png", CheckedFormat::kPng, Damage::kZeroMiddle, 0.3, "PNG chunk IDAT fails its CRC"},
    // GIF: blocks up to the trailer, and each image's LZW codes give exactly its pixels.
    {"samples/animation.gif", CheckedFormat::kGif, Damage::kCut, 0.5, "GIF ends before its trailer"},
    {"samples/animation.gif", CheckedFormat::kGif, Damage::kForeignSector, 0.5, "GIF image "},
    {"samples/still.gif", CheckedFormat::kGif, Damage::kZeroMiddle, 0.3, "GIF image 1 damaged"},
    // gzip: CRC and size after the data.
    {"document-samples/letter.txt.gz", CheckedFormat::kGzip, Damage::kCut, 0.8, "gzip data cut short"},
    {"document-samples/letter.txt.gz", CheckedFormat::kGzip, Damage::kFlipByte, 0.5, "gzip data damaged"},
    // PDF: the cross-reference table at the end, and every offset in it.
    {"document-samples/letter.pdf", CheckedFormat::kPdf, Damage::kCut, 0.9, "PDF end (startxref) missing"},
    // ...and every compressed stream inflates to its end: zeros inside a page's stream or its
    // embedded font show.
    {"document-samples/letter.pdf", CheckedFormat::kPdf, Damage::kZeroMiddle, 0.3, "PDF stream damaged at "},
    {"document-samples/letter.pdf", CheckedFormat::kPdf, Damage::kForeignSector, 0.6, "PDF stream damaged at "},
    // MP4: the box tree and the chunk offsets.
    {"samples/clip.mp4", CheckedFormat::kMp4, Damage::kCut, 0.5, "MP4 box runs past the end"},
    {"samples/clip-faststart.mp4", CheckedFormat::kMp4, Damage::kCut, 0.8, "MP4 chunk "},
    // MP3: the frame chain from the tag to the end.
    {"samples/tone.mp3", CheckedFormat::kMp3, Damage::kCut, 0.5, "MP3 data cut short"},
    {"samples/tone.mp3", CheckedFormat::kMp3, Damage::kZeroMiddle, 0.5, "MP3 frames break off at "},
    {"samples/tone-id3v24.mp3", CheckedFormat::kMp3, Damage::kForeignSector, 0.4, "MP3 frames break off at "},
    // Text: zeros inside.
    {"document-samples/letter.html", CheckedFormat::kText, Damage::kZeroMiddle, 0.5, "text holds zeros from 50%"},
};

TEST(FormatCheck, SamplesPassWholeAndFailDamaged) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(Name(c));
        const std::vector<std::uint8_t> whole = ReadSample(c.sample);
        ASSERT_FALSE(whole.empty());
        const std::vector<std::uint8_t> bytes = Damaged(whole, c.damage, c.where);
        const std::string name(c.sample);
        const std::string extension = name.substr(name.rfind('.') + 1);
        ASSERT_EQ(raw::FormatOf(extension, bytes), c.format);
        const raw::FormatCheckResult r = raw::CheckFormat(c.format, bytes);
        if (c.damage == Damage::kNone) {
            EXPECT_EQ(r.outcome, CheckOutcome::kPassed) << r.detail;
        } else {
            EXPECT_EQ(r.outcome, CheckOutcome::kFailed);
            EXPECT_EQ(r.detail.rfind(c.detail, 0), 0U) << r.detail;
        }
    }
}

TEST(FormatCheck, BaselineJpegSaysHowManyRowsDecoded) {
    // Cut at 60% of its bytes, the picture's rows decode to somewhere short of the end.
    const auto bytes = Damaged(ReadSample("samples/photo-large.jpg"), Damage::kCut, 0.6);
    const raw::FormatCheckResult r = raw::CheckJpeg(bytes, {});
    ASSERT_EQ(r.outcome, CheckOutcome::kFailed);
    const int percent = std::stoi(r.detail.substr(std::strlen("JPEG data ends at ")));
    EXPECT_GT(percent, 20) << r.detail;
    EXPECT_LT(percent, 90) << r.detail;
}

TEST(FormatCheck, PdfObjectZeroedIsMissingFromItsCrossReference) {
    auto bytes = ReadSample("document-samples/letter.pdf");
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t at = text.find("\n5 0 obj");
    ASSERT_NE(at, std::string::npos);
    std::memset(bytes.data() + at + 1, 0, 16);
    const raw::FormatCheckResult r = raw::CheckPdf(bytes);
    EXPECT_EQ(r.outcome, CheckOutcome::kFailed);
    EXPECT_EQ(r.detail.rfind("PDF object 5 missing at ", 0), 0U) << r.detail;
}

TEST(FormatCheck, FormatComesFromTheExtensionElseTheContent) {
    const auto jpeg = ReadSample("samples/photo-small.jpg");
    EXPECT_EQ(raw::FormatOf("JPG", {}), CheckedFormat::kJpeg);
    EXPECT_EQ(raw::FormatOf(".docx", {}), CheckedFormat::kZip);
    EXPECT_EQ(raw::FormatOf("", jpeg), CheckedFormat::kJpeg);
    EXPECT_EQ(raw::FormatOf("bin", jpeg), CheckedFormat::kJpeg);
    EXPECT_EQ(raw::FormatOf("exe", std::vector<std::uint8_t>(16, 0x4D)), CheckedFormat::kNone);
}

TEST(FormatCheck, ZipBudgetLeavesMembersUncheckedNotDamaged) {
    raw::FormatCheckLimits limits;
    limits.inflateBytes = 0;
    const raw::FormatCheckResult r = raw::CheckZip(ReadSample("document-samples/letter.docx"), limits);
    EXPECT_NE(r.outcome, CheckOutcome::kFailed) << r.detail;
}

TEST(FormatCheck, HostileBytesNeverPass) {
    // Headers alone, and headers followed by garbage, fail (or go unchecked) without reading
    // out of bounds.
    const std::vector<std::vector<std::uint8_t>> inputs{
        {0xFF, 0xD8, 0xFF, 0xE0},
        {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'},
        {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x87},
        {'P', 'K', 3, 4, 0, 0},
        {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8},
        {'%', 'P', 'D', 'F', '-', '1', '.', '4', 's', 't', 'a', 'r', 't', 'x', 'r', 'e', 'f', ' ', '9'},
        {0, 0, 0, 8, 'f', 't', 'y', 'p', 0xFF, 0xFF, 0xFF, 0xFF, 'm', 'o', 'o', 'v'},
    };
    for (const auto& in : inputs) {
        const CheckedFormat format = raw::FormatOf("", in);
        ASSERT_NE(format, CheckedFormat::kNone);
        EXPECT_NE(raw::CheckFormat(format, in).outcome, CheckOutcome::kPassed) << raw::FormatName(format);
    }
}

// Files other people's tools made pass their checks, but for the two camera raws the corpus
// describes as cut (a pruned one whose chunk offsets point past its end, and a truncated one).
TEST(FormatCheck, CorpusFilesPassUnlessTheyWereCut) {
    const std::string corpus = testkit::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "the shared corpus is absent";
    const std::set<std::string> cut{"canon-r6.cr3", "Canon-R6-pruned.CR3"};
    int checked = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.file_size() > (std::uint64_t{16} << 20)) continue;
        std::string extension = entry.path().extension().string();
        if (!extension.empty()) extension.erase(0, 1);
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        const CheckedFormat format = raw::FormatOf(extension, bytes);
        if (format == CheckedFormat::kNone) continue;
        ++checked;
        const raw::FormatCheckResult r = raw::CheckFormat(format, bytes);
        const bool wasCut = cut.count(entry.path().filename().string()) != 0;
        EXPECT_EQ(r.outcome, wasCut ? CheckOutcome::kFailed : CheckOutcome::kPassed)
            << entry.path() << ": " << r.detail;
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
