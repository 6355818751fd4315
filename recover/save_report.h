// The report of a save: every file the writer tried, where it went, where its bytes lay on the
// source, the digests of what was written and how the save went, as DFXML (the XML that
// digital-forensics tools read) or as CSV. The writer hands each file's outcome to a
// CSaveRecorder; the report is written from its records once the save is over (or cancelled).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/data_sink.h"
#include "model/file_node.h"
#include "support/sha256.h"

struct CRecoverContext;

namespace recover {

// One run of a file on the source, in bytes.
struct ReportRun {
    enum class Kind : std::uint8_t {
        kData,       // fileOffset..+length of the file lie at imgOffset
        kSparse,     // a hole: length zero bytes, nowhere on the source
        kResident,   // the data is held inside a file record at imgOffset
        kCompressed, // stored clusters of compressed data (no file offset: the file is decoded)
        kEncrypted,  // clusters of encrypted data saved inside its raw backup stream (no file
                     // offset)
    };
    Kind kind = Kind::kData;
    std::uint64_t fileOffset = 0;
    std::uint64_t imgOffset = 0; // from the start of the source device
    std::uint64_t length = 0;
    bool operator==(const ReportRun&) const = default;
};

enum class SaveOutcome : std::uint8_t {
    kSaved,     // written whole
    kDamaged,   // written whole, with sectors the source could not give as zeros
    kFailed,    // not kept (reason says why)
    kCancelled, // the save was cancelled while this file was written; its partial copy went
};

// What the report says about one file.
struct SavedFileRecord {
    std::u16string foundPath;    // volume name / folders / name as found ('/' between; hostile)
    std::string savedPath;       // relative to the destination (UTF-8); empty when nothing was kept
    std::int64_t foundSize = -1; // the found size; negative when unknown
    std::uint64_t writtenBytes = 0; // the saved file's size
    std::vector<ReportRun> runs;
    std::string sha256; // lower-case hex of the bytes written; empty when nothing was kept
    std::string md5;
    // The digests were taken by reading the file back after it was written (the bytes that
    // went through the writer were not the file's); false in every path the writer has now.
    bool hashedAfterWrite = false;
    std::uint64_t created = 0; // file times (100 ns ticks from 1601); 0 when not known
    std::uint64_t modified = 0;
    std::uint64_t accessed = 0;
    FindState state = FindState::kLive;
    // The verdict on the found data; "unchecked" until the files are judged.
    std::string condition = "unchecked";
    SaveOutcome outcome = SaveOutcome::kSaved;
    std::uint64_t unreadableSectors = 0;
    std::string reason; // why the file failed
};

// The runs of node's data on the source, cut to size bytes: extents in clusters of the volume at
// volumeStart with sectorsPerCluster sectors per cluster; resident data in its record's sector.
// framed: the saved file wraps the data in a stream of its own (an encrypted file's raw backup
// stream), so the stored clusters are listed without file offsets.
std::vector<ReportRun> RunsOnSource(const CFileNode& node, std::uint64_t volumeStart,
                                    std::uint32_t sectorsPerCluster, std::uint64_t size,
                                    bool framed = false);

// The path of node from its volume node down, names as found, joined by '/'.
std::u16string FoundPath(const CFileNode& node);

// Passes every byte on to the file it wraps, and through SHA-256 and MD5 once taken.
class CHashingSink : public IByteSink {
public:
    explicit CHashingSink(IByteSink& inner) : inner(inner) {}
    [[nodiscard]] bool Write(support::Bytes bytes) override;
    [[nodiscard]] std::uint64_t Bytes() const { return count; }
    // The digests as lower-case hex; the sink starts over afterwards.
    void Finish(std::string& sha256Hex, std::string& md5Hex);

private:
    IByteSink& inner;
    support::Sha256 sha;
    support::Md5 md5;
    std::uint64_t count = 0;
};

// The digests of the file name in folderFd, read back whole; false when it cannot be read or is
// no longer the file fileFd designates.
bool HashWrittenFile(int folderFd, const std::string& name, int fileFd, std::string& sha256Hex,
                     std::string& md5Hex, std::uint64_t& bytes);

// The digests of the file being written, set by the writer once its data is out.
struct FileDigests {
    bool taken = false;
    bool afterWrite = false;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string md5;
};

// Collects one record per file the writer tried. The writer calls it on its worker; one save
// runs at a time, so nothing here is shared between threads.
class CSaveRecorder {
public:
    // destination: the folder the save writes under; saved paths are kept relative to it.
    explicit CSaveRecorder(std::string destination);

    // The outcome of one file: result 0, 1 or 2 of the writer, context as the writer left it.
    void Note(const CFileNode& node, std::int32_t result, const CRecoverContext& context);
    // A file whose output name could not even be made.
    void NoteUnwritable(const CFileNode& node, const std::string& reason);

    [[nodiscard]] const std::vector<SavedFileRecord>& Records() const { return records; }
    // The records, handed to the caller (the recorder is empty afterwards).
    std::vector<SavedFileRecord> TakeRecords() { return std::move(records); }
    [[nodiscard]] const std::string& Destination() const { return destination; }

    // The verdict on a found file's data as the report names it; none: "unchecked". Set by the
    // job that runs the save, which knows how files are judged.
    std::function<std::string(const CFileNode& node)> conditionOf;

private:
    std::string destination;
    std::vector<SavedFileRecord> records;
};

// The report's head: who wrote it and what was read.
struct ReportHeader {
    std::string version;         // the program's version
    std::string commandLine;     // how it was started
    std::int64_t startTime = 0;  // seconds since 1970-01-01 UTC
    std::string imageFilename;   // the source: block device or image file
    std::uint64_t imageSize = 0; // bytes
};

enum class ReportFormat { kDfxml, kCsv };

// DFXML when the name does not end in ".csv" (any case), else CSV.
ReportFormat FormatForPath(std::string_view path);

// The report as text. Every string from a disk is made safe: characters XML cannot hold (and
// control characters) become U+FFFD, and the element then carries the exact name in hex.
std::string DfxmlText(const ReportHeader& header, const std::vector<SavedFileRecord>& records);
// One header row and one row per record (RFC 4180: CR LF, fields quoted where needed).
std::string CsvText(const ReportHeader& header, const std::vector<SavedFileRecord>& records);

// Text for XML character data and attribute values: &, <, >, " and ' escaped; tab, line feed and
// carriage return as character references; invalid UTF-8 and characters XML 1.0 cannot hold as
// U+FFFD. lossy is set when something was replaced.
std::string XmlEscape(std::string_view utf8, bool* lossy = nullptr);
// One CSV field: quoted when it holds a comma, a quote, CR or LF (quotes doubled), and a leading
// =, +, -, @ or tab (which spreadsheets run as formulas) guarded with a leading apostrophe.
std::string CsvField(std::string_view text);
// A file time as ISO 8601 UTC ("2024-01-12T00:00:00Z", fractions of a second when there are);
// empty for 0.
std::string IsoTime(std::uint64_t fileTime);

// Writes text to path through a temporary file in the same folder, then renames it into place:
// the path never holds half a report. Without replace an existing path is left alone and
// refused. False with the reason in error.
bool WriteFileAtomically(const std::string& path, std::string_view text, bool replace,
                         std::string& error);

} // namespace recover
