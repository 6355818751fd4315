// Conversions between the UTF-16 names found on disks and UTF-8 text for output.
#pragma once

#include <string>
#include <string_view>

namespace support {

// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);

// Unpaired surrogates become U+FFFD; nothing is dropped silently.
std::string Utf16ToUtf8(std::u16string_view text);
// The same, appended to out.
void AppendUtf16AsUtf8(std::string& out, std::u16string_view text);
// Invalid UTF-8 bytes become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// Upper-cases ASCII letters only (used for case-blind comparisons of fixed names).
char16_t AsciiUpper(char16_t c);

}  // namespace support
