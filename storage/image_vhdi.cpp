/*
 * Opens a VHD or VHDX image through libvhdi and follows differencing disks to parents found beside
 * them. Open opens the named file, then looks up the stored parent name of each differencing file.
 * It keeps one library handle per file in chain, child before parent, with the checked files in
 * files, and at the end attaches each parent to its child. Reads go through the library on the
 * first handle, except for a lone dynamic VHD whose DynamicMap could be built, which is read
 * straight from its descriptor. The destructor closes the handles in chain order.
 */
#include "storage/image_vhdi.h"

#include <libvhdi.h>

#include <array>

#include "storage/image_member.h"
#include "storage/platform_linux.h"

namespace {

constexpr std::size_t kMaxParents = 16; // a chain longer than this is taken as a loop

std::string TakeError(libvhdi_error_t*& error) {
    // A null error gives empty text. Otherwise the error is freed here, so each error is taken
    // once.
    if (error == nullptr) return {};
    std::array<char, 4096> text{};
    const bool printed = libvhdi_error_backtrace_sprint(error, text.data(), text.size()) > 0;
    libvhdi_error_free(&error);
    return printed ? storage::LibraryErrorText(text.data()) : "unknown libvhdi error";
}

std::string ParentName(libvhdi_file_t* file) {
    libvhdi_error_t* libError = nullptr;
    std::size_t size = 0;
    // A missing, empty or over-long parent name gives an empty result; the library error is freed
    // either way.
    if (libvhdi_file_get_utf8_parent_filename_size(file, &size, &libError) != 1 || size == 0 ||
        size > 4096) {
        TakeError(libError);
        return {};
    }
    std::vector<std::uint8_t> name(size, 0);
    if (libvhdi_file_get_utf8_parent_filename(file, name.data(), name.size(), &libError) != 1) {
        TakeError(libError);
        return {};
    }
    return std::string(reinterpret_cast<const char*>(name.data()));
}

const char* DiskTypeName(std::uint32_t type) {
    switch (type) {
    case LIBVHDI_DISK_TYPE_FIXED:
        return "fixed";
    case LIBVHDI_DISK_TYPE_DYNAMIC:
        return "dynamic";
    case LIBVHDI_DISK_TYPE_DIFFERENTIAL:
        return "differencing";
    default:
        return "unknown type";
    }
}

// context points at an int file descriptor; both callers pass the address of a local copy.
bool ReadFile(void* context, std::uint64_t offset, void* buffer, std::size_t length) {
    return storage::platform::ReadAt(*static_cast<const int*>(context), buffer, length, offset);
}

} // namespace

