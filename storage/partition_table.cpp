#include "storage/partition_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>
#include <cstdio>
#include <set>

#include "support/byte_reader.h"
#include "support/crc32.h"

namespace {

constexpr std::size_t kEntryOffset = 446;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kGptEntries = 128;
constexpr std::size_t kGptEntrySize = 128;
constexpr std::uint64_t kGptArraySector = 2;
constexpr std::uint64_t kGptArraySectors = 32;
// A chain of extended boot records longer than this is not followed further.
constexpr std::size_t kMaxEbrs = 4096;

struct MbrEntry {
    std::uint8_t bootFlag = 0;
    std::uint8_t type = 0;
    std::uint32_t firstSector = 0;
    std::uint32_t sectorCount = 0;
    bool empty = true;
};

using Sector = std::array<std::uint8_t, kSectorSize>;

std::optional<Sector> ReadSector(IStorageDev* disk, std::uint64_t at) {
    Sector s{};
    if (!disk->ReadSectors(s.data(), at, 1)) return std::nullopt;
    return s;
}

MbrEntry EntryAt(const Sector& s, int index) {
    support::LeReader r(std::span<const std::uint8_t>(s).subspan(kEntryOffset + kEntrySize * static_cast<std::size_t>(index), kEntrySize));
    MbrEntry e;
    e.bootFlag = r.U8(0);
    e.type = r.U8(4);
    e.firstSector = r.U32(8);
    e.sectorCount = r.U32(12);
    e.empty = true;
    for (std::size_t i = 0; i < kEntrySize; ++i) {
        if (r.U8(i) != 0) e.empty = false;
    }
    return e;
}

bool HasSignature(const Sector& s) { return s[510] == 0x55 && s[511] == 0xAA; }

// A table sector counts only with its signature and sane boot flags.
std::optional<Sector> ReadTableSector(IStorageDev* disk, std::uint64_t at) {
    auto s = ReadSector(disk, at);
    if (!s || !HasSignature(*s)) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t flag = EntryAt(*s, i).bootFlag;
        if (flag != 0x00 && flag != 0x80) return std::nullopt;
    }
    return s;
}

bool IsExtended(std::uint8_t type) { return type == 0x05 || type == 0x0F; }

std::string MbrTypeName(std::uint8_t type) {
    char text[16];
    std::snprintf(text, sizeof text, "MBR 0x%02X", type);
    return text;
}

