// Names of recovered files and folders: a name read from a disk never chooses where a file
// lands, and every name fits the destination's limits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class IFileProperties;

namespace recover {

// Longest name of one folder entry on Linux file systems, in bytes of UTF-8.
inline constexpr std::size_t kMaxComponentBytes = 255;
// Room a path needs, terminator included (PATH_MAX).
inline constexpr std::size_t kMaxPathBytes = 4096;
// Bytes "_NNN" adds to a numbered name.
inline constexpr std::size_t kNumberSuffixBytes = 4;
// The name given to a found entry whose name is empty.
inline constexpr std::string_view kPlaceholderName = "unnamed";

// Splits at the last dot: "a.tar.gz" -> ("a.tar", ".gz"); "README" -> ("README", "");
// ".profile" -> ("", ".profile"). The extension keeps its dot.
struct NameParts {
    std::string_view stem;
    std::string_view extension;
};
NameParts SplitExtension(std::string_view name);

// Cuts a valid UTF-8 name to at most maxBytes, keeping its extension when the extension takes
// at most half the room, and never splitting a UTF-8 sequence.
std::string ShortenName(std::string_view name, std::size_t maxBytes);

// One safe folder entry from a found UTF-16 name: "/" and NUL become "_", "." becomes "_",
// ".." becomes "__", an empty name becomes kPlaceholderName, and the result is at most
// maxBytes of UTF-8 (at least 1 byte of room is assumed).
std::string SafeComponent(std::u16string_view name, std::size_t maxBytes = kMaxComponentBytes);

// The found name of a node's properties, embedded NULs included (up to GetNameLength, or up
// to the terminator when the length is 0).
std::u16string FoundName(const IFileProperties& properties);

// stem_NNN.ext ("%s_%03d%s"), the stem shortened so that the whole stays within maxBytes.
std::string NumberedFileName(std::string_view name, int index,
                             std::size_t maxBytes = kMaxComponentBytes);

// name_NNN ("%s_%03d") for folders, shortened the same way.
std::string NumberedFolderName(std::string_view name, int index,
                               std::size_t maxBytes = kMaxComponentBytes);

// Room left for a name inside a folder whose path has folderPathBytes bytes, so that
// folder + "/" + name + terminator fits kMaxPathBytes and the name fits one component;
// 0 when nothing fits.
std::size_t NameRoom(std::size_t folderPathBytes);

}  // namespace recover
