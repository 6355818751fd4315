// The size walks of the audio and video analysers: real encoder output planted in noise is
// carved to its exact bytes, and broken or hostile structures end the walk inside the device.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "raw/analyser_media.h"
#include "raw/carving_samples.h"
#include "raw/raw_type_table.h"

using namespace carving_samples;

TEST(MediaWalks, EncodedClipsInNoiseAreCarvedToTheirExactBytes) {
    ExpectSamplesCarvedExactly({
        {"clip.mp4", kRawMP4},   {"clip-faststart.mp4", kRawMP4}, {"clip.3gp", kRaw3GP},
        {"clip.mov", kRawMOV},   {"tone.mp3", kRawMP3},           {"tone.ogg", kRawOGG},
        {"tone-id3v24.mp3", kRawMP3},    {"clip-wide.mp4", kRawMP4},      {"tone.m4a", kRawMP4},
        {"tone-untagged.mp3", kRawMP3},  {"tone.flac", kRawFLAC},
        {"clip-h264.3gp", kRaw3GP},
        {"tone.opus", kRawOGG},  {"clip.mkv", kRawMKV},           {"clip.webm", kRawWEBM},
        {"clip.flv", kRawFLV},   {"tone.wav", kRawWAV},           {"clip.avi", kRawAVI},
        {"clip.wmv", kRawASF},   {"tone.wma", kRawASF},           {"clip.ogv", kRawOGM},
    });
}

// The 3GPP brands of later releases (3gp6 is what ffmpeg writes for H.264; 3gp7 the same file
// with its brand changed) are found as 3GP.
TEST(MediaWalks, ThreeGppBrandsOfLaterReleasesAreFound) {
    std::vector<std::uint8_t> gp6 = Sample("clip-h264.3gp");
    ASSERT_GT(gp6.size(), 64U);
    std::vector<std::uint8_t> gp7 = gp6;
    PutText(gp7, 8, "3gp7");
    ExpectFilesCarved({{"3gp6", gp6, kRaw3GP, gp6.size()}, {"3gp7", gp7, kRaw3GP, gp7.size()}});
}

namespace {

// An ISO media start: a 24-byte ftyp atom of the given brand.
std::vector<std::uint8_t> Ftyp(const char* brand) {
    std::vector<std::uint8_t> b;
    PutBe32(b, 0, 24);
    PutText(b, 4, "ftyp");
    PutText(b, 8, brand);
    PutText(b, 16, "isommp41");
    return b;
}

// An atom header at the end of bytes: a 32-bit size, or 1 and a 64-bit size.
void Atom(std::vector<std::uint8_t>& b, const char* type, std::uint64_t size, bool wide = false) {
    const std::size_t at = b.size();
    PutBe32(b, at, wide ? 1 : static_cast<std::uint32_t>(size));
    PutText(b, at + 4, type);
    if (wide) {
        PutBe32(b, at + 8, static_cast<std::uint32_t>(size >> 32));
        PutBe32(b, at + 12, static_cast<std::uint32_t>(size));
    }
}

} // namespace

TEST(MediaWalks, BrokenAndHostileAtomsEndTheWalkInsideTheDevice) {
    // An mdat with a 64-bit size, then a moov: carved to the moov's end.
    std::vector<std::uint8_t> wideMdat = Ftyp("isom");
    Atom(wideMdat, "mdat", 3000, true);
    wideMdat.resize(24 + 3000, 0x55);
    Atom(wideMdat, "moov", 100);
    wideMdat.resize(24 + 3000 + 100, 0x66);
    wideMdat.resize(8192, 0);
    // An mdat whose 64-bit size runs past the device: the file ends before it.
    std::vector<std::uint8_t> pastEnd = Ftyp("isom");
    Atom(pastEnd, "free", 40);
    pastEnd.resize(64, 0);
    Atom(pastEnd, "mdat", std::uint64_t{1} << 40, true);
    pastEnd.resize(4096, 0x55);
    // An atom of size 0 after the first: the walk ends there.
    std::vector<std::uint8_t> zeroAtom = Ftyp("isom");
    Atom(zeroAtom, "mdat", 0);
    zeroAtom.resize(1024, 0x77);
    // QuickTime: a 64-bit size of 0 must not hold the walk in place.
    std::vector<std::uint8_t> movZero;
    Atom(movZero, "wide", 8);
    Atom(movZero, "mdat", 0, true);
    movZero.resize(1024, 0);
    // QuickTime whose first atom is unknown is rejected.
    std::vector<std::uint8_t> movUnknown;
    Atom(movUnknown, "junk", 64);
    movUnknown.resize(512, 0);
    // A first atom of size 0 is rejected.
    std::vector<std::uint8_t> firstZero = Ftyp("isom");
    PutBe32(firstZero, 0, 0);
    firstZero.resize(512, 0);

    FileMP4Analyser mp4;
    FileMOVAnalyser mov;
    ExpectSizes({
        {"MP4 with a 64-bit mdat size is carved past that atom", mp4, wideMdat, 1, 3124},
        {"MP4 whose 64-bit mdat runs past the device ends before it", mp4, pastEnd, 1, 64},
        {"MP4 with an atom of size 0 ends before it", mp4, zeroAtom, 1, 24},
        {"MP4 whose first atom has size 0 is rejected", mp4, firstZero, 0, 0},
        {"QuickTime with a 64-bit size of 0 ends before it", mov, movZero, 1, 8},
        {"QuickTime starting with an unknown atom is rejected", mov, movUnknown, 0, 0},
    });
}

