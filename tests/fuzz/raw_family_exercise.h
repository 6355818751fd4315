// One carving family's analysers over a small device whose candidate file begins at sector 0:
// each analyser tests that sector and sizes the file, claimed or not, with a small default
// size. Shared by the document and archive fuzz targets and the replay of tests/regress/raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "raw/analyser_archive.h"
#include "raw/analyser_document.h"
#include "testkit/memory_dev.h"

namespace raw_fuzz {

using AnalyserList = std::vector<std::unique_ptr<IRawFileAnalyser>>;

inline AnalyserList DocumentAnalysers() {
    AnalyserList list;
    list.push_back(std::make_unique<FileOLEAnalyser>());
    list.push_back(std::make_unique<FileLowDocAnalyser>());
    list.push_back(std::make_unique<FileONEAnalyser>());
    list.push_back(std::make_unique<FilePDFAnalyser>());
    list.push_back(std::make_unique<FileRTFAnalyser>());
    list.push_back(std::make_unique<FileHTMAnalyser>());
    list.push_back(std::make_unique<FileUnicodeHTMAnalyser>());
    list.push_back(std::make_unique<FileCHMAnalyser>());
    list.push_back(std::make_unique<FileMDBAnalyser>());
    list.push_back(std::make_unique<FilePSTAnalyser>());
    list.push_back(std::make_unique<FileDBXAnalyser>());
    list.push_back(std::make_unique<FileDWGAnalyser>());
    list.push_back(std::make_unique<FileDXFAnalyser>());
    return list;
}

inline AnalyserList ArchiveAnalysers() {
    AnalyserList list;
    list.push_back(std::make_unique<FileZIPAnalyser>());
    list.push_back(std::make_unique<FileRARAnalyser>());
    list.push_back(std::make_unique<File7zAnalyser>());
    list.push_back(std::make_unique<FileCABAnalyser>());
    list.push_back(std::make_unique<FileGZAnalyser>());
    list.push_back(std::make_unique<FileTARAnalyser>());
    return list;
}

// False when an analyser breaks its contract: a rejection that leaves a size.
inline bool ExerciseFamily(std::span<const std::uint8_t> bytes, const AnalyserList& analysers) {
    testkit::MemoryDev dev(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    if (dev.GetSectorCount() == 0) return true;
    RawScanContext context;
    context.defaultCarvedSize = 1u << 20;
    for (const auto& analyser : analysers) {
        CRawFileInfo claimed;
        (void)analyser->TestSector(SectorBytes(dev.Sector(0), kSectorSize), claimed, nullptr);
        CRawFileInfo info;
        if (analyser->DetermineSize(info, &dev, context) == 0 && info.size != 0) return false;
    }
    return true;
}

} // namespace raw_fuzz
