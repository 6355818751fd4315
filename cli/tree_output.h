// Listings of a found-file tree: indented text for people, JSON lines for scripts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "model/file_node.h"
#include "volume/find_condition.h"

namespace cli {

struct TreeSummary {
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    std::uint64_t bytes = 0;
    std::uint64_t deletedFiles = 0;
    std::uint64_t lostFiles = 0;  // files under a lost-files folder
    std::uint64_t liveFiles = 0;
    std::uint64_t carvedFiles = 0;  // found by content alone
};

// ISO 8601 UTC text of a file time ("2024-05-01T12:00:00Z"), or "" when absent.
std::string FileTimeToIso(std::uint64_t fileTime);
// The same text appended to out; false (nothing appended) when the time is unknown.
bool AppendFileTimeIso(std::string& out, std::uint64_t fileTime);

// text with control characters shown escaped ("\n", "\t", "\x1b", "\x7f") and "\" doubled, so a
// found name can never move the cursor or change colours on a terminal.
std::string EscapeControls(const std::string& text);

// The state words of a node ("deleted", "lost", "carved-folder", "group").
std::string StateWords(std::uint16_t state);

// Prints the tree below root (the root itself is not listed) and returns its counts; with
// onlyTicked, only ticked files and the folders that lead to them. A judged file's line ends
// in its condition (and the detail in brackets).
TreeSummary PrintTree(std::FILE* out, CFileNode* root, bool onlyTicked = false,
                      const volume::FindConditionTable* conditions = nullptr);
// The name a node's content holds (UTF-16, empty for none).
using ContentNamer = std::function<std::u16string(const CFileNode&)>;
// Writes one JSON object per node below root, one per line; a judged file's object carries
// "condition" and "condition_detail", and with a namer, carved files whose content holds a
// name carry it as "content_name".
void WriteJsonLines(std::FILE* out, CFileNode* root, bool onlyTicked = false,
                    const volume::FindConditionTable* conditions = nullptr,
                    const ContentNamer& namer = {});
void PrintSummary(std::FILE* out, const TreeSummary& summary);

}  // namespace cli
