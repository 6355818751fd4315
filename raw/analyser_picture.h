// Analysers of pictures: JPEG, PNG, GIF, BMP, icons, Photoshop, TIFF and camera raw, CRW,
// DPX, DjVu, EMF, EPS and FreeHand.
#pragma once

#include "raw/analyser_util.h"

HALYARD_SIZED_ANALYSER(FileJPGAnalyser, kRawJPG);
HALYARD_SIZED_ANALYSER(FilePNGAnalyser, kRawPNG);
HALYARD_SIZED_ANALYSER(FileGIFAnalyser, kRawGIF);
HALYARD_SIZED_ANALYSER(FileBMPAnalyser, kRawBMP);
HALYARD_ANALYSER(FileICOAnalyser, kRawICO);
HALYARD_SIZED_ANALYSER(FilePSDAnalyser, kRawPSD);
HALYARD_SIZED_ANALYSER(FileTIFAnalyser, kRawTIF, kRawNEF, kRawPEF);
HALYARD_SIZED_ANALYSER(FileCRWAnalyser, kRawCRW);
HALYARD_SIZED_ANALYSER(FileAnalyser_dpx, kRawDPX);
HALYARD_ANALYSER(FileRAFAnalyser, kRawRAF);
HALYARD_ANALYSER(FileAnalyser_djv, kRawDJV);
HALYARD_ANALYSER(FileEMFAnalyser, kRawEMF);
HALYARD_SIZED_ANALYSER(FileEPSAnalyser, kRawEPS);
HALYARD_SIZED_ANALYSER(FileFH11Analyser, kRawFH11);

// Camera raw in TIFF form: one class for CR2 (69), DNG (70), ARW (71) and SR2 (72), its own
// code chosen when it is made.
class TiffFiles : public IRawFileAnalyser {
public:
    explicit TiffFiles(std::int32_t code) : IRawFileAnalyser(code) {}
    void RegisterSignatures(std::vector<SignatureEntry>& entries) override;
    std::int32_t DetermineSize(CRawFileInfo& info, IStorageDev* device,
                               RawScanContext& context) override;
    std::int32_t TestSector(SectorBytes sector, CRawFileInfo& info,
                            const CRAWSearchController* controller) override;
};
