// The size walks of the picture analysers: real encoder output planted in noise is carved to
// its exact bytes, and broken or hostile structures end the walk without reading past the device.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "raw/analyser_picture.h"
#include "raw/carving_samples.h"
#include "raw/raw_type_table.h"
#include "testkit/memory_dev.h"

using namespace carving_samples;

TEST(PictureWalks, EncodedPicturesInNoiseAreCarvedToTheirExactBytes) {
    ExpectSamplesCarvedExactly({
        {"photo-small.jpg", kRawJPG},   {"photo-grey.jpg", kRawJPG}, {"photo-large.jpg", kRawJPG},
        {"image-rgb.png", kRawPNG},     {"image-palette.png", kRawPNG},
        {"image-text.png", kRawPNG},    {"still.gif", kRawGIF},      {"animation.gif", kRawGIF},
        {"image-le.tif", kRawTIF},      {"image-be.tif", kRawTIF},
        {"image-rle.psd", kRawPSD},     {"image-raw.psd", kRawPSD},
        {"photo-progressive.jpg", kRawJPG},
        // Every page of a multi-page TIFF, tiles, and many strips; DPX whose pixels take more
        // than its header states; plain EPS; an icon with a 256-pixel PNG image.
        {"image-pages.tif", kRawTIF},   {"image-tiled.tif", kRawTIF},
        {"image-strips.tif", kRawTIF},  {"image.dpx", kRawDPX},
        {"drawing.eps", kRawEPS},       {"icon-sizes.ico", kRawICO},
        {"photo.webp", kRawWEBP},       {"photo.heic", kRawHEIC},
        {"photo.avif", kRawAVIF},
    });
}

