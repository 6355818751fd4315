#include "cli/tree_output.h"

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <ctime>
#include <string>
#include <vector>

#include "support/utf16.h"

namespace cli {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDelta = 11'644'473'600ULL;

std::string NameOf(const CFileNode* node) {
    const IFileProperties* p = node->GetProperties();
    return p ? support::Utf16ToUtf8(p->NameString()) : std::string();
}

bool Valid(const IFileProperties& p, std::uint32_t bit) { return (p.GetValidMask() & bit) != 0; }

// A file found by its content alone (not a folder of the carving tree).
bool IsCarvedFile(const IFileProperties& p) { return !p.IsFolder() && Valid(p, kValidCarvedExtras); }

std::string TimeField(const IFileProperties& p, std::uint32_t bit, std::uint64_t value) {
    return Valid(p, bit) ? FileTimeToIso(value) : std::string();
}

std::vector<std::string> StateList(std::uint16_t state) {
    std::vector<std::string> words;
    if ((state & kStateDeleted) != 0) words.emplace_back("deleted");
    if ((state & kStateLost) != 0) words.emplace_back("lost");
    if ((state & (kStateCarvedFolder | kStateCarvedOverlay)) != 0) words.emplace_back("carved-folder");
    if ((state & kStateGroup) != 0) words.emplace_back("group");
    return words;
}

std::vector<std::string> AttributeList(std::uint16_t a) {
    std::vector<std::string> words;
    if ((a & kAttrReadOnly) != 0) words.emplace_back("readonly");
    if ((a & kAttrHidden) != 0) words.emplace_back("hidden");
    if ((a & kAttrSystem) != 0) words.emplace_back("system");
    if ((a & kAttrArchive) != 0) words.emplace_back("archive");
    if ((a & kAttrEncrypted) != 0) words.emplace_back("encrypted");
    if ((a & kAttrCompressed) != 0) words.emplace_back("compressed");
    return words;
}

// Walks the tree below root in pre-order with each node's "/"-joined path from the root.
template <typename Visit>
void WalkWithPaths(CFileNode* root, bool onlyTicked, Visit visit) {
    std::vector<std::string> parts;
    VisitPreOrder(root, [&](CFileNode* node, int depth) {
        if (depth == 0) return true;
        if (onlyTicked && node->GetProperties() != nullptr &&
            node->GetProperties()->GetCheckState() == kUnchecked) {
            return false;
        }
        parts.resize(static_cast<std::size_t>(depth - 1));
        parts.push_back(NameOf(node));
        std::string path;
        for (const auto& part : parts) {
            if (!path.empty()) path += '/';
            path += part;
        }
        visit(node, depth, path);
        return true;
    });
}

}  // namespace

std::string FileTimeToIso(std::uint64_t fileTime) {
    if (fileTime == 0) return {};
    const std::uint64_t seconds = fileTime / 10'000'000ULL;
    if (seconds < kEpochDelta) return {};
    const auto unix = static_cast<std::time_t>(seconds - kEpochDelta);
    std::tm tm{};
    if (gmtime_r(&unix, &tm) == nullptr) return {};
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return {};
    return text;
}

namespace {
// The state words of a node, "carved" for a carved file.
std::vector<std::string> NodeStateList(const IFileProperties& p) {
    std::vector<std::string> words = StateList(p.GetState());
    if (IsCarvedFile(p)) words.emplace_back("carved");
    return words;
}
}  // namespace

std::string StateWords(std::uint16_t state) {
    std::string out;
    for (const auto& w : StateList(state)) {
        if (!out.empty()) out += ',';
        out += w;
    }
    return out;
}

TreeSummary PrintTree(std::FILE* out, CFileNode* root, bool onlyTicked) {
    TreeSummary s;
    WalkWithPaths(root, onlyTicked, [&](CFileNode* node, int depth, const std::string&) {
        const IFileProperties* p = node->GetProperties();
        if (p == nullptr) return;
        const bool folder = p->IsFolder();
        const std::string indent(static_cast<std::size_t>(depth - 1) * 2, ' ');
        const std::string state = IsCarvedFile(*p) ? std::string("carved") : StateWords(p->GetState());
        const std::string mtime = TimeField(*p, kValidModificationTime, p->GetModificationTime());
        if (folder) {
            ++s.folders;
            std::fprintf(out, "%s%s/%s%s\n", indent.c_str(), NameOf(node).c_str(),
                         state.empty() ? "" : "  ", state.c_str());
            return;
        }
        ++s.files;
        const std::int64_t size = p->GetSize();
        if (size > 0) s.bytes += static_cast<std::uint64_t>(size);
        if ((p->GetState() & kStateDeleted) != 0) ++s.deletedFiles;
        if (IsCarvedFile(*p)) {
            ++s.carvedFiles;
        } else if (p->GetState() == 0) {
            ++s.liveFiles;
        }
        if (HasAncestorWithState(node, kStateLost | kStateGroup)) ++s.lostFiles;
        std::fprintf(out, "%s%s  %" PRId64 "  %s  %s\n", indent.c_str(), NameOf(node).c_str(), size,
                     state.empty() ? "live" : state.c_str(), mtime.empty() ? "-" : mtime.c_str());
    });
    return s;
}

void WriteJsonLines(std::FILE* out, CFileNode* root, bool onlyTicked) {
    const char* fs = FsTypeName(root->GetFileSystemType());
    WalkWithPaths(root, onlyTicked, [&](CFileNode* node, int, const std::string& path) {
        const IFileProperties* p = node->GetProperties();
        if (p == nullptr) return;
        nlohmann::ordered_json j;
        j["path"] = path;
        j["name"] = NameOf(node);
        j["dir"] = p->IsFolder();
        j["size"] = p->GetSize();
        if (IsCarvedFile(*p)) {
            const IDataRunList* runs = p->GetDataRunList();
            if (runs != nullptr && runs->Count() > 0) j["start"] = runs->Runs().front().start;
        }
        j["state"] = NodeStateList(*p);
        j["attributes"] = AttributeList(p->GetAttributes());
        auto time = [&](const char* key, std::uint32_t bit, std::uint64_t value) {
            const std::string iso = TimeField(*p, bit, value);
            j[key] = iso.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(iso);
        };
        time("created", kValidCreationTime, p->GetCreationTime());
        time("modified", kValidModificationTime, p->GetModificationTime());
        time("accessed", kValidAccessTime, p->GetAccessTime());
        j["fs"] = fs;
        const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::fprintf(out, "%s\n", line.c_str());
    });
}

void PrintSummary(std::FILE* out, const TreeSummary& s) {
    std::fprintf(out,
                 "\n%" PRIu64 " files, %" PRIu64 " folders, %" PRIu64 " bytes"
                 " (deleted: %" PRIu64 ", in lost folders: %" PRIu64 ", live: %" PRIu64 "%s)\n",
                 s.files, s.folders, s.bytes, s.deletedFiles, s.lostFiles, s.liveFiles,
                 s.carvedFiles > 0 ? (", carved: " + std::to_string(s.carvedFiles)).c_str() : "");
}

}  // namespace cli