// Older QuickTime files begin with their media data, then the movie atom: found by the atom's
// name at 4 even when its length (64 KiB or more) does not begin with two zero bytes. A media
// data atom alone (what sectors inside any ISO media file may begin with) is not a file.
TEST(MediaWalks, QuickTimeThatBeginsWithItsMediaDataIsFound) {
    const std::vector<std::uint8_t> mov = Sample("clip.mov");
    // The movie atom of the ffmpeg sample.
    std::vector<std::uint8_t> moov;
    for (std::size_t p = 0; p + 8 <= mov.size();) {
        const std::size_t size = (std::size_t{mov[p]} << 24) | (std::size_t{mov[p + 1]} << 16) |
                                 (std::size_t{mov[p + 2]} << 8) | mov[p + 3];
        if (size < 8 || size > mov.size() - p) break;
        if (std::memcmp(mov.data() + p + 4, "moov", 4) == 0)
            moov.assign(mov.begin() + static_cast<std::ptrdiff_t>(p),
                        mov.begin() + static_cast<std::ptrdiff_t>(p + size));
        p += size;
    }
    ASSERT_FALSE(moov.empty());
    constexpr std::size_t kMediaBytes = 70'000;
    std::vector<std::uint8_t> mediaFirst;
    Atom(mediaFirst, "mdat", kMediaBytes);
    mediaFirst.resize(kMediaBytes, 0x5A);
    std::vector<std::uint8_t> mediaAlone = mediaFirst;
    mediaFirst.insert(mediaFirst.end(), moov.begin(), moov.end());
    const std::uint64_t size = mediaFirst.size();
    ExpectFilesCarved({{"media data, then the movie", mediaFirst, kRawMOV, size},
                       {"media data alone", mediaAlone, kRawMOV, 0}});
}

