/*
 * Creates output entries relative to open folder descriptors. CreateInFolder claims a file name
 * with an exclusive, no-follow create and falls back to numbered names. ReserveOutputName tries
 * the found folder first and then the base folder. MakeChildFolder and MakeUniqueFolder build
 * subfolders in the same way. Each result carries its own descriptor and a display path joined
 * with "/", where the root "/" is not doubled. RemoveIfStillOurs undoes a reservation only while
 * the name still leads to the opened file.
 */
#include "recover/output_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "recover/output_names.h"
#include "support/log.h"

namespace recover {

namespace {

using storage::platform::Fd;

// Files get 1000 numbered tries (stem_000..stem_999) and folders get 10000; when all of them are
// taken, EEXIST or false is the result.
constexpr int kMaxNumberedFiles = 1000;
constexpr int kMaxNumberedFolders = 10000;

// Creates name in dirFd, new and never through a link.
Fd CreateNewFile(int dirFd, const std::string& name) {
    return Fd(::openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0644));
}

int TryReserve(const OutputFolder& where, std::u16string_view name, ReservedFile& out) {
    // Room is the number of bytes a name may take here. A folder path of 4090 bytes leaves 4096 -
    // 4090 - 2 = 4 bytes, which is below kMinNameRoom, so ENAMETOOLONG lets ReserveOutputName fall
    // back to the base folder.
    const std::size_t room = NameRoom(where.path.size());
    if (room < kMinNameRoom) return ENAMETOOLONG;
    return CreateInFolder(where, SafeComponent(name, room), room, out);
}

}  // namespace

int CreateInFolder(const OutputFolder& where, const std::string& name, std::size_t room,
                   ReservedFile& out) {
    std::string chosen = name;
    Fd file = CreateNewFile(where.fd.Get(), chosen);
    int error = file.Valid() ? 0 : errno;
    // The unnumbered name is tried first, then index 0 upward. Only EEXIST moves on to the next
    // number; any other error stops the loop at once.
    for (int i = 0; error == EEXIST && i < kMaxNumberedFiles; ++i) {
        chosen = NumberedFileName(name, i, room);
        file = CreateNewFile(where.fd.Get(), chosen);
        error = file.Valid() ? 0 : errno;
    }
    if (error != 0) return error;
    // The folder descriptor is duplicated so that the ReservedFile owns its own copy. Nothing is
    // moved into out unless both descriptors are valid.
    Fd folder(::fcntl(where.fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (!folder.Valid()) return errno;
    out.file = std::move(file);
    out.folder = std::move(folder);
    out.name = chosen;
    out.path = (where.path == "/" ? "" : where.path) + "/" + chosen;
    return 0;
}

void RemoveIfStillOurs(int folderFd, const std::string& name, int fileFd) {
    struct stat mine {};
    struct stat there {};
    if (::fstat(fileFd, &mine) != 0) return;
    // AT_SYMLINK_NOFOLLOW makes the entry itself the thing compared. If either stat fails, nothing
    // is removed.
    if (::fstatat(folderFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) ::unlinkat(folderFd, name.c_str(), 0);
}

std::optional<OutputFolder> OpenDestination(const std::string& path) {
    if (path.empty() || path.size() >= kMaxPathBytes) return std::nullopt;
    Fd fd(::open(path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return std::nullopt;
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    return OutputFolder{std::move(fd), clean};
}

bool ReserveOutputName(ReservedFile& out, const OutputFolder& base, const OutputFolder* folder,
                       std::u16string_view name) {
    // Starting at ENOENT makes a null folder fall through to base, exactly as a folder that has
    // gone missing would.
    int error = ENOENT;
    if (folder != nullptr) {
        error = TryReserve(*folder, name, out);
        if (error == 0) return true;
    }
    // Only a missing folder or a path that is too long sends the file to base. Other errors, such
    // as EEXIST after all numbers or EACCES, fail without trying base.
    if (error == ENOENT || error == ENAMETOOLONG) {
        error = TryReserve(base, name, out);
        if (error == 0) return true;
    }
    LogA3("Error code:%d", error);
    errno = error;  // the caller tells the reason
    return false;
}

bool MakeUniqueFolder(int parentFd, std::string& name, std::size_t room) {
    for (int i = 0; i < kMaxNumberedFolders; ++i) {
        std::string candidate = NumberedFolderName(name, i, room);
        if (::mkdirat(parentFd, candidate.c_str(), 0755) == 0) {
            name = std::move(candidate);
            return true;
        }
        // Any error other than EEXIST ends the search at once and leaves errno for the caller;
        // name is left unchanged.
        if (errno != EEXIST) return false;
    }
    return false;
}

std::optional<OutputFolder> MakeChildFolder(const OutputFolder& parent, std::u16string_view found) {
    const std::size_t room = NameRoom(parent.path.size());
    if (room < kMinNameRoom) return std::nullopt;
    std::string name = SafeComponent(found, room);
    // The plain name is tried first. Only when it already exists is a numbered folder made, and
    // name then holds that numbered name.
    if (::mkdirat(parent.fd.Get(), name.c_str(), 0755) != 0 &&
        (errno != EEXIST || !MakeUniqueFolder(parent.fd.Get(), name, room))) {
        return std::nullopt;
    }
    // O_NOFOLLOW makes the open fail if a link took the name between mkdirat and openat.
    Fd fd(::openat(parent.fd.Get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return std::nullopt;
    return OutputFolder{std::move(fd), (parent.path == "/" ? "" : parent.path) + "/" + name};
}

}  // namespace recover
