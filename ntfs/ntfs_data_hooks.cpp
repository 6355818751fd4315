/*
 * Builds one table of NTFS hooks, created once on first use. The hooks read resident data and the
 * encryption stream into bounded buffers, report a node's compression unit, say whether a file can
 * be decompressed, decode compressed files into a sink, and wrap an output file as the framed sink
 * for an encrypted file's raw backup stream. WriteCompressedData splits the run list into
 * compression-unit pieces, then walks them in order through one unit-sized buffer. Each piece is
 * written as stored bytes, decompressed bytes or zeros until size runs out, and after each piece
 * the byte count goes to the cluster source, which may cancel.
 */
#include "ntfs/ntfs_data_hooks.h"

#include <algorithm>
#include <optional>
#include <span>

#include "model/file_node.h"
#include "ntfs/efs_stream.h"
#include "ntfs/lznt1.h"
#include "ntfs/ntfs_properties.h"
#include "storage/storage_dev.h"

namespace ntfs {

namespace {

// Buffer bound for resident data; a reader reporting more than this is treated as failure.
constexpr std::size_t kMaxResident = 4096;
constexpr std::size_t kMaxEfs = 65536;
// Compressed data is decoded for clusters of at most 4 KiB and units of 16 clusters.
constexpr std::uint32_t kMaxCompressedSectorsPerCluster = 8;
// Results of WriteCompressedData, returned as-is through the writeCompressed hook.
enum : std::int32_t { kWriteDone = 0, kWriteFailed = 1, kWriteCancelled = 2 };

// Zero-fills out to capacity so the reader writes into a fixed span, then trims out to the count
// it reports. No count, or a count above capacity, leaves out empty and returns false.
bool ReadInto(std::optional<std::size_t> (*reader)(const CFileNode*, IStorageDev*, std::span<std::uint8_t>),
              std::size_t capacity, IStorageDev& device, const CFileNode& node,
              std::vector<std::uint8_t>& out) {
    out.assign(capacity, 0);
    const auto got = reader(&node, &device, out);
    if (!got || *got > capacity) {
        out.clear();
        return false;
    }
    out.resize(*got);
    return true;
}

// Returns 0 when the node's properties are not NTFS properties, since the dynamic_cast then yields
// null.
std::uint32_t UnitOf(const CFileNode& node) {
    const auto* p = dynamic_cast<const CNTFSFileProperties*>(node.GetProperties());
    return p != nullptr ? p->GetCompressionUnitClusters() : 0;
}

// The raw backup stream of an encrypted file around the output file.
class EfsFramedSink : public IFramedSink {
public:
    // Each chunk of the stream goes through file.Write; file is captured by reference, so it must
    // outlive this sink.
    EfsFramedSink(IByteSink& file, std::uint64_t fileSize)
        : stream([&file](support::Bytes b) { return file.Write(b); }, fileSize) {}
    bool Begin(support::Bytes metadata) override {
        // Oversized metadata is refused before the stream is started.
        return metadata.size() <= efs_stream::kMaxMetadataBytes && stream.Begin(metadata);
    }
    bool Write(support::Bytes bytes) override { return stream.Add(bytes); }
    bool Finish() override { return stream.Finish(); }

private:
    EfsStreamWriter stream;
};

}  // namespace

std::int32_t WriteCompressedData(IByteSink& output, const IDataRunList& extents, std::uint64_t size,
                                 IClusterSource& clusters) {
    const std::uint32_t perCluster = clusters.SectorsPerCluster();
    // The same range that canDecompress accepts; anything else fails before any byte is written.
    if (perCluster == 0 || perCluster > kMaxCompressedSectorsPerCluster) return kWriteFailed;
    const std::uint64_t clusterBytes = std::uint64_t{perCluster} * kSectorSize;
    // Rounds up to whole clusters, e.g. size 10000 with 4096-byte clusters gives 2 + 1 = 3.
    const std::uint64_t clustersNeeded = size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
    // The predicate tells the splitter to stop when the source stops going on; no result then
    // means cancelled.
    const auto pieces = SplitCompressionUnits(extents, clustersNeeded, [&clusters] { return !clusters.KeepGoing(); });
    if (!pieces) return kWriteCancelled;

    const std::uint64_t unitBytes = kCompressionUnitClusters * clusterBytes;  // at most 64 KiB
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(unitBytes));
    const std::vector<UnitPiece>& list = *pieces;
    // Ends at the last piece or once size reaches 0; each branch advances i itself, the compressed
    // one past every piece of its unit.
    for (std::size_t i = 0; i < list.size() && size > 0;) {
        const UnitPiece& piece = list[i];
        std::uint64_t written = 0;
        if (piece.kind == kUnitCompressed) {
            // The unit's real clusters, then its sparse padding (skipped).
            std::size_t filled = 0;
            std::size_t j = i;
            // Gathers the consecutive pieces of one unit into the buffer; pieces with a negative
            // start are its sparse tail and add nothing.
            for (; j < list.size() && list[j].unit == piece.unit; ++j) {
                if (list[j].start < 0) continue;
                const std::size_t bytes = static_cast<std::size_t>(list[j].length * clusterBytes);
                clusters.Read(list[j].start, 0, list[j].length * perCluster,
                            std::span(buffer.data() + filled, bytes));
                filled += bytes;
            }
            i = j;
            const support::Bytes data(buffer.data(), filled);
            bool failed = false;
            // A unit whose first two bytes are both zero is copied as read, cut to the remaining
            // size, instead of being decoded.
            if (filled >= 2 && (data[0] | data[1]) == 0) {
                written = std::min<std::uint64_t>(filled, size);
                failed = !output.Write(data.first(static_cast<std::size_t>(written)));
            } else {
                // Each decoded chunk is cut to what size still allows; returning false stops the
                // decoder after a failed write or once size is reached.
                Lznt1ForEachChunk(data, [&](support::Bytes chunkOutput) {
                    const auto n = static_cast<std::size_t>(
                        std::min<std::uint64_t>(chunkOutput.size(), size - written));
                    if (!output.Write(chunkOutput.first(n))) failed = true;
                    written += n;
                    return !failed && written < size;
                });
                // A damaged unit that gives less than 64 KiB keeps later units in place.
                if (!failed && written < unitBytes && written < size) {
                    // E.g. unitBytes 65536, written 20000, size 100000: pad is min(45536, 80000) =
                    // 45536 zero bytes.
                    const std::uint64_t pad = std::min(unitBytes - written, size - written);
                    failed = !WriteZeros(output, pad);
                    written += pad;
                }
            }
            if (failed) return kWriteFailed;
        } else {
            const std::uint64_t bytes = piece.length * clusterBytes;
            written = std::min(bytes, size);
            // A piece with a negative start is written as zeros even when it is not marked sparse.
            if (piece.kind == kUnitSparse || piece.start < 0) {
                if (!WriteZeros(output, written)) return kWriteFailed;
            } else {
                const std::span<std::uint8_t> span(buffer.data(), static_cast<std::size_t>(bytes));
                clusters.Read(piece.start, 0, piece.length * perCluster, span);
                if (!output.Write(support::Bytes(span.data(), static_cast<std::size_t>(written)))) {
                    return kWriteFailed;
                }
            }
            ++i;
        }
        size -= written;
        // Size shrinks before Written is told the count, so a cancel after the last piece still
        // returns cancelled.
        if (!clusters.Written(written)) return kWriteCancelled;
    }
    return kWriteDone;
}


