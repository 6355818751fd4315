/*
 * Keeps the per-sector status of an image copy as runs keyed by their first sector, which together
 * cover sectors 0 to the size without gaps, with a running total per status so that counts need no
 * scan. Set cuts runs at both ends of a range, replaces what lies between and merges equal
 * neighbours. The map is stored as a text mapfile whose offsets and sizes are bytes. ParseImageMap
 * reads the status line and the contiguous blocks and rounds them to sectors, ToText writes them
 * back, and WriteImageMapFile replaces the file through a synced temporary file and a rename.
 */
#include "storage/image_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "storage/storage_dev.h"

namespace storage {

namespace {

// Block statuses from the least advanced to the most: a sector made of bytes of several
// statuses takes the first of them.
constexpr std::array<char, 5> kStatusOrder = {mapstatus::kNonTried, mapstatus::kNonTrimmed,
                                              mapstatus::kNonScraped, mapstatus::kBadSector,
                                              mapstatus::kFinished};

// A character outside the list ranks as non-tried, the least advanced status.
std::size_t StatusIndex(char status) {
    for (std::size_t i = 0; i < kStatusOrder.size(); ++i) {
        if (kStatusOrder[i] == status) return i;
    }
    return 0;
}

// On equal rank, a is kept; e.g. finished and non-scraped give non-scraped.
char LeastAdvanced(char a, char b) {
    return StatusIndex(a) <= StatusIndex(b) ? a : b;
}

// Sizes in the file are bytes, held as signed 64-bit numbers by other readers of the format.
constexpr std::uint64_t kMaxMapNumber =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// ReadImageMapFile refuses larger files before reading them into memory.
constexpr std::uint64_t kMaxMapFileBytes = std::uint64_t{512} << 20;

// The value < base test rejects digits too large for the base, such as '8' in octal or 'a' in
// decimal.
bool DigitValue(char c, unsigned base, unsigned& value) {
    if (c >= '0' && c <= '9') {
        value = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        value = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        value = static_cast<unsigned>(c - 'A' + 10);
    } else {
        return false;
    }
    return value < base;
}

// "0x1F" (either case), "0" followed by octal digits, or decimal, as the format's readers take
// numbers; none when the word is not one or passes the largest size.
std::optional<std::uint64_t> ParseNumber(std::string_view word) {
    // A lone "0" stays decimal. "0x" with nothing after it is taken as octal and then fails on
    // 'x'.
    unsigned base = 10;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
    } else if (word.size() > 1 && word[0] == '0') {
        base = 8;
        word.remove_prefix(1);
    }
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : word) {
        unsigned digit = 0;
        if (!DigitValue(c, base, digit)) return std::nullopt;
        // Checked before multiplying, so the value never passes kMaxMapNumber and never wraps.
        if (value > (kMaxMapNumber - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

// The words of a line, up to an inline comment.
std::vector<std::string_view> Words(std::string_view line) {
    // Spaces, tabs and carriage returns separate words, so files with CRLF line ends read the
    // same.
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r'))
            ++at;
        // A '#' starts a comment only at the beginning of a word; one inside a word stays part of
        // it.
        if (at >= line.size() || line[at] == '#') break;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r')
            ++at;
        words.push_back(line.substr(start, at - start));
    }
    return words;
}

// A block as the file gives it, in bytes, before it is rounded to sectors.
struct ByteBlock {
    std::uint64_t pos;
    std::uint64_t size;
    char status;
};

// The byte blocks as whole sectors: a sector shared by two blocks takes the less advanced status.
std::vector<MapBlock> ToSectors(const std::vector<ByteBlock>& blocks) {
    // ParseImageMap passes the blocks sorted and contiguous, so only the last run pushed can share
    // a sector with the next block.
    std::vector<MapBlock> out;
    for (const ByteBlock& b : blocks) {
        const std::uint64_t first = b.pos / kSectorSize;
        // The sector that holds the block's last byte; size is never zero here, because the parser
        // refuses empty blocks.
        const std::uint64_t last = (b.pos + b.size - 1) / kSectorSize;
        std::uint64_t from = first;
        // True when the previous block ended inside the sector where this one starts. E.g. a block
        // ending halfway into sector 1, followed by one running on to sector 3: sector 1 becomes
        // its own run with the less advanced of the two statuses, and the second block adds
        // sectors 2..3.
        if (!out.empty() && out.back().first + out.back().count - 1 == first) {
            const char shared = LeastAdvanced(out.back().status, b.status);
            // A one-sector run that already holds a shared sector is replaced, so several small
            // blocks within one sector fold into the least advanced status of them all.
            if (--out.back().count == 0) out.pop_back();
            out.push_back({first, 1, shared});
            from = first + 1;
        }
        // Skipped when the block lies wholly inside the shared sector.
        if (last >= from) out.push_back({from, last - from + 1, b.status});
    }
    return out;
}

// Loops over partial writes and retries writes interrupted by a signal. A write of zero bytes is
// reported as EIO, so a failure always leaves a reason in errno.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Same rule as DirectoryOf: only '/' separates, "x" gives "." and "/x" gives "/".
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// True for exactly the five block statuses in kStatusOrder.
bool IsMapStatus(char c) {
    return std::find(kStatusOrder.begin(), kStatusOrder.end(), c) != kStatusOrder.end();
}

// The phase characters a status line may carry; any other makes the status line invalid.
bool IsMapPhase(char c) {
    return c == mapphase::kCopying || c == mapphase::kTrimming || c == mapphase::kScraping ||
           c == mapphase::kRetrying || c == mapphase::kFilling || c == mapphase::kGenerating ||
           c == mapphase::kFinished;
}

// ---- CImageMap ----

CImageMap::CImageMap(std::uint64_t sectors) : sectors(sectors) {
    // A zero-sector map holds no runs; every later lookup then takes its early return for a sector
    // out of range.
    if (sectors > 0) blocks.emplace(0, Run{sectors, mapstatus::kNonTried});
    counts[StatusIndex(mapstatus::kNonTried)] = sectors;
}

// Clips the range to the map, e.g. Set(95, 10, s) on 100 sectors marks 95..99. Ranges that start
// past the end, empty ranges and unknown statuses are ignored, so Put only sees valid input.
void CImageMap::Set(std::uint64_t first, std::uint64_t count, char status) {
    if (first >= sectors || count == 0 || !IsMapStatus(status)) return;
    Put(first, std::min(count, sectors - first), status);
}

// Needs 0 < count and first + count <= sectors. E.g. Set(10, 5, '+') on one run 0+100 of '?' cuts
// it into 0+10, 10+5 and 15+85, drops 10+5, takes 5 off the '?' total, inserts 10+5 of '+' and
// merges it with any matching neighbour.
void CImageMap::Put(std::uint64_t first, std::uint64_t count, char status) {
    const std::uint64_t end = first + count;
    // Cut the blocks that straddle either end, then replace everything in between.
    for (const std::uint64_t at : {first, end}) {
        // The map's end is already a boundary and has no run to cut.
        if (at >= sectors) continue;
        // The run containing at; it exists because the runs start at sector 0 and cover the map.
        auto it = std::prev(blocks.upper_bound(at));
        // Already a run boundary, so nothing is split.
        if (it->first == at) continue;
        const std::uint64_t head = at - it->first;
        // The second half keeps the status; the totals do not change, since no sector has changed
        // status yet.
        blocks.emplace(at, Run{it->second.count - head, it->second.status});
        it->second.count = head;
    }
    // After the cuts, a run starts exactly at first and runs end exactly at end, so the loop
    // removes whole runs only.
    auto it = blocks.find(first);
    while (it != blocks.end() && it->first < end) {
        counts[StatusIndex(it->second.status)] -= it->second.count;
        it = blocks.erase(it);
    }
    counts[StatusIndex(status)] += count;
    // Merging with both neighbours keeps any two adjacent runs of different status.
    Merge(blocks.emplace(first, Run{count, status}).first);
}

// The next neighbour is checked first, because merging into the previous run erases it.
void CImageMap::Merge(std::map<std::uint64_t, Run>::iterator it) {
    const auto next = std::next(it);
    if (next != blocks.end() && next->second.status == it->second.status) {
        it->second.count += next->second.count;
        blocks.erase(next);
    }
    if (it != blocks.begin()) {
        const auto prev = std::prev(it);
        if (prev->second.status == it->second.status) {
            prev->second.count += it->second.count;
            blocks.erase(it);
        }
    }
}

char CImageMap::StatusAt(std::uint64_t sector) const {
    // Sectors past the end read as non-tried rather than failing.
    if (sector >= sectors) return mapstatus::kNonTried;
    return std::prev(blocks.upper_bound(sector))->second.status;
}

MapBlock CImageMap::BlockAt(std::uint64_t sector) const {
    // Past the end, a zero-length non-tried block at the asked sector is returned.
    if (sector >= sectors) return MapBlock{sector, 0, mapstatus::kNonTried};
    const auto it = std::prev(blocks.upper_bound(sector));
    return MapBlock{it->first, it->second.count, it->second.status};
}

// Returns the first matching run at or after from, cut to start at from when from falls inside it.
// E.g. with runs 0+10 '?' and 10+20 '+', NextWith('+', 15) gives 15+15.
std::optional<MapBlock> CImageMap::NextWith(char status, std::uint64_t from) const {
    if (from >= sectors) return std::nullopt;
    for (auto it = std::prev(blocks.upper_bound(from)); it != blocks.end(); ++it) {
        if (it->second.status != status) continue;
        const std::uint64_t start = std::max(from, it->first);
        return MapBlock{start, it->first + it->second.count - start, status};
    }
    return std::nullopt;
}

// Constant time: reads the totals that Put keeps.
std::uint64_t CImageMap::Count(char status) const {
    return IsMapStatus(status) ? counts[StatusIndex(status)] : 0;
}

std::vector<MapBlock> CImageMap::Blocks() const {
    std::vector<MapBlock> out;
    out.reserve(blocks.size());
    for (const auto& [first, run] : blocks)
        out.push_back({first, run.count, run.status});
    return out;
}

// Finished and bad sectors are both final; the map is done when no sector is still waiting for a
// pass.
bool CImageMap::Done() const {
    return Count(mapstatus::kNonTried) == 0 && Count(mapstatus::kNonTrimmed) == 0 &&
           Count(mapstatus::kNonScraped) == 0;
}

// Turns sectors back into bytes. The status line's position is clamped to the map size, and %08
// pads each hex number to at least eight digits.
std::string CImageMap::ToText() const {
    std::string text =
        "# Mapfile of an image copy (halyard-cli image --map), in GNU ddrescue's format\n"
        "# current_pos  current_status  current_pass\n";
    char line[96];
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "     %c               %d\n",
                  std::min(position, sectors) * kSectorSize, phase, pass);
    text += line;
    text += "#      pos        size  status\n";
    for (const auto& [first, run] : blocks) {
        std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n",
                      first * kSectorSize, run.count * kSectorSize, run.status);
        text += line;
    }
    return text;
}

// ---- reading and writing ----

std::optional<ParsedImageMap> ParseImageMap(std::string_view text, std::string& error) {
    // The first line with words is the status line; every later one must be a block line.
    bool haveStatus = false;
    char phase = mapphase::kCopying;
    std::uint64_t position = 0;
    int pass = 1;
    std::vector<ByteBlock> blocks;
    // Starting at 0 makes the first block start at byte 0, and each later block start where the
    // one before it ended.
    std::uint64_t end = 0; // where the next block must start
    std::size_t lineNo = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // Drops the line together with its newline; a last line without one takes the rest.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++lineNo;
        const std::vector<std::string_view> words = Words(line);
        // Blank and comment-only lines are skipped but still counted for the line numbers in
        // errors.
        if (words.empty()) continue;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (!haveStatus) {
            const auto pos = ParseNumber(words[0]);
            if (words.size() < 2 || words.size() > 3 || !pos || words[1].size() != 1 ||
                !IsMapPhase(words[1][0])) {
                error = where + "not a status line (current_pos current_status [current_pass])";
                return std::nullopt;
            }
            if (words.size() == 3) {
                const auto p = ParseNumber(words[2]);
                // The bound keeps the later cast to int in range.
                if (!p || *p > 1000) {
                    error = where + "current_pass is not a small number";
                    return std::nullopt;
                }
                pass = static_cast<int>(*p); // at most 1000
            }
            position = *pos;
            phase = words[1][0];
            haveStatus = true;
            continue;
        }
        const auto pos = words.empty() ? std::nullopt : ParseNumber(words[0]);
        const auto size = words.size() < 2 ? std::nullopt : ParseNumber(words[1]);
        if (words.size() != 3 || !pos || !size) {
            error = where + "not a block line (pos size status)";
            return std::nullopt;
        }
        if (words[2].size() != 1 || !IsMapStatus(words[2][0])) {
            error = where + "'" + std::string(words[2]) + "' is not a block status (? * / - +)";
            return std::nullopt;
        }
        // Gaps and overlaps are refused, so the blocks cover every byte from 0 to end exactly
        // once.
        if (*pos != end) {
            error =
                where +
                (*pos > end ? "a gap before this block" : "this block overlaps the one before") +
                " (it starts at " + std::to_string(*pos) + ", the blocks before end at " +
                std::to_string(end) + ")";
            return std::nullopt;
        }
        // Written as a subtraction so that pos + size cannot wrap.
        if (*size == 0 || *size > kMaxMapNumber - *pos) {
            error =
                where + (*size == 0 ? "an empty block" : "the block ends past the largest size");
            return std::nullopt;
        }
        blocks.push_back({*pos, *size, words[2][0]});
        end = *pos + *size;
    }
    // A file of only comments or blank lines is refused here.
    if (!haveStatus) {
        error = "no status line (current_pos current_status): not a mapfile";
        return std::nullopt;
    }
    // Rounds up, so a final partial sector counts as a whole one.
    const std::uint64_t sectors = end / kSectorSize + (end % kSectorSize != 0 ? 1 : 0);
    // The map starts all non-tried, and every sector is then overwritten, since the blocks cover
    // all of them.
    ParsedImageMap parsed{CImageMap(sectors), end};
    for (const MapBlock& b : ToSectors(blocks))
        parsed.map.Set(b.first, b.count, b.status);
    parsed.map.phase = phase;
    // The byte position becomes a sector, rounded down and clamped to the size.
    parsed.map.position = std::min(position / kSectorSize, sectors);
    parsed.map.pass = pass;
    return parsed;
}

