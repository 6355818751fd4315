#include "cli/tree_output.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/dos_time.h"
#include "support/utf16.h"

namespace cli {

namespace {

// The writers hand the stream their text in pieces of this size (small enough that the
// buffers stay in memory already touched).
constexpr std::size_t kOutputChunk = std::size_t{128} << 10;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDelta = 11'644'473'600ULL;

template <std::size_t N>
char* Put(char* out, const char (&text)[N]) {
    std::memcpy(out, text, N - 1);
    return out + N - 1;
}

char* Put(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

void AppendName(std::string& out, const CFileNode* node) {
    if (const IFileProperties* p = node->GetProperties()) support::AppendUtf16AsUtf8(out, p->NameView());
}

bool Valid(const IFileProperties& p, std::uint32_t bit) { return (p.GetValidMask() & bit) != 0; }

// A file found by its content alone (not a folder of the carving tree).
bool IsCarvedFile(const IFileProperties& p) { return !p.IsFolder() && Valid(p, kValidCarvedExtras); }

// The text of the last second written: the files of a folder copied at once share their
// times, so most fields of a listing repeat the one before.
class TimeText {
public:
    // Appends the time as "YYYY-MM-DDTHH:MM:SSZ" when it is known; false otherwise.
    bool Append(std::string& out, std::uint64_t fileTime) {
        const std::uint64_t second = fileTime / 10'000'000ULL;
        if (fileTime != 0 && second == lastSecond) {
            out.append(last, lastLength);
            return true;
        }
        const std::size_t start = out.size();
        if (!AppendFileTimeIso(out, fileTime)) return false;
        lastLength = std::min(out.size() - start, sizeof last);
        out.copy(last, lastLength, start);
        lastSecond = lastLength == out.size() - start ? second : ~std::uint64_t{0};
        return true;
    }

    // The same as a JSON value: the time in quotes, or null. At most 48 bytes.
    char* PutJson(char* out, std::uint64_t fileTime) {
        std::string_view text;
        if (fileTime != 0 && fileTime / 10'000'000ULL == lastSecond) {
            text = std::string_view(last, lastLength);
        } else {
            scratch.clear();
            if (!Append(scratch, fileTime)) return Put(out, "null");
            text = scratch;
        }
        *out++ = '"';
        out = Put(out, text);
        *out++ = '"';
        return out;
    }

private:
    std::string scratch;
    std::uint64_t lastSecond = ~std::uint64_t{0};
    char last[32] = {};
    std::size_t lastLength = 0;
};

// Appends the time as "YYYY-MM-DDTHH:MM:SSZ" when it is valid and known; false otherwise.
bool AppendTimeField(std::string& out, TimeText& times, const IFileProperties& p, std::uint32_t bit,
                     std::uint64_t value) {
    return Valid(p, bit) && times.Append(out, value);
}

struct Word {
    std::uint16_t bits;
    const char* text;
};
constexpr Word kStateWords[] = {{kStateDeleted, "deleted"},
                                {kStateLost, "lost"},
                                {kStateCarvedFolder | kStateCarvedOverlay, "carved-folder"},
                                {kStateGroup, "group"}};
constexpr Word kAttributeWords[] = {{kAttrReadOnly, "readonly"}, {kAttrHidden, "hidden"},
                                    {kAttrSystem, "system"},     {kAttrArchive, "archive"},
                                    {kAttrEncrypted, "encrypted"}, {kAttrCompressed, "compressed"}};

// Appends the words whose bits are set, comma-joined (the JSON form is PutJsonWords).
template <std::size_t N>
void AppendWords(std::string& out, const Word (&words)[N], std::uint16_t value) {
    bool first = true;
    for (const Word& w : words) {
        if ((value & w.bits) == 0) continue;
        if (!first) out += ',';
        first = false;
        out += w.text;
    }
}

template <typename Integer>
void AppendNumber(std::string& out, Integer value) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    if (error == std::errc()) out.append(digits, end);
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
        const std::size_t nameStart = path.size();
        AppendName(path, node);
        lengths[level] = path.size();
        visit(node, depth, path, std::string_view(path).substr(nameStart));
        return true;
    });
}

