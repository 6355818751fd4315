/*
 * Reads a raw image stored as numbered or lettered split pieces as one device. Open starts only
 * from a first piece name and steps through successive names with NextSplitPieceName until one is
 * absent. It refuses the set if a later name is still present in the folder or if the piece sizes
 * disagree, and it records where each piece starts in the whole image. ReadAt finds the piece
 * holding an offset by binary search over those starts and carries on into the following pieces as
 * needed. Each piece stays open through its descriptor for the device's lifetime.
 */
#include "storage/image_split_raw.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "storage/image_member.h"

namespace {

// Caps how many pieces Open collects, which also keeps the count within the uint32 segments field.
constexpr std::size_t kMaxPieces = 100000;

// The piece suffix after the last dot: two or more digits, or two or more lower-case letters.
std::size_t SuffixStart(const std::string& name) {
    const std::size_t dot = name.find_last_of('.');
    // A dot followed later by '/' belongs to a directory name, not the file. A return of 0 means
    // no suffix; a real suffix starts at index 1 or later, so 0 cannot be mistaken for one.
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return 0;
    const std::string suffix = name.substr(dot + 1);
    // A one-character suffix such as ".1" is not a piece.
    if (suffix.size() < 2) return 0;
    const bool digits =
        std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool letters =
        std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    // Mixed suffixes such as "a1", and upper-case ones, fail both tests.
    return digits || letters ? dot + 1 : 0;
}

// The first name in `folder` (in piece order) that belongs to the same set as `last` and comes
// after it: same stem, a suffix of the same length and kind, greater than last's. Empty when
// there is none.
std::string LaterPieceIn(const std::string& folder, const std::string& last) {
    const std::size_t start = SuffixStart(last);
    if (start == 0) return {};
    // The suffix is all digits or all letters, so its first character tells the kind.
    const bool letters = last[start] >= 'a';
    std::string best;
    std::error_code ec;
    // An error from the directory iterator ends the scan, keeping whatever was found so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Equal length and stem keep only names of this set: "img.001" never matches "img.0001".
        if (name.size() != last.size() || name.compare(0, start, last, 0, start) != 0) continue;
        if (SuffixStart(name) != start || (name[start] >= 'a') != letters) continue;
        // With equal length and kind, string order is piece order, so the smallest name above last
        // is the nearest present piece. Example: with last img.003, and img.005 and img.009
        // present, the result is img.005.
        if (name > last && (best.empty() || name < best)) best = name;
    }
    return best;
}

} // namespace

namespace storage {

std::string NextSplitPieceName(const std::string& piece) {
    const std::size_t start = SuffixStart(piece);
    if (start == 0) return {};
    std::string next = piece;
    const char first = piece[start] >= 'a' ? 'a' : '0';
    const char last = piece[start] >= 'a' ? 'z' : '9';
    // Increments the suffix like an odometer from its last character: ".009" -> ".010", ".az" ->
    // ".ba". When every character wraps (".99", ".zz"), there is no successor and the loop falls
    // through to the empty result.
    for (std::size_t i = next.size(); i-- > start;) {
        if (next[i] != last) {
            ++next[i];
            return next;
        }
        next[i] = first;
    }
    return {};
}

bool IsFirstSplitPieceName(const std::string& piece) {
    const std::size_t start = SuffixStart(piece);
    if (start == 0) return false;
    const std::string suffix = piece.substr(start);
    // Letter suffixes start at all 'a': ".aa", ".aaa".
    if (suffix[0] >= 'a') return suffix.find_first_not_of('a') == std::string::npos;
    const std::size_t nonZero = suffix.find_first_not_of('0');
    // Digit suffixes start at all zeros, or at zeros followed by a single 1: ".000", ".001" and
    // ".01" qualify, while ".010" and ".002" do not.
    return nonZero == std::string::npos || (nonZero == suffix.size() - 1 && suffix.back() == '1');
}

} // namespace storage

