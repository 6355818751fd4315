// Which sectors of a scanned device lie in clusters that found files already use.
#pragma once

#include <cstdint>
#include <vector>

class IIsClusterUsed {
public:
    virtual ~IIsClusterUsed() = default;
    // True when the sector lies in a used cluster of the volume, or outside the volume.
    [[nodiscard]] virtual bool IsClusterUsed(std::uint64_t sector) const = 0;
};

// One bit per cluster of one volume (set = used). The bit set belongs to the engine that
// filled it.
class CClusterUseBitMap : public IIsClusterUsed {
public:
    CClusterUseBitMap(const std::vector<bool>* bits, std::uint64_t firstSector,
                      std::uint8_t sectorsPerCluster, std::uint64_t clusterCount)
        : bits(bits), firstSector(firstSector), sectorsPerCluster(sectorsPerCluster),
          clusterCount(clusterCount) {}

    [[nodiscard]] bool IsClusterUsed(std::uint64_t sector) const override {
        if (sector < firstSector || sectorsPerCluster == 0 || bits == nullptr) return true;
        const std::uint64_t c = (sector - firstSector) / sectorsPerCluster;
        if (c >= clusterCount || c >= bits->size()) return true;
        return (*bits)[static_cast<std::size_t>(c)];
    }

private:
    const std::vector<bool>* bits;  // not owned
    std::uint64_t firstSector;
    std::uint8_t sectorsPerCluster;
    std::uint64_t clusterCount;
};