// Writes full buffers to a stream on its own thread while the caller fills the next one, so
// that formatting and the kernel's copy of a large listing overlap. Without a thread it writes
// in the caller's.
class BackgroundWriter {
public:
    explicit BackgroundWriter(std::FILE* out) : out(out) {
        try {
            worker = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // written in the caller's thread
        }
    }
    ~BackgroundWriter() { Finish(); }
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Queues the first used bytes of full for writing; full comes back as a buffer of at
    // least kOutputChunk bytes to fill again.
    void Write(std::string& full, std::size_t used) {
        if (!worker.joinable()) {
            std::fwrite(full.data(), 1, used, out);
        } else {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [this] { return !busy; });  // the previous buffer is written
            pending.swap(full);
            pendingSize = used;
            busy = true;
            hold.unlock();
            changed.notify_all();
        }
        if (full.size() < kOutputChunk) full.resize(kOutputChunk);
    }

    // Waits until everything queued is written.
    void Finish() {
        if (!worker.joinable()) return;
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [this] { return !busy; });
            done = true;
        }
        changed.notify_all();
        worker.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [this] { return busy || done; });
            if (!busy) return;
            hold.unlock();
            std::fwrite(pending.data(), 1, pendingSize, out);
            hold.lock();
            busy = false;
            changed.notify_all();
        }
    }

    std::FILE* out;
    std::mutex lock;
    std::condition_variable changed;
    std::string pending;
    std::size_t pendingSize = 0;
    bool busy = false;  // pending holds a buffer not yet written
    bool done = false;
    std::thread worker;
};

// The JSON lines are written through a cursor into a buffer with room for the whole line:
// each line asks for a bound of its length first.
class LineBuffer {
public:
    explicit LineBuffer(BackgroundWriter& writer) : writer(writer) { text.resize(kOutputChunk); }
    // Where to write at most n more bytes.
    char* Room(std::size_t n) {
        if (text.size() - used < n) {
            Flush();
            if (text.size() < n) text.resize(n);  // one line longer than a piece
        }
        return text.data() + used;
    }
    void Commit(const char* end) { used = static_cast<std::size_t>(end - text.data()); }
    void Flush() {
        if (used > 0) writer.Write(text, used);
        used = 0;
    }

private:
    BackgroundWriter& writer;
    std::string text;
    std::size_t used = 0;
};

template <typename Integer>
char* PutNumber(char* out, Integer value) {
    return std::to_chars(out, out + 24, value).ptr;
}

// At most 6 bytes for each byte of text, and the quotes.
char* PutJsonString(char* out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    *out++ = '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') {
            *out++ = ch;
            continue;
        }
        *out++ = '\\';
        switch (c) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '\b': *out++ = 'b'; break;
        case '\f': *out++ = 'f'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '\t': *out++ = 't'; break;
        default:
            out = Put(out, "u00");
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0xF];
        }
    }
    *out++ = '"';
    return out;
}

// The words whose bits are set, as comma-joined JSON strings.
template <std::size_t N>
char* PutJsonWords(char* out, const Word (&words)[N], std::uint16_t value) {
    bool first = true;
    for (const Word& w : words) {
        if ((value & w.bits) == 0) continue;
        if (!first) *out++ = ',';
        first = false;
        *out++ = '"';
        out = Put(out, std::string_view(w.text));
        *out++ = '"';
    }
    return out;
}

}  // namespace

