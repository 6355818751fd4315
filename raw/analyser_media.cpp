#include "raw/analyser_media.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <iterator>
#include <cstring>
#include <span>

#include "raw/raw_readers.h"
#include "support/byte_reader.h"

#include "raw/raw_type_table.h"

using namespace raw;

namespace {

// {75B22630-668E-11CF-A6D9-00AA0062CE6C} as stored.
constexpr std::uint8_t kAsfGuid[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// {75B22636-668E-11CF-A6D9-00AA0062CE6C} and {33000890-E5B1-11CF-89F4-00A0C90349CB}.
constexpr std::uint8_t kAsfDataGuid[] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                         0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr std::uint8_t kAsfSimpleIndexGuid[] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                                0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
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
    if (form("WEBP") && (chunk("VP8 ") || chunk("VP8L") || chunk("VP8X"))) return kRawWEBP;
    if (form("AVI ") && chunk("LIST")) return kRawAVI;
    if (form("ACON") && (chunk("LIST") || chunk("anih"))) return 3; // animated cursor
    if (form("CMX1") && Has(s, 20, "{Corel Binary Meta File}")) return kRawCMX;
    if (form("CARC") && chunk("vrsn")) return 12; // Corel archive
    if (form("CSL2") && chunk("vrsn")) return 16; // Corel symbol library
    // CorelDRAW of any version: "CDR" and a digit or letter ("CDR4" to "CDRD" and on).
    if (HasNoCase(s, 8, "CDR") && std::isalnum(s[11]) != 0 && chunk("vrsn")) return kRawCDR;
    return kRawRIFF;
}

std::uint32_t Be32At(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
std::uint64_t Be64At(const std::uint8_t* p) {
    return (std::uint64_t{Be32At(p)} << 32) | Be32At(p + 4);
}

struct Atom {
    std::uint64_t size = 0;
    std::array<char, 4> type{};
    [[nodiscard]] bool Is(std::initializer_list<std::string_view> names) const {
        for (std::string_view n : names) {
            if (std::memcmp(type.data(), n.data(), 4) == 0) return true;
        }
        return false;
    }
};

// The atom at p: its size (the 64-bit size when the 32-bit one is 1) and its type. False when
// it cannot be read, its size is 0, all ones or too small to hold its own header, or the atom
// does not end inside the device.
bool ReadAtom(RawByteWindow& window, std::uint64_t p, Atom& atom) {
    const std::uint8_t* a = window.At(p, 8);
    if (a == nullptr) return false;
    const std::uint32_t small = Be32At(a);
    std::memcpy(atom.type.data(), a + 4, 4);
    if (small == 1) {
        a = window.At(p, 16);
        if (a == nullptr) return false;
        atom.size = Be64At(a + 8);
        if (atom.size < 16 || atom.size == 0xFFFFFFFFU) return false;
    } else {
        if (small < 8 || small == 0xFFFFFFFFU) return false;
        atom.size = small;
    }
    return atom.size <= UINT64_MAX - p && window.At(p + atom.size - 1, 1) != nullptr;
}

// The length of the MPEG audio frame whose header is h, or 0 when h is not a valid header.
std::uint64_t MpegFrameLength(std::uint32_t h) {
    static constexpr std::uint16_t kBitrates[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // 1, I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // 1, II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // 1, III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // 2, I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // 2, II and III
    };
    static constexpr std::uint32_t kRates[3][3] = {
        {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    if ((h & 0xFFE00000U) != 0xFFE00000U) return 0;
    const std::uint32_t version = (h >> 19) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const std::uint32_t layer = (h >> 17) & 3;   // 3: I, 2: II, 1: III
    const std::uint32_t bitrateIndex = (h >> 12) & 15;
    const std::uint32_t rateIndex = (h >> 10) & 3;
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return 0;
    const bool mpeg1 = version == 3;
    const std::size_t table = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
    const std::uint64_t bitrate = std::uint64_t{kBitrates[table][bitrateIndex]} * 1000;
    const std::uint64_t rate = kRates[mpeg1 ? 0 : (version == 2 ? 1 : 2)][rateIndex];
    const std::uint64_t padding = (h >> 9) & 1;
    if (layer == 3) return (12 * bitrate / rate + padding) * 4;
    if (layer == 2 || mpeg1) return 144 * bitrate / rate + padding;
    return 72 * bitrate / rate + padding;
}

// An EBML variable-length number at p of bytes (at most end): its length and value. False when
// its first byte is 0 or it runs past end.
bool EbmlNumber(const std::uint8_t* p, std::size_t at, std::size_t end, std::size_t& length,
                std::uint64_t& value, bool& allOnes) {
    if (at >= end || p[at] == 0) return false;
    length = 1;
    while ((p[at] & (0x80U >> (length - 1))) == 0)
        ++length;
    if (length > end - at) return false;
    value = p[at] & (0xFFU >> length);
    allOnes = value == (0xFFU >> length);
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 8) | p[at + i];
        allOnes = allOnes && p[at + i] == 0xFF;
    }
    return true;
}

// ISO media: the first atom, then at most 500 top-level atoms of the types the family's files
// hold at their top level (media data, movie and fragments, free space and padding, vendor
// boxes, metadata, progressive download information), walked while they begin within the
// default size. A "ftyp" is not among them: it begins the next file.
std::int32_t IsoMediaSize(CRawFileInfo& info, IStorageDev* device, RawScanContext& context) {
    constexpr int kMaxAtoms = 500;
    RawByteWindow window(device, info.start, context.window);
    Atom atom;
    const std::uint8_t* first = window.At(0, 4);
    if (first == nullptr || Be32At(first) == 1 || !ReadAtom(window, 0, atom)) return 0;
    std::uint64_t p = atom.size;
    for (int i = 0; i < kMaxAtoms && p <= context.defaultCarvedSize; ++i) {
        if (!ReadAtom(window, p, atom) ||
            !atom.Is({"mdat", "moov", "free", "skip", "wide", "uuid", "meta", "pdin", "moof", "mfra"})) {
            break;
        }
        p += atom.size;
    }
    info.size = p;
    return 1;
}

} // namespace

void FileMP4Analyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x00, 0x00});
}
std::int32_t FileMP4Analyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return HasAny(s, 4, {"ftypisom", "ftypmp42", "ftypM4V ", "ftypM4A "}) ? Claim(info, kRawMP4) : 0;
}
std::int32_t FileMP4Analyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    return IsoMediaSize(info, device, context);
}

