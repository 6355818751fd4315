#include "raw/analyser_document.h"

#include <array>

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
constexpr std::array<std::string_view, 6> kDwgKeys = {
    std::string_view("AC1018\0\0", 8), std::string_view("AC1015\0\0", 8),
    std::string_view("AC1014\0\0", 8), std::string_view("AC1013\0\0", 8),
    std::string_view("AC1009\0\0", 8), std::string_view("AC1012\0\0", 8)};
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

} // namespace

void FileOLEAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, AsText(kOleMagic));
}
std::int32_t FileOLEAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, AsText(kOleMagic)) ? Claim(info, kRawOLE) : 0;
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
std::int32_t FileONEAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, AsText(kOneGuid)) ? Claim(info, kRawONE, 1'048'576) : 0;
}

void FilePDFAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "%PDF-");
}
std::int32_t FilePDFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "%PDF-") ? Claim(info, kRawPDF) : 0;
}

void FileRTFAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "{\\rtf");
}
std::int32_t FileRTFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "{\\rtf") ? Claim(info, kRawRTF) : 0;
}

// HTML: a doctype or an <HTML> tag at 0, or a "<!" start with the tag in the first sector;
// the file ends after "</HTML>" in either letter case (pages are written in both), at most
// 1 MiB.
void FileHTMAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "<HTML>");
    AddKey(e, "<html>");
    AddKey(e, "<!");
}
std::int32_t FileHTMAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (HasNoCase(s, 0, "<!DOCTYPE HTML") || HasNoCase(s, 0, "<HTML>")) return Claim(info, kRawHTM);
    if (!Has(s, 0, "<!")) return 0;
    for (std::size_t off = 0; off <= 504; ++off) {
        if (HasNoCase(s, off, "<HTML>")) return Claim(info, kRawHTM);
    }
    return 0;
}
std::int32_t FileHTMAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    static constexpr std::uint8_t kEnd[] = {'<', '/', 'H', 'T', 'M', 'L', '>'};
    RawByteWindow window(device, info.start, context.window);
    return FindEndMarker(window, kEnd, 1'048'576, info.size, true) ? 1 : 0;
}

void FileUnicodeHTMAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0xFF, 0xFE, 0x3C, 0x00});
}
std::int32_t FileUnicodeHTMAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                                const CRAWSearchController*) {
    return Has(s, 0, {0xFF, 0xFE, 0x3C, 0x00}) ? Claim(info, kRawHTM) : 0;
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
