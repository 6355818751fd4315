#include "storage/image_split_raw.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t kMaxPieces = 100000;

// The piece suffix after the last dot: two or more digits, or two or more lower-case letters.
std::size_t SuffixStart(const std::string& name) {
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return 0;
    const std::string suffix = name.substr(dot + 1);
    if (suffix.size() < 2) return 0;
    const bool digits =
        std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool letters =
        std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    return digits || letters ? dot + 1 : 0;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

namespace storage {

std::string NextSplitPieceName(const std::string& piece) {
    const std::size_t start = SuffixStart(piece);
    if (start == 0) return {};
    std::string next = piece;
    const char first = piece[start] >= 'a' ? 'a' : '0';
    const char last = piece[start] >= 'a' ? 'z' : '9';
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
    if (suffix[0] >= 'a') return suffix.find_first_not_of('a') == std::string::npos;
    const std::size_t nonZero = suffix.find_first_not_of('0');
    return nonZero == std::string::npos || (nonZero == suffix.size() - 1 && suffix.back() == '1');
}

} // namespace storage

std::unique_ptr<CSplitRawImageDev> CSplitRawImageDev::Open(const std::string& path,
                                                           std::string& error) {
    if (!storage::IsFirstSplitPieceName(path)) return nullptr;
    std::vector<std::string> names{path};
    for (std::string next = storage::NextSplitPieceName(path);
         !next.empty() && names.size() < kMaxPieces && IsRegularFile(next);
         next = storage::NextSplitPieceName(next)) {
        names.push_back(next);
    }
    // The set ends at the first missing name; a piece after it means one was lost.
    const std::string missing = storage::NextSplitPieceName(names.back());
    const std::string after =
        missing.empty() ? std::string() : storage::NextSplitPieceName(missing);
    if (!after.empty() && IsRegularFile(after)) {
        error = "split raw image: piece " + storage::BaseNameOf(missing) + " is missing (" +
                storage::BaseNameOf(after) + " is present)";
        return nullptr;
    }
    if (names.size() < 2) return nullptr;
    std::unique_ptr<CSplitRawImageDev> dev(new CSplitRawImageDev());
    std::uint64_t total = 0;
    for (const std::string& name : names) {
        Piece piece;
        piece.name = storage::BaseNameOf(name);
        piece.fd = storage::platform::OpenReadOnly(name);
        const auto length =
            piece.fd.Valid() ? storage::platform::LengthBytes(piece.fd.Get()) : std::nullopt;
        if (!length) {
            error =
                "split raw image: cannot open piece " + piece.name + ": " + std::strerror(errno);
            return nullptr;
        }
        piece.start = total;
        piece.size = *length;
        total += *length; // at most 100,000 files of at most 2^63 bytes each: checked below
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
    std::size_t done = 0;
    while (done < bytes) {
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
