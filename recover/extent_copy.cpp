#include "recover/extent_copy.h"

#include <algorithm>
#include <span>
#include <vector>

#include "support/log.h"

namespace recover {

namespace {

constexpr std::uint64_t kPieceSectors = 128;  // 64 KiB moved per read and write
constexpr std::size_t kPieceBytes = kPieceSectors * kSectorSize;
constexpr std::size_t kMaxResidentBytes = 4096;

bool Cancelled(std::int32_t answer) { return answer == kRecoverCancelled; }

std::int32_t Report(CRecoverContext& c, std::uint64_t bytes) {
    c.tally.bytesWritten += bytes;
    return c.callback != nullptr ? c.callback->BytesDone(bytes) : 0;
}

// Reads count sectors from sector start + offset of the unit at `unit` into out; zeros when
// the unit is a hole or the sector number overflows, and in place of each sector the source
// cannot give (a failed read is gone over again down to single sectors; they are counted).
void ReadOrZeros(CRecoverContext& c, std::int64_t unit, std::uint64_t sectorOffset,
                 std::uint64_t count, std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    if (unit < 0 || c.device == nullptr) return;
    const auto u = static_cast<std::uint64_t>(unit);
    const std::uint64_t perCluster = c.sectorsPerCluster;
    if (u > (UINT64_MAX - c.volumeStart) / perCluster) return;
    const std::uint64_t first = c.volumeStart + u * perCluster;
    if (sectorOffset > UINT64_MAX - first) return;
    c.fileUnreadable += c.device->ReadSectorsSalvaging(out.data(), first + sectorOffset, count);
}

std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}



// The volume's clusters as the context reads them, with the save's progress and cancel.
class ContextClusters : public IClusterSource {
public:
    explicit ContextClusters(CRecoverContext& c) : c(c) {}
    std::uint32_t SectorsPerCluster() const override { return c.sectorsPerCluster; }
    void Read(std::int64_t cluster, std::uint64_t sectorOffset, std::uint64_t count,
              std::span<std::uint8_t> out) override {
        ReadOrZeros(c, cluster, sectorOffset, count, out);
    }
    bool Written(std::uint64_t bytes) override { return !Cancelled(Report(c, bytes)); }
    bool KeepGoing() override { return c.callback == nullptr || !Cancelled(c.callback->CheckCancel()); }

private:
    CRecoverContext& c;
};

// Resident data through the NTFS hook, cut to size.
std::int32_t WriteResident(CRecoverContext& c, const CFileNode& node, IByteSink& out,
                           std::uint64_t size) {
    std::vector<std::uint8_t> data;
    if (c.ntfs == nullptr || !c.ntfs->readResidentData || c.device == nullptr ||
        !c.ntfs->readResidentData(*c.device, node, data) || data.size() > kMaxResidentBytes) {
        LogA3("resident data unreadable");
        return kWriteFailed;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), size));
    if (!out.Write(support::Bytes(data.data(), n))) return kWriteFailed;
    return Cancelled(Report(c, n)) ? kWriteCancelled : kWriteDone;
}



}  // namespace

bool FillVolumeLocation(CRecoverContext& c, const CFileNode& node) {
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    if (!node.GetVolumeLocation(first, perCluster) || perCluster <= 0) return false;
    c.volumeStart = first;
    c.sectorsPerCluster = static_cast<std::uint32_t>(perCluster);
    return true;
}

// Compressed data is decoded by the NTFS engine's hook; without it, it cannot be.
bool CanDecompress(const CRecoverContext& c, const CFileNode& node) {
    if (c.ntfs == nullptr || !c.ntfs->canDecompress || !c.ntfs->writeCompressed) return false;
    const std::uint32_t unit = c.ntfs->compressionUnitClusters ? c.ntfs->compressionUnitClusters(node) : 0;
    return c.ntfs->canDecompress(unit, c.sectorsPerCluster);
}

// The file's data into out: no extents, resident, compressed or plain extents.
std::int32_t WriteData(CRecoverContext& c, const CFileNode& node, IByteSink& out,
                       std::uint64_t size) {
    const IFileProperties& p = *node.GetProperties();
    const IDataRunList* extents = p.GetDataRunList();
    if (extents == nullptr) return size == 0 ? kWriteDone : kWriteFailed;
    if (extents->IsResident()) return WriteResident(c, node, out, size);
    if ((p.GetAttributes() & kAttrCompressed) != 0) {
        ContextClusters clusters(c);
        return c.ntfs->writeCompressed(out, *extents, size, clusters);
    }
    return CopyExtents(*extents, c, out, size);
}

// The size to write: the found size, or everything the extents hold when it is unknown.
std::uint64_t WriteSize(const IFileProperties& p) {
    const std::int64_t size = p.GetSize();
    return size < 0 ? UINT64_MAX : static_cast<std::uint64_t>(size);
}

std::int32_t CopyExtents(const IDataRunList& extents, CRecoverContext& context, IByteSink& output,
                         std::uint64_t size) {
    if (size == 0) return kWriteDone;
    std::vector<std::uint8_t> piece(kPieceBytes);
    for (const DataRun& run : extents.Runs()) {
        const std::uint64_t sectors = SaturatingMul(run.length, context.sectorsPerCluster);
        for (std::uint64_t done = 0; done < sectors;) {
            const std::uint64_t count = std::min(kPieceSectors, sectors - done);
            const std::size_t bytes = static_cast<std::size_t>(count * kSectorSize);
            ReadOrZeros(context, run.start, done, count, std::span(piece.data(), bytes));
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size));
            if (!output.Write(support::Bytes(piece.data(), n))) return kWriteFailed;
            if (Cancelled(Report(context, n))) return kWriteCancelled;
            size -= n;
            if (size == 0) return kWriteDone;
            done += count;
        }
    }
    return kWriteDone;
}

}  // namespace recover
