/*
 * Turns one NTFS file record, with its extension records, into the properties the rest of the
 * program sees. RecordObject::Make applies the fix-ups to a private copy, and AddExtension or
 * LoadExtensions attach extension records behind it; FindRecordAttribute then counts attributes
 * across the base record first and each extension in load order. MakeNtfsProperties takes the
 * name, parent and first times from ChooseFileName, overlays the $STANDARD_INFORMATION times and
 * flags, and lets CollectData merge every unnamed $DATA into one resident or non-resident run
 * list. CompleteSizeFromRuns and CapSizeToVolume adjust the size afterwards. ReadResidentData and
 * ReadEfsStream read the record again from the device through LoadRecord.
 */
#include "ntfs/ntfs_properties.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "model/file_node.h"
#include "storage/storage_dev.h"
#include "support/byte_reader.h"
#include "support/checked_math.h"

using support::LeReader;

namespace {

// Bounds the buffers of LoadRecord and LoadExtensions; LoadRecord clamps a larger stored count to
// this, while LoadExtensions refuses it.
constexpr std::uint32_t kMaxSectorsPerRecord = 128;  // 64 KiB records at most

// Copies the low bits of $STANDARD_INFORMATION flags that the attribute mask shares.
constexpr std::uint32_t kCopiedFileFlags = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;

// Values above the largest int64 saturate, e.g. 2^63 becomes 2^63-1, so an unsigned on-disk size
// never turns into the negative size that CompleteSizeFromRuns reads as unknown.
std::int64_t ClampSize(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value);
}

// The chosen name and the times, size and folder flag that come with it (the name a view
// into the record).
struct ChosenName {
    // A copy of the parsed fields; its nameBytes still point into the record, which must outlive
    // it.
    ntfs::FileNameFields info;
    // A full file reference (number and sequence), which may differ from info.parentReference.
    std::uint64_t reportedParent = 0;
};

// Only the first two $FILE_NAME attributes are looked at, counted across all parts. The second is
// chosen when it is in the Win32 name space, otherwise the first; e.g. a short name first and a
// Win32 name second gives the second. None when neither parses or the chosen name has no
// characters.
std::optional<ChosenName> ChooseFileName(const ntfs::RecordObject& record) {
    std::optional<ntfs::FileNameFields> f1;
    std::optional<ntfs::FileNameFields> f2;
    if (const auto a = record.FindRecordAttribute(ntfs::attr::kFileName, 0)) f1 = ntfs::ReadFileNameFields(a->bytes);
    if (const auto a = record.FindRecordAttribute(ntfs::attr::kFileName, 1)) f2 = ntfs::ReadFileNameFields(a->bytes);
    const ntfs::FileNameFields* chosen = nullptr;
    if (f2 && f2->nameSpace == ntfs::fname::kWin32) {
        chosen = &*f2;
    } else if (f1) {
        chosen = &*f1;
    }
    if (chosen == nullptr || chosen->nameBytes.empty()) return std::nullopt;
    // The parent defaults to the chosen name's own parent, which stays when neither candidate
    // below qualifies.
    ChosenName out{*chosen, chosen->parentReference};
    // A parent whose reference number is below 5 is passed over: the second name's parent is tried
    // first, then the first's, whichever name was chosen.
    if (f2 && ntfs::ReferenceNumber(f2->parentReference) >= 5) {
        out.reportedParent = f2->parentReference;
    } else if (f1 && ntfs::ReferenceNumber(f1->parentReference) >= 5) {
        out.reportedParent = f1->parentReference;
    }
    return out;
}

