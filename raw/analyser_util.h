// Small checks over the 512 bytes of a candidate sector, shared by the analyser families.
// Every read goes through the bounds-checked readers: a field past the sector reads as 0.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "raw/raw_analyser.h"
#include "raw/raw_type_table.h"
#include "support/byte_reader.h"

namespace raw {

inline std::uint16_t Le16(SectorBytes s, std::size_t off) {
    return support::LeReader(s).U16(off);
}
inline std::uint32_t Le32(SectorBytes s, std::size_t off) {
    return support::LeReader(s).U32(off);
}
inline std::uint64_t Le64(SectorBytes s, std::size_t off) {
    return support::LeReader(s).U64(off);
}
inline std::uint16_t Be16(SectorBytes s, std::size_t off) {
    return support::BeReader(s).U16(off);
}
inline std::uint32_t Be32(SectorBytes s, std::size_t off) {
    return support::BeReader(s).U32(off);
}

// The bytes of text (its whole length, zero bytes included) at off.
inline bool Has(SectorBytes s, std::size_t off, std::string_view text) {
    return support::InBounds(s.size(), off, text.size()) &&
           std::memcmp(s.data() + off, text.data(), text.size()) == 0;
}
inline bool Has(SectorBytes s, std::size_t off, std::initializer_list<std::uint8_t> bytes) {
    if (!support::InBounds(s.size(), off, bytes.size())) return false;
    std::size_t i = off;
    for (std::uint8_t b : bytes) {
        if (s[i++] != b) return false;
    }
    return true;
}
// The same, ASCII letters compared without case.
inline bool HasNoCase(SectorBytes s, std::size_t off, std::string_view text) {
    if (!support::InBounds(s.size(), off, text.size())) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto a = static_cast<unsigned char>(s[off + i]);
        auto b = static_cast<unsigned char>(text[i]);
        if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
        if (a != b) return false;
    }
    return true;
}

// Claims a sector: the type, and the size when the header states it.
inline std::int32_t Claim(CRawFileInfo& info, std::int32_t type, std::uint64_t size = 0) {
    info.type = type;
    info.size = size;
    return 1;
}

} // namespace raw

// Declares an analyser class of the usual shape: its own code first, then every other type
// code its finds may be given that the user chooses it by (the registry makes it for any of
// them, once), keys, test, and optionally size.
#define HALYARD_ANALYSER(Name, Own, ...)                                                           \
    class Name : public IRawFileAnalyser {                                                         \
    public:                                                                                        \
        static constexpr std::int32_t kCodes[] = {Own __VA_OPT__(, ) __VA_ARGS__};                 \
        Name() : IRawFileAnalyser(Own) {}                                                          \
        void RegisterSignatures(std::vector<SignatureEntry>& entries) override;                    \
        std::int32_t TestSector(SectorBytes sector, CRawFileInfo& info,                            \
                                const CRAWSearchController* controller) override;                  \
    }
#define HALYARD_SIZED_ANALYSER(Name, Own, ...)                                                     \
    class Name : public IRawFileAnalyser {                                                         \
    public:                                                                                        \
        static constexpr std::int32_t kCodes[] = {Own __VA_OPT__(, ) __VA_ARGS__};                 \
        Name() : IRawFileAnalyser(Own) {}                                                          \
        void RegisterSignatures(std::vector<SignatureEntry>& entries) override;                    \
        std::int32_t DetermineSize(CRawFileInfo& info, IStorageDev* device,                        \
                                   RawScanContext& context) override;                              \
        std::int32_t TestSector(SectorBytes sector, CRawFileInfo& info,                            \
                                const CRAWSearchController* controller) override;                  \
    }
// An analyser whose size comes from a walk of the format's own structure; until that walk
// exists its finds keep size 0 and are not shown.
#define HALYARD_WALKED_ANALYSER(Name, Own, ...)                                                    \
    class Name : public IRawFileAnalyser {                                                         \
    public:                                                                                        \
        static constexpr std::int32_t kCodes[] = {Own __VA_OPT__(, ) __VA_ARGS__};                 \
        Name() : IRawFileAnalyser(Own) {}                                                          \
        void RegisterSignatures(std::vector<SignatureEntry>& entries) override;                    \
        std::int32_t DetermineSize(CRawFileInfo&, IStorageDev*, RawScanContext&) override {        \
            return 0;                                                                              \
        }                                                                                          \
        std::int32_t TestSector(SectorBytes sector, CRawFileInfo& info,                            \
                                const CRAWSearchController* controller) override;                  \
    }
