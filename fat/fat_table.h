// The File Allocation Table: one copy of each width read from the device with its sanity
// tests, and the pair of copies a tree build asks for next clusters.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "model/build_callback.h"
#include "storage/storage_dev.h"

namespace fat {
using Bytes = std::span<const std::uint8_t>;
}  // namespace fat

namespace fat {

// GetNextCluster answers: below 2 no next cluster; from kEndOfChain on, end of chain.
inline constexpr std::uint32_t kEndOfChain = 0x0FFFFFF8;
// FAT12 0xFFF, FAT16 0xFFFF and FAT32 0xFFFFFFFF all decode to this value.
inline constexpr std::uint32_t kAllOnes = 0xFFFFFFFF;

}  // namespace fat

// The first 8 bytes hold entries 0 and 1 of a FAT of any width.
[[nodiscard]] bool IsFATStartSector(fat::Bytes sector);

// Reader of FAT entries: 0 free or unknown, below 2 no next cluster, from 0x0FFFFFF8 end.
class IFATTable {
public:
    virtual ~IFATTable() = default;
    [[nodiscard]] virtual std::uint32_t GetNextCluster(std::uint32_t cluster) const = 0;

    IFATTable() = default;
    IFATTable(const IFATTable&) = delete;
    IFATTable& operator=(const IFATTable&) = delete;
};

// One loaded copy of the FAT. Outside its class's window of sectors per FAT (in 512-byte
// sectors) it keeps no buffer, answers 0 for every cluster and fails Validate. Only the entries
// the volume's clusters need are loaded (LimitEntries); long loads and checks poll the cancel
// of a progress sink when one is given.
class CFATTable {
public:
    CFATTable(IStorageDev* device, std::uint64_t firstSector, std::uint32_t sectorsPerFat,
              std::uint32_t entryCount)
        : device(device), firstSector(firstSector), sectorsPerFat(sectorsPerFat),
          entryCount(entryCount) {}
    virtual ~CFATTable() = default;
    [[nodiscard]] virtual std::uint32_t GetNextCluster(std::uint32_t cluster) const = 0;
    [[nodiscard]] virtual bool Validate() const = 0;
    // Whether this class loads a copy of that many sectors.
    [[nodiscard]] virtual bool InWindow() const = 0;

    // Reads the copy (the sectors its entry count needs, at most sectors per FAT) in pieces of
    // 1 MiB. A copy that would end past the device is not read (and nothing is allocated for
    // it); false as well when the sink cancelled.
    [[nodiscard]] bool LoadFromDevice();
    // Keeps at most entries entries (the volume's clusters + 2): fewer sectors are read and
    // checked. Before the load.
    void LimitEntries(std::uint64_t entries);
    // The progress sink whose cancel long loads and checks poll (not owned; may be none).
    void SetProgress(IDIRBuildCallback* sink) { progress = sink; }
    // Takes the table bytes directly (tests, fuzzing); false outside the window or when the
    // bytes are not exactly sectors per FAT x 512.
    [[nodiscard]] bool LoadFromBytes(std::vector<std::uint8_t> bytes);

    [[nodiscard]] std::uint32_t EntryCount() const { return entryCount; }
    [[nodiscard]] std::uint32_t SectorsPerFat() const { return sectorsPerFat; }
    [[nodiscard]] bool IsLoaded() const { return !table.empty(); }
    [[nodiscard]] std::size_t LoadedBytes() const { return table.size(); }

    CFATTable(const CFATTable&) = delete;
    CFATTable& operator=(const CFATTable&) = delete;

protected:
    // The raw value of entry cluster (no end-of-chain translation); 0 outside the table.
    [[nodiscard]] virtual std::uint32_t RawEntry(std::uint32_t cluster) const = 0;
    // Entry test and chain test over clusters 2 .. N - 1; highest is the largest value that
    // still names a next cluster (0xFFF6 or 0x0FFFFFF6). False as well when the sink cancelled.
    [[nodiscard]] bool EntriesAndChainsAreSound(std::uint32_t highest) const;
    // Bytes of table the first `entries` entries take.
    [[nodiscard]] virtual std::uint64_t EntryBytes(std::uint64_t entries) const = 0;
    // True when the sink says the user cancelled.
    [[nodiscard]] bool Cancelled() const;
    [[nodiscard]] fat::Bytes Table() const { return table; }