// Reads the whole file into memory and parses it; errors get the path in front.
std::optional<ParsedImageMap> ReadImageMapFile(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    // Refuses directories, devices and files over the 512 MiB limit before the buffer is
    // allocated.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxMapFileBytes) {
        ::close(fd);
        error = path + ": not a mapfile (not a regular file, or larger than 512 MiB)";
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0'); // at most 512 MiB
    std::size_t done = 0;
    // Reads until end of file, retrying on EINTR. A read that returns 0 or fails ends the loop,
    // and the text is cut to what arrived.
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(done);
    auto parsed = ParseImageMap(text, error);
    if (!parsed) error = path + ": " + error;
    return parsed;
}

// Replaces the mapfile so that a reader sees either the whole old file or the whole new one.
bool WriteImageMapFile(const std::string& path, const CImageMap& map, std::string& error) {
    std::string temp = path + ".XXXXXX";
    // The temporary file sits in the target's directory, so the rename stays within one file
    // system.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp creates the file readable only by its owner, and fchmod sets 0644. The data is
    // synced before the rename, so the name never points to a partly written file.
    const bool written = ::fchmod(fd, 0644) == 0 && WriteAll(fd, map.ToText()) && ::fsync(fd) == 0;
    // Saved before close, which may change errno.
    const int writeErrno = errno;
    if (::close(fd) != 0 || !written) {
        // If the writes succeeded, the failure was in close and errno is its; otherwise the saved
        // errno of the write is used.
        error = "writing " + temp + " failed: " + std::strerror(written ? errno : writeErrno);
        ::unlink(temp.c_str());
        return false;
    }
    // rename replaces path in one step.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = "renaming " + temp + " to " + path + " failed: " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk with its folder.
    const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened still counts as a successful write.
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace storage
