/*
 * A process-wide logger that formats printf-style lines and hands them to one sink: an append-only
 * file, or a shared-memory block guarded by a named semaphore across processes. Every LogA/LogW
 * call goes through CurrentSink, which takes the shared LoggerState under its mutex and, if
 * nothing was initialised, opens the default file with threshold 0. The first InitLogA/InitLogW,
 * or the first log line, fixes the sink and threshold for the life of the process, so
 * initialisation must come before the first line to take effect. Narrow lines of level 0 and 1 go
 * to a replaceable debug channel instead of the sink.
 */
#include "support/log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <memory>
#include <mutex>

#include "support/utf16.h"

namespace {

// Room for a formatted line plus the CR LF appended to it.
constexpr std::size_t kMaxLine = 2048;

void StderrChannel(const char* text, std::size_t length) { std::fwrite(text, 1, length, stderr); }

// Wide text of this platform (UTF-32) as UTF-8; values past U+10FFFF are dropped.
std::string NarrowPath(const wchar_t* path) {
    std::string out;
    for (; path != nullptr && *path != 0; ++path) {
        const auto c = static_cast<std::uint32_t>(*path);
        if (c < 0x110000) support::AppendUtf8(out, static_cast<char32_t>(c));
    }
    return out;
}

// sem_timedwait takes an absolute deadline, so the deadline is built from the realtime clock; with
// nanoseconds at 800000000 and ms 1500 the sum 1300000000 carries to one more second and
// 300000000. A wait interrupted by a signal retries against the same deadline, so the total wait
// never grows.
bool WaitMs(sem_t* sem, long ms) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(sem, &until) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// sink points at one of the two owned logs, so whoever resets those pointers must clear sink
// first.
struct LoggerState {
    std::mutex lock;
    ILog* sink = nullptr;  // one of the two below
    std::int32_t threshold = 0;
    std::unique_ptr<CFileLog> fileLog;
    std::unique_ptr<CFMappingLog> mappingLog;
    void (*debugChannel)(const char*, std::size_t) = StderrChannel;
};

LoggerState& State() {
    static LoggerState state;
    return state;
}

// Picks the sink of the kind; call with the lock held.
ILog* SinkOfKind(LoggerState& st, std::int32_t kind) {
    if (kind == 1) {
        if (!st.mappingLog) st.mappingLog = std::make_unique<CFMappingLog>(true);
        return st.mappingLog.get();
    }
    if (!st.fileLog) st.fileLog = std::make_unique<CFileLog>();
    return st.fileLog.get();
}

// The sink and threshold, initialising with the default file on first use.
ILog* CurrentSink(std::int32_t& threshold) {
    LoggerState& st = State();
    std::lock_guard<std::mutex> guard(st.lock);
    // With no prior initialisation the default file is opened and threshold 0 lets every level
    // through.
    if (st.sink == nullptr) {
        st.sink = SinkOfKind(st, 0);
        st.sink->OpenA("DefaultLog.log");
        st.threshold = 0;
    }
    threshold = st.threshold;
    return st.sink;
}

}  // namespace

// ---- CFileLog ----

bool CFileLog::OpenA(const char* path) {
    if (fd >= 0) ::close(fd);
    // A log is appended to, never cut short: an existing file keeps what it held.
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    return fd >= 0;
}

bool CFileLog::OpenW(const wchar_t* path) { return OpenA(NarrowPath(path).c_str()); }

bool CFileLog::Write(const void* bytes, std::int32_t length) {
    // A closed log succeeds only for an empty write; a short write counts as failure, with no
    // retry.
    if (fd < 0) return length == 0;
    if (length < 0) return false;
    const ssize_t written = ::write(fd, bytes, static_cast<std::size_t>(length));
    return written == length;
}

CFileLog::~CFileLog() {
    if (fd >= 0) ::close(fd);
}

// ---- CFMappingLog ----

