// The condition of a found file: is it good? A file is intact when every sector reads, none
// of its clusters now belongs to a live file and its content passes its format's check;
// damaged when the check fails or sectors do not read; overwritten when live files now hold
// some of its clusters; unchecked when there is no check for its type. Both front ends judge
// through JudgeFind, which reads the file the way a save reads it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/cluster_use.h"
#include "model/file_node.h"
#include "storage/storage_dev.h"

namespace volume {

enum class FindCondition : std::uint8_t { kUnchecked, kIntact, kDamaged, kOverwritten };

// "unchecked", "intact", "damaged", "overwritten".
[[nodiscard]] const char* ConditionText(FindCondition condition);
// The condition a text names (as ConditionText writes it); none for any other text.
[[nodiscard]] std::optional<FindCondition> ParseCondition(std::string_view text);

struct ConditionVerdict {
    FindCondition condition = FindCondition::kUnchecked;
    // How much, in a few words: "3 unreadable sectors", "JPEG data ends at 61%",
    // "40% overwritten: 2 of 5 clusters now used by live files", "no check for its type".
    std::string detail;
};

// The clusters the live files of one volume use, as sorted, merged cluster ranges.
class CLiveClusterMap : public IIsClusterUsed {
public:
    CLiveClusterMap(std::uint64_t firstSector, std::uint32_t sectorsPerCluster)
        : firstSector(firstSector), sectorsPerCluster(sectorsPerCluster) {}
    // Adds count clusters from first; Seal() must follow the last Add.
    void Add(std::uint64_t first, std::uint64_t count);
    void Seal();

    // True when sector lies in a cluster a live file uses (sectors before the volume count as
    // used, as in every cluster use map).
    [[nodiscard]] bool IsClusterUsed(std::uint64_t sector) const override;
    // How many of count clusters from first a live file uses.
    [[nodiscard]] std::uint64_t UsedIn(std::uint64_t first, std::uint64_t count) const;

private:
    struct Range {
        std::uint64_t first;
        std::uint64_t end;  // one past the last cluster
    };
    std::vector<Range> ranges;
    std::uint64_t firstSector;
    std::uint32_t sectorsPerCluster;
};

// The live-cluster maps of every NTFS, FAT and exFAT volume of a tree, by the volume's type
// and first sector (a filtered copy of the tree finds the maps of the tree it was copied from).
// Built from the tree as the engine returned it, live files included.
class CLiveClusterIndex {
public:
    CLiveClusterIndex() = default;
    // Maps the volumes of root's tree: root itself when it is a volume node, and every volume
    // node below it.
    explicit CLiveClusterIndex(CFileNode* root);
    // The map of the volume node, none when it has none.
    [[nodiscard]] const CLiveClusterMap* For(const CFileNode* volumeNode) const;
    [[nodiscard]] bool Empty() const { return maps.empty(); }

private:
    std::unordered_map<std::string, CLiveClusterMap> maps;  // by "type:first sector"
};

struct JudgeOptions {
    // Files larger than this are not read: unchecked ("too large to check").
    std::uint64_t maxBytes = std::uint64_t{256} << 20;
    // A file whose read takes longer stays unchecked ("check timed out").
    std::chrono::milliseconds timeLimit{20000};
    const std::atomic<bool>* cancel = nullptr;  // not owned; set: the judging stops (unchecked)
    // Bytes a zip or gzip check inflates in all (members past it stay unchecked).
    std::uint64_t inflateBytes = std::uint64_t{512} << 20;
};

// Judges one found file. live: the live-cluster index of node's tree, or none (no overwrite
// check). Reads the file as ReadFoundFile does; never throws.
[[nodiscard]] ConditionVerdict JudgeFind(IStorageDev* device, CFileNode* node, const CLiveClusterIndex* live,
                                         const JudgeOptions& options = {});

// The overwrite part alone, without reading the file: how many of the deleted or lost file's
// clusters live files use, and of how many. False when the file is live, carved, or its volume
// has no map.
bool CountOverwritten(CFileNode* node, const CLiveClusterIndex& live, std::uint64_t& used, std::uint64_t& total);

// Verdicts of the files of one tree, by node.
using FindConditionTable = std::unordered_map<const CFileNode*, ConditionVerdict>;

}  // namespace volume
