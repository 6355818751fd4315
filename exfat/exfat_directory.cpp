/*
 * Parses one exFAT folder's 32-byte entries into child nodes. ReadExFATDirectory walks the
 * folder's clusters within a volume-wide budget and feeds each entry to a DirectoryReader. The
 * reader keeps a pending node, starts it at a file entry, fills it from the stream and name
 * entries and appends it once the declared count of secondaries is reached. In the root folder,
 * entries outside any set load the allocation bitmap, the up-case table and the label into the
 * volume.
 */
#include "exfat/exfat_directory.h"

#include <algorithm>

#include "support/log.h"

namespace exfat {

namespace {

bool IsSecondary(std::uint8_t type) { return (type & entry::kSecondary) != 0; }

}  // namespace

std::optional<std::u16string> LabelFromEntry(Bytes e) {
    support::LeReader r(e);
    // Returns nullopt when the count byte cannot be read or exceeds kMaxLabel. Within the count,
    // the label also stops at the first zero character.
    const std::uint8_t count = r.U8(entry::kLabelCount);
    if (!r.Ok() || count > CExFATVolume::kMaxLabel) return std::nullopt;
    std::u16string label;
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t c = r.U16(entry::kLabelCharacters + 2 * i);
        if (c == 0) break;
        label.push_back(c);
    }
    return label;
}

DirectoryReader::DirectoryReader(CExFATVolume& volume, ExFATNode* folder, std::uint32_t* subfolderCount)
    : volume(volume), folder(folder), subfolderCount(subfolderCount), isRoot(folder == volume.root) {}

void DirectoryReader::StartSet(Bytes e, std::uint8_t type, std::uint32_t cluster, std::uint64_t offset) {
    support::LeReader r(e);
    const std::uint8_t secondaries = r.U8(entry::kSecondaryCount);
    const std::uint16_t attributes = r.U16(entry::kFileAttributes);
    const bool inUse = (type & entry::kInUse) != 0;
    // started is already false because Feed reset before calling, so the secondaries that follow
    // are turned away as strays.
    if (secondaries < 2) return;  // no stream and name: ignored
    pending = ExFATNode{};
    pending.deleted = !inUse;
    pending.attributes = attributes;
    pending.entryCluster = cluster;
    pending.entryOffset = offset;
    pending.creationTime = r.U16(entry::kCreationTime);
    pending.creationDate = r.U16(entry::kCreationDate);
    pending.modificationTime = r.U16(entry::kModificationTime);
    pending.modificationDate = r.U16(entry::kModificationDate);
    pending.accessTime = r.U16(entry::kAccessTime);
    pending.accessDate = r.U16(entry::kAccessDate);
    started = true;
    dropSet = false;
    nameEnded = false;
    expected = secondaries;
    seen = 0;
}

void DirectoryReader::Stream(Bytes e) {
    support::LeReader r(e);
    pending.contiguous = (r.U8(entry::kStreamFlags) & entry::kNoFatChain) != 0;
    pending.firstCluster = r.U32(entry::kFirstCluster);
    pending.size = r.U64(entry::kDataLength);
    // A folder's size must be a whole number of clusters: with 4096-byte clusters, a folder of
    // 5000 bytes is dropped. It is still counted, so the set ends where it should.
    if (pending.IsFolder() && pending.size % volume.ClusterBytes() != 0) dropSet = true;
    // No file is larger than the cluster heap that holds it (at most 2^32 x 2^25 bytes).
    pending.size = std::min(pending.size, std::uint64_t{volume.boot.clusterCount} * volume.ClusterBytes());
    CountSecondary();
}

// Appends up to 15 characters; the name ends at its first 0 and at 255 characters.
void DirectoryReader::Name(Bytes e) {
    support::LeReader r(e);
    for (std::size_t i = 0; i < entry::kCharactersPerNameEntry && !nameEnded; ++i) {
        const char16_t c = r.U16(entry::kNameCharacters + 2 * i);
        // Once the name has ended, the later name entries still count as secondaries but add no
        // characters.
        if (c == 0 || pending.name.size() == kMaxNameLength) {
            nameEnded = true;
            break;
        }
        pending.name.push_back(c);
    }
    CountSecondary();
}

// The set is complete after its last secondary entry; it is kept even when that entry is the
// last slot of the folder.
void DirectoryReader::CountSecondary() {
    // expected comes from the file entry's count. With a count of 2, the stream makes seen 1 and
    // the name makes seen 2, and the set is appended.
    if (++seen < expected) return;
    if (!dropSet) {
        ExFATNode* node = volume.NewNode();
        *node = pending;
        folder->AppendChild(node);
        if (node->IsFolder() && subfolderCount != nullptr) ++*subfolderCount;
    }
    Reset();
}

