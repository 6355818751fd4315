#include "raw/analyser_document.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <cstring>
#include <string>

#include "raw/raw_type_table.h"

using namespace raw;

namespace {

constexpr std::uint8_t kOleMagic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// {7B5C52E4-D88C-4DA7-AEB1-5378D02996D3} as stored.
constexpr std::uint8_t kOneGuid[] = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                     0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
// {7C01FD10-7BAA-11D0-9E0C-00A0C922E6EC} and {7C01FD11-...} as stored.
constexpr std::uint8_t kChmGuid1[] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                      0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
constexpr std::uint8_t kChmGuid2[] = {0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                      0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
constexpr std::string_view kMdbKey("\x00\x01\x00\x00Standard Jet DB\x00", 20);
constexpr std::string_view kDxfKey("  0\r\nSECTION\r\n  2\r\nHEADER\r\n", 27);
constexpr std::array<std::string_view, 9> kDwgKeys = {
    std::string_view("AC1018\0\0", 8), std::string_view("AC1015\0\0", 8),
    std::string_view("AC1014\0\0", 8), std::string_view("AC1013\0\0", 8),
    std::string_view("AC1009\0\0", 8), std::string_view("AC1012\0\0", 8),
    // 2010, 2013 and 2018 keep the 2004 layout.
    std::string_view("AC1024\0\0", 8), std::string_view("AC1027\0\0", 8),
    std::string_view("AC1032\0\0", 8)};
constexpr std::array<std::array<std::uint8_t, 16>, 3> kDbxKeys = {{
    {0xCF, 0xAD, 0x12, 0xFE, 0xC5, 0xFD, 0x74, 0x6F, 0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00,
     0xC0},
    {0xCF, 0xAD, 0x12, 0xFE, 0xC6, 0xFD, 0x74, 0x6F, 0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00,
     0xC0},
    {0xCF, 0xAD, 0x12, 0xFE, 0xC7, 0xFD, 0x74, 0x6F, 0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00,
     0xC0},
}};
constexpr std::array<std::uint8_t, 16> kDbxKey4 = {0xCF, 0xAD, 0x12, 0xFE, 0x30, 0x9D, 0xFE, 0x26,
                                                   0x8F, 0x1A, 0xD2, 0x11, 0xAA, 0xBF, 0x00, 0x60};
constexpr std::string_view kJmfKey("JMF6\x03\x00\x10\x00", 8);

std::string_view AsText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Up to `want` bytes (at most 512) at offset of the file: fewer only where the device ends,
// none when nothing can be read there. Valid until the next At.
std::span<const std::uint8_t> Peek(RawByteWindow& window, std::uint64_t offset, std::size_t want) {
    if (const std::uint8_t* p = window.At(offset, want)) return {p, want};
    std::size_t lo = 0, hi = want;
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (window.At(offset, mid) != nullptr) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    const std::uint8_t* p = lo != 0 ? window.At(offset, lo) : nullptr;
    return p != nullptr ? std::span<const std::uint8_t>(p, lo) : std::span<const std::uint8_t>();
}

// The `length` bytes at offset as a bounds-checked reader, empty (Ok() false) when they cannot
// be read. Valid until the next At.
support::LeReader Fields(RawByteWindow& window, std::uint64_t offset, std::size_t length) {
    const std::uint8_t* p = window.At(offset, length);
    return support::LeReader(p != nullptr ? support::Bytes(p, length) : support::Bytes());
}

bool Begins(std::span<const std::uint8_t> bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// The length of the line end (CR LF, LF or CR) at offset; 0 when there is none.
std::uint64_t LineEnd(RawByteWindow& window, std::uint64_t offset) {
    const std::span<const std::uint8_t> b = Peek(window, offset, 2);
    if (b.empty()) return 0;
    if (b[0] == '\r') return b.size() == 2 && b[1] == '\n' ? 2 : 1;
    return b[0] == '\n' ? 1 : 0;
}

std::int32_t Sized(CRawFileInfo& info, std::uint64_t size) {
    info.size = size;
    return 1;
}
std::int32_t Rejected(CRawFileInfo& info) {
    info.size = 0;
    return 0;
}

} // namespace

void FileOLEAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, AsText(kOleMagic));
}
std::int32_t FileOLEAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, AsText(kOleMagic)) ? Claim(info, kRawOLE) : 0;
}

