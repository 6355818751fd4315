/*
 * Judges whether a found file is worth recovering. It builds per-volume maps of the clusters live
 * files occupy, counts how many of a deleted or lost file's clusters those maps cover, and
 * otherwise reads the file within time and size limits and runs a format check on its bytes.
 * CLiveClusterIndex walks the tree once and keeps one sealed CLiveClusterMap per volume.
 * CountOverwritten and JudgeFind find that map through the file's nearest volume node. JudgeFind
 * runs the cheap tests first (overwrite, encryption, size, extension), so many files cost no read.
 * JudgeCallback cuts a read short on timeout or on the caller's flag.
 */
#include "volume/find_condition.h"

#include <algorithm>
#include <array>
#include <exception>

#include "ntfs/ntfs_data_hooks.h"
#include "raw/format_check.h"
#include "recover/file_writer.h"
#include "support/log.h"
#include "support/utf16.h"

namespace volume {

namespace {

// This array is indexed by the FindCondition value, so its order must match the enum from
// kUnchecked (0) to kOverwritten (3). ConditionText and ParseCondition both rely on that order.
constexpr std::array<const char*, 4> kConditionTexts{"unchecked", "intact", "damaged", "overwritten"};

// Only volumes of these types get a live-cluster map; the index skips every other volume node.
bool HasAllocation(std::int32_t fsType) {
    return fsType == kFsFat12 || fsType == kFsFat16 || fsType == kFsFat32 || fsType == kFsNtfs ||
           fsType == kFsExFat;
}

// The nearest volume node from node up (node itself included), or none.
const CFileNode* VolumeOf(const CFileNode* node) {
    for (const CFileNode* n = node; n != nullptr; n = n->GetParent()) {
        if (n->IsFileSystemNode()) return n;
    }
    return nullptr;
}

// The key carries the cluster size as well as the type and first sector. For example, a volume at
// sector 2048 with 8 sectors per cluster gives "<type>:2048:8". Because the key is built from
// values rather than the node pointer, equal locations find the same map.
std::string VolumeKey(const CFileNode* volumeNode) {
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    volumeNode->GetVolumeLocation(first, perCluster);
    return std::to_string(volumeNode->GetFileSystemType()) + ":" + std::to_string(first) + ":" +
           std::to_string(perCluster);
}

// Calls visit(first, count) for the clusters of the file's extents that hold its size (an
// extent list may run past the data); none for resident or sparse data.
template <typename Visit>
void ForEachDataCluster(const IFileProperties& p, std::uint32_t sectorsPerCluster, Visit visit) {
    const IDataRunList* runs = p.GetDataRunList();
    if (runs == nullptr || runs->IsResident() || sectorsPerCluster == 0) return;
    const std::uint64_t size = p.GetSize() > 0 ? static_cast<std::uint64_t>(p.GetSize()) : 0;
    const std::uint64_t clusterBytes = std::uint64_t{sectorsPerCluster} * 512;
    // The size is rounded up to whole clusters of 512-byte sectors. With 8 sectors per cluster
    // (4096 bytes), a 10000-byte file needs 3 clusters. Runs of 5 and 4 clusters then yield one
    // visit for the first 3 clusters of the first run, and the loop stops.
    std::uint64_t left = size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
    for (const DataRun& run : runs->Runs()) {
        if (left == 0) break;
        const std::uint64_t count = std::min(run.length, left);
        left -= count;
        // A sparse run still uses up its share of the count before it is skipped, so later runs
        // are not visited for clusters the hole already covered.
        if (run.start < 0) continue;  // sparse: nothing on disk
        visit(static_cast<std::uint64_t>(run.start), count);
    }
}

// Cancels a read once the time is up or the caller's flag is set.
class JudgeCallback : public IFileRecoverCallback {
public:
    JudgeCallback(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel)
        : deadline(deadline), cancel(cancel) {}
    // Every hook answers the same way, so a long read is cut off at whichever callback the reader
    // calls next. A return of 0 lets the read continue.
    std::int32_t BeginRecover(std::int32_t, std::uint64_t) override { return Answer(); }
    std::int32_t FileDone(std::int32_t) override { return Answer(); }
    std::int32_t BytesDone(std::uint64_t) override { return Answer(); }
    std::int32_t BytesUndone(std::uint32_t) override { return Answer(); }
    std::int32_t BeginFile(const char16_t*) override { return Answer(); }
    std::int32_t CheckCancel() override { return Answer(); }

