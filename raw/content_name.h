// A readable name for a carved file from its own metadata: the shooting date and camera of a
// photo (EXIF in JPEG and TIFF-based raw files), the artist and title of a song (ID3), the
// title of a PDF. Read from the file's first and last bytes through checked readers; the name
// is cleaned so that it can never be a path (no separators, no control characters, no dots
// alone) and it carries no extension.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace raw {

// How many of a file's first and last bytes the name is looked for in.
inline constexpr std::size_t kContentNameHeadBytes = 128 * 1024;
inline constexpr std::size_t kContentNameTailBytes = 64 * 1024;

// The name the content holds, or empty. tail holds the file's last bytes (it may overlap head,
// or be empty when the file is short enough for head to hold all of it).
[[nodiscard]] std::u16string NameFromContent(std::span<const std::uint8_t> head,
                                             std::span<const std::uint8_t> tail);

// text made safe as a file name (without extension): control characters dropped, path and
// reserved characters replaced, spaces collapsed, at most 100 characters, no leading or
// trailing space or dot; empty when nothing is left.
[[nodiscard]] std::u16string CleanContentName(std::u16string_view text);

} // namespace raw
