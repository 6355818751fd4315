/*
 * Opens a VMDK image and every snapshot parent it names as a chain of libvmdk handles, and serves
 * reads through the first handle. Open checks the named file, opens a handle on it, and passes it
 * to OpenExtents, which hands the library a libbfio pool of checked extent files. Format, size and
 * file count come from the first handle only; then the parent name leads to the next file until no
 * parent is named. Only after the loop is each handle linked to the next one as its parent, and
 * the destructor releases the handles before the pools their reads went through.
 */
#include "storage/image_vmdk.h"

#include <libvmdk.h>

#include <array>

namespace {

constexpr std::size_t kMaxParents = 16;

// An empty string when there is no error; otherwise the backtrace is printed into a 4096-byte
// buffer and the error is freed, so each error is read once. A fixed text stands in when nothing
// was printed.
std::string TakeError(libvmdk_error_t*& error) {
    if (error == nullptr) return {};
    std::array<char, 4096> text{};
    const bool printed = libvmdk_error_backtrace_sprint(error, text.data(), text.size()) > 0;
    libvmdk_error_free(&error);
    return printed ? storage::LibraryErrorText(text.data()) : "unknown libvmdk error";
}

// An empty name means no parent and ends the chain in Open: a missing name, a size of 0 or over
// 4096, or a failed read all give one, and the library error is discarded.
std::string ParentName(libvmdk_handle_t* handle) {
    libvmdk_error_t* libError = nullptr;
    std::size_t size = 0;
    const int has = libvmdk_handle_get_utf8_parent_filename_size(handle, &size, &libError);
    if (has != 1 || size == 0 || size > 4096) {
        TakeError(libError);
        return {};
    }
    std::vector<std::uint8_t> name(size, 0);
    if (libvmdk_handle_get_utf8_parent_filename(handle, name.data(), name.size(), &libError) != 1) {
        TakeError(libError);
        return {};
    }
    // The string is built from the buffer up to its first NUL, so a terminator counted in the size
    // does not become part of the name.
    return std::string(reinterpret_cast<const char*>(name.data()));
}

// Gives the extent's stored file name and passes its type out through `type`; an empty name when
// the descriptor or its name cannot be read. Once fetched, the descriptor is freed on every path.
std::string ExtentName(libvmdk_handle_t* handle, int index, int& type) {
    libvmdk_extent_descriptor_t* extent = nullptr;
    if (libvmdk_handle_get_extent_descriptor(handle, index, &extent, nullptr) != 1) return {};
    std::string name;
    std::size_t size = 0;
    type = 0;
    libvmdk_extent_descriptor_get_type(extent, &type, nullptr);
    if (libvmdk_extent_descriptor_get_utf8_filename_size(extent, &size, nullptr) == 1 && size > 0 &&
        size <= 4096) {
        std::vector<std::uint8_t> text(size, 0);
        if (libvmdk_extent_descriptor_get_utf8_filename(extent, text.data(), text.size(), nullptr) ==
            1) {
            name.assign(reinterpret_cast<const char*>(text.data()));
        }
    }
    libvmdk_extent_descriptor_free(&extent, nullptr);
    return name;
}

// A file handle of the pool over an already checked file, opened through its descriptor.
libbfio_handle_t* PoolHandle(const storage::MemberFile& file) {
    libbfio_handle_t* handle = nullptr;
    const std::string name = file.LibraryPath();
    if (libbfio_file_initialize(&handle, nullptr) != 1) return nullptr;
    // The name's length passed here counts its terminating NUL. On any failure the half-made
    // handle is freed, so the caller owns the handle only when it gets one.
    if (libbfio_file_set_name(handle, name.c_str(), name.size() + 1, nullptr) != 1 ||
        libbfio_handle_open(handle, LIBBFIO_OPEN_READ, nullptr) != 1) {
        libbfio_handle_free(&handle, nullptr);
        return nullptr;
    }
    return handle;
}

} // namespace