// Gathers the unnamed $DATA of every record into the properties.
void CollectData(const ntfs::RecordObject& record, CNTFSFileProperties& p) {
    // Non-resident pieces from every part, decoded with their own first VCN and gathered before
    // being ordered.
    ntfs::VcnRuns runs;
    // n indexes across the base and extension records; the loop ends at the first n that
    // FindRecordAttribute cannot find.
    for (std::size_t n = 0;; ++n) {
        const auto found = record.FindRecordAttribute(ntfs::attr::kData, n);
        if (!found) break;
        const ntfs::Bytes a = found->bytes;
        if (ntfs::IsNamed(a)) continue;  // alternate streams contribute nothing
        const std::uint16_t flags = ntfs::AttributeFlags(a);
        // Compression and encryption flags are OR'd from every unnamed piece, resident or not.
        if ((flags & ntfs::attr::kCompressed) != 0) p.attributes |= kAttrCompressed;
        if ((flags & ntfs::attr::kEncrypted) != 0) p.attributes |= kAttrEncrypted;
        // The first resident unnamed $DATA ends the search: the list points at the sector of the
        // part holding it, the size is its content length, and any non-resident pieces already
        // gathered are dropped.
        if (!ntfs::IsNonResident(a)) {
            const auto contentOffset = ntfs::ResidentContentOffset(a);
            if (!contentOffset) continue;
            // Offsets inside a record of at most 64 KiB: held as 32 bits.
            const auto offset = static_cast<std::int32_t>(found->offset + *contentOffset);
            // found->sector is the sector of the record that holds this attribute, which may be an
            // extension rather than the base.
            p.dataRuns = std::make_unique<CResidentNTFSDataRunList>(found->sector, offset);
            p.size = LeReader(a).U32(ntfs::attr::kContentLength);
            runs.clear();
            break;
        }
        const auto h = ntfs::ReadNonResidentHeader(a);
        if (!h) continue;
        const ntfs::Bytes list = ntfs::RunListBytes(a);
        // A piece with a bad run list adds no extents but can still supply the size and unit
        // below.
        if (ntfs::IsValidRunList(list)) {
            const ntfs::VcnRuns piece = ntfs::DecodeRunList(list, h->firstVcn);
            runs.insert(runs.end(), piece.begin(), piece.end());
        }
        // Only the piece starting at VCN 0 carries the size and compression unit. The size from
        // the name is replaced when it is not positive or smaller: a name size of 0 and a real
        // size of 5000 give 5000, while a name size of 8000 against 5000 stays 8000.
        if (h->firstVcn == 0) {
            const std::int64_t real = ClampSize(h->realSize);
            if (p.size <= 0 || p.size < real) p.size = real;
            // The unit is a power of two in clusters: 4 gives 16 clusters; an exponent of 0 or
            // above 16 leaves the unit at 0.
            if (h->compressionUnit >= 1 && h->compressionUnit <= 16) {
                p.compressionUnitClusters = std::uint32_t{1} << h->compressionUnit;
            }
        }
    }
    // Pieces from extension records can arrive out of VCN order, so they are sorted before being
    // turned into the list of (cluster, count) extents.
    if (!runs.empty() && (p.dataRuns == nullptr || !p.dataRuns->IsResident())) {
        ntfs::SortByVcn(runs);
        auto list = std::make_unique<CNoneResidentNTFSDataRunList>();
        list->Reserve(runs.size());
        for (const ntfs::VcnRun& r : runs) list->Append(r.lcn, r.count);
        p.dataRuns = std::move(list);
    }
    // Both flags together keep only the encrypted one.
    if ((p.attributes & kAttrCompressed) != 0 && (p.attributes & kAttrEncrypted) != 0) {
        p.attributes = static_cast<std::uint16_t>(p.attributes & ~kAttrCompressed);
    }
    // A unit is reported only for a file that stays marked compressed.
    if ((p.attributes & kAttrCompressed) == 0) p.compressionUnitClusters = 0;
}

// The record object of a file node's properties, read again from the device.
struct LoadedRecord {
    // Set only once the record has been read and made, so a caller can rely on it whenever record
    // holds a value.
    const CNTFSFileProperties* properties = nullptr;
    std::optional<ntfs::RecordObject> record;
};

