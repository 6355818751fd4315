/*
 * Tests the name search: turning wildcards and extension mask lists into whole-name regular
 * expressions, size and date criteria, the tree search that collects and ticks matches, the
 * find-next walk through a browser view, the type-choice map and the cheap literal test placed in
 * front of the expression. Props and Add build small trees of CFileNode over CMyFileProperties.
 * Each SearchCriteria is filled in and then has Prepare called before MatchesCriteria or
 * SearchTree uses it. Nodes built on the stack over stack properties are given
 * SetProperties(nullptr) before both go out of scope.
 */
#include "model/search.h"
#include "support/utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Test properties with a byte size and a validMask. A folder gets kAttrDirectory, and the mask
// defaults to kValidFileSystem.
struct Props : CMyFileProperties {
    Props(const char16_t* n, std::int64_t bytes, bool folder = false, std::uint32_t valid = kValidFileSystem)
        : CMyFileProperties(n, folder ? kAttrDirectory : std::uint16_t{0}) {
        size = bytes;
        // CriteriaBounds passes kValidName here to make a node whose size does not count as valid.
        validMask = valid;
    }
};

// Allocates the node and its properties with new and appends the node to a non-null parent. With a
// null parent the node is returned detached, and the FindNext test wraps it in a TreePtr.
CFileNode* Add(CFileNode* parent, const char16_t* name, std::int64_t size = 1, bool folder = false) {
    auto* n = new CFileNode(new Props(name, size, folder));
    if (parent) parent->AppendChild(n);
    return n;
}

