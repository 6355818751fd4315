/*
 * Fills the NtfsDataReader hooks from the NTFS engine. The two byte reads go through ReadInto,
 * which sizes a buffer to a fixed cap and trims it to the count the engine reports. The
 * compression unit comes from the node's NTFS properties. The reader is built once, on the first
 * call, and the same object is returned after that.
 */
#include "recover/ntfs_hooks.h"

#include "model/file_node.h"
#include "ntfs/ntfs_properties.h"

namespace recover {

namespace {

constexpr std::size_t kMaxResident = 4096;
constexpr std::size_t kMaxEfs = 65536;

bool ReadInto(std::optional<std::size_t> (*reader)(const CFileNode*, IStorageDev*, std::span<std::uint8_t>),
              std::size_t capacity, IStorageDev& device, const CFileNode& node,
              std::vector<std::uint8_t>& out) {
    // The buffer is filled to capacity first, so the engine sees a span of exactly that size.
    out.assign(capacity, 0);
    const auto got = reader(&node, &device, out);
    // A count larger than the buffer is treated as a failed read, and the output is left empty.
    if (!got || *got > capacity) {
        out.clear();
        return false;
    }
    out.resize(*got);
    return true;
}

}  // namespace

const NtfsDataReader& NtfsEngineDataReader() {
    static const NtfsDataReader reader = [] {
        NtfsDataReader r;
        r.readResidentData = [](IStorageDev& device, const CFileNode& node, std::vector<std::uint8_t>& data) {
            return ReadInto(&ReadResidentData, kMaxResident, device, node, data);
        };
        r.readEfsStream = [](IStorageDev& device, const CFileNode& node, std::vector<std::uint8_t>& data) {
            return ReadInto(&ReadEfsStream, kMaxEfs, device, node, data);
        };
        r.compressionUnitClusters = [](const CFileNode& node) -> std::uint32_t {
            const auto* p = dynamic_cast<const CNTFSFileProperties*>(node.GetProperties());
            // A node whose properties are absent or are not NTFS properties reports 0 (unknown),
            // because dynamic_cast of a null pointer or of another type yields null.
            return p != nullptr ? p->GetCompressionUnitClusters() : 0;
        };
        return r;
    }();
    return reader;
}

}  // namespace recover