void File3GPAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x00, 0x00});
}
std::int32_t File3GPAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return HasAny(s, 4, {"ftyp3g2a", "ftyp3gp4", "ftyp3gp5", "ftyp3gp6", "ftyp3gp7"}) ? Claim(info, kRaw3GP) : 0;
}
std::int32_t File3GPAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    return IsoMediaSize(info, device, context);
}

// QuickTime: a file type atom, or (older files) the movie or its media data first. The key of a
// media data atom lies at 4: its length is often 64 KiB or more, so that its first two bytes
// are not zeros.
namespace {

// The picture type an ISO media file type box names: its major brand, then (for the
// brands HEIF and AVIF share) whether AVIF is among its compatible brands; 0 for none.
std::int32_t IsoImageType(SectorBytes s) {
    if (!Has(s, 4, "ftyp")) return 0;
    const std::uint32_t boxSize = Be32(s, 0);
    if (boxSize < 16 || boxSize > 256) return 0;
    if (HasAny(s, 8, {"avif", "avis"})) return kRawAVIF;
    if (Has(s, 8, "crx ")) return kRawCR3;
    if (!HasAny(s, 8, {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})) return 0;
    for (std::size_t at = 16; at + 4 <= boxSize; at += 4) {
        if (HasAny(s, at, {"avif", "avis"})) return kRawAVIF;
    }
    return kRawHEIC;
}

} // namespace

void FileIsoImageAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x00, 0x00});
}
std::int32_t FileIsoImageAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                              const CRAWSearchController*) {
    const std::int32_t type = IsoImageType(s);
    return type != 0 ? Claim(info, type) : 0;
}
// The file type box, then the top-level boxes of the family (metadata, media data, vendor
// boxes, free space).
std::int32_t FileIsoImageAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                                 RawScanContext& context) {
    return IsoMediaSize(info, device, context);
}