CFMappingLog::CFMappingLog(bool openExisting, const char* blockName, const char* mutexName)
    : openedExisting(openExisting) {
    const int flags = openExisting ? O_RDWR : (O_RDWR | O_CREAT);
    mapping = ::shm_open(blockName, flags | O_CLOEXEC, 0600);
    if (mapping < 0) return;
    // Only the creator sizes the block; an opener relies on the size the creator set.
    if (!openExisting && ::ftruncate(mapping, kCapacity) != 0) {
        ::close(mapping);
        mapping = -1;
        return;
    }
    void* v = ::mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE, MAP_SHARED, mapping, 0);
    if (v == MAP_FAILED) {
        ::close(mapping);
        mapping = -1;
        return;
    }
    view = static_cast<std::uint8_t*>(v);
    // Created with count 1 when absent, so the semaphore acts as a binary lock; if it cannot be
    // opened, Lock fails and every Write returns false.
    mutex = ::sem_open(mutexName, O_CREAT, 0600, 1);
    // The used length is reset in both modes, so text already in a block that is opened is
    // discarded.
    SetUsed(0);
}

CFMappingLog::~CFMappingLog() {
    if (view != nullptr) ::munmap(view, kCapacity);
    if (mapping >= 0) ::close(mapping);
    if (mutex != SEM_FAILED) ::sem_close(mutex);
}

// Processes that already have the block mapped keep using it; only the names disappear.
void CFMappingLog::Unlink(const char* blockName, const char* mutexName) {
    ::shm_unlink(blockName);
    ::sem_unlink(mutexName);
}

// Nothing to open: the block is set up in the constructor.
bool CFMappingLog::OpenW(const wchar_t* /*path*/) { return true; }
bool CFMappingLog::OpenA(const char* /*path*/) { return true; }

bool CFMappingLog::Lock() { return mutex != SEM_FAILED && WaitMs(mutex, 1000); }
void CFMappingLog::Unlock() { ::sem_post(mutex); }

// A 32-bit little-endian length at offset 0; the text starts at offset 4.
std::uint32_t CFMappingLog::Used() const {
    return static_cast<std::uint32_t>(view[0]) | (static_cast<std::uint32_t>(view[1]) << 8) |
           (static_cast<std::uint32_t>(view[2]) << 16) | (static_cast<std::uint32_t>(view[3]) << 24);
}

void CFMappingLog::SetUsed(std::uint32_t used) {
    for (int i = 0; i < 4; ++i) view[i] = static_cast<std::uint8_t>(used >> (8 * i));
}

bool CFMappingLog::Write(const void* bytes, std::int32_t length) {
    if (view == nullptr || length < 0) return false;
    if (!Lock()) return false;
    const std::uint64_t used = Used();
    // A used length from another process is not trusted past the block.
    if (used + static_cast<std::uint64_t>(length) + 4 > kCapacity) {
        Unlock();
        return false;
    }
    std::memcpy(view + 4 + used, bytes, static_cast<std::size_t>(length));
    SetUsed(static_cast<std::uint32_t>(used + static_cast<std::uint64_t>(length)));
    Unlock();
    return true;
}

std::uint32_t CFMappingLog::HasText() {
    if (view == nullptr) return 0;
    return Used();
}

