// The carving analyser interface, the record a find is written into, and the signature
// entries the carving controller dispatches on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "raw/raw_readers.h"
#include "storage/storage_dev.h"

class IRawFileAnalyser;
class CRAWSearchController;

inline constexpr std::int32_t kNoAnalyserCode = 0xFFFF;

// One find.
struct CRawFileInfo {
    std::uint64_t start = 0; // first sector of the file on the scanned device
    std::uint64_t size = 0;  // bytes; 0 until known (such a find is never shown)
    std::int32_t type = 0;   // RawFileType; 0 until named
    std::int32_t analyserCode = kNoAnalyserCode;
    IRawFileAnalyser* analyser = nullptr; // not owned

    void Reset() { *this = CRawFileInfo{}; }
};

struct SignatureEntry {
    std::vector<std::uint8_t> key;        // 2 to 27 bytes, may hold zero bytes
    IRawFileAnalyser* analyser = nullptr; // not owned
    std::uint32_t offset = 0;             // of the key inside the sector

    // The 16-bit little-endian value of the key's first two bytes (the dispatch key).
    [[nodiscard]] std::uint16_t Lead() const {
        return static_cast<std::uint16_t>(key[0] | (key[1] << 8));
    }
};

// The bytes one find's analyser may look at before its walk is ended where it stands: room
// for a search over a whole default-sized file, twice over.
[[nodiscard]] inline std::uint64_t FindBudget(std::uint64_t defaultCarvedSize) {
    constexpr std::uint64_t kLeast = 64u << 20;
    return defaultCarvedSize > UINT64_MAX / 2 ? UINT64_MAX
                                              : std::max(kLeast, 2 * defaultCarvedSize);
}

// What one scan's analysers share: the window buffer (one per scan, never per process, with
// the current find's work budget and the scan's cancel check) and the default size of finds
// whose end cannot be told.
struct RawScanContext {
    RawWindowBuffer window;
    std::uint64_t defaultCarvedSize = 50'000'000;
};

class IRawFileAnalyser {
public:
    explicit IRawFileAnalyser(std::int32_t ownCode = -1) : ownCode(ownCode) {}
    virtual ~IRawFileAnalyser() = default;
    // Appends one entry per key, naming this analyser.
    virtual void RegisterSignatures(std::vector<SignatureEntry>& entries) = 0;
    // Called only when the test left size 0: sets info.size (and possibly info.type) from the
    // device; 1 on success, 0 when the structure does not hold (size then stays 0).
    virtual std::int32_t DetermineSize(CRawFileInfo& /*info*/, IStorageDev* /*device*/,
                                       RawScanContext& /*context*/) {
        return 1;
    }
    // Looks only at the 512 bytes of sector; non-zero claims it and sets info.type (and
    // info.size when the header states it). A rejection leaves info as it was.
    virtual std::int32_t TestSector(std::span<const std::uint8_t, kSectorSize> sector,
                                    CRawFileInfo& info, const CRAWSearchController* controller) = 0;

    [[nodiscard]] std::int32_t OwnCode() const { return ownCode; }

    IRawFileAnalyser(const IRawFileAnalyser&) = delete;
    IRawFileAnalyser& operator=(const IRawFileAnalyser&) = delete;

protected:
    // Appends an entry for a key given as text (may hold "\0" through string_view's length).
    void AddKey(std::vector<SignatureEntry>& entries, std::string_view key,
                std::uint32_t offset = 0) {
        SignatureEntry e;
        e.key.assign(key.begin(), key.end());
        e.analyser = this;
        e.offset = offset;
        entries.push_back(std::move(e));
    }
    void AddKey(std::vector<SignatureEntry>& entries, std::initializer_list<std::uint8_t> key) {
        SignatureEntry e;
        e.key.assign(key.begin(), key.end());
        e.analyser = this;
        entries.push_back(std::move(e));
    }

private:
    std::int32_t ownCode;
};

using SectorBytes = std::span<const std::uint8_t, kSectorSize>;
