/*
 * Opens a qcow image and its chain of backing files through libqcow and serves virtual bytes from
 * the top of the chain. Open walks from the named file through each stored backing name: it checks
 * each file with OpenMember, records the virtual ranges whose clusters the file's tables place
 * past its end, and opens the file in libqcow by its descriptor path. Afterwards it links each
 * handle to its backing file and merges the recorded ranges. ReadAt refuses any read that touches
 * a merged range and otherwise reads through the first handle. files and chain run in step:
 * files[i] holds the checked descriptor that chain[i] reads.
 */
#include "storage/image_qcow.h"

#include <libqcow.h>

#include <algorithm>
#include <array>

#include "storage/image_qcow_map.h"
#include "storage/platform_linux.h"

namespace {

// The most backing files followed below the named image; one more is taken as a loop.
constexpr std::size_t kMaxBacking = 16;

// Formats the library's error backtrace into a fixed 4096-byte buffer and frees the error. No
// error gives an empty string, and an empty backtrace gives a generic message.
std::string TakeError(libqcow_error_t*& error) {
    if (error == nullptr) return {};
    std::array<char, 4096> text{};
    const bool printed = libqcow_error_backtrace_sprint(error, text.data(), text.size()) > 0;
    libqcow_error_free(&error);
    return printed ? storage::LibraryErrorText(text.data()) : "unknown libqcow error";
}

// Returns empty when there is no backing file and also when the name cannot be read or its
// reported size is zero or above 4096, so Open treats all of these as the end of the chain. The
// string stops at the first zero byte of the buffer.
std::string BackingName(libqcow_file_t* file) {
    libqcow_error_t* libError = nullptr;
    std::size_t size = 0;
    const int has = libqcow_file_get_utf8_backing_filename_size(file, &size, &libError);
    if (has != 1 || size == 0 || size > 4096) {
        TakeError(libError);
        return {};
    }
    std::vector<std::uint8_t> name(size, 0);
    if (libqcow_file_get_utf8_backing_filename(file, name.data(), name.size(), &libError) != 1) {
        TakeError(libError);
        return {};
    }
    return std::string(reinterpret_cast<const char*>(name.data()));
}

} // namespace

std::unique_ptr<CQcowImageDev> CQcowImageDev::Open(const std::string& path, std::string& error) {
    std::unique_ptr<CQcowImageDev> dev(new CQcowImageDev());
    libqcow_error_t* libError = nullptr;
    const std::string root = storage::DirectoryOf(path);
    storage::MemberLookup named = storage::OpenNamedImage(path);
    if (named.status != storage::MemberStatus::kOpened) {
        error = named.reason;
        return nullptr;
    }
    // files[0] is the named image; each backing file is appended after it, in step with chain.
    dev->files.push_back(std::move(named.file));
    std::string from = root;
    storage::ImageDescription& d = dev->description;
    while (true) {
        const storage::MemberFile& current = dev->files.back();
        const std::string& name = current.name;
        // The library opens the checked file through its descriptor, never the stored name.
        const std::string libraryPath = current.LibraryPath();
        // The named file was already chosen by its signature; a backing file must be qcow too,
        // since only libqcow handles are linked as parents.
        if (dev->chain.size() > 0 &&
            libqcow_check_file_signature(libraryPath.c_str(), &libError) != 1) {
            TakeError(libError);
            error = "the backing file " + name +
                    " is not a qcow image; only qcow backing files can be read";
            return nullptr;
        }
        // Cut-off clusters are recorded from the raw file before the library reads it; a header
        // this check cannot read passes, so the library's own error is shown.
        if (!dev->CheckClustersInside(current, error)) return nullptr;
        libqcow_file_t* file = nullptr;
        if (libqcow_file_initialize(&file, &libError) != 1) {
            error = "libqcow: " + TakeError(libError);
            return nullptr;
        }
        // The handle enters chain before it is opened, so the destructor closes and frees it on
        // every later return.
        dev->chain.push_back(file);
        if (libqcow_file_open(file, libraryPath.c_str(), LIBQCOW_OPEN_READ, &libError) != 1) {
            // Library messages name the /proc descriptor path; NameMembersIn puts the member's
            // name back.
            error = "cannot open " + name + " as qcow: " + storage::NameMembersIn(TakeError(libError), current);
            return nullptr;
        }
        std::uint32_t encryption = 0;
        if (libqcow_file_get_encryption_method(file, &encryption, &libError) != 1) {
            error = name + ": " + TakeError(libError);
            return nullptr;
        }
        if (encryption != LIBQCOW_ENCRYPTION_METHOD_NONE) {
            error = name + " is encrypted; encrypted qcow images are not supported";
            return nullptr;
        }
        // Size and version come only from the named image at the top of the chain; version 2 and
        // above is described as qcow2.
        if (dev->chain.size() == 1) {
            size64_t mediaSize = 0;
            std::uint32_t version = 0;
            if (libqcow_file_get_media_size(file, &mediaSize, &libError) != 1 ||
                libqcow_file_get_format_version(file, &version, &libError) != 1) {
                error = name + ": " + TakeError(libError);
                return nullptr;
            }
            d.format = version >= 2 ? "qcow2" : "qcow"; // version 3 is qcow2 with extensions
            d.facts.push_back({"Format version", std::to_string(version)});
            d.virtualBytes = mediaSize;
        }
        const std::string stored = BackingName(file);
        // An empty name ends the walk, leaving the current file as the deepest backing file.
        if (stored.empty()) break;
        storage::MemberLookup backing =
            storage::OpenMember(root, from, stored, storage::StoredName::kAbsoluteByBaseName);
        if (backing.status == storage::MemberStatus::kRefused) {
            error = name + " has the backing file \"" + stored + "\", which is refused: " + backing.reason;
            return nullptr;
        }
        if (backing.status == storage::MemberStatus::kAbsent) {
            error = name + " has the backing file \"" + stored + "\", which was not found";
            return nullptr;
        }
        // chain.size() counts the files opened so far, so the chain stops at 17 files: the named
        // image and 16 backing files. A further backing name is refused.
        if (dev->chain.size() > kMaxBacking) {
            error = storage::BaseNameOf(path) + ": more than 16 backing files (a loop?)";
            return nullptr;
        }
        d.facts.push_back({"Backing file", backing.file.path});
        // The next backing name is resolved from this file's own folder.
        from = storage::DirectoryOf(backing.file.path);
        dev->files.push_back(std::move(backing.file));
    }
    // Walks from the second-deepest handle up to the top, making each one the child of the next:
    // with three files, chain[1] gets chain[2], then chain[0] gets chain[1]. A one-file chain runs
    // no iteration.
    for (std::size_t i = dev->chain.size() - 1; i-- > 0;) {
        if (libqcow_file_set_parent_file(dev->chain[i], dev->chain[i + 1], &libError) != 1) {
            error = "cannot attach a backing file: " + TakeError(libError);
            return nullptr;
        }
    }
    d.segments = static_cast<std::uint32_t>(dev->chain.size());
    // Merge the cut-off ranges of every file of the chain into disjoint sorted ranges.
    auto& cut = dev->cutOff;
    // Ranges are sorted by start and folded whenever the next starts at or before the current end,
    // so touching ranges join too: [0,100), [50,200) and [200,300) become [0,300). ReadAt's binary
    // search relies on this order.
    std::sort(cut.begin(), cut.end(),
              [](const CutOff& a, const CutOff& b) { return a.first < b.first; });
    std::vector<CutOff> merged;
    for (CutOff& c : cut) {
        if (!merged.empty() && c.first <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, c.end);
        } else {
            merged.push_back(std::move(c));
        }
    }
    cut = std::move(merged);
    return dev;
}

