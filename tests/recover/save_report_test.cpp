// The report of a save: the digests taken while writing match the files, the byte runs point at
// the file's bytes on images made by real tools (fragmented FAT and NTFS files among them),
// hostile names stay well-formed XML and exact in hex, CSV quoting, and the report file is
// written whole or not at all.
#include "recover/save_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "recover_tree.h"
#include "storage/image_open.h"
#include "support/sha256.h"
#include "support/utf16.h"
#include "testkit/fixtures.h"
#include "volume/recover_job.h"
#include "volume/scan_job.h"

namespace {

namespace fs = std::filesystem;
using namespace recover_test;

std::string Sha256Of(const std::vector<std::uint8_t>& bytes) {
    support::Sha256 sha;
    sha.Update(bytes);
    return sha.FinalHex();
}
std::string Md5Of(const std::vector<std::uint8_t>& bytes) {
    support::Md5 md5;
    md5.Update(bytes);
    return md5.FinalHex();
}

// Saves tree with a recorder; the records and the save's folder.
struct Recorded {
    std::vector<recover::SavedFileRecord> records;
    std::string destination;
    std::string folder;
    std::int32_t result = -1;
};

Recorded SaveRecorded(CFileNode* root, IStorageDev& dev, const std::string& tag,
                      IFileRecoverCallback* callback = nullptr) {
    Recorded r;
    r.destination = FreshDir(tag);
    recover::CSaveRecorder recorder(r.destination);
    recover::SaveOptions options;
    options.recorder = &recorder;
    EXPECT_TRUE(
        recover::SaveVolumeTree(callback, &dev, root, r.destination, r.folder, r.result, options));
    r.records = recorder.Records();
    return r;
}

const recover::SavedFileRecord* RecordOf(const std::vector<recover::SavedFileRecord>& records,
                                         std::u16string_view foundPath) {
    for (const auto& r : records)
        if (r.foundPath == foundPath) return &r;
    return nullptr;
}

// Whether xmllint takes text as well-formed XML; the linter's complaint in why.
bool WellFormed(const std::string& text, std::string& why) {
    const std::string path = FreshDir("xml") + "/report.xml";
    std::ofstream(path, std::ios::binary) << text;
    const std::string command = "xmllint --noout '" + path + "' 2>'" + path + ".err'";
    const int rc = std::system(command.c_str());
    why = std::string(reinterpret_cast<const char*>(ReadAll(path + ".err").data()),
                      ReadAll(path + ".err").size());
    return rc == 0;
}

// The digests the writer takes on the way out are those of the files it leaves, whichever way
// the bytes came: plain extents, a hole, unreadable sectors written as zeros, extents that run
// out before the size.
TEST(SaveReport, DigestsTakenWhileWritingAreThoseOfTheSavedFiles) {
    auto dev = PatternDev();
    dev->FailSector(6 * 8 + 3);
    TreePtr tree = Volume();
    AddFile(tree.get(), u"plain.bin", 3 * 4096 + 100, Runs({{2, 2}, {9, 2}}));
    AddFile(tree.get(), u"holey.bin", 3 * 4096, Runs({{3, 1}, {kSparseRun, 1}, {4, 1}}));
    AddFile(tree.get(), u"damaged.bin", 2 * 4096, Runs({{6, 2}}));
    AddFile(tree.get(), u"short.bin", 5 * 4096, Runs({{12, 1}}));
    AddFile(tree.get(), u"empty.bin", 0, nullptr);
    const Recorded r = SaveRecorded(tree.get(), *dev, "digests");
    ASSERT_EQ(r.records.size(), 5u);
    for (const auto& rec : r.records) {
        SCOPED_TRACE(support::Utf16ToUtf8(rec.foundPath));
        const std::vector<std::uint8_t> bytes = ReadAll(r.destination + "/" + rec.savedPath);
        EXPECT_EQ(rec.savedPath, "1 FAT32/" + support::Utf16ToUtf8(rec.foundPath.substr(8)));
        EXPECT_EQ(rec.writtenBytes, bytes.size());
        EXPECT_EQ(rec.sha256, Sha256Of(bytes));
        EXPECT_EQ(rec.md5, Md5Of(bytes));
        EXPECT_FALSE(rec.hashedAfterWrite);
    }
    const auto* damaged = RecordOf(r.records, u"1 FAT32/damaged.bin");
    ASSERT_NE(damaged, nullptr);
    EXPECT_EQ(damaged->outcome, recover::SaveOutcome::kDamaged);
    EXPECT_EQ(damaged->unreadableSectors, 1u);
    EXPECT_EQ(RecordOf(r.records, u"1 FAT32/plain.bin")->outcome, recover::SaveOutcome::kSaved);
    EXPECT_EQ(RecordOf(r.records, u"1 FAT32/short.bin")->writtenBytes, 4096u);
}

// The fallback for a file whose bytes did not all pass the writer: the file is read back whole,
// and only while its name still designates the file that was written.
TEST(SaveReport, ReadBackDigestsAreThoseOfTheFileStillThere) {
    const std::string dir = FreshDir("readback");
    const std::vector<std::uint8_t> bytes(200000, 0x5A);
    std::ofstream(dir + "/f.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const storage::platform::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const storage::platform::Fd file(::open((dir + "/f.bin").c_str(), O_RDONLY | O_CLOEXEC));
    std::string sha, md5;
    std::uint64_t n = 0;
    ASSERT_TRUE(recover::HashWrittenFile(folder.Get(), "f.bin", file.Get(), sha, md5, n));
    EXPECT_EQ(n, bytes.size());
    EXPECT_EQ(sha, Sha256Of(bytes));
    EXPECT_EQ(md5, Md5Of(bytes));
    // Another file under the name is not hashed in its place.
    fs::rename(dir + "/f.bin", dir + "/moved.bin");
    std::ofstream(dir + "/f.bin") << "someone else's";
    EXPECT_FALSE(recover::HashWrittenFile(folder.Get(), "f.bin", file.Get(), sha, md5, n));
}

// The verdict on each file comes from whoever runs the save; without one it is "unchecked".
TEST(SaveReport, ConditionComesFromTheJobOrIsUnchecked) {
    auto dev = PatternDev();
    TreePtr tree = Volume();
    AddFile(tree.get(), u"a.bin", 100, Runs({{2, 1}}));
    AddFile(tree.get(), u"b.bin", 100, nullptr);
    const std::string out = FreshDir("condition");
    for (const bool judged : {false, true}) {
        recover::CSaveRecorder recorder(out);
        if (judged) {
            recorder.conditionOf = [](const CFileNode& node) {
                return node.GetProperties()->NameView() == u"a.bin" ? "intact" : "damaged";
            };
        }
        recover::SaveOptions options;
        options.recorder = &recorder;
        std::string folder;
        std::int32_t result = -1;
        ASSERT_TRUE(
            recover::SaveVolumeTree(nullptr, dev.get(), tree.get(), out, folder, result, options));
        const auto records = recorder.TakeRecords();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].condition, judged ? "intact" : "unchecked");
        EXPECT_EQ(records[1].condition, judged ? "damaged" : "unchecked"); // b.bin failed: no data
        EXPECT_EQ(records[1].outcome, recover::SaveOutcome::kFailed);
    }
}

