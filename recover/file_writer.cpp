/*
 * Writes found files out of the found-file tree, either onto disk or into a memory buffer. A batch
 * runs SaveTickedVolumes, then SaveVolumeTree on a worker thread with a fresh CRecoverContext,
 * then SaveFolderChildren, which walks the tree and reserves an output name for each ticked file.
 * Each file then goes through WriteFoundFile and WriteOneFile, which stream it with WriteData
 * either into a CFileWriteTarget, optionally through a hashing sink, or into an ".EFS" raw stream
 * for encrypted files. The context carries per-file state that WriteFoundFile resets before each
 * file, plus a tally that is merged into the caller's tally after the worker returns. An output
 * that failed or was cancelled is removed again.
 */
#include "recover/file_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "recover/extent_copy.h"
#include "recover/output_names.h"
#include "support/log.h"
#include "support/utf16.h"

using storage::platform::Fd;

// ---- Progress ----------------------------------------------------------------------------

std::int32_t CCountingRecoverCallback::BeginRecover(std::int32_t fileCount, std::uint64_t bytes) {
    // Every callback answers through Answer(), so once Cancel() has been called the next call of
    // any kind reports -1.
    totalFiles = fileCount;
    totalBytes = bytes;
    return Answer();
}
std::int32_t CCountingRecoverCallback::FileDone(std::int32_t count) {
    filesDone += count;
    return Answer();
}
std::int32_t CCountingRecoverCallback::BytesDone(std::uint64_t bytes) {
    bytesWritten += bytes;
    return Answer();
}
std::int32_t CCountingRecoverCallback::BytesUndone(std::uint32_t bytes) {
    // Clamped so the counter never wraps below zero: with 300 written and 511 undone, 300 is
    // subtracted and the total becomes 0.
    bytesWritten -= std::min<std::uint64_t>(bytes, bytesWritten.load());
    return Answer();
}
std::int32_t CCountingRecoverCallback::BeginFile(const char16_t* /*name*/) {
    ++filesBegun;
    return Answer();
}
std::int32_t CCountingRecoverCallback::CheckCancel() { return Answer(); }

// ---- Output target -----------------------------------------------------------------------

bool CFileWriteTarget::Open(int dirFd, const std::string& name, std::int32_t mode) {
    // Closes any previous descriptor and leaves memory mode first. O_NOFOLLOW makes openat fail
    // when name is a symbolic link, and the 0644 mode only matters with O_CREAT. kMemory and
    // unknown modes return false.
    Close();
    memory = false;
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (mode) {
    case kOpenRead: flags |= O_RDONLY; break;
    case kOpenWrite: flags |= O_WRONLY; break;
    case kOpenReadWrite: flags |= O_RDWR; break;
    case kCreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case kOpenOrCreate: flags |= O_RDWR | O_CREAT; break;
    default: return false;
    }
    fd = storage::platform::Fd(::openat(dirFd, name.c_str(), flags, 0644));
    return fd.Valid();
}

