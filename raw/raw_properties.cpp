/*
 * Fills a carved file's properties: its name, cut to kMaxNameChars, and from a find its size and a
 * single extent covering it.
 */
#include "raw/raw_properties.h"

void CRAWFileProperties::SetName(std::u16string_view text) {
    name.assign(text.substr(0, kMaxNameChars));
}

std::int32_t CRAWFileProperties::SetFromFind(const CRawFileInfo& find) {
    size = find.size;
    runs = std::make_unique<CRAWDataRunList>();
    // Rounds up to whole sectors: 1000 bytes is 1 full sector plus a remainder of 488, so 2
    // sectors.
    const std::uint64_t sectors = find.size / kSectorSize + (find.size % kSectorSize != 0 ? 1 : 0);
    runs->Append(static_cast<std::int64_t>(find.start), sectors);
    return 1;
}
