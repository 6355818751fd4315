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

#include "recover/efs_stream.h"
#include "recover/lznt1.h"
#include "recover/output_names.h"
#include "support/log.h"
#include "support/utf16.h"

using storage::platform::Fd;

// ---- Progress ----------------------------------------------------------------------------

std::int32_t CCountingRecoverCallback::BeginRecover(std::int32_t fileCount, std::uint64_t bytes) {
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

bool CFileWriteTarget::Close() {
    if (!fd.Valid()) return true;
    if (::close(fd.Release()) == 0) return true;
    lastError = errno;
    return false;
}

namespace recover {

void RecoverTally::AddFailure(std::string name, std::string reason) {
    ++filesFailed;
    if (failures.size() < kMaxListedFailures) failures.push_back({std::move(name), std::move(reason)});
}

void RecoverTally::Merge(const RecoverTally& other) {
    filesWritten += other.filesWritten;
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

constexpr std::uint64_t kPieceSectors = 128;  // 64 KiB moved per read and write
constexpr std::size_t kPieceBytes = kPieceSectors * kSectorSize;
constexpr std::uint32_t kMaxCompressedSectorsPerCluster = 8;
constexpr std::size_t kMaxResidentBytes = 4096;
constexpr std::uint64_t kMaxMemoryFile = 0xFFFFFFFFu;
constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns ticks
constexpr int kMaxNumberedFiles = 1000;
constexpr int kMaxNumberedFolders = 10000;
constexpr std::size_t kMinNameRoom = 16;

bool Cancelled(std::int32_t answer) { return answer == kRecoverCancelled; }

std::int32_t Report(CRecoverContext& c, std::uint64_t bytes) {
    c.tally.bytesWritten += bytes;
    return c.callback != nullptr ? c.callback->BytesDone(bytes) : 0;
}

// Reads count sectors from sector start + offset of the unit at `unit` into out; zeros when
// the unit is a hole, when the sector number overflows, or when the read fails.
void ReadOrZeros(CRecoverContext& c, std::int64_t unit, std::uint64_t sectorOffset,
                 std::uint64_t count, std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    if (unit < 0 || c.device == nullptr) return;
    const auto u = static_cast<std::uint64_t>(unit);
    const std::uint64_t perCluster = c.sectorsPerCluster;
    if (u > (UINT64_MAX - c.volumeStart) / perCluster) return;
    const std::uint64_t first = c.volumeStart + u * perCluster;
    if (sectorOffset > UINT64_MAX - first) return;
    if (!c.device->ReadSectors(out.data(), first + sectorOffset, count)) {
        std::fill(out.begin(), out.end(), std::uint8_t{0});
    }
}

std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

bool FillVolumeLocation(CRecoverContext& c, const CFileNode& node) {
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    if (!node.GetVolumeLocation(first, perCluster) || perCluster <= 0) return false;
    c.volumeStart = first;
    c.sectorsPerCluster = static_cast<std::uint32_t>(perCluster);
    return true;
}

// Writes count zero bytes.
bool WriteZeros(IByteSink& out, std::uint64_t count) {
    static const std::array<std::uint8_t, kPieceBytes> zeros{};
    while (count > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
        if (!out.Write(support::Bytes(zeros.data(), n))) return false;
        count -= n;
    }
    return true;
}

// Compressed data is decoded for clusters of at most 4 KiB and units of 16 clusters.
bool CanDecompress(const CRecoverContext& c, const CFileNode& node) {
    if (c.sectorsPerCluster > kMaxCompressedSectorsPerCluster) return false;
    if (c.ntfs == nullptr || !c.ntfs->compressionUnitClusters) return true;
    const std::uint32_t unit = c.ntfs->compressionUnitClusters(node);
    return unit == 0 || unit == kCompressionUnitClusters;
}

// Resident data through the NTFS hook, cut to size.
std::int32_t WriteResident(CRecoverContext& c, const CFileNode& node, IByteSink& out,
                           std::uint64_t size) {
    std::vector<std::uint8_t> data;
    if (c.ntfs == nullptr || !c.ntfs->readResidentData || c.device == nullptr ||
        !c.ntfs->readResidentData(*c.device, node, data) || data.size() > kMaxResidentBytes) {
        LogA3("resident data unreadable");
        return kWriteFailed;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), size));
    if (!out.Write(support::Bytes(data.data(), n))) return kWriteFailed;
    return Cancelled(Report(c, n)) ? kWriteCancelled : kWriteDone;
}

// The file's data into out: no extents, resident, compressed or plain extents.
std::int32_t WriteData(CRecoverContext& c, const CFileNode& node, IByteSink& out,
                       std::uint64_t size) {
    const IFileProperties& p = *node.GetProperties();
    const IDataRunList* extents = p.GetDataRunList();
    if (extents == nullptr) return size == 0 ? kWriteDone : kWriteFailed;
    if (extents->IsResident()) return WriteResident(c, node, out, size);
    if ((p.GetAttributes() & kAttrCompressed) != 0) return WriteCompressedFile(out, *extents, size, c);
    return CopyExtents(*extents, c, out, size);
}

// The size to write: the found size, or everything the extents hold when it is unknown.
std::uint64_t WriteSize(const IFileProperties& p) {
    const std::int64_t size = p.GetSize();
    return size < 0 ? UINT64_MAX : static_cast<std::uint64_t>(size);
}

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
        if (::fstat(fd, &st) != 0 || ::fchmod(fd, st.st_mode & 07555) != 0) {
            LogA3("Set file attributes fail: %d", errno);
        }
    }
}

