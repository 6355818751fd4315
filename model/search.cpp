/*
 * Turns wildcard names and extension lists into case-aware boost wide regexes and matches found
 * files against SearchCriteria on name, type, date, size and encryption. It also walks trees to
 * collect results, steps a find-next through the folders of a view, and builds the file-type
 * choices from the shared MIME database. SearchCriteria::Prepare must run before MatchesCriteria,
 * because it fills the compiled regexes, the required literal and the encryption filter. Each name
 * passes a cheap literal scan before the regex is tried.
 */
#include "model/search.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/log.h"
#include "support/string_table.h"
#include "support/utf16.h"

namespace {

// What a wildcard may stand for: anything but "/", "*", "?", ":", quote, "<", ">" and "|".
constexpr const wchar_t* kAnyRun = LR"([^/\x2A\x3F:"<>|]*)";
// Exactly one character from the same set as kAnyRun; this is what "?" becomes.
constexpr const wchar_t* kAnyOne = LR"([^/\x2A\x3F:"<>|]{1})";

// Appends text as wide characters (UTF-32 here), joining surrogate pairs.
void AppendWide(std::u16string_view text, std::wstring& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // For the pair D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate
            // without its partner is pushed as it is.
            out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
}

std::wstring ToWide(const std::u16string& text) {
    std::wstring out;
    out.reserve(text.size());
    AppendWide(text, out);
    return out;
}

void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::wstring::npos) {
        text.replace(pos, from.size(), to);
        // The search resumes past the inserted text, so a replacement that holds `from` is not
        // replaced again.
        pos += to.size();
    }
}

// Perl syntax, made case-insensitive with icase when caseBlind.
WideRegex Compile(const std::wstring& pattern, bool caseBlind) {
    boost::regex_constants::syntax_option_type flags = boost::regex_constants::perl;
    if (caseBlind) flags = flags | boost::regex_constants::icase;
    try {
        return WideRegex(pattern, flags);
    } catch (const boost::regex_error&) {
        // A pattern the library refuses matches nothing.
        return WideRegex(L"(?!)", flags);
    }
}

bool HasBit(const IFileProperties& p, std::uint32_t bit) { return (p.GetValidMask() & bit) != 0; }

std::u16string_view NameView(const IFileProperties& p) {
    const char16_t* name = p.GetName();
    return name != nullptr ? std::u16string_view(name) : std::u16string_view();
}

}  // namespace

