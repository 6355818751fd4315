#include "recover/output_names.h"

#include <algorithm>
#include <cstdio>

#include "model/file_properties.h"
#include "support/utf16.h"

namespace recover {

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of text of at most maxBytes that ends on a UTF-8 boundary.
std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t cut = maxBytes;
    while (cut > 0 && IsContinuationByte(text[cut])) --cut;
    return text.substr(0, cut);
}

std::string Numbered(std::string_view stem, std::string_view extension, int index,
                     std::size_t maxBytes) {
    char number[16];
    std::snprintf(number, sizeof number, "_%03d", index);
    const std::string_view suffix(number);
    const std::size_t fixed = suffix.size() + extension.size();
    std::string out;
    if (fixed >= maxBytes) {
        // Only a very long extension can get here: number the cut name as a whole.
        out = std::string(Utf8Prefix(std::string(stem) + std::string(extension),
                                     maxBytes > suffix.size() ? maxBytes - suffix.size() : 0));
        out += suffix;
        return out;
    }
    out = std::string(Utf8Prefix(stem, maxBytes - fixed));
    out += suffix;
    out += extension;
    return out;
}

}  // namespace

NameParts SplitExtension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

std::string ShortenName(std::string_view name, std::size_t maxBytes) {
    if (name.size() <= maxBytes) return std::string(name);
    const NameParts parts = SplitExtension(name);
    if (!parts.stem.empty() && parts.extension.size() <= maxBytes / 2) {
        std::string out(Utf8Prefix(parts.stem, maxBytes - parts.extension.size()));
        out += parts.extension;
        return out;
    }
    return std::string(Utf8Prefix(name, maxBytes));
}

std::string SafeComponent(std::u16string_view name, std::size_t maxBytes) {
    std::string text = support::Utf16ToUtf8(name);
    // "/" would choose a folder; control characters (NUL, newline, escape sequences, DEL)
    // would reach terminals and scripts that list the destination.
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7F) c = '_';
    }
    if (text.empty()) text = kPlaceholderName;
    if (text == ".") text = "_";
    if (text == "..") text = "__";
    text = ShortenName(text, std::max<std::size_t>(maxBytes, 1));
    // A cut can only leave a dot-only name when the room is tiny.
    if (text.empty() || text == "." || text == "..") text = "_";
    return text;
}

std::u16string FoundName(const IFileProperties& properties) {
    const char16_t* name = properties.GetName();
    if (name == nullptr) return {};
    const std::size_t length = properties.GetNameLength();
    if (length == 0) return std::u16string(name);
    return std::u16string(name, length);
}

std::string NumberedFileName(std::string_view name, int index, std::size_t maxBytes) {
    const NameParts parts = SplitExtension(name);
    return Numbered(parts.stem, parts.extension, index, maxBytes);
}

std::string NumberedFolderName(std::string_view name, int index, std::size_t maxBytes) {
    return Numbered(name, {}, index, maxBytes);
}

std::size_t NameRoom(std::size_t folderPathBytes) {
    // folder + "/" + name + terminator
    if (folderPathBytes + 2 >= kMaxPathBytes) return 0;
    return std::min(kMaxComponentBytes, kMaxPathBytes - folderPathBytes - 2);
}

}  // namespace recover