std::unique_ptr<CVhdiImageDev> CVhdiImageDev::Open(const std::string& path, std::string& error) {
    // Every early return below destroys dev, and with it each handle already pushed to chain.
    std::unique_ptr<CVhdiImageDev> dev(new CVhdiImageDev());
    libvhdi_error_t* libError = nullptr;
    const std::string root = storage::DirectoryOf(path);
    storage::MemberLookup named = storage::OpenNamedImage(path);
    if (named.status != storage::MemberStatus::kOpened) {
        error = named.reason;
        return nullptr;
    }
    dev->files.push_back(std::move(named.file));
    std::string from = root;
    storage::ImageDescription& d = dev->description;
    bool plainDynamicVhd = false;
    while (true) {
        const storage::MemberFile& current = dev->files.back();
        libvhdi_file_t* file = nullptr;
        if (libvhdi_file_initialize(&file, &libError) != 1) {
            error = "libvhdi: " + TakeError(libError);
            return nullptr;
        }
        // Pushed before the open so that the destructor also releases a handle whose open fails.
        dev->chain.push_back(file);
        // The library opens the checked file through its descriptor, never the stored name.
        if (libvhdi_file_open(file, current.LibraryPath().c_str(), LIBVHDI_OPEN_READ, &libError) != 1) {
            error = "cannot open " + current.name + " as VHD/VHDX: " +
                    storage::NameMembersIn(TakeError(libError), current);
            return nullptr;
        }
        int fileType = 0;
        std::uint32_t diskType = 0;
        if (libvhdi_file_get_file_type(file, &fileType, &libError) != 1 ||
            libvhdi_file_get_disk_type(file, &diskType, &libError) != 1) {
            error = current.name + ": " + TakeError(libError);
            return nullptr;
        }
        const std::string kind = fileType == LIBVHDI_FILE_TYPE_VHDX ? "VHDX" : "VHD";
        // Format, size and the fast-path choice come from the image itself, never from its
        // parents.
        if (dev->chain.size() == 1) {
            size64_t mediaSize = 0;
            if (libvhdi_file_get_media_size(file, &mediaSize, &libError) != 1) {
                error = current.name + ": no media size: " + TakeError(libError);
                return nullptr;
            }
            d.format = kind + " " + DiskTypeName(diskType);
            d.virtualBytes = mediaSize;
            // Only a dynamic VHD, not a VHDX, can use DynamicMap.
            plainDynamicVhd = fileType != LIBVHDI_FILE_TYPE_VHDX && diskType == LIBVHDI_DISK_TYPE_DYNAMIC;
        }
        if (diskType != LIBVHDI_DISK_TYPE_DIFFERENTIAL) break;
        const std::string stored = ParentName(file);
        storage::MemberLookup parent =
            storage::OpenMember(root, from, stored, storage::StoredName::kAbsoluteByBaseName);
        if (parent.status == storage::MemberStatus::kRefused) {
            error = current.name + " is a differencing " + kind + " whose parent \"" + stored +
                    "\" is refused: " + parent.reason;
            return nullptr;
        }
        if (parent.status == storage::MemberStatus::kAbsent) {
            error = current.name + " is a differencing " + kind + " whose parent \"" + stored +
                    "\" was not found beside it";
            return nullptr;
        }
        // chain holds only the files opened so far, so the image plus 16 parents is accepted and a
        // 17th parent is refused.
        if (dev->chain.size() > kMaxParents) {
            error = storage::BaseNameOf(path) + ": more than 16 parents (a loop?)";
            return nullptr;
        }
        d.facts.push_back({"Parent", parent.file.path});
        from = storage::DirectoryOf(parent.file.path);
        dev->files.push_back(std::move(parent.file));
    }
    // Each child reads what it does not hold from the next file of the chain.
    for (std::size_t i = dev->chain.size() - 1; i-- > 0;) {
        // Attaches from the deepest pair upward, so each parent already has its own parent when it
        // is given to its child. A chain of one file skips the loop.
        if (libvhdi_file_set_parent_file(dev->chain[i], dev->chain[i + 1], &libError) != 1) {
            error = "cannot attach the parent of a differencing image: " + TakeError(libError);
            return nullptr;
        }
    }
    d.segments = static_cast<std::uint32_t>(dev->chain.size());
    if (plainDynamicVhd && dev->chain.size() == 1) {
        int fd = dev->files.front().fd.Get();
        // A length that cannot be read becomes 0, which DynamicMap::Read refuses, leaving reads to
        // the library.
        const std::uint64_t fileBytes = storage::platform::LengthBytes(fd).value_or(0);
        dev->dynamicMap = storage::vhd::DynamicMap::Read(fileBytes, d.virtualBytes, ReadFile, &fd);
    }
    return dev;
}

CVhdiImageDev::~CVhdiImageDev() {
    for (std::intptr_t*& file : chain) { // children first: they refer to their parents
        libvhdi_file_close(file, nullptr);
        libvhdi_file_free(&file, nullptr);
    }
}

bool CVhdiImageDev::ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                           std::string& error) {
    // The map reads the first file's descriptor directly; a local copy of it serves as the
    // reader's context.
    if (dynamicMap) {
        int fd = files.front().fd.Get();
        return dynamicMap->ReadAt(buffer, bytes, offset, ReadFile, &fd, error);
    }
    return storage::ReadInPieces(
        buffer, bytes, offset, error,
        [this](void* out, std::size_t want, std::uint64_t at, std::string& why) -> long long {
            libvhdi_error_t* libError = nullptr;
            // Only the first handle is read; attached parents are reached through it. A negative
            // count sets why from the library error.
            const ssize_t got = libvhdi_file_read_buffer_at_offset(
                chain.front(), out, want, static_cast<off64_t>(at), &libError);
            if (got < 0) why = TakeError(libError);
            return got;
        });
}