constexpr GptType kGptTypes[] = {
    {"024DEE41-33E7-11D3-9D69-0008C781F39F", "MBR partition scheme"},
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFIsystem partition"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot partition"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved partition"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data partition"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "LDM metadata partition"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "LDM data partition"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery enviroment partition"},
    {"37AFFC90-EF7D-4E96-91C3-2D7AE055B174", "IBM GPFS partition"},
    {"75894C1E-3AEB-11D3-B7C1-7B03A0000000", "HP-UX data partition"},
    {"E2A1E728-32E3-11D6-A682-7B03A0000000", "HP-UX service partition"},
    // The Linux file-system data type has its own GUID; listing it under the basic-data GUID
    // would leave every Linux partition of a GPT disk out of the list.
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux data partition"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID partition"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap partition"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "LVM partition"},
    {"8DA63339-0007-60C0-C436-083AC8230908", "Linux reserved"},
    {"83BD6B9D-7F41-11DC-BE0B-001560B84F0F", "FreeBSD boot partition"},
    {"516E7CB4-6ECF-11D6-8FF8-00022D09712B", "FreeBSD data partition"},
    {"516E7CB5-6ECF-11D6-8FF8-00022D09712B", "FreeBSD swap partition"},
    {"516E7CB6-6ECF-11D6-8FF8-00022D09712B", "UFS partition"},
    {"516E7CB8-6ECF-11D6-8FF8-00022D09712B", "Vinum volume manager partition"},
    {"516E7CBA-6ECF-11D6-8FF8-00022D09712B", "ZFS partition"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "HFS partition"},
    {"55465300-0000-11AA-AA11-00306543ECAC", "Apple UFS"},
    {"6A898CC3-1DD2-11B2-99A6-080020736631", "ZFS"},
    {"52414944-0000-11AA-AA11-00306543ECAC", "Apple RAID"},
    {"52414944-5F4F-11AA-AA11-00306543ECAC", "Apple RAID offline"},
    {"426F6F74-0000-11AA-AA11-00306543ECAC", "Apple boot"},
    {"4C616265-6C00-11AA-AA11-00306543ECAC", "Apple label"},
    {"5265636F-7665-11AA-AA11-00306543ECAC", "Apple TV recovery"},
    {"6A82CB45-1DD2-11B2-99A6-080020736631", "Solaris boot partition"},
    {"6A85CF4D-1DD2-11B2-99A6-080020736631", "Solaris root"},
    {"6A87C46F-1DD2-11B2-99A6-080020736631", "Solaris swap"},
    {"6A8B642B-1DD2-11B2-99A6-080020736631", "Solaris backup"},
    {"6A898CC3-1DD2-11B2-99A6-080020736631", "Solaris /usr"},
    {"6A8EF2E9-1DD2-11B2-99A6-080020736631", "Solaris /var"},
    {"6A90BA39-1DD2-11B2-99A6-080020736631", "Soalris /home"},
    {"6A9283A5-1DD2-11B2-99A6-080020736631", "Solaris alternate sector"},
    {"6A945A3B-1DD2-11B2-99A6-080020736631", "Solaris reserved"},
    {"6A9630D1-1DD2-11B2-99A6-080020736631", "Solaris reserved"},
    {"6A980767-1DD2-11B2-99A6-080020736631", "Solaris reserved"},
    {"6A96237F-1DD2-11B2-99A6-080020736631", "Solaris reserved"},
    {"6A8D2AC7-1DD2-11B2-99A6-080020736631", "Solaris reserved"},
    {"49F48D32-B10E-11DC-B99B-0019D1879648", "NetBSD swap"},
    {"49F48D5A-B10E-11DC-B99B-0019D1879648", "NetBSD FFS"},
    {"49F48D82-B10E-11DC-B99B-0019D1879648", "NetBSD LFS"},
    {"49F48DAA-B10E-11DC-B99B-0019D1879648", "NetBSD RAID"},
    {"2DB519C4-B10F-11DC-B99B-0019D1879648", "NetBSD Concatenated partition"},
    {"2DB519EC-B10F-11DC-B99B-0019D1879648", "NetBSD encrypted"},
    {"FE3A2A5D-4F32-41A7-B725-ACCC3285A309", "ChromeOS kernel"},
    {"3CB8E202-3B7E-47DD-8A3C-7FF2A13CFCEC", "ChromeOS rootfs"},
    {"2E0A753D-9E48-43B0-8337-B15192CB1B5E", "ChromeOS reserved"},
};
static_assert(std::size(kGptTypes) == 52);

}  // namespace

const GptType* FindGptType(const std::string& guidText) {
    for (const GptType& t : kGptTypes) {
        if (guidText == t.guid) return &t;
    }
    return nullptr;
}