std::unique_ptr<CSplitRawImageDev> CSplitRawImageDev::Open(const std::string& path,
                                                           std::string& error) {
    // A name that is not a first piece returns nullptr with error left untouched.
    if (!storage::IsFirstSplitPieceName(path)) return nullptr;
    const std::string root = storage::DirectoryOf(path);
    storage::MemberLookup first = storage::OpenNamedImage(path);
    if (first.status != storage::MemberStatus::kOpened) {
        error = first.reason;
        return nullptr;
    }
    std::vector<storage::MemberFile> files;
    files.push_back(std::move(first.file));
    std::string last = storage::BaseNameOf(path);
    // Each pass names the successor of the previous name. An exhausted suffix or the piece cap
    // also ends the walk.
    for (std::string next = storage::NextSplitPieceName(last);
         !next.empty() && files.size() < kMaxPieces; next = storage::NextSplitPieceName(next)) {
        storage::MemberLookup piece =
            storage::OpenMember(root, root, next, storage::StoredName::kRelative);
        // An absent name is the normal end of the set; a refused one fails the whole open.
        if (piece.status == storage::MemberStatus::kAbsent) break;
        if (piece.status == storage::MemberStatus::kRefused) {
            error = "split raw image: piece " + piece.reason;
            return nullptr;
        }
        files.push_back(std::move(piece.file));
        last = next;
    }
    // The set ends at the first missing name; any later piece in the folder means one was lost.
    const std::string later = LaterPieceIn(root, last);
    if (!later.empty()) {
        error = "split raw image: piece " + storage::NextSplitPieceName(last) + " is missing (" +
                later + " is present)";
        return nullptr;
    }
    // A lone first piece is not a split set. Like a name that is not a first piece, it returns
    // nullptr without setting error.
    if (files.size() < 2) return nullptr;
    std::unique_ptr<CSplitRawImageDev> dev(new CSplitRawImageDev());
    std::uint64_t total = 0;
    std::uint64_t firstSize = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        Piece piece;
        piece.name = files[i].name;
        piece.fd = std::move(files[i].fd);
        const auto length = storage::platform::LengthBytes(piece.fd.Get());
        if (!length) {
            error = "split raw image: cannot read the length of piece " + piece.name + ": " +
                    std::strerror(errno);
            return nullptr;
        }
        if (i == 0) firstSize = *length;
        // split cuts every piece but the last to one size: a shorter, longer or empty piece is
        // one that was cut short or replaced, and the files after it would come back shifted.
        const bool lastPiece = i + 1 == files.size();
        std::string wrong;
        // Example: pieces of 1000, 1000, 999 and 400 bytes fail at the third with "is 999 bytes
        // where the first piece is 1000 (cut short?)". Pieces of 1000, 1000 and 400 pass, since
        // only the last may be shorter.
        if (*length == 0) {
            wrong = "is empty";
        } else if (!lastPiece && *length != firstSize) {
            wrong = "is " + std::to_string(*length) + " bytes where the first piece is " +
                    std::to_string(firstSize) + (*length < firstSize ? " (cut short?)" : "");
        } else if (lastPiece && *length > firstSize) {
            wrong = "(the last) is larger than the first piece";
        }
        if (!wrong.empty()) {
            error = "split raw image: piece " + piece.name + " " + wrong;
            return nullptr;
        }
        piece.start = total;
        piece.size = *length;
        total += *length; // at most 100,000 files of at most 2^63 bytes each: checked below
        // Each length is below 2^64, so a sum that wraps past 2^64 lands below the previous total,
        // and this test catches it.
        if (total < piece.start) {
            error = "split raw image: the pieces add up to more than 2^64 bytes";
            return nullptr;
        }
        dev->pieces.push_back(std::move(piece));
    }
    dev->description.format = "split raw";
    dev->description.segments = static_cast<std::uint32_t>(dev->pieces.size());
    dev->description.virtualBytes = total;
    return dev;
}

bool CSplitRawImageDev::ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                               std::string& error) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    // The first piece that ends after offset.
    auto it =
        std::upper_bound(pieces.begin(), pieces.end(), offset,
                         [](std::uint64_t off, const Piece& p) { return off < p.start + p.size; });
    // Example: pieces of 100, 100 and 50 bytes start at 0, 100 and 200. A read of 80 bytes at
    // offset 150 takes 50 bytes from the second piece at its byte 50, then 30 bytes from the third
    // at byte 0. Open refuses empty pieces, so each step to the next piece lands on the one
    // starting exactly where the previous one ended.
    std::size_t done = 0;
    while (done < bytes) {
        // An offset at or past the total length leaves the search at end, so such a read fails
        // instead of returning nothing. A zero-byte read returns true without a check.
        if (it == pieces.end()) {
            error = "read at byte " + std::to_string(offset + done) + " is past the last piece";
            return false;
        }
        const std::uint64_t at = offset + done - it->start;
        const std::uint64_t left = it->size - at;
        const std::size_t want =
            left < bytes - done ? static_cast<std::size_t>(left) : bytes - done;
        if (!storage::platform::ReadAt(it->fd.Get(), out + done, want, at)) {
            error = "read of piece " + it->name + " at byte " + std::to_string(at) +
                    " failed: " + std::strerror(errno);
            return false;
        }
        done += want;
        ++it;
    }
    return true;
}
