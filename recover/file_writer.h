// Writes found files out of the found-file tree: into a destination folder, rebuilding the
// tree's folders, or into memory for the preview. A name read from a disk never chooses where
// a file lands: every file and folder is created relative to an open folder descriptor that
// this writer created or opened itself, never through a symbolic link, and never over an
// existing file.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/data_sink.h"
#include "model/file_node.h"
#include "model/ntfs_data_hooks.h"
#include "model/run_on_worker.h"
#include "recover/output_folders.h"
#include "recover/save_report.h"
#include "storage/platform_linux.h"
#include "storage/storage_dev.h"
#include "support/byte_reader.h"

// Progress sink of a save. Every operation returns -1 when the user has cancelled, else 0.
class IFileRecoverCallback {
public:
    // Totals of the coming save.
    virtual std::int32_t BeginRecover(std::int32_t fileCount, std::uint64_t totalBytes) = 0;
    // count more files finished.
    virtual std::int32_t FileDone(std::int32_t count) = 0;
    virtual std::int32_t BytesDone(std::uint64_t bytes) = 0;
    // Takes bytes back from the written total.
    virtual std::int32_t BytesUndone(std::uint32_t bytes) = 0;
    // The file now being written (its found name).
    virtual std::int32_t BeginFile(const char16_t* name) = 0;
    virtual std::int32_t CheckCancel() = 0;
    virtual ~IFileRecoverCallback() = default;

    IFileRecoverCallback() = default;
    IFileRecoverCallback(const IFileRecoverCallback&) = delete;
    IFileRecoverCallback& operator=(const IFileRecoverCallback&) = delete;
};

inline constexpr std::int32_t kRecoverCancelled = -1;

// Counts what the writer reports; safe to read from another thread while a save runs.
// Cancel() makes every following callback answer -1.
class CCountingRecoverCallback : public IFileRecoverCallback {
public:
    std::int32_t BeginRecover(std::int32_t fileCount, std::uint64_t bytes) override;
    std::int32_t FileDone(std::int32_t count) override;
    std::int32_t BytesDone(std::uint64_t bytes) override;
    std::int32_t BytesUndone(std::uint32_t bytes) override;
    std::int32_t BeginFile(const char16_t* name) override;
    std::int32_t CheckCancel() override;

    void Cancel() { cancelled.store(true, std::memory_order_relaxed); }

    std::atomic<std::int32_t> totalFiles{0};
    std::atomic<std::uint64_t> totalBytes{0};
    std::atomic<std::int32_t> filesDone{0};
    std::atomic<std::uint64_t> bytesWritten{0};
    std::atomic<std::int32_t> filesBegun{0};
    std::atomic<bool> cancelled{false};

private:
    [[nodiscard]] std::int32_t Answer() const { return cancelled.load() ? kRecoverCancelled : 0; }
};

// One output: a file descriptor or a memory buffer of fixed capacity.
class CFileWriteTarget : public IByteSink {
public:
    enum Mode : std::int32_t {
        kOpenRead = 0,
        kOpenWrite = 1,
        kOpenReadWrite = 2,
        // Creates a new file. On this platform it never replaces an existing one: it fails.
        kCreateNew = 3,
        kOpenOrCreate = 4,
        kMemory = 5,
    };

    CFileWriteTarget() = default;
    // Mode 5: a buffer that takes at most capacity bytes (grown as it is written).
    explicit CFileWriteTarget(std::uint64_t capacity) : memory(true), capacity(capacity) {}
    // Adopts a file opened elsewhere (a reserved output).
    explicit CFileWriteTarget(storage::platform::Fd file) : fd(std::move(file)) {}
    ~CFileWriteTarget() override { Close(); }

    // Opens name inside the folder dirFd in modes 0..4; a symbolic link is never followed.
    [[nodiscard]] bool Open(int dirFd, const std::string& name, std::int32_t mode);
    [[nodiscard]] bool Write(support::Bytes bytes) override;
    // Reads up to out.size() bytes from the file position; got is what was read.
    [[nodiscard]] bool Read(std::span<std::uint8_t> out, std::size_t& got);
    // Idempotent; false when closing the file reported an error.
    bool Close();

    [[nodiscard]] bool IsOpen() const { return memory || fd.Valid(); }
    // The errno of the last failed write or close; 0 when none failed.
    [[nodiscard]] int LastError() const { return lastError; }
    [[nodiscard]] int Fd() const { return fd.Get(); }
    // The memory buffer, handed to the caller.
    std::vector<std::uint8_t> TakeBuffer() { return std::move(buffer); }

    CFileWriteTarget(const CFileWriteTarget&) = delete;
    CFileWriteTarget& operator=(const CFileWriteTarget&) = delete;

private:
    storage::platform::Fd fd;
    bool memory = false;
    std::uint64_t capacity = 0;
    std::vector<std::uint8_t> buffer;
    int lastError = 0;
};

