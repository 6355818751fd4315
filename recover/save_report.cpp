/*
 * Builds the per-file recovery report. CSaveRecorder turns each save result into a SavedFileRecord
 * holding the found path, times, outcome, digests and where the bytes lie on the source. DfxmlText
 * or CsvText renders the collected records, and FormatForPath picks between them from the report's
 * name. Disk text passes through XmlEscape or PlainText so the report stays well formed, with the
 * exact bytes kept in hex when anything was replaced. WriteFileAtomically writes the report to a
 * dot-named temporary file beside the target, syncs it, then renames it into place.
 */
#include "recover/save_report.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "recover/file_writer.h"
#include "support/dos_time.h"
#include "support/utf16.h"

namespace recover {

namespace {

// Source positions are counted in 512-byte sectors throughout, matching the sector size the DFXML
// header states.
constexpr std::uint64_t kSector = 512;
constexpr char32_t kReplacement = 0xFFFD;

// An oversized run length pins to UINT64_MAX instead of wrapping around to a small number.
std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The byte offset of sector `unit x perCluster + start` on the source; none when it overflows.
std::optional<std::uint64_t> ByteOfUnit(std::uint64_t volumeStart, std::uint64_t unit,
                                        std::uint64_t perCluster) {
    // The function checks that volumeStart + unit × perCluster fits before computing it, then
    // checks that × 512 fits too. For example, volumeStart 2048, unit 10 and 8 sectors per cluster
    // give sector 2128 and byte 1089536.
    if (perCluster != 0 && unit > (UINT64_MAX - volumeStart) / perCluster) return std::nullopt;
    const std::uint64_t sector = volumeStart + unit * perCluster;
    if (sector > UINT64_MAX / kSector) return std::nullopt;
    return sector * kSector;
}

void AppendRun(std::vector<ReportRun>& runs, const ReportRun& run) {
    if (!runs.empty()) {
        ReportRun& last = runs.back();
        // Runs of the same kind merge only when contiguous in the file and, except for sparse
        // runs, also contiguous on the source. For example, {data, 0, 4096, 4096} followed by
        // {data, 4096, 8192, 1000} becomes one run of 5096 bytes.
        const bool follows =
            last.kind == run.kind && last.fileOffset + last.length == run.fileOffset &&
            (run.kind == ReportRun::Kind::kSparse || last.imgOffset + last.length == run.imgOffset);
        // Resident, compressed and encrypted runs are never merged, even when they are adjacent.
        if (follows &&
            (run.kind == ReportRun::Kind::kData || run.kind == ReportRun::Kind::kSparse)) {
            last.length += run.length;
            return;
        }
    }
    runs.push_back(run);
}

bool XmlAllows(char32_t c) {
    // These are the characters XML 1.0 allows. Anything else, including the other controls and
    // U+FFFE and U+FFFF, is replaced by the callers.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one UTF-8 sequence at text[i]; none for an invalid, overlong or surrogate sequence
// (i then moves one byte on).
std::optional<char32_t> NextUtf8(std::string_view text, std::size_t& i) {
    // The caller must pass i < text.size().
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07u;
    } else {
        ++i;
        return std::nullopt;
    }
    // A lead byte too near the end to have all its continuation bytes is invalid.
    if (len > text.size() - i) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Overlong forms are rejected by a per-length minimum. For example, C0 80 decodes to 0, which
    // is below the two-byte minimum 0x80.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

// UTF-16 as UTF-8 with each lone surrogate as U+FFFD; lossy is set when one was replaced.
std::string Utf16Text(std::u16string_view text, bool& lossy) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // A high surrogate followed by a low surrogate combines into one code point. For example,
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            support::AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                                         (static_cast<char32_t>(text[i + 1]) - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            support::AppendUtf8(out, kReplacement);
            lossy = true;
        } else {
            support::AppendUtf8(out, c);
        }
    }
    return out;
}

std::string HexOfUtf16Le(std::u16string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Each unit becomes four hex digits, low byte first, so 'A' (0x0041) gives "4100".
    out.reserve(text.size() * 4);
    for (const char16_t c : text) {
        for (const unsigned byte :
             {static_cast<unsigned>(c & 0xFF), static_cast<unsigned>(c >> 8)}) {
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xF];
        }
    }
    return out;
}