// A FLAC stream cut short, or with a frame damaged, ends after its last whole frame; one whose
// metadata runs past the device is not sized.
TEST(MediaWalks, BrokenFlacEndsAfterItsLastWholeFrame) {
    const std::vector<std::uint8_t> flac = Sample("tone.flac");
    ASSERT_GT(flac.size(), 20'000U);
    std::vector<std::uint8_t> cut(flac.begin(), flac.begin() + 20'000);
    std::vector<std::uint8_t> damaged = flac;
    damaged[20'000] ^= 0x5A;
    // "fLaC" and STREAMINFO, then zeros: empty metadata blocks that never end.
    const std::vector<std::uint8_t> noMetadataEnd(flac.begin(), flac.begin() + 42);
    FileFLACAnalyser analyser;
    std::int32_t result = -1;
    const std::uint64_t cutSize = SizeOf(analyser, cut, result);
    EXPECT_EQ(result, 1);
    EXPECT_GT(cutSize, 8'000U);
    EXPECT_LT(cutSize, 20'000U);
    const std::uint64_t damagedSize = SizeOf(analyser, damaged, result);
    EXPECT_EQ(result, 1);
    EXPECT_LE(damagedSize, 20'000U);
    EXPECT_GT(damagedSize, 8'000U);
    ExpectSizes({{"metadata past the device", analyser, noMetadataEnd, 0, 0}});
}

// ID3v2 tags of every version taggers write: 2.2 (older players), 2.3 and 2.4, with the footer
// 2.4 may add after the tag (from the ID3v2.4 sample, its header changed).
TEST(MediaWalks, Mp3WithEachId3VersionIsSizedExactly) {
    const std::vector<std::uint8_t> v24 = Sample("tone-id3v24.mp3");
    ASSERT_GT(v24.size(), 100U);
    ASSERT_EQ(v24[3], 4);
    std::size_t tagEnd = 10;
    for (int i = 6; i < 10; ++i) tagEnd += static_cast<std::size_t>(v24[static_cast<std::size_t>(i)]) << (7 * (9 - i));
    std::vector<std::uint8_t> v22 = v24;
    v22[3] = 2;
    std::vector<std::uint8_t> footer = v24;
    footer[5] = 0x10;
    const std::vector<std::uint8_t> copy = {'3', 'D', 'I', 4, 0, 0x10, v24[6], v24[7], v24[8], v24[9]};
    footer.insert(footer.begin() + static_cast<std::ptrdiff_t>(tagEnd), copy.begin(), copy.end());
    std::vector<std::uint8_t> v25 = v24;
    v25[3] = 5;
    FileMP3Analyser mp3;
    ExpectSizes({
        {"ID3v2.4", mp3, v24, 1, v24.size()},
        {"ID3v2.2", mp3, v22, 1, v24.size()},
        {"ID3v2.4 with a footer", mp3, footer, 1, v24.size() + 10},
        {"an unknown ID3 version is rejected", mp3, v25, 0, 0},
    });
}

TEST(MediaWalks, BrokenAndHostileStreamsEndTheWalkInsideTheDevice) {
    const std::vector<std::uint8_t> mkv = Sample("clip.mkv");
    const std::vector<std::uint8_t> ogg = Sample("tone.ogg");
    const std::vector<std::uint8_t> mp3 = Sample("tone.mp3");
    const std::vector<std::uint8_t> flv = Sample("clip.flv");
    ASSERT_GT(mkv.size(), 600U);
    ASSERT_GT(ogg.size(), 3072U);
    ASSERT_GT(mp3.size(), 16 * kSectorSize + 200);
    ASSERT_GT(flv.size(), 100U);

    // Matroska whose segment size is all ones (unknown), and one whose segment runs past the
    // device's end.
    std::size_t segment = 0;
    for (std::size_t i = 4; i + 4 < 512; ++i) {
        if (mkv[i] == 0x18 && mkv[i + 1] == 0x53 && mkv[i + 2] == 0x80 && mkv[i + 3] == 0x67) {
            segment = i;
            break;
        }
    }
    ASSERT_NE(segment, 0U);
    std::vector<std::uint8_t> unknownSize = mkv;
    Put(unknownSize, segment + 4, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    std::vector<std::uint8_t> segmentPastEnd = mkv;
    Put(segmentPastEnd, segment + 4, {0x01, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00});
    // Ogg: the stream cut to its first pages (shorter than 3,072 bytes), and a page whose
    // segment table promises more than the device holds.
    std::vector<std::uint8_t> shortOgg(ogg.begin(), ogg.begin() + 58);
    std::vector<std::uint8_t> cutOgg = ogg;
    cutOgg.resize((ogg.size() + kSectorSize - 1) / kSectorSize * kSectorSize, 0);
    PutText(cutOgg, cutOgg.size() - 30, "OggS");
    Put(cutOgg, cutOgg.size() - 26, {0x00});
    Put(cutOgg, cutOgg.size() - 4, {0x01, 0xFF, 0x00, 0x00});
    // MP3 cut by the device's end inside a frame (the cut is a whole number of sectors).
    std::vector<std::uint8_t> cutMp3(mp3.begin(), mp3.begin() + 16 * kSectorSize);
    // FLV whose second back-pointer does not match the tag before it.
    std::vector<std::uint8_t> badBack = flv;
    const std::size_t firstTag = 13;
    const std::size_t second = firstTag + 11 +
                               ((std::size_t{flv[firstTag + 1]} << 16) |
                                (std::size_t{flv[firstTag + 2]} << 8) | flv[firstTag + 3]);
    Put(badBack, second, {0x00, 0x00, 0x00, 0x07});

    FileAnalyser_mkv mkvAnalyser;
    FileAnalyser_ogg oggAnalyser;
    FileMP3Analyser mp3Analyser;
    FileAnalyser_flv flvAnalyser;
    ExpectSizes({
        {"Matroska with an unknown segment size is not shown", mkvAnalyser, unknownSize, 0, 0},
        {"Matroska whose segment runs past the device is not shown", mkvAnalyser, segmentPastEnd, 0,
         0},
        {"Ogg shorter than 3,072 bytes is not shown", oggAnalyser, shortOgg, 0, 0},
        {"Ogg ends before a page that runs past the device", oggAnalyser, cutOgg, 1, ogg.size()},
        {"MP3 whose last frame runs past the device is rejected", mp3Analyser, cutMp3, 0, 0},
        {"FLV with a wrong back-pointer is rejected", flvAnalyser, badBack, 0, 0},
    });
}

namespace {

void PutLe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    Put(b, at,
        {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}

// A Magic Lantern block: its four-letter type and size, then filler.
void MlvBlock(std::vector<std::uint8_t>& b, const char* type, std::uint32_t size) {
    const std::size_t at = b.size();
    PutText(b, at, type);
    PutLe32(b, at + 4, size);
    b.resize(at + size, 0x41);
}

} // namespace

TEST(MediaWalks, BlockAndFrameWalksStopAtWhatCannotFollow) {
    // Magic Lantern: three blocks, then zeros; a block of size 8 (below a block header).
    std::vector<std::uint8_t> mlv;
    MlvBlock(mlv, "MLVI", 52);
    MlvBlock(mlv, "RAWI", 180);
    MlvBlock(mlv, "VIDF", 600);
    mlv.resize(2048, 0);
    std::vector<std::uint8_t> mlvTiny;
    MlvBlock(mlvTiny, "MLVI", 52);
    PutText(mlvTiny, 52, "VIDF");
    PutLe32(mlvTiny, 56, 8);
    mlvTiny.resize(1024, 0x41);
    // A block that runs past the device's end, and one that ends exactly with it.
    std::vector<std::uint8_t> mlvPastEnd;
    MlvBlock(mlvPastEnd, "MLVI", 52);
    PutText(mlvPastEnd, 52, "VIDF");
    PutLe32(mlvPastEnd, 56, 1u << 30);
    mlvPastEnd.resize(1024, 0x41);
    std::vector<std::uint8_t> mlvToEnd;
    MlvBlock(mlvToEnd, "MLVI", 512);
    MlvBlock(mlvToEnd, "VIDF", 512);

    // AMR: 12.2 kbit/s frames (32 bytes each) after the 6-byte magic, then zeros; and too few
    // frames to fill a sector.
    std::vector<std::uint8_t> amr;
    PutText(amr, 0, "#!AMR\n");
    for (int i = 0; i < 40; ++i) {
        const std::size_t at = amr.size();
        amr.resize(at + 32, 0x55);
        amr[at] = 0x3C;
    }
    const std::size_t amrFrames = amr.size();
    amr.resize(2048, 0);
    std::vector<std::uint8_t> amrShort(amr.begin(), amr.begin() + 6 + 10 * 32);
    amrShort.resize(1024, 0);

    // MIDI: header and two tracks; a track whose length points past the device.
    std::vector<std::uint8_t> mid;
    PutText(mid, 0, "MThd");
    PutBe32(mid, 4, 6);
    Put(mid, 8, {0, 1, 0, 2, 0, 96});
    for (int t = 0; t < 2; ++t) {
        const std::size_t at = mid.size();
        PutText(mid, at, "MTrk");
        PutBe32(mid, at + 4, 20);
        mid.resize(at + 28, 0x90);
    }
    const std::size_t midSize = mid.size();
    mid.resize(512, 0);
    std::vector<std::uint8_t> midPastEnd = mid;
    PutBe32(midPastEnd, 14 + 4, 0xFFFFFFF0U);

    // ASF: the header object then a data object whose size is 0 (no step forward), and one
    // whose size runs past the device.
    const std::vector<std::uint8_t> wmv = Sample("clip.wmv");
    ASSERT_GT(wmv.size(), 600U);
    const std::uint64_t header = wmv[16] | std::uint64_t{wmv[17]} << 8 | std::uint64_t{wmv[18]} << 16;
    ASSERT_LT(header + 24, wmv.size());
    std::vector<std::uint8_t> asfZeroData = wmv;
    Put(asfZeroData, header + 16, {0, 0, 0, 0, 0, 0, 0, 0});
    std::vector<std::uint8_t> asfPastEnd = wmv;
    Put(asfPastEnd, header + 16, {0, 0, 0, 0, 0, 0, 0, 0x40});

    FileAnalyser_mlv mlvAnalyser;
    FileAnalyser_amr amrAnalyser;
    FileMIDAnalyser midAnalyser;
    FileASFAnalyser asfAnalyser;
    ExpectSizes({
        {"MLV ends where a block cannot be one", mlvAnalyser, mlv, 1, 52 + 180 + 600},
        {"MLV ends before a block smaller than its header", mlvAnalyser, mlvTiny, 1, 52},
        {"MLV ends before a block that runs past the device", mlvAnalyser, mlvPastEnd, 1, 52},
        {"MLV whose last block ends with the device", mlvAnalyser, mlvToEnd, 1, 1024},
        {"AMR ends at the first byte that is no frame header", amrAnalyser, amr, 1, amrFrames},
        {"AMR of one sector or less is not shown", amrAnalyser, amrShort, 0, 0},
        {"MIDI ends after its last track", midAnalyser, mid, 1, midSize},
        {"MIDI whose track runs past the device is rejected", midAnalyser, midPastEnd, 0, 0},
        {"ASF whose data object has size 0 is rejected", asfAnalyser, asfZeroData, 0, 0},
        {"ASF whose data object runs past the device is rejected", asfAnalyser, asfPastEnd, 0, 0},
    });
}
