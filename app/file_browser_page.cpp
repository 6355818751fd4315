/*
 * Builds the result page of a scan: a path tree and a file-type tree on the left, and a tabbed
 * file list on the right. The first tab is the main list and the second holds search results, made
 * on the first search. Each list can be swapped for a thumbnail grid, and a status line and a row
 * of buttons sit below. Both left trees fill the same FileListModel, each clearing the other's
 * selection, and listedFolder and listedTypes record which of them the main list shows now. Ticks
 * from any model go through TicksChanged, which refreshes every model, the totals and the toggle's
 * label. The page owns the scanned tree; the condition judge and the thumbnail workers read its
 * nodes and are stopped in the destructor before it is freed.
 */
#include "app/file_browser_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <set>
#include <unordered_set>

#include "app/app_text.h"
#include "app/condition_judge.h"
#include "app/file_list_model.h"
#include "app/find_dialog.h"
#include "app/folder_tree_model.h"
#include "app/preview_dialog.h"
#include "app/progress_dialogs.h"
#include "app/save_path_dialog.h"
#include "app/save_summary_dialog.h"
#include "app/search_dialog.h"
#include "app/thumbnail_ctrl.h"
#include "model/run_on_worker.h"
#include "storage/read_guard.h"
#include "support/string_table.h"
#include "volume/file_jobs.h"
#include "volume/recover_job.h"
#include "volume/session.h"
#include "volume/whole_device_job.h"

namespace app {

namespace {

// Leaf items of the type tree hold their raw type code in kCodeRole and their extension in
// kCodeRole + 1, which is Qt::UserRole + 2. The group roles further down therefore start at
// UserRole + 3.
constexpr int kCodeRole = Qt::UserRole + 1;

// The browser's main list and path tree as the find steps walk them.
class BrowserFindView : public IFindView {
public:
    // Gives the find dialog a flat view of the page: item indices are rows of the main list model,
    // and folders are nodes of the path tree's model.
    BrowserFindView(QTreeView* tree, FolderTreeModel* folders, QTableView* table,
                    FileListModel* list)
        : tree(tree), folders(folders), table(table), list(list) {}
    std::size_t ItemCount() const override { return list->Rows().size(); }
    CFileNode* Item(std::size_t index) const override {
        return index < list->Rows().size() ? list->Rows()[index] : nullptr;
    }
    std::optional<std::size_t> SelectedItem() const override {
        // With several rows selected, the first entry of the selection model's list is taken as
        // the selected item.
        const QModelIndexList rows = table->selectionModel()->selectedRows();
        if (rows.isEmpty()) return std::nullopt;
        return static_cast<std::size_t>(rows.first().row());
    }
    void SelectItem(std::optional<std::size_t> index) override {
        // nullopt only clears the selection.
        table->clearSelection();
        if (index) table->selectRow(static_cast<int>(*index));
    }
    CFileNode* SelectedFolder() const override {
        const QModelIndex current = tree->currentIndex();
        return current.isValid() ? folders->NodeOf(current) : nullptr;
    }
    void OpenFolder(CFileNode* folder) override {
        const QModelIndex index = folders->IndexOf(folder);
        // Every ancestor is expanded before the item becomes current, so the opened folder can be
        // seen. A folder the model does not hold gives an invalid index, so nothing is expanded.
        for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
            tree->expand(up);
        tree->setCurrentIndex(index);
    }
    CFileNode* FirstTopFolder() const override { return folders->NodeOf(folders->index(0, 0)); }

private:
    QTreeView* tree;
    FolderTreeModel* folders;
    QTableView* table;
    FileListModel* list;
};

// A header over one half of the left pane: its title, on two lines when it is wide.
QLabel* PaneHeader(std::int32_t title) {
    auto* label = new QLabel(Text(title));
    label->setWordWrap(true);
    // 40 pixels leave room for the title to wrap onto two lines.
    label->setMinimumHeight(40);
    // The palette's colours (no style sheet, so that a change of palette reaches it).
    label->setAutoFillBackground(true);
    label->setBackgroundRole(QPalette::AlternateBase);
    label->setForegroundRole(QPalette::Text);
    label->setMargin(6);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    return label;
}

// True when the tree holds a file found by content (only those can have a name from content).
bool HoldsCarvedFiles(CFileNode* root) {
    // Depth-first walk with an explicit stack that stops at the first match. root must not be
    // null; the constructor checks it before calling.
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
        CFileNode* node = stack.back();
        stack.pop_back();
        const IFileProperties* p = node->GetProperties();
        if (p != nullptr && !p->IsFolder() && (p->GetValidMask() & kValidCarvedExtras) != 0) return true;
        for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
    }
    return false;
}

// A file list as both tabs show it: whole rows, the columns at their widths (the times whole in
// this system's font), the two rarely used time columns hidden, a context menu on request.
void SetUpFileList(QTableView* view, FileListModel* model) {
    view->setModel(model);
    view->setItemDelegate(new TickDelegate(view));
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->verticalHeader()->hide();
    view->verticalHeader()->setDefaultSectionSize(22);
    view->setShowGrid(false);
    // One width per column, indexed by column number, so the array needs at least
    // FileListModel::kColumnCount entries.
    static constexpr int kWidths[] = {200, 68, 114, 122, 75, 120, 120, 64, 170, 84, 220};
    // The time columns are made wide enough for a full timestamp in the view's own font, plus 16
    // pixels of padding, if their fixed width is narrower.
    const int timeWidth =
        view->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 16;
    for (int c = 0; c < FileListModel::kColumnCount; ++c) {
        const bool time = c == FileListModel::kModified || c == FileListModel::kCreated ||
                          c == FileListModel::kAccessed;
        view->setColumnWidth(c, time ? std::max(kWidths[c], timeWidth) : kWidths[c]);
    }
    view->setColumnHidden(FileListModel::kCreated, true);
    view->setColumnHidden(FileListModel::kAccessed, true);
    view->setColumnHidden(FileListModel::kPath, true);
    // The state next to the name, its condition next, the name its content holds, then the path
    // where it is shown.
    view->horizontalHeader()->moveSection(
        view->horizontalHeader()->visualIndex(FileListModel::kState), 1);
    view->horizontalHeader()->moveSection(
        view->horizontalHeader()->visualIndex(FileListModel::kCondition), 2);
    view->horizontalHeader()->moveSection(
        view->horizontalHeader()->visualIndex(FileListModel::kContentName), 3);
    view->horizontalHeader()->moveSection(
        view->horizontalHeader()->visualIndex(FileListModel::kPath), 4);
    // Every column sorts; a third click on a title gives the listing's own order back.
    view->horizontalHeader()->setSortIndicatorClearable(true);
    // Index -1 shows no sort indicator at the start, so the rows first appear in the order the
    // model was given.
    view->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    view->setSortingEnabled(true);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    // The header's own menu shows and hides the columns (the name column always stays).
    QHeaderView* header = view->horizontalHeader();
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(
        header, &QHeaderView::customContextMenuRequested, view, [view, model](const QPoint& at) {
            QMenu menu(view);
            // Starting at 1 leaves column 0, the name, out of the menu, so it can never be hidden.
            for (int c = 1; c < FileListModel::kColumnCount; ++c) {
                QAction* action = menu.addAction(
                    model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
                action->setCheckable(true);
                action->setChecked(!view->isColumnHidden(c));
                // The action's connection gives the view as context. The menu and its actions are
                // destroyed when the lambda returns.
                QObject::connect(action, &QAction::toggled, view,
                                 [view, c](bool shown) { view->setColumnHidden(c, !shown); });
            }
            menu.exec(view->horizontalHeader()->mapToGlobal(at));
        });
}

// Each button's text with an Alt+letter of its own: the first letter of its text that no
// button before it took.
void LabelButtons(const std::vector<std::pair<QAbstractButton*, std::int32_t>>& buttons) {
    std::set<QChar> taken;
    for (const auto& [button, id] : buttons) {
        QString text = Text(id);
        // Literal ampersands are doubled first, so they show as text instead of turning into
        // mnemonics.
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text[i].toLower();
            // Letters are compared in lower case, so "S" and "s" count as the same key. For
            // example, after "Search" has taken s, "Select All" becomes "S&elect All". A text
            // whose characters are all taken gets no mnemonic.
            if (c.isLetterOrNumber() && taken.insert(c).second) {
                text.insert(i, QLatin1Char('&'));
                break;
            }
        }
        // setText is called only when the text changes, since this runs on every listing and tick
        // change.
        if (button->text() != text) button->setText(text);
    }
}

// The upper-case extension of a name (the text after its last "."), empty when it has none.
std::u16string UpperExtension(std::u16string_view name) {
    // Only the part after the last dot counts. For example, "a.tar.gz" gives "GZ", ".bashrc" gives
    // "BASHRC", and "name." gives an empty string. Only ASCII a-z are folded to upper case.
    const std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos) return {};
    std::u16string ext(name.substr(dot + 1));
    for (char16_t& c : ext)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return ext;
}