namespace {
namespace ole {

constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::size_t kSectorShift = 30;
constexpr std::size_t kFirstDirectorySector = 48;
constexpr std::size_t kFirstDifatSector = 68;
constexpr std::size_t kDifat = 76;
constexpr std::size_t kDifatInHeader = 109;
constexpr std::size_t kEntryBytes = 128;
constexpr std::size_t kClassId = 80;
constexpr std::uint64_t kDirectoryUnreadMax = 10'485'760;
constexpr std::int32_t kUnnamed = kRawOLEDocument; // a compound document of no known program
constexpr std::int32_t kPerfectOffice = 63;
constexpr std::int32_t kPerfectOfficeSummary = 56;
constexpr std::int32_t kPerfectOfficeNoClass = 64;
constexpr std::int32_t kNativeContent = 52;

// Sector n of the compound file (the header is sector -1), read in whole device sectors.
bool ReadSector(IStorageDev* device, std::uint64_t start, std::uint64_t n,
                std::vector<std::uint8_t>& sector) {
    const std::uint64_t perSector = sector.size() / kSectorSize;
    const std::uint64_t total = device->GetSectorCount();
    if (start >= total) return false;
    const std::uint64_t first = (n + 1) * perSector; // n < 2^32: no overflow
    if (first > total - start || perSector > total - start - first) return false;
    return device->ReadSectors(sector.data(), start + first, perSector);
}

std::uint32_t Entry(const std::vector<std::uint8_t>& sector, std::size_t i) {
    return support::LeReader(sector).U32(i * 4);
}

// The name of directory entry i of the first directory sector (UTF-16, up to its terminator).
std::u16string EntryName(const std::vector<std::uint8_t>& directory, std::size_t i) {
    std::u16string name;
    support::LeReader r(directory);
    for (std::size_t c = 0; c < 32; ++c) {
        const std::uint16_t ch = r.U16(i * kEntryBytes + c * 2);
        if (ch == 0) break;
        name.push_back(static_cast<char16_t>(ch));
    }
    return name;
}

// The type the names of the first four directory entries (entry 0 is the root) and the
// root's class identifier tell, each later rule overriding an earlier one.
std::int32_t TypeByNames(const std::vector<std::uint8_t>& directory) {
    std::array<std::u16string, 4> e;
    for (std::size_t i = 0; i < e.size(); ++i)
        e[i] = EntryName(directory, i);
    std::int32_t type = kUnnamed;
    if (e[0] == u"WordDocument" || e[1] == u"WordDocument" || e[2] == u"WordDocument" ||
        e[3] == u"WordDocument")
        type = kRawDOC;
    if (e[1] == u"Workbook" || e[1] == u"Book" || e[2] == u"Workbook" || e[2] == u"Book")
        type = kRawXLS;
    if (e[1] == u"PowerPoint Document" || e[2] == u"PowerPoint Document" ||
        e[3] == u"PowerPoint Document")
        type = kRawPPT;
    if (e[1].starts_with(u"Pictures") || e[1] == u"PP40") type = kRawPPT;
    if (e[1] == u"Scene") type = kRawMAX;
    if (e[1] == u"VisioDocument") type = kRawVSD;
    if (e[1] == u"PerfectOffice_MAIN" && e[2] == u"PerfectOffice_OBJECTS") {
        type = kPerfectOffice;
        const std::uint8_t* classId = directory.data() + kClassId;
        if (e[3] == u"\u0005SummaryInformation") {
            type = kPerfectOfficeSummary;
        } else if (std::all_of(classId, classId + 16, [](std::uint8_t b) { return b == 0; })) {
            type = kPerfectOfficeNoClass;
        }
    }
    if (e[1] == u"Objects" && e[2] == u"Quill" && e[3] == u"Escher") type = kRawPUB;
    if (e[1] == u"NativeContent_MAIN") type = kNativeContent;
    if (e[1] == u"\u0001CompObj" && e[2] == u"   19" && e[3] == u"   29") type = kRawMPP;
    if (e[1] == u"PropData" && e[2] == u"Forms" && e[3] == u"Reports") type = kRawADP;
    return type;
}

// Project files of any version: "\u0001CompObj", then "   1" and "   2" followed by the same
// version number ("   19" and "   29" for Project 2003, "   112" and "   212" for 2007).
bool IsProjectOfAnyVersion(const std::vector<std::uint8_t>& directory) {
    const std::u16string a = EntryName(directory, 2);
    const std::u16string b = EntryName(directory, 3);
    return EntryName(directory, 1) == u"\u0001CompObj" && a.size() > 4 && a.starts_with(u"   1") &&
           b == u"   2" + a.substr(4);
}

// When the first four entries name no program (LibreOffice, for one, writes "\u0001CompObj"
// and others before the document's own stream): the names along the directory chain, up to
// 8 sectors, for the stream that makes a Word, Excel, PowerPoint or 3ds Max file what it is.
std::int32_t TypeByAnyName(IStorageDev* device, std::uint64_t start, support::LeReader& header,
                           std::vector<std::uint8_t>& sector) {
    constexpr int kMaxDirectorySectors = 8;
    const std::size_t entries = sector.size() / 4;
    std::vector<std::uint8_t> fat(sector.size());
    std::uint32_t s = header.U32(kFirstDirectorySector);
    for (int visited = 0; visited < kMaxDirectorySectors; ++visited) {
        if (!ReadSector(device, start, s, sector)) break;
        for (std::size_t i = 0; i < sector.size() / kEntryBytes; ++i) {
            const std::u16string name = EntryName(sector, i);
            if (name == u"WordDocument") return kRawDOC;
            if (name == u"Workbook" || name == u"Book") return kRawXLS;
            if (name == u"PowerPoint Document") return kRawPPT;
            if (name == u"Scene") return kRawMAX;
        }
        // The next directory sector, from the FAT sector that holds this one's entry.
        const std::uint64_t k = s / entries;
        if (k >= kDifatInHeader) break;
        const std::uint32_t fatSector = header.U32(kDifat + static_cast<std::size_t>(k) * 4);
        if (fatSector == kFree || !ReadSector(device, start, fatSector, fat)) break;
        const std::uint32_t next = Entry(fat, s % entries);
        if (next >= 0xFFFFFFFA || next == s) break;
        s = next;
    }
    return kUnnamed;
}

} // namespace ole
} // namespace