// Returns an empty result for a null node or device, a file-system node, properties that are not
// NTFS ones, or a folder. Otherwise it reads the stored number of sectors at the record sector and
// applies the fix-ups. It then attaches the stored extension sectors, accepting only extensions
// that name this record's header number as their base.
LoadedRecord LoadRecord(const CFileNode* node, IStorageDev* device) {
    LoadedRecord out;
    if (node == nullptr || device == nullptr || node->IsFileSystemNode()) return out;
    const auto* p = dynamic_cast<const CNTFSFileProperties*>(node->GetProperties());
    if (p == nullptr || p->IsFolder()) return out;
    // A stored 0 still reads one sector; anything above 128 reads 128.
    const std::uint32_t perRecord = std::clamp<std::uint32_t>(p->GetSectorsPerRecord(), 1, kMaxSectorsPerRecord);
    std::vector<std::uint8_t> bytes(perRecord * kSectorSize);
    if (!device->ReadSectors(bytes.data(), p->GetRecordSector(), perRecord)) return out;
    out.record = ntfs::RecordObject::Make(bytes, p->GetRecordSector());
    if (!out.record) return out;
    if (const auto* ext = p->GetExtensionRecords()) {
        out.record->LoadExtensions(device, *ext, perRecord, ntfs::HeaderRecordNumber(out.record->Base()));
    }
    out.properties = p;
    return out;
}

}  // namespace

// ---- CNTFSFileProperties ----

void CNTFSFileProperties::SetExtensionRecords(std::vector<std::uint64_t> sectors) {
    // Takes the vector by value and owns it through the pointer that GetExtensionRecords hands
    // out.
    extensionRecords = std::make_unique<std::vector<std::uint64_t>>(std::move(sectors));
}

void CNTFSFileProperties::SetName(std::u16string_view text) {
    // Names longer than kMaxName (260) code units are cut to that length.
    name.assign(text.substr(0, kMaxName));
}

void CNTFSFileProperties::SetName(ntfs::Bytes nameBytes) {
    // Reads little-endian pairs, e.g. 0x41 0x00 gives u'A'; an odd trailing byte is ignored, and
    // the result is capped at kMaxName characters.
    const std::size_t count = std::min(nameBytes.size() / 2, kMaxName);
    name.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        name[i] = static_cast<char16_t>(nameBytes[2 * i] | (nameBytes[2 * i + 1] << 8));
    }
}

// ---- Record object ----

