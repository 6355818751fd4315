// Analysers of archives: ZIP, RAR, 7z, cabinets, gzip and tar.
#pragma once

#include "raw/analyser_util.h"

HALYARD_SIZED_ANALYSER(FileZIPAnalyser, kRawZIP);
HALYARD_SIZED_ANALYSER(FileRARAnalyser, kRawRAR);
HALYARD_SIZED_ANALYSER(File7zAnalyser, kRaw7Z);
HALYARD_SIZED_ANALYSER(FileCABAnalyser, kRawCAB);
HALYARD_SIZED_ANALYSER(FileGZAnalyser, kRawGZ);
HALYARD_SIZED_ANALYSER(FileTARAnalyser, kRawTAR);

inline constexpr std::uint32_t kTarMagicOffset = 257;
