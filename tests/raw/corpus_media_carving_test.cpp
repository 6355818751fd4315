// Pictures, audio and video made by other people's programs (cameras, editors, encoders that
// Debian lacks), read from the shared corpus: planted in noise, each is carved to the size its
// format's walk gives. Skipped when the corpus is absent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raw/carving_samples.h"
#include "raw/raw_type_table.h"
#include "testkit/fixtures.h"

using namespace carving_samples;

namespace {

std::vector<CarveCase> FromCorpus(const std::string& corpus, std::vector<CarveCase> cases) {
    for (CarveCase& c : cases)
        c.path = corpus + "/" + c.path;
    return cases;
}

} // namespace

TEST(CorpusMediaCarving, FilesOfOtherProgramsAreCarvedToTheirWalkedSize) {
    const std::string corpus = testkit::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "the shared corpus (../shared/corpus) is absent";
    const std::string tika = "apache+tika/test-documents/";
    const std::string exiftool = "exiftool+exiftool/t/images/";
    ExpectCarved(FromCorpus(corpus, {
        {tika + "testPSD.psd", kRawPSD},
        {tika + "testPSD2.psd", kRawPSD},
        // Bytes another program appended after the merged image are not the picture's.
        {exiftool + "Photoshop.psd", kRawPSD, 17294},
        {"python-pillow+Pillow/Tests/images/hopper.psd", kRawPSD},
        {tika + "testTIFF.tif", kRawTIF},
        {tika + "testTIFF_multipage.tif", kRawTIF},
        {"python-pillow+Pillow/Tests/images/tiff_tiled_planar_lzw.tiff", kRawTIF},
        {"python-pillow+Pillow/Tests/images/tiff_strip_planar_lzw.tiff", kRawTIF},
        // Icons of many sizes, 256-pixel images stored as PNG among them.
        {"python-pillow+Pillow/Tests/images/pillow.ico", kRawICO},
        {"python-pillow+Pillow/Tests/images/hopper_256x256.ico", kRawICO},
        {"keepassxreboot+keepassxc/share/windows/keepassxc.ico", kRawICO},
        {"drewnoakes+metadata-extractor-images/ico/Icon_1.ico", kRawICO},
        // A header kept from a larger film scan: its image element ends where the header says.
        {exiftool + "DPX.dpx", kRawDPX, 12812288},
        {tika + "testCR2.cr2", kRawCR2},
        {exiftool + "CanonRaw.cr2", kRawCR2, 8706}, // 18 bytes of text appended after the data
        // A maker other than Sony or Canon leaves the type of the first camera-raw test that
        // claims the sector; big-endian ones are plain TIFFs to the carver, sized by their strips
        // (this one is a stub whose strips were cut off).
        {tika + "testDNG.dng", kRawARW},
        {exiftool + "DNG.dng", kRawTIF},
        {"Exiv2+exiv2/test/data/IMG_1361.dng", kRawTIF, 5428539},
        {tika + "testARW.arw", kRawARW},
        // The CRW trailer is searched from 1 MiB on: these stripped files are smaller.
        {exiftool + "CanonRaw.crw", kRawCRW, 0},
        {"Exiv2+exiv2/test/data/exiv2-canon-powershot-s40.crw", kRawCRW, 0},
        {tika + "en-US_(Hi).mp4", kRawMP4},
        {tika + "testMP4AudioOnly.mp4", kRawMP4},
        {tika + "testVideoMp4.mp4", kRawMP4},
        {tika + "testMP4_QuickTimeMetadata.mov", kRawMOV},
        {exiftool + "QuickTime.mov", kRawMOV},
        // Header, data and every index after it (here one a stream).
        {tika + "testASF.asf", kRawASF},
        {tika + "testWMV.wmv", kRawASF},
        {tika + "testWMV_WMV2.wmv", kRawASF},
        {tika + "testMID.mid", kRawMID, 228}, // two tracks, then bytes that are no track
        {tika + "testAMR.amr", kRawAMR},
        {tika + "testFLV.flv", kRawFLV},
        {tika + "testMKV.mkv", kRawMKV},
        {tika + "testWEBM.webm", kRawWEBM},
        {tika + "testVORBIS.ogg", kRawOGG},
        {tika + "testWAV.wav", kRawWAV},
        // A stub that kept its original header: the RIFF size is the original file's.
        {exiftool + "RIFF.avi", kRawAVI, 2767806},
        {"xapian+xapian/xapian-omega/testfiles/video/file_example_AVI_480_750kB.avi", kRawAVI},
        // Theora in the first page: video.
        {"xapian+xapian/xapian-omega/testfiles/video/file_example_OGG_480_1_7mg.ogg", kRawOGM},
        {"sk1project+uniconvertor/unittests/import_data/probe.cdr", kRawCDR},
        {"xapian+xapian/xapian-omega/testfiles/cdr/test1.cdr", kRawCDR},
        {"sk1project+uniconvertor/unittests/import_data/probe.cmx", kRawCMX},
        {"demberto+PyFLP/tests/assets/FL_20.8.4.flp", kRawFLP},
        {"demberto+PyFLP/tests/assets/patterns/multi-channel.flp", kRawFLP},
        {"python-pillow+Pillow/Tests/images/eps/binary_preview_map.eps", kRawEPS},
        {"python-pillow+Pillow/Tests/images/eps/illu10_preview.eps", kRawEPS},
        {"python-pillow+Pillow/Tests/images/eps/illuCS6_preview.eps", kRawEPS},
        {"python-pillow+Pillow/Tests/images/drawing.emf", kRawEMF},
        // Pictures of the formats cameras, phones and browsers use today.
        {"drewnoakes+metadata-extractor-images/webp/Alpha_Lossless_2.webp", kRawWEBP},
        {"drewnoakes+metadata-extractor-images/webp/Animation_Lossy.webp", kRawWEBP},
        {"python-pillow+Pillow/Tests/images/flower2.webp", kRawWEBP},
        {"Exiv2+exiv2/test/data/IMG_3578.heic", kRawHEIC},
        {"bigcat88+pillow_heif/tests/images/heif_special/xiaomi.heic", kRawHEIC},
        {"AOMediaCodec+libavif/tests/data/colors-animated-8bpc.avif", kRawAVIF},
        {"AOMediaCodec+libavif/tests/data/paris_icc_exif_xmp.avif", kRawAVIF},
        {"Exiv2+exiv2/test/data/avif_exif_xmp.avif", kRawAVIF},
        {"Exiv2+exiv2/test/data/Canon-R6-pruned.CR3", kRawCR3},
        {exiftool + "CanonRaw.cr3", kRawCR3},
        // A pruned file: its last box states a 64-bit size the file no longer holds.
        {"mindeng+nom-exif/testdata/canon-r6.cr3", kRawCR3, 336368},
        {"Exiv2+exiv2/test/data/Reagan.jxl", kRawJXL},
        {"libjxl+conformance/testcases/grayscale_jpeg/input.jxl", kRawJXL},
        {exiftool + "Nikon.nef", kRawNEF},
        // Big-endian Nikon: sized by its strips, which this stub no longer holds.
        {"bep+imagemeta/testdata/images/sample.nef", kRawNEF, 4055474},
        {tika + "testPEF.pef", kRawPEF},
        // The CFA data ends 22 bytes before this stub does.
        {exiftool + "FujiFilm.raf", kRawRAF, 38430},
        // MP3 without a tag, begun by the encoder's information frame.
        {"Zeugma440+atldotnet/ATL.unit-test/Resources/MP3/empty.mp3", kRawMP3},
        // FLAC: frames to the stated total of samples, each ended by its CRC-16 (and, with no
        // total stated, until no frame follows); a picture block among the metadata.
        {"ietf-wg-cellar+flac-test-files/subset/45_-_no_total_number_of_samples_set.flac", kRawFLAC},
        {"ietf-wg-cellar+flac-test-files/subset/56_-_JPG_PICTURE.flac", kRawFLAC},
        {"ietf-wg-cellar+flac-test-files/subset/60_-_mono_audio.flac", kRawFLAC},
        {"taglib+taglib/tests/data/silence-44-s.flac", kRawFLAC},
    }));
}
