/*
 * Builds, once per process, the table of carvable types the user chooses from. Each static row, in
 * six groups plus a view-only list, becomes a RawTypeEntry with a UTF-16 extension and a
 * description, taken either from the string table or from the row's literal. Lookups by code
 * (Find, Description, Extension) and by file name search only the six groups, in order, and return
 * the first match. The view-only list is reached only through ViewOnly.
 */
#include "raw/raw_type_table.h"

#include "support/string_table.h"
#include "support/utf16.h"

namespace {

struct Row {
    std::int32_t code;
    const char* extension;
    std::int32_t textId;       // 0: the literal below
    const char* description;  // used when textId is 0
};

// String-table ids of the six group names, in the same order as kGroups. GroupNameId and GroupName
// index this array.
constexpr std::int32_t kGroupNames[RawTypeTable::kGroupCount] = {176, 173, 174, 175, 177, 178};

// Group(i) returns these rows in the order written here, and the groups follow the display order
// the header lists.
const std::vector<Row> kGroups[RawTypeTable::kGroupCount] = {
    {   // Multimedia
        {kRaw3GP, "3GP", 110, nullptr}, {kRawASF, "ASF", 111, nullptr}, {kRawAU, "AU", 112, nullptr},
        {kRawAVI, "AVI", 113, nullptr}, {kRawMID, "MID", 114, nullptr}, {kRawMOV, "MOV", 115, nullptr},
        {kRawMP3, "MP3", 116, nullptr}, {kRawMP4, "MP4", 117, nullptr}, {kRawSWF, "SWF", 118, nullptr},
        {kRawWAV, "WAV", 119, nullptr},
        {kRawFLV, "FLV", 0, "Macromedia Flash Video file(.flv)"},
        {kRawOGG, "OGG", 0, "OGG audio(.ogg)"},
        {kRawOGV, "OGV", 0, "Ogg video file(.ogv)"},
        {kRawOGM, "OGM", 0, "Ogg video file(.ogm)"},
        {kRawMKV, "MKV", 0, "matroska file(.mkv)"},
        {kRawWEBM, "WEBM", 0, "webm file(.webm)"},
        {kRawEBML, "EBML", 0, "ebml file(.ebml)"},
        {kRawMLV, "MLV", 0, "Magic Lantern Video(.mlv)"},
        {kRawAMR, "AMR", 0, "Adaptive Multi-Rate(.amr)"},
        {kRawFLP, "FLP", 0, "Fruity Loop file(.flp)"},
        {kRawFLAC, "FLAC", 0, "FLAC audio(.flac)"},
    },
    {   // Graphics
        {kRawMAX, "MAX", 121, nullptr}, {kRawAI, "AI", 123, nullptr}, {kRawBMP, "BMP", 124, nullptr},
        {kRawCDR, "CDR", 125, nullptr}, {kRawCMX, "CMX", 127, nullptr}, {kRawDWG, "DWG", 130, nullptr},
        {kRawDXF, "DXF", 131, nullptr}, {kRawEMF, "EMF", 132, nullptr}, {kRawEPS, "EPS", 133, nullptr},
        {kRawFH11, "FH11", 134, nullptr}, {kRawGIF, "GIF", 135, nullptr}, {kRawICO, "ICO", 136, nullptr},
        {kRawJPG, "JPG", 137, nullptr}, {kRawPNG, "PNG", 138, nullptr}, {kRawPSD, "PSD", 139, nullptr},
        {kRawCRW, "CRW", 128, nullptr},
        {kRawCR2, "CR2", 0, "Cannon raw image(.cr2)"},
        {kRawARW, "ARW", 0, "Sony raw image(.arw)"},
        {kRawSR2, "SR2", 0, "Sony raw image(.sr2)"},
        {kRawDNG, "DNG", 0, "Cannon raw image(.dng)"},
        {kRawTIF, "TIF", 143, nullptr},
        {kRawDPX, "DPX", 0, "Cineon image file(.dpx)"},
        {kRawWEBP, "WEBP", 0, "WebP image(.webp)"},
        {kRawHEIC, "HEIC", 0, "HEIF image(.heic)"},
        {kRawAVIF, "AVIF", 0, "AVIF image(.avif)"},
        {kRawJXL, "JXL", 0, "JPEG XL image(.jxl)"},
        {kRawCR3, "CR3", 0, "Canon raw image(.cr3)"},
        {kRawNEF, "NEF", 0, "Nikon raw image(.nef)"},
        {kRawPEF, "PEF", 0, "Pentax raw image(.pef)"},
        {kRawORF, "ORF", 0, "Olympus raw image(.orf)"},
        {kRawRW2, "RW2", 0, "Panasonic raw image(.rw2)"},
        {kRawRAF, "RAF", 0, "Fujifilm raw image(.raf)"},
    },
    {   // Documents
        {kRawDOC, "DOC", 144, nullptr}, {kRawCHM, "CHM", 161, nullptr}, {kRawHTM, "HTM", 146, nullptr},
        {kRawMPP, "MPP", 148, nullptr}, {kRawONE, "ONE", 149, nullptr}, {kRawPDF, "PDF", 150, nullptr},
        {kRawPPT, "PPT", 151, nullptr}, {kRawPUB, "PUB", 152, nullptr}, {kRawRTF, "RTF", 153, nullptr},
        {kRawVSD, "VSD", 155, nullptr}, {kRawXLS, "XLS", 158, nullptr},
        {kRawDJV, "DJV", 0, "DjVu file(.djv)"},
        {kRawOLEDocument, "OLE", 0, "Compound document(.ole)"},
    },
    {   // Archives
        {kRawCAB, "CAB", 160, nullptr}, {kRawGZ, "GZ", 163, nullptr}, {kRawRAR, "RAR", 165, nullptr},
        {kRawTAR, "TAR", 166, nullptr}, {kRawZIP, "ZIP", 167, nullptr},
        {kRaw7Z, "7Z", 0, "7zip archive file(.7z)"},
    },
    {   // Email
        {kRawDBX, "DBX", 168, nullptr}, {kRawPST, "PST", 169, nullptr},
    },
    {   // Databases and Financials
        {kRawADP, "ADP", 170, nullptr}, {kRawMDB, "MDB", 171, nullptr},
        {kRawSQLite, "SQLITE", 0, "SQLite database(.sqlite)"},
    },
};

// Kept apart from kGroups, so Find, Description, Extension and FindByName never return these rows.
const std::vector<Row> kViewOnly = {
    {kRawXLSX, "XLSX", 0, "Microsoft Excel XML Documents(.xlsx)"},
    {kRawDOCX, "DOCX", 0, "Microsoft Word Document(.docx)"},
    {kRawWMV, "WMV", 0, "(.wmv)"},
};

RawTypeEntry MakeEntry(const Row& row) {
    RawTypeEntry e;
    e.code = row.code;
    e.extension = support::Utf8ToUtf16(row.extension);
    // A nonzero textId takes precedence, and the literal is read only when textId is 0. Rows that
    // carry an id can therefore leave the literal null.
    e.description = row.textId != 0 ? LoadTextW(row.textId) : support::Utf8ToUtf16(row.description);
    return e;
}

}  // namespace

