// The output side of a save: the destination folder, the folders rebuilt below it and the
// files reserved in them. Every name is created relative to a folder descriptor this code
// opened itself, never through a symbolic link and never over an existing entry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "storage/platform_linux.h"

namespace recover {

// An open folder of the destination and its path (for messages and path-length limits).
struct OutputFolder {
    storage::platform::Fd fd;
    std::string path;  // no trailing "/" except for "/" itself
};

// An output file created empty so that its name is taken; kept open for the write.
struct ReservedFile {
    storage::platform::Fd file;    // open for writing
    storage::platform::Fd folder;  // the folder holding it (a duplicate descriptor)
    std::string name;              // the entry inside folder
    std::string path;              // folder path + "/" + name
};

// Opens the user's destination folder (its own path may hold links the user chose).
std::optional<OutputFolder> OpenDestination(const std::string& path);

// Creates the output file for a found name: in folder when known, else (and when folder is
// missing or the path too long there) directly in base; a name that exists already is
// numbered stem_000.ext .. stem_999.ext. False when nothing could be created.
[[nodiscard]] bool ReserveOutputName(ReservedFile& out, const OutputFolder& base,
                                     const OutputFolder* folder, std::u16string_view name);

// After creating name in parentFd failed because it exists: creates name_000, name_001, ...
// (each within room bytes) and replaces name with the first created. False on any other error.
[[nodiscard]] bool MakeUniqueFolder(int parentFd, std::string& name, std::size_t room);

// Makes folder `found` (made safe) inside parent, numbered when it exists, and opens it without
// following a link; none when that fails or the path would grow too long.
std::optional<OutputFolder> MakeChildFolder(const OutputFolder& parent, std::u16string_view found);

// Creates name in where, else name_000 .. name_999 (within room bytes). 0 or the errno.
int CreateInFolder(const OutputFolder& where, const std::string& name, std::size_t room, ReservedFile& out);

// The room a name has in a folder whose path is that long, or 0 when none is left; names are
// not cut shorter than kMinNameRoom.
inline constexpr std::size_t kMinNameRoom = 16;

// Removes folderFd/name only while that name still designates the open file fileFd: a file
// somebody else put there meanwhile is never touched.
void RemoveIfStillOurs(int folderFd, const std::string& name, int fileFd);

}  // namespace recover