// The extensions a type item stands for: its leaves', with JPEG and HTML beside JPG and HTM.
std::set<QString> ExtensionsOf(QTreeWidgetItem* item) {
    std::set<QString> extensions;
    std::vector<QTreeWidgetItem*> stack{item};
    while (!stack.empty()) {
        QTreeWidgetItem* i = stack.back();
        stack.pop_back();
        for (int c = i->childCount() - 1; c >= 0; --c)
            stack.push_back(i->child(c));
        // Only leaves add extensions, so a group item stands for the union of its types'
        // extensions.
        if (i->childCount() != 0) continue;
        const QString ext = i->data(0, kCodeRole + 1).toString().toUpper();
        if (!ext.isEmpty()) extensions.insert(ext);
        const int code = i->data(0, kCodeRole).toInt();
        // The JPG and HTM types also take the longer spellings JPEG and HTML, so such files are
        // counted and listed with them.
        if (code == kRawJPG) extensions.insert(QStringLiteral("JPEG"));
        if (code == kRawHTM) extensions.insert(QStringLiteral("HTML"));
    }
    return extensions;
}

// The roles of a type tree item beside the code and the extension: the number of the group's
// name, and the text without its count.
constexpr int kGroupNameRole = Qt::UserRole + 3;
constexpr int kPlainTextRole = Qt::UserRole + 4;

// The frame a tree or a list has while it holds the keyboard focus, in the palette's highlight.
// Set only while focused: a widget with a style sheet no longer follows palette changes.
QString FocusFrame() {
    // The colour is read from the application palette when focus arrives, so the frame follows a
    // palette change made before then.
    return QStringLiteral("QAbstractItemView { border: 2px solid %1; }")
        .arg(QApplication::palette().color(QPalette::Highlight).name());
}

} // namespace