// Compound documents: the size from the allocation tables (the highest sector the last FAT
// sector marks used), the program from the names of the first directory entries. Sectors of
// 512 or 4,096 bytes, as the header's sector shift states.
std::int32_t FileOLEAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    std::vector<std::uint8_t> header(kSectorSize);
    if (device == nullptr || !device->ReadSectors(header.data(), info.start, 1))
        return Rejected(info);
    support::LeReader h(header);
    const std::uint16_t shift = h.U16(ole::kSectorShift);
    if (shift != 9 && shift != 12) return Rejected(info);
    const std::size_t sectorBytes = std::size_t{1} << shift;
    const std::size_t entries = sectorBytes / 4;
    // More FAT sectors than can describe 2^32 sectors is not a compound file.
    const std::uint64_t maxFatSectors = (std::uint64_t{1} << 32) / entries;

    std::uint64_t fatSectors = 0;
    std::uint64_t lastFat = ole::kFree;
    for (std::size_t i = 0; i < ole::kDifatInHeader; ++i) {
        const std::uint32_t n = h.U32(ole::kDifat + i * 4);
        if (n == ole::kFree) continue;
        ++fatSectors;
        lastFat = n;
    }
    std::vector<std::uint8_t> sector(sectorBytes);
    // The DIFAT chain: its sector numbers only ever grow, and it can hold no more FAT sectors
    // than the file can have.
    for (std::uint32_t s = h.U32(ole::kFirstDifatSector);
         s != ole::kEndOfChain && s != ole::kFree;) {
        if (!context.window.Charge(sectorBytes)) return Rejected(info);
        if (!ole::ReadSector(device, info.start, s, sector)) return Rejected(info);
        for (std::size_t i = 0; i + 1 < entries; ++i) {
            const std::uint32_t n = ole::Entry(sector, i);
            if (n == ole::kFree) continue;
            ++fatSectors;
            lastFat = n;
        }
        if (fatSectors > maxFatSectors) return Rejected(info);
        const std::uint32_t next = ole::Entry(sector, entries - 1);
        if (next == ole::kFree || next <= s) break;
        s = next;
    }
    if (lastFat == ole::kFree) return Rejected(info);
    if (!ole::ReadSector(device, info.start, lastFat, sector)) return Rejected(info);
    std::uint64_t used = 0;
    for (std::size_t i = entries; i > 0; --i) {
        if (ole::Entry(sector, i - 1) != ole::kFree) {
            used = i;
            break;
        }
    }
    const std::uint64_t allocated = (fatSectors - 1) * entries + used;
    std::uint64_t size = allocated * sectorBytes + sectorBytes;

    if (!ole::ReadSector(device, info.start, h.U32(ole::kFirstDirectorySector), sector)) {
        if (size >= (std::uint64_t{1} << 32) || size > ole::kDirectoryUnreadMax)
            return Rejected(info);
        info.type = ole::kUnnamed;
        return Sized(info, size);
    }
    info.type = ole::TypeByNames(sector);
    if (info.type == ole::kUnnamed && ole::IsProjectOfAnyVersion(sector)) info.type = kRawMPP;
    if (info.type == ole::kUnnamed) info.type = ole::TypeByAnyName(device, info.start, h, sector);
    return Sized(info, size);
}

