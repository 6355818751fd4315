/*
 * Builds the table of every analyser, with the type codes it serves and a function that makes it,
 * and makes a scan's analysers from the chosen codes. Row takes an analyser class's own kCodes;
 * CameraRaw lets one analyser class fill several rows, each made with its own code. Rebuild walks
 * the chosen codes in order and, for each, the rows that serve it, keeping one flag per row so
 * that a row serving several chosen codes yields one analyser. The analysers thus come in the
 * order their codes were chosen, and within one code in table order.
 */
#include "raw/raw_registry.h"

#include <algorithm>
#include <array>

#include "raw/analyser_archive.h"
#include "raw/analyser_document.h"
#include "raw/analyser_media.h"
#include "raw/analyser_picture.h"
#include "raw/raw_type_table.h"

namespace {

// Makes a default-constructed analyser; a row keeps its address as its make function.
template <typename Analyser> std::unique_ptr<IRawFileAnalyser> Make() {
    return std::make_unique<Analyser>();
}
template <typename Analyser> constexpr RawAnalyserRow Row() {
    return {Analyser::kCodes, &Make<Analyser>};
}

// Camera raw in TIFF form: one analyser per chosen code. The one that takes little-endian
// TIFFs with a maker's name also finds Nikon and Pentax raw files.
template <std::int32_t Code> struct CameraRaw {
    // A row's codes span points at this static array, so the array must outlive the table.
    static constexpr std::int32_t kCodes[] = {Code};
    static std::unique_ptr<IRawFileAnalyser> Make() { return std::make_unique<TiffFiles>(Code); }
};
// This row serves three codes, but the analyser is always made with kRawARW, so OwnCode answers
// kRawARW whichever of them chose it.
template <> struct CameraRaw<kRawARW> {
    static constexpr std::int32_t kCodes[] = {kRawARW, kRawNEF, kRawPEF};
    static std::unique_ptr<IRawFileAnalyser> Make() { return std::make_unique<TiffFiles>(kRawARW); }
};
template <std::int32_t Code> constexpr RawAnalyserRow CameraRawRow() {
    return {CameraRaw<Code>::kCodes, &CameraRaw<Code>::Make};
}

// Compound documents before early Word, and the two HTML analysers, in the order they were
// always tried.
constexpr std::array kRows = {
    Row<FileOLEAnalyser>(),        Row<FileLowDocAnalyser>(),     Row<FileRIFFAnalyser>(),
    Row<FilePDFAnalyser>(),        CameraRawRow<kRawCR2>(),       CameraRawRow<kRawDNG>(),
    CameraRawRow<kRawARW>(),       CameraRawRow<kRawSR2>(),       Row<FileAnalyser_ogg>(),
    Row<FileAnalyser_mkv>(),       Row<File3GPAnalyser>(),        Row<FileASFAnalyser>(),
    Row<FileAUAnalyser>(),         Row<FileBMPAnalyser>(),        Row<FileCABAnalyser>(),
    Row<FileCHMAnalyser>(),        Row<FileCRWAnalyser>(),        Row<FileDBXAnalyser>(),
    Row<FileDWGAnalyser>(),        Row<FileDXFAnalyser>(),        Row<FileEMFAnalyser>(),
    Row<FileEPSAnalyser>(),        Row<FileFH11Analyser>(),       Row<FileGIFAnalyser>(),
    Row<FileGZAnalyser>(),         Row<FileHTMAnalyser>(),        Row<FileUnicodeHTMAnalyser>(),
    Row<FileICOAnalyser>(),        Row<FileJPGAnalyser>(),        Row<FileMIDAnalyser>(),
    Row<FileMDBAnalyser>(),        Row<FileMOVAnalyser>(),        Row<FileMP3Analyser>(),
    Row<FileMP4Analyser>(),        Row<FileONEAnalyser>(),        Row<FilePNGAnalyser>(),
    Row<FilePSDAnalyser>(),        Row<FilePSTAnalyser>(),        Row<FileRARAnalyser>(),
    Row<FileRTFAnalyser>(),        Row<FileSWFAnalyser>(),        Row<FileTARAnalyser>(),
    Row<FileTIFAnalyser>(),        Row<FileZIPAnalyser>(),        Row<File7zAnalyser>(),
    Row<FileAnalyser_flv>(),       Row<FileAnalyser_mlv>(),       Row<FileAnalyser_amr>(),
    Row<FileAnalyser_djv>(),       Row<FileAnalyser_dpx>(),       Row<FileAnalyser_flp>(),
    Row<FileIsoImageAnalyser>(),   Row<FileJXLAnalyser>(),        CameraRawRow<kRawORF>(),
    CameraRawRow<kRawRW2>(),       Row<FileRAFAnalyser>(),        Row<FileSQLiteAnalyser>(),
    Row<FileFLACAnalyser>(),
};

// A linear search of the row's few codes.
bool Serves(const RawAnalyserRow& row, std::int32_t code) {
    return std::find(row.codes.begin(), row.codes.end(), code) != row.codes.end();
}

} // namespace

std::span<const RawAnalyserRow> RawAnalyserRows() {
    return kRows;
}

// E.g. codes {kRawNEF, kRawARW}: kRawNEF makes the kRawARW camera row and flags it, so kRawARW
// makes nothing more. A code no row serves makes nothing, and a repeated code finds its rows
// already made.
void RawAnalyserRegistry::Rebuild(const std::vector<std::int32_t>& codes) {
    analysers.clear();
    std::array<bool, kRows.size()> made{};
    for (const std::int32_t code : codes) {
        for (std::size_t i = 0; i < kRows.size(); ++i) {
            if (made[i] || !Serves(kRows[i], code)) continue;
            analysers.push_back(kRows[i].make());
            made[i] = true;
        }
    }
}