// Runs in bytes: clusters at the volume's start, holes without a place, a file cut to its size,
// resident data inside its record, compressed clusters as they lie.
TEST(SaveReport, RunsOnTheSource) {
    using K = recover::ReportRun::Kind;
    TreePtr tree = Volume(u"1 NTFS", 8);
    static_cast<CFileSystemNode*>(tree.get())->SetVolumeLocation(2048, 8);
    AddFile(tree.get(), u"frag", 3 * 4096 + 10, Runs({{10, 2}, {kSparseRun, 1}, {40, 5}}));
    AddFile(tree.get(), u"touching", 8192, Runs({{5, 1}, {6, 1}}));
    auto resident = std::make_unique<ResidentRuns>();
    resident->Append(777, 1);
    AddFile(tree.get(), u"small", 300, std::move(resident));
    AddFile(tree.get(), u"packed", 65536, Runs({{50, 4}, {kSparseRun, 12}}), kAttrCompressed);
    const struct {
        const char* name;
        std::vector<recover::ReportRun> runs;
    } cases[] = {
        {"frag",
         {{K::kData, 0, (2048 + 80) * 512ull, 8192},
          {K::kSparse, 8192, 0, 4096},
          {K::kData, 12288, (2048 + 320) * 512ull, 10}}},
        {"touching", {{K::kData, 0, (2048 + 40) * 512ull, 8192}}},
        {"small", {{K::kResident, 0, 777 * 512ull + 0x18, 300}}},
        {"packed", {{K::kCompressed, 0, (2048 + 400) * 512ull, 4 * 4096}}},
    };
    std::size_t i = 0;
    for (CFileNode* n = tree->GetFirstChild(); n != nullptr; n = n->GetNextSibling(), ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto size = static_cast<std::uint64_t>(n->GetProperties()->GetSize());
        EXPECT_EQ(recover::RunsOnSource(*n, 2048, 8, size), cases[i].runs);
    }
}