// Word before the compound format: the text end and the header, in whole sectors.
void FileLowDocAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0xDB, 0xA5, 0x2D, 0x00});
    AddKey(e, {0x94, 0xA6, 0x2E, 0x00});
}
std::int32_t FileLowDocAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                            const CRAWSearchController*) {
    if (!Has(s, 0, {0xDB, 0xA5, 0x2D, 0x00}) && !Has(s, 0, {0x94, 0xA6, 0x2E, 0x00})) return 0;
    const std::uint64_t end = std::uint64_t{Le32(s, 292)} + Le16(s, 296);
    return Claim(info, kRawDOC, (end + kSectorSize - 1) / kSectorSize * kSectorSize);
}

void FileONEAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, AsText(kOneGuid));
}
// OneNote: the length the header expects the file to have (OneNote 2010 and later write it at
// 196), else 1 MiB.
std::int32_t FileONEAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    constexpr std::uint64_t kFallback = 1'048'576;
    constexpr std::uint64_t kHeaderBytes = 1024;
    if (!Has(s, 0, AsText(kOneGuid))) return 0;
    const std::uint64_t expected = support::LeReader(s).U64(196);
    const bool stated = expected >= kHeaderBytes && expected <= (std::uint64_t{1} << 32);
    return Claim(info, kRawONE, stated ? expected : kFallback);
}

void FilePDFAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "%PDF-");
}
std::int32_t FilePDFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "%PDF-") ? Claim(info, kRawPDF) : 0;
}
namespace {

// Whether an incremental update (or the rest of a linearised file) begins after the "%%EOF"
// whose end is at: within 64 bytes of white space, an object header ("12 0 obj") or a
// cross-reference table ("xref"). Text in the slack after a file's end is neither.
bool UpdateFollows(RawByteWindow& window, std::uint64_t at) {
    constexpr std::size_t kLookahead = 64;
    const std::span<const std::uint8_t> b = Peek(window, at, kLookahead + 24);
    std::size_t i = 0;
    const auto space = [&](std::size_t k) {
        return k < b.size() && (b[k] == ' ' || b[k] == '\r' || b[k] == '\n' || b[k] == '\t' || b[k] == '\f');
    };
    const auto digits = [&](std::size_t& k) {
        const std::size_t from = k;
        while (k < b.size() && k - from < 10 && b[k] >= '0' && b[k] <= '9') ++k;
        return k > from;
    };
    while (i < kLookahead && space(i)) ++i;
    if (i >= kLookahead) return false;
    if (Begins(b.subspan(std::min(i, b.size())), "xref")) return true;
    // number, white space, number, white space, "obj"
    if (!digits(i) || !space(i)) return false;
    while (space(i)) ++i;
    if (!digits(i) || !space(i)) return false;
    while (space(i)) ++i;
    if (!Begins(b.subspan(std::min(i, b.size())), "obj")) return false;
    // "obj" as a word: a letter after it makes it some other text.
    const std::size_t next = i + 3;
    return next >= b.size() || !std::isalpha(b[next]);
}

} // namespace