// The case names call mode 1 find mode. Mode 2 wraps a bare word in stars, so "report" becomes
// *report* and matches "Annual Report.doc" in any case. With matchCase the capital R fails it, and
// exact leaves only the word itself, so "REPORT" matches.
TEST(Search, WildcardTranslation) {
    struct Case {
        const char* what;
        std::u16string text;
        bool matchCase, exact;
        int mode;
        std::u16string name;
        bool matches;
    };
    // For ?, "a?*" reduces to a*, so "Apple" matches and "banana" fails for lack of a leading a.
    // "*.?" keeps ? as one character after a dot, so "file.c" matches and "file.cpp" does not.
    // Find mode turns "*.?" into *.*, which still needs a dot. Brackets, parentheses, plus and dot
    // are matched literally.
    const Case cases[] = {
        {"a bare word is wrapped in stars", u"report", false, false, 2, u"Annual Report.doc", true},
        {"match case keeps case", u"report", true, false, 2, u"Annual Report.doc", false},
        {"whole word matches only the word", u"report", false, true, 1, u"Annual Report.doc", false},
        {"whole word in any case", u"report", false, true, 1, u"REPORT", true},
        {"a?* becomes a*", u"a?*", false, false, 2, u"Apple", true},
        {"a?* needs the a", u"a?*", false, false, 2, u"banana", false},
        {"file? collapses to *file*", u"file?", false, false, 2, u"myfile", true},
        {"*.? keeps its ? with a dot (one char)", u"*.?", false, false, 2, u"file.c", true},
        {"*.? keeps its ? with a dot (not three)", u"*.?", false, false, 2, u"file.cpp", false},
        {"*a? without a dot ends in a star", u"*a?", false, false, 2, u"banana split", true},
        {"find mode turns *.? into *.*", u"*.?", false, false, 1, u"file.cpp", true},
        {"find mode *.? needs a dot", u"*.?", false, false, 1, u"makefile", false},
        {"literal [", u"[x]", false, false, 2, u"a[x]b", true},
        {"literal (", u"(1)", false, false, 2, u"copy (1).txt", true},
        {"literal +", u"c++", false, false, 2, u"notes c++.txt", true},
        {"literal + is not a repeat", u"c++", false, false, 2, u"notes c.txt", false},
        {"a dot is literal", u"a.b", false, false, 2, u"axb", false},
        {"a star never spans a slash", u"a*b", false, false, 2, u"a/b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // WholeNameMatches tests the whole name rather than a substring, so a bare word only
        // matches because of the stars added around it.
        EXPECT_EQ(WholeNameMatches(WildcardToRegex(c.text, c.matchCase, c.exact, c.mode), c.name), c.matches);
    }
    // For mode 2 without matchCase, each added star becomes a character class that excludes the
    // listed name characters. That exclusion is why "a*b" cannot match across the slash in "a/b".
    EXPECT_EQ(WildcardPattern(u"report", false, 2), LR"([^/\x2A\x3F:"<>|]*report[^/\x2A\x3F:"<>|]*)");
}

// The list is separated by semicolons, matched in any case and anchored at the end. "a.jpgx" fails
// on the trailing x, and "ajpg" fails for lack of the dot. An empty list matches every name. "*"
// matches "x.y" but not a name containing |.
TEST(Search, MaskLists) {
    const WideRegex jpeg = MaskListToRegex(u".jpg;.jpeg");
    EXPECT_TRUE(WholeNameMatches(jpeg, u"HOLIDAY.JPG"));
    EXPECT_TRUE(WholeNameMatches(jpeg, u"a.jpeg"));
    EXPECT_FALSE(WholeNameMatches(jpeg, u"a.jpgx"));
    EXPECT_FALSE(WholeNameMatches(jpeg, u"ajpg"));
    EXPECT_TRUE(WholeNameMatches(MaskListToRegex(u""), u"anything at all"));
    EXPECT_TRUE(WholeNameMatches(MaskListToRegex(u"*"), u"x.y"));
    EXPECT_FALSE(WholeNameMatches(MaskListToRegex(u"*"), u"a|b"));
}

// Four nodes: an empty file, 5000 bytes, size -1 and a node whose mask lacks a valid size. The
// case names give the bounds in KB.
TEST(Search, CriteriaBounds) {
    Props empty(u"e", 0), big(u"b", 5000), unknown(u"u", -1), noSize(u"n", 10, false, kValidName);
    CFileNode e(&empty), b(&big), u(&unknown), n(&noSize);
    struct Case {
        const char* what;
        std::int32_t kind;
        std::uint64_t bound;
        const CFileNode* node;
        bool passes;
    };
    // A bound of 0 with kSizeBiggerThan keeps the 0-byte file and the size -1. With
    // kSizeSmallerThan and a bound of 1 << 30, size -1 is dropped. A node without a valid size
    // fails even the widest bound.
    const Case cases[] = {
        {"smaller than 0 KB keeps an empty file", kSizeSmallerThan, 0, &e, true},
        {"smaller than 0 KB drops others", kSizeSmallerThan, 0, &b, false},
        {"bigger than 0 KB keeps every valid size", kSizeBiggerThan, 0, &e, true},
        {"bigger than 0 KB keeps an unknown size", kSizeBiggerThan, 0, &u, true},
        {"smaller than any bound drops an unknown size", kSizeSmallerThan, 1 << 30, &u, false},
        {"no valid size never passes", kSizeBiggerThan, 0, &n, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SearchCriteria crit;
        crit.flags = kCriteriaSize;
        crit.sizeKind = c.kind;
        crit.sizeBound = c.bound;
        // ASSERT because MatchesCriteria is only meaningful after a successful Prepare, and
        // Prepare can fail, as the "a/b" case below shows.
        ASSERT_TRUE(crit.Prepare());
        EXPECT_EQ(MatchesCriteria(c.node, crit), c.passes);
    }
    e.SetProperties(nullptr);
    b.SetProperties(nullptr);
    u.SetProperties(nullptr);
    n.SetProperties(nullptr);

    // A date range entered backwards is the same range.
    Props dated(u"d", 1);
    // A modification time of 150 lies inside 100..200 even though the range is given as 200 to
    // 100.
    dated.modificationTime = 150;
    CFileNode d(&dated);
    SearchCriteria crit;
    crit.flags = kCriteriaDate;
    crit.dateFrom = 200;
    crit.dateTo = 100;
    ASSERT_TRUE(crit.Prepare());
    EXPECT_TRUE(MatchesCriteria(&d, crit));
    // dateKind is switched after Prepare. The criteria now test the creation time, which Props
    // never sets.
    crit.dateKind = kDateCreated;
    EXPECT_FALSE(MatchesCriteria(&d, crit)) << "creation time 0 lies outside";
    d.SetProperties(nullptr);

    // A slash in nameText makes Prepare return false.
    SearchCriteria bad;
    bad.nameText = u"a/b";
    EXPECT_FALSE(bad.Prepare());
}

// Tree v/{reports/{q1 report.doc 10, photo.jpg 20, old/{report 2020.doc 30}}, Report.txt 40}.
// "report" finds three files in pre-order, and the folder "reports" is not counted. The ticked
// bytes are 10 + 30 + 40 = 80. The folder "reports" ends up partly checked because photo.jpg stays
// unticked.
TEST(Search, SearchTreeFindsFilesInPreOrderAndTicksThem) {
    auto* vol = new CFileSystemNode(new Props(u"v", 0, true));
    TreePtr tree(vol);
    CFileNode* reports = Add(vol, u"reports", 0, true);
    Add(reports, u"q1 report.doc", 10);
    Add(reports, u"photo.jpg", 20);
    CFileNode* sub = Add(reports, u"old", 0, true);
    Add(sub, u"report 2020.doc", 30);
    Add(vol, u"Report.txt", 40);
    vol->RecomputeStatistics();

    SearchCriteria c;
    c.nameText = u"report";
    ASSERT_TRUE(c.Prepare());
    std::vector<CFileNode*> results;
    EXPECT_EQ(SearchTree(vol, c, true, vol, results), 3u) << "the folder 'reports' is never a result";
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]->GetProperties()->NameString(), u"q1 report.doc");
    EXPECT_EQ(results[1]->GetProperties()->NameString(), u"report 2020.doc");
    EXPECT_EQ(results[2]->GetProperties()->NameString(), u"Report.txt");
    NodeStatistics s;
    vol->GetStatistics(s);
    EXPECT_EQ(s.tickedFiles, 3);
    EXPECT_EQ(s.tickedBytes, 80);
    EXPECT_EQ(reports->GetProperties()->GetCheckState(), kPartlyChecked);

    // The type criterion with mask ".doc" finds the two .doc files.
    c.nameText = u"*";
    c.flags = kCriteriaType;
    c.typeMask = u".doc";
    c.typeName = u"Word document with a very long type name";
    ASSERT_TRUE(c.Prepare());
    results.clear();
    EXPECT_EQ(SearchTree(vol, c, false, vol, results), 2u);
    // The long type name is cut to its first 26 characters, "Word document with a very ", and
    // "..." follows.
    EXPECT_EQ(SearchResultTitle(c), "Search Files (Word document with a very ...)");
    c.flags = 0;
    c.nameText = u"*.doc";
    // With no criteria flags, the title shows nameText followed by a space.
    EXPECT_EQ(SearchResultTitle(c), "Search Files (*.doc) ");
}