CDRFileBrowserPage::CDRFileBrowserPage(TreePtr ownedTree, ScanContext scanContext, QWidget* parent)
    : QWidget(parent), tree(std::move(ownedTree)), root(static_cast<CFileSystemNode*>(tree.get())),
      context(std::move(scanContext)), folders(new FolderTreeModel(root, this)),
      list(new FileListModel(root, this)), pathTree(new QTreeView), typeTree(new QTreeWidget),
      tabs(new QTabWidget), fileList(new QTableView), status(new QLabel) {
    // MakeThumbnails reads context.device, which the initializer list has already set.
    thumbs = MakeThumbnails(list);
    if (context.device) {
        // Conditions are judged only when there is a device to read. Without one, the list has no
        // judge, and the results model later gets a null judge too.
        judge = new ConditionJudge(context.device, root, context.liveClusters, this);
        list->SetJudge(judge);
    }
    setObjectName(QStringLiteral("fileBrowserPage"));
    pathTree->setObjectName(QStringLiteral("pathTree"));
    typeTree->setObjectName(QStringLiteral("typeTree"));
    fileList->setObjectName(QStringLiteral("fileList"));
    status->setObjectName(QStringLiteral("statusLine"));

    pathTree->setModel(folders);
    pathTree->setItemDelegate(new TickDelegate(pathTree));
    pathTree->setHeaderHidden(true);
    typeTree->setHeaderHidden(true);
    // The type's name, cut to the pane when long, and beside it the number of its files.
    typeTree->setColumnCount(2);
    typeTree->header()->setStretchLastSection(false);
    typeTree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    typeTree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    // Counting comes first because BuildTypeTree reads the counts into each item's second column.
    CountTypes();
    BuildTypeTree();

    auto* left = new QWidget;
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(0);
    QLabel* pathHeader = PaneHeader(398);
    QLabel* typeHeader = PaneHeader(399);
    // texts pairs each widget with its string id, so Retranslate can set the text again after a
    // language change.
    texts.emplace_back(pathHeader, 398);
    texts.emplace_back(typeHeader, 399);
    allTypes = new QCheckBox(Text(kStrShowAllTypes));
    allTypes->setObjectName(QStringLiteral("allTypesBox"));
    texts.emplace_back(allTypes, kStrShowAllTypes);
    connect(allTypes, &QCheckBox::toggled, this, &CDRFileBrowserPage::ShowAllTypes);
    leftLayout->addWidget(pathHeader);
    leftLayout->addWidget(pathTree, 1);
    leftLayout->addWidget(typeHeader);
    leftLayout->addWidget(typeTree, 1);
    leftLayout->addWidget(allTypes);
    // Hides the types and groups with no files, right after the tree is built. The box is still
    // unchecked, so setChecked is not called.
    ShowAllTypes(false);

    SetUpFileList(fileList, list);
    // Names from content come only with files found by content: without them the column stays
    // hidden (the header's menu shows it).
    const bool carved = root != nullptr && HoldsCarvedFiles(root);
    // If the tree holds no file found by content, the content-name column starts hidden.
    fileList->setColumnHidden(FileListModel::kContentName, !carved);
    auto* filesTab = new QWidget;
    auto* filesLayout = new QVBoxLayout(filesTab);
    hint = new QLabel(Text(kStrPreviewHint));
    hint->setObjectName(QStringLiteral("hintBar"));
    hint->setMinimumHeight(28);
    hint->setWordWrap(true);
    // Only after a Deleted Recovery does the hint become rich text with a link. Any link in it,
    // whatever its href, asks for the deep scan.
    if (context.mode == kModeDeleted) {
        hint->setTextFormat(Qt::RichText);
        hint->setStyleSheet(QStringLiteral(
            "QLabel { background: palette(alternate-base); color: palette(text); border: 1px solid palette(mid); padding: 4px; }"));
        connect(hint, &QLabel::linkActivated, this, [this](const QString&) { emit DeepScanRequested(); });
    }
    filesLayout->addWidget(hint);
    filesLayout->addWidget(fileList, 1);
    // The thumbnail grid shares the layout with the list and starts hidden; ToggleThumbnails swaps
    // which of the two is visible.
    filesLayout->addWidget(thumbs, 1);
    tabs->addTab(filesTab, Text(kStrFiles));

    auto* split = new QSplitter(Qt::Horizontal);
    split->addWidget(left);
    split->addWidget(tabs);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({240, 700});

    auto* recover = new QPushButton;
    recover->setObjectName(QStringLiteral("recoverButton"));
    auto* search = new QPushButton;
    search->setObjectName(QStringLiteral("searchButton"));
    auto* find = new QPushButton;
    find->setObjectName(QStringLiteral("findButton"));
    selectAll = new QPushButton;
    selectAll->setObjectName(QStringLiteral("selectAllButton"));
    auto* deep = new QPushButton;
    deep->setObjectName(QStringLiteral("deepScanButton"));
    // The deep scan button exists in every mode but is shown only after a Deleted Recovery.
    deep->setVisible(context.mode == kModeDeleted);
    connect(deep, &QPushButton::clicked, this, [this] { emit DeepScanRequested(); });
    auto* saveScan = new QPushButton;
    saveScan->setObjectName(QStringLiteral("saveScanButton"));
    connect(saveScan, &QPushButton::clicked, this, &CDRFileBrowserPage::SaveScanClicked);
    auto* back = new QPushButton;
    back->setObjectName(QStringLiteral("backButton"));
    auto* home = new QPushButton;
    home->setObjectName(QStringLiteral("homeButton"));
    thumbToggle = new QPushButton;
    thumbToggle->setObjectName(QStringLiteral("thumbnailButton"));
    thumbToggle->setCheckable(true);
    connect(thumbToggle, &QPushButton::clicked, this, &CDRFileBrowserPage::ToggleThumbnails);
    connect(tabs, &QTabWidget::currentChanged, this, &CDRFileBrowserPage::ShowModeOfTab);
    connect(tabs, &QTabWidget::currentChanged, this, &CDRFileBrowserPage::UpdateSelectAllText);
    // The buttons get their texts later, from UpdateSelectAllText, which Retranslate calls.
    for (QPushButton* b : {recover, deep, search, find, selectAll, saveScan, back, home, thumbToggle})
        b->setMinimumSize(103, 29);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(thumbToggle);
    buttons->addStretch(1);
    buttons->addWidget(search);
    buttons->addWidget(find);
    buttons->addWidget(selectAll);
    buttons->addWidget(deep);
    buttons->addWidget(saveScan);
    buttons->addWidget(back);
    buttons->addWidget(home);
    buttons->addWidget(recover);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(split, 1);
    layout->addWidget(status);
    layout->addLayout(buttons);

    // A selection in one tree clears the other's selection and current item, so that a click
    // on either always lists what was clicked.
    connect(pathTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // Clearing the selection gives an invalid current index, which lists nothing.
                if (!current.isValid()) return;
                ClearTypeSelection();
                ShowFolder(folders->NodeOf(current));
            });
    connect(pathTree, &QTreeView::clicked, this, [this](const QModelIndex& index) {
        CFileNode* folder = folders->NodeOf(index);
        // A click on an item that is already current does not change currentIndex. This handler
        // therefore lists the folder again only when the list shows another folder or a type
        // listing.
        if (index.isValid() && (listedFolder != folder || listedTypes != nullptr)) {
            ClearTypeSelection();
            ShowFolder(folder);
        }
    });
    connect(typeTree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        // A null item comes from ClearTypeSelection, whose signals are blocked, or from the tree
        // being emptied, and lists nothing.
        if (item == nullptr) return;
        ClearPathSelection();
        ShowTypes(item);
    });
    connect(typeTree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
        // As with the path tree, clicking the type already listed does nothing, and clicking it
        // after a folder was listed lists it again.
        if (item == listedTypes) return;
        ClearPathSelection();
        ShowTypes(item);
    });
    connect(fileList, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { Activated(list, index); });
    connect(thumbs, &QListView::doubleClicked, this,
            [this](const QModelIndex& index) { Activated(list, index); });
    // Backspace in the list or the thumbnails goes up to the folder above, Enter previews (see
    // eventFilter); Ctrl+F finds by name.
    fileList->installEventFilter(this);
    thumbs->installEventFilter(this);
    // The two trees are filtered only for the focus frame; keys are handled only for the lists and
    // grids.
    pathTree->installEventFilter(this);
    typeTree->installEventFilter(this);
    auto* findKey = new QShortcut(QKeySequence::Find, this);
    // The shortcut works while the focus is anywhere inside the page.
    findKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(findKey, &QShortcut::activated, this, &CDRFileBrowserPage::OpenFind);
    connect(folders, &FolderTreeModel::Ticked, this, &CDRFileBrowserPage::TicksChanged);
    connect(list, &FileListModel::Ticked, this, &CDRFileBrowserPage::TicksChanged);
    connect(list, &QAbstractItemModel::layoutChanged, this,
            &CDRFileBrowserPage::UpdateSelectAllText);
    connect(recover, &QPushButton::clicked, this, &CDRFileBrowserPage::SaveClicked);
    connect(search, &QPushButton::clicked, this, [this] {
        // The search starts at the top of the tree ("(Anywhere)"); the open folder is offered.
        const QModelIndex open = pathTree->currentIndex();
        CSearchFileDlg dialog(root, root, this, open.isValid() ? folders->NodeOf(open) : nullptr);
        // Emitted before exec, so a connected slot can reach the dialog while it runs.
        emit SearchShown(&dialog);
        if (dialog.exec() == QDialog::Accepted) ShowResults(dialog.Results(), dialog.Title());
    });
    connect(find, &QPushButton::clicked, this, &CDRFileBrowserPage::OpenFind);
    // Made after the models and views it wraps exist.
    findView = std::make_unique<BrowserFindView>(pathTree, folders, fileList, list);
    connect(fileList, &QTableView::customContextMenuRequested, this,
            [this](const QPoint& at) { ContextMenu(fileList, list, at); });
    connect(selectAll, &QPushButton::clicked, this, &CDRFileBrowserPage::ToggleAll);
    connect(back, &QPushButton::clicked, this, [this] {
        if (ConfirmLeave()) emit BackRequested();
    });
    connect(home, &QPushButton::clicked, this, [this] {
        if (ConfirmLeave()) emit HomeRequested();
    });

    // Sets every text and label, then recomputes the statistics. Making the first folder current
    // fires currentChanged, which lists it.
    Retranslate();
    root->RecomputeStatistics();
    const QModelIndex first = folders->index(0, 0);
    if (first.isValid()) {
        pathTree->expand(first);
        pathTree->setCurrentIndex(first);
    }
    // Called again because the statistics are only computed after Retranslate's own call.
    UpdateStatus();
}

