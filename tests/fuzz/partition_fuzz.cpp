// libFuzzer target over whole small disks: the partition tables (MBR, extended boot record
// chains, GPT) and the file-system probe of every partition they name. Inputs up to 64 KiB are
// the disk's first sectors. See tests/fuzz/CMakeLists.txt for the build.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/partition_table.h"
#include "volume/volume_list.h"
#include "testkit/memory_dev.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    testkit::MemoryDev disk(std::vector<std::uint8_t>(data, data + size));
    PartitionList list;
    const int count = volume::ListVolumes(&disk, list);
    if (count < 0 || static_cast<std::size_t>(count) != list.size()) __builtin_trap();
    for (const PartitionEntry& p : list) {
        // Every window lies on the disk and is not empty.
        if (p.sectorCount == 0 || p.firstSector >= disk.GetSectorCount() ||
            p.sectorCount > disk.GetSectorCount() - p.firstSector) {
            __builtin_trap();
        }
    }
    return 0;
}
