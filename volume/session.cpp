/*
 * Stores a scan's results, or an unfinished scan's checkpoint, in an SQLite file and reads them
 * back with every value checked. SaveSession writes the schema, node tree, partitions, finds and
 * checkpoint into a temporary file in one transaction, adds the meta counts last, then syncs it
 * and renames it over the old session. OpenSession opens the file read-only under defensive
 * limits, checks the application id and tables, and hands it to Reader. Reader reads meta,
 * volumes, nodes, partitions, finds and checkpoint in that order, each step relying on counts and
 * the source size set by earlier ones.
 */
#include "volume/session.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/stored_file_properties.h"
#include "ntfs/ntfs_properties.h"
#include "storage/read_guard.h"
#include "support/sha256.h"

namespace volume {

namespace {

// Limits a session file is held to: no value read from it makes us hold more than these.
constexpr std::size_t kMaxNameUnits = 1024;       // characters of a node's name
// Characters of a node's path from the root: the longest path NTFS allows under a few folders
// of our own. Deeper or longer paths would make every listing line of them as long.
constexpr std::uint32_t kMaxPathUnits = 34 * 1024;
// Bounds that ReadVolumes, MakeProperties and ReadPartitions hold the matching columns to; a value
// outside them makes the file damaged.
constexpr std::size_t kMaxLabelUnits = 256;       // characters of a partition's label
constexpr std::int64_t kMaxSectorsPerCluster = 65536;
constexpr std::int64_t kMaxSectorsPerRecord = 64;
constexpr std::int64_t kMaxCompressionUnit = 65536;
constexpr std::int64_t kMaxResidentOffset = 65536;
constexpr std::size_t kMaxExtensionRecords = 4096;
constexpr std::int64_t kMaxNodes = INT32_MAX;       // the totals of a volume count files in 32 bits
constexpr int kMaxBlobBytes = 64 << 20;             // the largest text or list SQLite hands us
// Each extent is stored as two 64-bit little-endian values: its start, then its length.
constexpr std::size_t kRunBytes = 16;
constexpr std::size_t kMaxCheckpointTypes = 1024;  // type codes a checkpoint's scan carves
// A type code above this, in a checkpoint's type list or carving state, makes the file damaged.
constexpr std::int64_t kMaxTypeCode = 0xFFFF;

// Node kinds: what properties a node has.
enum NodeKind : std::int64_t { kNoProperties = 0, kPlainProperties = 1, kNtfsProperties = 2 };

// Nodes are stored in pre-order, each parent's id lower than its children's. Volumes add geometry
// to the nodes that are file systems, keyed by node id. Meta holds the schema version, the source
// fingerprint and a count for each other table, which the reader checks against the rows. Meta's
// value column has no declared type, so integers and texts keep their own storage class.
const char* const kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY NOT NULL, value NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE nodes(id INTEGER PRIMARY KEY, parent INTEGER, kind INTEGER NOT NULL, name BLOB NOT NULL,"
    " size INTEGER NOT NULL, attributes INTEGER NOT NULL, created INTEGER NOT NULL,"
    " modified INTEGER NOT NULL, accessed INTEGER NOT NULL, state INTEGER NOT NULL,"
    " valid INTEGER NOT NULL, condition TEXT NOT NULL, runs BLOB, resident_offset INTEGER,"
    " ntfs_record INTEGER, ntfs_record_sectors INTEGER, ntfs_unit INTEGER, ntfs_extensions BLOB);"
    "CREATE TABLE volumes(node INTEGER PRIMARY KEY, first_sector INTEGER NOT NULL,"
    " sectors_per_cluster INTEGER NOT NULL, fs_type INTEGER NOT NULL, label BLOB NOT NULL, block BLOB NOT NULL);"
    "CREATE TABLE partitions(id INTEGER PRIMARY KEY, fs_type INTEGER NOT NULL, first_sector INTEGER NOT NULL,"
    " start_sector INTEGER NOT NULL, sector_count INTEGER NOT NULL, sectors_per_cluster INTEGER NOT NULL,"
    " files INTEGER NOT NULL, folders INTEGER NOT NULL, rank REAL NOT NULL, suggestion INTEGER NOT NULL,"
    " label BLOB NOT NULL);"
    "CREATE TABLE finds(start INTEGER PRIMARY KEY, size INTEGER NOT NULL, type INTEGER NOT NULL);"
    // The checkpoint of an unfinished scan: at most one row; types holds the carved type
    // codes as 32-bit little-endian values.
    "CREATE TABLE checkpoint(id INTEGER PRIMARY KEY, next_sector INTEGER NOT NULL, raw_only INTEGER NOT NULL,"
    " types BLOB NOT NULL);"
    "CREATE TABLE carving_state(start INTEGER PRIMARY KEY, size INTEGER NOT NULL, type INTEGER NOT NULL,"
    " analyser INTEGER NOT NULL);";

struct DbClose {
    // sqlite3_close_v2 accepts a handle that still has unfinalised statements and closes it once
    // the last one is finalised.
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

struct StatementFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

class Statement {
public:
    // A statement that fails to prepare is left empty: Valid is false, and Step returns
    // SQLITE_MISUSE, which callers report as a failed write or a damaged file.
    Statement(sqlite3* db, const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) statement.reset(s);
    }
    [[nodiscard]] bool Valid() const { return statement != nullptr; }
    sqlite3_stmt* get() const { return statement.get(); }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return statement ? sqlite3_step(statement.get()) : SQLITE_MISUSE; }
    // Clearing the bindings makes every column not bound again NULL on the next insert. WriteNodes
    // relies on this for the runs, resident offset and NTFS columns of nodes that lack them.
    void Reset() {
        sqlite3_reset(statement.get());
        sqlite3_clear_bindings(statement.get());
    }
    void Bind(int i, std::int64_t v) { sqlite3_bind_int64(statement.get(), i, v); }
    // Unsigned values are stored as the same 64-bit pattern read as signed; the readers cast them
    // back to unsigned.
    void Bind(int i, std::uint64_t v) { sqlite3_bind_int64(statement.get(), i, static_cast<std::int64_t>(v)); }
    void Bind(int i, std::int32_t v) { sqlite3_bind_int64(statement.get(), i, v); }
    void Bind(int i, double v) { sqlite3_bind_double(statement.get(), i, v); }
    void Bind(int i, std::string_view v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need only live until the call
        // returns.
        sqlite3_bind_text(statement.get(), i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void BindBlob(int i, const void* data, std::size_t bytes) {
        // An empty blob is still a blob, not a null.
        static const std::uint8_t kNothing = 0;
        // A null data pointer would bind NULL and break the NOT NULL name and label columns, so an
        // empty blob points at a static byte with length zero.
        sqlite3_bind_blob(statement.get(), i, bytes == 0 ? &kNothing : data, static_cast<int>(bytes),
                          SQLITE_TRANSIENT);
    }
    void BindNull(int i) { sqlite3_bind_null(statement.get(), i); }

    [[nodiscard]] bool IsNull(int i) const { return sqlite3_column_type(statement.get(), i) == SQLITE_NULL; }
    [[nodiscard]] bool IsInteger(int i) const { return sqlite3_column_type(statement.get(), i) == SQLITE_INTEGER; }
    [[nodiscard]] std::int64_t Int(int i) const { return sqlite3_column_int64(statement.get(), i); }
    [[nodiscard]] double Real(int i) const { return sqlite3_column_double(statement.get(), i); }
    // The column as bytes (a blob or a text); empty for null.
    [[nodiscard]] std::span<const std::uint8_t> Blob(int i) const {
        // Works for text columns as well as blobs; MetaText and HasOurTables read text this way. A
        // column with no bytes and a NULL both give an empty span.
        const void* data = sqlite3_column_blob(statement.get(), i);
        const int bytes = sqlite3_column_bytes(statement.get(), i);
        if (data == nullptr || bytes <= 0) return {};
        return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(bytes)};
    }
    [[nodiscard]] std::string Text(int i) const {
        const auto bytes = Blob(i);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    std::unique_ptr<sqlite3_stmt, StatementFinalize> statement;
};

// Runs one or more statements and reports only success; the message stays in the handle for
// sqlite3_errmsg.
bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Byte i holds bits 8i to 8i+7; GetLe64 undoes this.
void PutLe64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t GetLe64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return v;
}

// UTF-16 text as little-endian bytes, and back; none for an odd length or a zero unit.
std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text) {
    // Each unit is written low byte first, two bytes per character.
    std::vector<std::uint8_t> out(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    return out;
}
std::optional<std::u16string> Utf16FromBytes(std::span<const std::uint8_t> bytes, std::size_t maxUnits) {
    // Example: 5 bytes are refused as odd, and 2 × (maxUnits + 1) bytes as too long. A zero unit
    // is refused too, so names and labels read back never hold a NUL.
    if (bytes.size() % 2 != 0 || bytes.size() / 2 > maxUnits) return std::nullopt;
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (out[i] == u'\0') return std::nullopt;
    }
    return out;
}

SessionResult Fail(SessionOutcome outcome, std::string reason) { return {outcome, std::move(reason)}; }

// Puts the file (or folder) at path on the disk: a session renamed into place after this
// survives a power cut as the whole old file or the whole new one.
bool SyncPath(const std::string& path, bool folder) {
    // O_DIRECTORY lets a folder be opened for fsync as well. The descriptor is closed whether or
    // not fsync succeeded.
    const int fd = ::open(path.c_str(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

std::string FolderOf(const std::string& path) {
    // Examples: "a/b.db" gives "a", "/b.db" gives "/", and "b.db" gives ".".
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
SessionResult Damaged(const std::string& why) {
    // Each refusal of the file's content is kDamaged with this prefix, so messages read "the
    // session file is damaged: why".
    return Fail(SessionOutcome::kDamaged, "the session file is damaged: " + why);
}

// ---- writing ----

// The properties a reopened tree holds for every node but NTFS files: the values as the scan
// left them, with the valid mask they came with.
class CSessionFileProperties : public CStoredFileProperties {
public:
    // The mask is returned as stored, so a reopened node claims exactly the fields the scan marked
    // valid.
    [[nodiscard]] std::uint32_t GetValidMask() const override { return validMask; }
    std::uint32_t validMask = kValidFileSystem;
};

// Resident data outside NTFS properties (never made by an engine; kept for completeness).
class CSessionResidentRunList : public IDataRunList {
public:
    // Holds only the offset within the sector; MakeProperties appends the sector itself as a
    // one-sector run.
    explicit CSessionResidentRunList(std::int32_t offset) : offset(offset) {}
    [[nodiscard]] bool IsResident() const override { return true; }
    [[nodiscard]] std::int32_t GetResidentOffset() const override { return offset; }

private:
    std::int32_t offset;
};

// One statement serves every meta row; Reset clears the previous key and value before binding.
bool InsertMeta(Statement& s, const char* key, std::int64_t value) {
    s.Reset();
    s.Bind(1, std::string_view(key));
    s.Bind(2, value);
    return s.Step() == SQLITE_DONE;
}
bool InsertMeta(Statement& s, const char* key, std::string_view value) {
    s.Reset();
    s.Bind(1, std::string_view(key));
    s.Bind(2, value);
    return s.Step() == SQLITE_DONE;
}

// Gives each node the next id in pre-order and counts them into count. The visitor returns false
// once an insert has failed, so ok carries the first failure out.
bool WriteNodes(sqlite3* db, CFileNode* root, std::int64_t& count) {
    Statement node(db,
                   "INSERT INTO nodes(id, parent, kind, name, size, attributes, created, modified, accessed, state,"
                   " valid, condition, runs, resident_offset, ntfs_record, ntfs_record_sectors, ntfs_unit,"
                   " ntfs_extensions) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    Statement volumeRow(db,
                        "INSERT INTO volumes(node, first_sector, sectors_per_cluster, fs_type, label, block)"
                        " VALUES(?,?,?,?,?,?)");
    if (!node.Valid() || !volumeRow.Valid()) return false;
    std::vector<std::int64_t> idAtDepth;
    std::vector<std::uint8_t> runs;
    std::vector<std::uint8_t> name;
    bool ok = true;
    count = 0;
    VisitPreOrder(root, [&](CFileNode* n, int depth) {
        if (!ok) return false;
        // idAtDepth holds the id last given at each depth, so a node's parent is the entry one
        // level up. Example: root 0, its child 1, a grandchild 2, then the child's sibling at
        // depth 1 gets id 3 and parent idAtDepth[0] = 0. The resize drops entries deeper than this
        // node.
        const std::int64_t id = count++;
        const auto level = static_cast<std::size_t>(depth);
        idAtDepth.resize(level + 1);
        idAtDepth[level] = id;
        node.Reset();
        node.Bind(1, id);
        if (level == 0) {
            node.BindNull(2);
        } else {
            node.Bind(2, idAtDepth[level - 1]);
        }
        const IFileProperties* p = n->GetProperties();
        const auto* ntfs = dynamic_cast<const CNTFSFileProperties*>(p);
        // A node with no properties is kind 0, with an empty name and zero values; NTFS properties
        // also fill the record columns below.
        node.Bind(3, static_cast<std::int64_t>(p == nullptr ? kNoProperties : ntfs != nullptr ? kNtfsProperties
                                                                                              : kPlainProperties));
        name = p != nullptr ? Utf16Bytes(p->NameView()) : std::vector<std::uint8_t>{};
        node.BindBlob(4, name.data(), name.size());
        node.Bind(5, p != nullptr ? p->GetSize() : std::int64_t{0});
        node.Bind(6, static_cast<std::int64_t>(p != nullptr ? p->GetAttributes() : 0));
        node.Bind(7, p != nullptr ? p->GetCreationTime() : std::uint64_t{0});
        node.Bind(8, p != nullptr ? p->GetModificationTime() : std::uint64_t{0});
        node.Bind(9, p != nullptr ? p->GetAccessTime() : std::uint64_t{0});
        node.Bind(10, static_cast<std::int64_t>(p != nullptr ? p->GetState() : 0));
        node.Bind(11, static_cast<std::int64_t>(p != nullptr ? p->GetValidMask() : 0));
        // The verdict on a find's data is not made yet: every find is "unchecked".
        node.Bind(12, std::string_view("unchecked"));
        const IDataRunList* list = p != nullptr ? p->GetDataRunList() : nullptr;
        if (list != nullptr) {
            // The blob holds kRunBytes per extent in list order. A resident list is stored the
            // same way, plus the offset column.
            runs.resize(list->Count() * kRunBytes);
            std::size_t at = 0;
            for (const DataRun& r : list->Runs()) {
                PutLe64(&runs[at], static_cast<std::uint64_t>(r.start));
                PutLe64(&runs[at + 8], r.length);
                at += kRunBytes;
            }
            node.BindBlob(13, runs.data(), runs.size());
            if (list->IsResident()) node.Bind(14, list->GetResidentOffset());
        }
        if (ntfs != nullptr) {
            node.Bind(15, ntfs->GetRecordSector());
            node.Bind(16, static_cast<std::int64_t>(ntfs->GetSectorsPerRecord()));
            node.Bind(17, static_cast<std::int64_t>(ntfs->GetCompressionUnitClusters()));
            // Extension record sectors take 8 bytes each, little-endian; a node without them
            // leaves the column NULL.
            if (const auto* ext = ntfs->GetExtensionRecords()) {
                std::vector<std::uint8_t> bytes(ext->size() * 8);
                for (std::size_t i = 0; i < ext->size(); ++i) PutLe64(&bytes[8 * i], (*ext)[i]);
                node.BindBlob(18, bytes.data(), bytes.size());
            }
        }
        ok = node.Step() == SQLITE_DONE;
        // A file-system node also gets a volumes row under the same id, holding its start, cluster
        // size, type, label and volume block.
        if (ok && n->IsFileSystemNode()) {
            const auto* v = static_cast<const CFileSystemNode*>(n);
            std::uint64_t first = 0;
            std::int32_t perCluster = 0;
            v->GetVolumeLocation(first, perCluster);
            std::array<std::uint8_t, kVolumeBlockSize> block{};
            v->GetVolumeBlock(block);
            const std::vector<std::uint8_t> label = Utf16Bytes(v->GetLabel());
            volumeRow.Reset();
            volumeRow.Bind(1, id);
            volumeRow.Bind(2, first);
            volumeRow.Bind(3, perCluster);
            volumeRow.Bind(4, v->GetFileSystemType());
            volumeRow.BindBlob(5, label.data(), label.size());
            volumeRow.BindBlob(6, block.data(), block.size());
            ok = volumeRow.Step() == SQLITE_DONE;
        }
        return ok;
    });
    return ok;
}

// ---- reading ----

struct VolumeRow {
    // A checked row of the volumes table, held by node id until ReadNodes gives it to the matching
    // CFileSystemNode.
    std::uint64_t firstSector = 0;
    std::int32_t sectorsPerCluster = 0;
    std::int32_t fsType = kFsUnknown;
    std::u16string label;
    std::array<std::uint8_t, kVolumeBlockSize> block{};
};

// The schema objects a session must hold, each a plain table.
bool HasOurTables(sqlite3* db) {
    // Names are unique in sqlite_schema, so five rows means all five tables exist. An index, view
    // or trigger under one of these names is refused.
    Statement s(db, "SELECT name, type FROM sqlite_schema WHERE name IN ('meta','nodes','volumes','partitions','finds')");
    if (!s.Valid()) return false;
    int tables = 0;
    while (s.Step() == SQLITE_ROW) {
        if (s.Text(1) != "table") return false;
        ++tables;
    }
    return tables == 5;
}

// The tables of a checkpoint, which every session from version 2 on holds.
bool HasCheckpointTables(sqlite3* db) {
    // Same check as HasOurTables, for the two checkpoint tables.
    Statement s(db, "SELECT name, type FROM sqlite_schema WHERE name IN ('checkpoint','carving_state')");
    if (!s.Valid()) return false;
    int tables = 0;
    while (s.Step() == SQLITE_ROW) {
        if (s.Text(1) != "table") return false;
        ++tables;
    }
    return tables == 2;
}

// The extents of a node, checked against the source: each starts on it and is no longer than
// it, in the units of the node's volume.
bool CheckRun(const DataRun& r, std::uint64_t volumeFirst, std::int32_t perCluster, std::uint64_t sourceSectors) {
    // Sparse runs have no place on the source and pass. Other starts and lengths are in clusters
    // of the node's volume, with a cluster size of 0 counted as one sector.
    if (r.start == kSparseRun) return true;
    if (r.start < 0) return false;
    const std::uint64_t unit = perCluster > 0 ? static_cast<std::uint64_t>(perCluster) : 1;
    const auto start = static_cast<std::uint64_t>(r.start);
    if (volumeFirst >= sourceSectors) return false;
    // Dividing the limits instead of multiplying the start keeps the check free of overflow.
    // Example: for a 1000-sector source and a volume at sector 100 with 8 sectors per cluster, a
    // start up to cluster 112 and a length up to 125 clusters pass.
    if (start > (sourceSectors - 1 - volumeFirst) / unit) return false;
    return r.length <= sourceSectors / unit;
}

class Reader {
public:
    // Reads one opened file into out; db and source are borrowed for the reader's lifetime.
    Reader(sqlite3* db, IStorageDev* source, Session& out) : db(db), source(source), out(out) {}

    SessionResult Read() {
        // The order matters. ReadMeta sets the counts and source size that later steps check
        // against. ReadVolumes must precede ReadNodes, which places volumes by id. ReadCheckpoint
        // looks at what the earlier steps filled in.
        if (SessionResult r = ReadMeta(); !r.Ok()) return r;
        if (SessionResult r = ReadVolumes(); !r.Ok()) return r;
        if (SessionResult r = ReadNodes(); !r.Ok()) return r;
        if (SessionResult r = ReadPartitions(); !r.Ok()) return r;
        if (SessionResult r = ReadFinds(); !r.Ok()) return r;
        return ReadCheckpoint();
    }

private:
    std::optional<std::int64_t> MetaInt(const char* key) {
        Statement s(db, "SELECT value FROM meta WHERE key = ?");
        s.Bind(1, std::string_view(key));
        // The value column has no type, so a number stored as text is refused here rather than
        // converted.
        if (s.Step() != SQLITE_ROW || !s.IsInteger(0)) return std::nullopt;
        return s.Int(0);
    }
    std::optional<std::string> MetaText(const char* key, std::size_t maxBytes) {
        Statement s(db, "SELECT value FROM meta WHERE key = ?");
        s.Bind(1, std::string_view(key));
        // Only TEXT values are taken, and one longer than maxBytes is refused, not cut.
        if (s.Step() != SQLITE_ROW || sqlite3_column_type(s.get(), 0) != SQLITE_TEXT) return std::nullopt;
        std::string text = s.Text(0);
        if (text.size() > maxBytes) return std::nullopt;
        return text;
    }
    std::optional<std::int64_t> RowCount(const char* table) {
        // The table name is concatenated into the SQL; the callers pass only this file's fixed
        // table names.
        const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
        Statement s(db, sql.c_str());
        if (s.Step() != SQLITE_ROW) return std::nullopt;
        return s.Int(0);
    }
    // The count the meta table gives for a table, checked against the rows it holds.
    SessionResult CheckCount(const char* key, const char* table, std::int64_t limit, std::int64_t& count) {
        // Example: meta saying 3 volumes over a table holding 4 gives "it says 3 volumes but holds
        // 4". A matching count above limit is refused as too many.
        const auto said = MetaInt(key);
        const auto held = RowCount(table);
        if (!said || !held) return Damaged(std::string("the count of ") + table + " is missing");
        if (*said != *held) {
            return Damaged(std::string("it says ") + std::to_string(*said) + " " + table + " but holds " +
                           std::to_string(*held));
        }
        if (*said < 0 || *said > limit) return Damaged(std::string("too many ") + table);
        count = *said;
        return {};
    }

    SessionResult ReadMeta() {
        const auto version = MetaInt("schema_version");
        if (!version || *version < 1) return Damaged("it has no schema version");
        // ReadCheckpoint uses this to skip files written before the checkpoint tables existed.
        schemaVersion = *version;
        if (*version > kSessionSchemaVersion) {
            return Fail(SessionOutcome::kNewerSchema,
                        "the session file was written by a newer release (schema version " + std::to_string(*version) +
                            "; this release reads " + std::to_string(kSessionSchemaVersion) + ")");
        }
        const auto mode = MetaText("mode", 16);
        if (!mode || (*mode != "deleted" && *mode != "full" && *mode != "partition" && *mode != "media")) {
            return Damaged("its scan mode is unknown");
        }
        out.mode = *mode;
        // An absent or overlong tool version reads as empty rather than refusing the file.
        out.toolVersion = MetaText("tool_version", 64).value_or("");
        const auto sectors = MetaInt("source_sectors");
        const auto head = MetaText("source_head_sha256", 64);
        const auto tail = MetaText("source_tail_sha256", 64);
        // Each digest must be 64 characters, the length of a SHA-256 digest written in hex.
        if (!sectors || *sectors <= 0 || !head || !tail || head->size() != 64 || tail->size() != 64) {
            return Damaged("it does not say what source it was made of");
        }
        out.source.sectors = static_cast<std::uint64_t>(*sectors);
        out.source.headSha256 = *head;
        out.source.tailSha256 = *tail;
        // Without a source, the fingerprint is read but not compared, so a session can be opened
        // apart from its device. The sizes are compared first, so digests are made only for a
        // source of the right size.
        if (source != nullptr) {
            const std::uint64_t have = source->GetSectorCount();
            if (have != out.source.sectors) {
                return Fail(SessionOutcome::kOtherSource,
                            "the session was made of another source (" + std::to_string(out.source.sectors) +
                                " sectors; this one has " + std::to_string(have) + ")");
            }
            const SourceFingerprint now = FingerprintSource(*source);
            if (now.headSha256 != out.source.headSha256 || now.tailSha256 != out.source.tailSha256) {
                return Fail(SessionOutcome::kOtherSource,
                            std::string("the session was made of another source (same size, but its ") +
                                (now.headSha256 != out.source.headSha256 ? "first" : "last") + " MiB differs)");
            }
        }
        // The nodes are counted as they are read (numbered in order, no more and no fewer).
        const auto nodes = MetaInt("node_count");
        if (!nodes || *nodes < 0 || *nodes > kMaxNodes) return Damaged("the count of nodes is missing");
        nodeCount = *nodes;
        // Every volume is a node, so there can be no more volumes than nodes.
        if (SessionResult r = CheckCount("volume_count", "volumes", nodeCount, volumeCount); !r.Ok()) return r;
        if (SessionResult r = CheckCount("partition_count", "partitions", kMaxNodes, partitionCount); !r.Ok()) return r;
        return CheckCount("find_count", "finds", kMaxNodes, findCount);
    }

    SessionResult ReadVolumes() {
        // Ordered by node so that ReadNodes can match volumes to nodes with one cursor as ids
        // rise.
        Statement s(db, "SELECT node, first_sector, sectors_per_cluster, fs_type, label, block FROM volumes ORDER BY node");
        if (!s.Valid()) return Damaged("its volumes cannot be read");
        int rc = 0;
        while ((rc = s.Step()) == SQLITE_ROW) {
            const std::int64_t node = s.Int(0);
            if (!s.IsInteger(0) || node < 0 || node >= nodeCount) return Damaged("a volume names a node it does not hold");
            VolumeRow v;
            const std::int64_t first = s.Int(1);
            const std::int64_t perCluster = s.Int(2);
            const std::int64_t type = s.Int(3);
            if (first < 0 || static_cast<std::uint64_t>(first) > out.source.sectors) {
                return Damaged("a volume starts past the end of the source");
            }
            if (perCluster < 0 || perCluster > kMaxSectorsPerCluster) return Damaged("a volume's cluster size is impossible");
            if (type < 0 || type > 255) return Damaged("a volume's file-system type is unknown");
            const auto label = Utf16FromBytes(s.Blob(4), kMaxLabelLength);
            const auto block = s.Blob(5);
            if (!label || block.size() != kVolumeBlockSize) return Damaged("a volume's label or block is malformed");
            v.firstSector = static_cast<std::uint64_t>(first);
            v.sectorsPerCluster = static_cast<std::int32_t>(perCluster);
            v.fsType = static_cast<std::int32_t>(type);
            v.label = *label;
            std::copy(block.begin(), block.end(), v.block.begin());
            volumes.emplace_back(node, std::move(v));
        }
        if (rc != SQLITE_DONE) return Damaged("its volumes cannot be read");
        // The root must be a volume: node 0 needs the first volume row, and only a tree with no
        // nodes may have none.
        if (volumes.empty() && nodeCount > 0) return Damaged("its tree has no volume at its root");
        if (!volumes.empty() && volumes.front().first != 0) return Damaged("its tree has no volume at its root");
        return {};
    }

    SessionResult ReadNodes() {
        Statement s(db,
                    "SELECT id, parent, kind, name, size, attributes, created, modified, accessed, state, valid,"
                    " runs, resident_offset, ntfs_record, ntfs_record_sectors, ntfs_unit, ntfs_extensions"
                    " FROM nodes ORDER BY id");
        if (!s.Valid()) return Damaged("its nodes cannot be read");
        // The nodes, by id, as they are made; each node's volume (its own when it is one).
        std::vector<CFileNode*> made;
        std::vector<std::uint32_t> volumeOf;  // index into volumes
        std::vector<std::uint32_t> pathUnits;  // characters of each node's path from the root
        // The reservation is capped, so a huge count claimed by the file reserves no memory before
        // nodes are actually read.
        made.reserve(static_cast<std::size_t>(std::min<std::int64_t>(nodeCount, 1 << 20)));
        std::size_t nextVolume = 0;
        TreePtr tree;
        int rc = 0;
        std::int64_t expected = 0;
        while ((rc = s.Step()) == SQLITE_ROW) {
            const std::int64_t id = s.Int(0);
            // A row beyond the claimed count is refused at once, before anything is built for it.
            if (id >= nodeCount) return Damaged("it says " + std::to_string(nodeCount) + " nodes but holds more");
            if (!s.IsInteger(0) || id != expected) return Damaged("its nodes are not numbered in order");
            ++expected;
            std::int64_t parent = -1;
            if (id == 0) {
                if (!s.IsNull(1)) return Damaged("its root has a parent");
            } else {
                parent = s.Int(1);
                // Requiring the parent to come first rules out cycles and makes sure made[parent]
                // exists when the child is appended.
                if (s.IsNull(1) || !s.IsInteger(1) || parent < 0 || parent >= id) {
                    return Damaged("node " + std::to_string(id) + " names a parent that does not come before it");
                }
            }
            // The name's length comes from its byte count, before the name is decoded. A path is
            // its parent's path, one separator and the name. Example: a root with an empty name
            // has path 0, its child "docs" has 0 + 1 + 4 = 5, and "a.txt" within that has 5 + 1 +
            // 5 = 11.
            const std::size_t nameUnits = static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 3)) / 2;
            const std::size_t path = (id == 0 ? 0 : pathUnits[static_cast<std::size_t>(parent)] + 1) + nameUnits;
            if (path > kMaxPathUnits) return Damaged("node " + std::to_string(id) + "'s path is longer than any file system's");
            // volumes is sorted by node and ids rise by one, so the next unused volume row is the
            // only one this node can be.
            const bool isVolume = nextVolume < volumes.size() && volumes[nextVolume].first == id;
            std::unique_ptr<IFileProperties> props;
            const std::int64_t kind = s.Int(2);
            if (kind != kNoProperties && kind != kPlainProperties && kind != kNtfsProperties) {
                return Damaged("node " + std::to_string(id) + " is of an unknown kind");
            }
            // The volume whose geometry places this node's extents.
            const std::uint32_t placing = isVolume ? static_cast<std::uint32_t>(nextVolume)
                                          : id == 0 ? 0
                                                    : volumeOf[static_cast<std::size_t>(parent)];
            // A node of kind none keeps no properties; the name, sizes and extents in its row are
            // not read.
            if (kind != kNoProperties) {
                SessionResult r = MakeProperties(s, id, kind, volumes[placing].second, props);
                if (!r.Ok()) return r;
            }
            CFileNode* node = nullptr;
            if (isVolume) {
                const VolumeRow& v = volumes[nextVolume].second;
                auto* volumeNode = new CFileSystemNode(props.release());
                volumeNode->SetVolumeLocation(v.firstSector, v.sectorsPerCluster);
                volumeNode->SetFileSystemType(v.fsType);
                volumeNode->SetVolumeBlock(v.block);
                volumeNode->SetLabel(std::u16string_view(v.label));
                node = volumeNode;
                ++nextVolume;
            } else {
                node = new CFileNode(props.release());
            }
            // The root becomes the tree and each later node is appended under its parent. A
            // refusal returns before out.tree is set, so the caller never sees a part-built tree.
            if (id == 0) {
                tree.reset(node);
            } else {
                made[static_cast<std::size_t>(parent)]->AppendChild(node);
            }
            made.push_back(node);
            volumeOf.push_back(placing);
            pathUnits.push_back(static_cast<std::uint32_t>(path));
        }
        if (rc != SQLITE_DONE) return Damaged("its nodes cannot be read");
        if (expected != nodeCount) {
            return Damaged("it says " + std::to_string(nodeCount) + " nodes but holds " + std::to_string(expected));
        }
        if (nextVolume != volumes.size()) return Damaged("a volume names a node it does not hold");
        // Children have larger ids than their parents, so walking from the last id recomputes
        // inner volumes before the volumes that contain them.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            if ((*it)->IsFileSystemNode()) static_cast<CFileSystemNode*>(*it)->RecomputeStatistics();
        }
        out.tree = std::move(tree);
        return {};
    }

    SessionResult MakeProperties(const Statement& s, std::int64_t id, std::int64_t kind, const VolumeRow& volume,
                                 std::unique_ptr<IFileProperties>& made) {
        // The reason names the node; made only for a refusal.
        auto bad = [id](const char* what) { return Damaged("node " + std::to_string(id) + what); };
        const auto nameBytes = s.Blob(3);
        // The name is checked for length before its properties are built; its units are decoded
        // below.
        if (nameBytes.size() % 2 != 0 || nameBytes.size() / 2 > kMaxNameUnits) return bad(" has a malformed name");
        const std::int64_t size = s.Int(4);
        const std::int64_t attributes = s.Int(5);
        const std::int64_t state = s.Int(9);
        const std::int64_t valid = s.Int(10);
        // A size of -1 passes, as does any size from 0 up; anything lower is refused.
        if (size < -1) return bad(" has a negative size");
        if (attributes < 0 || attributes > 0xFFFF || state < 0 || state > 0xFF || valid < 0 || valid > 0x1FF) {
            return bad(" has impossible attributes");
        }
        std::unique_ptr<CStoredFileProperties> p;
        if (kind == kNtfsProperties) {
            auto n = std::make_unique<CNTFSFileProperties>();
            const std::int64_t record = s.Int(13);
            const std::int64_t perRecord = s.Int(14);
            const std::int64_t unit = s.Int(15);
            // The file record must lie within the source, and its geometry within the limits
            // above.
            if (record < 0 || static_cast<std::uint64_t>(record) >= out.source.sectors) {
                return bad("'s file record lies past the end of the source");
            }
            if (perRecord < 1 || perRecord > kMaxSectorsPerRecord || unit < 0 || unit > kMaxCompressionUnit) {
                return bad("'s file record geometry is impossible");
            }
            n->recordSector = static_cast<std::uint64_t>(record);
            n->sectorsPerRecord = static_cast<std::uint32_t>(perRecord);
            n->compressionUnitClusters = static_cast<std::uint32_t>(unit);
            if (!s.IsNull(16)) {
                const auto bytes = s.Blob(16);
                // Each extension record takes 8 bytes, and each sector it names must lie in the
                // source.
                if (bytes.size() % 8 != 0 || bytes.size() / 8 > kMaxExtensionRecords) {
                    return bad("'s extension records are malformed");
                }
                std::vector<std::uint64_t> sectors(bytes.size() / 8);
                for (std::size_t i = 0; i < sectors.size(); ++i) {
                    sectors[i] = GetLe64(&bytes[8 * i]);
                    if (sectors[i] >= out.source.sectors) return bad("'s extension record lies past the source");
                }
                n->SetExtensionRecords(std::move(sectors));
            }
            p = std::move(n);
        } else {
            auto g = std::make_unique<CSessionFileProperties>();
            g->validMask = static_cast<std::uint32_t>(valid);
            p = std::move(g);
        }
        // Each unit is decoded low byte first, and a zero unit refuses the node.
        p->name.resize(nameBytes.size() / 2);
        for (std::size_t i = 0; i < p->name.size(); ++i) {
            p->name[i] = static_cast<char16_t>(nameBytes[2 * i] | (nameBytes[2 * i + 1] << 8));
            if (p->name[i] == u'\0') return bad(" has a malformed name");
        }
        p->size = size;
        p->attributes = static_cast<std::uint16_t>(attributes);
        p->creationTime = static_cast<std::uint64_t>(s.Int(6));
        p->modificationTime = static_cast<std::uint64_t>(s.Int(7));
        p->accessTime = static_cast<std::uint64_t>(s.Int(8));
        p->state = static_cast<std::uint8_t>(state);
        if (!s.IsNull(11)) {
            const auto bytes = s.Blob(11);
            if (bytes.size() % kRunBytes != 0) return bad("'s extents are malformed");
            // A resident offset marks data held inside one sector. The blob must then hold exactly
            // one run, of length 1, whose start is a sector of the source, and the offset must be
            // below kMaxResidentOffset.
            const bool resident = !s.IsNull(12);
            std::unique_ptr<IDataRunList> list;
            if (resident) {
                const std::int64_t offset = s.Int(12);
                if (bytes.size() != kRunBytes || offset < 0 || offset >= kMaxResidentOffset) {
                    return bad("'s resident data is malformed");
                }
                const DataRun r{static_cast<std::int64_t>(GetLe64(bytes.data())), GetLe64(bytes.data() + 8)};
                if (r.start < 0 || static_cast<std::uint64_t>(r.start) >= out.source.sectors || r.length != 1) {
                    return bad("'s resident data lies past the end of the source");
                }
                // NTFS resident data gets its own list, built from the sector and offset. Other
                // kinds get the session list, which holds the offset and has the one-sector run
                // appended.
                if (kind == kNtfsProperties) {
                    list = std::make_unique<CResidentNTFSDataRunList>(static_cast<std::uint64_t>(r.start),
                                                                      static_cast<std::int32_t>(offset));
                } else {
                    list = std::make_unique<CSessionResidentRunList>(static_cast<std::int32_t>(offset));
                    list->Append(r);
                }
            } else {
                // Non-resident extents are each checked against the placing volume and appended in
                // their stored order.
                list = std::make_unique<IDataRunList>();
                list->Reserve(bytes.size() / kRunBytes);
                for (std::size_t at = 0; at < bytes.size(); at += kRunBytes) {
                    const DataRun r{static_cast<std::int64_t>(GetLe64(&bytes[at])), GetLe64(&bytes[at + 8])};
                    if (!CheckRun(r, volume.firstSector, volume.sectorsPerCluster, out.source.sectors)) {
                        return bad(" has an extent past the end of the source");
                    }
                    list->Append(r);
                }
            }
            p->dataRuns = std::move(list);
        }
        made = std::move(p);
        return {};
    }

    SessionResult ReadPartitions() {
        Statement s(db,
                    "SELECT fs_type, first_sector, start_sector, sector_count, sectors_per_cluster, files, folders,"
                    " rank, suggestion, label FROM partitions ORDER BY id");
        if (!s.Valid()) return Damaged("its partitions cannot be read");
        int rc = 0;
        while ((rc = s.Step()) == SQLITE_ROW) {
            SessionPartition p;
            const std::int64_t type = s.Int(0);
            const std::int64_t first = s.Int(1);
            const std::int64_t start = s.Int(2);
            const std::int64_t perCluster = s.Int(4);
            const double rank = s.Real(7);
            const auto label = Utf16FromBytes(s.Blob(9), kMaxLabelUnits);
            // The checked fields must lie in the source and the rank must be finite. The sector
            // count and the file and folder counts are taken as stored.
            if (type < 0 || type > 255 || first < 0 || start < 0 || static_cast<std::uint64_t>(start) > out.source.sectors ||
                static_cast<std::uint64_t>(first) > out.source.sectors || perCluster < 0 ||
                perCluster > kMaxSectorsPerCluster || !std::isfinite(rank) || !label) {
                return Damaged("a found partition is malformed");
            }
            p.fsType = static_cast<std::int32_t>(type);
            p.firstSector = static_cast<std::uint64_t>(first);
            p.startSector = static_cast<std::uint64_t>(start);
            p.sectorCount = static_cast<std::uint64_t>(s.Int(3));
            p.sectorsPerCluster = static_cast<std::int32_t>(perCluster);
            p.filesMatched = static_cast<std::uint64_t>(s.Int(5));
            p.foldersMatched = static_cast<std::uint64_t>(s.Int(6));
            p.rank = rank;
            // Any non-zero suggestion reads as 1.
            p.suggestion = s.Int(8) != 0 ? 1 : 0;
            p.label = *label;
            out.partitions.push_back(std::move(p));
        }
        if (rc != SQLITE_DONE) return Damaged("its partitions cannot be read");
        return {};
    }

    SessionResult ReadFinds() {
        Statement s(db, "SELECT start, size, type FROM finds ORDER BY start");
        if (!s.Valid()) return Damaged("its carved finds cannot be read");
        // The size bound is the source's whole byte length, and the start must be a sector of the
        // source.
        const std::uint64_t sourceBytes = out.source.sectors * kSectorSize;
        int rc = 0;
        while ((rc = s.Step()) == SQLITE_ROW) {
            const std::int64_t start = s.Int(0);
            const std::int64_t size = s.Int(1);
            const std::int64_t type = s.Int(2);
            if (start < 0 || static_cast<std::uint64_t>(start) >= out.source.sectors || size < 0 ||
                static_cast<std::uint64_t>(size) > sourceBytes || type < 0 || type > 0xFFFF) {
                return Damaged("a carved find lies past the end of the source");
            }
            out.finds.push_back({static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(size),
                                 static_cast<std::int32_t>(type)});
        }
        if (rc != SQLITE_DONE) return Damaged("its carved finds cannot be read");
        return {};
    }

    // The checkpoint of an unfinished scan, when the file holds one: its sector is a block
    // boundary inside the source, its types are known codes, and each carved find starts
    // before that sector and ends inside the source.
    SessionResult ReadCheckpoint() {
        // Files older than version 2 have no checkpoint tables and so no checkpoint.
        if (schemaVersion < 2) return {};
        if (!HasCheckpointTables(db)) return Damaged("its checkpoint tables are missing or not tables");
        std::int64_t rows = 0;
        if (SessionResult r = CheckCount("checkpoint_count", "checkpoint", 1, rows); !r.Ok()) return r;
        std::int64_t carved = 0;
        if (SessionResult r = CheckCount("carving_state_count", "carving_state", kMaxNodes, carved); !r.Ok()) return r;
        // Without a checkpoint row, no carving state may exist either.
        if (rows == 0) {
            if (carved != 0) return Damaged("it holds a carving state without a checkpoint");
            return {};
        }
        // A checkpoint and a finished scan's results exclude each other, so a file holding both is
        // refused.
        if (out.tree || !out.partitions.empty() || !out.finds.empty()) {
            return Damaged("it holds both a finished scan and a checkpoint");
        }
        SessionCheckpoint c;
        {
            Statement s(db, "SELECT next_sector, raw_only, types FROM checkpoint");
            if (!s.Valid() || s.Step() != SQLITE_ROW) return Damaged("its checkpoint cannot be read");
            const std::int64_t next = s.Int(0);
            const std::int64_t rawOnly = s.Int(1);
            // The next sector is either a multiple of kScanBlockSectors or the source's end, which
            // need not be a multiple.
            if (!s.IsInteger(0) || next < 0 || static_cast<std::uint64_t>(next) > out.source.sectors ||
                (static_cast<std::uint64_t>(next) % kScanBlockSectors != 0 &&
                 static_cast<std::uint64_t>(next) != out.source.sectors)) {
                return Damaged("its checkpoint's next sector is not a block boundary of the source");
            }
            if (!s.IsInteger(1) || (rawOnly != 0 && rawOnly != 1)) return Damaged("its checkpoint's options are malformed");
            const auto types = s.Blob(2);
            if (types.size() % 4 != 0 || types.size() / 4 > kMaxCheckpointTypes) {
                return Damaged("its checkpoint's type list is malformed");
            }
            // Each type code takes four bytes, low byte first, as SaveSession writes it.
            for (std::size_t i = 0; i < types.size(); i += 4) {
                const std::uint32_t code = static_cast<std::uint32_t>(types[i]) | (static_cast<std::uint32_t>(types[i + 1]) << 8) |
                                           (static_cast<std::uint32_t>(types[i + 2]) << 16) |
                                           (static_cast<std::uint32_t>(types[i + 3]) << 24);
                if (code > kMaxTypeCode) return Damaged("its checkpoint names an unknown type code");
                c.types.push_back(static_cast<std::int32_t>(code));
            }
            c.nextSector = static_cast<std::uint64_t>(next);
            c.rawOnly = rawOnly != 0;
        }
        // start is the table's primary key, so every carved find starts at a different sector
        // below nextSector. More rows than that cannot all fit and are refused before reading.
        if (static_cast<std::uint64_t>(carved) > c.nextSector) return Damaged("too many carving_state");
        Statement s(db, "SELECT start, size, type, analyser FROM carving_state ORDER BY start");
        if (!s.Valid()) return Damaged("its carving state cannot be read");
        const std::uint64_t sourceBytes = out.source.sectors * kSectorSize;
        int rc = 0;
        while ((rc = s.Step()) == SQLITE_ROW) {
            const std::int64_t start = s.Int(0);
            const std::int64_t size = s.Int(1);
            const std::int64_t type = s.Int(2);
            const std::int64_t analyser = s.Int(3);
            // Each find must start before the checkpoint's sector. Because that sector is at most
            // the source's end, the subtraction in the size check below cannot wrap.
            if (!s.IsInteger(0) || !s.IsInteger(1) || start < 0 || static_cast<std::uint64_t>(start) >= c.nextSector) {
                return Damaged("a carved find of its checkpoint lies past the checkpoint's sector");
            }
            if (size < 0 || static_cast<std::uint64_t>(size) > sourceBytes - static_cast<std::uint64_t>(start) * kSectorSize) {
                return Damaged("a carved find of its checkpoint runs past the end of the source");
            }
            // An analyser of -1 is allowed, along with codes up to kMaxTypeCode.
            if (!s.IsInteger(2) || !s.IsInteger(3) || type < 0 || type > kMaxTypeCode || analyser < -1 ||
                analyser > kMaxTypeCode) {
                return Damaged("a carved find of its checkpoint has an unknown type");
            }
            c.carving.push_back({static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(size),
                                 static_cast<std::int32_t>(type), static_cast<std::int32_t>(analyser)});
        }
        if (rc != SQLITE_DONE) return Damaged("its carving state cannot be read");
        out.checkpoint = std::move(c);
        return {};
    }

    sqlite3* db;
    IStorageDev* source;
    Session& out;
    std::int64_t schemaVersion = 0;
    std::int64_t nodeCount = 0;
    std::int64_t volumeCount = 0;
    std::int64_t partitionCount = 0;
    std::int64_t findCount = 0;
    std::vector<std::pair<std::int64_t, VolumeRow>> volumes;
};

}  // namespace

// Digests the first and the last count sectors of the source, where count is kFingerprintSectors
// or the whole source if that is smaller.
SourceFingerprint FingerprintSource(IStorageDev& guarded) {
    SourceFingerprint f;
    f.sectors = guarded.GetSectorCount();
    // Read past the guard: a sector the scan never needed is not reported as unreadable
    // because a session was kept (zeros stand for it in the digest all the same).
    IStorageDev& device = *storage::Unguarded(&guarded);
    // Example: a source smaller than kFingerprintSectors gives count equal to its size, so both
    // digests start at sector 0 and cover the same sectors. An empty source digests nothing twice.
    const std::uint64_t count = std::min(kFingerprintSectors, f.sectors);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(count * kSectorSize));
    auto digest = [&](std::uint64_t first) {
        support::Sha256 sha;
        if (count > 0) {
            device.ReadSectorsSalvaging(buffer.data(), first, count);
            sha.Update(buffer);
        }
        return sha.FinalHex();
    };
    f.headSha256 = digest(0);
    f.tailSha256 = digest(f.sectors - count);
    return f;
}

std::vector<SessionPartition> SessionPartitionsOf(const WholeScanReport& report) {
    std::vector<SessionPartition> out;
    out.reserve(report.partitions.size());
    for (const auto& p : report.partitions) {
        SessionPartition row;
        row.fsType = p->fsType;
        row.firstSector = p->firstSector;
        row.startSector = p->startSector;
        row.sectorCount = p->sectorCount;
        row.sectorsPerCluster = p->sectorsPerCluster;
        row.filesMatched = p->filesMatched;
        row.foldersMatched = p->foldersMatched;
        row.rank = p->rank;
        // Any non-zero suggestion is stored as 1.
        row.suggestion = p->suggestion != 0 ? 1 : 0;
        // Labels are cut to kMaxLabelUnits so that the saved session passes the label limit
        // ReadPartitions applies.
        row.label = p->Label().substr(0, kMaxLabelUnits);
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<SessionFind> SessionFindsOf(const WholeScanReport& report) {
    std::vector<SessionFind> out;
    // A report without results gives no finds.
    if (!report.results) return out;
    out.reserve(report.results->Size());
    for (const auto& [start, find] : report.results->Finds()) out.push_back({start, find->size, find->type});
    return out;
}

SessionResult SaveSession(const std::string& path, const Session& session) {
    // A new file beside the old one, renamed over it once complete: an interrupted save
    // leaves the previous session whole.
    const std::string temporary = path + ".part";
    // A .part file left by an interrupted save is removed first. If it were opened again, it would
    // still hold its tables, and the schema's CREATE TABLE would fail.
    std::remove(temporary.c_str());
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(temporary.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Db db(raw);
    if (opened != SQLITE_OK) {
        return Fail(SessionOutcome::kCannotOpen, "cannot create " + temporary + ": " + sqlite3_errstr(opened));
    }
    // The message is built before the handle is closed, since sqlite3_errmsg needs the open
    // handle. The half-written temporary is then removed, leaving the old session as it was.
    auto failed = [&](const std::string& what) {
        std::string reason = "writing " + path + " failed (" + what + "): " + sqlite3_errmsg(db.get());
        db.reset();
        std::remove(temporary.c_str());
        return Fail(SessionOutcome::kCannotOpen, reason);
    };
    // No journal and no synchronous writes: the file is new and takes the session's name only
    // after commit, close and fsync, so a crash mid-write loses only the temporary.
    const std::string pragmas = "PRAGMA application_id = " + std::to_string(kSessionApplicationId) +
                                "; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;";
    if (!Exec(db.get(), pragmas.c_str())) return failed("settings");
    // Every insert runs in this one transaction.
    if (!Exec(db.get(), "BEGIN")) return failed("begin");
    if (!Exec(db.get(), kSchema)) return failed("schema");
    std::int64_t nodes = 0;
    // A session without a tree writes no nodes, and its node count stays 0.
    if (session.tree && !WriteNodes(db.get(), session.tree.get(), nodes)) return failed("nodes");
    {
        Statement s(db.get(),
                    "INSERT INTO partitions(id, fs_type, first_sector, start_sector, sector_count, sectors_per_cluster,"
                    " files, folders, rank, suggestion, label) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
        std::int64_t id = 0;
        for (const SessionPartition& p : session.partitions) {
            const std::vector<std::uint8_t> label = Utf16Bytes(p.label);
            s.Reset();
            // Partitions are numbered from 0 in list order; the reader reads them back ordered by
            // id.
            s.Bind(1, id++);
            s.Bind(2, p.fsType);
            s.Bind(3, p.firstSector);
            s.Bind(4, p.startSector);
            s.Bind(5, p.sectorCount);
            s.Bind(6, p.sectorsPerCluster);
            s.Bind(7, p.filesMatched);
            s.Bind(8, p.foldersMatched);
            s.Bind(9, p.rank);
            s.Bind(10, p.suggestion);
            s.BindBlob(11, label.data(), label.size());
            if (s.Step() != SQLITE_DONE) return failed("partitions");
        }
    }
    {
        Statement s(db.get(), "INSERT INTO finds(start, size, type) VALUES(?,?,?)");
        for (const SessionFind& f : session.finds) {
            s.Reset();
            s.Bind(1, f.start);
            s.Bind(2, f.size);
            s.Bind(3, f.type);
            if (s.Step() != SQLITE_DONE) return failed("carved finds");
        }
    }
    if (session.checkpoint) {
        const SessionCheckpoint& c = *session.checkpoint;
        std::vector<std::uint8_t> types(c.types.size() * 4);
        for (std::size_t i = 0; i < c.types.size(); ++i) {
            const auto code = static_cast<std::uint32_t>(c.types[i]);
            // Each code goes in four bytes, low byte first, matching ReadCheckpoint.
            for (int b = 0; b < 4; ++b) types[4 * i + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(code >> (8 * b));
        }
        Statement s(db.get(), "INSERT INTO checkpoint(id, next_sector, raw_only, types) VALUES(0,?,?,?)");
        s.Bind(1, c.nextSector);
        s.Bind(2, std::int32_t{c.rawOnly ? 1 : 0});
        s.BindBlob(3, types.data(), types.size());
        if (s.Step() != SQLITE_DONE) return failed("checkpoint");
        Statement f(db.get(), "INSERT INTO carving_state(start, size, type, analyser) VALUES(?,?,?,?)");
        for (const RawFindState& find : c.carving) {
            f.Reset();
            f.Bind(1, find.start);
            f.Bind(2, find.size);
            f.Bind(3, find.type);
            f.Bind(4, find.analyserCode);
            if (f.Step() != SQLITE_DONE) return failed("carving state");
        }
    }
    {
        // The counts go in last, after every row, and the reader checks each one against its
        // table.
        Statement s(db.get(), "INSERT INTO meta(key, value) VALUES(?,?)");
        const bool ok = InsertMeta(s, "schema_version", kSessionSchemaVersion) &&
                        InsertMeta(s, "tool_version", std::string_view(HALYARD_VERSION)) &&
                        InsertMeta(s, "mode", session.mode) &&
                        InsertMeta(s, "source_sectors", static_cast<std::int64_t>(session.source.sectors)) &&
                        InsertMeta(s, "source_head_sha256", session.source.headSha256) &&
                        InsertMeta(s, "source_tail_sha256", session.source.tailSha256) &&
                        InsertMeta(s, "node_count", nodes) &&
                        InsertMeta(s, "volume_count", [&] {
                            // The volumes are counted from the table itself, since WriteNodes
                            // reports only nodes. A failed count stores -1, which the reader
                            // refuses.
                            Statement c(db.get(), "SELECT COUNT(*) FROM volumes");
                            return c.Step() == SQLITE_ROW ? c.Int(0) : std::int64_t{-1};
                        }()) &&
                        InsertMeta(s, "partition_count", static_cast<std::int64_t>(session.partitions.size())) &&
                        InsertMeta(s, "find_count", static_cast<std::int64_t>(session.finds.size())) &&
                        InsertMeta(s, "checkpoint_count", std::int64_t{session.checkpoint ? 1 : 0}) &&
                        InsertMeta(s, "carving_state_count",
                                   static_cast<std::int64_t>(session.checkpoint ? session.checkpoint->carving.size() : 0));
        if (!ok) return failed("meta");
    }
    if (!Exec(db.get(), "COMMIT")) return failed("commit");
    // The handle is released from Db so it is not closed twice, and sqlite3_close reports a failed
    // close, which would otherwise go unseen.
    if (sqlite3_close(db.release()) != SQLITE_OK) {
        std::remove(temporary.c_str());
        return Fail(SessionOutcome::kCannotOpen, "writing " + path + " failed (close)");
    }
    // The data is synced before the rename, so the session's name never points at contents still
    // held only in memory.
    if (!SyncPath(temporary, false)) {
        const std::string why = std::strerror(errno);
        std::remove(temporary.c_str());
        return Fail(SessionOutcome::kCannotOpen, "writing " + path + " failed (sync): " + why);
    }
    // rename replaces an existing session in one step.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        std::remove(temporary.c_str());
        return Fail(SessionOutcome::kCannotOpen, "cannot write " + path + ": " + why);
    }
    // The rename itself is on the disk once its folder is; a folder that cannot be synced
    // (some file systems refuse) still holds the renamed file.
    (void)SyncPath(FolderOf(path), true);
    return {};
}

SessionResult OpenSession(const std::string& path, IStorageDev* source, Session& out) {
    // out is reset first, so no field from an earlier session survives a refusal.
    out = Session{};
    sqlite3* raw = nullptr;
    // Read-only: opening never changes the file.
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    Db db(raw);
    if (opened != SQLITE_OK) {
        return Fail(SessionOutcome::kCannotOpen, "cannot open " + path + ": " + sqlite3_errstr(opened));
    }
    // A crafted file gets no say in how it is read: no schema-defined functions, no writes,
    // and no text or list longer than the limit.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, kMaxBlobBytes);
    Exec(db.get(), "PRAGMA cell_size_check = ON");
    const std::string notOurs = path + " is not a Halyard session file";
    {
        Statement s(db.get(), "PRAGMA application_id");
        const int rc = s.Valid() ? s.Step() : sqlite3_errcode(db.get());
        if (rc == SQLITE_NOTADB) return Fail(SessionOutcome::kNotASession, notOurs);
        if (rc != SQLITE_ROW) return Damaged(sqlite3_errstr(rc));
        // A database with another application id is likewise not a session.
        if (s.Int(0) != kSessionApplicationId) return Fail(SessionOutcome::kNotASession, notOurs);
    }
    if (!HasOurTables(db.get())) return Damaged("its tables are missing or not tables");
    Reader reader(db.get(), source, out);
    SessionResult result = reader.Read();
    // On a refusal, the tree, partitions, finds and checkpoint read so far are dropped. The mode
    // and source fields may keep what ReadMeta set.
    if (!result.Ok()) {
        out.tree.reset();
        out.partitions.clear();
        out.finds.clear();
        out.checkpoint.reset();
    }
    return result;
}

}  // namespace volume
