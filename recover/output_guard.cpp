/*
 * Vets and opens a user-named output file against every source being read. CheckOutputFile
 * inspects names through IDestinationFacts and stat and returns a one-line refusal. OpenOutputFile
 * then opens the path and compares the opened descriptor's device and inode with each source again
 * before truncating anything, so it belongs after a passed check. The sources are the request's
 * source plus each non-empty entry of moreSources.
 */
#include "recover/output_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace recover {

namespace {

// The folder that holds path ("." for a bare name).
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A path directly under the root, such as "/log", gets "/" as its folder rather than an empty
    // string.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The output is the source itself, or the image file behind a loop device that is the source.
bool IsTheSource(const std::string& path, const std::string& source, IDestinationFacts& facts) {
    if (facts.SameFile(path, source)) return true;
    // The source's whole disk is looked up, and when that disk has a loop backing file, the path
    // is compared with that file too. An empty answer at either step means the path is not the
    // source.
    const std::string disk = facts.WholeDiskOfDevice(source);
    if (disk.empty()) return false;
    const std::string backing = facts.LoopBackingFile(disk);
    return !backing.empty() && facts.SameFile(path, backing);
}

}  // namespace

namespace {

std::vector<std::string> AllSources(const OutputFileRequest& request) {
    // source is kept even when it is empty; only the extra sources are filtered.
    std::vector<std::string> all{request.source};
    for (const std::string& more : request.moreSources) {
        if (!more.empty()) all.push_back(more);
    }
    return all;
}

}  // namespace

std::optional<std::string> CheckOutputFile(const OutputFileRequest& request, IDestinationFacts& facts) {
    const std::string& path = request.path;
    const std::vector<std::string> sources = AllSources(request);
    if (path.empty()) return std::string("an empty path names no file");
    struct stat st {};
    // stat follows links, so a link to the source or to a disk is judged by its target.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) {
        for (const std::string& source : sources) {
            // The source test comes before the type tests, so a source that is itself a block
            // device or a file gets this message.
            if (IsTheSource(path, source, facts)) return path + " is the source being read";
        }
        if (S_ISDIR(st.st_mode)) return path + " is a folder, not a file";
        if (S_ISBLK(st.st_mode)) return path + " is a block device; outputs never go to a disk";
        // When appending, an existing log is accepted. When forced, the existing file is replaced
        // later by OpenOutputFile.
        if (S_ISREG(st.st_mode) && !request.append && !request.force) {
            return path + " exists; choose a new name (or --force to replace it)";
        }
    } else {
        const std::string folder = FolderOf(path);
        struct stat dir {};
        if (::stat(folder.c_str(), &dir) != 0) return "the folder of " + path + " does not exist";
        if (!S_ISDIR(dir.st_mode)) return FolderOf(path) + " is not a folder";
    }
    // A character device (/dev/null, a terminal) or a pipe holds no file system of the source.
    if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return std::nullopt;
    for (const std::string& source : sources) {
        // For a new file, its folder is tested instead, since the file has no device of its own
        // yet. force skips this test.
        if (!request.force && LiesOnSource(exists ? path : FolderOf(path), source, facts)) {
            return path + " lies on the source's disk; writing there could overwrite what is being "
                          "recovered (--force to write there all the same)";
        }
    }
    return std::nullopt;
}

storage::platform::Fd OpenOutputFile(const OutputFileRequest& request) {
    struct stat st {};
    int flags = O_WRONLY | O_CLOEXEC;
    bool cut = false;
    if (::stat(request.path.c_str(), &st) != 0) {
        // With O_EXCL and O_NOFOLLOW, a name that appeared since the stat, or a dangling link,
        // makes open fail instead of writing somewhere else.
        flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    } else if (S_ISREG(st.st_mode)) {
        if (request.append) flags |= O_APPEND;
        // Truncation is held back in cut rather than passed as O_TRUNC, so a file that turns out
        // to be a source is never emptied.
        cut = !request.append;
    }
    storage::platform::Fd fd(::open(request.path.c_str(), flags, 0644));
    if (!fd.Valid()) return fd;
    // What was opened is checked again, so a name swapped after the checks cannot make the
    // source the output; only then is a replaced file cut.
    struct stat opened {};
    if (::fstat(fd.Get(), &opened) != 0) return storage::platform::Fd();
    bool isSource = false;
    for (const std::string& name : AllSources(request)) {
        struct stat source {};
        // A source that cannot be stat'ed counts as no match.
        isSource = isSource || (::stat(name.c_str(), &source) == 0 && opened.st_dev == source.st_dev &&
                                opened.st_ino == source.st_ino);
    }
    // EPERM gives the caller a reason to report along with the invalid descriptor.
    if (isSource || S_ISBLK(opened.st_mode) || S_ISDIR(opened.st_mode)) {
        errno = EPERM;
        return storage::platform::Fd();
    }
    if (cut && S_ISREG(opened.st_mode) && ::ftruncate(fd.Get(), 0) != 0) return storage::platform::Fd();
    return fd;
}

}  // namespace recover
