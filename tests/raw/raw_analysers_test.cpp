/*
 * Drives each sector analyser directly, without a scan. The first test gives every analyser a
 * single hand-built 512-byte sector and checks three things: whether it claims the sector, what
 * type and size it records, and that any claimed sector starts with one of the keys the analyser
 * registers. The second test places files on an in-memory device and calls DetermineSize. That
 * call either finds an end marker past the first sector or falls back to the context's default
 * size. The small builders below write only the header fields an analyser reads, so a near miss is
 * one of them with a single field changed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "raw/analyser_archive.h"
#include "raw/analyser_document.h"
#include "raw/analyser_media.h"
#include "raw/analyser_picture.h"
#include "raw/raw_type_table.h"
#include "testkit/memory_dev.h"
#include "testkit/sector_builder.h"

namespace {

using testkit::SectorBuilder;
using Make = std::function<std::unique_ptr<IRawFileAnalyser>()>;

// Returns a factory rather than an instance. The cases sit in a braced list, whose elements are
// const and copied, so a unique_ptr could not be held there. The lambda captures the arguments by
// value and builds a fresh analyser each time it is called, so no state carries over from one case
// to the next.
template <typename T, typename... Args> Make Of(Args... args) {
    return [=] { return std::make_unique<T>(args...); };
}

// When claims is false, type and size are not compared with expectations. The loop instead checks
// that TestSector left the info exactly as it was. A size of 0 marks a claim whose size is settled
// later, after the first sector.
struct Case {
    const char* name;
    Make make;
    SectorBuilder sector;
    bool claims;
    std::int32_t type = 0;
    std::uint64_t size = 0;
};

// Every case sector has this length, and the loop asserts that it equals kSectorSize before
// testing.
SectorBuilder S() {
    return SectorBuilder(512);
}

// Writes the total size 70,000 at offset 2 and the header length at 14. A claimed bitmap is
// expected to take its size straight from the offset-2 field. Changing only the header length to
// 12, or the reserved bytes at 6, turns it into a rejection.
SectorBuilder Bmp(std::uint32_t header) {
    return S().Text(0, "BM").Le(2, 70'000, 4).Le(14, header, 4);
}
// One directory entry of 16 bytes follows the 6-byte icon header, so the directory ends at 22,
// which is where offset 18 points. The image length at 14 is 4,000, so a claim is sized 22 + 4,000
// = 4,022, written in the table both as 6 + 4,000 + 16 and as 22 + 4,000. Pointing the image at 10
// or 100 breaks that adjacency and is rejected.
SectorBuilder Icon(std::uint8_t width) {
    return S()
        .Le(2, 1, 2)
        .Le(4, 1, 2)
        .Raw(6, {width, 32, 0, 0})
        .Le(12, 32, 2)
        .Le(14, 4'000, 4)
        .Le(18, 22, 4);
}
// Offset 168 holds 5,000 and offset 184 holds 9,000. The version at 10 decides which one the table
// expects: version 14 gives 5,000, version 23 gives 9,000, and version 15 is still claimed but
// with the fixed 1,048,576.
SectorBuilder Pst(std::uint16_t version) {
    return S().Text(0, "!BDN").Le(10, version, 2).Le(168, 5'000, 4).Le(184, 9'000, 4);
}
// Offset 4 gives the PostScript start (30) and offset 8 its length (1,000), so a claim without
// previews is sized 30 + 1,000 = 1,030. Callers add the field at 28: 0xFF, 0xFF passes, and 1, 2,
// 3, 4 is rejected. With a preview at 1,030 of 500 bytes, the expected end becomes 1,530.
SectorBuilder Eps(std::initializer_list<std::uint8_t> at28) {
    return S().Raw(0, {0xC5, 0xD0, 0xD3, 0xC6}).Le(4, 30, 4).Le(8, 1'000, 4).Raw(28, at28);
}
// The magic picks the byte order, and both header numbers are written in that same order. The data
// offset 8,192 lies past this 512-byte sector. Setting it to 512 is the "data inside its header"
// near miss, and a claim still has size 0.
SectorBuilder Dpx(bool big) {
    SectorBuilder b = S().Text(0, big ? "SDPX" : "XPDS").Text(8, "V1.0");
    return big ? b.Be(4, 8'192, 4).Be(16, 123'456, 4) : b.Le(4, 8'192, 4).Le(16, 123'456, 4);
}
// The header length at 8 is 96, and the size at 104 is eight bytes wide. The claimed size, 77,777,
// is taken from there. Overwriting four bytes at 100 with 1 is enough for the analyser to reject
// the header section.
SectorBuilder Chm() {
    return S()
        .Text(0, "ITSF")
        .Le(8, 96, 4)
        .Raw(24, {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11, 0x9E, 0x0C, 0x00, 0xA0, 0xC9,
                  0x22, 0xE6, 0xEC})
        .Raw(40, {0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11, 0x9E, 0x0C, 0x00, 0xA0, 0xC9,
                  0x22, 0xE6, 0xEC})
        .Le(96, 0x1FE, 4)
        .Le(104, 77'777, 8);
}
// The RIFF size at 4 counts the bytes after its own eight, so every claim is expected at 1,000 + 8
// = 1,008. The form at 8 alone chooses the type, and an unknown form falls back to the generic
// RIFF type.
SectorBuilder Riff(const char* form, const char* chunk) {
    return S().Text(0, "RIFF").Le(4, 1000, 4).Text(8, form).Text(12, chunk);
}
// A little-endian header whose first directory starts at 8 and holds one entry. Callers write that
// entry's tag number at 10 to tell a camera raw from a plain TIFF.
SectorBuilder Tiff() {
    return S().Text(0, std::string("II*\0", 4)).Le(4, 8, 4).Le(8, 1, 2);
}

} // namespace

// The table also holds near misses: headers differing from a claimed one in a single version,
// flag, size or magic byte. A rejection must leave the info untouched, and a claim must match a
// registered key.
TEST(RawAnalysers, EachTestClaimsItsOwnSectorsAndRejectsNearMisses) {
    std::vector<Case> cases = {
        {"JPEG JFIF", Of<FileJPGAnalyser>(), S().Raw(0, {0xFF, 0xD8, 0xFF, 0xE0}).Text(6, "JFIF"),
         true, kRawJPG},
        {"JPEG exif in lower case", Of<FileJPGAnalyser>(),
         S().Raw(0, {0xFF, 0xD8, 0xFF, 0xE1}).Text(6, "exif"), true, kRawJPG},
        {"JPEG bare quantisation table", Of<FileJPGAnalyser>(),
         S().Raw(0, {0xFF, 0xD8, 0xFF, 0xDB}), true, kRawJPG},
        {"JPEG APP0 without JFIF", Of<FileJPGAnalyser>(),
         S().Raw(0, {0xFF, 0xD8, 0xFF, 0xE0}).Text(6, "XXXX"), false},
        {"PNG", Of<FilePNGAnalyser>(), S().Raw(0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}),
         true, kRawPNG},
        {"PNG with a broken line end", Of<FilePNGAnalyser>(),
         S().Raw(0, {0x89, 'P', 'N', 'G', 0x0D, 0x0D, 0x1A, 0x0A}), false},
        {"GIF89a", Of<FileGIFAnalyser>(), S().Text(0, "GIF89a"), true, kRawGIF},
        {"GIF88a", Of<FileGIFAnalyser>(), S().Text(0, "GIF88a"), false},
        {"BMP, 40-byte header", Of<FileBMPAnalyser>(), Bmp(40), true, kRawBMP, 70'000},
        {"BMP, 124-byte header", Of<FileBMPAnalyser>(), Bmp(124), true, kRawBMP, 70'000},
        {"OS/2 bitmap (12-byte header)", Of<FileBMPAnalyser>(), Bmp(12), false},
        {"BMP with reserved bytes set", Of<FileBMPAnalyser>(), Bmp(40).Le(6, 1, 2), false},
        {"icon", Of<FileICOAnalyser>(), Icon(48), true, kRawICO, 6 + 4'000 + 16},
        {"cursor", Of<FileICOAnalyser>(), Icon(48).Le(2, 2, 2), true, kRawCursor, 6 + 4'000 + 16},
        {"icon with a 256-pixel image (width byte 0)", Of<FileICOAnalyser>(), Icon(0), true,
         kRawICO, 22 + 4'000},
        {"icon of 32 images (more than its first sector holds)", Of<FileICOAnalyser>(),
         Icon(48).Le(4, 32, 2), false},
        {"icon whose image overlaps its directory", Of<FileICOAnalyser>(), Icon(48).Le(18, 10, 4),
         false},
        {"icon whose first image does not follow its directory", Of<FileICOAnalyser>(),
         Icon(48).Le(18, 100, 4), false},
        {"icon of 33 bits a pixel", Of<FileICOAnalyser>(), Icon(48).Le(12, 33, 2), false},
        {"icon larger than 4 MiB", Of<FileICOAnalyser>(), Icon(48).Le(14, 5'000'000, 4), false},
        {"Photoshop", Of<FilePSDAnalyser>(), S().Text(0, "8BPS"), true, kRawPSD},
        {"TIFF big-endian", Of<FileTIFAnalyser>(), S().Text(0, std::string("MM\0*", 4)), true,
         kRawTIF},
        {"TIFF little-endian", Of<FileTIFAnalyser>(), Tiff(), true, kRawTIF},
        {"CR2", Of<TiffFiles>(kRawCR2), S().Text(0, std::string("II*\0\x10", 5)).Text(8, "CR\x02"),
         true, kRawCR2},
        {"TIFF without the CR2 marker", Of<TiffFiles>(kRawCR2),
         S().Text(0, std::string("II*\0\x10", 5)), false},
        {"camera raw with a Make tag", Of<TiffFiles>(kRawARW), Tiff().Le(10, 271, 2), true,
         kRawARW},
        {"plain TIFF is left to the TIFF analyser", Of<TiffFiles>(kRawDNG), Tiff().Le(10, 256, 2),
         false},
        {"CRW", Of<FileCRWAnalyser>(), S().Text(0, "II").Text(6, "HEAPCCDR"), true, kRawCRW},
        // The size comes from the image elements, after the first sector.
        {"DPX big-endian", Of<FileAnalyser_dpx>(), Dpx(true), true, kRawDPX},
        {"DPX little-endian", Of<FileAnalyser_dpx>(), Dpx(false), true, kRawDPX},
        {"DPX of version 2", Of<FileAnalyser_dpx>(), Dpx(true).Text(8, "V2.0"), true, kRawDPX},
        {"DPX of version 3", Of<FileAnalyser_dpx>(), Dpx(true).Text(8, "V3.0"), false},
        {"DPX whose data lies inside its header", Of<FileAnalyser_dpx>(), Dpx(true).Be(4, 512, 4),
         false},
        {"DjVu", Of<FileAnalyser_djv>(), S().Text(0, "AT&TFORM").Be(8, 5'000, 4), true, kRawDJV,
         5'012},
        {"DjVu of length 11", Of<FileAnalyser_djv>(), S().Text(0, "AT&TFORM").Be(8, 11, 4), false},
        {"EMF", Of<FileEMFAnalyser>(), S().Raw(0, {1, 0}).Text(40, " EMF").Le(48, 9'000, 4), true,
         kRawEMF, 9'000},
        {"EMF of size 0", Of<FileEMFAnalyser>(), S().Raw(0, {1, 0}).Text(40, " EMF"), false},
        {"EPS with a TIFF preview", Of<FileEPSAnalyser>(),
         Eps({0xFF, 0xFF, 0, 0}).Le(20, 1'030, 4).Le(24, 500, 4), true, kRawEPS, 1'530},
        {"EPS without previews ends with its PostScript", Of<FileEPSAnalyser>(),
         Eps({0xFF, 0xFF, '%', '!'}), true, kRawEPS, 1'030},
        {"EPS, PostScript only", Of<FileEPSAnalyser>(), Eps({0xFF, 0xFF, 'I', 'I'}), true, kRawEPS,
         1'030},
        {"EPS with a bad checksum field", Of<FileEPSAnalyser>(), Eps({1, 2, 3, 4}), false},
        // Plain EPS is sized by its end line, after the first sector.
        {"plain EPS", Of<FileEPSAnalyser>(), S().Text(0, "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: x"),
         true, kRawEPS},
        {"PostScript that is not EPS", Of<FileEPSAnalyser>(),
         S().Text(0, "%!PS-Adobe-3.0\n%%Title: EPSF-3.0"), false},
        {"FreeHand", Of<FileFH11Analyser>(),
         S().Raw(0, {0x1C, 1, 0, 0, 2, 0, 4, 0x1C, 1, 0x14, 0, 2, 0, 0x14, 0x1C, 1})
             .Le(34, 0x3131, 2),
         true, kRawFH11},
        {"DWG 2004", Of<FileDWGAnalyser>(), S().Text(0, "AC1018"), true, kRawDWG},
        {"DWG of an unknown version", Of<FileDWGAnalyser>(), S().Text(0, "AC1021"), false},
        {"DXF", Of<FileDXFAnalyser>(), S().Text(0, "  0\r\nSECTION\r\n  2\r\nHEADER\r\n"), true,
         kRawDXF},
        {"compound document", Of<FileOLEAnalyser>(),
         S().Raw(0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), true, kRawOLE},
        {"early Word", Of<FileLowDocAnalyser>(),
         S().Raw(0, {0xDB, 0xA5, 0x2D, 0}).Le(292, 1'000, 4).Le(296, 30, 2), true, kRawDOC, 1'536},
        {"OneNote", Of<FileONEAnalyser>(),
         S().Raw(0, {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D, 0xAE, 0xB1, 0x53, 0x78, 0xD0,
                     0x29, 0x96, 0xD3}),
         true, kRawONE, 1'048'576},
        {"PDF", Of<FilePDFAnalyser>(), S().Text(0, "%PDF-1.7"), true, kRawPDF},
        {"RTF", Of<FileRTFAnalyser>(), S().Text(0, "{\\rtf1"), true, kRawRTF},
        {"HTML doctype", Of<FileHTMAnalyser>(), S().Text(0, "<!doctype html>"), true, kRawHTM},
        {"HTML comment then tag", Of<FileHTMAnalyser>(),
         S().Text(0, "<!-- x -->").Text(498, "<Html>"), true, kRawHTM},
        {"SGML that is not HTML", Of<FileHTMAnalyser>(), S().Text(0, "<!ELEMENT x>"), false},
        {"HTML tag with attributes", Of<FileHTMAnalyser>(),
         S().Text(0, "<html xmlns=\"http://www.w3.org/1999/xhtml\">"), true, kRawHTM},
        {"XML declaration then an html tag", Of<FileHTMAnalyser>(),
         S().Text(0, "<?xml version=\"1.0\"?>\n<html lang=\"en\">"), true, kRawHTM},
        {"HTML after a UTF-8 byte order mark", Of<FileHTMAnalyser>(),
         S().Raw(0, {0xEF, 0xBB, 0xBF}).Text(3, "<!DOCTYPE html>"), true, kRawHTM},
        {"XML that is not HTML", Of<FileHTMAnalyser>(),
         S().Text(0, "<?xml version=\"1.0\"?>\n<htmlish/>"), false},
        {"a tag that only begins with html", Of<FileHTMAnalyser>(), S().Text(0, "<htmlx>"), false},
        {"UTF-16 HTML", Of<FileUnicodeHTMAnalyser>(), S().Raw(0, {0xFF, 0xFE, 0x3C, 0x00}), true,
         kRawHTM},
        {"CHM", Of<FileCHMAnalyser>(), Chm(), true, kRawCHM, 77'777},
        {"CHM with a bad header section", Of<FileCHMAnalyser>(), Chm().Le(100, 1, 4), false},
        {"Access", Of<FileMDBAnalyser>(), S().Raw(0, {0, 1, 0, 0}).Text(4, "Standard Jet DB"), true,
         kRawMDB},
        {"PST ANSI", Of<FilePSTAnalyser>(), Pst(14), true, kRawPST, 5'000},
        {"PST Unicode", Of<FilePSTAnalyser>(), Pst(23), true, kRawPST, 9'000},
        {"PST of another version", Of<FilePSTAnalyser>(), Pst(15), true, kRawPST, 1'048'576},
        {"DBX", Of<FileDBXAnalyser>(),
         S().Raw(0, {0xCF, 0xAD, 0x12, 0xFE, 0xC6, 0xFD, 0x74, 0x6F, 0x66, 0xE3, 0xD1, 0x11, 0x9A,
                     0x4E, 0x00, 0xC0})
             .Le(124, 60'000, 4),
         true, kRawDBX, 60'000},
        {"ZIP", Of<FileZIPAnalyser>(), S().Text(0, "PK\x03\x04"), true, kRawZIP},
        {"RAR", Of<FileRARAnalyser>(), S().Text(0, std::string("Rar!\x1A\x07\x00", 7)), true,
         kRawRAR},
        {"7z", Of<File7zAnalyser>(), S().Raw(0, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}), true, kRaw7Z},
        {"cabinet", Of<FileCABAnalyser>(), S().Text(0, "MSCF").Le(8, 8'000, 4).Le(24, 0x0103, 2),
         true, kRawCAB, 8'000},
        {"cabinet of version 1.1", Of<FileCABAnalyser>(),
         S().Text(0, "MSCF").Le(8, 8'000, 4).Le(24, 0x0101, 2), false},
        {"gzip", Of<FileGZAnalyser>(), S().Raw(0, {0x1F, 0x8B, 0x08}), true, kRawGZ},
        {"tar", Of<FileTARAnalyser>(), S().Text(0, "a.txt").Text(257, "ustar"), true, kRawTAR},
        {"MP4", Of<FileMP4Analyser>(), S().Be(0, 24, 4).Text(4, "ftypisom"), true, kRawMP4},
        {"3GP", Of<File3GPAnalyser>(), S().Be(0, 24, 4).Text(4, "ftyp3gp5"), true, kRaw3GP},
        {"QuickTime", Of<FileMOVAnalyser>(), S().Be(0, 24, 4).Text(4, "ftypqt  "), true, kRawMOV},
        {"MP4 brand is not QuickTime", Of<FileMOVAnalyser>(), S().Be(0, 24, 4).Text(4, "ftypisom"),
         false},
        {"MP3", Of<FileMP3Analyser>(), S().Text(0, "ID3\x04"), true, kRawMP3},
        {"MP3 without a tag: an information frame first", Of<FileMP3Analyser>(),
         S().Raw(0, {0xFF, 0xFB, 0x40, 0xC0}).Text(21, "Info"), true, kRawMP3},
        {"MP3 without a tag, VBRI", Of<FileMP3Analyser>(),
         S().Raw(0, {0xFF, 0xFB, 0x90, 0x00}).Text(36, "VBRI"), true, kRawMP3},
        {"a frame inside a stream", Of<FileMP3Analyser>(), S().Raw(0, {0xFF, 0xFB, 0x40, 0xC0}),
         false},
        {"an information frame of layer II", Of<FileMP3Analyser>(),
         S().Raw(0, {0xFF, 0xFD, 0x40, 0xC0}).Text(21, "Info"), false},
        {"ASF", Of<FileASFAnalyser>(),
         S().Raw(0, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00,
                     0x62, 0xCE, 0x6C}),
         true, kRawASF},
        {"AU", Of<FileAUAnalyser>(), S().Text(0, ".snd").Be(4, 24, 4).Be(8, 8'000, 4), true, kRawAU,
         8'024},
        {"AU of unknown length", Of<FileAUAnalyser>(),
         S().Text(0, ".snd").Be(4, 24, 4).Be(8, 0xFFFFFFFF, 4), false},
        {"WAV", Of<FileRIFFAnalyser>(), Riff("WAVE", "fmt "), true, kRawWAV, 1'008},
        {"AVI", Of<FileRIFFAnalyser>(), Riff("AVI ", "LIST"), true, kRawAVI, 1'008},
        {"Corel drawing", Of<FileRIFFAnalyser>(), Riff("CDRA", "vrsn"), true, kRawCDR, 1'008},
        {"WebP", Of<FileRIFFAnalyser>(), Riff("WEBP", "VP8 "), true, kRawWEBP, 1'008},
        {"another RIFF", Of<FileRIFFAnalyser>(), Riff("XYZW", "data"), true, kRawRIFF, 1'008},
        {"MIDI", Of<FileMIDAnalyser>(),
         S().Text(0, std::string("MThd\0\0\0\x06", 8)).Be(8, 1, 2).Be(10, 3, 2), true, kRawMID},
        {"MIDI of format 3", Of<FileMIDAnalyser>(),
         S().Text(0, std::string("MThd\0\0\0\x06", 8)).Be(8, 3, 2).Be(10, 3, 2), false},
        {"Flash", Of<FileSWFAnalyser>(), S().Text(0, "CWS").Le(4, 40'000, 4), true, kRawSWF,
         40'000},
        {"FLV", Of<FileAnalyser_flv>(), S().Text(0, "FLV\x01\x05").Be(5, 9, 4), true, kRawFLV},
        {"FLV with reserved flags", Of<FileAnalyser_flv>(), S().Text(0, "FLV\x01\x08").Be(5, 9, 4),
         false},
        {"Ogg audio", Of<FileAnalyser_ogg>(), S().Text(0, std::string("OggS\0\x02", 6)), true,
         kRawOGG},
        {"Ogg with Theora at 28", Of<FileAnalyser_ogg>(),
         S().Text(0, std::string("OggS\0\x02", 6)).Text(28, "\x80theora"), true, kRawOGM},
        {"Ogg with Theora at 120", Of<FileAnalyser_ogg>(),
         S().Text(0, std::string("OggS\0\x02", 6)).Text(120, "\x80theora"), true, kRawOGV},
        {"Ogg page that does not begin a stream", Of<FileAnalyser_ogg>(),
         S().Text(0, std::string("OggS\0\x00", 6)), false},
        {"Matroska", Of<FileAnalyser_mkv>(), S().Raw(0, {0x1A, 0x45, 0xDF, 0xA3}), true, kRawMKV},
        {"MLV", Of<FileAnalyser_mlv>(), S().Text(0, "MLVI").Le(4, 52, 4).Le(24, 1, 2).Le(26, 2, 2),
         true, kRawMLV},
        {"MLV with a bad chunk pair", Of<FileAnalyser_mlv>(),
         S().Text(0, "MLVI").Le(4, 52, 4).Le(24, 2, 2).Le(26, 1, 2), false},
        {"AMR", Of<FileAnalyser_amr>(), S().Text(0, "#!AMR\n\x3C"), true, kRawAMR},
        {"AMR without frames", Of<FileAnalyser_amr>(), S().Text(0, "#!AMR\n"), false},
        {"FL Studio", Of<FileAnalyser_flp>(),
         S().Text(0, std::string("FLhd\x06\0\0\0", 8)).Text(14, "FLdt").Le(18, 1'000, 4), true,
         kRawFLP, 1'022},
    };
    // Each case builds its own analyser through its factory, so a claim in one case cannot affect
    // the next.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto analyser = c.make();
        CRawFileInfo info;
        // Size is zeroed first so that an unclaimed case has a known value to compare against. A
        // claim whose size is deferred is then also expected to read 0.
        info.size = 0;
        const CRawFileInfo before = info;
        ASSERT_EQ(c.sector.Bytes().size(), kSectorSize);
        // A nonzero return means the sector is claimed. The null pointer passed here means no
        // device is available, so each claim and size must come from these 512 bytes alone.
        const std::int32_t claimed =
            analyser->TestSector(SectorBytes(c.sector.Bytes().data(), kSectorSize), info, nullptr);
        EXPECT_EQ(claimed != 0, c.claims);
        if (c.claims) {
            EXPECT_EQ(info.type, c.type);
            EXPECT_EQ(info.size, c.size);
        } else {
            // A rejecting analyser must not leave a partial type or size in the info, because a
            // later analyser may be given the same record.
            EXPECT_EQ(info.type, before.type);
            EXPECT_EQ(info.size, before.size);
        }
        // Every claimed sector starts with one of the analyser's own keys.
        std::vector<SignatureEntry> keys;
        // Every key registered must point back to this analyser instance. A key at offset k is
        // matched against the sector's bytes from k onward, which relies on each key fitting
        // inside the sector.
        analyser->RegisterSignatures(keys);
        bool keyed = false;
        for (const SignatureEntry& k : keys) {
            keyed = keyed ||
                    std::equal(k.key.begin(), k.key.end(), c.sector.Bytes().begin() + k.offset);
            EXPECT_EQ(k.analyser, analyser.get());
        }
        // The check runs only for claims. A rejected near miss may still carry the key, as the
        // JPEG APP0 case does, since its first four bytes are the same.
        if (c.claims) {
            EXPECT_TRUE(keyed);
        }
    }
}

// Exercises sizing that needs bytes beyond the first sector: end markers found by reading the
// device, and the default size for a format that has no end to find.
TEST(RawAnalysers, EndMarkerSizesAndTheDefaultSize) {
    // The analysers read this device, and Sector(n) is where the test writes the bytes that sector
    // n should hold.
    testkit::MemoryDev dev(std::uint64_t{3000});
    const std::string dxf = "  0\r\nSECTION\r\n  2\r\nHEADER\r\n";
    std::memcpy(dev.Sector(10), dxf.data(), dxf.size());
    // The marker sits 600,000 bytes after the DXF start, so the expected size is 600,000 plus the
    // five bytes of "EOF\r\n", which is 600,005. That is the reason the search has to go on past
    // its first window.
    std::memcpy(dev.Sector(10) + 600'000, "EOF\r\n", 5); // past the first window
    // The expected size, 16, is the full length of this text, so the lower-case end tag "</html>"
    // counts as part of the file.
    std::memcpy(dev.Sector(2000), "<HTML>abc</html>", 16);
    RawScanContext context;
    // A gzip carved from sector 0 is expected to get exactly this value. Even there, with no gzip
    // header written, DetermineSize returns 1 and does not read the data.
    context.defaultCarvedSize = 1'000'000;
    struct Case {
        const char* name;
        std::unique_ptr<IRawFileAnalyser> analyser;
        std::uint64_t start;
        std::int32_t result;
        std::uint64_t size;
    };
    // A result of 1 means a size was set. A result of 0 comes with size 0: a DXF started at sector
    // 2500 finds no EOF line before the device ends, and sector 0 holds no JPEG marker bytes.
    Case cases[] = {
        {"DXF up to EOF", std::make_unique<FileDXFAnalyser>(), 10, 1, 600'005},
        {"HTML up to its end tag in lower case", std::make_unique<FileHTMAnalyser>(), 2000, 1, 16},
        {"gzip gets the default size", std::make_unique<FileGZAnalyser>(), 0, 1, 1'000'000},
        {"DXF without an end runs into the device's end", std::make_unique<FileDXFAnalyser>(), 2500,
         0, 0},
        {"A JPEG without its marker bytes is rejected", std::make_unique<FileJPGAnalyser>(), 0, 0, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRawFileInfo info;
        // Only start is set; every other field keeps its default, so the size each analyser
        // reports comes from its own reading of the device.
        info.start = c.start;
        EXPECT_EQ(c.analyser->DetermineSize(info, &dev, context), c.result);
        EXPECT_EQ(info.size, c.size);
    }
}
