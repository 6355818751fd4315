// Drives the exFAT engine over one input taken as a whole volume: the boot checksum is made to
// match first (so that mutations reach the folders), then mount, tree, extents. Shared by the
// libFuzzer target and the unit tests that replay and mutate inputs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "exfat/exfat_tree.h"
#include "exfat/exfat_volume.h"
#include "model/file_node.h"
#include "testkit/memory_dev.h"

namespace exfat_fuzz {

// Rewrites the checksum sector of a volume with 512-byte to 4 KiB sectors so that it matches.
inline void MatchBootChecksum(std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 512) return;
    const std::uint8_t shift = bytes[108] < 9 || bytes[108] > 12 ? 9 : bytes[108];
    const std::size_t sector = std::size_t{1} << shift;
    if (bytes.size() < 12 * sector) return;
    const std::uint32_t sum = exfat::BootChecksum(std::span<const std::uint8_t>(bytes).first(11 * sector), sector);
    for (std::size_t off = 11 * sector; off < 12 * sector; off += 4) {
        for (std::size_t i = 0; i < 4; ++i) bytes[off + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    }
}

// False when a result breaks what the engine promises (names of at most 255 characters, states
// 0 or deleted, extents inside the volume's clusters).
inline bool ExerciseExFatVolume(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> bytes(input.begin(), input.end());
    MatchBootChecksum(bytes);
    testkit::MemoryDev dev(std::move(bytes));
    CExFATVolume volume;
    std::uint32_t folders = 0;
    if (MountExFAT(volume, &dev, folders) != kExFatMounted) return true;
    const std::uint64_t clusters = volume.usableClusters;
    TreePtr root(BuildExFATTree(volume, 0, folders, nullptr));
    UnmountExFAT(volume);
    if (!root) return false;  // nothing cancels here
    bool ok = true;
    VisitPreOrder(root.get(), [&](CFileNode* node, int) {
        const IFileProperties* p = node->GetProperties();
        if (p->GetNameLength() > 255 || (p->GetState() & ~kStateDeleted) != 0) ok = false;
        if (const IDataRunList* runs = p->GetDataRunList()) {
            for (const DataRun& r : runs->Runs()) {
                if (r.start < 0 || static_cast<std::uint64_t>(r.start) >= clusters || r.length > clusters) ok = false;
            }
        }
        return true;
    });
    return ok;
}

}  // namespace exfat_fuzz