CDRFileBrowserPage::~CDRFileBrowserPage() {
    // The thumbnail workers and the condition judge read the tree's nodes: they end before it
    // is freed.
    if (judge != nullptr) judge->Stop();
    // The search tab's grid exists only after a first search, hence the null check.
    thumbs->StopWorker();
    if (foundThumbs != nullptr) foundThumbs->StopWorker();
    // The views go before the tree they show.
    fileList->setModel(nullptr);
    pathTree->setModel(nullptr);
}

void CDRFileBrowserPage::Retranslate() {
    for (const auto& [widget, id] : texts) {
        // An entry of texts is either a label or a button; the cast that fails is skipped.
        if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(Text(id));
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->setText(Text(id));
    }
    if (context.mode == kModeDeleted) {
        // After a Deleted Recovery the hint offers the deep scan, as the button does.
        QString offer = Text(kStrDeepScanLink).toHtmlEscaped();
        // The whole text is escaped first and only the escaped markers are turned into anchor
        // tags, so any other markup in a translation shows as plain text. For example, "Try
        // <Hyperlink>deep scan</Hyperlink>" gives "Try <a href=\"deep\">deep scan</a>".
        offer.replace(QStringLiteral("&lt;Hyperlink&gt;"), QStringLiteral("<a href=\"deep\">"));
        offer.replace(QStringLiteral("&lt;/Hyperlink&gt;"), QStringLiteral("</a>"));
        hint->setText(Text(kStrPreviewHint).toHtmlEscaped() + offer);
    } else {
        hint->setText(Text(kStrPreviewHint));
    }
    if (foundHint != nullptr) foundHint->setText(Text(kStrPreviewHint));
    tabs->setTabText(0, Text(kStrFiles));
    auto button = [this](const char* name) {
        return findChild<QPushButton*>(QString::fromLatin1(name));
    };
    // findChild looks the buttons up by the object names set in the constructor, so those names
    // must stay as they are.
    button("recoverButton")->setToolTip(Text(kStrRecoverHint));
    button("searchButton")->setToolTip(Text(kStrSearchHint));
    button("deepScanButton")->setToolTip(Text(kStrDeepScanHint));
    thumbToggle->setToolTip(Text(kStrThumbnailHint));
    for (int g = 0; g < typeTree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = typeTree->topLevelItem(g);
        // Group items get their name from the string id kept in kGroupNameRole. Their count column
        // and the type items below them are left unchanged here.
        group->setData(0, kPlainTextRole, Text(group->data(0, kGroupNameRole).toInt()));
        group->setText(0, group->data(0, kPlainTextRole).toString());
    }
    list->Retranslate();
    if (found != nullptr) found->Retranslate();
    UpdateSelectAllText(); // labels every button
    UpdateStatus();
}

void CDRFileBrowserPage::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) Retranslate();
    if (event->type() == QEvent::PaletteChange) {
        // The type tree's box keeps a readable outline on a dark palette, as the lists' do.
        QPalette readable = palette();
        // The palette is adjusted so the check box's tick stays readable on a dark palette.
        MakeTicksReadable(readable);
        allTypes->setPalette(readable);
    }
    QWidget::changeEvent(event);
}

void CDRFileBrowserPage::CountTypes() {
    VisitPreOrder(root, [this](CFileNode* n, int) {
        // Only files are counted, not the root, folders or file-system nodes, keyed by the
        // upper-case extension of their name. This runs once, so later changes to the tree are not
        // counted.
        if (n != root && !n->IsFolder() && !n->IsFileSystemNode() &&
            n->GetProperties() != nullptr) {
            std::u16string ext = UpperExtension(n->GetProperties()->NameView());
            if (!ext.empty()) ++filesByExtension[ext];
        }
        return true;
    });
}

int CDRFileBrowserPage::TypeCount(QTreeWidgetItem* item) const {
    if (item == nullptr) return 0;
    int count = 0;
    // Each extension is added once, because ExtensionsOf returns a set. For example, a JPG item
    // counts both .jpg and .jpeg files.
    for (const QString& ext : ExtensionsOf(item)) {
        const auto it = filesByExtension.find(ext.toStdU16String());
        if (it != filesByExtension.end()) count += it->second;
    }
    return count;
}