// JPEG XL in its container: the signature box, the file type box "jxl ", then the boxes of the
// format (the codestream whole or in parts, metadata, the JPEG reconstruction data). A
// codestream must be among them. A bare codestream has no length of its own and is not found.
void FileJXLAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x00, 0x00, 0x00, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A});
}
std::int32_t FileJXLAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (!Has(s, 0, {0x00, 0x00, 0x00, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A})) return 0;
    return Has(s, 16, "ftypjxl ") ? Claim(info, kRawJXL) : 0;
}
std::int32_t FileJXLAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    constexpr int kMaxBoxes = 1000;
    RawByteWindow window(device, info.start, context.window);
    Atom atom;
    std::uint64_t p = 12;
    if (!ReadAtom(window, p, atom) || !atom.Is({"ftyp"})) return 0;
    p += atom.size;
    bool codestream = false;
    for (int i = 0; i < kMaxBoxes && p <= context.defaultCarvedSize; ++i) {
        if (!ReadAtom(window, p, atom) ||
            !atom.Is({"jxlc", "jxlp", "jxll", "jxli", "jbrd", "jumb", "Exif", "xml ", "brob", "free",
                      "skip"}))
            break;
        codestream = codestream || atom.Is({"jxlc", "jxlp"});
        p += atom.size;
    }
    if (!codestream) return 0;
    info.size = p;
    return 1;
}

void FileMOVAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x00, 0x00});
    AddKey(e, "mdat", 4);
    AddKey(e, "moov", 4);
}
std::int32_t FileMOVAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return HasAny(s, 4, {"moov", "mdat", "ftypqt"}) ? Claim(info, kRawMOV) : 0;
}
// QuickTime: top-level atoms of the listed types, with no limit but the device's end. A file
// that begins with its media data must hold its movie atom too: a media data atom alone is
// what any ISO media file holds, and sectors inside one may begin with it.
std::int32_t FileMOVAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    RawByteWindow window(device, info.start, context.window);
    Atom atom;
    std::uint64_t p = 0;
    bool mediaFirst = false, movie = false;
    while (ReadAtom(window, p, atom) &&
           atom.Is({"free", "skip", "mdat", "pnot", "moov", "wide", "ftyp"})) {
        if (p == 0) mediaFirst = atom.Is({"mdat"});
        movie = movie || atom.Is({"moov"});
        p += atom.size;
    }
    if (p == 0 || (mediaFirst && !movie)) return 0;
    info.size = p;
    return 1;
}

namespace {

// A first MPEG audio frame of layer III that carries an encoder's information frame ("Xing" or
// "Info" after the side information, or "VBRI" at 36): how files without a tag begin. A frame
// inside a stream does not carry one, so a sector that begins at such a frame is not taken for
// a file of its own.
bool IsInformationFrame(SectorBytes s) {
    const std::uint32_t h = Be32(s, 0);
    if (MpegFrameLength(h) == 0 || ((h >> 17) & 3) != 1) return false;
    const bool mpeg1 = ((h >> 19) & 3) == 3;
    const bool mono = ((h >> 6) & 3) == 3;
    const std::size_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    return Has(s, 4 + sideInfo, "Xing") || Has(s, 4 + sideInfo, "Info") || Has(s, 36, "VBRI");
}

} // namespace

