#include "raw/analyser_picture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "raw/raw_readers.h"
#include "raw/raw_type_table.h"
#include "support/byte_reader.h"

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

namespace {

std::uint16_t Be16At(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t Be32At(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

bool SameNoCase(const std::uint8_t* p, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto a = p[i];
        auto b = static_cast<unsigned char>(text[i]);
        if (a >= 'a' && a <= 'z') a = static_cast<std::uint8_t>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
        if (a != b) return false;
    }
    return true;
}

// Sets the size and reports success.
std::int32_t Sized(CRawFileInfo& info, std::uint64_t size) {
    info.size = size;
    return 1;
}

} // namespace

// JPEG: the marker segments up to the start of scan, then the end-of-image marker searched in
// the scan data. Baseline, extended and progressive frames are sized (their frame headers are
// laid out alike, and only the end-of-image marker ends any of them); the walk stops at the
// default size.
std::int32_t FileJPGAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    enum class Variant { Jfif, Exif, Generic };
    RawByteWindow window(device, info.start, context.window);
    const std::uint64_t limit = context.defaultCarvedSize;
    const std::uint8_t* head = window.At(0, 10);
    if (head == nullptr || head[2] != 0xFF) return 0;
    Variant variant = Variant::Generic;
    if (SameNoCase(head + 6, "JFIF")) {
        if (std::memcmp(head + 6, "JFIF", 4) != 0) return 0;
        variant = Variant::Jfif;
    } else if (SameNoCase(head + 6, "Exif")) {
        variant = Variant::Exif;
    }
    bool frameSeen = false;
    unsigned precision = 0, frameComponents = 0, scanComponents = 0;
    std::uint64_t width = 0, height = 0;
    std::uint64_t p = 2;
    for (;;) {
        // Every segment begins with 0xFF: a walk that lands elsewhere has left the file.
        if (p > limit) return 0;
        const std::uint8_t* m = window.At(p, 4);
        if (m == nullptr || m[0] != 0xFF) return 0;
        const std::uint8_t marker = m[1];
        std::uint64_t length = marker == 0xFF ? 0 : Be16At(m + 2);
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            const std::uint8_t* f = window.At(p, 10);
            if (f == nullptr) return 0;
            precision = f[4];
            height = Be16At(f + 5);
            width = Be16At(f + 7);
            frameComponents = f[9];
            frameSeen = true;
        } else if (marker == 0xDA) {
            if (!frameSeen) return 0;
            const std::uint8_t* f = window.At(p, 5);
            if (f == nullptr) return 0;
            scanComponents = f[4];
            p += 2 + length;
            break;
        }
        p += 2 + length;
    }
    if (variant == Variant::Exif && precision != 8) return 0;
    if (variant == Variant::Generic &&
        (precision != 8 || frameComponents != 3 || scanComponents != 3))
        return 0;
    const std::uint64_t positions = std::min(width * height * 3, limit);
    for (std::uint64_t advanced = 0; advanced < positions; ++advanced) {
        const std::uint8_t* b = window.At(p + advanced, 2);
        if (b == nullptr) {
            // The device ends inside the scan: the file is cut at the last readable byte.
            return Sized(info,
                         window.At(p + advanced, 1) != nullptr ? p + advanced + 1 : p + advanced);
        }
        if (b[0] == 0xFF && b[1] == 0xD9) return Sized(info, p + advanced + 2);
    }
    return Sized(info, p + positions + 2);
}

void FilePNGAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
}
std::int32_t FilePNGAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) ? Claim(info, kRawPNG) : 0;
}

// PNG: chunk by chunk up to IEND, at most 20 MiB.
std::int32_t FilePNGAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    constexpr std::uint64_t kMaxPng = 20'971'520;
    RawByteWindow window(device, info.start, context.window);
    const std::uint8_t* head = window.At(8, 16);
    if (head == nullptr || std::memcmp(head + 4, "IHDR", 4) != 0 || Be32At(head + 8) == 0 ||
        Be32At(head + 12) == 0)
        return 0;
    bool ihdr = false, idat = false;
    std::uint64_t p = 8;
    for (;;) {
        const std::uint8_t* chunk = window.At(p, 8);
        if (chunk == nullptr) return 0;
        const std::uint64_t length = Be32At(chunk);
        const bool iend = std::memcmp(chunk + 4, "IEND", 4) == 0;
        ihdr = ihdr || std::memcmp(chunk + 4, "IHDR", 4) == 0;
        idat = idat || std::memcmp(chunk + 4, "IDAT", 4) == 0;
        p += 12 + length;
        if (iend) return Sized(info, p);
        if (p > kMaxPng) return 0;
        const std::uint8_t* next = window.At(p, 4);
        if (next == nullptr) return 0;
        if (Be32At(next) > kMaxPng) return ihdr && idat ? Sized(info, p) : 0;
    }
}

void FileGIFAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "GIF87a");
    AddKey(e, "GIF89a");
}
std::int32_t FileGIFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "GIF87a") || Has(s, 0, "GIF89a") ? Claim(info, kRawGIF) : 0;
}

