#include "raw/analyser_media.h"

#include <array>

#include "raw/raw_type_table.h"

using namespace raw;

namespace {

// {75B22630-668E-11CF-A6D9-00AA0062CE6C} as stored.
constexpr std::uint8_t kAsfGuid[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr std::string_view kMidKey("MThd\x00\x00\x00\x06", 8);
constexpr std::string_view kFlpKey("FLhd\x06\x00\x00\x00", 8);

// ISO media boxes: the key is the two zero bytes of a box length; the brand names the type.
bool HasAny(SectorBytes s, std::size_t off, std::initializer_list<std::string_view> texts) {
    for (std::string_view t : texts) {
        if (Has(s, off, t)) return true;
    }
    return false;
}

// RIFF form types, first match wins (letter case ignored).
std::int32_t RiffType(SectorBytes s) {
    auto form = [&](std::string_view text) { return HasNoCase(s, 8, text); };
    auto chunk = [&](std::string_view text) { return HasNoCase(s, 12, text); };
    if (form("WAVE") && chunk("fmt ")) return kRawWAV;
    if (form("AVI ") && chunk("LIST")) return kRawAVI;
    if (form("ACON") && (chunk("LIST") || chunk("anih"))) return 3; // animated cursor
    if (form("CMX1") && Has(s, 20, "{Corel Binary Meta File}")) return kRawCMX;
    if (form("CARC") && chunk("vrsn")) return 12; // Corel archive
    if (form("CSL2") && chunk("vrsn")) return 16; // Corel symbol library
    for (std::string_view cdr : {"CDR7", "CDR8", "cdr8", "CDR9", "CDRA", "CDRB", "CDRC"}) {
        if (form(cdr) && chunk("vrsn")) return kRawCDR;
    }
    return kRawRIFF;
}

} // namespace

void FileMP4Analyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x00, 0x00});
}
std::int32_t FileMP4Analyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return HasAny(s, 4, {"ftypisom", "ftypmp42", "ftypM4V "}) ? Claim(info, kRawMP4) : 0;
}

void File3GPAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x00, 0x00});
}
std::int32_t File3GPAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return HasAny(s, 4, {"ftyp3g2a", "ftyp3gp4", "ftyp3gp5"}) ? Claim(info, kRaw3GP) : 0;
}

void FileMOVAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x00, 0x00});
}
std::int32_t FileMOVAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return HasAny(s, 4, {"moov", "mdat", "ftypqt"}) ? Claim(info, kRawMOV) : 0;
}

void FileMP3Analyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "ID3");
}
std::int32_t FileMP3Analyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "ID3") ? Claim(info, kRawMP3) : 0;
}

void FileASFAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, std::string_view(reinterpret_cast<const char*>(kAsfGuid), sizeof kAsfGuid));
}
std::int32_t FileASFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, std::string_view(reinterpret_cast<const char*>(kAsfGuid), sizeof kAsfGuid))
               ? Claim(info, kRawASF)
               : 0;
}

// Sun audio: the data offset and the data size of the header.
void FileAUAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, ".snd");
}
std::int32_t FileAUAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                        const CRAWSearchController*) {
    if (!Has(s, 0, ".snd")) return 0;
    const std::uint32_t offset = Be32(s, 4);
    const std::uint32_t size = Be32(s, 8);
    if (offset <= 23 || size == 0xFFFFFFFF) return 0;
    return Claim(info, kRawAU, std::uint64_t{offset} + size);
}

void FileRIFFAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "RIFF");
}
std::int32_t FileRIFFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    if (!Has(s, 0, "RIFF")) return 0;
    return Claim(info, RiffType(s), std::uint64_t{Le32(s, 4)} + 8);
}

void FileMIDAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, kMidKey);
}
std::int32_t FileMIDAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (!Has(s, 0, kMidKey) || Be16(s, 8) > 2 || Be16(s, 10) == 0) return 0;
    return Claim(info, kRawMID);
}

void FileSWFAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "FWS");
    AddKey(e, "CWS");
}
std::int32_t FileSWFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (!Has(s, 0, "FWS") && !Has(s, 0, "CWS")) return 0;
    return Claim(info, kRawSWF, Le32(s, 4));
}

void FileAnalyser_flv::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "FLV\x01");
}
std::int32_t FileAnalyser_flv::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    if (!Has(s, 0, "FLV\x01") || (s[4] & 0xFA) != 0 || Be32(s, 5) < 9) return 0;
    return Claim(info, kRawFLV);
}

// Ogg: a first page (begin-of-stream flag); Theora at 28 or 120 marks video.
void FileAnalyser_ogg::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, std::string_view("OggS\0", 5));
}
std::int32_t FileAnalyser_ogg::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    if (!Has(s, 0, std::string_view("OggS\0", 5)) || (s[5] & 0x02) == 0) return 0;
    if (Has(s, 28, "\x80theora")) return Claim(info, kRawOGM);
    if (Has(s, 120, "\x80theora")) return Claim(info, kRawOGV);
    return Claim(info, kRawOGG);
}

void FileAnalyser_mkv::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x1A, 0x45, 0xDF, 0xA3});
}
std::int32_t FileAnalyser_mkv::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    return Has(s, 0, {0x1A, 0x45, 0xDF, 0xA3}) ? Claim(info, kRawMKV) : 0;
}

void FileAnalyser_mlv::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "MLVI");
}
std::int32_t FileAnalyser_mlv::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    if (!Has(s, 0, "MLVI") || Le32(s, 4) < 52) return 0;
    const std::uint16_t a = Le16(s, 24);
    const std::uint16_t b = Le16(s, 26);
    return a < b || (a == 0 && b == 0) ? Claim(info, kRawMLV) : 0;
}

void FileAnalyser_amr::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "#!AMR\n");
}
std::int32_t FileAnalyser_amr::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    if (!Has(s, 0, "#!AMR\n") || (s[6] & 0x83) != 0 || Has(s, 6, {0, 0, 0, 0})) return 0;
    return Claim(info, kRawAMR);
}

void FileAnalyser_flp::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, kFlpKey);
}
std::int32_t FileAnalyser_flp::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    if (!Has(s, 0, kFlpKey) || !Has(s, 14, "FLdt")) return 0;
    const std::uint32_t data = Le32(s, 18);
    return data != 0 ? Claim(info, kRawFLP, std::uint64_t{data} + 22) : 0;
}