// Creates name in dirFd, new and never through a link.
Fd CreateNewFile(int dirFd, const std::string& name) {
    return Fd(::openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0644));
}

// name, else name_000 .. name_999 (within room). 0 or the errno of the failure.
int CreateInFolder(const OutputFolder& where, const std::string& name, std::size_t room,
                   ReservedFile& out) {
    std::string chosen = name;
    Fd file = CreateNewFile(where.fd.Get(), chosen);
    int error = file.Valid() ? 0 : errno;
    for (int i = 0; error == EEXIST && i < kMaxNumberedFiles; ++i) {
        chosen = NumberedFileName(name, i, room);
        file = CreateNewFile(where.fd.Get(), chosen);
        error = file.Valid() ? 0 : errno;
    }
    if (error != 0) return error;
    Fd folder(::fcntl(where.fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (!folder.Valid()) return errno;
    out.file = std::move(file);
    out.folder = std::move(folder);
    out.name = chosen;
    out.path = (where.path == "/" ? "" : where.path) + "/" + chosen;
    return 0;
}

int TryReserve(const OutputFolder& where, std::u16string_view name, ReservedFile& out) {
    const std::size_t room = NameRoom(where.path.size());
    if (room < kMinNameRoom) return ENAMETOOLONG;
    return CreateInFolder(where, SafeComponent(name, room), room, out);
}

// The stream an encrypted file's raw data goes into: "NAME.EFS" beside the reserved name.
class EfsSink : public IByteSink {
public:
    EfsSink(CFileWriteTarget& file, std::uint64_t fileSize)
        : stream([&file](support::Bytes b) { return file.Write(b); }, fileSize) {}
    bool Write(support::Bytes bytes) override { return stream.Add(bytes); }
    EfsStreamWriter stream;
};

// Removes folderFd/name only while that name still designates the open file fileFd: a file
// somebody else put there meanwhile is never touched.
void RemoveIfStillOurs(int folderFd, const std::string& name, int fileFd) {
    struct stat mine {};
    struct stat there {};
    if (::fstat(fileFd, &mine) != 0) return;
    if (::fstatat(folderFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) ::unlinkat(folderFd, name.c_str(), 0);
}

// Removes the empty file reserved for an encrypted file once its ".EFS" replaces it.
void DropReservedPlaceholder(ReservedFile& output, int fileFd) {
    struct stat mine {};
    if (::fstat(fileFd, &mine) != 0 || mine.st_size != 0) return;
    RemoveIfStillOurs(output.folder.Get(), output.name, fileFd);
}

// Why a write into target failed: the system's reason when a write or close failed, else the
// writer's own.
std::string FailureReason(const CFileWriteTarget& target, const char* otherwise) {
    return target.LastError() != 0 ? std::string(std::strerror(target.LastError())) : std::string(otherwise);
}

// The raw backup stream of an encrypted file; result as WriteFoundFile. undone receives the
// padding bytes written beyond the file's size.
std::int32_t WriteEfsFile(CRecoverContext& c, const CFileNode& node, ReservedFile& output,
                          const std::vector<std::uint8_t>& metadata, std::uint64_t size,
                          std::uint64_t& undone) {
    const OutputFolder where{Fd(::fcntl(output.folder.Get(), F_DUPFD_CLOEXEC, 0)),
                             output.path.substr(0, output.path.size() - output.name.size() - 1)};
    ReservedFile efs;
    const std::size_t room = NameRoom(where.path.size());
    if (!where.fd.Valid() || room < kMinNameRoom) {
        c.lastFailure = std::strerror(ENAMETOOLONG);
        return kWriteFailed;
    }
    if (const int error = CreateInFolder(where, ShortenName(output.name, room - 4) + ".EFS", room, efs);
        error != 0) {
        LogA3("creating efs file fail.");
        c.lastFailure = std::strerror(error);
        return kWriteFailed;
    }
    CFileWriteTarget target(std::move(efs.file));
    const int efsFd = target.Fd();
    const std::uint64_t rounded = size > UINT64_MAX - 511 ? size : (size + 511) / 512 * 512;
    undone = rounded - size;
    EfsSink sink(target, size);
    std::int32_t r = sink.stream.Begin(metadata) ? WriteData(c, node, sink, rounded) : kWriteFailed;
    if (r == kWriteDone && !sink.stream.Finish()) r = kWriteFailed;
    if (r == kWriteDone) RestoreTimesAndAttributes(efsFd, *node.GetProperties());
    if (r != kWriteDone) {
        if (r == kWriteFailed) c.lastFailure = FailureReason(target, "the encrypted file's stream could not be written");
        RemoveIfStillOurs(efs.folder.Get(), efs.name, efsFd);
        target.Close();
        return r;
    }
    if (!target.Close()) {
        c.lastFailure = FailureReason(target, "closing the file failed");
        ::unlinkat(efs.folder.Get(), efs.name.c_str(), 0);
        return kWriteFailed;
    }
    DropReservedPlaceholder(output, output.file.Get());
    c.lastOutputPath = efs.path;
    c.lastSavedAsEfs = true;
    ++c.tally.encryptedAsEfs;
    return kWriteDone;
}

}  // namespace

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
    int error = ENOENT;
    if (folder != nullptr) {
        error = TryReserve(*folder, name, out);
        if (error == 0) return true;
    }
    if (error == ENOENT || error == ENAMETOOLONG) {
        error = TryReserve(base, name, out);
        if (error == 0) return true;
    }
    LogA3("Error code:%d", error);
    return false;
}

bool MakeUniqueFolder(int parentFd, std::string& name, std::size_t room) {
    for (int i = 0; i < kMaxNumberedFolders; ++i) {
        std::string candidate = NumberedFolderName(name, i, room);
        if (::mkdirat(parentFd, candidate.c_str(), 0755) == 0) {
            name = std::move(candidate);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

std::int32_t CopyExtents(const IDataRunList& extents, CRecoverContext& context, IByteSink& output,
                         std::uint64_t size) {
    if (size == 0) return kWriteDone;
    std::vector<std::uint8_t> piece(kPieceBytes);
    for (const DataRun& run : extents.Runs()) {
        const std::uint64_t sectors = SaturatingMul(run.length, context.sectorsPerCluster);
        for (std::uint64_t done = 0; done < sectors;) {
            const std::uint64_t count = std::min(kPieceSectors, sectors - done);
            const std::size_t bytes = static_cast<std::size_t>(count * kSectorSize);
            ReadOrZeros(context, run.start, done, count, std::span(piece.data(), bytes));
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size));
            if (!output.Write(support::Bytes(piece.data(), n))) return kWriteFailed;
            if (Cancelled(Report(context, n))) return kWriteCancelled;
            size -= n;
            if (size == 0) return kWriteDone;
            done += count;
        }
    }
    return kWriteDone;
}

std::int32_t WriteCompressedFile(IByteSink& output, const IDataRunList& extents, std::uint64_t size,
                                 CRecoverContext& context) {
    const std::uint32_t perCluster = context.sectorsPerCluster;
    if (perCluster == 0 || perCluster > kMaxCompressedSectorsPerCluster) return kWriteFailed;
    const std::uint64_t clusterBytes = std::uint64_t{perCluster} * kSectorSize;
    const std::uint64_t clustersNeeded = size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
    IFileRecoverCallback* cb = context.callback;
    const auto pieces = SplitCompressionUnits(extents, clustersNeeded, [cb] {
        return cb != nullptr && Cancelled(cb->CheckCancel());
    });
    if (!pieces) return kWriteDone;  // cancelled while splitting: the file is abandoned

    const std::uint64_t unitBytes = kCompressionUnitClusters * clusterBytes;  // at most 64 KiB
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(unitBytes));
    const std::vector<UnitPiece>& list = *pieces;
    for (std::size_t i = 0; i < list.size() && size > 0;) {
        const UnitPiece& piece = list[i];
        std::uint64_t written = 0;
        if (piece.kind == kUnitCompressed) {
            // The unit's real clusters, then its sparse padding (skipped).
            std::size_t filled = 0;
            std::size_t j = i;
            for (; j < list.size() && list[j].unit == piece.unit; ++j) {
                if (list[j].start < 0) continue;
                const std::size_t bytes = static_cast<std::size_t>(list[j].length * clusterBytes);
                ReadOrZeros(context, list[j].start, 0, list[j].length * perCluster,
                            std::span(buffer.data() + filled, bytes));
                filled += bytes;
            }
            i = j;
            const support::Bytes data(buffer.data(), filled);
            bool failed = false;
            if (filled >= 2 && (data[0] | data[1]) == 0) {
                written = std::min<std::uint64_t>(filled, size);
                failed = !output.Write(data.first(static_cast<std::size_t>(written)));
            } else {
                Lznt1ForEachChunk(data, [&](support::Bytes chunkOutput) {
                    const auto n = static_cast<std::size_t>(
                        std::min<std::uint64_t>(chunkOutput.size(), size - written));
                    if (!output.Write(chunkOutput.first(n))) failed = true;
                    written += n;
                    return !failed && written < size;
                });
                // A damaged unit that gives less than 64 KiB keeps later units in place.
                if (!failed && written < unitBytes && written < size) {
                    const std::uint64_t pad = std::min(unitBytes - written, size - written);
                    failed = !WriteZeros(output, pad);
                    written += pad;
                }
            }
            if (failed) return kWriteFailed;
        } else {
            const std::uint64_t bytes = piece.length * clusterBytes;
            written = std::min(bytes, size);
            if (piece.kind == kUnitSparse || piece.start < 0) {
                if (!WriteZeros(output, written)) return kWriteFailed;
            } else {
                const std::span<std::uint8_t> span(buffer.data(), static_cast<std::size_t>(bytes));
                ReadOrZeros(context, piece.start, 0, piece.length * perCluster, span);
                if (!output.Write(support::Bytes(span.data(), static_cast<std::size_t>(written)))) {
                    return kWriteFailed;
                }
            }
            ++i;
        }
        size -= written;
        if (Cancelled(Report(context, written))) return kWriteCancelled;
    }
    return kWriteDone;
}

namespace {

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
        context.lastFailure = "its compressed data uses clusters larger than 4 KiB, which cannot be decoded";
        return kWriteFailed;
    }
    if (!output.file.Valid()) {
        context.lastFailure = "the output file is not open";
        return kWriteFailed;
    }
    const std::uint64_t size = WriteSize(p);

    std::vector<std::uint8_t> metadata;
    const bool efs = (attributes & kAttrEncrypted) != 0 && context.ntfs != nullptr &&
                     context.ntfs->readEfsStream && context.device != nullptr &&
                     context.ntfs->readEfsStream(*context.device, *node, metadata) &&
                     metadata.size() <= efs_stream::kMaxMetadataBytes && p.GetSize() >= 0;
    std::uint64_t undone = 0;
    std::int32_t result = kWriteDone;
    if (efs) {
        result = WriteEfsFile(context, *node, output, metadata, size, undone);
        if (result != kWriteDone) RemoveIfStillOurs(output.folder.Get(), output.name, output.file.Get());
        output.file.Reset();
    } else {
        CFileWriteTarget target(std::move(output.file));
        result = WriteData(context, *node, target, size);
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
    if (result != kWriteDone) return result;
    ++context.tally.filesWritten;
    if (context.callback != nullptr) {
        // The padding of a raw stream is at most 511 bytes.
        if (undone > 0 && Cancelled(context.callback->BytesUndone(static_cast<std::uint32_t>(undone)))) {
            return kWriteCancelled;
        }
        if (Cancelled(context.callback->FileDone(1))) return kWriteCancelled;
    }
    context.tally.bytesWritten -= std::min(undone, context.tally.bytesWritten);
    return kWriteDone;
}

}  // namespace

