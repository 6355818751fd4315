#include "cli/tree_output.h"

#include <algorithm>
#include <cinttypes>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "support/dos_time.h"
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

// Walks the tree below root in pre-order with each node's "/"-joined path from the root. The
// path of a folder is built once; each child's path is its folder's path plus its name.
template <typename Visit>
void WalkWithPaths(CFileNode* root, bool onlyTicked, Visit visit) {
    std::vector<std::size_t> lengths;  // length of the path prefix at each depth
    std::string path;
    VisitPreOrder(root, [&](CFileNode* node, int depth) {
        if (depth == 0) return true;
        if (onlyTicked && node->GetProperties() != nullptr &&
            node->GetProperties()->GetCheckState() == kUnchecked) {
            return false;
        }
        const auto level = static_cast<std::size_t>(depth - 1);
        lengths.resize(level + 1);
        const std::size_t prefix = level == 0 ? 0 : lengths[level - 1];
        path.resize(prefix);
        if (level > 0) path += '/';
        const std::string name = NameOf(node);
        path += name;
        lengths[level] = path.size();
        visit(node, depth, path, name);
        return true;
    });
}

// Appends text as the body of a JSON string: quote, backslash and control characters escaped
// ("\n", "\u001b"); everything else, UTF-8 included, as it is.
void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        }
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void AppendWordList(std::string& out, const std::vector<std::string>& words) {
    out += '[';
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ',';
        AppendJsonString(out, words[i]);
    }
    out += ']';
}

}  // namespace

std::string FileTimeToIso(std::uint64_t fileTime) {
    if (fileTime == 0) return {};
    const std::uint64_t seconds = fileTime / 10'000'000ULL;
    if (seconds < kEpochDelta) return {};
    const support::CivilTime t = support::FileTimeToCivil(fileTime);
    // "YYYY-MM-DDTHH:MM:SSZ", digits written directly (years past 9999 keep all their digits).
    std::string text = std::to_string(t.year);
    if (text.size() < 4) text.insert(0, 4 - text.size(), '0');
    auto two = [&text](char sep, std::uint64_t v) {
        text += sep;
        text += static_cast<char>('0' + v / 10);
        text += static_cast<char>('0' + v % 10);
    };
    two('-', static_cast<std::uint64_t>(t.month));
    two('-', static_cast<std::uint64_t>(t.day));
    two('T', static_cast<std::uint64_t>(t.hour));
    two(':', static_cast<std::uint64_t>(t.minute));
    two(':', static_cast<std::uint64_t>(t.second));
    text += 'Z';
    return text;
}

std::string EscapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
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
    std::string buffer;
    buffer.reserve(std::size_t{1} << 20);
    WalkWithPaths(root, onlyTicked, [&](CFileNode* node, int depth, const std::string&, const std::string& name) {
        const IFileProperties* p = node->GetProperties();
        if (p == nullptr) return;
        const std::string state = IsCarvedFile(*p) ? std::string("carved") : StateWords(p->GetState());
        buffer.append(static_cast<std::size_t>(depth - 1) * 2, ' ');
        buffer += EscapeControls(name);
        if (p->IsFolder()) {
            ++s.folders;
            buffer += '/';
            if (!state.empty()) buffer += "  " + state;
        } else {
            ++s.files;
            const std::int64_t size = p->GetSize();
            if (size > 0) s.bytes += std::min(static_cast<std::uint64_t>(size), UINT64_MAX - s.bytes);
            if ((p->GetState() & kStateDeleted) != 0) ++s.deletedFiles;
            if (IsCarvedFile(*p)) {
                ++s.carvedFiles;
            } else if (p->GetState() == 0) {
                ++s.liveFiles;
            }
            if (HasAncestorWithState(node, kStateLost | kStateGroup)) ++s.lostFiles;
            const std::string mtime = TimeField(*p, kValidModificationTime, p->GetModificationTime());
            buffer += "  ";
            buffer += std::to_string(size);
            buffer += "  ";
            buffer += state.empty() ? "live" : state;
            buffer += "  ";
            buffer += mtime.empty() ? "-" : mtime;
        }
        buffer += '\n';
        if (buffer.size() >= (std::size_t{1} << 20)) {
            std::fwrite(buffer.data(), 1, buffer.size(), out);
            buffer.clear();
        }
    });
    if (!buffer.empty()) std::fwrite(buffer.data(), 1, buffer.size(), out);
    return s;
}

void WriteJsonLines(std::FILE* out, CFileNode* root, bool onlyTicked) {
    const char* fs = FsTypeName(root->GetFileSystemType());
    std::string buffer;
    buffer.reserve(std::size_t{1} << 20);
    auto flush = [&] {
        if (!buffer.empty()) std::fwrite(buffer.data(), 1, buffer.size(), out);
        buffer.clear();
    };
    WalkWithPaths(root, onlyTicked, [&](CFileNode* node, int, const std::string& path, const std::string& name) {
        const IFileProperties* p = node->GetProperties();
        if (p == nullptr) return;
        buffer += "{\"path\":";
        AppendJsonString(buffer, path);
        buffer += ",\"name\":";
        AppendJsonString(buffer, name);
        buffer += p->IsFolder() ? ",\"dir\":true,\"size\":" : ",\"dir\":false,\"size\":";
        buffer += std::to_string(p->GetSize());
        if (IsCarvedFile(*p)) {
            const IDataRunList* runs = p->GetDataRunList();
            if (runs != nullptr && runs->Count() > 0) {
                buffer += ",\"start\":";
                buffer += std::to_string(runs->Runs().front().start);
            }
        }
        buffer += ",\"state\":";
        AppendWordList(buffer, NodeStateList(*p));
        buffer += ",\"attributes\":";
        AppendWordList(buffer, AttributeList(p->GetAttributes()));
        auto time = [&](const char* key, std::uint32_t bit, std::uint64_t value) {
            buffer += key;
            const std::string iso = TimeField(*p, bit, value);
            if (iso.empty()) {
                buffer += "null";
            } else {
                AppendJsonString(buffer, iso);
            }
        };
        time(",\"created\":", kValidCreationTime, p->GetCreationTime());
        time(",\"modified\":", kValidModificationTime, p->GetModificationTime());
        time(",\"accessed\":", kValidAccessTime, p->GetAccessTime());
        buffer += ",\"fs\":";
        AppendJsonString(buffer, fs);
        buffer += "}\n";
        if (buffer.size() >= (std::size_t{1} << 20)) flush();
    });
    flush();
}

void PrintSummary(std::FILE* out, const TreeSummary& s) {
    std::fprintf(out,
                 "\n%" PRIu64 " files, %" PRIu64 " folders, %" PRIu64 " bytes"
                 " (deleted: %" PRIu64 ", in lost folders: %" PRIu64 ", live: %" PRIu64 "%s)\n",
                 s.files, s.folders, s.bytes, s.deletedFiles, s.lostFiles, s.liveFiles,
                 s.carvedFiles > 0 ? (", carved: " + std::to_string(s.carvedFiles)).c_str() : "");
}

}  // namespace cli
