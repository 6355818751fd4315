/*
 * Turns a dynamic disk volume into one sector-addressed device. Each kind maps a volume sector
 * onto member extents on other devices. The shared Read checks the range, zeroes the buffer and
 * hands the run to the kind's ReadRun, which reports holes where a member could not supply data.
 * ReadSectors and ReadComplete accept a read only when no hole was left. A mirror reads its two
 * plexes through their ReadComplete, and the placement functions give the column arithmetic for
 * striped and RAID-5 volumes.
 */
#include "storage/dynamic_volume_dev.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// A mirror tries runs of this many sectors from one plex before it falls back to single sectors.
constexpr std::uint64_t kMirrorChunk = 63;

std::size_t Bytes(std::uint64_t sectors) { return static_cast<std::size_t>(sectors * kSectorSize); }

}  // namespace

const char* DynamicVolumeKindName(std::int32_t kind) {
    switch (kind) {
    case kVolumeSimple: return "SIMPLE";
    case kVolumeMirror: return "MIRROR";
    case kVolumeSpanned: return "SPANNED";
    case kVolumeStriped: return "STRIPPED";
    case kVolumeRaid5: return "RAID5";
    default: return "UNKNOWN";
    }
}

// Stable, so extents equal on both keys keep their input order.
void SortExtents(std::vector<DynamicExtent>& extents) {
    std::stable_sort(extents.begin(), extents.end(), [](const DynamicExtent& a, const DynamicExtent& b) {
        if (a.volumeOffset != b.volumeOffset) return a.volumeOffset < b.volumeOffset;
        return a.columnIndex < b.columnIndex;
    });
}

// Example: with 3 columns, position 300 is stripe unit 2, so column 2, row 0, within 44. That
// gives columnSector 44 and a piece of 84. Zero columns return an all-zero place.
StripePlace StripedPlace(std::uint64_t position, std::uint64_t columns) {
    StripePlace p;
    if (columns == 0) return p;
    const std::uint64_t row = position / kStripeSectors / columns;
    const std::uint64_t within = position % kStripeSectors;
    p.column = (position / kStripeSectors) % columns;
    p.columnSector = row * kStripeSectors + within;
    p.piece = kStripeSectors - within;
    return p;
}

// Parity starts on the last column and moves one column left per row, and data units follow it
// cyclically. Example: 3 columns, position 300: dataPerRow 256, row 1, parity 1, dataIndex 0,
// column 2, columnSector 172, piece 84.
StripePlace Raid5Place(std::uint64_t position, std::uint64_t columns, std::uint64_t* parityColumn) {
    StripePlace p;
    if (columns < 2) return p;
    const std::uint64_t dataPerRow = (columns - 1) * kStripeSectors;
    const std::uint64_t row = position / dataPerRow;
    const std::uint64_t parity = columns - 1 - (row % columns);
    const std::uint64_t dataIndex = (position / kStripeSectors) % (columns - 1);
    const std::uint64_t within = position % kStripeSectors;
    p.column = (parity + 1 + dataIndex) % columns;
    p.columnSector = row * kStripeSectors + within;
    p.piece = kStripeSectors - within;
    if (parityColumn != nullptr) *parityColumn = parity;
    return p;
}

// ---- CDynamicVolumeDevice ----

CDynamicVolumeDevice::CDynamicVolumeDevice(std::int32_t kind, DynamicVolumeInfo info,
                                           std::vector<DynamicExtent> extents)
    : kind(kind), info(std::move(info)), extents(std::move(extents)) {}

bool CDynamicVolumeDevice::Read(void* buffer, std::uint64_t first, std::uint64_t count, bool& holes) {
    holes = false;
    // The whole requested count is zeroed before it is shortened. A run of 10 at 95 in a
    // 100-sector volume reads 5 sectors and leaves the last 5 as zeros.
    if (buffer == nullptr || first > info.size || count > info.size) return false;
    std::memset(buffer, 0, Bytes(count));
    count = std::min(count, info.size - first);  // a run past the end is shortened
    // A zero-length run succeeds without touching any member.
    if (count == 0) return true;
    return ReadRun(static_cast<std::uint8_t*>(buffer), first, count, holes);
}

