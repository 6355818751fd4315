/*
 * Opens an EnCase segment set through libewf and reads its virtual disk. Open checks the first
 * file, then finds later segments by counting up the name's last two characters. It stops at the
 * first missing one and refuses a set with a gap, hands the checked files to libewf by their
 * library paths, and fills the description with size, stored hashes and header values. ReadAt
 * reads through ReadInPieces, then fails any read that touches a sector range libewf has reported
 * with a bad chunk checksum, whether found now or by an earlier read.
 */
#include "storage/image_ewf.h"

#include <libewf.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <vector>

namespace {

// Turns a libewf error into one line and frees it. It is also called after calls that succeeded,
// where a null error gives an empty string.
std::string TakeError(libewf_error_t*& error) {
    if (error == nullptr) return {};
    std::array<char, 4096> text{};
    const bool printed = libewf_error_backtrace_sprint(error, text.data(), text.size()) > 0;
    libewf_error_free(&error);
    return printed ? storage::LibraryErrorText(text.data()) : "unknown libewf error";
}

// Two lower-case digits per byte, high half first: 0x3a gives "3a".
std::string Hex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// Increments an upper-case segment extension the way the EWF naming does: 01..99, then AA..ZZ.
bool IncrementSuffix(std::string& digits) {
    // Reads exactly two characters; two digits count up by one, and 99 rolls over to "AA".
    const bool numeric = std::isdigit(static_cast<unsigned char>(digits[0])) != 0 &&
                         std::isdigit(static_cast<unsigned char>(digits[1])) != 0;
    if (numeric) {
        const int n = (digits[0] - '0') * 10 + (digits[1] - '0');
        if (n < 99) {
            digits[0] = static_cast<char>('0' + (n + 1) / 10);
            digits[1] = static_cast<char>('0' + (n + 1) % 10);
        } else {
            digits = "AA";
        }
        return true;
    }
    // Letters count up from the right with carry, each in its own case, so "AZ" gives "BA". "ZZ"
    // wraps every position and returns false, as no name follows.
    for (std::size_t i = digits.size(); i-- > 0;) {
        const bool upper = std::isupper(static_cast<unsigned char>(digits[i])) != 0;
        const char last = upper ? 'Z' : 'z';
        if (digits[i] != last) {
            ++digits[i];
            return true;
        }
        digits[i] = upper ? 'A' : 'a';
    }
    return false;
}

} // namespace

namespace storage {

// Only the name's last two characters change, e.g. "disk.E09" gives "disk.E10". A name without a
// dot, or with an extension that is not three or four characters long, gives an empty result, and
// that ends the search in Open.
std::string NextEwfSegmentName(const std::string& segment) {
    const std::size_t dot = segment.find_last_of('.');
    if (dot == std::string::npos) return {};
    const std::string ext = segment.substr(dot + 1);
    // E01, e01, Ex01, ex01, L01, s01: a letter or two, then two characters of the count.
    if (ext.size() != 3 && ext.size() != 4) return {};
    std::string count = ext.substr(ext.size() - 2);
    for (char c : count) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) return {};
    }
    if (!IncrementSuffix(count)) return {};
    // The count was taken from the extension's last two characters, which are also the whole
    // name's last two, so only they are replaced.
    return segment.substr(0, segment.size() - 2) + count;
}

} // namespace storage

