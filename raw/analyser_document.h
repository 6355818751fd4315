// Analysers of documents, mail, databases and drawings: compound documents, early Word,
// OneNote, PDF, RTF, HTML (8- and 16-bit), CHM, Access, Outlook, Outlook Express, AutoCAD
// drawings and exchange files.
#pragma once

#include "raw/analyser_util.h"

HALYARD_SIZED_ANALYSER(FileOLEAnalyser, kRawOLE, kRawADP, kRawDOC, kRawMAX, kRawOLEDocument, kRawMPP,
                       kRawPPT, kRawPUB, kRawNativeContent, kRawPerfectOfficeSummary, kRawVSD,
                       kRawPerfectOffice, kRawPerfectOfficeNoClass, kRawXLS);
HALYARD_ANALYSER(FileLowDocAnalyser, kRawDOC);
HALYARD_ANALYSER(FileONEAnalyser, kRawONE);
HALYARD_SIZED_ANALYSER(FilePDFAnalyser, kRawPDF, kRawAI);
HALYARD_SIZED_ANALYSER(FileRTFAnalyser, kRawRTF);
HALYARD_SIZED_ANALYSER(FileHTMAnalyser, kRawHTM);
HALYARD_SIZED_ANALYSER(FileUnicodeHTMAnalyser, kRawHTM);
HALYARD_ANALYSER(FileCHMAnalyser, kRawCHM);
HALYARD_SIZED_ANALYSER(FileMDBAnalyser, kRawMDB);
HALYARD_ANALYSER(FileSQLiteAnalyser, kRawSQLite);
HALYARD_ANALYSER(FilePSTAnalyser, kRawPST);
HALYARD_ANALYSER(FileDBXAnalyser, kRawDBX);
HALYARD_SIZED_ANALYSER(FileDWGAnalyser, kRawDWG);
HALYARD_SIZED_ANALYSER(FileDXFAnalyser, kRawDXF);