bool CDynamicVolumeDevice::ReadSectors(void* buffer, std::uint64_t first, std::uint64_t count) {
    // True only for a run wholly inside the volume whose every sector came from a member
    // disk: a missing member or a run past the end is a failed read (the zeros in its place
    // are what ReadSectorsSalvaging counts), never content.
    if (first > info.size || count > info.size - first) return false;
    return ReadComplete(buffer, first, count);
}

bool CDynamicVolumeDevice::ReadComplete(void* buffer, std::uint64_t first, std::uint64_t count) {
    bool holes = false;
    return Read(buffer, first, count, holes) && !holes;
}

// Extents compare field by field in list order, disk pointers and names included, so the same
// extents listed in another order do not match.
bool CDynamicVolumeDevice::IsSameVolume(IDynamicDevice* other) {
    if (other == nullptr) return false;
    if (other == this) return true;
    if (other->GetVolumeKind() != kind) return false;
    std::vector<DynamicExtent> mine;
    std::vector<DynamicExtent> theirs;
    GetExtents(mine);
    other->GetExtents(theirs);
    return mine == theirs;
}

// Appends without clearing, so callers can gather several volumes into one list.
void CDynamicVolumeDevice::GetExtents(std::vector<DynamicExtent>& list) {
    list.insert(list.end(), extents.begin(), extents.end());
}

bool CDynamicVolumeDevice::ReadExtent(const DynamicExtent& e, std::uint8_t* out, std::uint64_t within,
                                      std::uint64_t count) {
    // within is not checked against e.size, and the member device bounds the read.
    if (e.disk == nullptr || within > std::numeric_limits<std::uint64_t>::max() - e.diskStart) return false;
    return e.disk->ReadSectors(out, e.diskStart + within, count);
}

// ---- the five devices ----

bool CSimpleVolumeDevice::ReadRun(std::uint8_t* out, std::uint64_t first, std::uint64_t count, bool& holes) {
    // The volume maps one to one onto the first extent. Any failure marks holes and fails the run.
    const bool ok = !extents.empty() && ReadExtent(extents.front(), out, first, count);
    holes = !ok;
    return ok;
}

// Extents are walked once in list order, so a run crossing extents is found only when they are
// sorted by volumeOffset, as SortExtents leaves them. Sectors no extent covers leave remaining
// nonzero and fail.
bool CSpannedVolumeDevice::ReadRun(std::uint8_t* out, std::uint64_t first, std::uint64_t count, bool& holes) {
    std::uint64_t position = first;
    std::uint64_t remaining = count;
    for (const DynamicExtent& e : extents) {
        if (remaining == 0) break;
        if (e.volumeOffset > position || position - e.volumeOffset >= e.size) continue;
        const std::uint64_t within = position - e.volumeOffset;
        const std::uint64_t take = std::min(e.size - within, remaining);
        std::uint8_t* at = out + Bytes(position - first);
        if (!ReadExtent(e, at, within, take)) {
            std::memset(at, 0, Bytes(take));  // a missing disk or failed read leaves zeros
            holes = true;
        }
        position += take;
        remaining -= take;
    }
    if (remaining != 0) holes = true;
    return remaining == 0;
}

