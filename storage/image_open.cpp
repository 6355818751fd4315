/*
 * Opens an image file as a storage device by sniffing its content. OpenImageFile opens the path
 * through OpenNamedImage, reads up to 1024 bytes at the start and the last sector, and passes both
 * to DetectImageFormat, which tests container signatures in a fixed order. The matching opener
 * then reopens the file by path, and anything unrecognised goes to the split-raw opener and then
 * to a plain volume device. DescribeImage and ImageLastError answer only for devices that are a
 * CImageDev underneath.
 */
#include "storage/image_open.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "storage/devices.h"
#include "storage/image_ewf.h"
#include "storage/image_member.h"
#include "storage/image_qcow.h"
#include "storage/image_split_raw.h"
#include "storage/image_vhdi.h"
#include "storage/image_vmdk.h"
#include "storage/platform_linux.h"
#include "storage/read_guard.h"

namespace storage {

namespace {

// Bytes at the start of the file read for sniffing; a shorter file is read whole.
constexpr std::size_t kHeadBytes = 1024;

// Compares byte by byte; a buffer shorter than the signature never matches.
bool StartsWith(support::Bytes bytes, std::string_view magic) {
    if (bytes.size() < magic.size()) return false;
    for (std::size_t i = 0; i < magic.size(); ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(magic[i])) return false;
    }
    return true;
}

// A VMDK descriptor is text (padded with zeros when it heads an extent file): everything
// before the first zero byte is printable and holds the descriptor's first line.
bool IsVmdkDescriptor(support::Bytes head) {
    // Scans to the first zero byte. Any control character other than newline, carriage return or
    // tab means binary data, while bytes of 0x80 and above are let through.
    std::size_t end = 0;
    while (end < head.size() && head[end] != 0) {
        const std::uint8_t c = head[end];
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
        ++end;
    }
    const std::string_view text(reinterpret_cast<const char*>(head.data()), end);
    return text.find("# Disk DescriptorFile") != std::string_view::npos;
}

} // namespace

ImageFormat DetectImageFormat(support::Bytes head, support::Bytes tail) {
    using namespace std::string_view_literals;
    // Head signatures are tested before the tail, so a file whose start matches a container is
    // never taken as a fixed VHD because of its last sector.
    if (StartsWith(head, "EVF\x09\x0d\x0a\xff\x00"sv) ||
        StartsWith(head, "EVF2\x0d\x0a\x81\x00"sv)) {
        return ImageFormat::kEwf;
    }
    if (StartsWith(head, "vhdxfile"sv)) return ImageFormat::kVhdx;
    if (StartsWith(head, "conectix"sv)) return ImageFormat::kVhd; // dynamic: footer copy first
    if (StartsWith(head, "QFI\xfb"sv)) return ImageFormat::kQcow;
    if (StartsWith(head, "KDMV"sv) || StartsWith(head, "COWD"sv) || IsVmdkDescriptor(head)) {
        return ImageFormat::kVmdk;
    }
    // Only a full last sector is tested; a file shorter than one sector has an empty tail and
    // falls through to raw.
    if (tail.size() == kSectorSize && StartsWith(tail, "conectix"sv)) return ImageFormat::kVhd;
    return ImageFormat::kRaw;
}

const char* ImageFormatName(ImageFormat format) {
    switch (format) {
    case ImageFormat::kRaw:
        return "raw";
    case ImageFormat::kEwf:
        return "EWF";
    case ImageFormat::kVhd:
        return "VHD";
    case ImageFormat::kVhdx:
        return "VHDX";
    case ImageFormat::kVmdk:
        return "VMDK";
    case ImageFormat::kQcow:
        return "qcow";
    }
    // Reached only for a value outside the enumerators.
    return "raw";
}