bool CVmdkImageDev::OpenExtents(std::intptr_t* handle, const storage::MemberFile& current,
                                const std::string& root, std::string& error) {
    libvmdk_error_t* libError = nullptr;
    int extents = 0;
    int diskType = 0;
    // A handle with no extents is refused, since nothing could be read through it.
    if (libvmdk_handle_get_number_of_extents(handle, &extents, &libError) != 1 || extents <= 0) {
        error = current.name + ": no extents: " + TakeError(libError);
        return false;
    }
    libvmdk_handle_get_disk_type(handle, &diskType, nullptr);
    // Monolithic sparse and stream-optimised files are their own single extent, whatever name
    // their embedded descriptor gives it.
    const bool self = extents == 1 && (diskType == LIBVMDK_DISK_TYPE_MONOLITHIC_SPARSE ||
                                       diskType == LIBVMDK_DISK_TYPE_STREAM_OPTIMIZED);
    // One pool slot per extent, indexed like the descriptor's extents, with no limit on how many
    // stay open at once.
    libbfio_pool_t* pool = nullptr;
    if (libbfio_pool_initialize(&pool, extents, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES,
                                nullptr) != 1) {
        error = current.name + ": cannot set up its extent files";
        return false;
    }
    // The pool is recorded before its slots are filled, so the destructor frees it even when a
    // later extent fails.
    pools.push_back(pool);
    const std::string from = storage::DirectoryOf(current.path);
    for (int i = 0; i < extents; ++i) {
        int type = 0;
        const std::string stored = ExtentName(handle, i, type);
        // A zero extent leaves its pool slot empty.
        if (type == LIBVMDK_EXTENT_TYPE_ZERO) continue; // reads as zeros, has no file
        // For a self-contained file the one extent is `current` itself and no lookup is done.
        const storage::MemberFile* file = &current;
        if (!self) {
            // Extent names are checked here, before the library would join them to a folder:
            // only relative names inside the image's folder, never "..", "\\" or a link out.
            storage::MemberLookup found =
                storage::OpenMember(root, from, stored, storage::StoredName::kRelative);
            if (found.status != storage::MemberStatus::kOpened) {
                error = current.name + ": cannot open its extent files: " +
                        (found.status == storage::MemberStatus::kAbsent
                             ? "extent \"" + stored + "\" was not found beside it"
                             : found.reason);
                return false;
            }
            files.push_back(std::move(found.file));
            // The pointer stays valid because `files` is a deque.
            file = &files.back();
        }
        libbfio_handle_t* member = PoolHandle(*file);
        if (member == nullptr ||
            libbfio_pool_set_handle(pool, i, member, LIBBFIO_OPEN_READ, nullptr) != 1) {
            if (member != nullptr) libbfio_handle_free(&member, nullptr);
            error = current.name + ": cannot open its extent file " + file->name;
            return false;
        }
    }
    // Only now does the library open the extents, each from its pool slot.
    if (libvmdk_handle_open_extent_data_files_file_io_pool(handle, pool, &libError) != 1) {
        std::string why = TakeError(libError);
        // Each checked file is passed with the library's text to NameMembersIn to form the reason.
        for (const storage::MemberFile& f : files)
            why = storage::NameMembersIn(why, f);
        error = current.name + ": cannot open its extent files: " + why;
        return false;
    }
    return true;
}

