/*
 * Opens, closes and discards the output files the user names. Open first runs
 * recover::CheckOutputFile on the path and sources. It then opens through recover::OpenOutputFile
 * and wraps the descriptor in a stdio stream. Close reports any write that failed along the way,
 * and Discard deletes the file only when this run created it. FinishStandardOutput gives standard
 * output the same final check.
 */
#include "cli/output_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "volume/recover_job.h"

namespace cli {

OutputFile::~OutputFile() {
    if (stream != nullptr) std::fclose(stream);
}

bool OutputFile::Open(const std::string& path_, const std::vector<std::string>& sources, bool force, bool append,
                      std::string& message) {
    recover::OutputFileRequest request;
    request.path = path_;
    // The first source is the main one; any others go in moreSources.
    if (!sources.empty()) {
        request.source = sources.front();
        request.moreSources.assign(sources.begin() + 1, sources.end());
    }
    request.force = force;
    request.append = append;
    recover::CLinuxDestinationFacts facts;
    if (const auto refused = recover::CheckOutputFile(request, facts)) {
        message = *refused;
        return false;
    }
    struct stat before {};
    // Recorded before opening: a path that did not exist until now is one this run made, so
    // Discard may delete it.
    created = ::stat(path_.c_str(), &before) != 0;
    storage::platform::Fd fd = recover::OpenOutputFile(request);
    if (!fd.Valid()) {
        message = path_ + ": " + std::strerror(errno);
        created = false;
        return false;
    }
    stream = ::fdopen(fd.Get(), append ? "a" : "w");
    if (stream == nullptr) {
        message = path_ + ": " + std::strerror(errno);
        return false;
    }
    // Released only after fdopen succeeded, since from then on the stream owns the descriptor and
    // fclose closes it.
    fd.Release();
    path = path_;
    return true;
}

bool OutputFile::Close() {
    if (stream == nullptr) return true;
    // errno is cleared so that a zero after a failure means stdio gave no reason, which is
    // reported as "a write failed".
    errno = 0;
    // ferror also catches writes that failed earlier, even when this final flush succeeds.
    const bool flushed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
    const int flushError = errno;
    // fclose runs even after a failed flush so the stream is always released.
    const bool closed = std::fclose(stream) == 0;
    const int closeError = errno;
    stream = nullptr;
    if (flushed && closed) return true;
    const int e = !flushed ? flushError : closeError;
    error = e != 0 ? std::strerror(e) : "a write failed";
    return false;
}

void OutputFile::Discard() {
    if (stream != nullptr) std::fclose(stream);
    stream = nullptr;
    if (created && !path.empty()) ::unlink(path.c_str());
    created = false;
}

bool FinishStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
    const int e = errno;
    // A closed pipe (EPIPE) ends quietly, though the result is still false.
    if (e != EPIPE) {
        std::fprintf(stderr, "halyard-cli: writing to standard output failed: %s\n",
                     e != 0 ? std::strerror(e) : "a write failed");
    }
    return false;
}

}  // namespace cli
