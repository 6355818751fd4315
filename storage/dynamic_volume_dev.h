// The volumes of dynamic disks as devices: each maps a volume sector to the member disks'
// sectors. Simple, spanned, striped, RAID-5 (left-symmetric parity, one missing column rebuilt)
// and mirrored volumes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/fs_type.h"
#include "storage/storage_dev.h"

enum DynamicVolumeKind : std::int32_t {
    kVolumeSimple = 2,
    kVolumeMirror = 3,
    kVolumeSpanned = 4,
    kVolumeStriped = 5,
    kVolumeRaid5 = 6,
};

// "SIMPLE", "MIRROR", "SPANNED", "STRIPPED", "RAID5"; "UNKNOWN" for any other code.
const char* DynamicVolumeKindName(std::int32_t kind);

struct DynamicVolumeInfo {
    std::string groupName;   // at most 32 characters
    std::string volumeName;  // at most 128 characters
    std::int32_t fsType = kFsUnknown;
    std::uint64_t size = 0;  // sectors
};

// One extent of a volume on one member disk.
struct DynamicExtent {
    std::int32_t columnIndex = 0;
    std::string diskName;
    std::uint64_t diskStart = 0;  // absolute first sector on the disk
    std::uint64_t volumeOffset = 0;
    std::uint64_t size = 0;
    IStorageDev* disk = nullptr;  // not owned; none when the member disk is absent

    bool operator==(const DynamicExtent&) const = default;
};

// Sorts by volume offset, then by column index.
void SortExtents(std::vector<DynamicExtent>& extents);

class IDynamicDevice : public IStorageDev {
public:
    [[nodiscard]] bool ReadSectors(void* buffer, std::uint64_t firstSector,
                                   std::uint64_t sectorCount) override = 0;
    std::uint64_t GetSectorCount() override = 0;
    std::int32_t GetDeviceType() override { return kDevDynamicVolume; }
    ~IDynamicDevice() override = default;
    // Same kind and equal extent lists.
    virtual bool IsSameVolume(IDynamicDevice* other) = 0;
    virtual std::int32_t GetVolumeKind() = 0;
    virtual std::int32_t GetFsType() = 0;
    // Appends the extents (a mirror those of both plexes).
    virtual void GetExtents(std::vector<DynamicExtent>& list) = 0;
    // No drive letters on this platform.
    virtual char GetDriveLetter() { return 0; }

    // Like ReadSectors, but true only when every sector came from a member disk (no hole left
    // as zeros): what a mirror asks of its plexes before it trusts one.
    [[nodiscard]] virtual bool ReadComplete(void* buffer, std::uint64_t firstSector,
                                            std::uint64_t sectorCount) = 0;
};

// What the five devices share: the kind, the info, the extents, the range rule of a read.
class CDynamicVolumeDevice : public IDynamicDevice {
public:
    CDynamicVolumeDevice(std::int32_t kind, DynamicVolumeInfo info, std::vector<DynamicExtent> extents);

    [[nodiscard]] bool ReadSectors(void* buffer, std::uint64_t firstSector,
                                   std::uint64_t sectorCount) override;
    std::uint64_t GetSectorCount() override { return info.size; }
    bool IsSameVolume(IDynamicDevice* other) override;
    std::int32_t GetVolumeKind() override { return kind; }
    std::int32_t GetFsType() override { return info.fsType; }
    void GetExtents(std::vector<DynamicExtent>& list) override;
    [[nodiscard]] bool ReadComplete(void* buffer, std::uint64_t firstSector,
                                    std::uint64_t sectorCount) override;

    [[nodiscard]] const DynamicVolumeInfo& Info() const { return info; }
    void SetFsType(std::int32_t fsType) { info.fsType = fsType; }
    void SetSize(std::uint64_t size) { info.size = size; }

protected:
    // Reads a run already inside the volume into a zeroed buffer; holes set when some sector
    // was left as zeros. The result is the device's answer.
    virtual bool ReadRun(std::uint8_t* out, std::uint64_t first, std::uint64_t count, bool& holes) = 0;
    // Reads count sectors at `within` sectors into extent e; false for a missing disk, a
    // position past the arithmetic, or a failed read.
    static bool ReadExtent(const DynamicExtent& e, std::uint8_t* out, std::uint64_t within,
                           std::uint64_t count);

    std::int32_t kind;
    DynamicVolumeInfo info;
    std::vector<DynamicExtent> extents;

private:
    bool Read(void* buffer, std::uint64_t first, std::uint64_t count, bool& holes);
};

class CSimpleVolumeDevice : public CDynamicVolumeDevice {
public:
    CSimpleVolumeDevice(DynamicVolumeInfo info, std::vector<DynamicExtent> extents)
        : CDynamicVolumeDevice(kVolumeSimple, std::move(info), std::move(extents)) {}

protected:
    bool ReadRun(std::uint8_t* out, std::uint64_t first, std::uint64_t count, bool& holes) override;
};

class CSpannedVolumeDevice : public CDynamicVolumeDevice {
public:
    CSpannedVolumeDevice(DynamicVolumeInfo info, std::vector<DynamicExtent> extents)
        : CDynamicVolumeDevice(kVolumeSpanned, std::move(info), std::move(extents)) {}

protected:
    bool ReadRun(std::uint8_t* out, std::uint64_t first, std::uint64_t count, bool& holes) override;
};

inline constexpr std::uint64_t kStripeSectors = 128;

// Where a volume sector of a striped or RAID-5 volume lies: its column and the sector within
// that column's extent (before the extent's own start).
struct StripePlace {
    std::uint64_t column = 0;
    std::uint64_t columnSector = 0;  // row x stripe + within
    std::uint64_t piece = 0;         // sectors left in this stripe unit
};
StripePlace StripedPlace(std::uint64_t position, std::uint64_t columns);
// RAID-5, left-symmetric: also the row's parity column.
StripePlace Raid5Place(std::uint64_t position, std::uint64_t columns, std::uint64_t* parityColumn = nullptr);

class CStripedVolumeDevice : public CDynamicVolumeDevice {
public:
    CStripedVolumeDevice(DynamicVolumeInfo info, std::vector<DynamicExtent> extents)
        : CDynamicVolumeDevice(kVolumeStriped, std::move(info), std::move(extents)) {}

protected:
    bool ReadRun(std::uint8_t* out, std::uint64_t first, std::uint64_t count, bool& holes) override;
};

class CRaid5VolumeDevice : public CDynamicVolumeDevice {
public:
    CRaid5VolumeDevice(DynamicVolumeInfo info, std::vector<DynamicExtent> extents)
        : CDynamicVolumeDevice(kVolumeRaid5, std::move(info), std::move(extents)) {}

protected:
    bool ReadRun(std::uint8_t* out, std::uint64_t first, std::uint64_t count, bool& holes) override;
};

// Two plexes of one volume; each chunk of 63 sectors comes from the first plex that gives all
// of it, else sector by sector.
class CMirrorVolumeDevice : public CDynamicVolumeDevice {
public:
    CMirrorVolumeDevice(DynamicVolumeInfo info, std::unique_ptr<CDynamicVolumeDevice> first,
                        std::unique_ptr<CDynamicVolumeDevice> second);
    void GetExtents(std::vector<DynamicExtent>& list) override;

protected:
    bool ReadRun(std::uint8_t* out, std::uint64_t first, std::uint64_t count, bool& holes) override;

private:
    std::unique_ptr<CDynamicVolumeDevice> plexes[2];
};
