// The size walks of the archive analysers: real archives (and the ZIP packages of office
// documents) planted in noise are carved to their exact bytes, and hostile records end the
// walk without reading past the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/raw_family_exercise.h"
#include "raw/analyser_archive.h"
#include "raw/carving_samples.h"
#include "raw/document_samples.h"
#include "raw/raw_type_table.h"
#include "testkit/memory_dev.h"

using namespace carving_samples;
using namespace document_samples;

namespace {

void PutLe16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t v) {
    Put(bytes, at, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}
void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
    Put(bytes, at,
        {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}

std::uint64_t Sized(IRawFileAnalyser& analyser, const std::vector<std::uint8_t>& bytes,
                    std::int32_t& result) {
    return SizeOf(analyser, bytes, result);
}

// The offset of the first occurrence of text in bytes (the test's own sample: it is there).
std::size_t Find(const std::vector<std::uint8_t>& bytes, std::string_view text) {
    const auto it = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    return static_cast<std::size_t>(it - bytes.begin());
}

} // namespace

TEST(ArchiveWalks, ArchivesAndOfficePackagesInNoiseAreCarvedToTheirExactBytes) {
    ExpectFilesCarved({
        Exact("tree.zip", kRawZIP),
        Exact("stream.zip", kRawZIP),
        Exact("letter.docx", kRawZIP),
        Exact("table.xlsx", kRawZIP),
        Exact("slides.pptx", kRawZIP),
        Exact("letter.odt", kRawZIP),
        Exact("table.ods", kRawZIP),
        Exact("slides.odp", kRawZIP),
        Exact("tree.7z", kRaw7Z),
        Exact("tree.tar", kRawTAR),
        Exact("tree.cab", kRawCAB),
        Exact("letter.txt.gz", kRawGZ),
    });
}

TEST(ArchiveWalks, CorpusArchivesInNoiseAreCarvedToTheirExactBytes) {
    if (testkit::CorpusDir().empty()) GTEST_SKIP() << "no corpus";
    struct Case {
        const char* path;
        std::int32_t type;
    };
    const Case cases[] = {
        {"apache+tika/test-documents/test-documents.zip", kRawZIP},
        {"apache+tika/test-documents/test-documents.7z", kRaw7Z},
        {"apache+tika/test-documents/test-documents.cab", kRawCAB},
        {"apache+tika/test-documents/test-documents.rar", kRawRAR},
        {"apache+tika/test-documents/test-documents.tar", kRawTAR},
        {"apache+tika/test-documents/test-documents.tgz", kRawGZ},
        {"sepinf-inc+IPED/test-files/test_mockRar4.rar", kRawRAR},
        // RAR 5: blocks to the end-of-archive block, every header's CRC-32 checked.
        {"sepinf-inc+IPED/test-files/test_mockRar5.rar", kRawRAR},
        {"libarchive+libarchive/libarchive/test/test_read_format_rar5_win32.rar", kRawRAR},
        {"libarchive+libarchive/libarchive/test/test_read_format_rar5_compressed.rar", kRawRAR},
        {"libarchive+libarchive/libarchive/test/test_read_format_rar5_multiple_files_solid.rar", kRawRAR},
    };
    std::vector<PlantedFile> files;
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = CorpusFile(c.path);
        ASSERT_FALSE(bytes.empty()) << c.path;
        const std::uint64_t size = bytes.size();
        files.push_back({c.path, std::move(bytes), c.type, size});
    }
    ExpectFilesCarved(files);
}

