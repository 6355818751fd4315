// The files a container is made of besides the one the user named (VMDK extents, EWF segments,
// split-raw pieces, VHD parents, qcow backing files) are named inside the image itself, so
// every such name is hostile: it is looked up only in the folder of the image the user named
// (or below it), only as a regular file, and never through a symbolic link that leads out of
// that folder. A member is opened once, checked on its descriptor, and the format library is
// handed that open file, never the stored name.
#pragma once

#include <cstdint>
#include <string>

#include "storage/platform_linux.h"

namespace storage {

// One checked file: its real path, and the descriptor it was checked on (kept open for the
// life of the device, so the library reads exactly the file that was checked).
struct MemberFile {
    std::string path;  // resolved, without symbolic links
    std::string name;  // for messages: the last component
    platform::Fd fd;
    std::uint64_t device = 0;  // st_dev and st_ino: the file's identity
    std::uint64_t inode = 0;

    [[nodiscard]] bool Valid() const { return fd.Valid(); }
    // The name to give a library that opens files by name: /proc/self/fd/N, which opens this
    // very file whatever happens to its name; the resolved path where /proc is not mounted.
    [[nodiscard]] std::string LibraryPath() const;
};

enum class MemberStatus { kOpened, kAbsent, kRefused };

// How a stored name is read. Extents and segments: a relative name, which may go down into a
// sub-folder; parents and backing files: the same, and an absolute or Windows path (with '\')
// is looked up by its last component beside the referring file.
enum class StoredName { kRelative, kAbsoluteByBaseName };

struct MemberLookup {
    MemberStatus status = MemberStatus::kAbsent;
    MemberFile file;     // kOpened
    std::string reason;  // kRefused: why, naming the member ("x.vmdk is a FIFO, not a regular file")
};

// The image the user named: opened without blocking and refused unless it is a regular file
// (a folder, FIFO, socket or device is named as such in reason). Symbolic links are followed:
// the user chose the path.
MemberLookup OpenNamedImage(const std::string& path);

// Looks up `stored` (a name read from inside an image) for an image whose members must lie in
// `rootFolder` (the folder of the image the user named) or below it. Relative names are taken
// from `fromFolder` (the folder of the file that names the member, inside rootFolder).
// Refused: an empty name, a ".." component, an absolute or '\' name when `how` is kRelative,
// a name that leads (through symbolic links) out of rootFolder, and anything but a regular
// file. Nothing but a regular file inside the folder is ever opened, and it is opened without
// following a final symbolic link and without blocking.
MemberLookup OpenMember(const std::string& rootFolder, const std::string& fromFolder,
                        const std::string& stored, StoredName how);

// Replaces every LibraryPath() of the given members in a library's message by the member's
// name, so that messages name files the user knows.
std::string NameMembersIn(std::string text, const MemberFile& member);

}  // namespace storage