// PDF: up to the last "%%EOF" that no incremental update follows, or up to the next "%PDF-".
// A "%!PS-Adobe" met on the way makes the file PostScript (Illustrator).
std::int32_t FilePDFAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    RawByteWindow window(device, info.start, context.window);
    std::uint64_t p = 4;
    while (p <= context.defaultCarvedSize) {
        // Only a '%' can begin a marker: skip to the next one in this stretch.
        const std::span<const std::uint8_t> stretch = Peek(window, p, kSectorSize);
        if (stretch.empty()) return Rejected(info);
        const void* percent = std::memchr(stretch.data(), '%', stretch.size());
        if (percent == nullptr) {
            p += stretch.size();
            continue;
        }
        p += static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(percent) - stretch.data());
        const std::span<const std::uint8_t> b = Peek(window, p, 10);
        if (b.empty()) return Rejected(info);
        if (Begins(b, "%!PS-Adobe")) info.type = kRawAI;
        if (Begins(b, "%%EOF")) {
            const std::uint64_t eof = p;
            // The marker and its line end (CR LF taken whole), one byte more for PostScript.
            p += 6;
            if (b.size() >= 7 && b[5] == '\r' && b[6] == '\n' && info.type != kRawAI) ++p;
            if (info.type == kRawAI) ++p;
            if (!UpdateFollows(window, eof + 5)) break;
            continue;
        }
        if (Begins(b, "%PDF-")) break;
        ++p;
    }
    return Sized(info, p);
}

void FileRTFAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "{\\rtf");
}
std::int32_t FileRTFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "{\\rtf") ? Claim(info, kRawRTF) : 0;
}
// RTF: braces balanced from the opening one, an escaped brace or backslash ("\{", "\}", "\\")
// counting for nothing; the file ends after the closing brace and the line end that follows
// it, at a zero byte, at the device's end or past the default size.
std::int32_t FileRTFAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    RawByteWindow window(device, info.start, context.window);
    std::uint64_t depth = 1;
    bool escaped = false;
    std::uint64_t p = 6;
    const std::uint64_t limit = context.defaultCarvedSize;
    while (p <= limit) {
        // Up to the first offset past the limit, where the scan ends.
        const std::span<const std::uint8_t> stretch =
            Peek(window, p,
                 static_cast<std::size_t>(std::min<std::uint64_t>(kSectorSize, limit + 1 - p)));
        if (stretch.empty()) break;
        for (const std::uint8_t c : stretch) {
            if (c == 0) return Sized(info, p);
            ++p;
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                return Sized(info, p + LineEnd(window, p));
            }
        }
    }
    return Sized(info, p);
}