std::int32_t WriteFoundFile(CRecoverContext& context, CFileNode* node, ReservedFile& output) {
    const std::uint64_t before = context.tally.bytesWritten;
    const std::int32_t result = WriteOneFile(context, node, output);
    if (result == kWriteDone) return result;
    // The bytes of a file that is not kept are not counted as written.
    context.tally.bytesWritten = std::min(before, context.tally.bytesWritten);
    const std::string name = node != nullptr && node->GetProperties() != nullptr
                                 ? support::Utf16ToUtf8(FoundName(*node->GetProperties()))
                                 : std::string("?");
    if (result == kWriteFailed) context.tally.AddFailure(name, context.lastFailure);
    if (result == kWriteCancelled) context.tally.interrupted = name;
    return result;
}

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

bool Ticked(const CFileNode* node) {
    return node->GetProperties() != nullptr && node->GetProperties()->GetCheckState() != kUnchecked;
}

// Makes folder `name` inside parent (numbered when it exists) and opens it without following
// a link; none when that fails or the path would grow too long.
std::optional<OutputFolder> MakeChildFolder(const OutputFolder& parent, std::u16string_view found) {
    const std::size_t room = NameRoom(parent.path.size());
    if (room < kMinNameRoom) return std::nullopt;
    std::string name = SafeComponent(found, room);
    if (::mkdirat(parent.fd.Get(), name.c_str(), 0755) != 0 &&
        (errno != EEXIST || !MakeUniqueFolder(parent.fd.Get(), name, room))) {
        return std::nullopt;
    }
    Fd fd(::openat(parent.fd.Get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return std::nullopt;
    return OutputFolder{std::move(fd), (parent.path == "/" ? "" : parent.path) + "/" + name};
}

// One folder being walked: the next child to visit and where its files go.
struct Frame {
    CFileNode* next = nullptr;
    std::unique_ptr<OutputFolder> own;
    const OutputFolder* folder = nullptr;  // own.get(), the caller's folder, or none
};

std::int32_t SaveFile(CRecoverContext& context, const OutputFolder& base, CFileNode* child,
                      const OutputFolder* folder) {
    ReservedFile reserved;
    const std::u16string name = FoundName(*child->GetProperties());
    if (!ReserveOutputName(reserved, base, folder, name)) {
        const int error = errno;
        context.tally.AddFailure(support::Utf16ToUtf8(name),
                                 error != 0 ? std::strerror(error) : "no output name could be made");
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
    std::string dir = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    char name[64];
    // The node's identity is its address in this process.
    std::snprintf(name, sizeof name, "/halyard-File%" PRIxPTR ".lock", reinterpret_cast<std::uintptr_t>(node));
    return dir + name;
}

bool SaveSingleFile(IFileRecoverCallback* callback, IStorageDev* device, CFileNode* node,
                    const std::string& outputPath, const SaveOptions& options,
                    std::string* writtenPath) {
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
            NodeSaveLock lock(node);
            std::optional<OutputFolder> folder = OpenDestination(dir);
            ReservedFile reserved;
            if (!folder || !ReserveOutputName(reserved, *folder, nullptr, support::Utf8ToUtf16(file))) {
                LogA3("recover file fail, :%s", outputPath.c_str());
                return o;
            }
            CRecoverContext context;
            context.callback = callback;
            context.device = device;
            context.ntfs = options.ntfs;
            o.result = WriteFoundFile(context, node, reserved);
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
