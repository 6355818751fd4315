// The map an image copy keeps of its source: which sectors were read, which failed and which
// are still to be tried, in the mapfile format of GNU ddrescue, so that the tools its users
// already have read our maps, and a copy it started can be finished here (and ours there).
//
// The text: lines starting with '#' are comments; the first other line is the status line
// "current_pos  current_status  [current_pass]"; then one line "pos  size  status" per block,
// in hex with 0x, the blocks covering the whole source in order without gap or overlap.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

// What is known of a block of sectors.
namespace mapstatus {
inline constexpr char kNonTried = '?';   // not read yet
inline constexpr char kNonTrimmed = '*'; // a large read failed; its edges not yet read alone
inline constexpr char kNonScraped = '/'; // between trimmed edges; not yet read sector by sector
inline constexpr char kBadSector = '-';  // read alone and failed (zeros in the image)
inline constexpr char kFinished = '+';   // read and written
} // namespace mapstatus

// What the copy was doing when the map was written (the status line).
namespace mapphase {
inline constexpr char kCopying = '?';
inline constexpr char kTrimming = '*';
inline constexpr char kScraping = '/';
inline constexpr char kRetrying = '-';
inline constexpr char kFilling = 'F';
inline constexpr char kGenerating = 'G';
inline constexpr char kFinished = '+';
} // namespace mapphase

struct MapBlock {
    std::uint64_t first = 0; // sector
    std::uint64_t count = 0;
    char status = mapstatus::kNonTried;
    friend bool operator==(const MapBlock&, const MapBlock&) = default;
};

// The blocks of a source of a given number of 512-byte sectors, neighbours of the same status
// kept as one block, and the status line.
class CImageMap {
public:
    // Every sector non-tried.
    explicit CImageMap(std::uint64_t sectors);

    [[nodiscard]] std::uint64_t Sectors() const { return sectors; }
    // Gives [first, first + count) the status (clipped to the source).
    void Set(std::uint64_t first, std::uint64_t count, char status);
    [[nodiscard]] char StatusAt(std::uint64_t sector) const;
    // The block that holds the sector (an empty non-tried block past the end).
    [[nodiscard]] MapBlock BlockAt(std::uint64_t sector) const;
    // The part at or after sector `from` of the first block with the status; none when there is
    // none.
    [[nodiscard]] std::optional<MapBlock> NextWith(char status, std::uint64_t from) const;
    // How many sectors have the status.
    [[nodiscard]] std::uint64_t Count(char status) const;
    [[nodiscard]] std::vector<MapBlock> Blocks() const;
    // Nothing left to read: every sector finished or bad.
    [[nodiscard]] bool Done() const;

    // The status line.
    char phase = mapphase::kCopying;
    std::uint64_t position = 0; // the sector the copy was at
    int pass = 1;

    // The mapfile text (sizes in bytes of 512-byte sectors).
    [[nodiscard]] std::string ToText() const;

private:
    struct Run {
        std::uint64_t count;
        char status;
    };
    void Put(std::uint64_t first, std::uint64_t count, char status);
    void Merge(std::map<std::uint64_t, Run>::iterator it);

    std::uint64_t sectors;
    std::map<std::uint64_t, Run> blocks; // first sector -> run; together they cover the source
    std::array<std::uint64_t, 5> counts{};
};

[[nodiscard]] bool IsMapStatus(char c);
[[nodiscard]] bool IsMapPhase(char c);

struct ParsedImageMap {
    CImageMap map;
    std::uint64_t bytes = 0; // the size the map covers
};

// Reads a mapfile's text: comments, blank lines, an optional current_pass, hex of either case
// (or decimal) are taken; gaps, overlaps, a first block not at 0, bad status characters and
// trailing words are refused with the line named in error. Blocks not on 512-byte boundaries
// (another sector size) are read as whole sectors, a sector taking the least advanced status
// of its bytes, so that nothing not read whole is taken as finished.
std::optional<ParsedImageMap> ParseImageMap(std::string_view text, std::string& error);

// Reads the mapfile at path; none with the reason in error.
std::optional<ParsedImageMap> ReadImageMapFile(const std::string& path, std::string& error);

// Writes the map beside path into a new file, flushes it to the disk and renames it over path,
// so that a crash leaves either the old map or the new one. False with the reason in error.
bool WriteImageMapFile(const std::string& path, const CImageMap& map, std::string& error);

} // namespace storage