// HTML: a doctype or an <HTML> tag at 0, or a "<!" start with the tag in the first sector;
// the file ends after "</HTML>" in either letter case (pages are written in both) and the
// line end after it, at most 1 MiB.
// HTML: a page that begins with its doctype, its html tag (with or without attributes such as
// xmlns or lang), a comment, or an XML declaration (pages saved by word processors and
// browsers), and shows an html tag in its first sector; a UTF-8 byte order mark may come first.
void FileHTMAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "<HTML");
    AddKey(e, "<html");
    AddKey(e, "<!");
    AddKey(e, "<?xml");
    AddKey(e, "\xEF\xBB\xBF<");
}
namespace {

// An html start tag at off: "<html" then ">" or white space.
bool HtmlTagAt(SectorBytes s, std::size_t off) {
    if (!HasNoCase(s, off, "<HTML") || off + 5 >= s.size()) return false;
    const std::uint8_t next = s[off + 5];
    return next == '>' || next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

} // namespace
std::int32_t FileHTMAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    const std::size_t begin = Has(s, 0, "\xEF\xBB\xBF") ? 3 : 0;
    if (HasNoCase(s, begin, "<!DOCTYPE HTML") || HtmlTagAt(s, begin)) return Claim(info, kRawHTM);
    if (!Has(s, begin, "<!") && !Has(s, begin, "<?xml")) return 0;
    for (std::size_t off = begin; off + 6 <= s.size(); ++off) {
        if (HtmlTagAt(s, off)) return Claim(info, kRawHTM);
    }
    return 0;
}
std::int32_t FileHTMAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    static constexpr std::uint8_t kEnd[] = {'<', '/', 'H', 'T', 'M', 'L', '>'};
    constexpr std::uint64_t kLimit = 1'048'576;
    RawByteWindow window(device, info.start, context.window);
    std::uint64_t size = 0;
    if (!FindEndMarker(window, kEnd, kLimit, size, true)) return 0;
    // The end tag's line end belongs to the page.
    const std::span<const std::uint8_t> tag = Peek(window, size - sizeof kEnd, sizeof kEnd);
    const bool atTag =
        tag.size() == sizeof kEnd &&
        std::equal(tag.begin(), tag.end(), std::begin(kEnd), [](std::uint8_t a, std::uint8_t b) {
            return (a >= 'a' && a <= 'z' ? a - 32 : a) == b;
        });
    if (atTag) size += LineEnd(window, size);
    return Sized(info, size);
}

void FileUnicodeHTMAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0xFF, 0xFE, 0x3C, 0x00});
}
std::int32_t FileUnicodeHTMAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                                const CRAWSearchController*) {
    return Has(s, 0, {0xFF, 0xFE, 0x3C, 0x00}) ? Claim(info, kRawHTM) : 0;
}

namespace {
namespace uhtml {

// True when the UTF-16LE text at b equals the ASCII text, letters compared without case.
bool SameNoCase(std::span<const std::uint8_t> b, std::string_view text) {
    if (b.size() < text.size() * 2) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        std::uint8_t lo = b[2 * i];
        if (lo >= 'a' && lo <= 'z') lo = static_cast<std::uint8_t>(lo - 32);
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
        if (b[2 * i + 1] != 0 || lo != c) return false;
    }
    return true;
}

// The bytes of the UTF-16 line end at offset: 4 for CR LF, 2 for LF or CR, else 0.
std::uint64_t LineEnd(RawByteWindow& window, std::uint64_t offset) {
    const std::span<const std::uint8_t> b = Peek(window, offset, 4);
    if (b.size() < 2 || b[1] != 0) return 0;
    if (b[0] == '\r') return b.size() == 4 && b[2] == '\n' && b[3] == 0 ? 4 : 2;
    return b[0] == '\n' ? 2 : 0;
}

} // namespace uhtml
} // namespace

// UTF-16 HTML: an "<HTML>" tag in the first sector, then 16-bit characters up to "</HTML>"
// and its line end, at most 1 MiB.
std::int32_t FileUnicodeHTMAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                                   RawScanContext& context) {
    constexpr std::uint64_t kLimit = 1'048'576;
    RawByteWindow window(device, info.start, context.window);
    const std::span<const std::uint8_t> head = Peek(window, 0, kSectorSize);
    if (head.size() < kSectorSize) return Rejected(info);
    const bool start =
        uhtml::SameNoCase(head.subspan(2), "<HTML>") || (head[4] == '!' && head[5] == 0);
    bool tag = false;
    for (std::size_t off = 2; off <= 498 && !tag; off += 2)
        tag = uhtml::SameNoCase(head.subspan(off), "<HTML>");
    if (!start || !tag) return Rejected(info);
    for (std::uint64_t p = 14; p < kLimit; p += 2) {
        const std::span<const std::uint8_t> b = Peek(window, p, 14);
        if (b.size() < 2) return Rejected(info);
        // The end tag and the line end after it (the rule's one character more, taken only
        // when it is one: CR LF, LF or CR).
        if (uhtml::SameNoCase(b, "</HTML>"))
            return Sized(info, p + 14 + uhtml::LineEnd(window, p + 14));
        const std::uint16_t c = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
        if (c == 0xFFFF || c == 0xFEFF || c == 0) return Sized(info, p);
    }
    return Sized(info, kLimit);
}