namespace {

// The offset past a chain of data sub-blocks at p (each a length byte and its bytes, up to a
// zero length byte); 0 on a read failure or past limit.
std::uint64_t SkipSubBlocks(RawByteWindow& window, std::uint64_t p, std::uint64_t limit) {
    for (;;) {
        if (p > limit) return 0;
        const std::uint8_t* n = window.At(p, 1);
        if (n == nullptr) return 0;
        p += 1 + std::uint64_t{*n};
        if (*n == 0) return p;
    }
}

std::uint64_t ColourTableBytes(std::uint8_t flags) {
    return (flags & 0x80) != 0 ? 3 * (std::uint64_t{2} << (flags & 7)) : 0;
}

} // namespace

// GIF: extensions and images block by block up to the trailer, at most the default size.
std::int32_t FileGIFAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    constexpr std::uint64_t kSearch = 512;
    RawByteWindow window(device, info.start, context.window);
    const std::uint64_t limit = context.defaultCarvedSize;
    const std::uint8_t* head = window.At(0, 13);
    if (head == nullptr) return 0;
    std::uint64_t p = 13 + ColourTableBytes(head[10]);
    const std::uint8_t* b = window.At(p, 1);
    if (b == nullptr) return 0;
    while (*b == ',' || *b == '!') {
        while (*b == '!') {
            p = SkipSubBlocks(window, p + 2, limit);
            if (p == 0) return 0;
            b = window.At(p, 1);
            if (b == nullptr) return 0;
        }
        std::uint64_t searched = 0;
        while (*b != ',') {
            if (++searched >= kSearch) return 0;
            b = window.At(++p, 1);
            if (b == nullptr) return 0;
        }
        const std::uint8_t* descriptor = window.At(p, 10);
        if (descriptor == nullptr) return 0;
        p += 10 + ColourTableBytes(descriptor[9]) + 1;
        p = SkipSubBlocks(window, p, limit);
        if (p == 0) return 0;
        b = window.At(p, 1);
        // The trailer byte must exist: a file cut by the device's end is not sized past it.
        if (b == nullptr) return 0;
    }
    return Sized(info, p + 1);
}

// BMP: Windows headers only (40 or 124 bytes); the size field of the file header when it is
// one the picture's dimensions allow, else the size the dimensions give.
namespace {
namespace bmp {

constexpr std::uint64_t kFileHeader = 14;
constexpr std::uint64_t kHeaderBytes = 54;
// Room after the pixels that a stated size may cover (a colour profile, padding).
constexpr std::uint64_t kTrailSlack = 1u << 20;

// The file's size by its header: the pixel data's offset plus its bytes, for an uncompressed
// (or bit-field) picture of a known depth; 0 when the header does not tell.
std::uint64_t DimensionSize(support::LeReader h) {
    const std::uint64_t offset = h.U32(10);
    const std::uint64_t header = h.U32(14);
    const auto width = static_cast<std::int32_t>(h.U32(18));
    const auto height = static_cast<std::int32_t>(h.U32(22));
    const std::uint64_t depth = h.U16(28);
    const std::uint32_t compression = h.U32(30);
    if (!h.Ok() || offset < kFileHeader + header || width <= 0 || height == 0) return 0;
    if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32)
        return 0;
    const std::uint64_t rows =
        height < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(std::int64_t{height})
                   : static_cast<std::uint64_t>(height);
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * depth + 31) / 32 * 4;
    if (compression == 0 || compression == 3 || compression == 6) return offset + stride * rows;
    // Run-length and embedded pictures state their pixel bytes.
    const std::uint64_t image = h.U32(34);
    return image != 0 ? offset + image : 0;
}

// The stated size when the dimensions allow it (or do not tell), else 0.
std::uint64_t PlausibleStated(support::LeReader h) {
    const std::uint64_t stated = h.U32(2);
    if (stated < kHeaderBytes) return 0;
    const std::uint64_t byDimensions = DimensionSize(h);
    return byDimensions == 0 || stated <= byDimensions + kTrailSlack ? stated : 0;
}

} // namespace bmp
} // namespace

void FileBMPAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "BM");
}
std::int32_t FileBMPAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (!Has(s, 0, "BM") || Le16(s, 6) != 0 || Le16(s, 8) != 0) return 0;
    const std::uint32_t header = Le32(s, 14);
    if (header != 40 && header != 124) return 0;
    return Claim(info, kRawBMP, bmp::PlausibleStated(support::LeReader(s)));
}
// Called when the stated size is not plausible or the source cannot hold it: the stated size
// if it fits after all, else the size the dimensions give, else the headers.
std::int32_t FileBMPAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    const std::uint64_t available = BytesToEnd(device, info.start);
    RawByteWindow window(device, info.start, context.window);
    const std::uint8_t* p = window.At(0, bmp::kHeaderBytes);
    if (p == nullptr) {
        info.size = 0;
        return 0;
    }
    support::LeReader h(support::Bytes(p, bmp::kHeaderBytes));
    const std::uint64_t stated = bmp::PlausibleStated(h);
    if (stated != 0 && stated <= available) return Sized(info, stated);
    const std::uint64_t byDimensions = bmp::DimensionSize(h);
    if (byDimensions != 0 && byDimensions <= available) return Sized(info, byDimensions);
    return Sized(info, std::min(available, bmp::kFileHeader + h.U32(14)));
}

