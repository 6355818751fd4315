// Analysers of audio and video: MP4, 3GP, QuickTime, MP3, ASF, AU, RIFF (WAV, AVI, Corel),
// MIDI, Flash, FLV, Ogg, Matroska, Magic Lantern, AMR and FL Studio projects.
#pragma once

#include "raw/analyser_util.h"

HALYARD_SIZED_ANALYSER(FileMP4Analyser, kRawMP4);
HALYARD_SIZED_ANALYSER(File3GPAnalyser, kRaw3GP);
HALYARD_SIZED_ANALYSER(FileMOVAnalyser, kRawMOV);
// Still pictures in ISO media boxes (HEIF, AVIF, Canon CR3), told apart by their brands.
HALYARD_SIZED_ANALYSER(FileIsoImageAnalyser, kRawHEIC, kRawAVIF, kRawCR3);
HALYARD_SIZED_ANALYSER(FileJXLAnalyser, kRawJXL);
HALYARD_SIZED_ANALYSER(FileMP3Analyser, kRawMP3);
HALYARD_SIZED_ANALYSER(FileASFAnalyser, kRawASF);
HALYARD_ANALYSER(FileAUAnalyser, kRawAU);
HALYARD_SIZED_ANALYSER(FileRIFFAnalyser, kRawRIFF, kRawAnimatedCursor, kRawAVI, kRawCDR,
                       kRawCorelArchive, kRawCMX, kRawCorelSymbols, kRawWAV, kRawWEBP);
HALYARD_SIZED_ANALYSER(FileMIDAnalyser, kRawMID);
HALYARD_ANALYSER(FileSWFAnalyser, kRawSWF);
HALYARD_SIZED_ANALYSER(FileAnalyser_flv, kRawFLV);
HALYARD_SIZED_ANALYSER(FileAnalyser_ogg, kRawOGG, kRawOGM, kRawOGV);
HALYARD_SIZED_ANALYSER(FileFLACAnalyser, kRawFLAC);
HALYARD_SIZED_ANALYSER(FileAnalyser_mkv, kRawMKV, kRawWEBM, kRawEBML);
HALYARD_SIZED_ANALYSER(FileAnalyser_mlv, kRawMLV);
HALYARD_SIZED_ANALYSER(FileAnalyser_amr, kRawAMR);
HALYARD_ANALYSER(FileAnalyser_flp, kRawFLP);