std::string GuidText(const std::uint8_t* b) {
    support::LeReader r(std::span<const std::uint8_t>(b, 16));
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", r.U32(0),
                  r.U16(4), r.U16(6), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

bool CPartitionTableAnalyze::IsDynamicDisk(IStorageDev* disk) {
    const auto s = ReadSector(disk, 0);
    if (!s) return false;
    for (int i = 0; i < 4; ++i) {
        if (EntryAt(*s, i).type == 0x42) return true;
    }
    return false;
}

bool CPartitionTableAnalyze::IsGptDisk(IStorageDev* disk) {
    const auto s = ReadSector(disk, 0);
    return s && HasSignature(*s) && EntryAt(*s, 0).type == 0xEE;
}

int CPartitionTableAnalyze::ReadPartitionTable(IStorageDev* disk, PartitionList& list) {
    if (disk == nullptr || IsDynamicDisk(disk)) return 0;
    if (IsGptDisk(disk)) {
        ReadGpt(disk, list);
    } else {
        ReadMbr(disk, list);
    }
    return static_cast<int>(list.size());
}

bool CPartitionTableAnalyze::AddPartition(IStorageDev* disk, std::uint64_t firstSector,
                                          std::uint64_t sectorCount, const std::string& typeName,
                                          PartitionList& list) {
    const std::uint64_t diskSize = disk->GetSectorCount();
    if (firstSector >= diskSize) return false;  // starts beyond the disk: no positive size
    if (sectorCount == 0 || sectorCount > diskSize - firstSector) sectorCount = diskSize - firstSector;
    PartitionEntry entry;
    entry.firstSector = firstSector;
    entry.typeName = typeName;
    entry.sectorCount = sectorCount;
    entry.device = std::make_unique<CPartitionDevice>(disk, firstSector, sectorCount);
    list.push_back(std::move(entry));
    return true;
}

bool CPartitionTableAnalyze::ReadMbr(IStorageDev* disk, PartitionList& list) {
    const auto s = ReadTableSector(disk, 0);
    if (!s) return false;
    bool added = false;
    for (int i = 0; i < 4; ++i) {
        const MbrEntry e = EntryAt(*s, i);
        // An entry that points at the table's own sector is not a partition: it is what a boot
        // sector's code bytes look like when read as a table.
        if (e.empty || e.type == 0x42 || e.firstSector == 0) continue;
        if (IsExtended(e.type)) {
            const std::uint64_t end = std::uint64_t{e.firstSector} + e.sectorCount - (e.sectorCount ? 1 : 0);
            added |= ReadEbrChain(disk, e.firstSector, end, e.firstSector, list);
        } else {
            added |= AddPartition(disk, e.firstSector, e.sectorCount, MbrTypeName(e.type), list);
        }
    }
    return added;
}

bool CPartitionTableAnalyze::ReadEbrChain(IStorageDev* disk, std::uint64_t extendedStart,
                                          std::uint64_t /*extendedEnd*/, std::uint64_t ebrSector,
                                          PartitionList& list) {
    // Depth-first over the chain with an explicit stack, entries in order; every EBR is read
    // at most once, so a chain that loops without adding a partition still ends.
    struct Pending {
        std::uint64_t ebr;
        Sector sector;
        int next;
    };
    std::set<std::uint64_t> visited;
    std::vector<Pending> stack;
    auto open = [&](std::uint64_t at) {
        if (visited.size() >= kMaxEbrs || !visited.insert(at).second) return;
        if (auto s = ReadTableSector(disk, at)) stack.push_back({at, *s, 0});
    };
    bool added = false;
    open(ebrSector);
    while (!stack.empty()) {
        Pending& p = stack.back();
        if (p.next >= 4) {
            stack.pop_back();
            continue;
        }
        const MbrEntry e = EntryAt(p.sector, p.next++);
        if (e.empty || e.firstSector == 0) continue;  // the record's own sector holds no partition
        const std::uint64_t absolute = p.ebr + e.firstSector;
        bool seen = false;
        for (const PartitionEntry& q : list) seen |= q.firstSector == absolute;
        if (seen) {  // the chain came back to a partition it already listed
            stack.pop_back();
            continue;
        }
        if (e.type == 0x42) continue;
        if (IsExtended(e.type)) {
            open(extendedStart + e.firstSector);
        } else {
            added |= AddPartition(disk, absolute, e.sectorCount, MbrTypeName(e.type), list);
        }
    }
    return added;
}

namespace {

// The GPT header, at logical sector 1 and (its backup) at the disk's last logical sector.
namespace gpt_header {
constexpr std::size_t kSignature = 0x00;     // "EFI PART"
constexpr std::size_t kHeaderSize = 0x0C;    // 92 up to a logical sector
constexpr std::size_t kHeaderCrc = 0x10;     // CRC-32 of the header with this field zeroed
constexpr std::size_t kEntryArrayLba = 0x48;
constexpr std::size_t kEntryCount = 0x50;
constexpr std::size_t kEntrySize = 0x54;     // a multiple of 128
constexpr std::size_t kEntryArrayCrc = 0x58;
constexpr std::size_t kMinSize = 92;
}  // namespace gpt_header

// An entry array is read only up to this size (1024 entries of 128 bytes).
constexpr std::size_t kMaxGptArrayBytes = 128 * 1024;

struct GptLayout {
    std::uint64_t arraySector = 0;  // in 512-byte sectors
    std::size_t entryCount = 0;
    std::size_t entrySize = 0;
    std::uint32_t ratio = 1;  // 512-byte sectors per logical sector
};

// Reads bytes [offset, offset + length) of the disk, in whole 512-byte sectors.
std::optional<std::vector<std::uint8_t>> ReadBytes(IStorageDev* disk, std::uint64_t sector, std::size_t length) {
    const std::uint64_t count = (length + kSectorSize - 1) / kSectorSize;
    if (count == 0 || sector >= disk->GetSectorCount() || count > disk->GetSectorCount() - sector) return std::nullopt;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(count) * kSectorSize);
    if (!disk->ReadSectors(data.data(), sector, count)) return std::nullopt;
    data.resize(length);
    return data;
}

// The header at sector `at` (512-byte units) when its signature, size and CRC hold and its
// entry array lies on the disk, is bounded and matches its CRC.
std::optional<GptLayout> ReadGptHeader(IStorageDev* disk, std::uint64_t at, std::uint32_t ratio,
                                       std::vector<std::uint8_t>& array) {
    const auto sector = ReadBytes(disk, at, kSectorSize);
    if (!sector) return std::nullopt;
    support::LeReader r(*sector);
    if (std::memcmp(sector->data(), "EFI PART", 8) != 0) return std::nullopt;
    const std::uint32_t headerSize = r.U32(gpt_header::kHeaderSize);
    if (headerSize < gpt_header::kMinSize || headerSize > kSectorSize) return std::nullopt;
    std::vector<std::uint8_t> header(sector->begin(), sector->begin() + headerSize);
    std::fill_n(header.begin() + gpt_header::kHeaderCrc, 4, std::uint8_t{0});
    if (support::Crc32(header) != r.U32(gpt_header::kHeaderCrc)) return std::nullopt;
    GptLayout layout;
    layout.ratio = ratio;
    const std::uint64_t lba = r.U64(gpt_header::kEntryArrayLba);
    layout.entryCount = r.U32(gpt_header::kEntryCount);
    layout.entrySize = r.U32(gpt_header::kEntrySize);
    if (layout.entrySize < 128 || layout.entrySize % 128 != 0 || layout.entryCount == 0 ||
        layout.entryCount > kMaxGptArrayBytes / layout.entrySize || lba > UINT64_MAX / ratio) {
        return std::nullopt;
    }
    layout.arraySector = lba * ratio;
    auto bytes = ReadBytes(disk, layout.arraySector, layout.entryCount * layout.entrySize);
    if (!bytes || support::Crc32(*bytes) != r.U32(gpt_header::kEntryArrayCrc)) return std::nullopt;
    array = std::move(*bytes);
    return layout;
}

}  // namespace