std::string HexOfBytes(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Each byte of the UTF-8 text becomes two lowercase hex digits, in order.
    out.reserve(text.size() * 2);
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
    return out;
}

// Text for a report that a terminal, a spreadsheet or a parser takes as it is: control
// characters and what is not valid UTF-8 become U+FFFD (lossy is set then).
std::string PlainText(std::string_view utf8, bool& lossy) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const std::optional<char32_t> c = NextUtf8(utf8, i);
        // C0 controls, DEL, C1 controls (0x80-0x9F), U+FFFE, U+FFFF and invalid sequences are
        // replaced. Each bad byte of an invalid sequence gives its own U+FFFD, because NextUtf8
        // moves on by one byte.
        if (!c || *c < 0x20 || *c == 0x7F || (*c >= 0x80 && *c < 0xA0) || *c == 0xFFFE ||
            *c == 0xFFFF) {
            support::AppendUtf8(out, kReplacement);
            lossy = true;
        } else {
            support::AppendUtf8(out, *c);
        }
    }
    return out;
}

const char* StateText(FindState state) {
    switch (state) {
    case FindState::kLive:
        return "live";
    case FindState::kDeleted:
        return "deleted";
    case FindState::kLost:
        return "lost";
    case FindState::kCarved:
        return "carved";
    }
    return "live";
}

const char* OutcomeText(SaveOutcome outcome) {
    switch (outcome) {
    case SaveOutcome::kSaved:
        return "saved";
    case SaveOutcome::kDamaged:
        return "damaged";
    case SaveOutcome::kFailed:
        return "failed";
    case SaveOutcome::kCancelled:
        return "cancelled";
    }
    return "failed";
}

std::string Utc(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // A time gmtime_r cannot convert gives an empty string.
    if (::gmtime_r(&t, &tm) == nullptr) return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

} // namespace

// ---- Runs and paths ------------------------------------------------------------------------

std::vector<ReportRun> RunsOnSource(const CFileNode& node, std::uint64_t volumeStart,
                                    std::uint32_t sectorsPerCluster, std::uint64_t size,
                                    bool framed) {
    std::vector<ReportRun> runs;
    const IFileProperties* p = node.GetProperties();
    const IDataRunList* extents = p != nullptr ? p->GetDataRunList() : nullptr;
    // No properties, no run list or a zero size yields no runs.
    if (extents == nullptr || size == 0) return runs;
    if (extents->IsResident()) {
        // The single extent is the record's absolute sector; the data starts at the offset.
        if (extents->Count() == 0 || extents->Runs().front().start < 0) return runs;
        const auto sector = static_cast<std::uint64_t>(extents->Runs().front().start);
        // A negative resident offset is taken as 0, and the check below keeps sector × 512 +
        // offset within 64 bits.
        const auto offset = static_cast<std::uint64_t>(std::max(extents->GetResidentOffset(), 0));
        if (sector > (UINT64_MAX - offset) / kSector) return runs;
        runs.push_back({ReportRun::Kind::kResident, 0, sector * kSector + offset, size});
        return runs;
    }
    const std::uint16_t attributes = p->GetAttributes();
    // framed marks a file saved as its stored stream (Note passes lastSavedAsEfs). The stored kind
    // is compressed when the attribute says so, and encrypted otherwise.
    const bool encoded = (attributes & kAttrCompressed) != 0 || framed;
    const ReportRun::Kind stored = (attributes & kAttrCompressed) != 0
                                       ? ReportRun::Kind::kCompressed
                                       : ReportRun::Kind::kEncrypted;
    const std::uint64_t clusterBytes = SaturatingMul(sectorsPerCluster, kSector);
    std::uint64_t fileOffset = 0;
    for (const DataRun& run : extents->Runs()) {
        // For a plain file the loop stops once the file size is covered; an encoded file lists
        // every stored run whatever its size.
        if (fileOffset >= size && !encoded) break;
        const std::uint64_t bytes = SaturatingMul(run.length, clusterBytes);
        // A zero-length run, or zero sectors per cluster, adds nothing.
        if (bytes == 0) continue;
        if (encoded) {
            // Compressed units and an encrypted file's raw stream do not map file offsets to
            // the source byte for byte: the stored clusters are listed as they lie.
            if (run.start < 0) continue;
            const auto at =
                ByteOfUnit(volumeStart, static_cast<std::uint64_t>(run.start), sectorsPerCluster);
            if (!at) continue;
            // Stored runs carry no file offset; ByteRunsElement writes only img_offset and len for
            // them.
            runs.push_back({stored, 0, *at, bytes});
            continue;
        }
        // The last run is cut to the file size. With size 5000, 4096-byte clusters and two
        // one-cluster runs, the lengths are 4096 and 904.
        const std::uint64_t length = std::min(bytes, size - fileOffset);
        if (run.start < 0) {
            AppendRun(runs, {ReportRun::Kind::kSparse, fileOffset, 0, length});
        } else if (const auto at = ByteOfUnit(volumeStart, static_cast<std::uint64_t>(run.start),
                                              sectorsPerCluster)) {
            // A run whose byte offset overflows is dropped, but fileOffset still advances so the
            // later runs keep their file positions.
            AppendRun(runs, {ReportRun::Kind::kData, fileOffset, *at, length});
        }
        fileOffset = SaturatingAdd(fileOffset, length);
    }
    return runs;
}

