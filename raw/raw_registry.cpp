#include "raw/raw_registry.h"

#include <algorithm>
#include <initializer_list>

#include "raw/analyser_archive.h"
#include "raw/analyser_document.h"
#include "raw/analyser_media.h"
#include "raw/analyser_picture.h"
#include "raw/raw_type_table.h"

namespace {

constexpr std::int32_t kOleCodes[] = {2, 34, 38, 42, 43, 47, 48, 52, 56, 61, 63, 64, 66};
constexpr std::int32_t kRiffCodes[] = {3, 7, 10, 12, 13, 16, 54, 62};

bool In(std::int32_t code, std::initializer_list<std::int32_t> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}
template <std::size_t N> bool In(std::int32_t code, const std::int32_t (&codes)[N]) {
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// The analyser made for a code other than 20 and 30, or none for codes no analyser serves.
std::unique_ptr<IRawFileAnalyser> MakeOne(std::int32_t code) {
    if (In(code, kOleCodes)) return std::make_unique<FileOLEAnalyser>();
    if (In(code, kRiffCodes)) return std::make_unique<FileRIFFAnalyser>();
    if (code == 4 || code == 45) return std::make_unique<FilePDFAnalyser>();
    if (In(code, {69, 70, 71, 72})) return std::make_unique<TiffFiles>(code);
    if (In(code, {74, 75, 76})) return std::make_unique<FileAnalyser_ogg>();
    if (In(code, {77, 78, 79})) return std::make_unique<FileAnalyser_mkv>();
    switch (code) {
    case 1:
        return std::make_unique<File3GPAnalyser>();
    case 5:
        return std::make_unique<FileASFAnalyser>();
    case 6:
        return std::make_unique<FileAUAnalyser>();
    case 8:
        return std::make_unique<FileBMPAnalyser>();
    case 9:
        return std::make_unique<FileCABAnalyser>();
    case 11:
        return std::make_unique<FileCHMAnalyser>();
    case 15:
        return std::make_unique<FileCRWAnalyser>();
    case 18:
        return std::make_unique<FileDBXAnalyser>();
    case 21:
        return std::make_unique<FileDWGAnalyser>();
    case 22:
        return std::make_unique<FileDXFAnalyser>();
    case 23:
        return std::make_unique<FileEMFAnalyser>();
    case 24:
        return std::make_unique<FileEPSAnalyser>();
    case 26:
        return std::make_unique<FileFH11Analyser>();
    case 27:
        return std::make_unique<FileGIFAnalyser>();
    case 28:
        return std::make_unique<FileGZAnalyser>();
    case 31:
        return std::make_unique<FileICOAnalyser>();
    case 32:
        return std::make_unique<FileJPGAnalyser>();
    case 35:
        return std::make_unique<FileMIDAnalyser>();
    case 36:
        return std::make_unique<FileMDBAnalyser>();
    case 39:
        return std::make_unique<FileMOVAnalyser>();
    case 40:
        return std::make_unique<FileMP3Analyser>();
    case 41:
        return std::make_unique<FileMP4Analyser>();
    case 44:
        return std::make_unique<FileONEAnalyser>();
    case 46:
        return std::make_unique<FilePNGAnalyser>();
    case 49:
        return std::make_unique<FilePSDAnalyser>();
    case 51:
        return std::make_unique<FilePSTAnalyser>();
    case 53:
        return std::make_unique<FileRARAnalyser>();
    case 55:
        return std::make_unique<FileRTFAnalyser>();
    case 57:
        return std::make_unique<FileSWFAnalyser>();
    case 58:
        return std::make_unique<FileTARAnalyser>();
    case 59:
        return std::make_unique<FileTIFAnalyser>();
    case 67:
        return std::make_unique<FileZIPAnalyser>();
    case 68:
        return std::make_unique<File7zAnalyser>();
    case 73:
        return std::make_unique<FileAnalyser_flv>();
    case 80:
        return std::make_unique<FileAnalyser_mlv>();
    case 81:
        return std::make_unique<FileAnalyser_amr>();
    case 82:
        return std::make_unique<FileAnalyser_djv>();
    case 83:
        return std::make_unique<FileAnalyser_dpx>();
    case 84:
        return std::make_unique<FileAnalyser_flp>();
    default:
        return nullptr;
    }
}

} // namespace

bool RawAnalyserRegistry::Covers(std::int32_t own, std::int32_t code) {
    switch (own) {
    case kRawOLE:
        return In(code, kOleCodes);
    case kRawPDF:
        return code == kRawAI || code == kRawPDF;
    case kRawOGG:
        return In(code, {74, 75, 76});
    case kRawMKV:
        return In(code, {77, 78, 79});
    default:
        return own == code;
    }
}

bool RawAnalyserRegistry::Covered(std::int32_t code) const {
    return std::any_of(analysers.begin(), analysers.end(),
                       [&](const auto& a) { return Covers(a->OwnCode(), code); });
}

bool RawAnalyserRegistry::HasOwnCode(std::int32_t own) const {
    return std::any_of(analysers.begin(), analysers.end(),
                       [&](const auto& a) { return a->OwnCode() == own; });
}

void RawAnalyserRegistry::Make(std::int32_t code) {
    if (code == kRawDOC) {
        // Word needs the compound-document analyser and the early-Word one, each once.
        if (!HasOwnCode(kRawOLE)) analysers.push_back(std::make_unique<FileOLEAnalyser>());
        if (!HasOwnCode(kRawDOC)) analysers.push_back(std::make_unique<FileLowDocAnalyser>());
        return;
    }
    if (Covered(code)) return;
    if (code == kRawHTM) {
        analysers.push_back(std::make_unique<FileHTMAnalyser>());
        analysers.push_back(std::make_unique<FileUnicodeHTMAnalyser>());
        return;
    }
    if (auto analyser = MakeOne(code)) analysers.push_back(std::move(analyser));
}

void RawAnalyserRegistry::Rebuild(const std::vector<std::int32_t>& codes) {
    analysers.clear();
    for (const std::int32_t code : codes)
        Make(code);
}
