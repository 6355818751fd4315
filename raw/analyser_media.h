// Analysers of audio and video: MP4, 3GP, QuickTime, MP3, ASF, AU, RIFF (WAV, AVI, Corel),
// MIDI, Flash, FLV, Ogg, Matroska, Magic Lantern, AMR and FL Studio projects.
#pragma once

#include "raw/analyser_util.h"

HALYARD_SIZED_ANALYSER(FileMP4Analyser, 41);
HALYARD_SIZED_ANALYSER(File3GPAnalyser, 1);
HALYARD_SIZED_ANALYSER(FileMOVAnalyser, 39);
HALYARD_SIZED_ANALYSER(FileMP3Analyser, 40);
HALYARD_SIZED_ANALYSER(FileASFAnalyser, 5);
HALYARD_ANALYSER(FileAUAnalyser, 6);
HALYARD_SIZED_ANALYSER(FileRIFFAnalyser, 54);
HALYARD_SIZED_ANALYSER(FileMIDAnalyser, 35);
HALYARD_ANALYSER(FileSWFAnalyser, 57);
HALYARD_SIZED_ANALYSER(FileAnalyser_flv, 73);
HALYARD_SIZED_ANALYSER(FileAnalyser_ogg, 74);
HALYARD_SIZED_ANALYSER(FileAnalyser_mkv, 77);
HALYARD_SIZED_ANALYSER(FileAnalyser_mlv, 80);
HALYARD_SIZED_ANALYSER(FileAnalyser_amr, 81);
HALYARD_ANALYSER(FileAnalyser_flp, 84);