void FileMP3Analyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "ID3");
    // Layer III frame headers of MPEG 1, 2 and 2.5, with and without a CRC.
    for (const std::uint8_t second : std::initializer_list<std::uint8_t>{0xFB, 0xFA, 0xF3, 0xF2, 0xE3, 0xE2})
        AddKey(e, {0xFF, second});
}
std::int32_t FileMP3Analyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "ID3") || IsInformationFrame(s) ? Claim(info, kRawMP3) : 0;
}
// MP3: the ID3v2 tag (version 2.2, 2.3 or 2.4, with the footer 2.4 may add) when there is one,
// up to 512 zero bytes, the frames while their headers hold (one stray byte between frames is passed over),
// and an ID3v1 tag when one follows.
std::int32_t FileMP3Analyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    constexpr std::uint64_t kMaxZeros = 512;
    constexpr std::uint8_t kFooterFlag = 0x10;  // ID3v2.4: a copy of the header after the tag
    RawByteWindow window(device, info.start, context.window);
    const std::uint8_t* tag = window.At(0, 10);
    if (tag == nullptr) return 0;
    std::uint64_t p = 0; // a file without a tag begins with its frames
    if (std::memcmp(tag, "ID3", 3) == 0) {
        if (tag[3] < 2 || tag[3] > 4 || tag[4] == 0xFF) return 0;
        std::uint64_t tagSize = 0;
        for (int i = 6; i < 10; ++i) {
            if (tag[i] >= 0x80) return 0;
            tagSize = (tagSize << 7) | tag[i];
        }
        p = 10 + tagSize + (tag[3] == 4 && (tag[5] & kFooterFlag) != 0 ? 10 : 0);
    }
    for (std::uint64_t zeros = 0; zeros < kMaxZeros; ++zeros, ++p) {
        const std::uint8_t* b = window.At(p, 1);
        if (b == nullptr) return 0;
        if (*b != 0) break;
    }
    const std::uint8_t* h = window.At(p, 4);
    std::uint64_t length = h != nullptr ? MpegFrameLength(Be32At(h)) : 0;
    while (length != 0) {
        p += length;
        if (p > context.defaultCarvedSize) break;
        h = window.At(p, 5);
        if (h == nullptr) {
            // The device ends here: the frame just passed must lie inside it.
            if (window.At(p - 1, 1) == nullptr) return 0;
            h = window.At(p, 4);
            length = h != nullptr ? MpegFrameLength(Be32At(h)) : 0;
            continue;
        }
        length = MpegFrameLength(Be32At(h));
        if (length == 0) {
            length = MpegFrameLength(Be32At(h + 1));
            if (length != 0) ++p;
        }
    }
    for (std::uint64_t at = p; at < p + 3; ++at) {
        const std::uint8_t* v1 = window.At(at, 128);
        if (v1 != nullptr && std::memcmp(v1, "TAG", 3) == 0) {
            info.size = at + 128;
            return 1;
        }
    }
    if (window.At(p - 1, 1) == nullptr) return 0;
    info.size = p;
    return 1;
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
// ASF: the header object, the data object, then the index objects that follow it (simple
// indexes, one a video stream, the index, the media object and timecode indexes), each stepped
// over by its 64-bit size. A wrong header or data object rejects the file.
std::int32_t FileASFAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    constexpr std::uint64_t kObjectHead = 24; // GUID and 64-bit size
    constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
    constexpr int kMaxIndexes = 64;
    // {D6E229D3-35DA-11D1-9034-00A0C90349BE}, {FEB103F8-12AD-4C64-840F-2A1D2F7AD48C} and
    // {3CB73FD0-0C4A-4803-953D-EDF7B6228F0C} as stored.
    static constexpr std::uint8_t kIndexGuid[] = {0xD3, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11,
                                                  0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE};
    static constexpr std::uint8_t kMediaIndexGuid[] = {0xF8, 0x03, 0xB1, 0xFE, 0xAD, 0x12, 0x64, 0x4C,
                                                       0x84, 0x0F, 0x2A, 0x1D, 0x2F, 0x7A, 0xD4, 0x8C};
    static constexpr std::uint8_t kTimecodeIndexGuid[] = {0xD0, 0x3F, 0xB7, 0x3C, 0x4A, 0x0C, 0x03, 0x48,
                                                          0x95, 0x3D, 0xED, 0xF7, 0xB6, 0x22, 0x8F, 0x0C};
    const std::uint8_t* const indexes[] = {kAsfSimpleIndexGuid, kIndexGuid, kMediaIndexGuid,
                                           kTimecodeIndexGuid};
    RawByteWindow window(device, info.start, context.window);
    std::uint64_t p = 0;
    for (int i = 0; i < 2 + kMaxIndexes; ++i) {
        const std::uint8_t* o = window.At(p, kObjectHead);
        const bool mandatory = i < 2;
        const bool expected =
            o != nullptr && (mandatory ? std::memcmp(o, i == 0 ? kAsfGuid : kAsfDataGuid, 16) == 0
                                       : std::any_of(std::begin(indexes), std::end(indexes),
                                                     [&](const std::uint8_t* g) {
                                                         return std::memcmp(o, g, 16) == 0;
                                                     }));
        if (!expected) {
            if (mandatory) return 0;
            break;
        }
        const std::uint64_t size = support::LeReader(std::span<const std::uint8_t>(o, kObjectHead)).U64(16);
        if (size < kObjectHead || size > UINT64_MAX - p) return 0;
        // An index that runs past the device is not the file's: it ends before it.
        if (!mandatory && window.At(p + size - 1, 1) == nullptr) break;
        p += size;
        if (p > context.defaultCarvedSize) {
            if (p > kFourGiB) p = context.defaultCarvedSize;
            break;
        }
    }
    if (window.At(p - 1, 1) == nullptr) return 0;
    info.size = p;
    return 1;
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
// The size field of the header; FF FF FF FF (a writer that never came back to fill it in)
// states nothing.
std::int32_t FileRIFFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    if (!Has(s, 0, "RIFF")) return 0;
    const std::uint32_t stated = Le32(s, 4);
    return Claim(info, RiffType(s), stated != 0xFFFFFFFF ? std::uint64_t{stated} + 8 : 0);
}
// Called when the header states no size or one the source cannot hold: the chunks after the
// form type, while each has a printable four-character name and lies whole inside the source.
std::int32_t FileRIFFAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                             RawScanContext& context) {
    constexpr std::uint64_t kFormHeader = 12;
    const std::uint64_t available = BytesToEnd(device, info.start);
    RawByteWindow window(device, info.start, context.window);
    const std::uint8_t* head = window.At(0, kFormHeader);
    if (head == nullptr) return 0;
    const std::uint32_t stated = support::LeReader(support::Bytes(head, kFormHeader)).U32(4);
    if (stated != 0xFFFFFFFF && std::uint64_t{stated} + 8 <= available) {
        info.size = std::uint64_t{stated} + 8;
        return 1;
    }
    std::uint64_t p = kFormHeader;
    for (;;) {
        const std::uint8_t* c = window.At(p, 8);
        if (c == nullptr ||
            !std::all_of(c, c + 4, [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }))
            break;
        const std::uint64_t length = support::LeReader(support::Bytes(c, 8)).U32(4);
        const std::uint64_t next = p + 8 + length + (length & 1); // chunks are word-aligned
        if (next > available) break;
        p = next;
    }
    info.size = std::min(p, available);
    return 1;
}

void FileMIDAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, kMidKey);
}
std::int32_t FileMIDAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (!Has(s, 0, kMidKey) || Be16(s, 8) > 2 || Be16(s, 10) == 0) return 0;
    return Claim(info, kRawMID);
}
// MIDI: the header chunk, then track chunks while they follow one another.
std::int32_t FileMIDAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    RawByteWindow window(device, info.start, context.window);
    std::uint64_t p = 14;
    while (p <= context.defaultCarvedSize) {
        const std::uint8_t* t = window.At(p, 8);
        if (t == nullptr || std::memcmp(t, "MTrk", 4) != 0) break;
        p += 8 + std::uint64_t{Be32At(t + 4)};
    }
    if (window.At(p - 1, 1) == nullptr) return 0;
    info.size = p;
    return 1;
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
// FLV: tag by tag, each after the back-pointer to the one before, up to a tag that cannot be
// one (the file then ends after that back-pointer).
std::int32_t FileAnalyser_flv::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                             RawScanContext& context) {
    RawByteWindow window(device, info.start, context.window);
    const std::uint8_t* head = window.At(0, 9);
    if (head == nullptr) return 0;
    std::uint64_t p = Be32At(head + 5);
    std::uint64_t previous = 0;
    for (;;) {
        const std::uint8_t* t = window.At(p, 15);
        const bool whole = t != nullptr;
        if (!whole) t = window.At(p, 4); // the last back-pointer may end the device
        if (t == nullptr) return 0;
        const std::uint32_t back = Be32At(t);
        const std::uint64_t expected = previous + 11;
        if (back != 0 && back != expected && ((std::uint32_t{t[0]} << 8) | t[1]) != expected)
            return 0;
        if (!whole) break;
        const std::uint8_t type = t[4];
        const std::uint64_t dataSize =
            (std::uint64_t{t[5]} << 16) | (std::uint64_t{t[6]} << 8) | t[7];
        if (type > 63 || dataSize == 0 || t[12] != 0 || t[13] != 0 || t[14] != 0) break;
        previous = dataSize;
        p += 15 + dataSize;
    }
    info.size = p + 4;
    return 1;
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
// Ogg: page by page while each page begins with its capture pattern and ends inside the device.
std::int32_t FileAnalyser_ogg::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                             RawScanContext& context) {
    constexpr std::uint64_t kMinSize = 3072;
    RawByteWindow window(device, info.start, context.window);
    std::uint64_t p = 0;
    for (;;) {
        const std::uint8_t* page = window.At(p, 27);
        if (page == nullptr || std::memcmp(page, "OggS\0", 5) != 0) break;
        const std::size_t segments = page[26];
        page = window.At(p, 27 + segments);
        if (page == nullptr) break;
        std::uint64_t length = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i)
            length += page[27 + i];
        if (window.At(p + length - 1, 1) == nullptr) break;
        p += length;
    }
    if (p < kMinSize) return 0;
    info.size = p;
    return 1;
}

