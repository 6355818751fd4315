// Bounds-checked readers of little- and big-endian integers over a byte span.
//
// Every read past the end of the span makes the reader's Ok() false and yields 0,
// so a parser can read all the fields of a structure and check once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace support {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// True when [off, off + len) lies inside a buffer of `size` bytes; written so that
// no sum can overflow.
[[nodiscard]] constexpr bool InBounds(std::size_t size, std::size_t off, std::size_t len) {
    return off <= size && len <= size - off;
}

template <bool BigEndian>
class ByteReader {
public:
    explicit ByteReader(Bytes bytes) : bytes(bytes) {}

    [[nodiscard]] bool Ok() const { return ok; }
    [[nodiscard]] std::size_t Size() const { return bytes.size(); }
    [[nodiscard]] Bytes Span() const { return bytes; }

    std::uint8_t U8(std::size_t off) { return static_cast<std::uint8_t>(Get(off, 1)); }
    std::uint16_t U16(std::size_t off) { return static_cast<std::uint16_t>(Get(off, 2)); }
    std::uint32_t U24(std::size_t off) { return static_cast<std::uint32_t>(Get(off, 3)); }
    std::uint32_t U32(std::size_t off) { return static_cast<std::uint32_t>(Get(off, 4)); }
    std::uint64_t U64(std::size_t off) { return Get(off, 8); }
    std::int8_t S8(std::size_t off) { return static_cast<std::int8_t>(U8(off)); }
    std::int16_t S16(std::size_t off) { return static_cast<std::int16_t>(U16(off)); }
    std::int32_t S32(std::size_t off) { return static_cast<std::int32_t>(U32(off)); }
    std::int64_t S64(std::size_t off) { return static_cast<std::int64_t>(U64(off)); }

    // An unsigned integer of 1..8 bytes.
    std::uint64_t UN(std::size_t off, std::size_t width) {
        if (width == 0 || width > 8) {
            ok = false;
            return 0;
        }
        return Get(off, width);
    }

    // A sub-span; empty (and Ok() false) when it does not fit.
    Bytes Sub(std::size_t off, std::size_t len) {
        if (!InBounds(bytes.size(), off, len)) {
            ok = false;
            return {};
        }
        return bytes.subspan(off, len);
    }

    // True when `len` bytes at `off` equal `text` (no terminator compared).
    bool Equals(std::size_t off, const char* text, std::size_t len) {
        if (!InBounds(bytes.size(), off, len)) {
            ok = false;
            return false;
        }
        for (std::size_t i = 0; i < len; ++i) {
            if (bytes[off + i] != static_cast<std::uint8_t>(text[i])) return false;
        }
        return true;
    }

private:
    std::uint64_t Get(std::size_t off, std::size_t len) {
        if (!InBounds(bytes.size(), off, len)) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        if constexpr (BigEndian) {
            for (std::size_t i = 0; i < len; ++i) v = (v << 8) | bytes[off + i];
        } else {
            for (std::size_t i = len; i-- > 0;) v = (v << 8) | bytes[off + i];
        }
        return v;
    }

    Bytes bytes;
    bool ok = true;
};

using LeReader = ByteReader<false>;
using BeReader = ByteReader<true>;

// Stores `value` as `width` little-endian bytes at `off`; false when it does not fit.
inline bool PutLe(MutableBytes bytes, std::size_t off, std::uint64_t value, std::size_t width) {
    if (width > 8 || !InBounds(bytes.size(), off, width)) return false;
    for (std::size_t i = 0; i < width; ++i) {
        bytes[off + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return true;
}

// Sign-extends the low `width` bytes of `value` (width 1..8).
[[nodiscard]] constexpr std::int64_t SignExtend(std::uint64_t value, std::size_t width) {
    if (width == 0) return 0;
    if (width >= 8) return static_cast<std::int64_t>(value);
    const unsigned bits = static_cast<unsigned>(width * 8);
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    value &= (std::uint64_t{1} << bits) - 1;
    return static_cast<std::int64_t>((value ^ sign) - sign);
}

}  // namespace support