// A file that fails or that a cancel stops is in the report with why, and no digests.
TEST(SaveReport, FailedAndCancelledFilesAreReportedWithoutDigests) {
    auto dev = PatternDev();
    TreePtr tree = Volume();
    AddFile(tree.get(), u"no data.bin", 100, nullptr);
    AddFile(tree.get(), u"big.bin", 40 * 4096, Runs({{2, 40}}));
    class CancelInBigFile : public CCountingRecoverCallback {
    public:
        std::int32_t BytesDone(std::uint64_t bytes) override {
            CCountingRecoverCallback::BytesDone(bytes);
            if (bytesWritten.load() >= 65536) Cancel();
            return CheckCancel();
        }
    } cancel;
    const Recorded r = SaveRecorded(tree.get(), *dev, "failed", &cancel);
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].outcome, recover::SaveOutcome::kFailed);
    EXPECT_FALSE(r.records[0].reason.empty());
    EXPECT_EQ(r.records[1].outcome, recover::SaveOutcome::kCancelled);
    for (const auto& rec : r.records) {
        EXPECT_TRUE(rec.savedPath.empty());
        EXPECT_TRUE(rec.sha256.empty());
    }
    EXPECT_EQ(r.records[1].runs.size(), 1u); // where its bytes lie, though none were kept
}