std::unique_ptr<CVmdkImageDev> CVmdkImageDev::Open(const std::string& path, std::string& error) {
    std::unique_ptr<CVmdkImageDev> dev(new CVmdkImageDev());
    libvmdk_error_t* libError = nullptr;
    // Every parent and extent lookup is given this folder of the named image as its root.
    const std::string root = storage::DirectoryOf(path);
    storage::MemberLookup named = storage::OpenNamedImage(path);
    if (named.status != storage::MemberStatus::kOpened) {
        error = named.reason;
        return nullptr;
    }
    dev->files.push_back(std::move(named.file));
    storage::ImageDescription& d = dev->description;
    while (true) {
        const storage::MemberFile& current = dev->files.back(); // a deque: stays valid
        const std::string& name = current.name;
        libvmdk_handle_t* handle = nullptr;
        if (libvmdk_handle_initialize(&handle, &libError) != 1) {
            error = "libvmdk: " + TakeError(libError);
            return nullptr;
        }
        // The handle joins the chain before it is opened, so the destructor frees it on every
        // later failure.
        dev->chain.push_back(handle);
        // The library reads the checked file through its descriptor, and the extents through
        // a pool of files checked here: it never opens a name on its own.
        if (libvmdk_handle_open(handle, current.LibraryPath().c_str(), LIBVMDK_OPEN_READ,
                                &libError) != 1) {
            error = "cannot open " + name +
                    " as VMDK: " + storage::NameMembersIn(TakeError(libError), current);
            return nullptr;
        }
        if (!dev->OpenExtents(handle, current, root, error)) return nullptr;
        // Only the first handle, the image itself, fills in the description; parents only add
        // files.
        if (dev->chain.size() == 1) {
            size64_t mediaSize = 0;
            int extents = 0;
            if (libvmdk_handle_get_media_size(handle, &mediaSize, &libError) != 1 ||
                libvmdk_handle_get_number_of_extents(handle, &extents, &libError) != 1) {
                error = name + ": " + TakeError(libError);
                return nullptr;
            }
            int diskType = 0;
            libvmdk_handle_get_disk_type(handle, &diskType, nullptr);
            // Monolithic sparse and stream-optimised files carry their descriptor inside; the
            // other kinds have a descriptor file besides their extent files.
            const bool embedded = diskType == LIBVMDK_DISK_TYPE_MONOLITHIC_SPARSE ||
                                  diskType == LIBVMDK_DISK_TYPE_STREAM_OPTIMIZED;
            d.format = embedded ? "VMDK" : "VMDK descriptor";
            d.virtualBytes = mediaSize;
            // Each extent is one file, plus the descriptor file when it is separate: a descriptor
            // with 4 extents gives 5, and a monolithic sparse file gives 1.
            d.segments = static_cast<std::uint32_t>(extents > 0 ? extents : 1) + (embedded ? 0 : 1);
        }
        const std::string stored = ParentName(handle);
        if (stored.empty()) break;
        // The parent is looked up relative to the folder of the file that names it, with
        // kAbsoluteByBaseName.
        storage::MemberLookup parent = storage::OpenMember(
            root, storage::DirectoryOf(current.path), stored, storage::StoredName::kAbsoluteByBaseName);
        if (parent.status == storage::MemberStatus::kRefused) {
            error = name + " is a snapshot whose parent \"" + stored + "\" is refused: " + parent.reason;
            return nullptr;
        }
        if (parent.status == storage::MemberStatus::kAbsent) {
            error = name + " is a snapshot whose parent \"" + stored + "\" was not found beside it";
            return nullptr;
        }
        // Checked after the parent is found: with 17 handles in the chain, the 17th naming yet
        // another parent fails, so at most the image and 16 parents are opened.
        if (dev->chain.size() > kMaxParents) {
            error = storage::BaseNameOf(path) + ": more than 16 parents (a loop?)";
            return nullptr;
        }
        d.facts.push_back({"Parent", parent.file.path});
        dev->files.push_back(std::move(parent.file));
    }
    // Each parent adds one file to the count; a parent's own extent files are not counted.
    d.segments += static_cast<std::uint32_t>(dev->chain.size() - 1); // the parents' files
    // Links each handle to the next one, starting from the second-last; a chain of one handle runs
    // no step, and a chain of three links 1 to 2 and then 0 to 1.
    for (std::size_t i = dev->chain.size() - 1; i-- > 0;) {
        if (libvmdk_handle_set_parent_handle(dev->chain[i], dev->chain[i + 1], &libError) != 1) {
            error = "cannot attach the parent of a VMDK snapshot: " + TakeError(libError);
            return nullptr;
        }
    }
    return dev;
}

// Handles are closed and freed before the pools, since their extent data was read through them.
CVmdkImageDev::~CVmdkImageDev() {
    for (std::intptr_t*& handle : chain) {
        libvmdk_handle_close(handle, nullptr);
        libvmdk_handle_free(&handle, nullptr);
    }
    // The pools were made here, so the library leaves them (and their file handles) to us.
    for (std::intptr_t*& pool : pools) {
        libbfio_pool_close_all(pool, nullptr);
        libbfio_pool_free(&pool, nullptr);
    }
}

bool CVmdkImageDev::ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                           std::string& error) {
    // Reads through the first handle, which reads through its parents where it has no data; the
    // lambda returns the bytes read, or a negative count with the library's reason.
    return storage::ReadInPieces(
        buffer, bytes, offset, error,
        [this](void* out, std::size_t want, std::uint64_t at, std::string& why) -> long long {
            libvmdk_error_t* libError = nullptr;
            const ssize_t got = libvmdk_handle_read_buffer_at_offset(
                chain.front(), out, want, static_cast<off64_t>(at), &libError);
            if (got < 0) why = TakeError(libError);
            return got;
        });
}
