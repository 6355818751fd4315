#include "fat/fat_properties.h"

#include <algorithm>

#include "support/byte_reader.h"
#include "support/dos_time.h"

void CFATFileProperties::SetName(std::u16string_view text) {
    name.assign(text.substr(0, kMaxName));
}

namespace fat {

namespace {

// Bytes 0x80-0x9F of the ANSI code page (Windows-1252); the rest map to themselves.
constexpr char16_t kAnsiHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t AnsiToWide(std::uint8_t b) {
    if (b >= 0x80 && b < 0xA0) return kAnsiHigh[b - 0x80];
    return b;
}

// The ASCII capital b in lower case when lower is set (the case flags name no other letters).
std::uint8_t LowerIf(bool lower, std::uint8_t b) {
    return lower && b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b - 'A' + 'a') : b;
}

// Characters that make a long name unusable.
bool HasForbiddenCharacter(std::u16string_view name) {
    return name.find_first_of(u"?*|\\/:\"<>") != std::u16string_view::npos;
}

// Length of text[off, off + len) without its trailing spaces.
std::size_t TrimmedLength(Bytes bytes, std::size_t off, std::size_t len) {
    while (len > 0 && bytes[off + len - 1] == ' ') --len;
    return len;
}

}  // namespace

std::array<char16_t, 13> LongNamePart(Bytes e) {
    std::array<char16_t, 13> part{};
    support::LeReader r(e);
    std::size_t k = 0;
    for (const auto& [off, count] : {std::pair<std::size_t, std::size_t>{1, 5}, {14, 6}, {28, 2}}) {
        for (std::size_t i = 0; i < count; ++i) part[k++] = r.U16(off + 2 * i);
    }
    return part;
}

std::u16string ShortNameText(Bytes e, bool asLabel) {
    if (e.size() < entry::kSize) return {};
    std::u16string text;
    if (asLabel) {
        // A label is the 11 bytes as one text: spaces between base and extension are kept.
        const std::size_t length = TrimmedLength(e, entry::kName, 11);
        for (std::size_t i = 0; i < length; ++i) text.push_back(AnsiToWide(e[i]));
        return text.substr(0, 12);
    }
    const std::size_t baseLength = TrimmedLength(e, entry::kName, 8);
    const std::size_t extLength = TrimmedLength(e, entry::kExtension, 3);
    const std::uint8_t caseFlags = e[entry::kCaseFlags];
    const bool lowerBase = (caseFlags & entry::kLowerCaseBase) != 0;
    const bool lowerExtension = (caseFlags & entry::kLowerCaseExtension) != 0;
    for (std::size_t i = 0; i < baseLength; ++i) {
        const std::uint8_t b = e[entry::kName + i];
        text.push_back(i == 0 && b == entry::kDeletedMark ? u'#' : AnsiToWide(LowerIf(lowerBase, b)));
    }
    if (extLength > 0) {
        text.push_back(u'.');
        for (std::size_t i = 0; i < extLength; ++i) {
            text.push_back(AnsiToWide(LowerIf(lowerExtension, e[entry::kExtension + i])));
        }
    }
    return text.substr(0, 12);
}

std::unique_ptr<CFATFileProperties> PropertiesFromEntrySet(Bytes entries) {
    // The long name is put together from its last part backwards: each part goes in front of
    // what was read before it.
    constexpr std::size_t kMax = CFATFileProperties::kMaxName;
    std::array<char16_t, kMax> text{};
    std::size_t length = 0;
    bool sawLongName = false;
    for (std::size_t off = 0; support::InBounds(entries.size(), off, entry::kSize); off += entry::kSize) {
        const Bytes e = entries.subspan(off, entry::kSize);
        if (e[entry::kAttributes] == entry::kAttrLongName) {
            sawLongName = true;
            const std::array<char16_t, 13> part = LongNamePart(e);
            const auto pieceLength = static_cast<std::size_t>(std::find(part.begin(), part.end(), u'\0') - part.begin());
            // Long runs from a damaged folder are cut: the name keeps its first characters.
            const std::size_t kept = std::min(length, kMax - pieceLength);
            std::copy_backward(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept),
                               text.begin() + static_cast<std::ptrdiff_t>(pieceLength + kept));
            std::copy_n(part.begin(), pieceLength, text.begin());
            length = pieceLength + kept;
            continue;
        }
        std::u16string shortName;
        std::u16string_view name(text.data(), length);
        if (!sawLongName || name.empty() || HasForbiddenCharacter(name)) {
            shortName = ShortNameText(e, false);
            name = shortName;
        }
        support::LeReader r(e);
        auto p = std::make_unique<CFATFileProperties>();
        p->SetName(name);
        p->SetSize(r.U32(entry::kFileSize));
        p->SetAttributes(r.U8(entry::kAttributes));
        p->SetCreationTime(support::DosDateTimeToFileTime(r.U16(entry::kCreationDate), r.U16(entry::kCreationTime)));
        p->SetModificationTime(support::DosDateTimeToFileTime(r.U16(entry::kWriteDate), r.U16(entry::kWriteTime)));
        p->SetAccessTime(support::DosDateTimeToFileTime(r.U16(entry::kAccessDate), 0));
        p->SetState(e[0] == entry::kDeletedMark ? kStateDeleted : 0);
        p->SetFirstCluster(EntryFirstCluster(e));
        return p;
    }
    return nullptr;
}

}  // namespace fat