bool CPartitionTableAnalyze::ReadGpt(IStorageDev* disk, PartitionList& list) {
    // The header tells where its entries are and how many and how large they are; the disk's
    // logical sector size (512 or 4096) is the one under which a valid header is found. A
    // damaged primary gives way to the backup at the last logical sector; when neither holds,
    // the usual layout (128 entries of 128 bytes from sector 2) is read as it stands.
    std::vector<std::uint8_t> array;
    std::optional<GptLayout> layout;
    const std::uint64_t sectors = disk->GetSectorCount();
    for (const std::uint32_t ratio : {1u, 8u}) {
        layout = ReadGptHeader(disk, ratio, ratio, array);
        if (!layout && sectors >= ratio) layout = ReadGptHeader(disk, sectors - ratio, ratio, array);
        if (layout) break;
    }
    if (!layout) {
        auto fixed = ReadBytes(disk, kGptArraySector, kGptArraySectors * kSectorSize);
        if (!fixed) return false;
        array = std::move(*fixed);
        layout = GptLayout{kGptArraySector, kGptEntries, kGptEntrySize, 1};
    }
    bool added = false;
    for (std::size_t i = 0; i < layout->entryCount; ++i) {
        const std::uint8_t* entry = array.data() + i * layout->entrySize;
        const GptType* type = FindGptType(GuidText(entry));
        if (type == nullptr) continue;
        support::LeReader r(std::span<const std::uint8_t>(entry, kGptEntrySize));
        const std::uint64_t first = r.U64(32);
        const std::uint64_t last = r.U64(40);
        if (last < first || last >= UINT64_MAX / layout->ratio) continue;
        const std::uint64_t count = (last - first + 1) * layout->ratio;
        added |= AddPartition(disk, first * layout->ratio, count, type->name, list);
    }
    return added;
}
