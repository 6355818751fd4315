// The search over a found-file tree: criteria, wildcard translation, the pre-order walk, and
// the find-by-name steps over the browser's list and folder tree.
#pragma once

#include <boost/regex.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/file_node.h"
#include "model/file_filter.h"

// Criteria in force besides the name.
inline constexpr std::int32_t kCriteriaType = 0x1;
inline constexpr std::int32_t kCriteriaDate = 0x2;
inline constexpr std::int32_t kCriteriaSize = 0x4;
inline constexpr std::int32_t kCriteriaOther = 0x8;

// Which time the date criterion reads.
inline constexpr std::int32_t kDateModified = 1;
inline constexpr std::int32_t kDateCreated = 2;
inline constexpr std::int32_t kDateAccessed = 4;

inline constexpr std::int32_t kSizeSmallerThan = 1;
inline constexpr std::int32_t kSizeBiggerThan = 2;

using WideRegex = boost::basic_regex<wchar_t>;

struct SearchCriteria {
    std::u16string nameText = u"*";
    bool autoSelect = false;
    CFileNode* location = nullptr;  // not owned
    std::int32_t flags = 0;
    std::u16string typeMask = u"*";
    std::u16string typeName = u"*";
    std::int32_t dateKind = kDateModified;
    std::uint64_t dateFrom = 0;
    std::uint64_t dateTo = 0;
    std::int32_t sizeKind = kSizeSmallerThan;
    std::uint64_t sizeBound = 0;
    bool matchCase = false;
    bool includeEncrypted = true;
    WideRegex nameRegex;
    WideRegex typeRegex;
    CFileAttributeFilter encryptedFilter{-1};
    // The longest run of plain ASCII characters every matching name must contain (folded to
    // lower case unless matchCase): a cheap test before the expression. Empty: no such test.
    std::u16string nameLiteral;

    // Compiles the two expressions and the encrypted filter from the fields above; swaps a
    // backwards date range. False when the name holds a character no name may hold.
    bool Prepare();
};

// Wildcard text to an expression matched against whole names. mode 1: find by name, 2: search.
WideRegex WildcardToRegex(const std::u16string& text, bool matchCase, bool exact, int mode);
// The pattern text WildcardToRegex compiles (for tests and diagnostics).
std::wstring WildcardPattern(const std::u16string& text, bool exact, int mode);
// The longest literal run of a wildcard text when it is plain ASCII, else empty.
std::u16string RequiredLiteral(const std::u16string& text);
// Whether name contains literal, ASCII letters folded unless matchCase.
bool ContainsLiteral(std::u16string_view name, const std::u16string& literal, bool matchCase);

// A ";"-separated list of extensions or masks to a case-blind expression.
WideRegex MaskListToRegex(const std::u16string& maskList);
std::wstring MaskListPattern(const std::u16string& maskList);

// True when name matches the expression as a whole.
bool WholeNameMatches(const WideRegex& regex, std::u16string_view name);

bool MatchesCriteria(const CFileNode* node, const SearchCriteria& criteria);

// Appends the matching files below location (pre-order) to results and returns how many were
// added. With autoSelect each found file is ticked through the volume root's tick operation.
std::size_t SearchTree(CFileNode* location, const SearchCriteria& criteria, bool autoSelect,
                       CFileSystemNode* volumeRoot, std::vector<CFileNode*>& results);

// Title of a search's result view.
std::string SearchResultTitle(const SearchCriteria& criteria);

// The name text a search or find accepts: no backslash, "/", ":", quote, "<", ">" or "|".
bool IsValidSearchName(const std::u16string& text, bool allowEmpty);

// ---- Find by name ----

enum class FindResult { kFound, kWrapped, kNotFound };

// What the browser shows, as the find steps see it: the current file list and the folder tree.
class IFindView {
public:
    virtual ~IFindView() = default;
    // The current list: its items in display order.
    [[nodiscard]] virtual std::size_t ItemCount() const = 0;
    [[nodiscard]] virtual CFileNode* Item(std::size_t index) const = 0;
    // The selected list item, if any.
    [[nodiscard]] virtual std::optional<std::size_t> SelectedItem() const = 0;
    virtual void SelectItem(std::optional<std::size_t> index) = 0;
    // The folder open in the tree (its children fill the list) and the first top-level folder.
    [[nodiscard]] virtual CFileNode* SelectedFolder() const = 0;
    virtual void OpenFolder(CFileNode* folder) = 0;
    [[nodiscard]] virtual CFileNode* FirstTopFolder() const = 0;
};

// The find dialog's state across presses of "Find Next".
class CFindByName {
public:
    // One press of "Find Next". An invalid text gives kNotFound without searching.
    FindResult FindNext(IFindView& view, const std::u16string& text, bool matchCase, bool wholeWord);

private:
    enum class Step { kFound, kWrapped, kNotHere };
    Step ListStep(IFindView& view, std::optional<std::size_t> after, const WideRegex& regex) const;

    std::optional<CFileNode*> startItem;
    bool searched = false;
    std::u16string lastText;
    bool lastMatchCase = false;
    bool lastWholeWord = false;
};

// ---- File type choices ----

// Display key -> mask of extensions (";"-separated). Keys ".00(All Files)" and ".01<type>" come
// first; every other key is a type name collecting its extensions.
using TypeChoiceMap = std::map<std::u16string, std::u16string>;

// Builds the map from extension/type-name pairs (".txt" -> "Plain text document") in the order
// given; allFilesTypeName is the type name of "*".
TypeChoiceMap BuildFileTypeChoices(const std::vector<std::pair<std::u16string, std::u16string>>& pairs,
                                   const std::u16string& allFilesTypeName);
// The process-wide map, built on first use from the shared MIME database of the system.
const TypeChoiceMap& FileTypeChoices();