// Icons and cursors: a directory of up to 31 plausible entries (as many as the first sector
// holds; a width or height of 0 means 256), each image lying after the directory, the first
// one right after it. The file ends where its furthest image ends: writers put the images in
// any order, and an image may be a PNG as well as a bitmap.
void FileICOAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0x00, 0x00, 0x01, 0x00});
    AddKey(e, {0x00, 0x00, 0x02, 0x00});
}
std::int32_t FileICOAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    constexpr std::uint32_t kLeastImage = 40; // a bitmap header; a PNG is larger still
    constexpr std::uint64_t kMaxSize = 4'194'304;
    constexpr std::size_t kMaxEntries = (kSectorSize - 6) / 16;
    if (Le16(s, 0) != 0) return 0;
    const std::uint16_t kind = Le16(s, 2);
    const std::uint16_t count = Le16(s, 4);
    if ((kind != 1 && kind != 2) || count < 1 || count > kMaxEntries) return 0;
    const std::uint64_t directoryEnd = 6 + std::uint64_t{count} * 16;
    std::uint64_t end = 0;
    std::uint64_t firstImage = UINT64_MAX;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + i * 16; // inside the sector: count <= 31
        if (s[entry + 3] != 0) return 0;
        // Icons: colour planes 0 or 1 and at most 32 bits a pixel; cursors keep their hot spot
        // there instead.
        if (kind == 1 && (Le16(s, entry + 4) > 1 || Le16(s, entry + 6) > 32)) return 0;
        const std::uint32_t bytes = Le32(s, entry + 8);
        const std::uint32_t offset = Le32(s, entry + 12);
        if (bytes < kLeastImage || offset < directoryEnd) return 0;
        const std::uint64_t imageEnd = std::uint64_t{offset} + bytes;
        if (imageEnd > kMaxSize) return 0;
        end = std::max(end, imageEnd);
        firstImage = std::min<std::uint64_t>(firstImage, offset);
    }
    if (firstImage != directoryEnd) return 0;
    return Claim(info, kind == 1 ? kRawICO : kRawCursor, end);
}

void FilePSDAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "8BPS");
}
std::int32_t FilePSDAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "8BPS") ? Claim(info, kRawPSD) : 0;
}
// Photoshop: the header, three length-prefixed sections, then the merged image: raw planes, or
// run-length rows whose byte counts precede them.
std::int32_t FilePSDAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    RawByteWindow window(device, info.start, context.window);
    const std::uint8_t* h = window.At(0, 30);
    if (h == nullptr || Be16At(h + 4) != 1 || std::any_of(h + 6, h + 12, [](std::uint8_t b) {
            return b != 0;
        }))
        return 0;
    const std::uint64_t channels = Be16At(h + 12);
    const std::uint64_t height = Be32At(h + 14);
    const std::uint64_t width = Be32At(h + 18);
    const std::uint64_t depth = Be16At(h + 22);
    std::uint64_t p = 26 + 4 + std::uint64_t{Be32At(h + 26)};
    for (int section = 0; section < 2; ++section) { // image resources, layers and masks
        const std::uint8_t* l = window.At(p, 4);
        if (l == nullptr) return 0;
        p += 4 + std::uint64_t{Be32At(l)};
    }
    const std::uint8_t* c = window.At(p, 2);
    if (c == nullptr) return 0;
    const std::uint32_t compression = Be16At(c);
    p += 2;
    std::uint64_t data = 0;
    if (compression == 0) {
        // At most 2^16 x 2^32 x 2^32 x 2^16 / 8: kept in range by checking each step.
        const std::uint64_t limit = UINT64_MAX / 2;
        std::uint64_t bits = channels;
        for (std::uint64_t f : {height, width, depth}) {
            if (f != 0 && bits > limit / f) return 0;
            bits *= f;
        }
        data = bits / 8;
    } else if (compression == 1) {
        const std::uint64_t rows = channels * height;
        for (std::uint64_t r = 0; r < rows && p <= context.defaultCarvedSize; ++r, p += 2) {
            const std::uint8_t* n = window.At(p, 2);
            if (n == nullptr) return 0;
            data += Be16At(n);
        }
    } else {
        return 0;
    }
    if (data > UINT64_MAX - p || window.At(p + data - 1, 1) == nullptr) return 0;
    return Sized(info, p + data);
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

