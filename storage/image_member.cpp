/*
 * Opens the image file the user named and the member files an image names, checking each before a
 * format library sees it. OpenNamedImage stats the user's path as given, while OpenMember confines
 * a stored name to the image's folder by resolving both with realpath and comparing the results.
 * Both end in OpenChecked, which opens without blocking and compares the descriptor's device and
 * inode with the earlier stat, so a file swapped in between the check and the open is refused. The
 * returned MemberFile keeps that descriptor, and LibraryPath and NameMembersIn translate between
 * its /proc name and the name the user knows.
 */
#include "storage/image_member.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "storage/image_dev.h"

namespace storage {

namespace {

// What a file that is not a regular file is, for messages.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device node";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// Builds a kRefused lookup that carries only the reason; the file part is left default.
MemberLookup Refused(std::string reason) {
    MemberLookup out;
    out.status = MemberStatus::kRefused;
    out.reason = std::move(reason);
    return out;
}

// Lets realpath allocate the result and frees it through the unique_ptr. errno is captured before
// anything else can change it, and an empty string with error set means the path could not be
// resolved.
std::string RealPath(const std::string& path, int& error) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    error = resolved ? 0 : errno;
    return resolved ? std::string(resolved.get()) : std::string();
}

// True only for a path strictly below the folder: with folder "/img", "/img/a" is inside, but
// "/img" itself and "/imgx/a" are not, because the character after the prefix must be '/'. The
// root folder is special-cased, since "/" followed by another '/' would never match.
bool Inside(const std::string& path, const std::string& folder) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// Splits on '/' and looks for a component that is exactly "..": "a/../b" and "../x" are caught,
// "..x" and "a.." are not. The loop runs while start <= size, so the last component is checked
// even when it is empty after a trailing slash.
bool HasDotDot(const std::string& name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// Opens a file already known to be `st` without following a final symbolic link and without
// blocking (a FIFO swapped in would otherwise wait for a writer), and checks that the open
// file is that same regular file.
MemberLookup OpenChecked(const std::string& path, const std::string& name, const struct stat& st,
                         bool allowBlockDevice, int extraFlags) {
    int fd = -1;
    // Retries when a signal interrupts the open; O_NONBLOCK keeps a FIFO or device that was
    // swapped in from stalling it.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags);
    } while (fd < 0 && errno == EINTR);
    platform::Fd owned(fd);
    if (!owned.Valid()) return Refused(name + ": cannot open for reading: " + std::strerror(errno));
    struct stat opened {};
    // Only a regular file, or a block device when allowed, passes, and it must have the device and
    // inode the caller's stat saw; anything else means the path now names another object.
    const bool usable = ::fstat(fd, &opened) == 0 &&
                        (S_ISREG(opened.st_mode) || (allowBlockDevice && S_ISBLK(opened.st_mode)));
    if (!usable || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return Refused(name + " changed while it was being opened; not read");
    }
    // With the file confirmed, blocking mode is restored for later reads; if F_GETFL fails, the
    // flag stays set.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    MemberLookup out;
    out.status = MemberStatus::kOpened;
    out.file.path = path;
    out.file.name = name;
    out.file.fd = std::move(owned);
    out.file.device = static_cast<std::uint64_t>(opened.st_dev);
    out.file.inode = static_cast<std::uint64_t>(opened.st_ino);
    return out;
}

}  // namespace

std::string MemberFile::LibraryPath() const {
    // Whether /proc/self/fd can be searched is tested once per process and cached. Without a valid
    // descriptor the stored path is returned.
    static const bool procFds = ::access("/proc/self/fd", X_OK) == 0;
    if (!fd.Valid()) return path;
    return procFds ? "/proc/self/fd/" + std::to_string(fd.Get()) : path;
}

