// Analysers of archives: ZIP, RAR, 7z, cabinets, gzip and tar.
#pragma once

#include "raw/analyser_util.h"

HALYARD_SIZED_ANALYSER(FileZIPAnalyser, 67);
HALYARD_SIZED_ANALYSER(FileRARAnalyser, 53);
HALYARD_SIZED_ANALYSER(File7zAnalyser, 68);
HALYARD_SIZED_ANALYSER(FileCABAnalyser, 9);
HALYARD_SIZED_ANALYSER(FileGZAnalyser, 28);
HALYARD_SIZED_ANALYSER(FileTARAnalyser, 58);

inline constexpr std::uint32_t kTarMagicOffset = 257;
