// A scan kept in one file: the found tree (every node with its names, sizes, times, attributes,
// state, extents and the geometry of its volume), the found partitions and the carved finds of
// a whole-device scan, and what the source was. The file is an SQLite database with our
// application id, written in one transaction; opening it checks that the source is the same
// and treats every value as hostile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fullscan/whole_device_scan_job.h"
#include "model/file_node.h"
#include "storage/storage_dev.h"

namespace volume {

inline constexpr std::int32_t kSessionApplicationId = 0x48594C44;  // "HYLD"
// 2: the checkpoint of an unfinished scan (tables checkpoint and carving_state); files of
// version 1 still open.
inline constexpr std::int64_t kSessionSchemaVersion = 2;
// The source is known by its size and the SHA-256 of its first and of its last MiB.
inline constexpr std::uint64_t kFingerprintSectors = 2048;

// What a session file was made of: the size of the source and the digests of its ends.
struct SourceFingerprint {
    std::uint64_t sectors = 0;
    std::string headSha256;  // 64 hex digits of the first MiB (the whole source when smaller)
    std::string tailSha256;  // ... of the last MiB
    bool operator==(const SourceFingerprint&) const = default;
};

// Reads the ends of the source; unreadable sectors count as zeros and are not reported.
SourceFingerprint FingerprintSource(IStorageDev& device);

// One found partition of a whole-device scan, as its list shows it.
struct SessionPartition {
    std::int32_t fsType = 0;
    std::uint64_t firstSector = 0;
    std::uint64_t startSector = 0;
    std::uint64_t sectorCount = 0;
    std::int32_t sectorsPerCluster = 0;
    std::uint64_t filesMatched = 0;
    std::uint64_t foldersMatched = 0;
    double rank = 0.0;
    std::int32_t suggestion = 0;
    std::u16string label;
    bool operator==(const SessionPartition&) const = default;
};

// One file found by its content: its first sector, its size in bytes and its type code.
struct SessionFind {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::int32_t type = 0;
    bool operator==(const SessionFind&) const = default;
};

// An unfinished whole-device scan: where it goes on, what it was asked for, and each search
// controller's state after the last whole block (only the carving controller keeps one).
struct SessionCheckpoint {
    std::uint64_t nextSector = 0;      // a block boundary inside the source
    bool rawOnly = false;
    std::vector<std::int32_t> types;   // the type codes carved, in the scan's order
    std::vector<RawFindState> carving; // the carving controller's finds, in start order
    bool operator==(const SessionCheckpoint&) const = default;
};

struct Session {
    std::string mode = "deleted";  // deleted, full, partition or media
    std::string toolVersion;       // of the program that wrote it
    SourceFingerprint source;
    std::vector<SessionPartition> partitions;
    std::vector<SessionFind> finds;
    TreePtr tree;  // "Root" or a volume node; none when the scan found nothing to hold
    // Only in a session kept while its scan ran: the scan is not finished, and tree, partitions
    // and finds are empty.
    std::optional<SessionCheckpoint> checkpoint;
};

enum class SessionOutcome {
    kOk,
    kCannotOpen,     // the file cannot be read or written
    kNotASession,    // not a database, or not one of ours
    kNewerSchema,    // written by a newer release
    kDamaged,        // a value or a count that cannot be
    kOtherSource,    // made of another source
};

struct SessionResult {
    SessionOutcome outcome = SessionOutcome::kOk;
    std::string reason;  // for every outcome but kOk, a sentence a user can act on
    [[nodiscard]] bool Ok() const { return outcome == SessionOutcome::kOk; }
};

// The found partitions (in rank order) and the carved finds (in start order) of a whole-device
// scan, as a session keeps them.
std::vector<SessionPartition> SessionPartitionsOf(const WholeScanReport& report);
std::vector<SessionFind> SessionFindsOf(const WholeScanReport& report);

// Writes the session into path (replaced when it exists) in one transaction. The tree's tick
// states are not kept: a reopened tree starts unticked, as a scan's does.
SessionResult SaveSession(const std::string& path, const Session& session);

// Reads a session from path. With a source, refuses a file made of another one; with none,
// checks only the file itself. Every node count, parent, extent and size is checked against
// the file's own figures and the source's size before anything is built.
SessionResult OpenSession(const std::string& path, IStorageDev* source, Session& out);

}  // namespace volume