    [[nodiscard]] bool TimedOut() const { return timedOut; }

private:
    // The cancel flag is tested before the clock, so a cancelled read is not marked as timed out.
    // Nothing resets timedOut once it is set.
    std::int32_t Answer() {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return kRecoverCancelled;
        if (std::chrono::steady_clock::now() > deadline) {
            timedOut = true;
            return kRecoverCancelled;
        }
        return 0;
    }

    std::chrono::steady_clock::time_point deadline;
    const std::atomic<bool>* cancel;
    bool timedOut = false;
};

// The file's extension as ASCII, "" when it has none.
std::string ExtensionOf(const IFileProperties& p) {
    const std::u16string_view name = p.NameView();
    const std::size_t dot = name.rfind(u'.');
    // An extension is refused when there is no dot, when the dot is last, or when more than 7
    // characters follow the dot. "photo.jpeg" gives "jpeg", while "a.verylongext" gives "". Any
    // non-ASCII character also yields "".
    if (dot == std::u16string_view::npos || dot + 1 >= name.size() || name.size() - dot > 8) return {};
    std::string ext;
    for (const char16_t c : name.substr(dot + 1)) {
        if (c > 0x7F) return {};
        ext += static_cast<char>(c);
    }
    return ext;
}

std::string Plural(std::uint64_t n, const char* word) {
    // Plural(1, "cluster") gives "1 cluster" and Plural(3, "cluster") gives "3 clusters"; 0 takes
    // the plural.
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

const char* ConditionText(FindCondition condition) {
    // There is no range check here: condition must be one of the four enum values.
    return kConditionTexts[static_cast<std::size_t>(condition)];
}

// The match is exact and case-sensitive.
std::optional<FindCondition> ParseCondition(std::string_view text) {
    for (std::size_t i = 0; i < kConditionTexts.size(); ++i) {
        if (text == kConditionTexts[i]) return static_cast<FindCondition>(i);
    }
    return std::nullopt;
}

void CLiveClusterMap::Add(std::uint64_t first, std::uint64_t count) {
    if (count == 0) return;
    // end is one past the last cluster and is clamped at UINT64_MAX, so a range near the top does
    // not wrap. A zero count adds nothing.
    const std::uint64_t end = first > UINT64_MAX - count ? UINT64_MAX : first + count;
    ranges.push_back({first, end});
}

void CLiveClusterMap::Seal() {
    // The ranges are sorted by start, and each range that starts at or before the previous end is
    // merged into it. This joins touching ranges as well as overlapping ones: [0,4) and [4,6)
    // become [0,6), while [1,9) followed by [2,5) stays [1,9). UsedIn depends on this sorted,
    // disjoint result.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    std::vector<Range> merged;
    for (const Range& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    ranges = std::move(merged);
}

bool CLiveClusterMap::IsClusterUsed(std::uint64_t sector) const {
    // Any sector counts as used when the cluster size is 0. Otherwise the cluster is (sector -
    // firstSector) / sectorsPerCluster; for example, sector 2056 with first sector 2048 and 8 per
    // cluster is cluster 1.
    if (sector < firstSector || sectorsPerCluster == 0) return true;
    return UsedIn((sector - firstSector) / sectorsPerCluster, 1) != 0;
}

std::uint64_t CLiveClusterMap::UsedIn(std::uint64_t first, std::uint64_t count) const {
    const std::uint64_t end = first > UINT64_MAX - count ? UINT64_MAX : first + count;
    // The first range that ends after first; ranges are sorted and disjoint.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), first,
                               [](std::uint64_t value, const Range& r) { return value < r.end; });
    // Each range contributes its overlap with [first, end). Ranges [2,4) and [6,10), checked
    // against first 3 and count 5 (that is, [3,8)), give 1 + 2 = 3. Add calls made after Seal
    // would break the sorted order this search needs.
    std::uint64_t used = 0;
    for (; it != ranges.end() && it->first < end; ++it) {
        used += std::min(end, it->end) - std::max(first, it->first);
    }
    return used;
}

// The outer walk finds each volume node that has allocation. The inner walk collects that volume's
// live clusters and stops at nested volume nodes, so each map holds only its own volume's files.
// The outer walk still descends into nested volumes and maps them separately.
CLiveClusterIndex::CLiveClusterIndex(CFileNode* root) {
    if (root == nullptr) return;
    VisitPreOrder(root, [&](CFileNode* node, int) {
        if (!node->IsFileSystemNode() || !HasAllocation(node->GetFileSystemType())) return true;
        std::uint64_t first = 0;
        std::int32_t perCluster = 0;
        node->GetVolumeLocation(first, perCluster);
        // A volume with no positive cluster size gets no map, so its files later skip the
        // overwrite check.
        if (perCluster <= 0) return true;
        CLiveClusterMap map(first, static_cast<std::uint32_t>(perCluster));
        // The live files of this volume: its subtree up to the next volume node.
        VisitPreOrder(node, [&](CFileNode* file, int depth) {
            if (depth > 0 && file->IsFileSystemNode()) return false;
            const IFileProperties* p = file->GetProperties();
            if (p == nullptr || StateOfFind(file) != FindState::kLive) return true;
            ForEachDataCluster(*p, static_cast<std::uint32_t>(perCluster),
                               [&](std::uint64_t start, std::uint64_t count) { map.Add(start, count); });
            return true;
        });
        map.Seal();
        // When two volume nodes share a key, the map of the one visited later replaces the earlier
        // one.
        maps.insert_or_assign(VolumeKey(node), std::move(map));
        return true;
    });
}

const CLiveClusterMap* CLiveClusterIndex::For(const CFileNode* volumeNode) const {
    if (volumeNode == nullptr) return nullptr;
    const auto it = maps.find(VolumeKey(volumeNode));
    return it != maps.end() ? &it->second : nullptr;
}

bool CountOverwritten(CFileNode* node, const CLiveClusterIndex& live, std::uint64_t& used, std::uint64_t& total) {
    used = 0;
    total = 0;
    const IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
    // used and total are zeroed first, so they read 0 whenever this returns false. Folders and
    // live files are refused.
    if (p == nullptr || p->IsFolder()) return false;
    const FindState state = StateOfFind(node);
    if (state != FindState::kDeleted && state != FindState::kLost) return false;
    const CFileNode* volumeNode = VolumeOf(node);
    const CLiveClusterMap* map = live.For(volumeNode);
    if (map == nullptr) return false;
    std::uint64_t first = 0;
    std::int32_t perCluster = 0;
    volumeNode->GetVolumeLocation(first, perCluster);
    // A map exists only for a positive cluster size, so the clamp leaves a found volume's value
    // unchanged. A resident file visits nothing, which returns true with used and total both 0.
    ForEachDataCluster(*p, static_cast<std::uint32_t>(std::max(perCluster, 0)),
                       [&](std::uint64_t start, std::uint64_t count) {
                           used += map->UsedIn(start, count);
                           total += count;
                       });
    return true;
}

ConditionVerdict JudgeFind(IStorageDev* device, CFileNode* node, const CLiveClusterIndex* live,
                           const JudgeOptions& options) {
    const IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
    // A missing device or missing properties are reported the same way as a folder.
    if (device == nullptr || p == nullptr || p->IsFolder()) return {FindCondition::kUnchecked, "not a file"};
    std::uint64_t used = 0;
    std::uint64_t total = 0;
    // The overwrite test needs no read and comes first, and it outranks every other verdict. A
    // file none of whose clusters are used falls through to the remaining tests.
    if (live != nullptr && CountOverwritten(node, *live, used, total) && used > 0) {
        return {FindCondition::kOverwritten, raw::PercentOf(used, total) + " overwritten: " + std::to_string(used) +
                                                 " of " + Plural(total, "cluster") + " now used by live files"};
    }
    // Encrypted files stay unchecked before any byte is read.
    if ((p->GetAttributes() & kAttrEncrypted) != 0) return {FindCondition::kUnchecked, "encrypted"};
    const std::int64_t size = p->GetSize();
    if (size < 0) return {FindCondition::kUnchecked, "size unknown"};
    if (size == 0) return {FindCondition::kUnchecked, "empty"};
    // The format is known from the name before any byte is read; a file without a check for
    // its type costs no read.
    const std::string extension = ExtensionOf(*p);
    // Looking up by extension alone gives kNone either when there is no extension or when no check
    // exists for it. Only the extensionless case goes on to detect its format from the bytes once
    // they are read.
    raw::CheckedFormat format = raw::FormatOf(extension, {});
    const bool byContent = format == raw::CheckedFormat::kNone;
    if (byContent && !extension.empty()) return {FindCondition::kUnchecked, "no check for its type"};
    // The size limit is applied only after the name tests. With the default limit of 256 MiB, a
    // 300 MiB file stays unchecked and is never read.
    if (static_cast<std::uint64_t>(size) > options.maxBytes) return {FindCondition::kUnchecked, "too large to check"};

    CRecoverContext context;
    context.device = device;
    context.ntfs = &ntfs::DataHooks();
    // The deadline is fixed once, before the read starts, and covers the whole read.
    JudgeCallback callback(std::chrono::steady_clock::now() + options.timeLimit, options.cancel);
    context.callback = &callback;
    std::vector<std::uint8_t> data;
    bool read = false;
    try {
        read = recover::ReadFoundFileToMemory(context, node, data);
    } catch (const std::exception& e) {
        LogA3("found file judge read fail: %s", e.what());
    }
    // A failed read is judged damaged only when neither a timeout nor cancellation explains it.
    if (!read) {
        if (callback.TimedOut()) return {FindCondition::kUnchecked, "check timed out"};
        if (options.cancel != nullptr && options.cancel->load()) return {FindCondition::kUnchecked, "check cancelled"};
        return {FindCondition::kDamaged, "could not be read"};
    }
    // For an extensionless file, the format now comes from the content.
    if (byContent) format = raw::FormatOf({}, data);
    if (format == raw::CheckedFormat::kNone) return {FindCondition::kUnchecked, "no check for its type"};
    raw::FormatCheckResult check;
    try {
        raw::FormatCheckLimits limits;
        limits.inflateBytes = options.inflateBytes;
        check = raw::CheckFormat(format, data, limits);
    } catch (const std::exception& e) {  // an allocation the bytes asked for
        LogA3("found file check fail: %s", e.what());
        return {FindCondition::kUnchecked, "check failed to run"};
    }
    // Unreadable sectors read as zeros: the file is damaged whatever its format says, and the
    // count says how much.
    if (context.fileUnreadable > 0) {
        std::string detail = Plural(context.fileUnreadable, "unreadable sector");
        if (check.outcome == raw::CheckOutcome::kFailed) detail += "; " + check.detail;
        return {FindCondition::kDamaged, detail};
    }
    // A passed check maps to intact and a failed one to damaged, each with the check's own detail.
    // kNoCheck falls through to unchecked and keeps the check's detail when it gave one.
    switch (check.outcome) {
    case raw::CheckOutcome::kPassed: return {FindCondition::kIntact, check.detail};
    case raw::CheckOutcome::kFailed: return {FindCondition::kDamaged, check.detail};
    case raw::CheckOutcome::kNoCheck: break;
    }
    return {FindCondition::kUnchecked, check.detail.empty() ? "no check for its type" : check.detail};
}

}  // namespace volume