RawTypeTable::RawTypeTable() {
    for (std::size_t g = 0; g < kGroupCount; ++g) {
        for (const Row& row : kGroups[g]) groups[g].push_back(MakeEntry(row));
    }
    for (const Row& row : kViewOnly) viewOnly.push_back(MakeEntry(row));
}

const RawTypeTable& RawTypeTable::Get() {
    // A function-local static, constructed on the first call. C++ runs that construction once,
    // even when several threads call Get at the same moment.
    static const RawTypeTable table;
    return table;
}

const std::vector<RawTypeEntry>& RawTypeTable::Group(std::size_t index) const {
    // An index of kGroupCount or more returns a shared empty list instead of failing, so callers
    // always receive a valid reference.
    static const std::vector<RawTypeEntry> empty;
    return index < kGroupCount ? groups[index] : empty;
}

std::int32_t RawTypeTable::GroupNameId(std::size_t index) const {
    return index < kGroupCount ? kGroupNames[index] : 0;
}

std::u16string RawTypeTable::GroupName(std::size_t index) const {
    return index < kGroupCount ? LoadTextW(kGroupNames[index]) : std::u16string();
}

// A linear search through the groups in order, returning the first match. Codes absent from the
// groups, such as kRawAnimatedCursor or the view-only kRawXLSX, give nullptr.
const RawTypeEntry* RawTypeTable::Find(std::int32_t code) const {
    for (const auto& group : groups) {
        for (const RawTypeEntry& e : group) {
            if (e.code == code) return &e;
        }
    }
    return nullptr;
}

// RawTreeBuilder names a type folder by its extension when this description comes back empty.
std::u16string RawTypeTable::Description(std::int32_t code) const {
    const RawTypeEntry* e = Find(code);
    return e ? e->description : std::u16string();
}

std::u16string RawTypeTable::Extension(std::int32_t code) const {
    const RawTypeEntry* e = Find(code);
    return e ? e->extension : std::u16string();
}

const RawTypeEntry* RawTypeTable::FindByName(std::u16string_view fileName) const {
    // Takes the text after the last dot, so "a.b.jpg" gives "jpg". A name with no dot, or ending
    // in a dot as in "file.", gives nullptr.
    const std::size_t dot = fileName.rfind(u'.');
    if (dot == std::u16string_view::npos || dot + 1 == fileName.size()) return nullptr;
    std::u16string extension;
    // Each character is passed through AsciiUpper so it can be compared with the table's
    // upper-case extensions.
    for (const char16_t c : fileName.substr(dot + 1)) extension.push_back(support::AsciiUpper(c));
    // Example: "Photo.jpeg" becomes "JPEG", is changed to "JPG", and matches the kRawJPG entry in
    // the Graphics group.
    if (extension == u"JPEG") extension = u"JPG";
    if (extension == u"HTML") extension = u"HTM";
    if (extension == u"TIFF") extension = u"TIF";
    // Only the six groups are searched, so "report.xlsx" gives nullptr even though XLSX is in the
    // view-only list.
    for (const auto& group : groups) {
        for (const RawTypeEntry& e : group) {
            if (e.extension == extension) return &e;
        }
    }
    return nullptr;
}
