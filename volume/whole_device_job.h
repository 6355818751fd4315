// Full, Partition and Digital Media Recovery as two jobs. The scan reads the whole source
// once and returns the found partitions (ranked, the suggested ones marked) and the files
// found by content; the build takes the user's choice of partitions (or the suggested ones)
// and returns their trees joined under one root, or the files found by content when there is
// no volume to show. Front ends choose and show; they hold no scan or pick logic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fullscan/partition_ranking.h"
#include "fullscan/scan_mode.h"
#include "fullscan/scan_progress.h"
#include "fullscan/whole_device_scan_job.h"
#include "model/build_callback.h"
#include "model/file_node.h"
#include "raw/raw_result_set.h"
#include "raw/raw_type_table.h"  // the types a front end lists and lets the user choose
#include "storage/storage_dev.h"
#include "support/scan_options.h"

namespace volume {

// A front end takes the modes, partitions and progress of a whole-device scan from here.
using ::CFindCounts;
using ::CScanProgressState;
using ::CSearchedPartitionInfo;
using ::RecoveryMode;
using ::kModeDeleted;
using ::kModeDigitalMedia;
using ::kModeFull;
using ::kModePartition;
using ::ScanOptions;

struct WholeDeviceRequest {
    IStorageDev* device = nullptr;  // not owned
    std::int32_t mode = kModeFull;  // kModeFull, kModePartition or kModeDigitalMedia
    // rawOnly, rawScan and the rest as the user set them; an empty rawTypeList means the
    // mode's own types (Digital Media Recovery: pictures and multimedia; else every type).
    ScanOptions options;
    IIntelligentSearchCallback* progress = nullptr;  // not owned; may be null
    CFindCounts* counts = nullptr;                   // not owned; the finds by type as they come
    EventPump pump = SleepPump;
    // Not owned; none, or the checkpoints of a carving-only scan and where it goes on
    // (see volume/scan_checkpoint.h).
    const WholeScanResume* resume = nullptr;
};

struct WholeDeviceScan {
    IStorageDev* device = nullptr;
    std::int32_t mode = kModeFull;
    ScanOptions options;  // as the scan ran, the mode's types filled in
    // started, cancelled, the blocks read, the carved finds, the ranked partitions and the
    // controllers that build their trees.
    WholeScanReport report;
    // Each found partition's options as the scan left them (FAT evidence bits, NTFS restrict
    // flag), so that a row's options chosen for one build do not stick to the next.
    struct AsFound {
        std::uint32_t fatEvidence = 0;
        std::int32_t mftRestrict = 0;
    };
    std::vector<AsFound> asFound;
};

WholeDeviceScan ScanWholeDevice(const WholeDeviceRequest& request);

// The carved finds of a scan counted by type: the type's extension (or, for codes the type
// table does not list, the family that reports them), how many were found and how many of
// those have a known size. Ordered by name.
struct TypeFinds {
    std::string name;
    std::uint64_t found = 0;
    std::uint64_t sized = 0;
};
std::vector<TypeFinds> FindsByType(const WholeDeviceScan& scan);
// The name the finds of a type code are counted under.
std::string FindTypeName(std::int32_t type);

// One partition the user chose, with the options of its row.
struct PartitionChoice {
    std::size_t index = 0;      // into report.partitions
    std::int32_t fatCopy = 0;   // FAT: 0 both copies as found, 1 or 2 that copy alone
    bool mftOnly = false;       // NTFS: only the records inside the located MFT
};

// What the Options column offers for a found partition.
struct PartitionOffers {
    bool firstFat = false;   // a FAT candidate whose first FAT copy was seen
    bool secondFat = false;  // ... whose second copy was seen
    bool mftOnly = false;    // an NTFS candidate whose $MFT record sector is known
};
PartitionOffers OffersOf(const CSearchedPartitionInfo& partition);

// The suggested partitions in rank order, at most eight.
std::vector<PartitionChoice> SuggestedChoice(const WholeDeviceScan& scan);

enum class ChoiceVerdict {
    kOk,
    kNoneChosen,       // "Please check the partitions you want to recover."
    kTooMany,          // "Please select no more than %d partitions." (8)
    kNoSuchPartition,  // an index past the list
};
ChoiceVerdict CheckChoice(const WholeDeviceScan& scan, const std::vector<PartitionChoice>& choice);

struct WholeDeviceBuildRequest {
    // The partitions to build, in this order; none: the suggested ones.
    std::optional<std::vector<PartitionChoice>> choice;
    IDIRBuildCallback* progress = nullptr;  // not owned; may be null
};

enum class BuildOutcome {
    kBuilt,       // tree holds the chosen volumes (or the files found by content, see carved)
    kRefused,     // the choice was refused (verdict says why); nothing was built
};

struct WholeDeviceTree {
    BuildOutcome outcome = BuildOutcome::kBuilt;
    ChoiceVerdict verdict = ChoiceVerdict::kOk;
    std::vector<std::size_t> picks;   // the partitions asked for, in build order
    std::vector<std::size_t> failed;  // those whose tree could not be read
    bool cancelled = false;           // a build was cancelled; the volumes built before it are kept
    bool carved = false;              // the tree is the files found by content ("Raw Files")
    // Notes on the choice ("found partition 2: FAT copy 1 was not seen; both are read").
    std::vector<std::string> notes;
    // "Root" holding one folder per built volume ("1 FAT16", ...), or "Raw Files"; an empty
    // "Root" when there is nothing at all. Empty only when refused.
    TreePtr tree;
};

// Builds the chosen (or suggested) partitions' trees; in Digital Media Recovery each volume
// keeps only its pictures and multimedia and a volume left empty is dropped. With no
// partition found, with every chosen build stopped, or with no media left, the files found by
// content are the tree. A choice of none while partitions were found is refused unless the
// scan was stopped.
WholeDeviceTree BuildWholeDeviceTree(WholeDeviceScan& scan, const WholeDeviceBuildRequest& request);

}  // namespace volume