bool CFMappingLog::SaveAsFile(int fd) {
    if (fd < 0 || view == nullptr) return false;
    if (!Lock()) return false;
    // Clamping the stored length keeps the write inside the mapping whatever another process left
    // there.
    const std::uint32_t used = std::min<std::uint32_t>(Used(), kCapacity - 4);
    std::size_t done = 0;
    while (done < used) {
        const ssize_t n = ::write(fd, view + 4 + done, used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The block is emptied even after an incomplete write; the return value reports whether every
    // byte reached the file.
    SetUsed(0);
    Unlock();
    return done == used;
}

// ---- The process-wide logger ----

namespace {

// Calls after the sink is set are ignored. The sink stays chosen whether or not its open succeeds;
// a file sink that failed to open then drops every non-empty line.
void InitLog(const std::string& path, std::int32_t threshold, std::int32_t kind) {
    LoggerState& st = State();
    std::lock_guard<std::mutex> guard(st.lock);
    if (st.sink != nullptr) return;
    st.sink = SinkOfKind(st, kind);
    st.sink->OpenA(path.c_str());
    st.threshold = threshold;
}

}  // namespace

void InitLogA(const char* path, std::int32_t threshold, std::int32_t kind) {
    InitLog(path ? path : "", threshold, kind);
}

void InitLogW(const wchar_t* path, std::int32_t threshold, std::int32_t kind) {
    InitLog(NarrowPath(path), threshold, kind);
}

void LogAV(std::int32_t level, const char* format, va_list args) {
    std::int32_t threshold = 0;
    ILog* sink = CurrentSink(threshold);
    if (level < threshold || sink == nullptr || level < 0 || level > 4) return;
    char line[kMaxLine];
    // n is the length the full text would need, so it is clamped to 2045: a 5000-character message
    // keeps 2045 characters, then CR and LF at 2045 and 2046, and 2047 bytes are written without a
    // terminator.
    const int n = std::vsnprintf(line, kMaxLine - 2, format, args);
    if (n < 0) return;
    std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), kMaxLine - 3);
    line[length++] = '\r';
    line[length++] = '\n';
    // Levels 0 and 1 never reach the sink.
    if (level <= 1) {
        State().debugChannel(line, length);
        return;
    }
    sink->Write(line, static_cast<std::int32_t>(length));
}

void LogWV(std::int32_t level, const wchar_t* format, va_list args) {
    std::int32_t threshold = 0;
    ILog* sink = CurrentSink(threshold);
    if (level < threshold || sink == nullptr || level < 0 || level > 4) return;
    wchar_t wide[kMaxLine];
    const int n = std::vswprintf(wide, kMaxLine - 2, format, args);
    // vswprintf returns a negative value when the text does not fit, so the buffer is cut at 2045
    // characters. Wide lines of every level go to the sink, never to the debug channel.
    std::size_t length = n < 0 ? kMaxLine - 3 : static_cast<std::size_t>(n);
    wide[length] = 0;
    std::string narrow = NarrowPath(wide);
    // Each wide character may become up to four UTF-8 bytes, so the narrowed line is cut again to
    // leave room for CR LF.
    if (narrow.size() > kMaxLine - 2) narrow.resize(kMaxLine - 2);
    narrow += "\r\n";
    sink->Write(narrow.data(), static_cast<std::int32_t>(narrow.size()));
}

void LogA(std::int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogAV(level, format, args);
    va_end(args);
}

void LogW(std::int32_t level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    LogWV(level, format, args);
    va_end(args);
}

// Defines LogA1 to LogA4 and LogW1 to LogW4, each forwarding its arguments with the level fixed.
#define HALYARD_LOG_SHORTHAND(n)                                                              \
    void LogA##n(const char* format, ...) {                                                   \
        va_list args;                                                                         \
        va_start(args, format);                                                               \
        LogAV(n, format, args);                                                               \
        va_end(args);                                                                         \
    }                                                                                         \
    void LogW##n(const wchar_t* format, ...) {                                                \
        va_list args;                                                                         \
        va_start(args, format);                                                               \
        LogWV(n, format, args);                                                               \
        va_end(args);                                                                         \
    }
HALYARD_LOG_SHORTHAND(1)
HALYARD_LOG_SHORTHAND(2)
HALYARD_LOG_SHORTHAND(3)
HALYARD_LOG_SHORTHAND(4)
#undef HALYARD_LOG_SHORTHAND

namespace support {

void SetDebugChannel(void (*channel)(const char* text, std::size_t length)) {
    // A null channel restores standard error.
    State().debugChannel = channel != nullptr ? channel : StderrChannel;
}

void ResetLogForTests() {
    LoggerState& st = State();
    std::lock_guard<std::mutex> guard(st.lock);
    // The sink pointer is cleared before the logs it points to are destroyed; the next line then
    // reopens the default file.
    st.sink = nullptr;
    st.threshold = 0;
    st.fileLog.reset();
    st.mappingLog.reset();
}

}  // namespace support