// A 16- or 32-bit number of a TIFF in its byte order.
std::uint32_t Tiff16(const std::uint8_t* p, bool big) {
    return big ? (std::uint32_t{p[0]} << 8) | p[1] : (std::uint32_t{p[1]} << 8) | p[0];
}
std::uint32_t Tiff32(const std::uint8_t* p, bool big) {
    return big ? (Tiff16(p, true) << 16) | Tiff16(p + 2, true)
               : (Tiff16(p + 2, false) << 16) | Tiff16(p, false);
}
std::uint64_t TiffValueBytes(std::uint32_t fieldType) {
    switch (fieldType) {
    case 3:
    case 8:
        return 2;
    case 4:
    case 9:
    case 11:
    case 13:
        return 4;
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
        return 8;
    default:
        return 1;
    }
}

} // namespace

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
// Olympus and Panasonic raw files are TIFF trees behind magic numbers of their own.
void TiffFiles::RegisterSignatures(std::vector<SignatureEntry>& e) {
    if (OwnCode() == kRawCR2) {
        AddKey(e, std::string_view("II*\0\x10", 5));
    } else if (OwnCode() == kRawORF) {
        AddKey(e, "IIRO");
        AddKey(e, "IIRS");
        AddKey(e, "MMOR");
    } else if (OwnCode() == kRawRW2) {
        AddKey(e, std::string_view("IIU\0", 4));
    } else {
        AddKey(e, std::string_view("II*\0", 4));
    }
}
std::int32_t TiffFiles::TestSector(SectorBytes s, CRawFileInfo& info, const CRAWSearchController*) {
    if (OwnCode() == kRawORF) {
        const bool known = Has(s, 0, "IIRO") || Has(s, 0, "IIRS") || Has(s, 0, "MMOR");
        const std::uint32_t first = Has(s, 0, "MM") ? Be32(s, 4) : Le32(s, 4);
        return known && first >= 8 ? Claim(info, kRawORF) : 0;
    }
    if (OwnCode() == kRawRW2) {
        return Has(s, 0, std::string_view("IIU\0", 4)) && Le32(s, 4) >= 8 ? Claim(info, kRawRW2) : 0;
    }
    if (OwnCode() == kRawCR2) {
        if (!Has(s, 0, std::string_view("II*\0\x10", 5))) return 0;
        if (!Has(s, 8, {'C', 'R', 0x02}) || Le32(s, 4) < 8) return 0;
        return Claim(info, kRawCR2);
    }
    if (!Has(s, 0, std::string_view("II*\0", 4)) || Le32(s, 4) < 8) return 0;
    return HasMakeTag(s) ? Claim(info, OwnCode()) : 0;
}

namespace {

// The byte order of a TIFF and its 16- and 32-bit numbers.
struct TiffOrder {
    bool big = false;
    [[nodiscard]] std::uint32_t U16(std::span<const std::uint8_t> b, std::size_t at) const {
        if (!support::InBounds(b.size(), at, 2)) return 0;
        return Tiff16(b.data() + at, big);
    }
    [[nodiscard]] std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) const {
        if (!support::InBounds(b.size(), at, 4)) return 0;
        return Tiff32(b.data() + at, big);
    }
};

// Reads up to length bytes of the file from offset.
std::vector<std::uint8_t> ReadRange(IStorageDev* device, std::uint64_t start, std::uint64_t offset,
                                    std::uint64_t length) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    bytes.resize(static_cast<std::size_t>(RawRangeRead(device, start, bytes.data(), offset, length)));
    return bytes;
}

// The walk of a camera raw file's image-directory tree: the largest end of any data a directory
// points to (strips, tiles, embedded JPEG previews, values stored out of line).
class TiffTreeWalk {
public:
    static constexpr std::uint64_t kDirectoryBytes = 8192;
    static constexpr int kMaxDepth = 5;
    static constexpr int kMaxChain = 255; // pages of a multi-page file
    static constexpr std::size_t kMaxSubDirectories = 32;
    static constexpr std::uint64_t kMaxArray = 65'536;

    // A walk that does not follow links looks at the first directory alone.
    TiffTreeWalk(IStorageDev* device, std::uint64_t start, TiffOrder order,
                 RawWindowBuffer& windowBuffer, bool followLinks = true)
        : device(device), start(start), order(order), windowBuffer(windowBuffer),
          followLinks(followLinks) {}

    // False when the directory at offset does not hold; its chain's later directories may fail
    // without failing it.
    bool Directory(std::uint64_t offset, int depth, int chain) {
        if (depth >= kMaxDepth || chain > kMaxChain || offset < 8) return false;
        if (++directoriesRead > kMaxDirectories) return false;
        const std::vector<std::uint8_t> d = ReadRange(device, start, offset, kDirectoryBytes);
        if (d.size() < 2) return false;
        const std::uint64_t entries =
            std::min<std::uint64_t>(order.U16(d, 0), (d.size() - 2) / 12);
        if (entries == 0) return false;
        // The directory itself, its entries and the link to the next one.
        largest = std::max(largest, offset + 2 + entries * 12 + 4);
        std::array<Pair, 5> pairs{}; // JPEG, strip, tile, image, alpha
        std::array<ArrayPair, 2> arrays{}; // strips, tiles
        std::vector<std::uint64_t> subDirectories;
        for (std::uint64_t i = 0; i < entries; ++i) {
            const std::uint8_t* e = d.data() + 2 + i * 12;
            const std::uint32_t tag = Tiff16(e, order.big);
            const std::uint32_t type = Tiff16(e + 2, order.big);
            const std::uint64_t count = Tiff32(e + 4, order.big);
            const std::uint64_t bytes = count * TiffValueBytes(type);
            const std::uint64_t valueOffset = Tiff32(e + 8, order.big);
            if (bytes > 4) {
                largest = std::max(largest, valueOffset + bytes);
            }
            if (count == 1 && bytes <= 4) {
                const std::uint64_t value = type == 1   ? e[8]
                                            : type == 3 ? Tiff16(e + 8, order.big)
                                            : type == 4 || type == 13 ? valueOffset
                                                                      : 0;
                if (Pair* pair = PairOf(pairs, tag)) {
                    (IsOffsetTag(tag) ? pair->offset : pair->count) = value;
                } else if (IsSubDirectoryTag(tag)) {
                    subDirectories.push_back(value);
                }
            } else if (count > 1) {
                if (tag == 273 || tag == 324) arrays[tag == 273 ? 0 : 1].offsets = e;
                if (tag == 279 || tag == 325) arrays[tag == 279 ? 0 : 1].counts = e;
                if (IsSubDirectoryTag(tag) && (type == 4 || type == 13)) {
                    for (std::uint64_t k = 0; k < std::min<std::uint64_t>(count, kMaxSubDirectories);
                         ++k) {
                        std::uint64_t sub = 0;
                        if (!Value(e, k, sub)) return false;
                        subDirectories.push_back(sub);
                    }
                }
            }
        }
        if (!followLinks) subDirectories.clear();
        for (std::uint64_t sub : subDirectories) {
            if (!Directory(sub, depth + 1, 0)) return false;
        }
        for (const Pair& pair : pairs) {
            if (pair.count == 0) continue;
            largest = std::max(largest, pair.offset + pair.count);
            imageData = true;
        }
        for (const ArrayPair& a : arrays) {
            if (a.offsets == nullptr && a.counts == nullptr) continue;
            if (a.offsets == nullptr || a.counts == nullptr || !ArrayEnd(a.offsets, a.counts))
                return false;
            imageData = true;
        }
        const std::uint64_t next = order.U32(d, 2 + static_cast<std::size_t>(entries) * 12);
        if (next != 0 && followLinks) (void)Directory(next, depth, chain + 1);
        return true;
    }

