// The byte streams a found file's data passes through on its way out: a sink that takes
// bytes (a file, a memory buffer, a stream format around them) and the clusters of a volume
// as a file's extents address them. Engines that encode data their own way (NTFS compression,
// the raw backup stream of encrypted files) read and write through these, so the writer that
// drives them knows no file system.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "support/byte_reader.h"

// Byte output: a file, a memory buffer, or a stream wrapper.
class IByteSink {
public:
    // True only when every byte was taken.
    [[nodiscard]] virtual bool Write(support::Bytes bytes) = 0;
    virtual ~IByteSink() = default;

    IByteSink() = default;
    IByteSink(const IByteSink&) = delete;
    IByteSink& operator=(const IByteSink&) = delete;
};

// A sink that frames what it is given: a header before the data, a trailer after it.
class IFramedSink : public IByteSink {
public:
    // The header, with the stream's own metadata.
    [[nodiscard]] virtual bool Begin(support::Bytes metadata) = 0;
    // Whatever the frame still holds back, and its end.
    [[nodiscard]] virtual bool Finish() = 0;
};

// The clusters of a volume, read for a file being written, with its progress.
class IClusterSource {
public:
    virtual ~IClusterSource() = default;
    [[nodiscard]] virtual std::uint32_t SectorsPerCluster() const = 0;
    // count 512-byte sectors from sectorOffset into cluster `cluster` into out; zeros where
    // they cannot be read or the cluster is a hole (negative).
    virtual void Read(std::int64_t cluster, std::uint64_t sectorOffset, std::uint64_t count,
                      std::span<std::uint8_t> out) = 0;
    // bytes more were written; false once the user has cancelled.
    [[nodiscard]] virtual bool Written(std::uint64_t bytes) = 0;
    // False once the user has cancelled.
    [[nodiscard]] virtual bool KeepGoing() = 0;
};

// Writes count zero bytes.
inline bool WriteZeros(IByteSink& out, std::uint64_t count) {
    static const std::array<std::uint8_t, 65536> zeros{};
    while (count > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
        if (!out.Write(support::Bytes(zeros.data(), n))) return false;
        count -= n;
    }
    return true;
}
