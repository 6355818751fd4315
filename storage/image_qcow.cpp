#include "storage/image_qcow.h"

#include <libqcow.h>

#include <array>

namespace {

constexpr std::size_t kMaxBacking = 16;

std::string TakeError(libqcow_error_t*& error) {
    if (error == nullptr) return {};
    std::array<char, 4096> text{};
    const bool printed = libqcow_error_backtrace_sprint(error, text.data(), text.size()) > 0;
    libqcow_error_free(&error);
    return printed ? storage::LibraryErrorText(text.data()) : "unknown libqcow error";
}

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

}  // namespace

std::unique_ptr<CQcowImageDev> CQcowImageDev::Open(const std::string& path, std::string& error) {
    std::unique_ptr<CQcowImageDev> dev(new CQcowImageDev());
    libqcow_error_t* libError = nullptr;
    std::string current = path;
    storage::ImageDescription& d = dev->description;
    while (true) {
        const std::string name = storage::BaseNameOf(current);
        if (dev->chain.size() > 0 && libqcow_check_file_signature(current.c_str(), &libError) != 1) {
            TakeError(libError);
            error = "the backing file " + name +
                    " is not a qcow image; only qcow backing files can be read";
            return nullptr;
        }
        libqcow_file_t* file = nullptr;
        if (libqcow_file_initialize(&file, &libError) != 1) {
            error = "libqcow: " + TakeError(libError);
            return nullptr;
        }
        dev->chain.push_back(file);
        if (libqcow_file_open(file, current.c_str(), LIBQCOW_OPEN_READ, &libError) != 1) {
            error = "cannot open " + name + " as qcow: " + TakeError(libError);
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
        if (dev->chain.size() == 1) {
            size64_t mediaSize = 0;
            std::uint32_t version = 0;
            if (libqcow_file_get_media_size(file, &mediaSize, &libError) != 1 ||
                libqcow_file_get_format_version(file, &version, &libError) != 1) {
                error = name + ": " + TakeError(libError);
                return nullptr;
            }
            d.format = version >= 2 ? "qcow2" : "qcow";  // version 3 is qcow2 with extensions
            d.facts.push_back({"Format version", std::to_string(version)});
            d.virtualBytes = mediaSize;
        }
        const std::string stored = BackingName(file);
        if (stored.empty()) break;
        const std::string backing = storage::FindBesideImage(current, stored);
        if (backing.empty()) {
            error = name + " has the backing file \"" + stored + "\", which was not found";
            return nullptr;
        }
        if (dev->chain.size() > kMaxBacking) {
            error = storage::BaseNameOf(path) + ": more than 16 backing files (a loop?)";
            return nullptr;
        }
        d.facts.push_back({"Backing file", backing});
        current = backing;
    }
    for (std::size_t i = dev->chain.size() - 1; i-- > 0;) {
        if (libqcow_file_set_parent_file(dev->chain[i], dev->chain[i + 1], &libError) != 1) {
            error = "cannot attach a backing file: " + TakeError(libError);
            return nullptr;
        }
    }
    d.segments = static_cast<std::uint32_t>(dev->chain.size());
    return dev;
}

CQcowImageDev::~CQcowImageDev() {
    for (std::intptr_t*& file : chain) {
        libqcow_file_close(file, nullptr);
        libqcow_file_free(&file, nullptr);
    }
}

bool CQcowImageDev::ReadAt(void* buffer, std::size_t bytes, std::uint64_t offset,
                           std::string& error) {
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