    [[nodiscard]] std::uint64_t Largest() const { return largest; }
    // Some directory pointed to strips, tiles or an embedded picture.
    [[nodiscard]] bool SawImageData() const { return imageData; }

private:
    // Directories read in all, against trees whose chains and children point back at each other.
    static constexpr int kMaxDirectories = 256;

    static bool IsOffsetTag(std::uint32_t tag) {
        return tag == 513 || tag == 273 || tag == 324 || tag == 48320 || tag == 48322;
    }
    static bool IsSubDirectoryTag(std::uint32_t tag) {
        return tag == 330 || tag == 33424 || tag == 34665;
    }
    struct Pair {
        std::uint64_t offset = 0, count = 0;
    };
    struct ArrayPair {
        const std::uint8_t* offsets = nullptr; // entries of the two array tags
        const std::uint8_t* counts = nullptr;
    };

    static Pair* PairOf(std::array<Pair, 5>& pairs, std::uint32_t tag) {
        switch (tag) {
        case 513:
        case 514:
            return &pairs[0];
        case 273:
        case 279:
            return &pairs[1];
        case 324:
        case 325:
            return &pairs[2];
        case 48320:
        case 48321:
            return &pairs[3];
        case 48322:
        case 48323:
            return &pairs[4];
        default:
            return nullptr;
        }
    }

    // Value k of the array entry e (16- or 32-bit values, in the entry when they fit).
    bool Value(const std::uint8_t* e, std::uint64_t k, std::uint64_t& value) {
        const std::uint32_t type = Tiff16(e + 2, order.big);
        const std::uint64_t count = Tiff32(e + 4, order.big);
        const std::uint64_t width = type == 3 ? 2 : 4;
        if (type != 3 && type != 4 && type != 13) return false;
        if (count * width <= 4) {
            value = width == 2 ? Tiff16(e + 8 + k * 2, order.big) : Tiff32(e + 8, order.big);
            return true;
        }
        RawByteWindow window(device, start, windowBuffer);
        const std::uint8_t* v = window.At(std::uint64_t{Tiff32(e + 8, order.big)} + k * width, width);
        if (v == nullptr) return false;
        value = width == 2 ? Tiff16(v, order.big) : Tiff32(v, order.big);
        return true;
    }

    // The strips or tiles of one array pair: both of the same non-zero count.
    bool ArrayEnd(const std::uint8_t* offsets, const std::uint8_t* counts) {
        const std::uint64_t n = Tiff32(offsets + 4, order.big);
        if (n == 0 || n != Tiff32(counts + 4, order.big)) return false;
        for (std::uint64_t i = 0; i < std::min(n, kMaxArray); ++i) {
            std::uint64_t o = 0, c = 0;
            if (!Value(offsets, i, o) || !Value(counts, i, c)) return false;
            largest = std::max(largest, o + c);
        }
        return true;
    }

    IStorageDev* device; // not owned
    std::uint64_t start;
    TiffOrder order;
    RawWindowBuffer& windowBuffer;
    std::uint64_t largest = 0;
    bool imageData = false;
    bool followLinks;
    int directoriesRead = 0;
};