const NtfsDataHooks& DataHooks() {
    // Function-local static, so the table is built once even with concurrent first calls.
    static const NtfsDataHooks hooks = [] {
        NtfsDataHooks h;
        h.readResidentData = [](IStorageDev& device, const CFileNode& node, std::vector<std::uint8_t>& data) {
            return ReadInto(&ReadResidentData, kMaxResident, device, node, data);
        };
        h.readEfsStream = [](IStorageDev& device, const CFileNode& node, std::vector<std::uint8_t>& data) {
            return ReadInto(&ReadEfsStream, kMaxEfs, device, node, data);
        };
        h.compressionUnitClusters = &UnitOf;
        h.canDecompress = [](std::uint32_t unit, std::uint32_t sectorsPerCluster) {
            if (sectorsPerCluster == 0 || sectorsPerCluster > kMaxCompressedSectorsPerCluster) return false;
            // Unit 0, as UnitOf reports for non-NTFS properties, is accepted next to the one
            // supported unit size.
            return unit == 0 || unit == kCompressionUnitClusters;
        };
        h.writeCompressed = &WriteCompressedData;
        // The returned sink keeps a reference to file, which must stay alive while the sink is
        // used.
        h.makeEfsStream = [](IByteSink& file, std::uint64_t fileSize) -> std::unique_ptr<IFramedSink> {
            return std::make_unique<EfsFramedSink>(file, fileSize);
        };
        return h;
    }();
    return hooks;
}

}  // namespace ntfs