std::u16string FoundPath(const CFileNode& node) {
    std::vector<std::u16string_view> names;
    // The walk goes up from node and stops after the first file-system node, so the path begins
    // with that node's name. A node without properties adds an empty component.
    for (const CFileNode* n = &node; n != nullptr; n = n->GetParent()) {
        names.push_back(n->GetProperties() != nullptr ? n->GetProperties()->NameView()
                                                      : std::u16string_view());
        if (n->IsFileSystemNode()) break;
    }
    std::u16string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty()) path += u'/';
        path += *it;
    }
    return path;
}

// ---- Digests -------------------------------------------------------------------------------

bool CHashingSink::Write(support::Bytes bytes) {
    // Bytes are hashed and counted only after the inner sink accepted them, so the digests
    // describe what was written.
    if (!inner.Write(bytes)) return false;
    sha.Update(bytes);
    md5.Update(bytes);
    count += bytes.size();
    return true;
}

void CHashingSink::Finish(std::string& sha256Hex, std::string& md5Hex) {
    sha256Hex = sha.FinalHex();
    md5Hex = md5.FinalHex();
    count = 0;
}

bool HashWrittenFile(int folderFd, const std::string& name, int fileFd, std::string& sha256Hex,
                     std::string& md5Hex, std::uint64_t& bytes) {
    // The file is reopened by name without following a link. It is hashed only if it has the same
    // device and inode as the descriptor written to, so a name that was replaced in the meantime
    // is never hashed in its place.
    const storage::platform::Fd fd(
        ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    struct stat written {};
    if (!fd.Valid() || ::fstat(fd.Get(), &opened) != 0 || ::fstat(fileFd, &written) != 0 ||
        opened.st_dev != written.st_dev || opened.st_ino != written.st_ino) {
        return false;
    }
    support::Sha256 sha;
    support::Md5 md5;
    // Reads are 64 KiB. EINTR retries; any other read error fails the hash.
    std::vector<std::uint8_t> buffer(1 << 16);
    bytes = 0;
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        const support::Bytes piece(buffer.data(), static_cast<std::size_t>(n));
        sha.Update(piece);
        md5.Update(piece);
        bytes += static_cast<std::uint64_t>(n);
    }
    sha256Hex = sha.FinalHex();
    md5Hex = md5.FinalHex();
    return true;
}

// ---- Recorder ------------------------------------------------------------------------------

CSaveRecorder::CSaveRecorder(std::string destination_) : destination(std::move(destination_)) {
    // Trailing slashes are dropped so that the prefix Note strips from output paths matches.
    while (destination.size() > 1 && destination.back() == '/')
        destination.pop_back();
}