std::unique_ptr<IStorageDev> OpenImageFile(const std::string& path, std::string& error) {
    ImageFormat format = ImageFormat::kRaw;
    {
        // Never blocks: a FIFO, socket, device or folder is refused before it is read.
        const MemberLookup named = OpenNamedImage(path);
        if (named.status != MemberStatus::kOpened) {
            error = named.reason;
            return nullptr;
        }
        const platform::Fd& fd = named.file.fd;
        // A length that cannot be found counts as zero, which leaves both buffers empty; a file
        // shorter than 1024 bytes gets a head of its own length.
        const std::uint64_t length = platform::LengthBytes(fd.Get()).value_or(0);
        std::vector<std::uint8_t> head(length < kHeadBytes ? static_cast<std::size_t>(length)
                                                           : kHeadBytes);
        std::vector<std::uint8_t> tail(length >= kSectorSize ? kSectorSize : 0);
        // A sector that cannot be read (an image on a failing disk) reads as zeros here: a
        // container's header would have been readable, so such a file is taken as raw, and
        // only a file none of whose sniffed sectors read is refused.
        std::size_t readPieces = 0;
        int readError = 0;
        // Reads the whole buffer at once and, failing that, sector by sector, zeroing each sector
        // that fails and keeping the last errno. An empty buffer counts as read. For example, a
        // 1024-byte head whose bulk read fails, with sector 0 failing and sector 1 reading, ends
        // with its first 512 bytes zero and one piece counted.
        auto readOrZeros = [&](std::vector<std::uint8_t>& out, std::uint64_t at) {
            if (out.empty() || platform::ReadAt(fd.Get(), out.data(), out.size(), at)) {
                ++readPieces;
                return;
            }
            for (std::size_t done = 0; done < out.size(); done += kSectorSize) {
                const std::size_t n = std::min<std::size_t>(kSectorSize, out.size() - done);
                if (platform::ReadAt(fd.Get(), out.data() + done, n, at + done)) {
                    ++readPieces;
                } else {
                    readError = errno;
                    std::memset(out.data() + done, 0, n);
                }
            }
        };
        readOrZeros(head, 0);
        // With an empty tail nothing is read, so the offset is not used.
        readOrZeros(tail, length - tail.size());
        if (readPieces == 0) {
            error = path + ": cannot read: " + std::strerror(readError);
            return nullptr;
        }
        format = DetectImageFormat(head, tail);
    }
    // The named file's descriptor is closed at the end of the block above; each opener below
    // reopens the path itself.
    std::unique_ptr<IStorageDev> device;
    switch (format) {
    case ImageFormat::kEwf:
        device = CEwfImageDev::Open(path, error);
        break;
    case ImageFormat::kVhd:
    case ImageFormat::kVhdx:
        device = CVhdiImageDev::Open(path, error);
        break;
    case ImageFormat::kVmdk:
        device = CVmdkImageDev::Open(path, error);
        break;
    case ImageFormat::kQcow:
        device = CQcowImageDev::Open(path, error);
        break;
    case ImageFormat::kRaw:
        device = CSplitRawImageDev::Open(path, error);
        // A null result with no error means the file is not a split set, so it is read as a single
        // raw volume; a set that fails with a reason is reported instead.
        if (!device && error.empty()) device = std::make_unique<CVolumeDevice>(path);
        break;
    }
    if (!device) {
        // Failures of containers name the format, so the user sees which container could not be
        // read.
        error = format == ImageFormat::kRaw
                    ? path + ": " + error
                    : path + ": " + ImageFormatName(format) + " image: " + error;
        return nullptr;
    }
    return device;
}

std::optional<ImageDescription> DescribeImage(IStorageDev* device) {
    // The cast is applied to what Unguarded returns for the device; anything that is not a
    // CImageDev, such as a raw volume, gives none.
    if (const auto* image = dynamic_cast<const CImageDev*>(Unguarded(device))) return image->Describe();
    return std::nullopt;
}

std::string ImageLastError(IStorageDev* device) {
    // Same test as DescribeImage; any other device gives an empty string.
    if (auto* image = dynamic_cast<CImageDev*>(Unguarded(device))) return image->LastError();
    return {};
}

} // namespace storage
