// Drives the dynamic-disk database reader and the volume devices over one input taken as a
// whole small member disk (its private header at sector 6, or its last sector), twice over:
// as one member, and as two members that carry the same database. Shared by the libFuzzer
// target and the unit test that replays the kept inputs.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/dynamic_volumes.h"
#include "testkit/memory_dev.h"

namespace ldm_fuzz {

// False when a result breaks what the reader promises: every listed volume has a device, and
// reads inside it answer without running past the buffer (the sanitizers watch the rest).
inline bool ExerciseLdmDisk(const std::vector<std::uint8_t>& bytes) {
    testkit::MemoryDev first(bytes);
    testkit::MemoryDev second(bytes);
    for (const std::vector<IStorageDev*>& disks : {std::vector<IStorageDev*>{&first},
                                                   std::vector<IStorageDev*>{&first, &second}}) {
        std::vector<DynamicVolumeRecord> list;
        const int count = BuildDynamicVolumes(disks, list, nullptr);
        if (count < 0 || static_cast<std::size_t>(count) != list.size()) return false;
        std::vector<std::uint8_t> buffer(300 * kSectorSize);
        for (DynamicVolumeRecord& r : list) {
            if (!r.device || r.size != r.device->GetSectorCount()) return false;
            const std::uint64_t size = r.device->GetSectorCount();
            const std::uint64_t n = size < 300 ? size : 300;
            (void)r.device->ReadSectors(buffer.data(), 0, n);
            (void)r.device->ReadSectors(buffer.data(), size - n, n);
            (void)r.device->ReadSectors(buffer.data(), size / 2, n / 2);
            std::vector<DynamicExtent> extents;
            r.device->GetExtents(extents);
        }
    }
    return true;
}

}  // namespace ldm_fuzz