void FileAnalyser_mkv::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x1A, 0x45, 0xDF, 0xA3});
}
std::int32_t FileAnalyser_mkv::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    return Has(s, 0, {0x1A, 0x45, 0xDF, 0xA3}) ? Claim(info, kRawMKV) : 0;
}
// Matroska and WebM: the EBML header (its DocType names the type) and the segment after it,
// whose size must be known and end inside the device.
std::int32_t FileAnalyser_mkv::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                             RawScanContext& context) {
    constexpr std::size_t kHead = 512;
    RawByteWindow window(device, info.start, context.window);
    const std::uint8_t* b = window.At(0, kHead);
    if (b == nullptr) return 0;
    std::size_t l1 = 0, l2 = 0;
    std::uint64_t headerSize = 0, segmentSize = 0;
    bool allOnes = false;
    if (!EbmlNumber(b, 4, kHead, l1, headerSize, allOnes) || headerSize > kHead) return 0;
    const std::size_t data = 4 + l1;
    const std::size_t segment = data + static_cast<std::size_t>(headerSize);
    if (segment > kHead - 5 || !Has(SectorBytes(b, kHead), segment, {0x18, 0x53, 0x80, 0x67}))
        return 0;
    if (!EbmlNumber(b, segment + 4, kHead, l2, segmentSize, allOnes) || allOnes || segmentSize == 0)
        return 0;
    std::int32_t type = 0;
    for (std::size_t at = data; at + 2 < segment && type == 0; ++at) {
        if (b[at] != 0x42 || b[at + 1] != 0x82) continue;
        std::size_t l = 0;
        std::uint64_t n = 0;
        bool ones = false;
        if (!EbmlNumber(b, at + 2, segment, l, n, ones) || n > segment - (at + 2 + l)) continue;
        const std::string_view docType(reinterpret_cast<const char*>(b + at + 2 + l),
                                       static_cast<std::size_t>(n));
        type = docType == "matroska" ? kRawMKV : docType == "webm" ? kRawWEBM : kRawEBML;
    }
    if (type == 0) return 0;
    const std::uint64_t size = segment + 4 + l2 + segmentSize;
    if (segmentSize > UINT64_MAX - kHead || window.At(size - 1, 1) == nullptr) return 0;
    info.type = type;
    info.size = size;
    return 1;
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
// Magic Lantern video: block after block, each a four-letter type and its size, up to a block
// that cannot be one; at most the default size is walked.
std::int32_t FileAnalyser_mlv::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                             RawScanContext& context) {
    constexpr std::uint32_t kMinBlock = 16;
    RawByteWindow window(device, info.start, context.window);
    std::uint64_t p = 0;
    while (p <= context.defaultCarvedSize) {
        const std::uint8_t* b = window.At(p, 8);
        if (b == nullptr) {
            if (p == 0) return 0;
            break; // the file ends with the device
        }
        const std::uint32_t size = support::LeReader(std::span<const std::uint8_t>(b, 8)).U32(4);
        const bool named = std::all_of(b, b + 4, [](std::uint8_t c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
        if (size < kMinBlock || !named || window.At(p + size - 1, 1) == nullptr) break;
        p += size;
    }
    if (p == 0) return 0;
    info.size = p;
    return 1;
}

namespace {
namespace flac {

// CRC-8 (polynomial 0x07) of a frame header and CRC-16 (polynomial 0x8005) of a whole frame.
std::uint8_t Crc8(std::span<const std::uint8_t> b) {
    std::uint8_t crc = 0;
    for (const std::uint8_t byte : b) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint8_t>((crc & 0x80U) != 0 ? (crc << 1) ^ 0x07U : crc << 1);
    }
    return crc;
}
std::uint16_t Crc16Step(std::uint16_t crc, std::uint8_t byte) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int i = 0; i < 8; ++i)
        crc = static_cast<std::uint16_t>((crc & 0x8000U) != 0 ? (crc << 1) ^ 0x8005U : crc << 1);
    return crc;
}

// The frame header at h (at most 16 bytes held): its length and the samples the frame holds;
// false when it is not a valid header of the stream's blocking strategy.
bool FrameHeader(std::span<const std::uint8_t> h, std::uint8_t strategy, std::size_t& length,
                 std::uint64_t& samples) {
    if (h.size() < 6 || h[0] != 0xFF || (h[1] & 0xFE) != 0xF8 || (h[1] & 1U) != strategy) return false;
    const std::uint32_t sizeCode = h[2] >> 4, rateCode = h[2] & 15U;
    if (sizeCode == 0 || rateCode == 15 || (h[3] >> 4) > 10 || ((h[3] >> 1) & 7U) == 3 ||
        ((h[3] >> 1) & 7U) == 7 || (h[3] & 1U) != 0)
        return false;
    // The frame or sample number: a UTF-8-like code of 1 to 7 bytes.
    std::size_t p = 4;
    const std::uint8_t lead = h[p];
    std::size_t extra = 0;
    if ((lead & 0x80U) == 0) {
        extra = 0;
    } else if ((lead & 0xE0U) == 0xC0) {
        extra = 1;
    } else if ((lead & 0xF0U) == 0xE0) {
        extra = 2;
    } else if ((lead & 0xF8U) == 0xF0) {
        extra = 3;
    } else if ((lead & 0xFCU) == 0xF8) {
        extra = 4;
    } else if ((lead & 0xFEU) == 0xFC) {
        extra = 5;
    } else if (lead == 0xFE) {
        extra = 6;
    } else {
        return false;
    }
    p += 1 + extra;
    if (sizeCode == 1) {
        samples = 192;
    } else if (sizeCode <= 5) {
        samples = 576U << (sizeCode - 2);
    } else if (sizeCode == 6 || sizeCode == 7) {
        const std::size_t n = sizeCode == 6 ? 1 : 2;
        if (p + n > h.size()) return false;
        samples = (n == 1 ? h[p] : (std::uint64_t{h[p]} << 8) | h[p + 1]) + 1;
        p += n;
    } else {
        samples = 256U << (sizeCode - 8);
    }
    p += rateCode == 12 ? 1 : (rateCode == 13 || rateCode == 14) ? 2 : 0;
    if (p + 1 > h.size() || Crc8(h.first(p)) != h[p]) return false;
    length = p + 1;
    return true;
}

} // namespace flac
} // namespace

