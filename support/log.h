// The process-wide logger: printf-style lines with a level from 0 to 4, handed to one sink.
// Every failure just loses the line.
#pragma once

#include <semaphore.h>

#include <cstdarg>
#include <cstdint>
#include <string>

class ILog {
public:
    virtual bool OpenW(const wchar_t* path) = 0;
    virtual bool OpenA(const char* path) = 0;
    virtual bool Write(const void* bytes, std::int32_t length) = 0;
    virtual ~ILog() = default;

    ILog() = default;
    ILog(const ILog&) = delete;
    ILog& operator=(const ILog&) = delete;
};

// A plain file, replaced when opened.
class CFileLog : public ILog {
public:
    bool OpenW(const wchar_t* path) override;
    bool OpenA(const char* path) override;
    bool Write(const void* bytes, std::int32_t length) override;
    ~CFileLog() override;

private:
    int fd = -1;
};

// A 128 KiB block of named shared memory: a 32-bit little-endian used length, then the text.
// A named semaphore guards it across processes; waits last at most 1000 ms.
class CFMappingLog : public ILog {
public:
    static constexpr std::uint32_t kCapacity = 0x20000;
    static constexpr const char* kBlockName = "/QDR{6A953C86-C2A8-477e-A877-EE93FFD91009}";
    static constexpr const char* kMutexName = "/QDR_MUTEX{8B3A567E-D9F7-4737-AF8A-785FD36EC8AB}";

    // openExisting: open the block another process made; otherwise create it. Names may be
    // replaced (tests use private ones).
    explicit CFMappingLog(bool openExisting, const char* blockName = kBlockName,
                          const char* mutexName = kMutexName);
    bool OpenW(const wchar_t* path) override;
    bool OpenA(const char* path) override;
    bool Write(const void* bytes, std::int32_t length) override;
    ~CFMappingLog() override;

    // Used length of the text (non-zero when there is text to save).
    std::uint32_t HasText();
    // Writes the text to the file descriptor and empties the block.
    bool SaveAsFile(int fd);
    // Removes the named block and semaphore from the system (the creator's last step).
    static void Unlink(const char* blockName = kBlockName, const char* mutexName = kMutexName);

private:
    bool Lock();
    void Unlock();
    std::uint32_t Used() const;
    void SetUsed(std::uint32_t used);

    int mapping = -1;
    std::uint8_t* view = nullptr;
    sem_t* mutex = SEM_FAILED;
    bool openedExisting = false;
};

// Only the first initialisation counts. kind 0: the file sink, kind 1: the shared block
// (opened, not created).
void InitLogA(const char* path, std::int32_t threshold, std::int32_t kind);
void InitLogW(const wchar_t* path, std::int32_t threshold, std::int32_t kind);

void LogA(std::int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogW(std::int32_t level, const wchar_t* format, ...);
void LogAV(std::int32_t level, const char* format, va_list args);
void LogWV(std::int32_t level, const wchar_t* format, va_list args);

// Fixed-level shorthands.
void LogA1(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogA2(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogA3(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogA4(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogW1(const wchar_t* format, ...);
void LogW2(const wchar_t* format, ...);
void LogW3(const wchar_t* format, ...);
void LogW4(const wchar_t* format, ...);

namespace support {
// Where level 0 and 1 narrow lines go (standard error unless a test redirects it).
void SetDebugChannel(void (*channel)(const char* text, std::size_t length));
// Forgets the initialisation and the sinks (tests only).
void ResetLogForTests();
}  // namespace support