// Names read from a disk are hostile: the report stays well-formed XML, and a name that XML
// cannot hold is kept exactly, in hex.
TEST(SaveReport, HostileNamesKeepTheXmlWellFormed) {
    const struct {
        const char* title;
        std::u16string name;
        bool exactInHex;
    } cases[] = {
        {"markup", u"<a href=\"x\">&amp;</a>'", false},
        {"end of a CDATA section", u"]]>", false},
        {"control characters", std::u16string(u"bell\x07tab\tnul") + char16_t(0) + u"esc\x1b",
         true},
        {"a lone high surrogate", std::u16string(u"half") + char16_t(0xD800) + u"x", true},
        {"a lone low surrogate", std::u16string(u"x") + char16_t(0xDC00), true},
        {"non-characters", std::u16string(u"a") + char16_t(0xFFFE) + char16_t(0xFFFF), true},
        {"line breaks", u"one\r\ntwo", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        recover::SavedFileRecord r;
        r.foundPath = u"1 NTFS/" + c.name;
        r.savedPath = "1 NTFS/" + support::Utf16ToUtf8(c.name);
        r.writtenBytes = 0;
        r.reason = "x";
        recover::ReportHeader header;
        header.commandLine = "halyard-cli recover '" + support::Utf16ToUtf8(c.name) + "'";
        header.imageFilename = "/img/<&>.img";
        const std::string xml = recover::DfxmlText(header, {r});
        std::string why;
        EXPECT_TRUE(WellFormed(xml, why)) << why << xml;
        EXPECT_EQ(xml.find("]]>"), std::string::npos);
        const std::string hexAttribute = "halyard:utf16le_hex=\"";
        const std::size_t at = xml.find(hexAttribute);
        EXPECT_EQ(at != std::string::npos, c.exactInHex);
        if (at != std::string::npos) {
            std::u16string back;
            const std::size_t from = at + hexAttribute.size();
            for (std::size_t i = from; xml[i] != '"'; i += 4) {
                const unsigned lo =
                    static_cast<unsigned>(std::stoul(xml.substr(i, 2), nullptr, 16));
                const unsigned hi =
                    static_cast<unsigned>(std::stoul(xml.substr(i + 2, 2), nullptr, 16));
                back += static_cast<char16_t>(lo | (hi << 8));
            }
            EXPECT_EQ(back, r.foundPath);
        }
    }
}

TEST(SaveReport, XmlEscaping) {
    const struct {
        std::string in;
        std::string out;
        bool lossy;
    } cases[] = {
        {"plain name.txt", "plain name.txt", false},
        {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;", false},
        {"]]>", "]]&gt;", false},
        {"tab\there\nnext\r", "tab&#9;here&#10;next&#13;", false},
        {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx", true},
        {"\x1b[31m", "\xEF\xBF\xBD[31m", true},
        {"caf\xC3\xA9", "caf\xC3\xA9", false},
        {"bad \xC3(", "bad \xEF\xBF\xBD(", true},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD", true},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", true},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD", true},
        {"noncharacter \xEF\xBF\xBE", "noncharacter \xEF\xBF\xBD", true},
        {"emoji \xF0\x9F\x98\x80", "emoji \xF0\x9F\x98\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        bool lossy = false;
        EXPECT_EQ(recover::XmlEscape(c.in, &lossy), c.out);
        EXPECT_EQ(lossy, c.lossy);
    }
}

TEST(SaveReport, CsvQuoting) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"-rf", "'-rf"},
        {"@sum", "'@sum"},
        {"1 NTFS/a-b.txt", "1 NTFS/a-b.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(recover::CsvField(c.in), c.out);
    }
    // A hostile name takes one field of one row: controls shown as U+FFFD, the exact name in hex.
    recover::SavedFileRecord r;
    r.foundPath = u"1 FAT16/line\nbreak,\"quoted\"";
    r.savedPath = "1 FAT16/line_break,\"quoted\"";
    const std::string csv = recover::CsvText({}, {r});
    const std::size_t firstEnd = csv.find("\r\n");
    ASSERT_NE(firstEnd, std::string::npos);
    const std::string row = csv.substr(firstEnd + 2);
    EXPECT_EQ(row.find('\n'), row.size() - 1);
    EXPECT_NE(row.find("\"1 FAT16/line\xEF\xBF\xBD"
                       "break,\"\"quoted\"\"\""),
              std::string::npos)
        << row;
    EXPECT_NE(row.find(",31002000460041005400"), std::string::npos)
        << row; // "1 FAT" in UTF-16LE hex
}

TEST(SaveReport, IsoTimes) {
    EXPECT_EQ(recover::IsoTime(0), "");
    EXPECT_EQ(recover::IsoTime(116444736000000000ull), "1970-01-01T00:00:00Z");
    EXPECT_EQ(recover::IsoTime(133494912000000000ull), "2024-01-12T00:00:00Z");
    EXPECT_EQ(recover::IsoTime(133494912001234500ull), "2024-01-12T00:00:00.12345Z");
    EXPECT_EQ(recover::IsoTime(133494912000012345ull), "2024-01-12T00:00:00.0012345Z");
    EXPECT_EQ(recover::IsoTime(1), "1601-01-01T00:00:00.0000001Z");
}

TEST(SaveReport, FormatFollowsTheFileName) {
    EXPECT_EQ(recover::FormatForPath("report.csv"), recover::ReportFormat::kCsv);
    EXPECT_EQ(recover::FormatForPath("/x/REPORT.CSV"), recover::ReportFormat::kCsv);
    EXPECT_EQ(recover::FormatForPath("report.xml"), recover::ReportFormat::kDfxml);
    EXPECT_EQ(recover::FormatForPath("csv"), recover::ReportFormat::kDfxml);
}

// The report file holds the whole text or is not there; an existing file is replaced only when
// asked, and no temporary file is left behind either way.
TEST(SaveReport, ReportFileIsWrittenWholeOrNotAtAll) {
    const std::string dir = FreshDir("atomic");
    const std::string path = dir + "/report.xml";
    std::string error;
    ASSERT_TRUE(recover::WriteFileAtomically(path, "first", false, error)) << error;
    EXPECT_FALSE(recover::WriteFileAtomically(path, "second", false, error));
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    const auto text = [&] {
        const auto b = ReadAll(path);
        return std::string(b.begin(), b.end());
    };
    EXPECT_EQ(text(), "first");
    ASSERT_TRUE(recover::WriteFileAtomically(path, "second", true, error)) << error;
    EXPECT_EQ(text(), "second");
    EXPECT_FALSE(recover::WriteFileAtomically(dir + "/missing/report.xml", "x", false, error));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// On images made by real tools, every run of every saved file points at that file's bytes on
// the image, the runs add up to the file's size, and the digests are the manifest's. The
// fragmented files have the runs their tools made: the FAT chain <30-31> <34-35> <38-39> and
// NTFS's ten data runs.
TEST(SaveReport, ByteRunsOfRealImagesPointAtTheFilesBytes) {
    const struct {
        const char* fixture;
        const char* fragmented;
        std::size_t fragments;
    } cases[] = {
        {"fat16", "Frag/fragmented live.txt", 3},
        {"ntfs-basic", "Frag/fragmented.bin", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string image = testkit::FixtureImage(c.fixture);
        ASSERT_FALSE(image.empty());
        std::string error;
        auto device = storage::OpenImageFile(image, error);
        ASSERT_TRUE(device) << error;
        const auto manifest = testkit::LoadManifest(c.fixture);
        ASSERT_TRUE(manifest);
        volume::ScanRequest scan;
        scan.device = device.get();
        scan.keepLive = true;
        volume::ScanReport scanned = volume::ScanVolume(scan);
        ASSERT_EQ(scanned.outcome, volume::ScanOutcome::kDone);
        const std::string out = FreshDir(std::string("real-") + c.fixture);
        volume::RecoverRequest request;
        request.device = device.get();
        request.sourcePath = image;
        request.root = static_cast<CFileSystemNode*>(scanned.tree.get());
        request.destination = out;
        request.record = true;
        const volume::RecoverReport report = volume::RecoverTree(request);
        ASSERT_EQ(report.outcome, volume::RecoverOutcome::kDone);
        ASSERT_EQ(static_cast<std::int32_t>(report.records.size()), report.tally.filesWritten);

        std::ifstream source(image, std::ios::binary);
        std::map<std::string, std::string> shaByPath;
        // Live files hold what the tools wrote (a deleted file's clusters may have been reused).
        for (const auto& e : manifest->entries)
            if (!e.deleted) shaByPath[e.path] = e.sha256;
        std::size_t checked = 0;
        for (const auto& rec : report.records) {
            const std::string found = support::Utf16ToUtf8(rec.foundPath);
            SCOPED_TRACE(found);
            const std::vector<std::uint8_t> saved = ReadAll(out + "/" + rec.savedPath);
            EXPECT_EQ(rec.sha256, Sha256Of(saved));
            const std::string inVolume = found.substr(found.find('/') + 1);
            if (shaByPath.count(inVolume) != 0 && shaByPath[inVolume] != "-") {
                EXPECT_EQ(rec.sha256, shaByPath[inVolume]);
            }
            std::uint64_t total = 0;
            for (const auto& run : rec.runs) {
                total += run.length;
                if (run.kind == recover::ReportRun::Kind::kCompressed) continue;
                ASSERT_LE(run.fileOffset + run.length, saved.size());
                std::vector<std::uint8_t> there(run.length);
                if (run.kind != recover::ReportRun::Kind::kSparse) {
                    source.seekg(static_cast<std::streamoff>(run.imgOffset));
                    source.read(reinterpret_cast<char*>(there.data()),
                                static_cast<std::streamsize>(run.length));
                    ASSERT_TRUE(source.good());
                }
                if (run.kind == recover::ReportRun::Kind::kResident) {
                    // The record lies on the disk with its fix-ups: the last two bytes of each of
                    // its sectors hold the update sequence number, not the data.
                    for (std::uint64_t k = 0; k < run.length; ++k) {
                        if ((run.imgOffset + k) % 512 >= 510) there[k] = saved[run.fileOffset + k];
                    }
                }
                EXPECT_TRUE(std::equal(there.begin(), there.end(),
                                       saved.begin() + static_cast<std::ptrdiff_t>(run.fileOffset)))
                    << "run at file offset " << run.fileOffset;
            }
            if (!rec.runs.empty() &&
                rec.runs.front().kind != recover::ReportRun::Kind::kCompressed) {
                EXPECT_EQ(total, saved.size());
            }
            ++checked;
        }
        EXPECT_GT(checked, 10u);
        const recover::SavedFileRecord* frag = nullptr;
        for (const auto& rec : report.records)
            if (support::Utf16ToUtf8(rec.foundPath).ends_with(std::string("/") + c.fragmented))
                frag = &rec;
        ASSERT_NE(frag, nullptr);
        EXPECT_EQ(frag->runs.size(), c.fragments);
        if (std::string(c.fixture) == "fat16") {
            // Clusters of 4 sectors from the data area the boot sector gives.
            std::vector<std::uint8_t> boot(512);
            source.seekg(0);
            source.read(reinterpret_cast<char*>(boot.data()), 512);
            const auto le16 = [&](std::size_t off) {
                return static_cast<std::uint64_t>(boot[off] | (boot[off + 1] << 8));
            };
            const std::uint64_t dataStart =
                le16(0x0E) + boot[0x10] * le16(0x16) + (le16(0x11) * 32 + 511) / 512;
            const auto at = [&](std::uint64_t cluster) {
                return (dataStart + (cluster - 2) * 4) * 512;
            };
            using K = recover::ReportRun::Kind;
            const std::vector<recover::ReportRun> want = {{K::kData, 0, at(30), 4096},
                                                          {K::kData, 4096, at(34), 4096},
                                                          {K::kData, 8192, at(38), 10340 - 8192}};
            EXPECT_EQ(frag->runs, want);
        }
    }
}

} // namespace