// FLAC: "fLaC", metadata blocks up to the last one, then frames. A frame has no length: it
// ends where the frame's CRC-16 holds, and (but for the last) the next frame's header begins
// and holds its own CRC-8. The frames are walked until they hold the stream's samples (when
// STREAMINFO states the total), or until no frame follows; a stream cut short ends after its
// last whole frame.
void FileFLACAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "fLaC");
}
std::int32_t FileFLACAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    // STREAMINFO first: block type 0, length 34.
    return Has(s, 0, "fLaC") && (s[4] & 0x7FU) == 0 && Be32(s, 4) == (s[4] & 0x80U ? 0x80000022U : 0x22U)
               ? Claim(info, kRawFLAC)
               : 0;
}
std::int32_t FileFLACAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                             RawScanContext& context) {
    constexpr int kMaxBlocks = 1024;
    constexpr std::uint64_t kUnknownFrameMax = 1u << 20;
    RawByteWindow window(device, info.start, context.window);
    const std::uint8_t* si = window.At(8, 34);
    if (si == nullptr) return 0;
    const std::span<const std::uint8_t> streamInfo(si, 34);
    const std::uint64_t minFrame = (std::uint64_t{streamInfo[4]} << 16) | (streamInfo[5] << 8) | streamInfo[6];
    std::uint64_t maxFrame = (std::uint64_t{streamInfo[7]} << 16) | (streamInfo[8] << 8) | streamInfo[9];
    const std::uint64_t total = ((std::uint64_t{streamInfo[13]} & 15U) << 32) |
                                (std::uint64_t{streamInfo[14]} << 24) | (std::uint64_t{streamInfo[15]} << 16) |
                                (std::uint64_t{streamInfo[16]} << 8) | streamInfo[17];
    if (maxFrame == 0) maxFrame = kUnknownFrameMax;
    // The metadata blocks.
    std::uint64_t p = 4;
    for (int i = 0;; ++i) {
        const std::uint8_t* b = window.At(p, 4);
        if (b == nullptr || i >= kMaxBlocks) return 0;
        const bool last = (b[0] & 0x80U) != 0;
        p += 4 + ((std::uint64_t{b[1]} << 16) | (b[2] << 8) | b[3]);
        if (last) break;
    }
    const std::uint8_t* first = window.At(p, 2);
    if (first == nullptr || first[0] != 0xFF || (first[1] & 0xFE) != 0xF8) return 0;
    const std::uint8_t strategy = first[1] & 1U;
    std::uint64_t samples = 0;
    while (p <= context.defaultCarvedSize) {
        const std::uint8_t* hb = window.At(p, 16);
        std::size_t headerLength = 0;
        std::uint64_t frameSamples = 0;
        if (hb == nullptr || !flac::FrameHeader({hb, 16}, strategy, headerLength, frameSamples)) break;
        samples += frameSamples;
        const bool lastFrame = total != 0 && samples >= total;
        // The frame ends at e when the two bytes before e are the CRC-16 of [p, e - 2); the CRC
        // of [p, k) is kept as k moves on. For all but the last frame the next frame's header
        // must begin at e too. With no total stated, the first end with no frame after it ends
        // the stream.
        std::uint16_t crc = 0;
        std::uint64_t end = 0, streamEnd = 0;
        const std::uint64_t least = p + std::max<std::uint64_t>(headerLength + 2, minFrame);
        for (std::uint64_t k = p; k < p + maxFrame + 16; ++k) {
            const std::uint8_t* pair = window.At(k, 2);
            if (pair == nullptr) break;
            const std::uint8_t byte = pair[0];
            if (k + 2 >= least && ((std::uint32_t{pair[0]} << 8) | pair[1]) == crc) {
                const std::uint64_t e = k + 2;
                if (lastFrame) {
                    end = e;
                    break;
                }
                const std::uint8_t* next = window.At(e, 16);
                std::size_t nextLength = 0;
                std::uint64_t nextSamples = 0;
                if (next != nullptr && flac::FrameHeader({next, 16}, strategy, nextLength, nextSamples)) {
                    end = e;
                    break;
                }
                if (total == 0 && streamEnd == 0) streamEnd = e;
            }
            crc = flac::Crc16Step(crc, byte);
        }
        if (end == 0 && streamEnd != 0) {
            info.size = streamEnd;
            return 1;
        }
        if (end == 0) break;
        p = end;
        if (lastFrame) {
            info.size = p;
            return 1;
        }
    }
    // The frames end before the stated samples (a file cut short or damaged): the file as far
    // as its frames hold together.
    info.size = p;
    return 1;
}