// CHM: the fixed header, then its header section, which states the file's size.
void FileCHMAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "ITSF");
}
std::int32_t FileCHMAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (!Has(s, 0, "ITSF") || Le32(s, 8) != 96) return 0;
    if (!Has(s, 24, AsText(kChmGuid1)) || !Has(s, 40, AsText(kChmGuid2))) return 0;
    constexpr std::size_t kSection = 96;
    if (Le32(s, kSection) != 0x1FE || Le32(s, kSection + 4) != 0 || Le32(s, kSection + 16) != 0 ||
        Le32(s, kSection + 20) != 0) {
        return 0;
    }
    return Claim(info, kRawCHM, Le64(s, kSection + 8));
}

void FileMDBAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, kMdbKey);
}
std::int32_t FileMDBAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, kMdbKey) ? Claim(info, kRawMDB) : 0;
}
// Access: pages from the second on, while a page's first byte is a page type (0 to 5), at
// most 100 MiB. Pages are 2,048 bytes in Jet 3 files (version byte 0 at 0x14) and 4,096 bytes
// from Jet 4 (Access 2000) on, whose pages a 2,048-byte step would cut in half.
std::int32_t FileMDBAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    constexpr std::uint64_t kMax = 104'857'599;
    constexpr std::uint64_t kJetVersion = 0x14;
    RawByteWindow window(device, info.start, context.window);
    const std::uint8_t* version = window.At(kJetVersion, 1);
    if (version == nullptr) return Rejected(info);
    const std::uint64_t page = *version == 0 ? 2048 : 4096;
    std::uint64_t p = page;
    for (; p <= kMax && p <= context.defaultCarvedSize; p += page) {
        const std::uint8_t* first = window.At(p, 1);
        if (first == nullptr || *first > 5) break;
    }
    return Sized(info, p);
}

// Outlook: the size field of the ANSI (14) or Unicode (23) header, else 1 MiB.
void FilePSTAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "!BDN");
}
std::int32_t FilePSTAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (!Has(s, 0, "!BDN")) return 0;
    const std::uint16_t version = Le16(s, 10);
    const std::uint64_t size = version == 14   ? Le32(s, 168)
                               : version == 23 ? Le32(s, 184)
                                               : 1'048'576;
    return Claim(info, kRawPST, size);
}

void FileDBXAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    for (const auto& key : kDbxKeys)
        AddKey(e, AsText(key));
    AddKey(e, AsText(kDbxKey4));
    AddKey(e, kJmfKey);
}
std::int32_t FileDBXAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    bool match = Has(s, 0, AsText(kDbxKey4)) || Has(s, 0, kJmfKey);
    for (const auto& key : kDbxKeys)
        match = match || Has(s, 0, AsText(key));
    return match ? Claim(info, kRawDBX, Le32(s, 124)) : 0;
}

void FileDWGAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    for (std::string_view key : kDwgKeys)
        AddKey(e, key);
}
std::int32_t FileDWGAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    for (std::string_view key : kDwgKeys) {
        if (Has(s, 0, key)) return Claim(info, kRawDWG);
    }
    return 0;
}