// dev owns the segment files and the handle; returning nullptr destroys it, and its destructor
// closes and frees any handle already set.
std::unique_ptr<CEwfImageDev> CEwfImageDev::Open(const std::string& path, std::string& error) {
    std::unique_ptr<CEwfImageDev> dev(new CEwfImageDev());
    libewf_error_t* libError = nullptr;
    const std::string root = storage::DirectoryOf(path);
    storage::MemberLookup named = storage::OpenNamedImage(path);
    if (named.status != storage::MemberStatus::kOpened) {
        error = named.reason;
        return nullptr;
    }
    // The segment files are kept in dev so that they stay open while libewf reads them.
    std::vector<storage::MemberFile>& segments = dev->files;
    segments.push_back(std::move(named.file));
    // The later segments by their names (.E02, .E03, ...), each checked before it is opened; a
    // name outside the EWF scheme is a set of the one file given.
    std::string next = storage::NextEwfSegmentName(storage::BaseNameOf(path));
    for (; !next.empty(); next = storage::NextEwfSegmentName(next)) {
        storage::MemberLookup segment =
            storage::OpenMember(root, root, next, storage::StoredName::kRelative);
        // The first absent name ends the set, while a name that exists but is refused fails the
        // whole open.
        if (segment.status == storage::MemberStatus::kAbsent) break;
        if (segment.status == storage::MemberStatus::kRefused) {
            error = "EWF segment " + segment.reason;
            return nullptr;
        }
        segments.push_back(std::move(segment.file));
    }
    // The walk stops at the first missing segment; name it when a later one exists.
    const std::string afterNext = next.empty() ? std::string() : storage::NextEwfSegmentName(next);
    std::error_code ec;
    // An error from exists counts as absence.
    if (!afterNext.empty() && std::filesystem::exists(std::filesystem::path(root) / afterNext, ec)) {
        error = "EWF segment " + next + " is missing (" + afterNext + " is present)";
        return nullptr;
    }
    // The library opens the checked files through their descriptors, never by name.
    std::vector<std::string> names;
    for (const storage::MemberFile& f : segments)
        names.push_back(f.LibraryPath());
    // argv points into the strings of names, which must stay alive until libewf_handle_open
    // returns.
    std::vector<char*> argv;
    for (std::string& s : names)
        argv.push_back(s.data());
    if (libewf_handle_initialize(&dev->handle, &libError) != 1 ||
        libewf_handle_open(dev->handle, argv.data(), static_cast<int>(argv.size()),
                           LIBEWF_OPEN_READ, &libError) != 1) {
        // Each segment file is applied in turn to the reason through NameMembersIn, and the
        // message adds how many segment files were found.
        std::string why = TakeError(libError);
        for (const storage::MemberFile& f : segments)
            why = storage::NameMembersIn(why, f);
        error = "cannot open the EWF segment set (" + std::to_string(segments.size()) +
                " segment file(s) found): " + why;
        return nullptr;
    }
    // A set without its last segment opens, and its missing chunks would read as zeros.
    if (libewf_handle_segment_files_corrupted(dev->handle, &libError) != 0) {
        // The error, if any, is dropped; both a true result and a failed query stop the open.
        TakeError(libError);
        error = "the segment set is incomplete or damaged: a segment is truncated, or the one "
                "after " +
                segments.back().name + " is missing";
        return nullptr;
    }
    size64_t mediaSize = 0;
    if (libewf_handle_get_media_size(dev->handle, &mediaSize, &libError) != 1) {
        error = "EWF: no media size: " + TakeError(libError);
        return nullptr;
    }
    storage::ImageDescription& d = dev->description;
    d.format = "EWF (E01)";
    d.segments = static_cast<std::uint32_t>(segments.size());
    d.virtualBytes = mediaSize;
    // One 20-byte buffer serves both hashes; MD5 uses its first 16 bytes.
    std::array<std::uint8_t, 20> hash{};
    if (libewf_handle_get_md5_hash(dev->handle, hash.data(), 16, &libError) == 1) {
        d.facts.push_back({"Stored MD5", Hex(hash.data(), 16)});
    }
    // A hash that cannot be read is not an error for the open; its error is freed and dropped.
    TakeError(libError);
    if (libewf_handle_get_sha1_hash(dev->handle, hash.data(), 20, &libError) == 1) {
        d.facts.push_back({"Stored SHA1", Hex(hash.data(), 20)});
    }
    TakeError(libError);
    static constexpr std::array<std::pair<const char*, const char*>, 7> kHeaders = {{
        {"case_number", "Case number"},
        {"evidence_number", "Evidence number"},
        {"description", "Description"},
        {"examiner_name", "Examiner"},
        {"notes", "Notes"},
        {"acquiry_date", "Acquired"},
        {"acquiry_software_version", "Acquired with"},
    }};
    for (const auto& [key, label] : kHeaders) {
        // Zeroed so that the string built from it ends at the first zero byte; empty values are
        // left out.
        std::array<std::uint8_t, 1024> value{};
        const std::string keyText(key);
        if (libewf_handle_get_utf8_header_value(
                dev->handle, reinterpret_cast<const std::uint8_t*>(keyText.data()), keyText.size(),
                value.data(), value.size(), &libError) == 1) {
            const std::string text(reinterpret_cast<const char*>(value.data()));
            if (!text.empty()) d.facts.push_back({label, text});
        }
        TakeError(libError);
    }
    return dev;
}