namespace ntfs {

// Walks the attributes once, recording the type, offset and clipped length of each. At the
// seventeenth attribute the callback answers false and indexed is left false, so every later Find
// and Count walks the bytes instead of the slots.
void RecordObject::Part::Index() {
    const Bytes record = bytes;
    slotCount = 0;
    indexed = true;
    WalkAttributes(record, [&](std::size_t off, std::uint32_t length) {
        if (slotCount == kIndexedAttributes) {
            indexed = false;
            return false;
        }
        // A length claimed past the record's end is cut to the bytes left, so the subspan taken in
        // Find stays inside the record.
        const std::size_t clipped = std::min<std::size_t>(length, record.size() - off);
        slots[slotCount++] = {AttributeType(record.subspan(off)), static_cast<std::uint32_t>(off),
                              static_cast<std::uint32_t>(clipped)};
        return true;
    });
}

// n is 0-based among matches of the type: for slot types 0x10, 0x30, 0x30, 0x80, Find(0x30, 1)
// returns the third slot. The post-decrement tests n before lowering it.
std::optional<AttributeRef> RecordObject::Part::Find(std::uint32_t type, std::size_t n) const {
    if (!indexed) return FindAttribute(bytes, type, n);
    for (std::size_t i = 0; i < slotCount; ++i) {
        if (slots[i].type != type) continue;
        if (n-- == 0) return AttributeRef{slots[i].offset, Bytes(bytes).subspan(slots[i].offset, slots[i].length)};
    }
    return std::nullopt;
}

std::size_t RecordObject::Part::Count(std::uint32_t type) const {
    if (!indexed) return CountAttributes(bytes, type);
    std::size_t count = 0;
    for (std::size_t i = 0; i < slotCount; ++i) count += slots[i].type == type ? 1U : 0U;
    return count;
}

// The header is tested on the caller's bytes and validity on the fixed copy. Take moves the fixed
// bytes into the first part, so the caller's buffer is left unchanged. A made object always has
// its base as parts[0], which Base, BaseSector and FindBaseAttribute rely on.
std::optional<RecordObject> RecordObject::Make(Bytes record, std::uint64_t sector) {
    if (!IsFileRecordHeader(record)) return std::nullopt;
    FixedRecord fixed(record);
    if (!IsValidFixedRecord(fixed.View())) return std::nullopt;
    RecordObject out;
    out.parts.emplace_back();
    out.parts.back().bytes = fixed.Take();
    out.parts.back().sector = sector;
    out.parts.back().Index();
    return out;
}

std::optional<AttributeRef> RecordObject::FindBaseAttribute(std::uint32_t type, std::size_t n) const {
    return parts.front().Find(type, n);
}

// True only for a base record (base reference 0) of at least 1024 bytes. Its first $FILE_NAME must
// name a metafile, and its $STANDARD_INFORMATION flags must have both bits of 0x6 set.
bool IsHiddenMetafile(const RecordObject& record) {
    const Bytes base = record.Base();
    if (base.size() < 1024) return false;
    LeReader r(base);
    if (r.U64(rec::kBaseReference) != 0 || !r.Ok()) return false;
    const auto name = record.FindBaseAttribute(attr::kFileName);
    if (!name || MetafileNumberOfName(name->bytes) == -1) return false;
    const auto si = record.FindBaseAttribute(attr::kStandardInformation);
    if (!si) return false;
    const auto info = ReadStandardInfo(si->bytes);
    return info && (info->flags & 0x6) == 0x6;
}

// The candidate must be a valid record whose base reference is non-zero, i.e. an extension. With
// baseNumber 0 or above, its base record number must also match. The fixed view is copied into a
// new part, so extensions are searched in the order they were added.
bool RecordObject::AddExtension(Bytes record, std::uint64_t sector, std::int64_t baseNumber) {
    if (!IsFileRecordHeader(record)) return false;
    const FixedRecord fixed(record);
    const Bytes view = fixed.View();
    const std::uint64_t base = BaseRecordNumber(view);
    if (!IsValidFixedRecord(view) || LeReader(view).U64(rec::kBaseReference) == 0) return false;
    if (baseNumber >= 0 && base != static_cast<std::uint64_t>(baseNumber)) return false;
    for (const Part& p : parts) {
        if (p.sector == sector) return false;  // a record is never added twice
    }
    parts.emplace_back();
    parts.back().bytes.assign(view.begin(), view.end());
    parts.back().sector = sector;
    parts.back().Index();
    return true;
}

// One buffer serves every read because AddExtension copies what it accepts; unreadable sectors and
// refused records are skipped without notice.
void RecordObject::LoadExtensions(IStorageDev* device, const std::vector<std::uint64_t>& sectors,
                                  std::uint32_t sectorsPerRecord, std::int64_t baseNumber) {
    if (device == nullptr || sectors.empty() || sectorsPerRecord == 0 ||
        sectorsPerRecord > kMaxSectorsPerRecord) {
        return;
    }
    std::vector<std::uint8_t> buffer(sectorsPerRecord * kSectorSize);
    for (const std::uint64_t sector : sectors) {
        if (device->ReadSectors(buffer.data(), sector, sectorsPerRecord)) {
            AddExtension(buffer, sector, baseNumber);
        }
    }
}

std::optional<RecordAttribute> RecordObject::FindRecordAttribute(std::uint32_t type,
                                                                 std::size_t n) const {
    for (const Part& p : parts) {
        // With several parts, n is lowered by each part's count until it falls inside one. E.g. a
        // base with one $DATA and an extension with two: n=2 becomes 1 after the base, and the
        // extension's Find(type, 1) answers.
        const std::size_t here = parts.size() == 1 ? n + 1 : p.Count(type);  // one part: no count needed
        if (n < here) {
            const auto a = p.Find(type, n);
            if (!a) return std::nullopt;
            return RecordAttribute{a->bytes, a->offset, p.sector};
        }
        n -= here;
    }
    return std::nullopt;
}

}  // namespace ntfs

