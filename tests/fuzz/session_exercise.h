// Opens one input as a session file (written to a private temporary file) without a source,
// then walks what was built: every node's extents against the volume above it and the source
// size the file gave. Shared by the libFuzzer target and the unit test that replays the kept
// inputs.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "volume/session.h"

namespace session_fuzz {

inline const std::string& FuzzFile() {
    static const std::string path = [] {
        char dir[] = "/tmp/halyard-session-fuzz.XXXXXX";
        const char* made = ::mkdtemp(dir);
        return std::string(made != nullptr ? made : "/tmp") + "/input.hys";
    }();
    return path;
}

// False when an opened session breaks what the reader promises: a tree with a volume at its
// root, no extent that starts past the source, a reason for every refusal; a checkpoint only
// without a finished scan, at a block boundary inside the source, with every carved find
// before its sector and inside the source.
inline bool ExerciseSessionBytes(const std::vector<std::uint8_t>& bytes) {
    const std::string& path = FuzzFile();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return true;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    if (!written) return true;
    volume::Session session;
    const volume::SessionResult result = volume::OpenSession(path, nullptr, session);
    if (!result.Ok()) return !result.reason.empty() && !session.tree;
    if (session.tree && !session.tree->IsFileSystemNode()) return false;
    if (session.checkpoint) {
        const volume::SessionCheckpoint& c = *session.checkpoint;
        if (session.tree || !session.finds.empty() || !session.partitions.empty()) return false;
        if (c.nextSector > session.source.sectors) return false;
        if (c.nextSector % kScanBlockSectors != 0 && c.nextSector != session.source.sectors) return false;
        if (c.types.size() > 1024 || c.carving.size() > c.nextSector) return false;
        for (const RawFindState& find : c.carving) {
            if (find.start >= c.nextSector || find.size > (session.source.sectors - find.start) * kSectorSize) return false;
        }
    }
    bool ok = true;
    VisitPreOrder(session.tree.get(), [&](CFileNode* node, int) {
        const IFileProperties* p = node->GetProperties();
        const IDataRunList* runs = p != nullptr ? p->GetDataRunList() : nullptr;
        if (runs == nullptr) return true;
        std::uint64_t first = 0;
        std::int32_t perCluster = 0;
        node->GetVolumeLocation(first, perCluster);
        const std::uint64_t unit = perCluster > 0 ? static_cast<std::uint64_t>(perCluster) : 1;
        for (const DataRun& r : runs->Runs()) {
            if (r.start == kSparseRun || runs->IsResident()) continue;
            if (r.start < 0 || first >= session.source.sectors ||
                static_cast<std::uint64_t>(r.start) > (session.source.sectors - 1 - first) / unit) {
                ok = false;
            }
        }
        return true;
    });
    return ok;
}

}  // namespace session_fuzz