// The maker's name from tag 271 of the directory at offset of the first bytes of a file, and
// where it lies; false when the directory or the tag is not there.
bool FindMake(std::span<const std::uint8_t> b, TiffOrder order, std::uint64_t dir,
              std::uint64_t& make) {
    if (dir < 8 || dir >= b.size()) return false;
    const std::uint64_t entries = order.U16(b, static_cast<std::size_t>(dir));
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t e = dir + 2 + i * 12;
        if (!support::InBounds(b.size(), e, 12)) return false;
        if (order.U16(b, static_cast<std::size_t>(e)) != 271) continue;
        const std::uint64_t count = order.U32(b, static_cast<std::size_t>(e + 4));
        make = count <= 4 ? e + 8 : order.U32(b, static_cast<std::size_t>(e + 8));
        return true;
    }
    return false;
}
// The value of tag in the directory at dir (0 when absent), or the next directory's offset.
std::uint64_t DirectoryLink(std::span<const std::uint8_t> b, TiffOrder order, std::uint64_t dir,
                            std::uint32_t tag) {
    if (dir < 8 || dir >= b.size()) return 0;
    const std::uint64_t entries = order.U16(b, static_cast<std::size_t>(dir));
    if (tag == 0) return order.U32(b, static_cast<std::size_t>(dir + 2 + entries * 12));
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t e = dir + 2 + i * 12;
        if (!support::InBounds(b.size(), e, 12)) return 0;
        if (order.U16(b, static_cast<std::size_t>(e)) == tag)
            return order.U32(b, static_cast<std::size_t>(e + 8));
    }
    return 0;
}

bool HasText(std::span<const std::uint8_t> b, std::uint64_t at, std::string_view text) {
    return support::InBounds(b.size(), at, text.size()) &&
           std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

// A DNG (its first directory holds the DNG version tag) keeps the type it was found as, whoever
// made the camera.
bool IsDng(std::span<const std::uint8_t> b, TiffOrder order, std::uint64_t first) {
    constexpr std::uint32_t kDngVersion = 50706;
    return DirectoryLink(b, order, first, kDngVersion) != 0;
}

// The raw type a TIFF-shaped file of the maker named at `make` is, for the makers whose raw
// files are plain TIFF trees (Nikon, Pentax and Ricoh's Pentax line); 0 for any other.
std::int32_t MakerRawType(std::span<const std::uint8_t> b, std::uint64_t make) {
    if (HasText(b, make, "NIKON")) return kRawNEF;
    if (HasText(b, make, "PENTAX") || HasText(b, make, "RICOH IMAGING")) return kRawPEF;
    return 0;
}

// The maker's raw type of the TIFF whose first bytes are head; 0 when it names none.
std::int32_t MakerRawTypeOf(std::span<const std::uint8_t> head) {
    if (head.size() < 8) return 0;
    const TiffOrder order{HasText(head, 0, "MM")};
    const std::uint64_t first = order.U32(head, 4);
    std::uint64_t make = 0;
    if (!FindMake(head, order, first, make) || IsDng(head, order, first)) return 0;
    return MakerRawType(head, make);
}

} // namespace

// Camera raw: DNG, ARW and SR2 are told apart by the maker's name; the size is the far end of
// the data the directory tree points to.
std::int32_t TiffFiles::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                      RawScanContext& context) {
    constexpr std::uint64_t kMakeBytes = 2048;
    constexpr std::uint64_t kHeadBytes = 8192;
    const std::vector<std::uint8_t> head = ReadRange(device, info.start, 0, kHeadBytes);
    if (head.size() < kHeadBytes) return 0;
    const TiffOrder order{HasText(head, 0, "MM")};
    const std::uint64_t first = order.U32(head, 4);
    if (OwnCode() != kRawCR2 && OwnCode() != kRawORF && OwnCode() != kRawRW2) {
        const std::span<const std::uint8_t> b(head.data(), kMakeBytes);
        std::uint64_t make = 0;
        const bool found = FindMake(b, order, first, make) ||
                           FindMake(b, order, DirectoryLink(b, order, first, 34665), make) ||
                           FindMake(b, order, DirectoryLink(b, order, first, 0), make);
        if (found && make + 30 <= kMakeBytes) {
            if (HasText(b, make, "SONY")) {
                info.type = HasText(b, make + 6, "DSC-R1") ? kRawSR2 : kRawARW;
            } else if (HasText(b, make, "Canon")) {
                info.type = kRawDNG;
            } else if (const std::int32_t maker = MakerRawType(b, make);
                       maker != 0 && !IsDng(b, order, first)) {
                info.type = maker;
            }
        } else if (std::search(b.begin(), b.end(), "SONY", "SONY" + 4) != b.end()) {
            info.type = kRawARW;
        }
    }
    TiffTreeWalk walk(device, info.start, order, context.window);
    if (!walk.Directory(first, 0, 0) || walk.Largest() == 0) return 0;
    RawByteWindow window(device, info.start, context.window);
    if (window.At(walk.Largest() - 1, 1) == nullptr) return 0;
    return Sized(info, walk.Largest());
}