// ---- Making properties ----

NtfsPropertiesResult MakeNtfsProperties(const ntfs::RecordObject& record, std::uint64_t recordSector) {
    // Without a usable name the result stays empty: no properties, hasParent false.
    NtfsPropertiesResult out;
    const auto chosen = ChooseFileName(record);
    if (!chosen) return out;
    auto p = std::make_unique<CNTFSFileProperties>();
    p->SetName(chosen->info.nameBytes);
    if ((chosen->info.flags & ntfs::fname::kDirectoryFlag) != 0) p->attributes |= kAttrDirectory;
    p->size = ClampSize(chosen->info.realSize);
    p->creationTime = chosen->info.creationTime;
    p->modificationTime = chosen->info.modificationTime;
    p->accessTime = chosen->info.accessTime;
    // $STANDARD_INFORMATION times, when readable, replace the $FILE_NAME times set just above.
    if (const auto si = record.FindRecordAttribute(ntfs::attr::kStandardInformation, 0)) {
        if (const auto info = ntfs::ReadStandardInfo(si->bytes)) {
            p->creationTime = info->creationTime;
            p->modificationTime = info->modificationTime;
            p->accessTime = info->accessTime;
            // Only the flags in kCopiedFileFlags are taken; the directory flag comes from the name
            // alone.
            p->attributes = static_cast<std::uint16_t>(p->attributes | (info->flags & kCopiedFileFlags));
        }
    }
    p->recordSector = recordSector;
    const std::size_t recordBytes = record.Base().size();
    // Derived from the fixed base size, e.g. 1024 bytes gives 2 sectors and 4096 gives 8;
    // LoadRecord reads this many sectors later.
    p->sectorsPerRecord = static_cast<std::uint32_t>(std::max<std::size_t>(recordBytes / kSectorSize, 1));
    if ((ntfs::RecordFlags(record.Base()) & ntfs::rec::kInUse) == 0) p->state |= kStateDeleted;
    // Runs last, so its size rules compare against the size taken from the name.
    CollectData(record, *p);
    out.reportedParent = chosen->reportedParent;
    out.hasParent = true;
    out.properties = std::move(p);
    return out;
}

// Acts only on a negative size with a non-resident list. The size becomes extents ×
// sectorsPerCluster × 512, e.g. 10 clusters of 8 sectors give 40960 bytes; an overflowing product
// saturates to the largest int64.
void CompleteSizeFromRuns(CNTFSFileProperties& p, std::uint32_t sectorsPerCluster) {
    if (p.size >= 0 || p.dataRuns == nullptr || p.dataRuns->IsResident()) return;
    std::uint64_t bytes = 0;
    if (!support::CheckedMul(p.dataRuns->TotalUnits(), std::uint64_t{sectorsPerCluster} * kSectorSize, bytes)) {
        bytes = std::numeric_limits<std::uint64_t>::max();
    }
    p.size = ClampSize(bytes);
}

// The limit is the volume's bytes, raised to the extents' span for non-resident data. E.g. 1000
// sectors give 512000 bytes, and 200 clusters of 8 sectors span 819200, so a size of 10^9 becomes
// 819200. If either product overflows, the size is left unchanged.
void CapSizeToVolume(CNTFSFileProperties& p, std::uint32_t sectorsPerCluster, std::uint64_t volumeSectors) {
    if (p.size <= 0) return;
    std::uint64_t limit = 0;
    if (!support::CheckedMul(volumeSectors, std::uint64_t{kSectorSize}, limit)) return;
    // A sparse or compressed file may be larger than the volume, never than its own runs.
    if (p.dataRuns != nullptr && !p.dataRuns->IsResident()) {
        std::uint64_t span = 0;
        if (!support::CheckedMul(p.dataRuns->TotalUnits(), std::uint64_t{sectorsPerCluster} * kSectorSize, span)) return;
        limit = std::max(limit, span);
    }
    if (static_cast<std::uint64_t>(p.size) > limit) p.size = ClampSize(limit);
}

