// The size walks of the picture analysers: real encoder output planted in noise is carved to
// its exact bytes, and broken or hostile structures end the walk without reading past the device.
#include <gtest/gtest.h>

#include <cstring>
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
    });
}

TEST(PictureWalks, ProgressiveJpegIsNotSized) {
    // Only baseline frames are sized: a progressive JPEG has no baseline frame before its scan.
    FileJPGAnalyser jpg;
    std::int32_t result = -1;
    EXPECT_EQ(SizeOf(jpg, Sample("photo-progressive.jpg"), result), 0U);
    EXPECT_EQ(result, 0);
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
    struct Case {
        const char* name;
        IRawFileAnalyser& analyser;
        const std::vector<std::uint8_t>& bytes;
        std::int32_t result;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"JPEG without its end marker is cut after width x height x 3 bytes", jpg, noEoi, 1,
         scan + 96 * 64 * 3 + 2},
        {"JPEG cut by the device's end ends there", jpg, cutJpeg, 1, 1024},
        {"JPEG whose segment chain leaves its markers is rejected", jpg, strayJpeg, 0, 0},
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t result = -1;
        EXPECT_EQ(SizeOf(c.analyser, c.bytes, result), c.size);
        EXPECT_EQ(result, c.result);
    }
}