namespace recover {

// Per-file results.
enum WriteResult : std::int32_t { kWriteDone = 0, kWriteFailed = 1, kWriteCancelled = 2 };

// A file that could not be saved, and why.
struct FailedFile {
    std::string name;    // the found name, UTF-8
    std::string reason;  // "No space left on device", ...
};

// What a save did, for its summary.
struct RecoverTally {
    std::int32_t filesWritten = 0;
    std::int32_t filesFailed = 0;
    // The first kMaxListedFailures failed files with their reasons (filesFailed counts all).
    std::vector<FailedFile> failures;
    // The found name of the file a cancel stopped half-way (its partial output was removed).
    std::string interrupted;
    // Encrypted files written as their raw backup stream "NAME.EFS" (importable where the
    // encryption exists); their plain form cannot be restored here.
    std::int32_t encryptedAsEfs = 0;
    std::uint64_t bytesWritten = 0;
    // Files saved whole but for sectors the source could not give (written as zeros), and
    // those sectors; the first kMaxListedFailures files are listed with their counts.
    std::int32_t filesWithUnreadable = 0;
    std::uint64_t unreadableSectors = 0;
    std::vector<FailedFile> damaged;  // reason: "N unreadable sectors written as zeros"

    static constexpr std::size_t kMaxListedFailures = 1000;
    // Counts one failed file and keeps its name and reason while the list has room.
    void AddFailure(std::string name, std::string reason);
    // Counts one file saved with sectors unreadable on the source.
    void AddDamaged(std::string name, std::uint64_t sectors);
    // Adds another tally's counts and lists.
    void Merge(const RecoverTally& other);
};

}  // namespace recover

// Passed to every write.
struct CRecoverContext {
    IFileRecoverCallback* callback = nullptr;  // not owned; may be none
    IStorageDev* device = nullptr;             // not owned; the source
    std::uint64_t volumeStart = 0;             // filled per file from its volume node
    std::uint32_t sectorsPerCluster = 1;       // likewise
    const NtfsDataHooks* ntfs = nullptr;  // not owned; none outside NTFS
    recover::RecoverTally tally;
    bool lastSavedAsEfs = false;  // the last file written was saved as "NAME.EFS"
    std::string lastOutputPath;   // where the last file was written
    std::string lastFailure;      // why the last file failed, when it did
    // Sectors of the file being written that the source could not give (zeros in the file).
    std::uint64_t fileUnreadable = 0;
    // Not owned; none: no report. Every file tried is noted there, and the bytes written go
    // through SHA-256 and MD5 on their way to the file (fileDigests).
    recover::CSaveRecorder* recorder = nullptr;
    recover::FileDigests fileDigests;
};

namespace recover {

// Writes one found file into the reserved output: 0 done, 1 failed, 2 cancelled. A file that
// failed or was cancelled is removed again, so no partial file stays under a found name; the
// failure's reason is in context.lastFailure. Times are set before attributes, so a read-only file keeps its times.
[[nodiscard]] std::int32_t WriteFoundFile(CRecoverContext& context, CFileNode* node,
                                          ReservedFile& output);

// Reads a found file into memory: exactly its size (at most 4 GiB - 1) on success.
[[nodiscard]] bool ReadFoundFileToMemory(CRecoverContext& context, CFileNode* node,
                                         std::vector<std::uint8_t>& buffer);

// Saves the ticked children of node: folders under folder (files directly in base when a
// folder could not be made), files numbered on clashes. 0, or 2 when cancelled.
[[nodiscard]] std::int32_t SaveFolderChildren(CRecoverContext& context, const OutputFolder& base,
                                              CFileNode* node, const OutputFolder* folder);

// Options shared by the saves.
struct SaveOptions {
    const NtfsDataHooks* ntfs = nullptr;  // not owned
    RecoverTally* tally = nullptr;         // not owned; receives the save's tally
    CSaveRecorder* recorder = nullptr;     // not owned; notes every file for a report
    EventPump pump = SleepPump;            // run by the waiting thread
};

// Saves a ticked volume tree under destination/ROOT NAME (numbered when it exists) on a
// worker thread. False when the destination is not an open-able folder or the volume folder
// cannot be made; saveResult is 0, or 2 when cancelled.
bool SaveVolumeTree(IFileRecoverCallback* callback, IStorageDev* device, CFileNode* root,
                    const std::string& destination, std::string& finalFolder,
                    std::int32_t& saveResult, const SaveOptions& options = {});

// The same, on the calling thread.
bool SaveVolumeTreeNow(CRecoverContext& context, CFileNode* root, const std::string& destination,
                       std::string& finalFolder, std::int32_t& saveResult);

// The batch: BeginRecover with the top node's ticked totals, then SaveVolumeTree for each
// ticked volume node among top's children (top itself when it is a volume node). Stops at
// cancellation. Each final folder is appended to outputFolders. 0 or 2.
std::int32_t SaveTickedVolumes(IFileRecoverCallback* callback, IStorageDev* device,
                               CFileSystemNode* top, const std::string& destination,
                               std::vector<std::string>& outputFolders,
                               const SaveOptions& options = {});

// Saves one file to outputPath (numbered when it exists), serialised per node across threads
// and processes; writtenPath receives the path used. True on success.
bool SaveSingleFile(IFileRecoverCallback* callback, IStorageDev* device, CFileNode* node,
                    const std::string& outputPath, const SaveOptions& options = {},
                    std::string* writtenPath = nullptr);

// The lock file that serialises single-file saves of node: "File" and the node's identity in
// lower-case hexadecimal, in $XDG_RUNTIME_DIR or /tmp.
std::string NodeLockPath(const CFileNode* node);

}  // namespace recover
