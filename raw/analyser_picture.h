// Analysers of pictures: JPEG, PNG, GIF, BMP, icons, Photoshop, TIFF and camera raw, CRW,
// DPX, DjVu, EMF, EPS and FreeHand.
#pragma once

#include "raw/analyser_util.h"

HALYARD_SIZED_ANALYSER(FileJPGAnalyser, 32);
HALYARD_SIZED_ANALYSER(FilePNGAnalyser, 46);
HALYARD_SIZED_ANALYSER(FileGIFAnalyser, 27);
HALYARD_SIZED_ANALYSER(FileBMPAnalyser, 8);
HALYARD_ANALYSER(FileICOAnalyser, 31);
HALYARD_SIZED_ANALYSER(FilePSDAnalyser, 49);
HALYARD_SIZED_ANALYSER(FileTIFAnalyser, 59);
HALYARD_SIZED_ANALYSER(FileCRWAnalyser, 15);
HALYARD_SIZED_ANALYSER(FileAnalyser_dpx, 83);
HALYARD_ANALYSER(FileAnalyser_djv, 82);
HALYARD_ANALYSER(FileEMFAnalyser, 23);
HALYARD_SIZED_ANALYSER(FileEPSAnalyser, 24);
HALYARD_SIZED_ANALYSER(FileFH11Analyser, 26);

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