std::wstring WildcardPattern(const std::u16string& input, bool exact, int mode) {
    std::wstring text = ToWide(input);
    if (text.find(L'*') == std::wstring::npos && !exact) {
        if (text.empty() || text.front() != L'?') text.insert(text.begin(), L'*');
        text.push_back(L'*');
    }
    static const boost::wregex runs(LR"((\*+\?+)|(\?+\*+)|(\*+))");
    text = boost::regex_replace(text, runs, std::wstring(L"*"));
    const bool lastIsQuestion = !text.empty() && text.back() == L'?';
    // Mode 1 always turns a trailing "?" into "*". Mode 2 does so only when the text has no dot,
    // so "ab?" becomes "ab*" but "a.b?" stays. Other modes keep the "?".
    if (lastIsQuestion && (mode == 1 || (mode == 2 && text.find(L'.') == std::wstring::npos))) {
        text.back() = L'*';
    }
    static const std::pair<const wchar_t*, const wchar_t*> escapes[] = {
        {L"[", LR"(\x5B)"}, {L"]", LR"(\x5D)"}, {L"{", LR"(\x7B)"}, {L"}", LR"(\x7D)"},
        {L"(", LR"(\x28)"}, {L")", LR"(\x29)"}, {L"+", LR"(\x2B)"}, {L"|", LR"(\x7C)"},
        {L"^", LR"(\x5E)"}, {L"$", LR"(\x24)"}, {L"-", LR"(\x2D)"}, {L".", LR"(\x2e)"},
    };
    // Each character is escaped once: the escapes themselves hold none of these characters
    // except the letters and digits of later escapes, which are not in the list.
    std::wstring escaped;
    for (wchar_t c : text) {
        bool done = false;
        for (const auto& [from, to] : escapes) {
            if (c == from[0]) {
                escaped += to;
                done = true;
                break;
            }
        }
        if (!done) escaped.push_back(c);
    }
    std::wstring out;
    // Escaping ran first, so only real wildcards remain here: "a.b*" ends as a\x2eb followed by
    // kAnyRun.
    for (wchar_t c : escaped) {
        if (c == L'*') {
            out += kAnyRun;
        } else if (c == L'?') {
            out += kAnyOne;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

WideRegex WildcardToRegex(const std::u16string& text, bool matchCase, bool exact, int mode) {
    return Compile(WildcardPattern(text, exact, mode), !matchCase);
}

// Dots are escaped, the list is split on ";", and each item becomes (*item$), with "*" then
// widened to kAnyRun. So "*.jpg;png" yields two alternatives that each anchor at the name's end.
// An empty list, or one holding only separators, matches any name.
std::wstring MaskListPattern(const std::u16string& maskList) {
    std::wstring text = maskList.empty() ? std::wstring(L"*") : ToWide(maskList);
    ReplaceAll(text, L".", LR"(\x2e)");
    std::vector<std::wstring> items;
    std::wstringstream ss(text);
    std::wstring item;
    // Empty items, as from ";;" or a trailing ";", are dropped.
    while (std::getline(ss, item, L';')) {
        if (!item.empty()) items.push_back(item);
    }
    std::wstring pattern;
    if (items.empty()) {
        pattern = L"*";
    } else {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i != 0) pattern += L"|";
            pattern += L"(*" + items[i] + L"$)";
        }
    }
    std::wstring out;
    for (wchar_t c : pattern) {
        if (c == L'*') {
            out += kAnyRun;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Extension lists are always matched without regard to case.
WideRegex MaskListToRegex(const std::u16string& maskList) {
    return Compile(MaskListPattern(maskList), true);
}

bool WholeNameMatches(const WideRegex& regex, std::u16string_view name) {
    // One buffer per thread: a search over a million names allocates nothing per name.
    thread_local std::wstring wide;
    wide.clear();
    AppendWide(name, wide);
    try {
        // regex_match needs the whole name to match, which is why WildcardPattern wraps non-exact
        // text in "*".
        return boost::regex_match(wide, regex);
    } catch (const std::runtime_error&) {
        return false;  // a match too complex for the library is no match
    }
}

// Returns the longest run of plain characters between wildcards; the "*" appended to the text
// flushes the last run. A later run replaces the best only when strictly longer, so "re*port?.txt"
// gives "port" rather than ".txt". Any non-ASCII or control character gives an empty literal,
// which ContainsLiteral treats as always present.
std::u16string RequiredLiteral(const std::u16string& text) {
    std::u16string best;
    std::u16string run;
    for (char16_t c : text + u'*') {
        if (c == u'*' || c == u'?') {
            if (run.size() > best.size()) best = run;
            run.clear();
            continue;
        }
        if (c >= 0x80 || c < 0x20) return {};  // folding outside ASCII is the library's business
        run.push_back(c);
    }
    return best;
}

// Folds only ASCII A-Z when matchCase is false, matching how RequiredLiteral limits literals to
// ASCII. Each start position is checked on its first character before the rest is compared, and no
// start leaves fewer characters than the literal needs.
bool ContainsLiteral(std::u16string_view name, const std::u16string& literal, bool matchCase) {
    if (literal.empty()) return true;
    if (name.size() < literal.size()) return false;
    auto fold = [matchCase](char16_t c) {
        return (!matchCase && c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    };
    const char16_t first = fold(literal[0]);
    for (std::size_t i = 0; i + literal.size() <= name.size(); ++i) {
        if (fold(name[i]) != first) continue;
        std::size_t k = 1;
        while (k < literal.size() && fold(name[i + k]) == fold(literal[k])) ++k;
        if (k == literal.size()) return true;
    }
    return false;
}

// Rejects path separators and characters forbidden in names, while "*" and "?" stay allowed as
// wildcards.
bool IsValidSearchName(const std::u16string& text, bool allowEmpty) {
    if (text.empty()) return allowEmpty;
    for (char16_t c : text) {
        if (c == u'\\' || c == u'/' || c == u':' || c == u'"' || c == u'<' || c == u'>' || c == u'|') {
            return false;
        }
    }
    return true;
}

// An empty name means "*", and a name is cut to 256 characters. Case is honoured only when
// kCriteriaOther is set, and a reversed date range is swapped. The name is compiled non-exact in
// mode 2.
bool SearchCriteria::Prepare() {
    if (nameText.empty()) nameText = u"*";
    if (nameText.size() > 256) nameText.resize(256);
    if (!IsValidSearchName(nameText, false)) return false;
    if ((flags & kCriteriaOther) == 0) matchCase = false;
    if (dateFrom > dateTo) std::swap(dateFrom, dateTo);
    nameRegex = WildcardToRegex(nameText, matchCase, false, 2);
    nameLiteral = RequiredLiteral(nameText);
    typeRegex = MaskListToRegex(typeMask);
    // The filter gets -1 when encrypted files are wanted and kAttrEncrypted otherwise.
    // MatchesCriteria consults it only when kCriteriaOther is set and encrypted files are
    // excluded.
    encryptedFilter = CFileAttributeFilter(includeEncrypted ? -1 : kAttrEncrypted);
    return true;
}

// A value whose valid bit is missing fails its criterion rather than passing it. The literal scan
// runs before the costlier regex match.
bool MatchesCriteria(const CFileNode* node, const SearchCriteria& c) {
    const IFileProperties* p = node ? node->GetProperties() : nullptr;
    if (p == nullptr) return false;
    if ((c.flags & kCriteriaOther) != 0 && !c.includeEncrypted && c.encryptedFilter.Accept(*p)) {
        return false;
    }
    if (!HasBit(*p, kValidName)) return false;
    const std::u16string_view name = NameView(*p);
    if (!ContainsLiteral(name, c.nameLiteral, c.matchCase)) return false;
    if (!WholeNameMatches(c.nameRegex, name)) return false;
    if ((c.flags & kCriteriaType) != 0 && !WholeNameMatches(c.typeRegex, name)) return false;
    if ((c.flags & kCriteriaDate) != 0) {
        std::uint64_t time = 0;
        switch (c.dateKind) {
        case kDateModified:
            if (!HasBit(*p, kValidModificationTime)) return false;
            time = p->GetModificationTime();
            break;
        case kDateCreated:
            if (!HasBit(*p, kValidCreationTime)) return false;
            time = p->GetCreationTime();
            break;
        case kDateAccessed:
            if (!HasBit(*p, kValidAccessTime)) return false;
            time = p->GetAccessTime();
            break;
        default: return false;
        }
        // Both date bounds are inclusive.
        if (time < c.dateFrom || time > c.dateTo) return false;
    }
    if ((c.flags & kCriteriaSize) != 0) {
        if (!HasBit(*p, kValidSize)) return false;
        // Compared unsigned: an unknown size (-1) is larger than any bound.
        const auto size = static_cast<std::uint64_t>(p->GetSize());
        // With a bound of 100, a file of exactly 100 bytes passes both smaller-than and
        // bigger-than.
        if (c.sizeKind == kSizeSmallerThan && size > c.sizeBound) return false;
        if (c.sizeKind == kSizeBiggerThan && size < c.sizeBound) return false;
    }
    return true;
}

// Depth 0 is the location itself, so it is never a result and folders are never results. With
// autoSelect, a match that is not yet ticked goes through volumeRoot->SetCheck.
std::size_t SearchTree(CFileNode* location, const SearchCriteria& criteria, bool autoSelect,
                       CFileSystemNode* volumeRoot, std::vector<CFileNode*>& results) {
    if (location == nullptr) return 0;
    std::size_t found = 0;
    VisitPreOrder(location, [&](CFileNode* node, int depth) {
        if (depth == 0) return true;
        if (!node->IsFolder() && MatchesCriteria(node, criteria)) {
            IFileProperties* p = node->GetProperties();
            if (autoSelect && volumeRoot != nullptr && p->GetCheckState() != kChecked) {
                volumeRoot->SetCheck(node, false, 3);
            }
            results.push_back(node);
            ++found;
        }
        return true;
    });
    return found;
}

std::string SearchResultTitle(const SearchCriteria& c) {
    std::u16string text = (c.flags & kCriteriaType) != 0 ? c.typeName : c.nameText;
    if (text.empty()) text = u"*";
    const std::string utf8 = support::Utf16ToUtf8(text);
    char title[512];
    std::snprintf(title, sizeof title, "Search Files (%s) ", utf8.c_str());
    // "Search Files (" plus the name and ") " must fit 30 UTF-16 units: a 14-character name gives
    // exactly 30 and stays whole. A 16-character name gives 32 and is cut to 26 units plus "...".
    if (support::Utf8ToUtf16(title).size() <= 30) return title;
    const std::u16string cut = text.substr(0, 26);
    std::snprintf(title, sizeof title, "Search Files (%s...)", support::Utf16ToUtf8(cut).c_str());
    return title;
}

// ---- Find by name ----

CFindByName::Step CFindByName::ListStep(IFindView& view, std::optional<std::size_t> after,
                                        const WideRegex& regex) const {
    // Scans the items after `after`, or from the top when there is none. Once a search has run,
    // reaching startItem means a full round is done, which is reported as kWrapped. Items without
    // properties, folders and items with no valid name are skipped.
    const std::size_t count = view.ItemCount();
    std::size_t i = after ? *after + 1 : 0;
    for (; i < count; ++i) {
        CFileNode* item = view.Item(i);
        if (searched && startItem && item == *startItem) return Step::kWrapped;
        const IFileProperties* p = item ? item->GetProperties() : nullptr;
        if (p == nullptr || p->IsFolder() || !HasBit(*p, kValidName)) continue;
        if (WholeNameMatches(regex, NameView(*p))) {
            view.SelectItem(i);
            if (searched && startItem && item == *startItem) return Step::kWrapped;
            return Step::kFound;
        }
    }
    return Step::kNotHere;
}

namespace {

// The next folder of the tree in pre-order; past the last one, the first top-level folder.
CFileNode* NextFolder(CFileNode* folder, CFileNode* firstTop) {
    auto firstFolderChild = [](CFileNode* n) {
        for (CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) {
            if (c->IsFolder()) return c;
        }
        return static_cast<CFileNode*>(nullptr);
    };
    auto nextFolderSibling = [](CFileNode* n) {
        for (CFileNode* s = n->GetNextSibling(); s; s = s->GetNextSibling()) {
            if (s->IsFolder()) return s;
        }
        return static_cast<CFileNode*>(nullptr);
    };
    // Pre-order: the first folder child, else the next folder sibling of this folder or of its
    // nearest ancestor that has one. Past the end the walk wraps to firstTop.
    if (CFileNode* c = firstFolderChild(folder)) return c;
    for (CFileNode* n = folder; n != nullptr; n = n->GetParent()) {
        if (CFileNode* s = nextFolderSibling(n)) return s;
    }
    return firstTop;
}

bool HasMatchingFile(CFileNode* folder, const WideRegex& regex) {
    // Only direct children are checked, so a folder is opened in the view only when its list will
    // yield a hit.
    for (CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling()) {
        const IFileProperties* p = c->GetProperties();
        if (p && !p->IsFolder() && HasBit(*p, kValidName) && WholeNameMatches(regex, NameView(*p))) {
            return true;
        }
    }
    return false;
}

}  // namespace

FindResult CFindByName::FindNext(IFindView& view, const std::u16string& input, bool matchCase,
                                 bool wholeWord) {
    // An empty input searches for "*", and longer input is cut to 256 characters. wholeWord is
    // passed as exact, which skips the "*" wrapping, and mode 1 widens a trailing "?".
    const std::u16string text = input.empty() ? u"*" : input.substr(0, 256);
    if (!IsValidSearchName(text, true)) return FindResult::kNotFound;
    const WideRegex regex = WildcardToRegex(text, matchCase, wholeWord, 1);

    Step step = ListStep(view, view.SelectedItem(), regex);
    if (step == Step::kNotHere) {
        // The item selected before leaving the list becomes startItem, so coming back to it ends
        // the round.
        if (!startItem && view.SelectedItem()) startItem = view.Item(*view.SelectedItem());
        CFileNode* begin = view.SelectedFolder();
        CFileNode* folder = begin ? NextFolder(begin, view.FirstTopFolder()) : nullptr;
        // Bounded by the number of folders: the walk stops when it returns to where it began.
        while (folder != nullptr && folder != begin) {
            if (HasMatchingFile(folder, regex)) {
                view.OpenFolder(folder);
                step = ListStep(view, std::nullopt, regex);
                if (step != Step::kNotHere) break;
            }
            folder = NextFolder(folder, view.FirstTopFolder());
        }
        if (step == Step::kNotHere) {
            // The walk came back to the starting folder, so that list is searched again from its
            // top with the selection cleared.
            view.SelectItem(std::nullopt);
            step = ListStep(view, std::nullopt, regex) == Step::kFound ? Step::kFound : Step::kNotHere;
        }
    }
    FindResult result = FindResult::kFound;
    if (step == Step::kWrapped) {
        result = FindResult::kWrapped;
    } else if (step == Step::kNotHere) {
        // A miss after an earlier search reports kWrapped rather than kNotFound.
        result = searched ? FindResult::kWrapped : FindResult::kNotFound;
    }
    if (step != Step::kWrapped) {
        auto selected = [&]() -> std::optional<CFileNode*> {
            if (auto i = view.SelectedItem()) return view.Item(*i);
            return std::nullopt;
        };
        if (!startItem) startItem = selected();
        // New text or options restart the round at the current selection.
        if (text != lastText || matchCase != lastMatchCase || wholeWord != lastWholeWord) {
            lastText = text;
            lastMatchCase = matchCase;
            lastWholeWord = wholeWord;
            startItem = selected();
        }
        searched = true;
    }
    return result;
}

// ---- File type choices ----

TypeChoiceMap BuildFileTypeChoices(const std::vector<std::pair<std::u16string, std::u16string>>& pairs,
                                   const std::u16string& allFilesTypeName) {
    // Maps a capitalised display name to its extensions joined by ";", for example ".jpg;.jpeg"
    // when both carry the same name. Both all-files entries map to "*", the second keyed by ".01"
    // followed by the capitalised type name, or "Type" when that is empty. Extensions that do not
    // start with ".", ".folder" and the listed names are skipped.
    TypeChoiceMap map;
    auto capitalise = [](std::u16string name) {
        if (!name.empty() && name[0] >= u'a' && name[0] <= u'z') name[0] = static_cast<char16_t>(name[0] - 32);
        return name;
    };
    auto lower = [](std::u16string s) {
        for (auto& c : s) {
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        }
        return s;
    };
    map[LoadTextW(kStrAllFiles)] = u"*";
    const std::u16string all = capitalise(allFilesTypeName);
    map[u".01" + (all.empty() ? std::u16string(u"Type") : all)] = u"*";
    for (const auto& [ext, rawName] : pairs) {
        if (ext.empty() || ext[0] != u'.' || lower(ext) == u".folder") continue;
        const std::u16string name = capitalise(rawName);
        const std::u16string low = lower(name);
        if (name.empty() || low == u"folder file" || low == u"msrating.dll,-3000" ||
            low == u"msrating.dll,-3001") {
            continue;
        }
        // A very long name is only logged; it is still added.
        if (name.size() > 1024) LogA3("ext name is too more.");
        auto it = map.find(name);
        if (it == map.end()) {
            map.emplace(name, ext);
        } else {
            it->second += u";" + ext;
        }
    }
    return map;
}

namespace {

// The default-language comment of a MIME type from its description file.
std::string MimeComment(const std::string& mimeDir, const std::string& type) {
    // Takes the first line that holds both tags; 9 is the length of "<comment>". A missing file
    // yields an empty comment.
    std::ifstream in(mimeDir + "/" + type + ".xml");
    std::string line;
    while (std::getline(in, line)) {
        const auto open = line.find("<comment>");
        if (open == std::string::npos) continue;
        const auto close = line.find("</comment>", open);
        if (close == std::string::npos) continue;
        return line.substr(open + 9, close - open - 9);
    }
    return {};
}

}  // namespace

const TypeChoiceMap& FileTypeChoices() {
    // Built once on first use; the initialisation of a function-local static runs only once, even
    // when several threads call this at the same time.
    static const TypeChoiceMap map = [] {
        const std::string mimeDir = "/usr/share/mime";
        std::vector<std::pair<std::u16string, std::u16string>> pairs;
        std::map<std::string, std::string> comments;
        std::ifstream globs(mimeDir + "/globs2");
        std::string line;
        while (std::getline(globs, line)) {
            if (line.empty() || line[0] == '#') continue;
            // weight:type:glob[:flags]
            const auto a = line.find(':');
            const auto b = a == std::string::npos ? a : line.find(':', a + 1);
            if (b == std::string::npos) continue;
            const auto c = line.find(':', b + 1);
            const std::string type = line.substr(a + 1, b - a - 1);
            // "50:image/png:*.png" gives the type image/png and the glob "*.png", which becomes
            // the extension ".png".
            const std::string glob = line.substr(b + 1, c == std::string::npos ? c : c - b - 1);
            if (glob.size() < 3 || glob[0] != '*' || glob[1] != '.') continue;
            // Globs with further wildcards or brackets are skipped, while "*.tar.gz" is kept. Each
            // type's comment is read from its file only once, through the comments cache.
            if (glob.find_first_of("*?[", 1) != std::string::npos) continue;
            auto [it, fresh] = comments.try_emplace(type);
            if (fresh) it->second = MimeComment(mimeDir, type);
            pairs.emplace_back(support::Utf8ToUtf16(glob.substr(1)), support::Utf8ToUtf16(it->second));
        }
        // "File" is the type name of the second all-files entry.
        return BuildFileTypeChoices(pairs, u"File");
    }();
    return map;
}