bool CQcowImageDev::CheckClustersInside(const storage::MemberFile& member, std::string& error) {
    const int fd = member.fd.Get();
    // An unknown length counts as zero and, like a short or unreadable header, skips the checks.
    const std::uint64_t fileBytes = storage::platform::LengthBytes(fd).value_or(0);
    std::array<std::uint8_t, storage::qcow::kHeaderBytes> header{};
    if (fileBytes < header.size() || !storage::platform::ReadAt(fd, header.data(), header.size(), 0)) {
        return true; // the library says what is wrong with it
    }
    if (!storage::qcow::TablesAddressVirtualSize(header)) {
        error = member.name + ": the virtual size is larger than its cluster tables can address";
        return false;
    }
    // The read callback gets the descriptor back through its context pointer, cast to an int.
    auto read = [](void* context, std::uint64_t offset, void* buffer, std::size_t length) {
        return storage::platform::ReadAt(*static_cast<const int*>(context), buffer, length, offset);
    };
    int raw = fd;
    const auto ranges = storage::qcow::CutOffClusters(header, fileBytes, read, &raw);
    if (!ranges) {
        // Version 1: its clusters are not checked, so a file that ends inside one is refused.
        const std::uint8_t bits = header[32]; // version 1: cluster bits in one byte at 32
        // Cluster bits outside 9..21 skip the check. For example, bits 16 gives 65536-byte
        // clusters, so a file of 3 × 65536 + 100 bytes is refused.
        if (bits >= 9 && bits <= 21 && fileBytes % (std::uint64_t{1} << bits) != 0) {
            error = member.name + " ends inside a cluster (cut short?)";
            return false;
        }
        return true;
    }
    for (const storage::qcow::ByteRange& r : *ranges) {
        // Each range is in virtual bytes and keeps the member's name for ReadAt's message; ranges
        // from different files are merged later in Open.
        cutOff.push_back({r.first, r.end, member.name});
    }
    return true;
}

CQcowImageDev::~CQcowImageDev() {
    // Closes and frees every handle in chain, including one whose open failed; their errors are
    // not collected.
    for (std::intptr_t*& file : chain) {
        libqcow_file_close(file, nullptr);
        libqcow_file_free(&file, nullptr);
    }
}

bool CQcowImageDev::ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                           std::string& error) {
    // The first cut-off range that ends after offset; refused when it starts before the end.
    const auto hit = std::upper_bound(cutOff.begin(), cutOff.end(), offset,
                                      [](std::uint64_t at, const CutOff& c) { return at < c.end; });
    // Refused when the range has started by offset or starts before offset + bytes. With a range
    // at [4096,8192), a read of 4096 bytes at 0 passes, but one of 4097 bytes is refused.
    if (hit != cutOff.end() && (hit->first <= offset || hit->first - offset < bytes)) {
        error = "the clusters at virtual bytes " + std::to_string(hit->first) + ".." +
                std::to_string(hit->end - 1) + " lie past the end of " + hit->file +
                " (the file is cut short)";
        return false;
    }
    // Reads through chain.front(), the handle the backing files were attached beneath; a negative
    // byte count comes back with the library's message in why.
    return storage::ReadInPieces(
        buffer, bytes, offset, error,
        [this](void* out, std::size_t want, std::uint64_t at, std::string& why) -> long long {
            libqcow_error_t* libError = nullptr;
            const ssize_t got = libqcow_file_read_buffer_at_offset(
                chain.front(), out, want, static_cast<off64_t>(at), &libError);
            if (got < 0) why = TakeError(libError);
            return got;
        });
}