void CDRFileBrowserPage::BuildTypeTree() {
    const RawTypeTable& table = RawTypeTable::Get();
    // Graphics and Multimedia first; the other groups except in Digital Media Recovery. Each
    // group with the icon of a sample file of its kind.
    static constexpr std::size_t kOrder[] = {1, 0, 2, 3, 4, 5};
    static const char* const kSamples[] = {"file.wav", "file.bmp", "file.doc",
                                           "file.cab", "file.pst", "file.mdb"};
    auto addType = [](QTreeWidgetItem* group, const RawTypeEntry& e) {
        const QString extension = QString::fromStdU16String(e.extension);
        auto* item = new QTreeWidgetItem(group);
        item->setData(0, kPlainTextRole, QString::fromStdU16String(e.description));
        item->setData(0, kCodeRole, e.code);
        item->setData(0, kCodeRole + 1, extension);
        item->setIcon(0, FileTypeIcon(QStringLiteral("File.") + extension));
    };
    for (std::size_t g : kOrder) {
        if (context.mode == kModeDigitalMedia && g >= 2) continue;
        auto* group = new QTreeWidgetItem(typeTree);
        group->setData(0, kGroupNameRole, table.GroupNameId(g));
        group->setData(0, kPlainTextRole, Text(table.GroupNameId(g)));
        group->setIcon(0, FileTypeIcon(QString::fromLatin1(kSamples[g])));
        for (const RawTypeEntry& e : table.Group(g))
            addType(group, e);
    }
    for (const RawTypeEntry& e : table.ViewOnly()) {
        const bool multimedia = e.code == kRawWMV;
        if (!multimedia && context.mode == kModeDigitalMedia) continue;
        // The top-level items are looked up by position, not by group number: position 1 holds
        // group 0, whose sample is the .wav file, and position 2 holds group 2. The null check
        // covers position 2, which does not exist in Digital Media Recovery.
        QTreeWidgetItem* group = typeTree->topLevelItem(multimedia ? 1 : 2);
        if (group != nullptr) addType(group, e);
    }
    // Each item with the number of files found of its types.
    for (int g = 0; g < typeTree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = typeTree->topLevelItem(g);
        for (int c = 0; c < group->childCount(); ++c) {
            QTreeWidgetItem* item = group->child(c);
            item->setText(0, item->data(0, kPlainTextRole).toString());
            item->setToolTip(0, item->text(0));
            item->setText(1, QString::number(TypeCount(item)));
            item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        }
        group->setText(0, group->data(0, kPlainTextRole).toString());
        group->setText(1, QString::number(TypeCount(group)));
        group->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    }
}

void CDRFileBrowserPage::ShowAllTypes(bool all) {
    // Only the types found, unless every type is asked for; the groups of found types open.
    if (allTypes->isChecked() != all) allTypes->setChecked(all);
    for (int g = 0; g < typeTree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = typeTree->topLevelItem(g);
        for (int c = 0; c < group->childCount(); ++c)
            group->child(c)->setHidden(!all && TypeCount(group->child(c)) == 0);
        const int count = TypeCount(group);
        group->setHidden(!all && count == 0);
        // A group stays expanded when it holds found files, even while every type is shown.
        group->setExpanded(count != 0);
    }
}

void CDRFileBrowserPage::ClearPathSelection() {
    // Blocking the selection model's signals keeps this clear from firing currentChanged, which
    // would list a folder again. The viewport is repainted by hand because the usual signals are
    // blocked.
    const QSignalBlocker quiet(pathTree->selectionModel());
    pathTree->selectionModel()->clear();
    pathTree->viewport()->update();
}

void CDRFileBrowserPage::ClearTypeSelection() {
    // Blocking the tree's signals keeps currentItemChanged(nullptr) from running ShowTypes'
    // handler.
    const QSignalBlocker quiet(typeTree);
    typeTree->clearSelection();
    typeTree->setCurrentItem(nullptr);
}

void CDRFileBrowserPage::ShowFolder(CFileNode* folder) {
    std::vector<CFileNode*> rows;
    // Only the direct children are listed, in sibling-chain order. folder must not be null.
    for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
        rows.push_back(c);
    listedFolder = folder;
    listedTypes = nullptr;
    list->SetRows(std::move(rows));
    // The path column is hidden because every row shares the folder shown in the tree.
    fileList->setColumnHidden(FileListModel::kPath, true);
    tabs->setCurrentIndex(0);
    UpdateSelectAllText();
}

void CDRFileBrowserPage::ShowTypes(QTreeWidgetItem* item) {
    const std::set<QString> extensions = ExtensionsOf(item);
    std::vector<CFileNode*> rows;
    // Walks the whole tree and keeps the files whose extension after the last dot, upper-cased, is
    // one of the item's extensions.
    VisitPreOrder(root, [&](CFileNode* n, int) {
        if (n != root && !n->IsFolder() && !n->IsFileSystemNode()) {
            const QString name = NodeName(n);
            const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
            if (dot >= 0 && extensions.count(name.mid(dot + 1).toUpper()) != 0) rows.push_back(n);
        }
        return true;
    });
    listedFolder = nullptr;
    listedTypes = item;
    list->SetRows(std::move(rows));
    // Rows of a type come from many folders, so the path column is shown.
    fileList->setColumnHidden(FileListModel::kPath, false);
    tabs->setCurrentIndex(0);
    UpdateSelectAllText();
}

QString CDRFileBrowserPage::StatusText() const {
    return status->text();
}

void CDRFileBrowserPage::UpdateStatus() {
    NodeStatistics s;
    root->GetStatistics(s);
    const QByteArray total =
        FormatByteSize(static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.bytes))).toUtf8();
    const QByteArray ticked =
        FormatByteSize(static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.tickedBytes)))
            .toUtf8();
    // The translated formats are printf formats filled with a size string and then a file count,
    // so a translation must keep that order and those kinds of placeholders.
    status->setText(
        QString::asprintf(Text(kStrTotalInFiles).toUtf8().constData(), total.constData(), s.files) +
        QString::asprintf(Text(kStrSelectedSizeInFiles).toUtf8().constData(), ticked.constData(),
                          s.tickedFiles));
}

void CDRFileBrowserPage::TicksChanged() {
    // Every model is refreshed, because a tick in one view can change rows shown in the others.
    folders->TicksChanged();
    list->TicksChanged();
    if (found != nullptr) found->TicksChanged();
    UpdateStatus();
    UpdateSelectAllText();
}

FileListModel* CDRFileBrowserPage::CurrentModel() const {
    // Tab 1 counts as the results tab only after a search has made the results model.
    return tabs->currentIndex() == 1 && found != nullptr ? found : list;
}