bool AppendFileTimeIso(std::string& out, std::uint64_t fileTime) {
    if (fileTime == 0) return false;
    const std::uint64_t seconds = fileTime / 10'000'000ULL;
    if (seconds < kEpochDelta) return false;
    const support::CivilTime t = support::FileTimeToCivil(fileTime);
    // "YYYY-MM-DDTHH:MM:SSZ", digits written directly (years past 9999 keep all their digits;
    // the year is never below 1970 here).
    char year[24];
    const auto [yearEnd, error] = std::to_chars(year, year + sizeof year, t.year);
    if (error == std::errc()) out.append(year, yearEnd);
    auto two = [&out](char sep, std::uint64_t v) {
        const char digits[3] = {sep, static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
        out.append(digits, 3);
    };
    two('-', static_cast<std::uint64_t>(t.month));
    two('-', static_cast<std::uint64_t>(t.day));
    two('T', static_cast<std::uint64_t>(t.hour));
    two(':', static_cast<std::uint64_t>(t.minute));
    two(':', static_cast<std::uint64_t>(t.second));
    out += 'Z';
    return true;
}

std::string FileTimeToIso(std::uint64_t fileTime) {
    std::string text;
    AppendFileTimeIso(text, fileTime);
    return text;
}

void AppendEscapedControls(std::string& out, std::string_view text) {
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
}

std::string EscapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    AppendEscapedControls(out, text);
    return out;
}

std::string StateWords(std::uint16_t state) {
    std::string out;
    AppendWords(out, kStateWords, state);
    return out;
}

TreeSummary PrintTree(std::FILE* out, CFileNode* root, bool onlyTicked,
                      const volume::FindConditionTable* conditions) {
    TreeSummary s;
    TimeText times;
    std::string buffer;
    buffer.reserve(kOutputChunk);
    WalkWithPaths(root, onlyTicked, [&](CFileNode* node, int depth, const std::string&, std::string_view name) {
        const IFileProperties* p = node->GetProperties();
        if (p == nullptr) return;
        const bool carved = IsCarvedFile(*p);
        auto appendState = [&] {
            if (carved) {
                buffer += "carved";
            } else {
                AppendWords(buffer, kStateWords, p->GetState());
            }
        };
        buffer.append(static_cast<std::size_t>(depth - 1) * 2, ' ');
        AppendEscapedControls(buffer, name);
        if (p->IsFolder()) {
            ++s.folders;
            buffer += '/';
            const std::size_t mark = buffer.size();
            buffer += "  ";
            appendState();
            if (buffer.size() == mark + 2) buffer.resize(mark);  // no state words
        } else {
            ++s.files;
            const std::int64_t size = p->GetSize();
            if (size > 0) s.bytes += std::min(static_cast<std::uint64_t>(size), UINT64_MAX - s.bytes);
            if ((p->GetState() & kStateDeleted) != 0) ++s.deletedFiles;
            if (carved) {
                ++s.carvedFiles;
            } else if (p->GetState() == 0) {
                ++s.liveFiles;
            }
            if (HasAncestorWithState(node, kStateLost | kStateGroup)) ++s.lostFiles;
            buffer += "  ";
            AppendNumber(buffer, size);
            buffer += "  ";
            const std::size_t mark = buffer.size();
            appendState();
            if (buffer.size() == mark) buffer += "live";
            buffer += "  ";
            if (!AppendTimeField(buffer, times, *p, kValidModificationTime, p->GetModificationTime())) buffer += '-';
            if (conditions != nullptr) {
                if (const auto it = conditions->find(node); it != conditions->end()) {
                    buffer += "  ";
                    buffer += volume::ConditionText(it->second.condition);
                    if (!it->second.detail.empty()) {
                        buffer += " (";
                        AppendEscapedControls(buffer, it->second.detail);
                        buffer += ')';
                    }
                }
            }
        }
        buffer += '\n';
        if (buffer.size() >= kOutputChunk) {
            std::fwrite(buffer.data(), 1, buffer.size(), out);
            buffer.clear();
        }
    });
    if (!buffer.empty()) std::fwrite(buffer.data(), 1, buffer.size(), out);
    return s;
}