TEST(ArchiveWalks, HostileZipRecordsEndTheWalk) {
    const std::vector<std::uint8_t> zip = DocumentSample("tree.zip");
    const std::size_t central = Find(zip, "PK\x01\x02");
    const std::size_t end = Find(zip, "PK\x05\x06");
    ASSERT_LT(central, end);

    // An end record claiming 2^32 - 1 bytes of central directory and all entries: the walk
    // does not use them.
    auto claims = zip;
    PutLe16(claims, end + 8, 0xFFFF);
    PutLe16(claims, end + 10, 0xFFFF);
    PutLe32(claims, end + 12, 0xFFFFFFFF);
    // A local header stating 4 GiB of data: not believed, the walk ends before it.
    auto huge = zip;
    const std::size_t second =
        Find(std::vector<std::uint8_t>(zip.begin() + 4, zip.end()), "PK\x03\x04") + 4;
    PutLe32(huge, second + 18, 0xFFFFFFF0);
    // A name longer than 1,040 bytes in the first header: no ZIP.
    auto longName = zip;
    PutLe16(longName, 26, 1041);
    // Sizes deferred to a descriptor that never comes.
    std::vector<std::uint8_t> deferred(2048, 0x11);
    std::copy(zip.begin(), zip.begin() + 30, deferred.begin());
    PutLe16(deferred, 6, 0x0008);
    PutLe32(deferred, 18, 0);
    PutLe16(deferred, 26, 0);
    PutLe16(deferred, 28, 0);

    // A ZIP64 local header (the sizes in its extra field) stating 2^64 - 1 compressed bytes.
    auto wrapping = DocumentSample("stream.zip");
    ASSERT_EQ(wrapping[26], 1); // the name "-", then the ZIP64 field: id, length, size, packed
    ASSERT_EQ(wrapping[31], 1);
    std::memset(wrapping.data() + 43, 0xFF, 8);

    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& bytes;
        std::int32_t result;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"end record claiming every entry", claims, 1, zip.size()},
        {"ZIP64 size of 2^64 - 1", wrapping, 0, 0},
        {"local header of 4 GiB", huge, 1, second},
        {"name of 1,041 bytes", longName, 0, 0},
        {"descriptor never found: the archive ends where its data starts", deferred, 1, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileZIPAnalyser analyser;
        std::int32_t result = -1;
        EXPECT_EQ(Sized(analyser, c.bytes, result), c.size);
        EXPECT_EQ(result, c.result);
    }
}

TEST(ArchiveWalks, HostileArchiveHeadersEndTheWalk) {
    const std::vector<std::uint8_t> tar = DocumentSample("tree.tar");
    const std::vector<std::uint8_t> sevenZip = DocumentSample("tree.7z");
    ASSERT_EQ(tar.size(), 10240U);

    // tar: the first member is a folder (size 0); the walk goes on to the files after it.
    // A size field of all 7s (8 GiB) in the first header rejects; in a later one it ends the
    // walk before that member.
    auto sevens = tar;
    std::memset(sevens.data() + 124, '7', 11);
    auto laterSevens = tar;
    std::memset(laterSevens.data() + 512 + 124, '7', 11);

    // 7z: a next header stated beyond the device.
    auto farHeader = sevenZip;
    PutLe32(farHeader, 12, 0x40000000);

    // RAR: a marker, an archive header, then a block of header size 0.
    std::vector<std::uint8_t> rar = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    Put(rar, 7, {0xCF, 0x90, 0x73, 0x00, 0x00, 0x0D, 0x00, 0, 0, 0, 0, 0, 0});
    Put(rar, 20, {0x00, 0x00, 0x74, 0x00, 0x00, 0x00, 0x00});
    rar.resize(1024, 0);
    auto rarZeroFirst = rar;

    // gzip whose deflate stream breaks (a reserved block type): the default size.
    std::vector<std::uint8_t> gz = DocumentSample("letter.txt.gz");
    gz[10] = 0x07;
    Put(rarZeroFirst, 12, {0x00, 0x00});

    struct Case {
        const char* name;
        IRawFileAnalyser* analyser;
        const std::vector<std::uint8_t>& bytes;
        std::int32_t result;
        std::uint64_t size;
    };
    FileTARAnalyser tarAnalyser;
    File7zAnalyser sevenZipAnalyser;
    FileRARAnalyser rarAnalyser;
    FileGZAnalyser gzAnalyser;
    const Case cases[] = {
        {"tar with a folder first", &tarAnalyser, tar, 1, tar.size()},
        {"tar member of 8 GiB first", &tarAnalyser, sevens, 0, 0},
        {"tar member of 8 GiB later", &tarAnalyser, laterSevens, 1, 512},
        {"7z next header beyond the device", &sevenZipAnalyser, farHeader, 0, 0},
        {"RAR block of header size 0 after the archive header", &rarAnalyser, rar, 1, 20},
        {"RAR archive header of size 0", &rarAnalyser, rarZeroFirst, 0, 0},
        {"gzip stream that does not inflate", &gzAnalyser, gz, 1, 1'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t result = -1;
        EXPECT_EQ(Sized(*c.analyser, c.bytes, result), c.size);
        EXPECT_EQ(result, c.result);
    }
}

TEST(ArchiveWalks, RegressionInputsAreHandled) {
    const raw_fuzz::AnalyserList analysers = raw_fuzz::ArchiveAnalysers();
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
