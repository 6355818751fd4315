#include "storage/image_vmdk.h"

#include <libvmdk.h>

#include <array>

namespace {

constexpr std::size_t kMaxParents = 16;

std::string TakeError(libvmdk_error_t*& error) {
    if (error == nullptr) return {};
    std::array<char, 4096> text{};
    const bool printed = libvmdk_error_backtrace_sprint(error, text.data(), text.size()) > 0;
    libvmdk_error_free(&error);
    return printed ? storage::LibraryErrorText(text.data()) : "unknown libvmdk error";
}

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
    return std::string(reinterpret_cast<const char*>(name.data()));
}

} // namespace

std::unique_ptr<CVmdkImageDev> CVmdkImageDev::Open(const std::string& path, std::string& error) {
    std::unique_ptr<CVmdkImageDev> dev(new CVmdkImageDev());
    libvmdk_error_t* libError = nullptr;
    std::string current = path;
    storage::ImageDescription& d = dev->description;
    while (true) {
        libvmdk_handle_t* handle = nullptr;
        if (libvmdk_handle_initialize(&handle, &libError) != 1) {
            error = "libvmdk: " + TakeError(libError);
            return nullptr;
        }
        dev->chain.push_back(handle);
        const std::string name = storage::BaseNameOf(current);
        const std::string dir = storage::DirectoryOf(current);
        if (libvmdk_handle_open(handle, current.c_str(), LIBVMDK_OPEN_READ, &libError) != 1) {
            error = "cannot open " + name + " as VMDK: " + TakeError(libError);
            return nullptr;
        }
        if (libvmdk_handle_set_extent_data_files_path(handle, dir.c_str(), dir.size(), &libError) !=
                1 ||
            libvmdk_handle_open_extent_data_files(handle, &libError) != 1) {
            error = name + ": cannot open its extent files: " + TakeError(libError);
            return nullptr;
        }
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
            d.segments = static_cast<std::uint32_t>(extents > 0 ? extents : 1) + (embedded ? 0 : 1);
        }
        const std::string stored = ParentName(handle);
        if (stored.empty()) break;
        const std::string parent = storage::FindBesideImage(current, stored);
        if (parent.empty()) {
            error = name + " is a snapshot whose parent \"" + stored + "\" was not found beside it";
            return nullptr;
        }
        if (dev->chain.size() > kMaxParents) {
            error = storage::BaseNameOf(path) + ": more than 16 parents (a loop?)";
            return nullptr;
        }
        d.facts.push_back({"Parent", parent});
        current = parent;
    }
    d.segments += static_cast<std::uint32_t>(dev->chain.size() - 1); // the parents' files
    for (std::size_t i = dev->chain.size() - 1; i-- > 0;) {
        if (libvmdk_handle_set_parent_handle(dev->chain[i], dev->chain[i + 1], &libError) != 1) {
            error = "cannot attach the parent of a VMDK snapshot: " + TakeError(libError);
            return nullptr;
        }
    }
    return dev;
}

CVmdkImageDev::~CVmdkImageDev() {
    for (std::intptr_t*& handle : chain) {
        libvmdk_handle_close(handle, nullptr);
        libvmdk_handle_free(&handle, nullptr);
    }
}

bool CVmdkImageDev::ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                           std::string& error) {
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