// Plain TIFF: every page along the directory chain, with its strips or tiles, its
// sub-directories and the values its entries point to out of line, and the directories
// themselves (writers often put them after the pixels). The file ends at the furthest of them.
std::int32_t FileTIFAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    std::array<std::uint8_t, 8> head{};
    if (device == nullptr || RawRangeRead(device, info.start, head.data(), 0, head.size()) != head.size())
        return 0;
    const bool big = std::memcmp(head.data(), "MM\0*", 4) == 0;
    if (!big && std::memcmp(head.data(), "II*\0", 4) != 0) return 1;
    const TiffOrder order{big};
    const std::uint64_t first = order.U32(head, 4);
    if (first > context.defaultCarvedSize) return 0;
    RawByteWindow window(device, info.start, context.window);
    // When the pages and sub-images do not hold together inside the device (a file cut short,
    // links into what followed it), the first directory alone sizes the file.
    for (const bool followLinks : {true, false}) {
        TiffTreeWalk walk(device, info.start, order, context.window, followLinks);
        if (!walk.Directory(first, 0, 0) || !walk.SawImageData() || walk.Largest() == 0) continue;
        if (window.At(walk.Largest() - 1, 1) == nullptr) continue;
        const std::int32_t maker = MakerRawTypeOf(ReadRange(device, info.start, 0, 2048));
        if (maker != 0) info.type = maker;
        return Sized(info, walk.Largest());
    }
    return 0;
}

// Canon CRW: the heap's trailer, searched from 1 MiB to 30 MiB: a 0x0A "0" record whose 32-bit
// field ten bytes on points back 58 bytes before the file's end.
std::int32_t FileCRWAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    constexpr std::uint64_t kFirst = 1'048'576;
    constexpr std::uint64_t kLast = 31'457'279;
    // Looked at in steps of 500 bytes, each with the 13 bytes after it.
    constexpr std::uint64_t kStep = 500;
    constexpr std::uint64_t kTrailer = 14;
    RawByteWindow window(device, info.start, context.window);
    for (std::uint64_t p = kFirst; p <= kLast; p += kStep) {
        const std::uint8_t* t = window.At(p, kStep + kTrailer - 1);
        if (t == nullptr) {
            // The device ends within this step: look at what is left of it a byte at a time.
            for (std::uint64_t q = p; q < p + kStep && q <= kLast; ++q) {
                const std::uint8_t* b = window.At(q, kTrailer);
                if (b == nullptr) return 0;
                if (b[0] == 0x0A && b[1] == '0' &&
                    support::LeReader(std::span<const std::uint8_t>(b, kTrailer)).U32(10) == q + kTrailer - 72)
                    return Sized(info, q + kTrailer);
            }
            return 0;
        }
        const std::span<const std::uint8_t> bytes(t, kStep + kTrailer - 1);
        for (std::uint64_t i = 0; i < kStep && p + i <= kLast; ++i) {
            if (bytes[i] != 0x0A || bytes[i + 1] != '0') continue;
            if (support::LeReader(bytes.subspan(i, kTrailer)).U32(10) == p + i + kTrailer - 72)
                return Sized(info, p + i + kTrailer);
        }
    }
    return 0;
}

void FileCRWAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "II");
}
std::int32_t FileCRWAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    return Has(s, 0, "II") && Has(s, 6, "HEAPCCDR") ? Claim(info, kRawCRW) : 0;
}

// Fujifilm raw: its own header, then the embedded JPEG, the CFA header and the CFA data, each
// an offset and a length (big-endian) from 84; the file ends where the last of them ends.
void FileRAFAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "FUJIFILMCCD-RAW ");
}
std::int32_t FileRAFAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    constexpr std::uint64_t kMaxPart = 1u << 30;
    if (!Has(s, 0, "FUJIFILMCCD-RAW ")) return 0;
    std::uint64_t end = 0;
    for (std::size_t field = 84; field < 108; field += 8) {
        const std::uint64_t offset = Be32(s, field);
        const std::uint64_t length = Be32(s, field + 4);
        if (offset > kMaxPart || length > kMaxPart) return 0;
        if (length != 0) end = std::max(end, offset + length);
    }
    return end > 108 ? Claim(info, kRawRAF, end) : 0;
}

// DPX: big-endian "SDPX" or little-endian "XPDS", format version 1 or 2. The file ends at the
// larger of the size its header states and the end of its last image element: some writers
// state the size the pixels would take at 8 bits.
void FileAnalyser_dpx::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, "SDPX");
    AddKey(e, "XPDS");
}
std::int32_t FileAnalyser_dpx::TestSector(SectorBytes s, CRawFileInfo& info,
                                          const CRAWSearchController*) {
    const bool big = Has(s, 0, "SDPX");
    if (!big && !Has(s, 0, "XPDS")) return 0;
    if (!Has(s, 8, std::string_view("V1.0\0\0\0\0", 8)) && !Has(s, 8, std::string_view("V2.0\0\0\0\0", 8)))
        return 0;
    const std::uint32_t stated = big ? Be32(s, 16) : Le32(s, 16);
    const std::uint32_t dataOffset = big ? Be32(s, 4) : Le32(s, 4);
    if (stated < 19 || dataOffset < 768) return 0;
    return Claim(info, kRawDPX);
}