void CDRFileBrowserPage::ToggleAll() {
    // The current tab's rows: the main list, or the search results on their tab.
    FileListModel* model = CurrentModel();
    const auto& rows = model->Rows();
    if (rows.empty()) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The first row decides for all of them: if it is ticked (state 2), every row is unticked (0);
    // otherwise every row is ticked. Rows with mixed ticks follow the first row.
    const int value = rows.front()->GetProperties() != nullptr &&
                              rows.front()->GetProperties()->GetCheckState() == 2
                          ? 0
                          : 2;
    for (CFileNode* n : rows)
        root->SetCheck(n, false, value);
    // Parent states and the totals are recomputed once after all rows have been set, not once per
    // row.
    RecomputeCheckStates(root);
    root->RecomputeStatistics();
    QApplication::restoreOverrideCursor();
    TicksChanged();
}

void CDRFileBrowserPage::UpdateSelectAllText() {
    // The toggle says what it will do: untick when the first listed row is ticked.
    const auto& rows = CurrentModel()->Rows();
    // A first row with no properties counts as unticked, so the button then offers "Select All".
    const bool ticked = !rows.empty() && rows.front()->GetProperties() != nullptr &&
                        rows.front()->GetProperties()->GetCheckState() == 2;
    auto button = [this](const char* name) {
        return findChild<QPushButton*>(QString::fromLatin1(name));
    };
    LabelButtons({{button("recoverButton"), kStrRecover},
                  {button("searchButton"), kStrSearch},
                  {button("findButton"), kStrFindNext},
                  {selectAll, ticked ? kStrDeselectAll : kStrSelectAll},
                  {button("deepScanButton"), kStrDeepScan},
                  {button("saveScanButton"), kStrSaveScan},
                  {button("backButton"), kStrBack},
                  {button("homeButton"), kStrHome},
                  {thumbToggle, kStrThumbnails}});
}

bool CDRFileBrowserPage::ConfirmLeave() {
    // The question is asked only while the main list shows rows.
    if (list->Rows().empty()) return true;
    return Ask(this, Text(kStrLeaveInterface));
}

bool CDRFileBrowserPage::SaveScan(const QString& path) {
    if (!context.device) return false;
    volume::Session session;
    // Every mode other than full, partition and digital media is saved as "deleted".
    session.mode = context.mode == kModeFull ? "full" : context.mode == kModePartition ? "partition"
                   : context.mode == kModeDigitalMedia ? "media" : "deleted";
    session.source = volume::FingerprintSource(*context.device);
    session.tree = std::move(tree);
    const volume::SessionResult result = volume::SaveSession(path.toStdString(), session);
    // The tree goes back to the page whatever the result, so the page keeps owning it after both a
    // failed and a successful save.
    tree = std::move(session.tree);
    if (!result.Ok()) {
        Tell(this, Text(kStrScanNotSaved).arg(QString::fromStdString(result.reason)));
        return false;
    }
    Tell(this, Text(kStrScanSaved).arg(path));
    return true;
}

void CDRFileBrowserPage::SaveScanClicked() {
    // The environment variable, when set, picks the folder the dialog starts in; otherwise it
    // starts in the current folder.
    const QString start = qEnvironmentVariableIsSet("HALYARD_IMAGE_DIR") ? qEnvironmentVariable("HALYARD_IMAGE_DIR")
                                                                        : QDir::currentPath();
    QString path = QFileDialog::getSaveFileName(this, Text(kStrSaveScan), start,
                                                Text(kStrScanFilesFilter).arg(QStringLiteral("*.hys")));
    if (path.isEmpty()) return;
    // A missing extension is added, so "scan" becomes "scan.hys".
    if (!path.endsWith(QStringLiteral(".hys"))) path += QStringLiteral(".hys");
    SaveScan(path);
}

void CDRFileBrowserPage::SaveClicked() {
    NodeStatistics s;
    root->GetStatistics(s);
    // With no ticked files, only a notice is shown and no destination is asked for.
    if (s.tickedFiles == 0) {
        Tell(this, Text(kStrCheckFilesToSave));
        return;
    }
    recover::CLinuxDestinationFacts facts;
    CSelPathSaveFilesDlg choose(recover::CountTicked(root), context.sourcePath, facts, this);
    // Emitted before exec, so a connected slot can reach the dialog while it runs.
    emit SavePathShown(&choose);
    if (choose.exec() == QDialog::Accepted) SaveTickedTo(choose.Path(), choose.ForcedOntoSource());
}

bool CDRFileBrowserPage::SaveTickedTo(const QString& folder, bool ontoSource) {
    NodeStatistics s;
    root->GetStatistics(s);
    // Checked again because this can also be called without SaveClicked.
    if (s.tickedFiles == 0) {
        Tell(this, Text(kStrCheckFilesToSave));
        return false;
    }
    CRecoveringDlg dialog(this);
    dialog.show();
    volume::RecoverRequest request;
    request.device = context.device.get();
    request.sourcePath = context.sourcePath;
    request.root = root;
    request.alreadyTicked = true;
    request.force = ontoSource;
    request.destination = QDir(folder).absolutePath().toStdString();
    request.progress = &dialog;
    // The pump refreshes the dialog while RecoverTree runs on this thread with the page disabled.
    request.pump = DialogPump([&dialog] { dialog.RefreshIfDue(); });
    // Every save keeps what the summary's "Save report..." writes.
    request.record = true;
    recover::ReportHeader header;
    header.version = HALYARD_VERSION;
    header.commandLine = QCoreApplication::arguments().join(QLatin1Char(' ')).toStdString();
    header.startTime = QDateTime::currentSecsSinceEpoch();
    header.imageFilename = context.sourcePath;
    // The size in bytes is the device's sector count times kSectorSize.
    header.imageSize = context.device->GetSectorCount() * kSectorSize;
    // Disabling the page stops the ticks and the tree from being changed while files are saved.
    setEnabled(false);
    volume::RecoverReport report = volume::RecoverTree(request);
    setEnabled(true);
    dialog.hide();
    QStringList lines;
    for (const std::string& line : report.summary)
        lines << QString::fromStdString(line);
    // Files saved with sectors the source could not give, and those sectors: a state of its
    // own, never "Saving is completed." alone.
    constexpr std::size_t kShownDamaged = 10;
    // At most ten damaged files are listed by name, with their reasons.
    for (std::size_t i = 0; i < report.tally.damaged.size() && i < kShownDamaged; ++i) {
        lines << QStringLiteral("  %1: %2")
                     .arg(QString::fromStdString(report.tally.damaged[i].name),
                          QString::fromStdString(report.tally.damaged[i].reason));
    }
    if (const storage::UnreadableSummary seen = storage::UnreadableSectorsSeen(); !seen.Empty()) {
        lines << QString::fromStdString(seen.Describe());
    }
    // A refused save shows only its reason, with no summary, and counts as a failure.
    if (report.outcome == volume::RecoverOutcome::kRefused) {
        Tell(this, QString::fromStdString(report.verdict.text));
        return false;
    }
    // The summary, with a link that opens the folder the files went to and the report.
    const volume::RecoverOutcome outcome = report.outcome;
    CSaveCompleteDlg summary(lines, QString::fromStdString(report.folder), std::move(report),
                             std::move(header), {context.sourcePath}, this);
    emit SummaryShown(&summary);
    summary.exec();
    using volume::RecoverOutcome;
    // Partial outcomes, where some files failed or came out damaged, still count as a save that
    // took place.
    return outcome == RecoverOutcome::kDone || outcome == RecoverOutcome::kSomeFailed ||
           outcome == RecoverOutcome::kSomeDamaged;
}

} // namespace app