TEST(PictureWalks, BrokenAndHostileStructuresEndTheWalk) {
    const std::vector<std::uint8_t> jpeg = Sample("photo-small.jpg");
    const std::vector<std::uint8_t> png = Sample("image-rgb.png");
    const std::vector<std::uint8_t> gif = Sample("animation.gif");
    ASSERT_GT(jpeg.size(), 200U);
    ASSERT_GT(png.size(), 100U);

    // The JPEG's scan data begins after its start-of-scan segment.
    std::size_t scan = 0;
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            scan = i + 2 + (std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
            break;
        }
    }
    ASSERT_NE(scan, 0U);
    // Without its end marker, with zeros after it: cut at width x height x 3 bytes of scan.
    std::vector<std::uint8_t> noEoi(jpeg.begin(), jpeg.end() - 2);
    noEoi.resize(scan + 96 * 64 * 3 + 4096, 0);
    // Without its end marker, cut by the device's end.
    std::vector<std::uint8_t> cutJpeg(jpeg.begin(), jpeg.begin() + 1000);
    cutJpeg.resize(1024, 0);
    // A segment length that walks off the segment chain.
    std::vector<std::uint8_t> strayJpeg = jpeg;
    Put(strayJpeg, 4, {0x00, 0x11});
    // A lossless frame (0xC3) is not sized.
    std::vector<std::uint8_t> lossless = jpeg;
    for (std::size_t i = 2; i + 1 < scan; ++i) {
        if (lossless[i] == 0xFF && lossless[i + 1] == 0xC0) {
            lossless[i + 1] = 0xC3;
            break;
        }
    }

    // PNG: after IHDR, a chunk whose length is 2^31, with and without image data before it.
    std::vector<std::uint8_t> hugeAfterIdat(png.begin(), png.end() - 12);
    PutBe32(hugeAfterIdat, hugeAfterIdat.size(), 0x8000'0000U);
    PutText(hugeAfterIdat, hugeAfterIdat.size(), "IDAT");
    std::vector<std::uint8_t> hugeFirst(png.begin(), png.begin() + 33);
    PutBe32(hugeFirst, 33, 0x8000'0000U);
    PutText(hugeFirst, 37, "IDAT");
    std::vector<std::uint8_t> zeroWidth = png;
    PutBe32(zeroWidth, 16, 0);
    std::vector<std::uint8_t> noIend(png.begin(), png.end() - 12);

    // GIF: a comment extension between the last image and the trailer; a sub-block chain that
    // runs past the device's end.
    std::vector<std::uint8_t> commentLast(gif.begin(), gif.end() - 1);
    Put(commentLast, commentLast.size(), {0x21, 0xFE, 0x03, 'e', 'n', 'd', 0x00, 0x3B});
    std::vector<std::uint8_t> endless(gif.begin(), gif.begin() + 2000);
    endless.resize(4096, 0xFF);

    // TIFF: a directory of more than 512 entries; a strip that ends past the device.
    const std::vector<std::uint8_t> tif = Sample("image-le.tif");
    ASSERT_GT(tif.size(), 100U);
    const std::size_t dir = tif[4] | std::size_t{tif[5]} << 8 | std::size_t{tif[6]} << 16;
    std::vector<std::uint8_t> manyEntries = tif;
    Put(manyEntries, dir, {0x01, 0x02});
    std::vector<std::uint8_t> stripPastEnd(tif.begin(), tif.begin() + 4096);
    Put(stripPastEnd, 4, {0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x11, 0x01, 0x04, 0x00, 0x01, 0x00,
                          0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x17, 0x01, 0x04, 0x00, 0x01, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00});

    FileJPGAnalyser jpg;
    FileTIFAnalyser tifAnalyser;
    FilePNGAnalyser pngAnalyser;
    FileGIFAnalyser gifAnalyser;
    ExpectSizes({
        {"JPEG without its end marker is cut after width x height x 3 bytes", jpg, noEoi, 1,
         scan + 96 * 64 * 3 + 2},
        {"JPEG cut by the device's end ends there", jpg, cutJpeg, 1, 1024},
        {"JPEG whose segment chain leaves its markers is rejected", jpg, strayJpeg, 0, 0},
        {"JPEG with only a lossless frame is rejected", jpg, lossless, 0, 0},
        {"PNG with a 2^31 chunk length after its image data ends before it", pngAnalyser,
         hugeAfterIdat, 1, png.size() - 12},
        {"PNG with a 2^31 chunk length before any image data is rejected", pngAnalyser, hugeFirst,
         0, 0},
        {"PNG with a zero width is rejected", pngAnalyser, zeroWidth, 0, 0},
        {"PNG without IEND running into the device's end is rejected", pngAnalyser, noIend, 0, 0},
        {"TIFF with more than 512 directory entries is rejected", tifAnalyser, manyEntries, 0, 0},
        {"TIFF whose strip ends past the device is rejected", tifAnalyser, stripPastEnd, 0, 0},
        {"GIF with a comment before its trailer is rejected", gifAnalyser, commentLast, 0, 0},
        {"GIF whose sub-blocks run into the device's end is rejected", gifAnalyser, endless, 0, 0},
    });
}

namespace {

void PutLe(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int bytes) {
    if (b.size() < at + static_cast<std::size_t>(bytes)) b.resize(at + static_cast<std::size_t>(bytes));
    for (int i = 0; i < bytes; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A little-endian TIFF directory entry.
void Entry(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t tag, std::uint16_t type,
           std::uint32_t count, std::uint32_t value) {
    PutLe(b, at, tag, 2);
    PutLe(b, at + 2, type, 2);
    PutLe(b, at + 4, count, 4);
    PutLe(b, at + 8, value, 4);
}

// A camera-raw file: "II*", its first directory at 8 with the given entries and next link.
std::vector<std::uint8_t> CameraRaw(
    std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t, std::uint32_t>>
        entries,
    std::uint32_t next = 0, std::size_t size = 16384) {
    std::vector<std::uint8_t> b(size, 0);
    Put(b, 0, {'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00});
    PutLe(b, 8, entries.size(), 2);
    std::size_t at = 10;
    for (const auto& [tag, type, count, value] : entries) {
        Entry(b, at, tag, type, count, value);
        at += 12;
    }
    PutLe(b, at, next, 4);
    return b;
}

} // namespace

TEST(PictureWalks, CameraRawTreesPhotoshopAndCrwAreSizedByTheirStructure) {
    // Camera raw: a JPEG preview in the first directory, strips in a sub-directory (tag 330)
    // and an Exif directory with a value stored out of line; the far end of all of them counts.
    std::vector<std::uint8_t> tree = CameraRaw({{271, 2, 6, 200}, {330, 4, 1, 400},
                                                {34665, 4, 1, 600}, {513, 4, 1, 1000},
                                                {514, 4, 1, 3000}}, 0, 20480);
    PutText(tree, 200, "Canon");
    tree[400] = 2; // sub-directory: strip offsets and counts, two each, out of line
    Entry(tree, 402, 273, 4, 2, 800);
    Entry(tree, 414, 279, 4, 2, 808);
    PutLe(tree, 800, 5000, 4);
    PutLe(tree, 804, 9000, 4);
    PutLe(tree, 808, 4000, 4);
    PutLe(tree, 812, 7000, 4); // 9000 + 7000 = 16000 is the far end
    tree[600] = 1;
    Entry(tree, 602, 37500, 7, 100, 1500); // maker note: 1600
    // The same tree with a maker of Sony (ARW), or a Sony DSC-R1 (SR2).
    std::vector<std::uint8_t> sony = tree;
    PutText(sony, 200, "SONY");
    PutText(sony, 206, "DSC-R1");
    Entry(sony, 10, 271, 2, 12, 200);
    std::vector<std::uint8_t> arw = tree;
    PutText(arw, 200, "SONY");
    PutText(arw, 206, "DSC-RX");
    Entry(arw, 10, 271, 2, 12, 200);
    // Strip arrays of different counts fail the directory, and so the file.
    std::vector<std::uint8_t> unequal = tree;
    Entry(unequal, 414, 279, 4, 3, 808);
    // Hostile: a directory naming itself as 32 sub-directories and as its next one.
    std::vector<std::uint8_t> selfTree = CameraRaw({{330, 4, 32, 200}, {513, 4, 1, 100},
                                                    {514, 4, 1, 100}}, 8);
    for (std::size_t i = 0; i < 32; ++i)
        PutLe(selfTree, 200 + i * 4, 8, 4);
    // A first directory below offset 8, and one with no entries.
    std::vector<std::uint8_t> lowFirst = CameraRaw({{513, 4, 1, 100}});
    PutLe(lowFirst, 4, 4, 4);
    std::vector<std::uint8_t> noEntries = CameraRaw({});

    // Photoshop: version 2 (large document) is rejected; dimensions whose raw planes overflow
    // are rejected; run-length rows beyond the device are rejected.
    const std::vector<std::uint8_t> psd = Sample("image-raw.psd");
    ASSERT_GT(psd.size(), 64U);
    std::vector<std::uint8_t> psb = psd;
    Put(psb, 4, {0x00, 0x02});
    std::vector<std::uint8_t> giantPsd(psd.begin(), psd.begin() + 4096);
    Put(giantPsd, 12, {0x00, 0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10});

    // CRW: the heap trailer 1.2 MB in; without one the file is rejected.
    constexpr std::size_t kTrailer = 1'200'000;
    std::vector<std::uint8_t> crw(kTrailer + 14 + 512, 0x33);
    Put(crw, 0, {'I', 'I', 0x1A, 0x00, 0x00, 0x00});
    PutText(crw, 6, "HEAPCCDR");
    Put(crw, kTrailer, {0x0A, '0'});
    PutLe(crw, kTrailer + 10, kTrailer + 14 - 72, 4);
    std::vector<std::uint8_t> crwNoTrailer = crw;
    crwNoTrailer[kTrailer] = 0;

    TiffFiles dng(kRawDNG);
    FilePSDAnalyser psdAnalyser;
    FileCRWAnalyser crwAnalyser;
    struct Case {
        const char* name;
        IRawFileAnalyser& analyser;
        const std::vector<std::uint8_t>& bytes;
        std::int32_t result;
        std::uint64_t size;
        std::int32_t type;
    };
    const Case cases[] = {
        {"camera raw is sized by the far end of its directory tree", dng, tree, 1, 16000, kRawDNG},
        {"a Sony DSC-R1 is an SR2", dng, sony, 1, 16000, kRawSR2},
        {"another Sony is an ARW", dng, arw, 1, 16000, kRawARW},
        {"strip arrays of different lengths reject the file", dng, unequal, 0, 0, 0},
        {"a directory that names itself everywhere ends the walk", dng, selfTree, 0, 0, 0},
        {"a first directory below offset 8 rejects the file", dng, lowFirst, 0, 0, 0},
        {"a first directory without entries rejects the file", dng, noEntries, 0, 0, 0},
        {"a large Photoshop document is rejected", psdAnalyser, psb, 0, 0, 0},
        {"Photoshop raw planes larger than the device are rejected", psdAnalyser, giantPsd, 0, 0,
         0},
        {"CRW ends after its heap trailer", crwAnalyser, crw, 1, kTrailer + 14, 0},
        {"CRW without a heap trailer is rejected", crwAnalyser, crwNoTrailer, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::MemoryDev dev(std::vector<std::uint8_t>(c.bytes));
        RawScanContext context;
        context.defaultCarvedSize = 1'000'000;
        CRawFileInfo info;
        info.type = c.analyser.OwnCode(); // as the sector test leaves it
        EXPECT_EQ(c.analyser.DetermineSize(info, &dev, context), c.result);
        EXPECT_EQ(info.size, c.size);
        if (c.result == 1 && c.type != 0) {
            EXPECT_EQ(info.type, c.type);
        }
    }
}
