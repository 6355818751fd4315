// Builds bytes of an on-disk structure at named offsets for edge cases no tool produces.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace testkit {

// Each setter writes at an absolute byte offset and grows the buffer with zero bytes when the
// field ends past it. Fields may therefore be set in any order, and the result can outgrow the
// starting size. Every setter returns *this so calls can be chained.
class SectorBuilder {
public:
    explicit SectorBuilder(std::size_t size = 512) : bytes(size, 0) {}

    // Byte i gets bits 8i to 8i+7, so Le(0, 0x1234, 2) writes 34 12.
    SectorBuilder& Le(std::size_t off, std::uint64_t value, std::size_t width) {
        Grow(off + width);
        for (std::size_t i = 0; i < width; ++i) bytes[off + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return *this;
    }
    // Most significant byte first: Be(0, 0x1234, 2) writes 12 34.
    SectorBuilder& Be(std::size_t off, std::uint64_t value, std::size_t width) {
        Grow(off + width);
        for (std::size_t i = 0; i < width; ++i) {
            bytes[off + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
        }
        return *this;
    }
    SectorBuilder& Text(std::size_t off, std::string_view text) {
        Grow(off + text.size());
        // Each char is stored as one byte and no terminator is written.
        for (std::size_t i = 0; i < text.size(); ++i) bytes[off + i] = static_cast<std::uint8_t>(text[i]);
        return *this;
    }
    // Growth happens inside Le. Each code unit takes two little-endian bytes with no terminator:
    // u"A" at offset 4 writes 41 00 at bytes 4 and 5.
    SectorBuilder& Utf16(std::size_t off, std::u16string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) Le(off + 2 * i, text[i], 2);
        return *this;
    }
    SectorBuilder& Raw(std::size_t off, std::initializer_list<std::uint8_t> values) {
        Grow(off + values.size());
        std::size_t i = off;
        for (std::uint8_t v : values) bytes[i++] = v;
        return *this;
    }

    // The span points into the vector, so any later write that grows it leaves the span dangling.
    [[nodiscard]] std::span<const std::uint8_t> Bytes() const { return bytes; }
    std::vector<std::uint8_t>& Vector() { return bytes; }

private:
    void Grow(std::size_t size) {
        if (bytes.size() < size) bytes.resize(size, 0);
    }
    std::vector<std::uint8_t> bytes;
};

}  // namespace testkit