namespace app {

void CDRFileBrowserPage::OpenFind() {
    // The find dialog walks the main list, so its tab is shown first.
    tabs->setCurrentIndex(0);
    CFindFileDlg dialog(*findView, this);
    dialog.exec();
}

bool CDRFileBrowserPage::Search(const QString& nameText) {
    CSearchFileDlg dialog(root, root, this);
    dialog.SetNameText(nameText);
    // The dialog is accepted without being shown, and its results are used only when its result is
    // Accepted.
    dialog.accept();
    if (dialog.result() != QDialog::Accepted) return false;
    ShowResults(dialog.Results(), dialog.Title());
    return true;
}

void CDRFileBrowserPage::ShowResults(const std::vector<CFileNode*>& results, const QString& title) {
    // The results tab and its list, grid and hint are made on the first search; later searches
    // only rename tab 1 and replace its rows.
    if (found == nullptr) {
        found = new FileListModel(root, this);
        found->SetJudge(judge);
        foundList = new QTableView;
        foundList->setObjectName(QStringLiteral("searchResults"));
        SetUpFileList(foundList, found);
        // The results list shows or hides the content-name column the same way the main list does
        // now.
        foundList->setColumnHidden(FileListModel::kContentName, fileList->isColumnHidden(FileListModel::kContentName));
        connect(foundList, &QTableView::customContextMenuRequested, this,
                [this](const QPoint& at) { ContextMenu(foundList, found, at); });
        connect(found, &FileListModel::Ticked, this, &CDRFileBrowserPage::TicksChanged);
        connect(foundList, &QTableView::doubleClicked, this,
                [this](const QModelIndex& index) { Activated(found, index); });
        foundThumbs = MakeThumbnails(found);
        connect(foundThumbs, &QListView::doubleClicked, this,
                [this](const QModelIndex& index) { Activated(found, index); });
        foundList->setColumnHidden(FileListModel::kPath, false);
        foundList->installEventFilter(this);
        foundThumbs->installEventFilter(this);
        connect(found, &QAbstractItemModel::layoutChanged, this,
                &CDRFileBrowserPage::UpdateSelectAllText);
        auto* tab = new QWidget;
        auto* layout = new QVBoxLayout(tab);
        foundHint = new QLabel(Text(kStrPreviewHint));
        layout->addWidget(foundHint);
        layout->addWidget(foundList, 1);
        layout->addWidget(foundThumbs, 1);
        tabs->addTab(tab, title);
    } else {
        tabs->setTabText(1, title);
    }
    found->SetRows(results);
    tabs->setCurrentIndex(1);
    // Refreshes the totals and the toggle's label for the newly shown rows.
    TicksChanged();
}

void CDRFileBrowserPage::ContextMenu(QTableView* view, FileListModel* model, const QPoint& at) {
    CFileNode* node = model->NodeAt(view->indexAt(at).row());
    // There is no menu for folders or for empty space below the rows.
    if (node == nullptr || node->IsFolder()) return;
    QMenu menu(this);
    QAction* save = menu.addAction(Text(kStrRecoverFile));
    QAction* preview = menu.addAction(Text(kStrPreviewFile));
    QAction* locate = model == found ? menu.addAction(Text(kStrLocateInMainList)) : nullptr;
    QAction* chosen = menu.exec(view->viewport()->mapToGlobal(at));
    if (chosen == save) SaveOneClicked(node);
    if (chosen == preview) PreviewFile(node);
    // Checking for null keeps a cancelled menu on the main list, where chosen and locate are both
    // null, from locating a row.
    if (chosen != nullptr && chosen == locate) LocateInMainList(node);
}

bool CDRFileBrowserPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        // The tree or list that holds the keyboard shows it.
        if (auto* view = qobject_cast<QAbstractItemView*>(watched))
            view->setStyleSheet(event->type() == QEvent::FocusIn ? FocusFrame() : QString());
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    const auto* press = static_cast<QKeyEvent*>(event);
    const int key = press->key();
    if (press->matches(QKeySequence::Find)) {
        // Where the window's shortcut did not take it (no active window).
        OpenFind();
        return true;
    }
    const bool mainTab = watched == fileList || watched == thumbs;
    // The null check keeps a null watched from matching foundList or foundThumbs while they are
    // still null, before any search.
    const bool searchTab = watched != nullptr && (watched == foundList || watched == foundThumbs);
    // Going up applies only to the main tab; the search results have no folder above them.
    if (mainTab && key == Qt::Key_Backspace) {
        GoUp();
        return true;
    }
    if ((mainTab || searchTab) && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
        // Enter on a row does what a double click does: a file is previewed.
        const auto* view = static_cast<QAbstractItemView*>(watched);
        // The model passed is the one that matches the view the key came from.
        if (view->currentIndex().isValid()) Activated(mainTab ? list : found, view->currentIndex());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CDRFileBrowserPage::GoUp() {
    // Only the main tab goes up; at the top of the tree the current item has no parent and nothing
    // happens.
    if (tabs->currentIndex() != 0) return;
    const QModelIndex parent = pathTree->currentIndex().parent();
    if (parent.isValid()) pathTree->setCurrentIndex(parent);
}

void CDRFileBrowserPage::LocateInMainList(CFileNode* node) {
    if (node == nullptr || node->GetParent() == nullptr) return;
    CFileNode* parentFolder = node->GetParent();
    const QModelIndex folder = folders->IndexOf(parentFolder);
    // A folder the path tree does not hold skips this step, but its rows are still listed below.
    if (folder.isValid()) {
        for (QModelIndex up = folder.parent(); up.isValid(); up = up.parent())
            pathTree->expand(up);
        pathTree->setCurrentIndex(folder);
        pathTree->scrollTo(folder);
    }
    // The folder is listed even when the path tree's current item was already its own (a type
    // listing may have replaced the list since).
    if (listedFolder != parentFolder || listedTypes != nullptr) {
        ClearTypeSelection();
        ShowFolder(parentFolder);
    }
    tabs->setCurrentIndex(0);
    const auto& rows = list->Rows();
    const auto it = std::find(rows.begin(), rows.end(), node);
    if (it != rows.end()) {
        const QModelIndex at =
            list->index(static_cast<int>(it - rows.begin()), FileListModel::kName);
        fileList->selectRow(at.row());
        fileList->setCurrentIndex(at);
        fileList->scrollTo(at);
        // The grid shares the main list's model, so the same index selects the file there too.
        thumbs->setCurrentIndex(at);
    }
}

void CDRFileBrowserPage::SaveOneClicked(CFileNode* node) {
    const QString name = NodeName(node);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // For example, "photo.jpg" gives ".jpg", and the filter is filled with "JPG" and ".jpg". A
    // name with no dot offers only all files.
    const QString ext = dot < 0 ? QString() : name.mid(dot);
    const QString filter =
        ext.isEmpty()
            ? Text(kStrAllFilesFilter)
            : (Text(kStrTypeFilesFilter) + QStringLiteral(";;") + Text(kStrAllFilesFilter))
                  .arg(ext.mid(1).toUpper(), ext);
    const QString path = QFileDialog::getSaveFileName(this, Text(kStrRecoverFile),
                                                      QDir::home().filePath(name), filter);
    if (path.isEmpty()) return;
    if (SaveOneFile(node, path)) Tell(this, Text(kStrRecoverCompleted));
}

bool CDRFileBrowserPage::SaveOneFile(CFileNode* node, const QString& path) {
    const IFileProperties* properties = node->GetProperties();
    // A node with no properties shows a size of 0.
    CRBClickRecoverFileDlg dialog(NodeName(node), properties != nullptr ? static_cast<std::uint64_t>(properties->GetSize()) : 0,
                                  this);
    volume::SaveFileRequest request;
    request.device = context.device.get();
    request.sourcePath = context.sourcePath;
    request.node = node;
    request.target = QFileInfo(path).absoluteFilePath().toStdString();
    request.progress = &dialog;
    request.pump = DialogPump([&dialog] { dialog.Refresh(); });
    emit SaveOneShown(&dialog);
    const auto run = [&] {
        dialog.show();
        setEnabled(false);
        volume::SaveFileReport done = volume::SaveFoundFile(request);
        setEnabled(true);
        dialog.hide();
        return done;
    };
    volume::SaveFileReport report = run();
    // A destination on the source device is first refused. If the user agrees, the same request
    // runs again with force set.
    if (report.outcome == volume::SaveFileOutcome::kOnSource) {
        if (!Ask(this, Text(kStrDestinationOnSource))) return false;
        request.force = true;
        report = run();
    }
    if (report.outcome == volume::SaveFileOutcome::kRefused) {
        Tell(this, Text(report.verdict.textId));
        return false;
    }
    if (report.outcome == volume::SaveFileOutcome::kFailed) {
        // Always said, with the reason when the writer gave one.
        QString text = Text(kStrFailedToRecover) + QLatin1Char('\n');
        if (!report.tally.failures.empty()) {
            text += QString::fromStdString(report.tally.failures.front().name + ": " +
                                           report.tally.failures.front().reason);
        } else {
            // Nothing was read: the file could not be made where it was asked for.
            text += Text(kStrCannotCreateIn)
                        .arg(QDir::toNativeSeparators(QFileInfo(path).absolutePath()));
        }
        Tell(this, text);
    }
    // Only a full save counts as success; a refusal, a failure, or declining to save onto the
    // source gives false.
    return report.outcome == volume::SaveFileOutcome::kSaved;
}

} // namespace app

namespace app {

DRThumbnailCtrl* CDRFileBrowserPage::MakeThumbnails(FileListModel* model) {
    auto* ctrl = new DRThumbnailCtrl(
        model, [device = context.device](CFileNode* node, std::vector<std::uint8_t>& bytes) {
            return ReadForPreview(device.get(), node, bytes);
        });
    ctrl->hide();
    return ctrl;
}

void CDRFileBrowserPage::Activated(FileListModel* model, const QModelIndex& index) {
    CFileNode* node = model->NodeAt(index.row());
    if (node == nullptr) return;
    // A file is previewed, whichever list it came from.
    if (!node->IsFolder()) {
        PreviewFile(node);
        return;
    }
    const QModelIndex folder = folders->IndexOf(node);
    // A folder in the main list that the path tree holds is opened by moving the tree's current
    // item, whose currentChanged then lists it. Folders from the results, or ones the tree lacks,
    // are listed directly.
    if (model == list && folder.isValid()) {
        pathTree->setCurrentIndex(folder);
    } else {
        ShowFolder(node);
    }
}

void CDRFileBrowserPage::PreviewFile(CFileNode* node) {
    std::unique_ptr<CPreviewDlg> preview = MakePreview(this, context.device.get(), node);
    // A file with no preview shows nothing.
    if (preview == nullptr) return;
    emit PreviewShown(preview.get());
    preview->exec();
}

void CDRFileBrowserPage::ToggleThumbnails() {
    // The results tab's table and grid are used only while that tab is current and its grid
    // exists.
    const bool search = tabs->currentIndex() == 1 && foundThumbs != nullptr;
    QTableView* table = search ? foundList : fileList;
    DRThumbnailCtrl* grid = search ? foundThumbs : thumbs;
    // The current visibility of the grid decides which way the toggle swaps.
    const bool toThumbs = grid->isHidden();
    table->setVisible(!toThumbs);
    grid->setVisible(toThumbs);
    ShowModeOfTab();
}

void CDRFileBrowserPage::ShowModeOfTab() {
    const bool search = tabs->currentIndex() == 1 && foundThumbs != nullptr;
    // Keeps the toggle's checked state in step with the grid of the tab now shown, since each tab
    // remembers its own view.
    thumbToggle->setChecked(!(search ? foundThumbs : thumbs)->isHidden());
}

} // namespace app
