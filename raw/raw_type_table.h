// The carvable file types: their codes, and the table the user chooses from (six groups with a
// description and an extension per type, plus a seventh list for the type view only).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Type codes reported by the carving analysers. Codes without a table entry (the animated
// cursor, Corel archive and symbol library, cursor, compound and RIFF containers, and the
// compound documents of other programs) can be reported but are never shown.
enum RawFileType : std::int32_t {
    kRawNone = 0,
    kRaw3GP = 1,
    kRawADP = 2,
    kRawAnimatedCursor = 3,
    kRawAI = 4,
    kRawASF = 5,
    kRawAU = 6,
    kRawAVI = 7,
    kRawBMP = 8,
    kRawCAB = 9,
    kRawCDR = 10,
    kRawCHM = 11,
    kRawCorelArchive = 12,
    kRawCMX = 13,
    kRawCRW = 15,
    kRawCorelSymbols = 16,
    kRawCursor = 17,
    kRawDBX = 18,
    kRawDOC = 20,
    kRawDWG = 21,
    kRawDXF = 22,
    kRawEMF = 23,
    kRawEPS = 24,
    kRawFH11 = 26,
    kRawGIF = 27,
    kRawGZ = 28,
    kRawHTM = 30,
    kRawICO = 31,
    kRawJPG = 32,
    kRawMAX = 34,
    kRawMID = 35,
    kRawMDB = 36,
    kRawOLEDocument = 38, // a compound document of no program the carver can name
    kRawMOV = 39,
    kRawMP3 = 40,
    kRawMP4 = 41,
    kRawMPP = 42,
    kRawOLE = 43,
    kRawONE = 44,
    kRawPDF = 45,
    kRawPNG = 46,
    kRawPPT = 47,
    kRawPUB = 48,
    kRawPSD = 49,
    kRawPST = 51,
    kRawNativeContent = 52,
    kRawRAR = 53,
    kRawRIFF = 54,
    kRawRTF = 55,
    kRawPerfectOfficeSummary = 56,
    kRawSWF = 57,
    kRawTAR = 58,
    kRawTIF = 59,
    kRawVSD = 61,
    kRawWAV = 62,
    kRawPerfectOffice = 63,
    kRawPerfectOfficeNoClass = 64,
    kRawXLS = 66,
    kRawZIP = 67,
    kRaw7Z = 68,
    kRawCR2 = 69,
    kRawDNG = 70,
    kRawARW = 71,
    kRawSR2 = 72,
    kRawFLV = 73,
    kRawOGG = 74,
    kRawOGM = 75,
    kRawOGV = 76,
    kRawMKV = 77,
    kRawWEBM = 78,
    kRawEBML = 79,
    kRawMLV = 80,
    kRawAMR = 81,
    kRawDJV = 82,
    kRawDPX = 83,
    kRawFLP = 84,
    kRawWMV = 86,
    kRawXLSX = 87,
    kRawDOCX = 88,
    kRawWEBP = 89,
    kRawHEIC = 90,
    kRawAVIF = 91,
    kRawCR3 = 92,
    kRawJXL = 93,
    kRawNEF = 94,
    kRawPEF = 95,
    kRawORF = 96,
    kRawRW2 = 97,
    kRawRAF = 98,
    kRawSQLite = 99,
    kRawFLAC = 100,
};

// One more than the largest type code.
inline constexpr std::int32_t kRawTypeCodes = 101;

struct RawTypeEntry {
    std::int32_t code = 0;
    std::u16string description;
    std::u16string extension;  // upper case, without the dot
};

class RawTypeTable {
public:
    static constexpr std::size_t kGroupCount = 6;

    // The table, built on first use; lives for the process.
    static const RawTypeTable& Get();

    // Groups in display order: Multimedia, Graphics, Documents, Archives, Email, Databases and
    // Financials.
    [[nodiscard]] const std::vector<RawTypeEntry>& Group(std::size_t index) const;
    [[nodiscard]] std::int32_t GroupNameId(std::size_t index) const;
    [[nodiscard]] std::u16string GroupName(std::size_t index) const;
    // The seventh list (XLSX, DOCX, WMV): for the type view only, not searched by code.
    [[nodiscard]] const std::vector<RawTypeEntry>& ViewOnly() const { return viewOnly; }

    // The entry of a code in the six groups, or none.
    [[nodiscard]] const RawTypeEntry* Find(std::int32_t code) const;
    // Empty texts for a code without an entry.
    [[nodiscard]] std::u16string Description(std::int32_t code) const;
    [[nodiscard]] std::u16string Extension(std::int32_t code) const;
    // The type of a file name, by its extension (letter case ignored; JPEG, HTML and TIFF count
    // as their three-letter forms), searched in the six groups; none when unknown.
    [[nodiscard]] const RawTypeEntry* FindByName(std::u16string_view fileName) const;

    RawTypeTable(const RawTypeTable&) = delete;
    RawTypeTable& operator=(const RawTypeTable&) = delete;

private:
    RawTypeTable();

    std::vector<RawTypeEntry> groups[kGroupCount];
    std::vector<RawTypeEntry> viewOnly;
};