// A browser stand-in: the list shows the open folder's children.
class FakeView : public IFindView {
public:
    // Opening top at construction gives the view a list before the first FindNext.
    explicit FakeView(CFileNode* top) : top(top) { OpenFolder(top); }
    [[nodiscard]] std::size_t ItemCount() const override { return items.size(); }
    [[nodiscard]] CFileNode* Item(std::size_t i) const override { return items[i]; }
    [[nodiscard]] std::optional<std::size_t> SelectedItem() const override { return selected; }
    void SelectItem(std::optional<std::size_t> i) override { selected = i; }
    [[nodiscard]] CFileNode* SelectedFolder() const override { return folder; }
    // Opening a folder clears the selection and lists f's children in sibling order.
    void OpenFolder(CFileNode* f) override {
        folder = f;
        items.clear();
        selected.reset();
        for (CFileNode* c = f->GetFirstChild(); c; c = c->GetNextSibling()) items.push_back(c);
    }
    [[nodiscard]] CFileNode* FirstTopFolder() const override { return top; }
    [[nodiscard]] std::u16string SelectedName() const {
        // Returns an empty string when nothing is selected.
        return selected ? items[*selected]->GetProperties()->NameString() : u"";
    }

    CFileNode* top;
    CFileNode* folder = nullptr;
    std::vector<CFileNode*> items;
    std::optional<std::size_t> selected;
};

