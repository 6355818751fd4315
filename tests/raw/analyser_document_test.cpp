// The size walks of the document analysers: real documents planted in noise are carved to
// their exact bytes (or to the size a rule gives them), and broken or hostile structures end
// the walk without reading past the device.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/raw_family_exercise.h"
#include "raw/analyser_document.h"
#include "raw/carving_samples.h"
#include "raw/document_samples.h"
#include "raw/raw_type_table.h"
#include "testkit/memory_dev.h"

using namespace carving_samples;
using namespace document_samples;

namespace {

void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
    Put(bytes, at,
        {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}
void PutUtf16(std::vector<std::uint8_t>& bytes, std::size_t at, const char* text) {
    for (std::size_t i = 0; text[i] != 0; ++i)
        Put(bytes, at + 2 * i, {static_cast<std::uint8_t>(text[i]), 0});
}

// A compound file of 512-byte sectors: the header, FAT sector 0, the directory in sector 1,
// and `dataSectors` more sectors marked used in the FAT; the four first directory entries
// named as given.
std::vector<std::uint8_t> CompoundFile(const std::vector<const char*>& names,
                                       std::uint32_t dataSectors) {
    std::vector<std::uint8_t> bytes((3 + dataSectors) * kSectorSize, 0);
    Put(bytes, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
    Put(bytes, 30, {9, 0});
    PutLe32(bytes, 44, 1);          // FAT sectors
    PutLe32(bytes, 48, 1);          // first directory sector
    PutLe32(bytes, 68, 0xFFFFFFFE); // no DIFAT sector
    for (std::size_t i = 0; i < 109; ++i)
        PutLe32(bytes, 76 + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
    for (std::size_t i = 0; i < 128; ++i) {
        const std::uint32_t entry = i == 0                ? 0xFFFFFFFD
                                    : i < 2 + dataSectors ? 0xFFFFFFFE
                                                          : 0xFFFFFFFF;
        PutLe32(bytes, kSectorSize + 4 * i, entry);
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        PutUtf16(bytes, 2 * kSectorSize + 128 * i, names[i]);
    return bytes;
}

std::uint64_t Sized(IRawFileAnalyser& analyser, const std::vector<std::uint8_t>& bytes,
                    std::int32_t& result, std::int32_t& type) {
    testkit::MemoryDev dev(bytes);
    RawScanContext context;
    context.defaultCarvedSize = 1'000'000;
    CRawFileInfo info;
    result = analyser.DetermineSize(info, &dev, context);
    type = info.type;
    return info.size;
}

} // namespace

TEST(DocumentWalks, OfficeDocumentsInNoiseAreCarvedToTheirExactBytes) {
    ExpectFilesCarved({
        Exact("letter.doc", kRawDOC),
        Exact("table.xls", kRawXLS),
        Exact("slides.ppt", kRawPPT),
        Exact("letter.pdf", kRawPDF),
        Exact("letter.rtf", kRawRTF),
        Exact("letter.html", kRawHTM),
        Exact("letter-utf16.html", kRawHTM),
    });
}

// SQLite databases are as long as their header's page count says (when the header's version
// fields show the count is kept), whoever wrote them.
TEST(DocumentWalks, SqliteDatabasesAreSizedByTheirPageCount) {
    carving_samples::ExpectSamplesCarvedExactly({{"notes.sqlite", kRawSQLite}});
    const std::string corpus = testkit::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    carving_samples::ExpectCarved({
        {corpus + "/log2timeline+plaso/test_data/firefox/places.sqlite", kRawSQLite},
        {corpus + "/log2timeline+plaso/test_data/safari/History.db", kRawSQLite},
        // Pages past the count (space the program set aside) are not the database's.
        {corpus + "/log2timeline+plaso/test_data/windows/ActivitiesCache.db", kRawSQLite, 245760},
    });
}

TEST(DocumentWalks, CorpusDocumentsInNoiseAreCarved) {
    if (testkit::CorpusDir().empty()) GTEST_SKIP() << "no corpus";
    struct Case {
        const char* path;
        std::int32_t type;
        std::int64_t extra; // the rule's size minus the file's size
    };
    const std::string tika = "apache+tika/test-documents/";
    // Where the rule's size differs from the file's, the case says why.
    const Case cases[] = {
        {"testWORD.doc", kRawDOC, 0},
        {"testEXCEL.xls", kRawXLS, 0},
        {"testPPT.ppt", kRawPPT, 0},
        {"testPROJECT2003.mpp", kRawMPP, 0},
        {"testPUBLISHER.pub", kRawPUB, 0},
        {"testVISIO.vsd", kRawVSD, 0},
        {"testRTF.rtf", kRawRTF, 0},
        {"testPDF.pdf", kRawPDF, 0},
        {"testChm.chm", kRawCHM, 0},
        {"testACCESS.mdb", kRawMDB, 0},
        {"testPST_variousBodyTypes.pst", kRawPST, 0},
        {"testDWG2000.dwg", kRawDWG, 0},
        {"testDWG2004.dwg", kRawDWG, 0},
        {"testWORD6.doc", kRawDOC, 0},
        {"testEXCEL_95.xls", kRawXLS, 0},
        {"testPROJECT2007.mpp", kRawMPP, 0},
        // The page walk takes one page of the noise after it, whose first byte happens to be
        // a page type.
        {"testAccess_V1997.mdb", kRawMDB, 2048},
        {"testAccess2_2000.mdb", kRawMDB, 0},
        {"testPST.pst", kRawPST, 0},
        // OneNote 2010 and later: the length the header expects; earlier ones 1 MiB.
        {"testOneNote2016.one", kRawONE, 0},
        {"testOneNote.one", kRawONE, 0},
        {"testOneNote2007OrEarlier.one", kRawONE, 1'048'576 - 1'246'998},
        // Illustrator: PostScript met inside; its private data after the last "%%EOF" (which
        // a CR and one byte more end) is not counted.
        {"testPDF_AdobeIllustrator.pdf", kRawAI, 485'173 - 491'520},
        {"testDWG2010.dwg", kRawDWG, 0},
        {"testDWG-AC1027.dwg", kRawDWG, 0},
        {"testDWG-AC1032.dwg", kRawDWG, 0},
        // Pages that begin with an html tag of their own or a doctype after a comment.
        {"boilerplate.html", kRawHTM, 0},
        {"testHTMLNoisyMetaEncoding_1.html", kRawHTM, 0},
    };
    std::vector<PlantedFile> files;
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = CorpusFile(tika + c.path);
        ASSERT_FALSE(bytes.empty()) << c.path;
        const std::uint64_t size = bytes.size() + static_cast<std::uint64_t>(c.extra);
        files.push_back({c.path, std::move(bytes), c.type, size});
    }
    std::vector<std::uint8_t> max =
        CorpusFile("NeKidaem+max_dump/max_dump/tests/data/2014_many_cams.max");
    const std::uint64_t maxSize = max.size();
    files.push_back({"2014_many_cams.max", std::move(max), kRawMAX, maxSize});
    // Outlook Express: the header's size field, which does not count the file's last 15,716
    // bytes here.
    std::vector<std::uint8_t> dbx = CorpusFile("sepinf-inc+IPED/test-files/test_OutlookDBX.dbx");
    files.push_back({"test_OutlookDBX.dbx", std::move(dbx), kRawDBX, 519'536});
    ExpectFilesCarved(files);
}

TEST(DocumentWalks, CompoundDocumentTypeFollowsTheLastMatchingStreamName) {
    struct Case {
        const char* name;
        std::vector<const char*> entries;
        std::int32_t type;
        std::uint64_t extra;
    };
    const Case cases[] = {
        {"Word stream as the root's third child",
         {"Root Entry", "a", "b", "WordDocument"},
         kRawDOC,
         0},
        {"Word and a workbook as entry 1: the later rule wins",
         {"WordDocument", "Workbook", "x", "y"},
         kRawXLS,
         0},
        {"slides by their pictures", {"Root Entry", "Pictures", "x", "y"}, kRawPPT, 0},
        {"drawing, sized by its tables alone", {"Root Entry", "VisioDocument", "x", "y"}, kRawVSD, 0},
        {"names compare with case", {"Root Entry", "worddocument", "x", "y"}, kRawOLEDocument, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileOLEAnalyser ole;
        std::int32_t result = 0, type = 0;
        const auto bytes = CompoundFile(c.entries, 2);
        EXPECT_EQ(Sized(ole, bytes, result, type), 5 * kSectorSize + c.extra);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(type, c.type);
    }
}

TEST(DocumentWalks, HostileCompoundDocumentsAreRejectedOrBounded) {
    const auto good = CompoundFile({"Root Entry", "WordDocument"}, 2);
    // Sector shift 30 (a 1 GiB sector) is no compound file.
    auto shift30 = good;
    Put(shift30, 30, {30, 0});
    // A header that lists no FAT sector.
    auto noFat = good;
    PutLe32(noFat, 76, 0xFFFFFFFF);
    // A DIFAT chain whose next sector points back at itself: read once, then ended.
    auto loop = good;
    PutLe32(loop, 68, 2);
    for (std::size_t i = 0; i < 128; ++i)
        PutLe32(loop, 3 * kSectorSize + 4 * i, i == 127 ? 2 : 0xFFFFFFFF);
    // A directory chain that loops (the directory sector's FAT entry names itself), read
    // while looking for a program's stream anywhere: the walk ends, the type stays unnamed.
    auto dirLoop = CompoundFile({"Root Entry", "a", "b", "c"}, 2);
    PutLe32(dirLoop, kSectorSize + 4, 1);
    // A DIFAT sector past the device's end.
    auto difatGone = good;
    PutLe32(difatGone, 68, 0x00FFFFFF);
    // Tables claiming 12 MiB and 8 MiB whose directory sector cannot be read.
    auto big = good;
    PutLe32(big, 44, 2);
    PutLe32(big, 48, 0x7FFFFFFF);
    // 109 FAT sectors in the header, the last one real: 7 MB of tables.
    auto mib7 = big;
    for (std::uint32_t i = 0; i < 109; ++i)
        PutLe32(mib7, 76 + 4 * i, i == 108 ? 0 : 100 + i);
    // 191 FAT sectors, the last 82 in a DIFAT sector (sector 2): 12 MB of tables.
    auto mib12 = mib7;
    PutLe32(mib12, 76 + 4 * 108, 208);
    PutLe32(mib12, 68, 2);
    for (std::uint32_t i = 0; i < 128; ++i) {
        const std::uint32_t entry = i < 81     ? 300 + i
                                    : i == 81  ? 0
                                    : i == 127 ? 0xFFFFFFFE
                                               : 0xFFFFFFFF;
        PutLe32(mib12, 3 * kSectorSize + 4 * i, entry);
    }

    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& bytes;
        std::int32_t result;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"sector shift 30", shift30, 0, 0},
        {"no FAT sector", noFat, 0, 0},
        {"DIFAT chain pointing back", loop, 1, 5 * kSectorSize},
        {"DIFAT sector past the end", difatGone, 0, 0},
        {"directory chain looping", dirLoop, 1, 5 * kSectorSize},
        {"unread directory, 7 MB of tables", mib7, 1, (108 * 128 + 4) * kSectorSize + 512},
        {"unread directory, 12 MB of tables", mib12, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileOLEAnalyser ole;
        std::int32_t result = -1, type = 0;
        EXPECT_EQ(Sized(ole, c.bytes, result, type), c.size);
        EXPECT_EQ(result, c.result);
    }
}

TEST(DocumentWalks, TextDocumentsEndWhereTheirRulesSay) {
    auto text = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    struct Case {
        const char* name;
        IRawFileAnalyser* analyser;
        std::vector<std::uint8_t> bytes;
        std::int32_t result;
        std::uint64_t size;
        std::int32_t type;
    };
    FilePDFAnalyser pdf;
    FileRTFAnalyser rtf;
    FileHTMAnalyser htm;
    const std::string tail(600, '\x01');
    const std::string pdfBody = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";
    const std::string update = "2 0 obj\n<<>>\nendobj\n%%EOF\n";
    std::vector<Case> cases = {
        {"PDF followed at once by another", &pdf, text(pdfBody + "%PDF-1.4\n" + tail), 1,
         pdfBody.size(), 0},
        {"PDF with an incremental update", &pdf, text(pdfBody + update + '\x01' + tail), 1,
         pdfBody.size() + update.size(), 0},
        {"PDF ending in CR LF", &pdf, text("%PDF-1.4\n%%EOF\r\n\x01\x02" + tail), 1, 16, 0},
        {"PostScript met inside", &pdf, text("%PDF-1.4\n%!PS-Adobe-3.0\n%%EOF\n\x01" + tail), 1, 31,
         kRawAI},
        // What follows an end decides: text in the slack is no update, an object or a
        // cross-reference table (after blank lines) is.
        {"PDF followed by text in its slack", &pdf, text(pdfBody + "notes typed later, 12 of them\n" + tail), 1,
         pdfBody.size(), 0},
        {"PDF followed by a number that is no object", &pdf, text(pdfBody + "12 0 objection\n" + tail), 1,
         pdfBody.size(), 0},
        {"PDF with an update after blank lines", &pdf, text(pdfBody + "\r\n\r\n" + update + '\x01' + tail), 1,
         pdfBody.size() + 4 + update.size(), 0},
        {"PDF with a cross-reference update", &pdf,
         text(pdfBody + "xref\n0 1\n0000000000 65535 f \ntrailer\n<<>>\n%%EOF\n" + '\x01' + tail), 1,
         pdfBody.size() + 48, 0},
        {"RTF with escaped braces", &rtf, text("{\\rtf1 {\\b \\{x\\}} \\\\}\r\nrest"), 1, 23, 0},
        {"RTF unbalanced to a zero byte", &rtf, text("{\\rtf1 {{{ text" + std::string(1, '\0')), 1,
         15, 0},
        {"RTF unbalanced to the device's end", &rtf, text("{\\rtf1 {{{ " + std::string(1013, 'x')),
         1, 1024, 0},
        {"lower-case HTML end tag", &htm, text("<html><body>x</body></html>\nnext"), 1, 28, 0},
        {"upper-case HTML end tag and CR LF", &htm, text("<HTML>x</HTML>\r\nnext"), 1, 16, 0},
        {"HTML without an end tag", &htm, text("<html>" + std::string(1100, 'x')), 0, 0, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t result = -1, type = 0;
        EXPECT_EQ(Sized(*c.analyser, c.bytes, result, type), c.size);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(type, c.type);
    }
}

// A PDF written by LibreOffice with text typed into the slack after it ends at its %%EOF.
TEST(DocumentWalks, PdfWithTextInItsSlackEndsAtItsEnd) {
    std::vector<std::uint8_t> bytes = DocumentSample("letter.pdf");
    const std::size_t size = bytes.size();
    const std::string slack = "Meeting notes: bring the 2 0 reports.\n";
    bytes.insert(bytes.end(), slack.begin(), slack.end());
    bytes.resize(bytes.size() + 4096, 0x01);
    FilePDFAnalyser pdf;
    std::int32_t result = -1, type = 0;
    EXPECT_EQ(Sized(pdf, bytes, result, type), size);
    EXPECT_EQ(result, 1);
}

TEST(DocumentWalks, UnbalancedRtfStopsAtTheDefaultSize) {
    FileRTFAnalyser rtf;
    std::vector<std::uint8_t> bytes(2'000'000, '{');
    PutText(bytes, 0, "{\\rtf1");
    std::int32_t result = -1, type = 0;
    EXPECT_EQ(Sized(rtf, bytes, result, type), 1'000'001U);
    EXPECT_EQ(result, 1);
}

TEST(DocumentWalks, Utf16HtmlNeedsItsTagAndEndsAfterTheEndTag) {
    FileUnicodeHTMAnalyser htm;
    std::vector<std::uint8_t> page(1024, 0x41);
    Put(page, 0, {0xFF, 0xFE});
    PutUtf16(page, 2, "<html><body>x</body></html>\n");
    for (std::size_t i = 58; i < page.size(); i += 2)
        page[i + 1] = 0x30; // CJK text after the page: no tag, no zero
    std::int32_t result = -1, type = 0;
    EXPECT_EQ(Sized(htm, page, result, type), 2 + 28 * 2U);
    EXPECT_EQ(result, 1);

    auto noTag = page;
    PutUtf16(noTag, 2, "<body>");
    EXPECT_EQ(Sized(htm, noTag, result, type), 0U);
    EXPECT_EQ(result, 0);
}

TEST(DocumentWalks, DrawingsAndDatabasesEndWhereTheirStructuresSay) {
    FileMDBAnalyser mdb;
    std::vector<std::uint8_t> database(5 * 2048, 0);
    database[4 * 2048] = 0x47; // the fifth page is no page
    std::int32_t result = -1, type = 0;
    EXPECT_EQ(Sized(mdb, database, result, type), 4 * 2048U);

    // R2000 drawing with hostile locator counts and addresses.
    FileDWGAnalyser dwg;
    std::vector<std::uint8_t> drawing(4096, 0);
    PutText(drawing, 0, "AC1015");
    PutLe32(drawing, 13, 1024);
    PutLe32(drawing, 21, 3);
    Put(drawing, 1024,
        {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28, 0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10,
         0x2B});
    const std::uint32_t locators[3][2] = {{1024, 500}, {3000, 96}, {2000, 900}};
    for (std::size_t i = 0; i < 3; ++i) {
        PutLe32(drawing, 25 + 9 * i + 1, locators[i][0]);
        PutLe32(drawing, 25 + 9 * i + 5, locators[i][1]);
    }
    EXPECT_EQ(Sized(dwg, drawing, result, type), 3096U);
    auto tooMany = drawing;
    PutLe32(tooMany, 21, 101);
    EXPECT_EQ(Sized(dwg, tooMany, result, type), 0U);
    EXPECT_EQ(result, 0);
    auto headerPastEnd = drawing;
    PutLe32(headerPastEnd, 13, 0xFFFFFFF0);
    EXPECT_EQ(Sized(dwg, headerPastEnd, result, type), 0U);
    auto r14 = drawing;
    PutText(r14, 0, "AC1009");
    EXPECT_EQ(Sized(dwg, r14, result, type), 0U);
}

TEST(DocumentWalks, RegressionInputsAreHandled) {
    const raw_fuzz::AnalyserList analysers = raw_fuzz::DocumentAnalysers();
    const std::filesystem::path dir =
        std::filesystem::path(testkit::SourceDir()) / "tests/regress/raw";
    std::size_t replayed = 0;
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        if (file.path().extension() != ".bin") continue;
        SCOPED_TRACE(file.path().filename().string());
        EXPECT_TRUE(raw_fuzz::ExerciseFamily(ReadWhole(file.path()), analysers));
        ++replayed;
    }
    EXPECT_GE(replayed, 1U);
}