namespace {

SavedFileRecord RecordOf(const CFileNode& node) {
    SavedFileRecord r;
    r.foundPath = FoundPath(node);
    r.state = StateOfFind(&node);
    if (const IFileProperties* p = node.GetProperties()) {
        r.foundSize = p->GetSize();
        const std::uint32_t valid = p->GetValidMask();
        // Each time is filled only when its valid bit is set; otherwise the record's time field is
        // left untouched.
        if ((valid & kValidCreationTime) != 0) r.created = p->GetCreationTime();
        if ((valid & kValidModificationTime) != 0) r.modified = p->GetModificationTime();
        if ((valid & kValidAccessTime) != 0) r.accessed = p->GetAccessTime();
    }
    return r;
}

void AddRuns(SavedFileRecord& r, const CFileNode& node, std::uint64_t size, bool framed = false) {
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    // Runs need the volume's first sector and a positive sectors-per-cluster; without them the
    // record lists no runs.
    if (!node.GetVolumeLocation(first, perCluster) || perCluster <= 0) return;
    r.runs = RunsOnSource(node, first, static_cast<std::uint32_t>(perCluster), size, framed);
}

} // namespace

void CSaveRecorder::Note(const CFileNode& node, std::int32_t result,
                         const CRecoverContext& context) {
    SavedFileRecord r = RecordOf(node);
    if (conditionOf) r.condition = conditionOf(node);
    // A negative found size means unknown. UINT64_MAX then lets RunsOnSource list every run
    // without clipping.
    const std::uint64_t unknownOrFound =
        r.foundSize < 0 ? UINT64_MAX : static_cast<std::uint64_t>(r.foundSize);
    if (result == kWriteDone) {
        // Any unreadable sector marks the written file damaged rather than saved.
        r.outcome = context.fileUnreadable > 0 ? SaveOutcome::kDamaged : SaveOutcome::kSaved;
        r.unreadableSectors = context.fileUnreadable;
        const std::string& path = context.lastOutputPath;
        const std::string prefix = destination == "/" ? "/" : destination + "/";
        // The saved path is made relative to the destination when the output lies under it.
        // Destination "/out" with path "/out/a/b.txt" gives "a/b.txt"; otherwise the full path
        // stays.
        r.savedPath =
            path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
        if (context.fileDigests.taken) {
            r.writtenBytes = context.fileDigests.bytes;
            r.sha256 = context.fileDigests.sha256;
            r.md5 = context.fileDigests.md5;
            r.hashedAfterWrite = context.fileDigests.afterWrite;
        }
        // A file saved as its stored EFS stream lists its stored runs with the found size as the
        // limit. A plain file is clipped to the bytes written.
        AddRuns(r, node, context.lastSavedAsEfs ? unknownOrFound : r.writtenBytes,
                context.lastSavedAsEfs);
    } else {
        r.outcome = result == kWriteCancelled ? SaveOutcome::kCancelled : SaveOutcome::kFailed;
        r.reason = result == kWriteCancelled
                       ? "the save was cancelled while it was written; its partial copy was removed"
                       : context.lastFailure;
        // A failed or cancelled save still lists runs up to the found size, so the report shows
        // where the data lies.
        AddRuns(r, node, unknownOrFound);
    }
    records.push_back(std::move(r));
}

void CSaveRecorder::NoteUnwritable(const CFileNode& node, const std::string& reason) {
    SavedFileRecord r = RecordOf(node);
    if (conditionOf) r.condition = conditionOf(node);
    r.outcome = SaveOutcome::kFailed;
    r.reason = reason;
    AddRuns(r, node, r.foundSize < 0 ? UINT64_MAX : static_cast<std::uint64_t>(r.foundSize));
    records.push_back(std::move(r));
}

// ---- Text ----------------------------------------------------------------------------------

ReportFormat FormatForPath(std::string_view path) {
    // Names shorter than four bytes get DFXML, and so does any name not ending in ".csv" in any
    // letter case. For example, "REPORT.CSV" selects CSV.
    if (path.size() < 4) return ReportFormat::kDfxml;
    std::string tail(path.substr(path.size() - 4));
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    return tail == ".csv" ? ReportFormat::kCsv : ReportFormat::kDfxml;
}

std::string XmlEscape(std::string_view utf8, bool* lossy) {
    std::string out;
    out.reserve(utf8.size() + 8);
    for (std::size_t i = 0; i < utf8.size();) {
        const std::optional<char32_t> c = NextUtf8(utf8, i);
        // Invalid UTF-8 and characters XML forbids become U+FFFD and set *lossy when a flag is
        // given.
        if (!c || !XmlAllows(*c)) {
            support::AppendUtf8(out, kReplacement);
            if (lossy != nullptr) *lossy = true;
            continue;
        }
        switch (*c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        // Tab, newline and CR are written as character references so that attribute values such as
        // reason keep them instead of having them normalized to spaces.
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            support::AppendUtf8(out, *c);
        }
    }
    return out;
}

