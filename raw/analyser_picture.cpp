#include "raw/analyser_picture.h"

#include <algorithm>

#include "raw/raw_type_table.h"

using namespace raw;

// JPEG: a JFIF or Exif start, or a bare quantisation table.
void FileJPGAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0xFF, 0xD8, 0xFF, 0xE0});
    AddKey(e, {0xFF, 0xD8, 0xFF, 0xE1});
    AddKey(e, {0xFF, 0xD8, 0xFF, 0xDB});
}
std::int32_t FileJPGAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (Has(s, 0, {0xFF, 0xD8, 0xFF, 0xDB})) return Claim(info, kRawJPG);
    const bool app = Has(s, 0, {0xFF, 0xD8, 0xFF, 0xE0}) || Has(s, 0, {0xFF, 0xD8, 0xFF, 0xE1});
    if (app && (HasNoCase(s, 6, "JFIF") || HasNoCase(s, 6, "Exif"))) return Claim(info, kRawJPG);
    return 0;
}

void FilePNGAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
}
std::int32_t FilePNGAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) ? Claim(info, kRawPNG) : 0;
}

void FileGIFAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "GIF87a");
    AddKey(e, "GIF89a");
}
std::int32_t FileGIFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "GIF87a") || Has(s, 0, "GIF89a") ? Claim(info, kRawGIF) : 0;
}

// BMP: Windows headers only (40 or 124 bytes); the size field of the file header.
void FileBMPAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "BM");
}
std::int32_t FileBMPAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (!Has(s, 0, "BM") || Le16(s, 6) != 0 || Le16(s, 8) != 0) return 0;
    const std::uint32_t header = Le32(s, 14);
    if (header != 40 && header != 124) return 0;
    return Claim(info, kRawBMP, Le32(s, 2));
}

// Icons and cursors: a directory of 1 to 16 plausible entries.
void FileICOAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x00, 0x00, 0x01, 0x00});
    AddKey(e, {0x00, 0x00, 0x02, 0x00});
}
std::int32_t FileICOAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    constexpr std::uint32_t kMaxField = 10'485'760;
    constexpr std::uint64_t kMaxSize = 1'048'576;
    if (Le16(s, 0) != 0) return 0;
    const std::uint16_t kind = Le16(s, 2);
    const std::uint16_t count = Le16(s, 4);
    if ((kind != 1 && kind != 2) || count < 1 || count > 16) return 0;
    std::uint64_t size = 6;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + i * 16; // 16 entries end at 262: inside the sector
        if (s[entry] == 0 || s[entry + 1] == 0 || s[entry + 3] != 0) return 0;
        if (Le16(s, entry + 6) > 256) return 0;
        const std::uint32_t bytes = Le32(s, entry + 8);
        if (bytes > kMaxField || Le32(s, entry + 12) > kMaxField) return 0;
        size += std::uint64_t{bytes} + 16;
    }
    if (size > kMaxSize) return 0;
    return Claim(info, kind == 1 ? kRawICO : kRawCursor, size);
}

void FilePSDAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "8BPS");
}
std::int32_t FilePSDAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "8BPS") ? Claim(info, kRawPSD) : 0;
}

void FileTIFAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, std::string_view("MM\0*", 4));
    AddKey(e, std::string_view("II*\0", 4));
}
std::int32_t FileTIFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, std::string_view("MM\0*", 4)) || Has(s, 0, std::string_view("II*\0", 4))
               ? Claim(info, kRawTIF)
               : 0;
}

namespace {

// True when the first image directory (little-endian, at the LE32 at 4) holds tag 271 (Make)
// within the sector.
bool HasMakeTag(SectorBytes s) {
    const std::uint32_t dir = Le32(s, 4);
    if (dir < 8 || dir > s.size() - 2) return false;
    const std::uint16_t entries = Le16(s, dir);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = dir + 2 + i * 12;
        if (entry > s.size() - 12) break;
        if (Le16(s, entry) == 271) return true;
    }
    return false;
}

} // namespace