// A null handle needs no cleanup; errors from close and free are ignored.
CEwfImageDev::~CEwfImageDev() {
    if (handle == nullptr) return;
    libewf_handle_close(handle, nullptr);
    libewf_handle_free(&handle, nullptr);
}

// checksumErrorsSeen persists across calls, so each error libewf has counted goes into badRanges
// once. If the count cannot be read, nothing changes.
void CEwfImageDev::CollectChecksumErrors() {
    std::uint32_t count = 0;
    if (libewf_handle_get_number_of_checksum_errors(handle, &count, nullptr) != 1) return;
    for (; checksumErrorsSeen < count; ++checksumErrorsSeen) {
        std::uint64_t first = 0;
        std::uint64_t sectors = 0;
        if (libewf_handle_get_checksum_error(handle, checksumErrorsSeen, &first, &sectors,
                                             nullptr) == 1) {
            badRanges.emplace_back(first, sectors);
        }
    }
}

// Works in sectors: first is offset / kSectorSize, and end rounds the byte count up to whole
// sectors.
std::string CEwfImageDev::DamagedRangeIn(std::uint64_t offset, std::size_t bytes) const {
    const std::uint64_t first = offset / kSectorSize;
    const std::uint64_t end = first + (bytes + kSectorSize - 1) / kSectorSize;
    for (const auto& [start, count] : badRanges) {
        // Tests whether [start, start + count) meets [first, end) without adding start and count.
        // E.g. a range 100+64 and a read of 8 sectors at sector 150 meet, since 150 < 158 and 150
        // - 100 = 50 < 64, giving "sectors 100..163".
        const bool overlaps = count > 0 && start < end && (first < start || first - start < count);
        if (overlaps) {
            return "sectors " + std::to_string(start) + ".." + std::to_string(start + count - 1);
        }
    }
    return {};
}

// A read that succeeded still fails when it touches a damaged range, since libewf returns such
// data as read.
bool CEwfImageDev::ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                          std::string& error) {
    const bool read = storage::ReadInPieces(
        buffer, bytes, offset, error,
        [this](void* out, std::size_t want, std::uint64_t at, std::string& why) -> long long {
            libewf_error_t* libError = nullptr;
            const ssize_t got =
                libewf_handle_read_random(handle, out, want, static_cast<off64_t>(at), &libError);
            // Only a negative result carries a libewf error; a result of 0 becomes "the image ends
            // early" in ReadInPieces.
            if (got < 0) why = TakeError(libError);
            return got;
        });
    // Collected after every read, failed or not, so ranges found by this read count at once and
    // for every later read.
    CollectChecksumErrors();
    const std::string damaged = DamagedRangeIn(offset, bytes);
    if (read && damaged.empty()) return true;
    // The checksum message replaces any reason the piecewise read gave.
    if (!damaged.empty())
        error = "chunk checksum mismatch in " + damaged + " (damaged segment data)";
    return false;
}