MemberLookup OpenNamedImage(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, since the user chose this path; a stat failing with ENOENT
    // turns the refusal into kAbsent.
    if (::stat(path.c_str(), &st) != 0) {
        MemberLookup out = Refused(path + ": cannot open for reading: " + std::strerror(errno));
        if (errno == ENOENT) out.status = MemberStatus::kAbsent;
        return out;
    }
    if (S_ISDIR(st.st_mode)) return Refused(path + ": is a folder, not a disk image file");
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        return Refused(path + ": is " + KindOf(st.st_mode) + ", not a disk image file");
    }
    // The identity check runs against the stat just taken, with block devices allowed; on success
    // the message name becomes the base name instead of the full path.
    MemberLookup out = OpenChecked(path, path, st, true, 0);
    if (out.status == MemberStatus::kOpened) out.file.name = BaseNameOf(path);
    return out;
}

MemberLookup OpenMember(const std::string& rootFolder, const std::string& fromFolder,
                        const std::string& stored, StoredName how) {
    std::string name = stored;
    const bool absolute = !name.empty() && name[0] == '/';
    const bool windows = name.find('\\') != std::string::npos;
    // For parents and backing files, an absolute or backslash-holding name is cut to its last
    // component, so it is looked for beside the referring file.
    if (how == StoredName::kAbsoluteByBaseName && (absolute || windows)) name = BaseNameOf(name);
    if (name.empty() || name.find('\0') != std::string::npos || name == ".") {
        return Refused("the member name \"" + stored + "\" is empty or not a file name");
    }
    if (how == StoredName::kRelative && absolute) {
        return Refused("the member name \"" + stored + "\" is an absolute path; members are looked for "
                       "only in the image's folder");
    }
    if (how == StoredName::kRelative && windows) {
        return Refused("the member name \"" + stored + "\" holds a backslash; not read");
    }
    if (HasDotDot(name)) {
        return Refused("the member name \"" + stored + "\" leads out of the image's folder (..)");
    }
    int error = 0;
    // The root is resolved first, so the containment check compares two realpath results; an empty
    // rootFolder means the current folder.
    const std::string root = RealPath(rootFolder.empty() ? "." : rootFolder, error);
    if (root.empty()) return Refused("the image's folder cannot be resolved: " + std::string(std::strerror(error)));
    const std::string candidate = (fromFolder.empty() ? rootFolder : fromFolder) + "/" + name;
    const std::string shown = BaseNameOf(name);
    struct stat link {};
    // lstat separates a missing name, which returns a default lookup (kAbsent), from a dangling
    // symbolic link, which realpath rejects below with its own message.
    if (::lstat(candidate.c_str(), &link) != 0) {
        if (errno == ENOENT) return {};
        return Refused(shown + ": " + std::strerror(errno));
    }
    const std::string resolved = RealPath(candidate, error);
    if (resolved.empty()) {
        return Refused(shown + (S_ISLNK(link.st_mode) ? " is a symbolic link to nothing that exists"
                                                      : std::string(": ") + std::strerror(error)));
    }
    // realpath has followed every link, so a link inside the folder that points elsewhere is
    // caught here.
    if (!Inside(resolved, root)) {
        return Refused(shown + " leads out of the image's folder (to " + resolved + "); not read");
    }
    struct stat st {};
    // The resolved path is statted without following links, so OpenChecked, opening with
    // O_NOFOLLOW, compares against that same object, and a link swapped into place makes the open
    // fail.
    if (::lstat(resolved.c_str(), &st) != 0) return Refused(shown + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Refused(shown + " is " + KindOf(st.st_mode) + ", not a regular file");
    MemberLookup out = OpenChecked(resolved, shown, st, false, O_NOFOLLOW);
    return out;
}

std::string NameMembersIn(std::string text, const MemberFile& member) {
    const std::string from = member.LibraryPath();
    // Returns the text unchanged when there is no library path or when it already equals the name.
    if (from.empty() || from == member.name) return text;
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        const std::size_t end = at + from.size();
        if (end < text.size() && text[end] >= '0' && text[end] <= '9') {  // fd 1 inside fd 12
            at = end;
            continue;
        }
        text.replace(at, from.size(), member.name);
        // The search resumes after the inserted name, so a name that contains the library path is
        // not replaced again.
        at += member.name.size();
    }
    return text;
}

}  // namespace storage