void WriteJsonLines(std::FILE* out, CFileNode* root, bool onlyTicked,
                    const volume::FindConditionTable* conditions, const ContentNamer& namer) {
    const char* fs = FsTypeName(root->GetFileSystemType());
    std::string fsField(16 + 6 * std::strlen(fs), '\0');
    char* end = Put(fsField.data(), ",\"fs\":");
    end = PutJsonString(end, fs);
    end = Put(end, "}\n");
    fsField.resize(static_cast<std::size_t>(end - fsField.data()));
    TimeText times;
    BackgroundWriter writer(out);
    LineBuffer buffer(writer);
    WalkWithPaths(root, onlyTicked, [&](CFileNode* node, int, const std::string& path, std::string_view name) {
        const IFileProperties* p = node->GetProperties();
        if (p == nullptr) return;
        // The two texts escaped, the fs field, and less than 512 bytes of keys, numbers,
        // words and times.
        const volume::ConditionVerdict* verdict = nullptr;
        if (conditions != nullptr) {
            if (const auto it = conditions->find(node); it != conditions->end()) verdict = &it->second;
        }
        const std::size_t detailRoom = verdict != nullptr ? 6 * verdict->detail.size() + 64 : 0;
        const std::string contentName =
            namer && !p->IsFolder() && IsCarvedFile(*p) ? support::Utf16ToUtf8(namer(*node)) : std::string();
        char* o = buffer.Room(6 * (path.size() + name.size() + contentName.size()) + fsField.size() + detailRoom + 512);
        o = Put(o, "{\"path\":");
        o = PutJsonString(o, path);
        o = Put(o, ",\"name\":");
        o = PutJsonString(o, name);
        o = p->IsFolder() ? Put(o, ",\"dir\":true,\"size\":") : Put(o, ",\"dir\":false,\"size\":");
        o = PutNumber(o, p->GetSize());
        const bool carved = IsCarvedFile(*p);
        if (carved) {
            const IDataRunList* runs = p->GetDataRunList();
            if (runs != nullptr && runs->Count() > 0) {
                o = Put(o, ",\"start\":");
                o = PutNumber(o, runs->Runs().front().start);
            }
            if (!contentName.empty()) {
                o = Put(o, ",\"content_name\":");
                o = PutJsonString(o, contentName);
            }
        }
        o = Put(o, ",\"state\":[");
        const char* mark = o;
        o = PutJsonWords(o, kStateWords, p->GetState());
        if (carved) o = o == mark ? Put(o, "\"carved\"") : Put(o, ",\"carved\"");
        o = Put(o, "],\"attributes\":[");
        o = PutJsonWords(o, kAttributeWords, p->GetAttributes());
        *o++ = ']';
        auto time = [&](std::uint32_t bit, std::uint64_t value) {
            return Valid(*p, bit) ? times.PutJson(o, value) : Put(o, "null");
        };
        o = Put(o, ",\"created\":");
        o = time(kValidCreationTime, p->GetCreationTime());
        o = Put(o, ",\"modified\":");
        o = time(kValidModificationTime, p->GetModificationTime());
        o = Put(o, ",\"accessed\":");
        o = time(kValidAccessTime, p->GetAccessTime());
        if (verdict != nullptr) {
            o = Put(o, ",\"condition\":");
            o = PutJsonString(o, volume::ConditionText(verdict->condition));
            o = Put(o, ",\"condition_detail\":");
            o = PutJsonString(o, verdict->detail);
        }
        o = Put(o, std::string_view(fsField));
        buffer.Commit(o);
    });
    buffer.Flush();
    writer.Finish();
}

void PrintSummary(std::FILE* out, const TreeSummary& s) {
    std::fprintf(out,
                 "\n%" PRIu64 " files, %" PRIu64 " folders, %" PRIu64 " bytes"
                 " (deleted: %" PRIu64 ", in lost folders: %" PRIu64 ", live: %" PRIu64 "%s)\n",
                 s.files, s.folders, s.bytes, s.deletedFiles, s.lostFiles, s.liveFiles,
                 s.carvedFiles > 0 ? (", carved: " + std::to_string(s.carvedFiles)).c_str() : "");
}

}  // namespace cli
