// Analysers of documents, mail, databases and drawings: compound documents, early Word,
// OneNote, PDF, RTF, HTML (8- and 16-bit), CHM, Access, Outlook, Outlook Express, AutoCAD
// drawings and exchange files.
#pragma once

#include "raw/analyser_util.h"

HALYARD_SIZED_ANALYSER(FileOLEAnalyser, 43);
HALYARD_ANALYSER(FileLowDocAnalyser, 20);
HALYARD_ANALYSER(FileONEAnalyser, 44);
HALYARD_SIZED_ANALYSER(FilePDFAnalyser, 45);
HALYARD_SIZED_ANALYSER(FileRTFAnalyser, 55);
HALYARD_SIZED_ANALYSER(FileHTMAnalyser, 30);
HALYARD_SIZED_ANALYSER(FileUnicodeHTMAnalyser, 30);
HALYARD_ANALYSER(FileCHMAnalyser, 11);
HALYARD_SIZED_ANALYSER(FileMDBAnalyser, 36);
HALYARD_ANALYSER(FilePSTAnalyser, 51);
HALYARD_ANALYSER(FileDBXAnalyser, 18);
HALYARD_SIZED_ANALYSER(FileDWGAnalyser, 21);
HALYARD_SIZED_ANALYSER(FileDXFAnalyser, 22);
