#include "storage/image_qcow_map.h"

#include <set>

namespace storage::qcow {

bool TablesAddressVirtualSize(support::Bytes header) {
    support::BeReader r(header);
    const std::uint32_t version = r.U32(kVersion);
    const std::uint32_t clusterBits = r.U32(kClusterBits);
    const std::uint64_t virtualSize = r.U64(kVirtualSize);
    const std::uint32_t l1Size = r.U32(kL1Size);
    if (!r.Ok() || version < 2 || clusterBits < 9 || clusterBits > 21) return true;
    // One L1 entry maps one L2 table of cluster / 8 entries, each one cluster: 2^(2 bits - 3).
    const std::uint32_t shift = 2 * clusterBits - 3;
    const std::uint64_t mask = (std::uint64_t{1} << shift) - 1;
    const std::uint64_t needed = (virtualSize >> shift) + ((virtualSize & mask) != 0 ? 1 : 0);
    return needed <= l1Size;
}

std::optional<std::vector<ByteRange>> CutOffClusters(support::Bytes header, std::uint64_t fileBytes,
                                                     FileReader read, void* context) {
    support::BeReader r(header);
    const std::uint32_t version = r.U32(kVersion);
    const std::uint32_t clusterBits = r.U32(kClusterBits);
    const std::uint64_t virtualSize = r.U64(kVirtualSize);
    const std::uint32_t l1Size = r.U32(kL1Size);
    const std::uint64_t l1Offset = r.U64(kL1Offset);
    if (!r.Ok() || version < 2) return std::nullopt;
    std::vector<ByteRange> cut;
    if (clusterBits < 9 || clusterBits > 21) return cut; // the library refuses those
    const std::uint64_t cluster = std::uint64_t{1} << clusterBits;
    const std::uint64_t perTable = cluster / 8;
    // The L1 table must lie in the file; a larger count is the library's to refuse.
    if (l1Offset > fileBytes || std::uint64_t{l1Size} * 8 > fileBytes - l1Offset) return cut;
    std::vector<std::uint8_t> l1(std::size_t{l1Size} * 8);
    if (!read(context, l1Offset, l1.data(), l1.size())) return cut;
    std::vector<std::uint8_t> l2(static_cast<std::size_t>(cluster));
    std::set<std::uint64_t> tablesSeen; // a crafted L1 may name one table many times
    support::BeReader l1Reader(l1);
    for (std::uint64_t i = 0; i < l1Size; ++i) {
        const std::uint64_t table = l1Reader.U64(static_cast<std::size_t>(i * 8)) & kOffsetMask;
        if (table == 0) continue;
        if (table > fileBytes || cluster > fileBytes - table) {
            // The table itself is cut off: everything it maps is refused.
            if (i <= virtualSize / cluster / perTable) {
                cut.push_back({i * perTable * cluster, (i + 1) * perTable * cluster});
            }
            continue;
        }
        if (!tablesSeen.insert(table).second) continue;
        if (!read(context, table, l2.data(), l2.size())) continue;
        support::BeReader l2Reader(l2);
        for (std::uint64_t j = 0; j < perTable; ++j) {
            const std::uint64_t entry = l2Reader.U64(static_cast<std::size_t>(j * 8));
            const std::uint64_t data = entry & kOffsetMask;
            if ((entry & kL2Compressed) != 0 || data == 0) continue;
            if (data <= fileBytes && cluster <= fileBytes - data) continue;
            // i < 2^32 and perTable <= 2^18, so the index fits; the byte offset may not.
            const std::uint64_t index = i * perTable + j;
            if (index > virtualSize / cluster) continue;
            cut.push_back({index * cluster, index * cluster + cluster});
        }
    }
    return cut;
}

} // namespace storage::qcow