void DirectoryReader::RootEntry(Bytes e, std::uint8_t type) {
    support::LeReader r(e);
    const std::uint32_t first = r.U32(entry::kFirstCluster);
    const std::uint64_t length = r.U64(entry::kDataLength);
    const std::uint64_t available = std::uint64_t{volume.usableClusters} * volume.ClusterBytes();
    if (type == entry::kTypeBitmap && volume.bitmap.empty()) {
        // At least (clusters + 5) / 8 bytes unless the high half is set; only the bytes the
        // clusters on the device need are read (never more than the declared count needs).
        const std::uint64_t clusters = volume.boot.clusterCount;
        // The bitmap size comes from the usable clusters: 1000 clusters need (1000 + 7) / 8 = 125
        // bytes.
        const std::uint64_t needed = (std::uint64_t{volume.usableClusters} + 7) / 8;
        const bool longEnough = (length >> 32) != 0 || length >= (clusters + 5) / 8;
        // An invalid start or a short length leaves the bitmap empty, so a later bitmap entry in
        // the root can still be tried.
        if (!volume.IsValidCluster(first) || !longEnough || needed == 0 || needed > available) return;
        // A partial read is only logged; whatever ReadChain placed in the bitmap is kept.
        if (!ReadChain(volume, first, needed, volume.bitmap)) LogA3("exFAT: allocation bitmap partly unreadable");
    } else if (type == entry::kTypeUpcase && !upcaseSeen) {
        // Only the first up-case entry is tried, even when it is rejected.
        upcaseSeen = true;
        if (!volume.IsValidCluster(first) || length == 0 || length % 2 != 0 ||
            length > CExFATVolume::kMaxUpcaseBytes || length > available) {
            return;
        }
        if (!ReadChain(volume, first, length, volume.upcaseTable)) LogA3("exFAT: up-case table partly unreadable");
    } else if (type == entry::kTypeLabel) {
        if (auto label = LabelFromEntry(e)) {
            volume.label = std::move(*label);
        } else {
            LogA2("exFAT: volume label entry with a count above 15 ignored");
        }
    }
}

void DirectoryReader::Feed(Bytes e, std::uint32_t cluster, std::uint64_t offset) {
    std::uint8_t type = support::LeReader(e).U8(entry::kType);
    // In a deleted folder, every entry has its in-use bit cleared, so every child is marked
    // deleted.
    if (folder->deleted) type = static_cast<std::uint8_t>(type & ~entry::kInUse);
    // Setting the in-use bit makes a deleted entry match the same kind; a deleted file entry 0x05
    // gives 0x85.
    const std::uint8_t kind = static_cast<std::uint8_t>(type | entry::kInUse);
    if (kind == entry::kTypeFile) {
        Reset();
        StartSet(e, type, cluster, offset);
    } else if (kind == entry::kTypeStream) {
        // A stream is accepted only as the first secondary, right after the file entry.
        if (started && seen == 0) {
            Stream(e);
        } else {
            Reset();
        }
    } else if (kind == entry::kTypeName) {
        if (started && seen > 0) {
            Name(e);
        } else {
            // Any out-of-order entry ends the pending set, which is then discarded.
            Reset();  // a name before the stream: not a set
        }
    } else if (type == entry::kTypeUnused) {
        // skipped; reading goes on past it
    } else if (started && IsSecondary(type)) {
        CountSecondary();  // another secondary of the set (a vendor extension): counted, unused
    } else if ((type & entry::kInUse) != 0) {
        Reset();
        if (isRoot) RootEntry(e, type);
    }
}

}  // namespace exfat

bool ReadExFATDirectory(CExFATVolume& volume, ExFATNode* folder, std::uint32_t* subfolderCount) {
    using namespace exfat;
    // The flag is set before reading, so a call again for the same folder, even during this read,
    // returns at once.
    if (folder == nullptr || folder->directoryRead) return true;
    folder->directoryRead = true;
    const std::uint64_t clusterBytes = volume.ClusterBytes();
    // The cluster count is rounded up: a size of 5000 bytes with 4096-byte clusters reads 2
    // clusters.
    const std::uint64_t clusters = folder->size / clusterBytes + (folder->size % clusterBytes != 0 ? 1 : 0);
    DirectoryReader reader(volume, folder, subfolderCount);
    ChainWalker walk(volume, folder->firstCluster, folder->contiguous, folder->deleted, true);
    bool anyRead = false;
    for (std::uint64_t n = 0; n < clusters && !walk.AtEnd(); ++n) {
        // The budget belongs to the volume, so it limits all folder reads together.
        if (volume.directoryClusterBudget == 0) {
            LogA2("exFAT: directory read budget spent; folder cut short");
            break;
        }
        --volume.directoryClusterBudget;
        const std::uint32_t cluster = walk.Cluster();
        // The read comes before the ||, so it is never skipped once an earlier cluster has
        // succeeded.
        anyRead = ReadExFATCluster(volume, cluster) > 0 || anyRead;
        const Bytes bytes(volume.clusterBuffer);
        for (std::size_t off = 0; off + entry::kSize <= bytes.size(); off += entry::kSize) {
            // The offset counts from the start of the folder, not the start of the cluster, and is
            // stored as the set's entry offset.
            reader.Feed(bytes.subspan(off, entry::kSize), cluster, n * clusterBytes + off);
        }
        // The chain is advanced only when another cluster is still needed, so a last cluster that
        // ends the chain is not an error.
        if (n + 1 < clusters && !walk.Next()) break;
    }
    // An empty folder (size 0) counts as read.
    return anyRead || clusters == 0;
}