namespace {
namespace dwg {

constexpr std::uint8_t kSentinel2004[] = {0x68, 0x40, 0xF8, 0xF7, 0x92, 0x2A, 0xB5, 0xEF,
                                          0x18, 0xDD, 0x0B, 0xF1, 0xF1, 0xBB, 0xE9, 0xEB};
constexpr std::uint8_t kHeaderSentinel[] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                            0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
constexpr std::uint64_t kSearchMax = 524'287'999;
constexpr std::uint32_t kMaxLocators = 100;
constexpr std::uint64_t kLocators = 25;
constexpr std::uint64_t kLocatorBytes = 9;

bool SameBytes(const std::uint8_t* p, const std::uint8_t (&bytes)[16]) {
    return p != nullptr && std::memcmp(p, bytes, sizeof bytes) == 0;
}

// 2004 format: the sentinel at 128 again, where the file's last section ends 108 bytes on.
std::int32_t Size2004(RawByteWindow& window, CRawFileInfo& info, std::uint64_t limit) {
    if (!SameBytes(window.At(128, 16), kSentinel2004)) return Rejected(info);
    std::uint64_t p = 144;
    for (; p <= kSearchMax && p <= limit; ++p) {
        const std::uint8_t* b = window.At(p, 16);
        if (b == nullptr) return p > 512 ? Sized(info, p) : Rejected(info);
        if (SameBytes(b, kSentinel2004)) return Sized(info, p + 108);
    }
    return Sized(info, p);
}

// R13 to 2000: the section locator that lies furthest in the file ends it.
std::int32_t SizeByLocators(RawByteWindow& window, CRawFileInfo& info) {
    support::LeReader head = Fields(window, 0, kLocators);
    const std::uint32_t headerAt = head.U32(13);
    const std::uint32_t count = head.U32(21);
    if (!head.Ok() || headerAt == 0 || count == 0 || count > kMaxLocators) return Rejected(info);
    if (!SameBytes(window.At(headerAt, 16), kHeaderSentinel)) return Rejected(info);
    std::uint32_t address = 0, length = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        support::LeReader r = Fields(window, kLocators + i * kLocatorBytes, kLocatorBytes);
        if (!r.Ok()) return Rejected(info);
        if (i == 0 || r.U32(1) > address) {
            address = r.U32(1);
            length = r.U32(5);
        }
    }
    if (address == 0 || length == 0) return Rejected(info);
    return Sized(info, std::uint64_t{address} + length);
}

} // namespace dwg
} // namespace

std::int32_t FileDWGAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    RawByteWindow window(device, info.start, context.window);
    const std::uint8_t* version = window.At(0, 8);
    if (version == nullptr) return Rejected(info);
    const std::string_view v(reinterpret_cast<const char*>(version), 8);
    if (v == kDwgKeys[0] || v == kDwgKeys[6] || v == kDwgKeys[7] || v == kDwgKeys[8])
        return dwg::Size2004(window, info, context.defaultCarvedSize);
    if (v == kDwgKeys[1] || v == kDwgKeys[2] || v == kDwgKeys[3] || v == kDwgKeys[5])
        return dwg::SizeByLocators(window, info);
    return Rejected(info);
}

// AutoCAD exchange files: up to "EOF" CR LF, at most the default size.
void FileDXFAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, kDxfKey);
}
std::int32_t FileDXFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, kDxfKey) ? Claim(info, kRawDXF) : 0;
}
std::int32_t FileDXFAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    static constexpr std::uint8_t kEnd[] = {'E', 'O', 'F', 0x0D, 0x0A};
    RawByteWindow window(device, info.start, context.window);
    return FindEndMarker(window, kEnd, context.defaultCarvedSize, info.size) ? 1 : 0;
}

// SQLite: the page size and the page count of the header. The count is trusted only when the
// header says it was written by a version that keeps it (the version-valid-for number equals
// the change counter); the reserved fractions are fixed at 64, 32 and 32.
void FileSQLiteAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, std::string_view("SQLite format 3\0", 16));
}
std::int32_t FileSQLiteAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                            const CRAWSearchController*) {
    if (!Has(s, 0, std::string_view("SQLite format 3\0", 16))) return 0;
    const std::uint32_t stated = Be16(s, 16);
    const std::uint64_t pageSize = stated == 1 ? 65'536 : stated;
    if (pageSize < 512 || pageSize > 65'536 || (pageSize & (pageSize - 1)) != 0) return 0;
    if (s[21] != 64 || s[22] != 32 || s[23] != 32) return 0;
    const std::uint64_t pages = Be32(s, 28);
    if (pages == 0 || Be32(s, 92) != Be32(s, 24)) return 0;
    return Claim(info, kRawSQLite, pages * pageSize);
}