// Camera raw: CR2 by its "CR" 02 marker, the others by a Make tag in the first directory.
// A sector that shows neither is left to the plain TIFF analyser rather than claimed without
// a type (a claim without a type would hide the file from every tree).
void TiffFiles::RegisterSignatures(std::vector<SignatureEntry>& e) {
    if (OwnCode() == kRawCR2) {
        AddKey(e, std::string_view("II*\0\x10", 5));
    } else {
        AddKey(e, std::string_view("II*\0", 4));
    }
}
std::int32_t TiffFiles::TestSector(SectorBytes s, CRawFileInfo& info, const CRAWSearchController*) {
    if (OwnCode() == kRawCR2) {
        if (!Has(s, 0, std::string_view("II*\0\x10", 5))) return 0;
        if (!Has(s, 8, {'C', 'R', 0x02}) || Le32(s, 4) < 8) return 0;
        return Claim(info, kRawCR2);
    }
    if (!Has(s, 0, std::string_view("II*\0", 4)) || Le32(s, 4) < 8) return 0;
    return HasMakeTag(s) ? Claim(info, OwnCode()) : 0;
}

void FileCRWAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "II");
}
std::int32_t FileCRWAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "II") && Has(s, 6, "HEAPCCDR") ? Claim(info, kRawCRW) : 0;
}

// DPX: big-endian "SDPX" or little-endian "XPDS"; the file size field in that byte order.
void FileAnalyser_dpx::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "SDPX");
    AddKey(e, "XPDS");
}
std::int32_t FileAnalyser_dpx::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    const bool big = Has(s, 0, "SDPX");
    if (!big && !Has(s, 0, "XPDS")) return 0;
    if (!Has(s, 8, std::string_view("V1.0\0\0\0\0", 8))) return 0;
    const std::uint32_t size = big ? Be32(s, 16) : Le32(s, 16);
    return size >= 19 ? Claim(info, kRawDPX, size) : 0;
}

void FileAnalyser_djv::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "AT&TFORM");
}
std::int32_t FileAnalyser_djv::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    if (!Has(s, 0, "AT&TFORM")) return 0;
    const std::uint32_t length = Be32(s, 8);
    if (length < 12 || length > 524'288'000) return 0;
    return Claim(info, kRawDJV, std::uint64_t{length} + 12);
}

void FileEMFAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x01, 0x00});
}
std::int32_t FileEMFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (!Has(s, 0, {0x01, 0x00}) || !Has(s, 40, " EMF") || Le16(s, 58) != 0) return 0;
    const std::uint32_t size = Le32(s, 48);
    return size != 0 ? Claim(info, kRawEMF, size) : 0;
}

// EPS with a binary header: the PostScript section and the optional WMF and TIFF previews,
// each an offset and a length. The file ends where its last section ends.
void FileEPSAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0xC5, 0xD0, 0xD3, 0xC6});
}
std::int32_t FileEPSAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (!Has(s, 0, {0xC5, 0xD0, 0xD3, 0xC6})) return 0;
    const bool withPreviews =
        Has(s, 28, {0xFF, 0xFF, '%', '!'}) || Has(s, 28, {0xFF, 0xFF, 0x00, 0x00});
    const bool postScriptOnly = Has(s, 28, {0xFF, 0xFF, 'I', 'I'});
    if (!withPreviews && !postScriptOnly) return 0;
    std::uint64_t end = std::uint64_t{Le32(s, 4)} + Le32(s, 8);
    if (withPreviews) {
        end = std::max({end, std::uint64_t{Le32(s, 12)} + Le32(s, 16),
                        std::uint64_t{Le32(s, 20)} + Le32(s, 24)});
    }
    return Claim(info, kRawEPS, end);
}

// FreeHand: up to its end record, at most the default size.
void FileFH11Analyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x1C, 0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x1C, 0x01, 0x14, 0x00, 0x02, 0x00, 0x14,
               0x1C, 0x01});
}
std::int32_t FileFH11Analyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    if (!Has(s, 0,
             {0x1C, 0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x1C, 0x01, 0x14, 0x00, 0x02, 0x00, 0x14,
              0x1C, 0x01}))
        return 0;
    return Le16(s, 34) == 0x3131 ? Claim(info, kRawFH11) : 0;
}
std::int32_t FileFH11Analyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                             RawScanContext& context) {
    static constexpr std::uint8_t kEnd[] = {'D',  'e',  'c',  'o',  'd', 'e',
                                            0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    RawByteWindow window(device, info.start, context.window);
    return FindEndMarker(window, kEnd, context.defaultCarvedSize, info.size) ? 1 : 0;
}