bool CStripedVolumeDevice::ReadRun(std::uint8_t* out, std::uint64_t first, std::uint64_t count, bool& holes) {
    // Extent i serves as column i, so the list must be in column order.
    const std::uint64_t columns = extents.size();
    if (columns == 0) return false;
    std::uint64_t position = first;
    std::uint64_t remaining = count;
    while (remaining > 0) {
        const StripePlace p = StripedPlace(position, columns);
        const std::uint64_t take = std::min(p.piece, remaining);
        const DynamicExtent& e = extents[p.column];
        std::uint8_t* at = out + Bytes(position - first);
        const bool inside = p.columnSector >= e.volumeOffset;
        if (!inside || !ReadExtent(e, at, p.columnSector - e.volumeOffset, take)) {
            std::memset(at, 0, Bytes(take));
            holes = true;
        }
        position += take;
        remaining -= take;
    }
    // Always true once a column exists: unreadable units stay zero and are reported only through
    // holes.
    return true;
}

bool CRaid5VolumeDevice::ReadRun(std::uint8_t* out, std::uint64_t first, std::uint64_t count, bool& holes) {
    const std::uint64_t columns = extents.size();
    if (columns < 2) return false;
    // Reused scratch for each other column's piece during a rebuild.
    std::vector<std::uint8_t> other;
    std::uint64_t position = first;
    std::uint64_t remaining = count;
    while (remaining > 0) {
        const StripePlace p = Raid5Place(position, columns);
        const std::uint64_t take = std::min(p.piece, remaining);
        std::uint8_t* at = out + Bytes(position - first);
        auto readColumn = [&](std::uint64_t column, std::uint8_t* to) {
            const DynamicExtent& e = extents[column];
            return p.columnSector >= e.volumeOffset && ReadExtent(e, to, p.columnSector - e.volumeOffset, take);
        };
        if (!readColumn(p.column, at)) {
            // Rebuild from the other columns, parity included: their exclusive-or.
            std::memset(at, 0, Bytes(take));
            other.resize(Bytes(take));
            for (std::uint64_t c = 0; c < columns; ++c) {
                if (c == p.column) continue;
                // Only one column per piece can be rebuilt, so a second unreadable column ends the
                // whole read.
                if (!readColumn(c, other.data())) {
                    holes = true;
                    return false;
                }
                for (std::size_t i = 0; i < other.size(); ++i) at[i] ^= other[i];
            }
        }
        position += take;
        remaining -= take;
    }
    return true;
}

CMirrorVolumeDevice::CMirrorVolumeDevice(DynamicVolumeInfo info, std::unique_ptr<CDynamicVolumeDevice> first,
                                         std::unique_ptr<CDynamicVolumeDevice> second)
    : CDynamicVolumeDevice(kVolumeMirror, std::move(info), {}), plexes{std::move(first), std::move(second)} {}

void CMirrorVolumeDevice::GetExtents(std::vector<DynamicExtent>& list) {
    for (const auto& plex : plexes) {
        if (plex) plex->GetExtents(list);
    }
}

bool CMirrorVolumeDevice::ReadRun(std::uint8_t* out, std::uint64_t first, std::uint64_t count, bool& holes) {
    auto fromPlex = [&](std::uint8_t* to, std::uint64_t at, std::uint64_t n) {
        for (const auto& plex : plexes) {
            // Each plex is asked only for a range inside its own size, and only a hole-free answer
            // counts.
            if (plex && at <= plex->GetSectorCount() && n <= plex->GetSectorCount() - at &&
                plex->ReadComplete(to, at, n)) {
                return true;
            }
        }
        return false;
    };
    // Example: 130 sectors are tried as chunks of 63, 63 and 4. A chunk neither plex gives whole
    // is retried sector by sector, so each sector may come from either plex.
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t take = std::min(kMirrorChunk, count - done);
        std::uint8_t* at = out + Bytes(done);
        if (!fromPlex(at, first + done, take)) {
            for (std::uint64_t s = 0; s < take; ++s) {
                if (!fromPlex(at + Bytes(s), first + done + s, 1)) {
                    std::memset(at + Bytes(s), 0, kSectorSize);  // neither plex can give it
                    holes = true;
                }
            }
        }
        done += take;
    }
    return true;
}