// Tree top/{a.txt, docs/{b.txt, c.bin}}. The first FindNext selects a.txt in the open list. The
// second opens docs and selects b.txt. The third finds no further match and reports kWrapped.
TEST(Search, FindNextStepsThroughListAndFoldersThenWraps) {
    TreePtr tree(Add(nullptr, u"top", 0, true));
    Add(tree.get(), u"a.txt");
    CFileNode* docs = Add(tree.get(), u"docs", 0, true);
    Add(docs, u"b.txt");
    Add(docs, u"c.bin");
    FakeView view(tree.get());
    CFindByName find;
    EXPECT_EQ(find.FindNext(view, u"*.txt", false, false), FindResult::kFound);
    EXPECT_EQ(view.SelectedName(), u"a.txt");
    EXPECT_EQ(find.FindNext(view, u"*.txt", false, false), FindResult::kFound);
    EXPECT_EQ(view.folder, docs);
    EXPECT_EQ(view.SelectedName(), u"b.txt");
    EXPECT_EQ(find.FindNext(view, u"*.txt", false, false), FindResult::kWrapped);

    CFindByName fresh;
    FakeView view2(tree.get());
    // A fresh finder on a fresh view reports kNotFound for a name that is absent, here with the
    // last argument set.
    EXPECT_EQ(fresh.FindNext(view2, u"nothing-like-this", false, true), FindResult::kNotFound);
    // "a|b" also gives kNotFound on this tree.
    EXPECT_EQ(fresh.FindNext(view2, u"a|b", false, false), FindResult::kNotFound);
}

// The input pairs an extension with a type name, and the resulting map is keyed by type name. Of
// the six pairs, the two folder types and the empty name add no entry, which leaves four keys. The
// added keys beginning with ".00" and ".01" sort before the type names.
TEST(Search, FileTypeChoicesCollectExtensionsPerTypeName) {
    const TypeChoiceMap map = BuildFileTypeChoices(
        {{u".jpg", u"JPEG image"}, {u".jpeg", u"JPEG image"}, {u".txt", u"plain text document"},
         {u".Folder", u"Folder"}, {u".x", u""}, {u".y", u"FOLDER File"}},
        u"file");
    ASSERT_EQ(map.size(), 4u);
    auto it = map.begin();
    EXPECT_EQ(it->first, u".00(All Files)");
    EXPECT_EQ(it->second, u"*");
    ++it;
    EXPECT_EQ(it->first, u".01File");
    // Extensions that share a type name are joined with ";" in input order.
    EXPECT_EQ(map.at(u"JPEG image"), u".jpg;.jpeg");
    // The key is the type name with its first letter capitalised.
    EXPECT_EQ(map.at(u"Plain text document"), u".txt");
}

}  // namespace

namespace {

// RequiredLiteral picks "report" over "an" from "*an?report*". It gives an empty string for "*"
// and for non-ASCII text. ContainsLiteral finds "report" in "Annual Report.doc" only when its last
// argument is false, and a name shorter than the literal never contains it.
TEST(Search, RequiredLiteralIsACheapNecessaryTest) {
    EXPECT_EQ(RequiredLiteral(u"*an?report*"), u"report");
    EXPECT_EQ(RequiredLiteral(u"*"), u"");
    EXPECT_EQ(RequiredLiteral(u"résumé*"), u"") << "non-ASCII text is left to the expression";
    EXPECT_TRUE(ContainsLiteral(u"Annual Report.doc", u"report", false));
    EXPECT_FALSE(ContainsLiteral(u"Annual Report.doc", u"report", true));
    EXPECT_FALSE(ContainsLiteral(u"rep", u"report", false));
    // Every wildcard case still gives the expression's answer with the test in front.
    for (const char16_t* text : {u"report", u"a?*", u"file?", u"*.?", u"*a?", u"c++", u"[x]"}) {
        SearchCriteria c;
        c.nameText = text;
        ASSERT_TRUE(c.Prepare());
        for (const char16_t* name : {u"Annual Report.doc", u"Apple", u"myfile", u"file.c", u"file.cpp", u"banana",
                                     u"notes c++.txt", u"a[x]b"}) {
            SCOPED_TRACE(support::Utf16ToUtf8(std::u16string(text) + u" ~ " + name));
            CMyFileProperties p(name, 0);
            p.validMask = kValidFileSystem;
            CFileNode n(&p);
            EXPECT_EQ(MatchesCriteria(&n, c), WholeNameMatches(c.nameRegex, name));
            n.SetProperties(nullptr);
        }
    }
}

}  // namespace
