// The conditions of the found files for scan and recover: judged once the tree is built, when
// --condition or --verdicts asks (judging reads every file, so it is never done unasked).
#pragma once

#include <cstdio>

#include "cli/scan_command.h"
#include "volume/find_condition.h"

namespace cli {

// Judges the listed files of built's tree (the ticked ones when a filter ran, else all) into
// built.conditions. With --condition only the files in those conditions stay ticked, and the
// tree counts as filtered. Ctrl-C stops the judging: the files not yet judged stay unjudged.
void JudgeBuiltTree(const ScanArgs& args, BuiltTree& built);

// "Conditions: 12 intact, 1 damaged, 2 overwritten, 3 unchecked"; nothing when none was judged.
void PrintConditionSummary(std::FILE* out, const volume::FindConditionTable& conditions);

// recover: each saved (ticked) file with its condition, one line each.
void PrintSavedConditions(std::FILE* out, CFileNode* root, const volume::FindConditionTable& conditions);

}  // namespace cli
