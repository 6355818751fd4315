/*
 * Converts between UTF-16 and UTF-8 one code point at a time, replacing every ill-formed unit or
 * byte with U+FFFD, and upper-cases ASCII letters.
 */
#include "support/utf16.h"

#include <cstdint>

namespace support {

namespace {

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // Above the BMP, the 20 bits left after subtracting 0x10000 split into two surrogates:
        // U+1F600 leaves 0xF600, giving 0xD83D then 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16AsUtf8(std::string& out, std::u16string_view text) {
    // The leading ASCII characters (most names are all ASCII) are copied in one step.
    std::size_t ascii = 0;
    while (ascii < text.size() && text[ascii] < 0x80) ++ascii;
    const std::size_t start = out.size();
    // The ASCII prefix is sized once and filled by index, so it costs no push per character.
    out.resize(start + ascii);
    for (std::size_t i = 0; i < ascii; ++i) out[start + i] = static_cast<char>(text[i]);
    for (std::size_t i = ascii; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one is joined into one code point, and both units
            // are consumed.
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                                (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            AppendUtf8(out, cp);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A lone low surrogate, or a high one with no low one after it, gives U+FFFD, and only
            // that unit is consumed.
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, c);
        }
    }
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendUtf16AsUtf8(out, text);
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Each well-formed sequence of n bytes makes at most n UTF-16 units and each bad byte makes
    // one, so this reserve is never outgrown.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1Fu;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0Fu;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07u;
        }
        // Lead bytes of the form 10xxxxxx or 11111xxx leave len at 0; a sequence cut off by the
        // end of text also fails here.
        bool ok = len != 0 && len <= text.size() - i;
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cb = static_cast<std::uint8_t>(text[i + k]);
            if ((cb & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cb & 0x3Fu);
        }
        // Values above U+10FFFF and surrogate values are refused.
        if (ok && (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            AppendUtf16(out, kReplacement);
            // Only the lead byte is skipped, so each following byte is judged again: E2 82 at the
            // end gives two U+FFFD.
            i += 1;
            continue;
        }
        AppendUtf16(out, cp);
        i += len;
    }
    return out;
}

char16_t AsciiUpper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

}  // namespace support