void FileAnalyser_amr::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "#!AMR\n");
}
std::int32_t FileAnalyser_amr::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    if (!Has(s, 0, "#!AMR\n") || (s[6] & 0x83) != 0 || Has(s, 6, {0, 0, 0, 0})) return 0;
    return Claim(info, kRawAMR);
}
// AMR narrow-band: speech frames, each sized by the mode in its header byte, up to a byte that
// cannot be a frame header; files of one sector or less are not shown.
std::int32_t FileAnalyser_amr::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                             RawScanContext& context) {
    static constexpr std::uint8_t kFrameBytes[8] = {13, 14, 16, 18, 20, 21, 27, 32};
    constexpr std::uint64_t kMinSize = 512;
    RawByteWindow window(device, info.start, context.window);
    std::uint64_t p = 6;
    while (p <= context.defaultCarvedSize) {
        const std::uint8_t* h = window.At(p, 4);
        if (h == nullptr) break; // the file ends with the device
        if ((h[0] & 0x83) != 0 || (h[0] | h[1] | h[2] | h[3]) == 0) break;
        const std::uint64_t next = p + kFrameBytes[(h[0] >> 3) & 7];
        if (window.At(next - 1, 1) == nullptr) break;
        p = next;
    }
    if (p < kMinSize) return 0;
    info.size = p;
    return 1;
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