    IStorageDev* device;  // not owned
    std::uint64_t firstSector;
    std::uint32_t sectorsPerFat;
    std::uint32_t entryCount;
    IDIRBuildCallback* progress = nullptr;  // not owned

private:
    std::vector<std::uint8_t> table;
};

class CFAT12Table : public CFATTable {
public:
    CFAT12Table(IStorageDev* device, std::uint64_t firstSector, std::uint32_t sectorsPerFat);
    [[nodiscard]] std::uint32_t GetNextCluster(std::uint32_t cluster) const override;
    [[nodiscard]] bool Validate() const override;
    // Up to 8 KiB: the 6 KiB the largest FAT12 needs, rounded up to whole 4096-byte sectors.
    [[nodiscard]] bool InWindow() const override { return sectorsPerFat >= 1 && sectorsPerFat <= 16; }

protected:
    [[nodiscard]] std::uint32_t RawEntry(std::uint32_t cluster) const override;
    [[nodiscard]] std::uint64_t EntryBytes(std::uint64_t entries) const override { return (entries * 3 + 1) / 2; }
};

class CFAT16Table : public CFATTable {
public:
    CFAT16Table(IStorageDev* device, std::uint64_t firstSector, std::uint32_t sectorsPerFat);
    [[nodiscard]] std::uint32_t GetNextCluster(std::uint32_t cluster) const override;
    [[nodiscard]] bool Validate() const override;
    [[nodiscard]] bool InWindow() const override { return sectorsPerFat >= 12 && sectorsPerFat <= 256; }

protected:
    [[nodiscard]] std::uint32_t RawEntry(std::uint32_t cluster) const override;
    [[nodiscard]] std::uint64_t EntryBytes(std::uint64_t entries) const override { return entries * 2; }
};

class CFAT32Table : public CFATTable {
public:
    CFAT32Table(IStorageDev* device, std::uint64_t firstSector, std::uint32_t sectorsPerFat);
    [[nodiscard]] std::uint32_t GetNextCluster(std::uint32_t cluster) const override;
    [[nodiscard]] bool Validate() const override;
    [[nodiscard]] bool InWindow() const override {
        return sectorsPerFat >= 256 && sectorsPerFat <= kMaxFat32Sectors;
    }
    static constexpr std::uint32_t kMaxFat32Sectors = 128000;

protected:
    [[nodiscard]] std::uint32_t RawEntry(std::uint32_t cluster) const override;
    [[nodiscard]] std::uint64_t EntryBytes(std::uint64_t entries) const override { return entries * 4; }
};

// Up to two copies; asks the first if present, else the second, else answers 0.
class CTwoFATTable : public IFATTable {
public:
    CTwoFATTable(std::unique_ptr<CFATTable> first, std::unique_ptr<CFATTable> second)
        : first(std::move(first)), second(std::move(second)) {}
    [[nodiscard]] std::uint32_t GetNextCluster(std::uint32_t cluster) const override;
    [[nodiscard]] const CFATTable* First() const { return first.get(); }
    [[nodiscard]] const CFATTable* Second() const { return second.get(); }

private:
    std::unique_ptr<CFATTable> first;
    std::unique_ptr<CFATTable> second;
};

// The copy of that type (0/1/2), loaded when in its window and validated; none otherwise.
// maxEntries (the volume's clusters + 2) bounds what is read; progress (may be none) is polled.
inline constexpr std::uint64_t kAllEntries = ~std::uint64_t{0};
[[nodiscard]] std::unique_ptr<CFATTable> CreateFATTable(IStorageDev* device, std::int32_t type,
                                                        std::uint64_t firstSector,
                                                        std::uint32_t sectorsPerFat,
                                                        std::uint64_t maxEntries = kAllEntries,
                                                        IDIRBuildCallback* progress = nullptr);
// The second copy is read only when the first was not requested or failed its test.
[[nodiscard]] std::unique_ptr<CTwoFATTable> CreateTwoFATTable(IStorageDev* device,
                                                              std::uint64_t firstFatSector,
                                                              std::int32_t type,
                                                              std::uint32_t sectorsPerFat,
                                                              bool useFirst, bool useSecond,
                                                              std::uint64_t maxEntries = kAllEntries,
                                                              IDIRBuildCallback* progress = nullptr);