namespace {
namespace dpx {

constexpr std::size_t kHeaderBytes = 1664; // file and image information headers
constexpr std::size_t kElements = 780;     // eight image elements of 72 bytes
constexpr std::size_t kElementBytes = 72;

// Components a pixel of an element holds, by its descriptor; 0 when unknown.
std::uint64_t Components(std::uint8_t descriptor) {
    switch (descriptor) {
    case 1: case 2: case 3: case 4: case 6: case 8:
        return 1;
    case 100: // 4:2:2, two components a pixel on average
        return 2;
    case 50: case 102:
        return 3;
    case 51: case 52: case 101: case 103:
        return 4;
    case 104:
        return 3; // 4:2:2:4, three on average
    default:
        return 0;
    }
}

// The bytes a line of an element takes: lines are padded to 32-bit words; 10-bit samples
// filled (packing 1 or 2) go three to a word, 12-bit ones one to 16 bits.
std::uint64_t LineBytes(std::uint64_t samples, std::uint32_t bits, std::uint16_t packing) {
    std::uint64_t lineBits = 0;
    if (bits == 10 && packing != 0) {
        lineBits = (samples + 2) / 3 * 32;
    } else if (bits == 12 && packing != 0) {
        lineBits = samples * 16;
    } else {
        lineBits = samples * bits;
    }
    return (lineBits + 31) / 32 * 4;
}

template <typename Reader>
std::uint64_t ElementsEnd(Reader& h) {
    constexpr std::uint64_t kMaxSide = 1u << 16;
    const std::uint64_t elements = h.U16(770);
    const std::uint64_t width = h.U32(772);
    const std::uint64_t height = h.U32(776);
    if (!h.Ok() || elements == 0 || elements > 8 || width == 0 || height == 0 || width > kMaxSide ||
        height > kMaxSide)
        return 0;
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < elements; ++i) {
        const std::size_t e = kElements + static_cast<std::size_t>(i) * kElementBytes;
        const std::uint64_t components = Components(h.U8(e + 20));
        const std::uint32_t bits = h.U8(e + 23);
        const std::uint16_t packing = h.U16(e + 24);
        const std::uint64_t offset = h.U32(e + 28);
        const std::uint64_t lineEnd = h.U32(e + 32);
        const std::uint64_t imageEnd = h.U32(e + 36);
        if (!h.Ok() || components == 0 || offset < kHeaderBytes / 2) return 0;
        if (bits != 1 && bits != 8 && bits != 10 && bits != 12 && bits != 16 && bits != 32 &&
            bits != 64)
            return 0;
        // Padding fields of all ones mean none.
        const std::uint64_t linePad = lineEnd == 0xFFFFFFFFU ? 0 : lineEnd;
        const std::uint64_t imagePad = imageEnd == 0xFFFFFFFFU ? 0 : imageEnd;
        const std::uint64_t bytes =
            height * (LineBytes(width * components, bits, packing) + linePad) + imagePad;
        end = std::max(end, offset + bytes);
    }
    return end;
}

} // namespace dpx
} // namespace

std::int32_t FileAnalyser_dpx::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                             RawScanContext&) {
    std::array<std::uint8_t, dpx::kHeaderBytes> header{};
    if (RawRangeRead(device, info.start, header.data(), 0, header.size()) != header.size()) return 0;
    const bool big = std::memcmp(header.data(), "SDPX", 4) == 0;
    std::uint64_t stated = 0, elements = 0;
    if (big) {
        support::BeReader h(header);
        stated = h.U32(16);
        elements = dpx::ElementsEnd(h);
    } else {
        support::LeReader h(header);
        stated = h.U32(16);
        elements = dpx::ElementsEnd(h);
    }
    info.size = std::max(stated, elements);
    return 1;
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
// each an offset and a length. The file ends where its last section ends. Plain EPS, a
// "%!PS-Adobe-" line naming "EPSF-", ends at its "%%EOF" line.
void FileEPSAnalyser::RegisterSignatures(std::vector<SignatureEntry>& e) {
    AddKey(e, {0xC5, 0xD0, 0xD3, 0xC6});
    AddKey(e, "%!PS-Adobe-");
}
std::int32_t FileEPSAnalyser::TestSector(SectorBytes s, CRawFileInfo& info,
                                         const CRAWSearchController*) {
    if (Has(s, 0, "%!PS-Adobe-")) {
        // The first line, e.g. "%!PS-Adobe-3.0 EPSF-3.0", within 64 bytes.
        constexpr std::size_t kFirstLine = 64;
        for (std::size_t off = 11; off + 6 <= kFirstLine; ++off) {
            if (s[off] == '\r' || s[off] == '\n') return 0;
            if (Has(s, off, " EPSF-")) return Claim(info, kRawEPS);
        }
        return 0;
    }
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
// Only plain EPS is walked: a binary header that states more than the device holds keeps the
// size it is given.
std::int32_t FileEPSAnalyser::DetermineSize(CRawFileInfo& info, IStorageDev* device,
                                            RawScanContext& context) {
    static constexpr std::uint8_t kEnd[] = {'%', '%', 'E', 'O', 'F'};
    RawByteWindow window(device, info.start, context.window);
    const std::uint8_t* head = window.At(0, 11);
    if (head == nullptr || std::memcmp(head, "%!PS-Adobe-", 11) != 0) return 1;
    std::uint64_t size = 0;
    if (!FindEndMarker(window, kEnd, context.defaultCarvedSize, size)) return 0;
    // The marker's line end belongs to the file.
    const std::uint8_t* next = window.At(size, 1);
    if (next != nullptr && *next == '\r') {
        ++size;
        next = window.At(size, 1);
    }
    if (next != nullptr && *next == '\n') ++size;
    return Sized(info, size);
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