std::string CsvField(std::string_view text) {
    std::string field(text);
    // A leading =, +, -, @ or tab gets a ' prefix so that a spreadsheet does not read the field as
    // a formula.
    if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' ||
                           field[0] == '@' || field[0] == '\t')) {
        field.insert(field.begin(), '\'');
    }
    // A field is quoted only when it holds a comma, quote, CR or LF, and inner quotes are doubled:
    // a"b becomes "a""b".
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (const char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string IsoTime(std::uint64_t fileTime) {
    // 0 means no time and gives an empty string, which TimeElement and the CSV columns rely on.
    if (fileTime == 0) return {};
    const support::CivilTime t = support::FileTimeToCivil(fileTime);
    char text[48];
    std::snprintf(text, sizeof text, "%04" PRId64 "-%02d-%02dT%02d:%02d:%02d", t.year, t.month,
                  t.day, t.hour, t.minute, t.second);
    std::string out = text;
    // fileTime % 10000000 gives the sub-second ticks at seven decimal places, with trailing zeros
    // dropped. For example, 1500000 ticks gives ".15".
    if (const std::uint64_t ticks = fileTime % 10000000; ticks != 0) {
        std::snprintf(text, sizeof text, ".%07" PRIu64, ticks);
        std::string fraction = text;
        // The loop ends because ticks != 0 guarantees a nonzero digit.
        while (fraction.back() == '0')
            fraction.pop_back();
        out += fraction;
    }
    return out + "Z";
}

namespace {

// An element holding disk text; when it had to be changed to fit XML, the exact text follows in
// hex as an attribute.
void DiskTextElement(std::string& out, const char* indent, const char* name,
                     const std::string& utf8, bool lossy, const char* hexAttribute,
                     const std::string& hex) {
    // XmlEscape can also set lossy, so the hex attribute appears whenever either the caller's
    // conversion or the escaping changed the text.
    const std::string text = XmlEscape(utf8, &lossy);
    out += indent;
    out += '<';
    out += name;
    if (lossy) {
        out += ' ';
        out += hexAttribute;
        out += "=\"" + hex + '"';
    }
    out += '>' + text + "</" + name + ">\n";
}

void TimeElement(std::string& out, const char* name, std::uint64_t fileTime) {
    if (fileTime == 0) return;
    out += std::string("    <") + name + '>' + IsoTime(fileTime) + "</" + name + ">\n";
}

void ByteRunsElement(std::string& out, const std::vector<ReportRun>& runs) {
    if (runs.empty()) return;
    out += "    <byte_runs>\n";
    // 192 bytes hold the longest line: any of the formats with its 20-digit numbers.
    char line[192];
    for (const ReportRun& run : runs) {
        // Data runs give the file and source offsets. Sparse runs give fill 0 and no source
        // offset. Resident runs sit at file offset 0. Stored runs give only where they lie on the
        // source.
        switch (run.kind) {
        case ReportRun::Kind::kData:
            std::snprintf(line, sizeof line,
                          "      <byte_run offset=\"%" PRIu64 "\" img_offset=\"%" PRIu64
                          "\" len=\"%" PRIu64 "\"/>\n",
                          run.fileOffset, run.imgOffset, run.length);
            break;
        case ReportRun::Kind::kSparse:
            std::snprintf(line, sizeof line,
                          "      <byte_run offset=\"%" PRIu64 "\" fill=\"0\" len=\"%" PRIu64
                          "\"/>\n",
                          run.fileOffset, run.length);
            break;
        case ReportRun::Kind::kResident:
            std::snprintf(line, sizeof line,
                          "      <byte_run offset=\"0\" img_offset=\"%" PRIu64 "\" len=\"%" PRIu64
                          "\" type=\"resident\"/>\n",
                          run.imgOffset, run.length);
            break;
        case ReportRun::Kind::kCompressed:
        case ReportRun::Kind::kEncrypted:
            std::snprintf(line, sizeof line,
                          "      <byte_run img_offset=\"%" PRIu64 "\" len=\"%" PRIu64
                          "\" halyard:stored=\"%s\"/>\n",
                          run.imgOffset, run.length,
                          run.kind == ReportRun::Kind::kCompressed ? "compressed" : "encrypted");
            break;
        }
        out += line;
    }
    out += "    </byte_runs>\n";
}

void FileObject(std::string& out, const SavedFileRecord& r) {
    out += "  <fileobject>\n";
    if (!r.savedPath.empty()) {
        DiskTextElement(out, "    ", "filename", r.savedPath, false, "halyard:utf8_hex",
                        HexOfBytes(r.savedPath));
    }
    // Saved and damaged records report the bytes written. The others report the found size, and
    // omit filesize when that size is unknown.
    const bool kept = r.outcome == SaveOutcome::kSaved || r.outcome == SaveOutcome::kDamaged;
    const std::uint64_t size = kept              ? r.writtenBytes
                               : r.foundSize < 0 ? 0
                                                 : static_cast<std::uint64_t>(r.foundSize);
    if (kept || r.foundSize >= 0) out += "    <filesize>" + std::to_string(size) + "</filesize>\n";
    TimeElement(out, "mtime", r.modified);
    TimeElement(out, "atime", r.accessed);
    TimeElement(out, "crtime", r.created);
    ByteRunsElement(out, r.runs);
    // Both digests are written together, keyed on sha256 being present.
    if (!r.sha256.empty()) {
        out += "    <hashdigest type=\"sha256\">" + r.sha256 + "</hashdigest>\n";
        out += "    <hashdigest type=\"md5\">" + r.md5 + "</hashdigest>\n";
    }
    bool lossy = false;
    // The hex of the UTF-16 path is added when a lone surrogate or a character XML forbids changed
    // the text.
    const std::string found = Utf16Text(r.foundPath, lossy);
    DiskTextElement(out, "    ", "halyard:found_path", found, lossy, "halyard:utf16le_hex",
                    HexOfUtf16Le(r.foundPath));
    // found_size appears only for kept outcomes, since filesize already holds the found size for
    // the others.
    if (r.foundSize >= 0 && kept)
        out += "    <halyard:found_size>" + std::to_string(r.foundSize) + "</halyard:found_size>\n";
    out += std::string("    <halyard:state>") + StateText(r.state) + "</halyard:state>\n";
    out += "    <halyard:condition>" + XmlEscape(r.condition) + "</halyard:condition>\n";
    out += "    <halyard:outcome";
    if (r.outcome == SaveOutcome::kDamaged)
        out += " unreadable_sectors=\"" + std::to_string(r.unreadableSectors) + '"';
    if (!r.reason.empty()) out += " reason=\"" + XmlEscape(r.reason) + '"';
    out += std::string(">") + OutcomeText(r.outcome) + "</halyard:outcome>\n";
    if (r.hashedAfterWrite)
        out += "    <halyard:hashed_after_write>1</halyard:hashed_after_write>\n";
    out += "  </fileobject>\n";
}

} // namespace

std::string DfxmlText(const ReportHeader& header, const std::vector<SavedFileRecord>& records) {
    std::string out;
    // The reservation is only a capacity estimate of about 640 bytes per record.
    out.reserve(1024 + records.size() * 640);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<dfxml xmlns=\"http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:halyard=\"urn:halyard:report:1\" "
           "version=\"1.0\">\n";
    out += "  <metadata>\n    <dc:type>Recovery report</dc:type>\n  </metadata>\n";
    out += "  <creator version=\"1.0\">\n    <program>halyard</program>\n";
    out += "    <version>" + XmlEscape(header.version) + "</version>\n";
    out += "    <execution_environment>\n";
    out += "      <command_line>" + XmlEscape(header.commandLine) + "</command_line>\n";
    out += "      <start_time>" + Utc(header.startTime) + "</start_time>\n";
    out += "    </execution_environment>\n  </creator>\n";
    out += "  <source>\n";
    out += "    <image_filename>" + XmlEscape(header.imageFilename) + "</image_filename>\n";
    out += "    <image_size>" + std::to_string(header.imageSize) + "</image_size>\n";
    out += "    <sectorsize>512</sectorsize>\n";
    out += "  </source>\n";
    for (const SavedFileRecord& r : records)
        FileObject(out, r);
    out += "</dfxml>\n";
    return out;
}

std::string CsvText(const ReportHeader& /*header*/, const std::vector<SavedFileRecord>& records) {
    // Rows end in CRLF and follow this column order.
    std::string out = "filename,found_path,filesize,found_size,state,condition,outcome,unreadable_"
                      "sectors,reason,sha256,md5,"
                      "mtime,atime,crtime,byte_runs,found_path_utf16le_hex\r\n";
    for (const SavedFileRecord& r : records) {
        bool lossy = false;
        const std::string saved = PlainText(r.savedPath, lossy);
        bool foundLossy = false;
        // The found path goes from UTF-16 to UTF-8 (lone surrogates replaced) and then to plain
        // text. Its hex column is filled when either step replaced something.
        const std::string found = PlainText(Utf16Text(r.foundPath, foundLossy), foundLossy);
        const bool kept = r.outcome == SaveOutcome::kSaved || r.outcome == SaveOutcome::kDamaged;
        std::string runs;
        for (const ReportRun& run : r.runs) {
            if (!runs.empty()) runs += ';';
            // Runs are written as offset+length joined by ';', with "hole" standing for a sparse
            // run's offset. For example: "1089536+4096;hole+8192".
            runs += run.kind == ReportRun::Kind::kSparse ? std::string("hole")
                                                         : std::to_string(run.imgOffset);
            runs += '+' + std::to_string(run.length);
        }
        bool reasonLossy = false;
        const std::string fields[] = {
            CsvField(saved),
            CsvField(found),
            kept ? std::to_string(r.writtenBytes) : std::string(),
            r.foundSize >= 0 ? std::to_string(r.foundSize) : std::string(),
            StateText(r.state),
            CsvField(r.condition),
            OutcomeText(r.outcome),
            std::to_string(r.unreadableSectors),
            CsvField(PlainText(r.reason, reasonLossy)),
            r.sha256,
            r.md5,
            IsoTime(r.modified),
            IsoTime(r.accessed),
            IsoTime(r.created),
            runs,
            foundLossy ? HexOfUtf16Le(r.foundPath) : std::string(),
        };
        bool first = true;
        for (const std::string& f : fields) {
            if (!first) out += ',';
            out += f;
            first = false;
        }
        out += "\r\n";
    }
    return out;
}

// ---- Writing -------------------------------------------------------------------------------

bool WriteFileAtomically(const std::string& path, std::string_view text, bool replace,
                         std::string& error) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        error = path + " names no file";
        return false;
    }
    // The temporary name is "." + at most 200 bytes of the name + ".XXXXXX", which is at most 208
    // bytes and so fits one 255-byte entry. It sits in the target's own folder so the final rename
    // stays on one file system.
    std::string temporary = (folder == "/" ? "" : folder) + "/." + name.substr(0, 200) + ".XXXXXX";
    // mkostemp replaces the XXXXXX and creates the file exclusively.
    storage::platform::Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.Valid()) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    // Every failure after the temporary exists removes it and reports the error against path.
    auto fail = [&](int e) {
        ::unlink(temporary.c_str());
        error = path + ": " + std::strerror(e);
        return false;
    };
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 is treated as a full disk (ENOSPC).
        if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file with mode 0600, so 0644 is set here. fsync puts the data on disk
    // before the name appears.
    if (::fchmod(fd.Get(), 0644) != 0 || ::fsync(fd.Get()) != 0) return fail(errno);
    // close's result is checked because a delayed write error can surface there.
    if (::close(fd.Release()) != 0) return fail(errno);
    if (replace) {
        if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
        return true;
    }
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting an existing report.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL or ENOSYS means the flag is not supported here; any other error is final.
    if (errno != EINVAL && errno != ENOSYS) return fail(errno);
    // A file system without the no-replace rename: a hard link takes the name only when free.
    if (::link(temporary.c_str(), path.c_str()) == 0) {
        ::unlink(temporary.c_str());
        return true;
    }
    // A link that fails because the name exists is refused. For other link errors, an existing
    // entry (even a dangling link, seen with lstat) is still refused.
    if (errno == EEXIST) return fail(EEXIST);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return fail(EEXIST);
    // Only when path is absent is a plain rename used as the last resort.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
    return true;
}

} // namespace recover