bool CFileWriteTarget::Write(support::Bytes bytes) {
    if (memory) {
        // The room is computed as capacity minus the buffer size, which cannot underflow because
        // the buffer never grows past capacity. With capacity 10, 8 bytes held and 3 offered, 3 >
        // 2, so nothing is appended and EFBIG is recorded.
        if (bytes.size() > capacity - buffer.size()) {
            lastError = EFBIG;
            return false;
        }
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
        return true;
    }
    if (!fd.Valid()) {
        lastError = EBADF;
        return false;
    }
    // write may take fewer bytes than offered, so the loop keeps writing the rest of the span; an
    // interrupted call is simply retried.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.Get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            lastError = n < 0 ? errno : ENOSPC;  // a write of 0 bytes means the device is full
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Fills out until it is full or end of file is reached (a read of 0), so a true result can come
// with got smaller than out.size(). It returns false in memory mode, with no descriptor, or on a
// read error.
bool CFileWriteTarget::Read(std::span<std::uint8_t> out, std::size_t& got) {
    got = 0;
    if (memory || !fd.Valid()) return false;
    while (got < out.size()) {
        const ssize_t n = ::read(fd.Get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Release hands the descriptor out of fd before closing, so a second Close or the destructor finds
// it invalid and returns true. A failed close still gives the descriptor up, and only records
// errno.
bool CFileWriteTarget::Close() {
    if (!fd.Valid()) return true;
    if (::close(fd.Release()) == 0) return true;
    lastError = errno;
    return false;
}

namespace recover {

// filesFailed counts every failure; the list keeps only the first kMaxListedFailures entries.
void RecoverTally::AddFailure(std::string name, std::string reason) {
    ++filesFailed;
    if (failures.size() < kMaxListedFailures) failures.push_back({std::move(name), std::move(reason)});
}

void RecoverTally::AddDamaged(std::string name, std::uint64_t sectors) {
    ++filesWithUnreadable;
    unreadableSectors += sectors;
    if (damaged.size() < kMaxListedFailures) {
        // For 1 sector the reason reads "1 unreadable sector written as zeros"; for 3 it reads "3
        // unreadable sectors written as zeros".
        damaged.push_back({std::move(name), std::to_string(sectors) + (sectors == 1 ? " unreadable sector" : " unreadable sectors") +
                                                " written as zeros"});
    }
}

// Counts are added in full, while both lists are appended only up to the cap. interrupted keeps
// this tally's name and takes the other's only when this one has none.
void RecoverTally::Merge(const RecoverTally& other) {
    filesWritten += other.filesWritten;
    filesWithUnreadable += other.filesWithUnreadable;
    unreadableSectors += other.unreadableSectors;
    for (const FailedFile& f : other.damaged) {
        if (damaged.size() < kMaxListedFailures) damaged.push_back(f);
    }
    filesFailed += other.filesFailed;
    encryptedAsEfs += other.encryptedAsEfs;
    bytesWritten += other.bytesWritten;
    for (const FailedFile& f : other.failures) {
        if (failures.size() < kMaxListedFailures) failures.push_back(f);
    }
    if (interrupted.empty()) interrupted = other.interrupted;
}

}  // namespace recover

namespace recover {

namespace {

// The largest size ReadFoundFileToMemory accepts.
constexpr std::uint64_t kMaxMemoryFile = 0xFFFFFFFFu;
constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns ticks

bool Cancelled(std::int32_t answer) { return answer == kRecoverCancelled; }

// Converts 100 ns ticks to a timespec. For the epoch plus 15,000,000 ticks the result is 1 s and
// 500,000,000 ns. For the epoch minus 5,000,000 ticks, division gives 0 s and -500,000,000 ns,
// which the fix-up turns into -1 s and 500,000,000 ns, that is half a second before 1970.
timespec ToTimespec(std::uint64_t fileTime) {
    // Ticks from 1970, signed: times before 1970 are negative; far-future times are clamped.
    const std::int64_t ticks =
        fileTime >= kFileTimeUnixEpoch
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(fileTime - kFileTimeUnixEpoch, INT64_MAX))
            : -static_cast<std::int64_t>(kFileTimeUnixEpoch - fileTime);
    timespec t{};
    t.tv_sec = static_cast<time_t>(ticks / 10000000);
    t.tv_nsec = static_cast<long>((ticks % 10000000) * 100);
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000L;
        t.tv_sec -= 1;
    }
    return t;
}

// Times first (modification and access; creation cannot be set here), then the attributes:
// read-only becomes a mode without write bits, the other bits have no equivalent.
void RestoreTimesAndAttributes(int fd, const IFileProperties& p) {
    // A time that is missing from the valid mask or equal to zero stays UTIME_OMIT, so futimens
    // leaves it untouched. When both are omitted, futimens is not called at all.
    const std::uint32_t valid = p.GetValidMask();
    timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if ((valid & kValidAccessTime) != 0 && p.GetAccessTime() != 0) times[0] = ToTimespec(p.GetAccessTime());
    if ((valid & kValidModificationTime) != 0 && p.GetModificationTime() != 0) {
        times[1] = ToTimespec(p.GetModificationTime());
    }
    if ((times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) && ::futimens(fd, times) != 0) {
        LogA3("Set file time fail: %d", errno);
    }
    if ((valid & kValidAttributes) != 0 && (p.GetAttributes() & kAttrReadOnly) != 0) {
        struct stat st {};
        // Masking with 07555 clears the three write bits and keeps everything else: a mode of 0644
        // becomes 0444.
        if (::fstat(fd, &st) != 0 || ::fchmod(fd, st.st_mode & 07555) != 0) {
            LogA3("Set file attributes fail: %d", errno);
        }
    }
}

// Removes the empty file reserved for an encrypted file once its ".EFS" replaces it.
void DropReservedPlaceholder(ReservedFile& output, int fileFd) {
    struct stat mine {};
    // Only an empty file is removed. If fstat fails or the placeholder has any content, it stays
    // in place.
    if (::fstat(fileFd, &mine) != 0 || mine.st_size != 0) return;
    RemoveIfStillOurs(output.folder.Get(), output.name, fileFd);
}

// The digests of the file just written through hashed. Every byte of the file went through the
// sink, in order, into a file created empty, so its size matches; a file of any other size (a
// write path that went around the sink) is read back and hashed as it lies.
void TakeDigests(CRecoverContext& c, CHashingSink& hashed, int folderFd, const std::string& name,
                 int fileFd) {
    // taken is set before the checks. The digests come from what passed through the sink, and when
    // the file on disk has another size they are replaced by a hash of the file read back. If that
    // read-back hash fails, d is reset to default, which also clears taken.
    FileDigests& d = c.fileDigests;
    d.taken = true;
    d.bytes = hashed.Bytes();
    hashed.Finish(d.sha256, d.md5);
    struct stat st {};
    if (::fstat(fileFd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == d.bytes) return;
    LogA3("report: %s hashed again after writing", name.c_str());
    d.afterWrite = true;
    if (!HashWrittenFile(folderFd, name, fileFd, d.sha256, d.md5, d.bytes)) d = FileDigests{};
}

// Why a write into target failed: the system's reason when a write or close failed, else the
// writer's own.
std::string FailureReason(const CFileWriteTarget& target, const char* otherwise) {
    // Uses strerror of the errno stored by the target's last failed write or close.
    return target.LastError() != 0 ? std::string(std::strerror(target.LastError())) : std::string(otherwise);
}

// The raw backup stream of an encrypted file; result as WriteFoundFile. undone receives the
// padding bytes written beyond the file's size.
std::int32_t WriteEfsFile(CRecoverContext& c, const CFileNode& node, ReservedFile& output,
                          const std::vector<std::uint8_t>& metadata, std::uint64_t size,
                          std::uint64_t& undone) {
    // The folder descriptor is duplicated so this OutputFolder owns its own copy. The path drops
    // "/" and the name from output.path: for "/dst/a/x.txt" with name "x.txt" it keeps the first
    // 12 - 5 - 1 = 6 characters, "/dst/a".
    const OutputFolder where{Fd(::fcntl(output.folder.Get(), F_DUPFD_CLOEXEC, 0)),
                             output.path.substr(0, output.path.size() - output.name.size() - 1)};
    ReservedFile efs;
    const std::size_t room = NameRoom(where.path.size());
    if (!where.fd.Valid() || room < kMinNameRoom) {
        c.lastFailure = std::strerror(ENAMETOOLONG);
        return kWriteFailed;
    }
    // room - 4 leaves space for the ".EFS" suffix after the shortened name.
    if (const int error = CreateInFolder(where, ShortenName(output.name, room - 4) + ".EFS", room, efs);
        error != 0) {
        LogA3("creating efs file fail.");
        c.lastFailure = std::strerror(error);
        return kWriteFailed;
    }
    CFileWriteTarget target(std::move(efs.file));
    const int efsFd = target.Fd();
    // Rounds the size up to whole 512-byte units and writes that many bytes: a size of 1000 gives
    // 1024, so undone is 24, and 0 stays 0. A size within 511 of the maximum is left unrounded, so
    // the addition cannot overflow.
    const std::uint64_t rounded = size > UINT64_MAX - 511 ? size : (size + 511) / 512 * 512;
    undone = rounded - size;
    // Only with a recorder is the hashing sink placed between the EFS stream and the file, so the
    // digests cover the framed bytes exactly as they reach disk.
    std::optional<CHashingSink> hashed;
    if (c.recorder != nullptr) hashed.emplace(target);
    IByteSink& file = hashed ? static_cast<IByteSink&>(*hashed) : target;
    const std::unique_ptr<IFramedSink> sink = c.ntfs->makeEfsStream(file, size);
    // The order is Begin with the metadata, then the padded data, then Finish. A missing sink, or
    // a failure at any step, yields kWriteFailed.
    std::int32_t r = sink != nullptr && sink->Begin(metadata) ? WriteData(c, node, *sink, rounded) : kWriteFailed;
    if (r == kWriteDone && !sink->Finish()) r = kWriteFailed;
    if (r == kWriteDone && hashed) TakeDigests(c, *hashed, efs.folder.Get(), efs.name, efsFd);
    if (r == kWriteDone) RestoreTimesAndAttributes(efsFd, *node.GetProperties());
    // A cancel also removes the ".EFS" file, but lastFailure is only rewritten for a failure.
    if (r != kWriteDone) {
        if (r == kWriteFailed) c.lastFailure = FailureReason(target, "the encrypted file's stream could not be written");
        RemoveIfStillOurs(efs.folder.Get(), efs.name, efsFd);
        target.Close();
        return r;
    }
    // The descriptor is already released when Close fails, so the file is removed by name only.
    if (!target.Close()) {
        c.lastFailure = FailureReason(target, "closing the file failed");
        ::unlinkat(efs.folder.Get(), efs.name.c_str(), 0);
        return kWriteFailed;
    }
    // Done only after the ".EFS" file is complete and closed; before that point the empty reserved
    // name stays as a placeholder.
    DropReservedPlaceholder(output, output.file.Get());
    c.lastOutputPath = efs.path;
    c.lastSavedAsEfs = true;
    ++c.tally.encryptedAsEfs;
    return kWriteDone;
}

}  // namespace

namespace {

// lastFailure is preset so that the early returns for a null node, a folder, or a node in no
// volume still carry a reason. FillVolumeLocation must run before anything reads extents, because
// it sets volumeStart and sectorsPerCluster for this file.
std::int32_t WriteOneFile(CRecoverContext& context, CFileNode* node, ReservedFile& output) {
    context.lastSavedAsEfs = false;
    context.lastOutputPath = output.path;
    context.lastFailure = "the found entry has no data to save";
    if (node == nullptr || node->GetProperties() == nullptr || node->IsFolder()) return kWriteFailed;
    if (!FillVolumeLocation(context, *node)) return kWriteFailed;
    const IFileProperties& p = *node->GetProperties();
    const std::u16string name = FoundName(p);
    if (context.callback != nullptr && Cancelled(context.callback->BeginFile(name.c_str()))) {
        return kWriteCancelled;
    }
    const std::uint16_t attributes = p.GetAttributes();
    if ((attributes & kAttrCompressed) != 0 && !CanDecompress(context, *node)) {
        context.lastFailure = "its compressed data cannot be decoded (clusters above 4 KiB or an unusual unit)";
        return kWriteFailed;
    }
    if (!output.file.Valid()) {
        context.lastFailure = "the output file is not open";
        return kWriteFailed;
    }
    const std::uint64_t size = WriteSize(p);

    std::vector<std::uint8_t> metadata;
    // The EFS path is taken only when every condition holds: the file is encrypted, both hooks
    // exist, there is a device, readEfsStream fills metadata, and the size is known. An encrypted
    // file that misses any of these is written through the plain branch below.
    const bool efs = (attributes & kAttrEncrypted) != 0 && context.ntfs != nullptr &&
                     context.ntfs->readEfsStream && context.ntfs->makeEfsStream && context.device != nullptr &&
                     context.ntfs->readEfsStream(*context.device, *node, metadata) && p.GetSize() >= 0;
    std::uint64_t undone = 0;
    std::int32_t result = kWriteDone;
    if (efs) {
        result = WriteEfsFile(context, *node, output, metadata, size, undone);
        // On success the placeholder was already dropped inside WriteEfsFile. Either way,
        // output.file is reset here, because the reserved descriptor is not used again.
        if (result != kWriteDone) RemoveIfStillOurs(output.folder.Get(), output.name, output.file.Get());
        output.file.Reset();
    } else {
        // The reserved descriptor moves into target, so from here on closing it belongs to target,
        // not output.
        CFileWriteTarget target(std::move(output.file));
        std::optional<CHashingSink> hashed;
        if (context.recorder != nullptr) hashed.emplace(target);
        result =
            WriteData(context, *node, hashed ? static_cast<IByteSink&>(*hashed) : target, size);
        if (result == kWriteDone && hashed)
            TakeDigests(context, *hashed, output.folder.Get(), output.name, target.Fd());
        if (result == kWriteDone) RestoreTimesAndAttributes(target.Fd(), p);
        if (result != kWriteDone) {
            // Nothing half-written stays under a found name: a failed or cancelled file goes.
            if (result == kWriteFailed) context.lastFailure = FailureReason(target, "the found data could not be read");
            RemoveIfStillOurs(output.folder.Get(), output.name, target.Fd());
            target.Close();
            return result;
        }
        if (!target.Close()) {
            context.lastFailure = FailureReason(target, "closing the file failed");
            ::unlinkat(output.folder.Get(), output.name.c_str(), 0);
            return kWriteFailed;
        }
    }
    // Only the EFS branch can reach this line with a result other than done.
    if (result != kWriteDone) return result;
    ++context.tally.filesWritten;
    if (context.callback != nullptr) {
        // The padding of a raw stream is at most 511 bytes.
        if (undone > 0 && Cancelled(context.callback->BytesUndone(static_cast<std::uint32_t>(undone)))) {
            return kWriteCancelled;
        }
        if (Cancelled(context.callback->FileDone(1))) return kWriteCancelled;
    }
    // Removes the EFS padding from the tally's byte count, clamped so it cannot drop below zero.
    context.tally.bytesWritten -= std::min(undone, context.tally.bytesWritten);
    return kWriteDone;
}

}  // namespace

// Per-file context fields are reset before the write, so unreadable sectors and digests from the
// previous file cannot leak in. The recorder notes every attempt, whatever its result.
std::int32_t WriteFoundFile(CRecoverContext& context, CFileNode* node, ReservedFile& output) {
    const std::uint64_t before = context.tally.bytesWritten;
    context.fileUnreadable = 0;
    context.fileDigests = FileDigests{};
    const std::int32_t result = WriteOneFile(context, node, output);
    if (context.recorder != nullptr && node != nullptr)
        context.recorder->Note(*node, result, context);
    if (result == kWriteDone) {
        if (context.fileUnreadable > 0) {
            context.tally.AddDamaged(support::Utf16ToUtf8(FoundName(*node->GetProperties())), context.fileUnreadable);
        }
        return result;
    }
    // The bytes of a file that is not kept are not counted as written.
    context.tally.bytesWritten = std::min(before, context.tally.bytesWritten);
    const std::string name = node != nullptr && node->GetProperties() != nullptr
                                 ? support::Utf16ToUtf8(FoundName(*node->GetProperties()))
                                 : std::string("?");
    if (result == kWriteFailed) context.tally.AddFailure(name, context.lastFailure);
    if (result == kWriteCancelled) context.tally.interrupted = name;
    return result;
}

// The memory target's capacity equals the file's size, so a write beyond the size fails with
// EFBIG. A negative (unknown) size is rejected before anything is read. A short result is padded:
// if the extents give 4096 bytes of a 5000-byte file, the buffer ends with 904 zeros.
bool ReadFoundFileToMemory(CRecoverContext& context, CFileNode* node,
                           std::vector<std::uint8_t>& buffer) {
    if (node == nullptr || node->GetProperties() == nullptr || node->IsFolder()) return false;
    if (!FillVolumeLocation(context, *node)) return false;
    const IFileProperties& p = *node->GetProperties();
    const std::int64_t size = p.GetSize();
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxMemoryFile) return false;
    const auto bytes = static_cast<std::uint64_t>(size);
    if ((p.GetAttributes() & kAttrCompressed) != 0 && !CanDecompress(context, *node)) return false;
    CFileWriteTarget target(bytes);
    if (WriteData(context, *node, target, bytes) != kWriteDone) return false;
    buffer = target.TakeBuffer();
    buffer.resize(static_cast<std::size_t>(bytes), 0);  // extents that ran out read as zeros
    return true;
}

// ---- Trees and single files -----------------------------------------------------------

namespace {

// A node without properties counts as unticked; any check state other than kUnchecked counts as
// ticked.
bool Ticked(const CFileNode* node) {
    return node->GetProperties() != nullptr && node->GetProperties()->GetCheckState() != kUnchecked;
}

// One folder being walked: the next child to visit and where its files go.
struct Frame {
    CFileNode* next = nullptr;
    // Owns the output folder made for this level; it is freed when the frame is popped, which
    // happens after all its children have been handled.
    std::unique_ptr<OutputFolder> own;
    const OutputFolder* folder = nullptr;  // own.get(), the caller's folder, or none
};

// errno is read straight after ReserveOutputName, before later calls can change it. A failure here
// never reaches WriteFoundFile, so it is tallied and noted to the recorder here instead.
std::int32_t SaveFile(CRecoverContext& context, const OutputFolder& base, CFileNode* child,
                      const OutputFolder* folder) {
    ReservedFile reserved;
    const std::u16string name = FoundName(*child->GetProperties());
    if (!ReserveOutputName(reserved, base, folder, name)) {
        const int error = errno;
        const std::string reason =
            error != 0 ? std::strerror(error) : "no output name could be made";
        context.tally.AddFailure(support::Utf16ToUtf8(name), reason);
        if (context.recorder != nullptr) context.recorder->NoteUnwritable(*child, reason);
        LogA3("recover file fail, :%s", support::Utf16ToUtf8(name).c_str());
        return kWriteFailed;
    }
    const std::int32_t r = WriteFoundFile(context, child, reserved);
    if (r == kWriteFailed) LogA3("recover file fail, :%s", support::Utf16ToUtf8(name).c_str());
    return r;
}

// Takes the lock that serialises saves of one node across threads and processes.
class NodeSaveLock {
public:
    // If the lock file cannot be opened, the save goes ahead without a lock. flock is retried only
    // on EINTR; any other error leaves the loop with no lock held, and the destructor then still
    // calls LOCK_UN on the open descriptor.
    explicit NodeSaveLock(const CFileNode* node)
        : fd(::open(NodeLockPath(node).c_str(), O_CREAT | O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (!fd.Valid()) {
            LogA3("node lock unavailable: %d", errno);
            return;
        }
        while (::flock(fd.Get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~NodeSaveLock() {
        if (fd.Valid()) ::flock(fd.Get(), LOCK_UN);
    }
    NodeSaveLock(const NodeSaveLock&) = delete;
    NodeSaveLock& operator=(const NodeSaveLock&) = delete;

private:
    Fd fd;
};

}  // namespace

// Walks depth first, in tree order. Each frame's next pointer moves to the sibling before the
// child is handled, so returning to the frame continues with that sibling. An unticked folder is
// skipped together with its whole subtree, failed files do not stop the walk, and only a cancel
// does.
std::int32_t SaveFolderChildren(CRecoverContext& context, const OutputFolder& base, CFileNode* node,
                                const OutputFolder* folder) {
    // An explicit stack: found trees can be deeper than the thread's stack allows.
    std::vector<Frame> stack;
    stack.push_back({node->GetFirstChild(), nullptr, folder});
    while (!stack.empty()) {
        CFileNode* child = stack.back().next;
        if (child == nullptr) {
            stack.pop_back();
            continue;
        }
        stack.back().next = child->GetNextSibling();
        if (!Ticked(child)) continue;
        const OutputFolder* here = stack.back().folder;
        if (child->IsFolder()) {
            // The frame is pushed even when no folder could be made. Its files are then reserved
            // with a null folder, next to base.
            Frame frame{child->GetFirstChild(), nullptr, nullptr};
            if (here != nullptr) {
                if (auto made = MakeChildFolder(*here, FoundName(*child->GetProperties()))) {
                    frame.own = std::make_unique<OutputFolder>(std::move(*made));
                    frame.folder = frame.own.get();
                }
            }
            stack.push_back(std::move(frame));
            continue;
        }
        if (SaveFile(context, base, child, here) == kWriteCancelled) return kWriteCancelled;
    }
    return kWriteDone;
}

// Returns false when the destination cannot be opened, the root is null, or the volume folder
// cannot be made. An unticked root returns true with an empty finalFolder and result 0.
bool SaveVolumeTreeNow(CRecoverContext& context, CFileNode* root, const std::string& destination,
                       std::string& finalFolder, std::int32_t& saveResult) {
    saveResult = kWriteDone;
    finalFolder.clear();
    std::optional<OutputFolder> base = OpenDestination(destination);
    if (!base || root == nullptr) return false;
    if (!Ticked(root)) return true;
    std::optional<OutputFolder> folder = MakeChildFolder(*base, FoundName(*root->GetProperties()));
    if (!folder) {
        LogA3("creating folder fail under %s: %d", base->path.c_str(), errno);
        return false;
    }
    finalFolder = folder->path;
    saveResult = SaveFolderChildren(context, *base, root, &*folder);
    return true;
}

// Each worker run gets its own context, and the lambda captures by reference while the calling
// thread waits and runs options.pump. The tally is copied out of the worker's context and merged
// here.
bool SaveVolumeTree(IFileRecoverCallback* callback, IStorageDev* device, CFileNode* root,
                    const std::string& destination, std::string& finalFolder,
                    std::int32_t& saveResult, const SaveOptions& options) {
    struct Outcome {
        bool ok = false;
        std::int32_t saveResult = kWriteDone;
        std::string finalFolder;
        RecoverTally tally;
    };
    const Outcome outcome = RunOnWorker(
        [&]() {
            CRecoverContext context;
            context.callback = callback;
            context.device = device;
            context.ntfs = options.ntfs;
            context.recorder = options.recorder;
            Outcome o;
            o.ok = SaveVolumeTreeNow(context, root, destination, o.finalFolder, o.saveResult);
            o.tally = context.tally;
            return o;
        },
        options.pump);
    finalFolder = outcome.finalFolder;
    saveResult = outcome.saveResult;
    if (options.tally != nullptr) options.tally->Merge(outcome.tally);
    return outcome.ok;
}

// A negative ticked byte total is reported as 0. For a top node of volume kind 2 the volumes are
// its file-system children; for any other kind, top itself is the volume. last holds the result of
// the most recent volume, and a volume whose folder could not be made adds nothing to
// outputFolders.
std::int32_t SaveTickedVolumes(IFileRecoverCallback* callback, IStorageDev* device,
                               CFileSystemNode* top, const std::string& destination,
                               std::vector<std::string>& outputFolders, const SaveOptions& options) {
    if (top == nullptr) return kWriteDone;
    NodeStatistics totals;
    top->GetStatistics(totals);
    if (callback != nullptr &&
        Cancelled(callback->BeginRecover(totals.tickedFiles,
                                         static_cast<std::uint64_t>(std::max<std::int64_t>(totals.tickedBytes, 0))))) {
        return kWriteCancelled;
    }
    std::vector<CFileNode*> volumes;
    if (top->GetVolumeKind() != 2) {
        volumes.push_back(top);
    } else {
        for (CFileNode* c = top->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
            if (c->IsFileSystemNode()) volumes.push_back(c);
        }
    }
    std::int32_t last = kWriteDone;
    for (CFileNode* volume : volumes) {
        if (!Ticked(volume)) continue;
        std::string folder;
        if (SaveVolumeTree(callback, device, volume, destination, folder, last, options)) {
            outputFolders.push_back(folder);
        }
        if (last == kWriteCancelled) break;
    }
    return last;
}

std::string NodeLockPath(const CFileNode* node) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it is set to an absolute path; otherwise the lock files go
    // to /tmp.
    std::string dir = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    char name[64];
    // The node's identity is its address in this process.
    std::snprintf(name, sizeof name, "/halyard-File%" PRIxPTR ".lock", reinterpret_cast<std::uintptr_t>(node));
    return dir + name;
}

bool SaveSingleFile(IFileRecoverCallback* callback, IStorageDev* device, CFileNode* node,
                    const std::string& outputPath, const SaveOptions& options,
                    std::string* writtenPath) {
    // "out.bin" splits into "." and "out.bin", and "/x" into "/" and "x". "a/b/" yields an empty
    // file name, which is rejected.
    const std::size_t slash = outputPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : outputPath.substr(0, slash);
    const std::string file = slash == std::string::npos ? outputPath : outputPath.substr(slash + 1);
    if (file.empty() || node == nullptr) return false;
    struct Outcome {
        std::int32_t result = kWriteFailed;
        std::string path;
        RecoverTally tally;
    };
    const Outcome outcome = RunOnWorker(
        [&]() {
            Outcome o;
            // The per-node lock is held across the reservation and the whole write, and released
            // when the lambda returns.
            NodeSaveLock lock(node);
            std::optional<OutputFolder> folder = OpenDestination(dir);
            ReservedFile reserved;
            // With a null folder the name is reserved directly in the opened directory.
            if (!folder || !ReserveOutputName(reserved, *folder, nullptr, support::Utf8ToUtf16(file))) {
                LogA3("recover file fail, :%s", outputPath.c_str());
                return o;
            }
            CRecoverContext context;
            context.callback = callback;
            context.device = device;
            context.ntfs = options.ntfs;
            context.recorder = options.recorder;
            o.result = WriteFoundFile(context, node, reserved);
            // For an encrypted file this is the ".EFS" path. The path stays empty when the
            // reservation failed.
            o.path = context.lastOutputPath;
            o.tally = context.tally;
            if (o.result == kWriteFailed) LogA3("recover file fail, :%s", outputPath.c_str());
            return o;
        },
        options.pump);
    if (writtenPath != nullptr) *writtenPath = outcome.path;
    if (options.tally != nullptr) options.tally->Merge(outcome.tally);
    return outcome.result == kWriteDone;
}

}  // namespace recover