std::unique_ptr<CNTFSFileProperties> MakeNtfsFolderProperties(std::u16string_view name,
                                                              std::uint8_t state) {
    auto p = std::make_unique<CNTFSFileProperties>();
    p->SetName(name);
    p->attributes = kAttrDirectory;
    p->state = state;
    return p;
}

// ---- Readers for the writer ----

std::optional<std::size_t> ReadResidentData(const CFileNode* node, IStorageDev* device,
                                            std::span<std::uint8_t> buffer) {
    // The first unnamed $DATA decides: no resident content, or content larger than the buffer,
    // gives none; named streams are skipped, and running out of attributes gives none.
    const LoadedRecord loaded = LoadRecord(node, device);
    if (!loaded.record) return std::nullopt;
    for (std::size_t n = 0;; ++n) {
        const auto a = loaded.record->FindRecordAttribute(ntfs::attr::kData, n);
        if (!a) return std::nullopt;
        if (ntfs::IsNamed(a->bytes)) continue;
        const auto content = ntfs::ResidentContent(a->bytes);
        if (!content || content->size() > buffer.size()) return std::nullopt;
        std::copy(content->begin(), content->end(), buffer.begin());
        return content->size();
    }
}

// Uses the first $LOGGED_UTILITY_STREAM and the node's volume location. Resident content needs at
// least 4 bytes and must begin with its own length as a u32. Non-resident content is read run by
// run, and the bytes kept must begin with the real size as a u64.
std::optional<std::size_t> ReadEfsStream(const CFileNode* node, IStorageDev* device,
                                         std::span<std::uint8_t> buffer) {
    const LoadedRecord loaded = LoadRecord(node, device);
    if (!loaded.record) return std::nullopt;
    const auto a = loaded.record->FindRecordAttribute(ntfs::attr::kLoggedUtilityStream, 0);
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    if (!a || !node->GetVolumeLocation(first, perCluster) || perCluster <= 0) return std::nullopt;
    if (!ntfs::IsNonResident(a->bytes)) {
        const auto content = ntfs::ResidentContent(a->bytes);
        if (!content || content->size() > buffer.size() || content->size() < 4) return std::nullopt;
        if (LeReader(*content).U32(0) != content->size()) return std::nullopt;
        std::copy(content->begin(), content->end(), buffer.begin());
        return content->size();
    }
    const auto h = ntfs::ReadNonResidentHeader(a->bytes);
    if (!h) return std::nullopt;
    const auto p = static_cast<std::uint64_t>(perCluster);
    std::size_t filled = 0;
    for (const ntfs::VcnRun& run : ntfs::DecodeRunList(ntfs::RunListBytes(a->bytes))) {
        // Checked against the room left before any product is formed.
        const std::uint64_t room = (buffer.size() - filled) / kSectorSize;
        // E.g. a 64 KiB buffer with nothing filled leaves 128 sectors of room, so with 8 sectors
        // per cluster a run of more than 16 clusters ends the reading.
        if (run.count > room / p) break;
        const std::uint64_t sectors = run.count * p;
        // A negative cluster is a sparse run, which fills with zeros instead of being read.
        if (run.lcn < 0) {
            std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(filled), sectors * kSectorSize, 0);
        } else {
            std::uint64_t sector = 0;
            if (!support::CheckedMul(static_cast<std::uint64_t>(run.lcn), p, sector) ||
                !device->ReadSectors(buffer.data() + filled, first + sector, sectors)) {
                return std::nullopt;
            }
        }
        filled += sectors * kSectorSize;
    }
    // Only the initialized bytes count, and at least 8 are needed to read the u64 length.
    const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(h->initializedSize, filled));
    if (bytes < 8 || LeReader(buffer.first(bytes)).U64(0) != h->realSize) return std::nullopt;
    return bytes;
}
