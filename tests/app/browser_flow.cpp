// The found-file browser driven as a user would, with QTest on the real widgets over the
// fixture images: the volume at the top of the path tree with the files of its top folder,
// clicks between the path and the type trees, Select All on either tab, the State column of a
// deep scan's mixed results, sorting by every column, the type tree's counts, the keyboard,
// a dark palette and a change of language. Screenshots go to build/screenshots/.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <cstdio>
#include <set>

#include "app/app_text.h"
#include "app/condition_judge.h"
#include "app/file_browser_page.h"
#include "app/file_list_model.h"
#include "app/find_dialog.h"
#include "app/folder_tree_model.h"
#include "app/home_page.h"
#include "app/main_frame.h"
#include "app/settings_dialog.h"
#include "app/thumbnail_ctrl.h"
#include "app/translations.h"
#include "model/file_node.h"
#include "model/file_properties.h"
#include "support/string_table.h"
#include "support/utf16.h"

namespace {

QString Screenshots() {
    const QString dir =
        qEnvironmentVariable("HALYARD_SCREENSHOTS", QStringLiteral(HALYARD_SCREENSHOTS));
    QDir().mkpath(dir);
    return dir;
}

void Shoot(QWidget* widget, const QString& name) {
    // As the event loop would: widgets replaced meanwhile are deleted, layouts are done.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QVERIFY(widget->grab().save(Screenshots() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

// An xz-compressed image of the repository unpacked to target.
bool Unpack(const QString& xz, const QString& target) {
    QProcess unxz;
    unxz.setStandardOutputFile(target);
    unxz.start(QStringLiteral("xz"),
               {QStringLiteral("-dc"), QStringLiteral(HALYARD_SOURCE_DIR "/") + xz});
    return unxz.waitForFinished(60000) && unxz.exitCode() == 0;
}

// A button's text as the user reads it (its mnemonic marker removed).
QString Shown(const QAbstractButton* button) {
    return QString(button->text()).remove(QLatin1Char('&'));
}

// The names of the rows listed, in order.
QStringList Names(const app::FileListModel* model) {
    QStringList names;
    for (CFileNode* n : model->Rows())
        names << app::NodeName(n);
    return names;
}

// The texts of one column, row by row.
QStringList Column(const app::FileListModel* model, int column) {
    QStringList texts;
    for (int r = 0; r < model->rowCount(); ++r)
        texts << model->data(model->index(r, column), Qt::DisplayRole).toString();
    return texts;
}

// The row of the node named name, or -1.
int RowNamed(const app::FileListModel* model, const QString& name) {
    const QStringList names = Names(model);
    return static_cast<int>(names.indexOf(name));
}

// A click on a path tree item or a type tree item, where the user would click.
void ClickPath(app::CDRFileBrowserPage* page, const QModelIndex& index) {
    page->PathTree()->scrollTo(index);
    QTest::mouseClick(page->PathTree()->viewport(), Qt::LeftButton, {},
                      page->PathTree()->visualRect(index).center());
}
void ClickType(app::CDRFileBrowserPage* page, QTreeWidgetItem* item) {
    page->TypeTree()->scrollToItem(item);
    QTest::mouseClick(page->TypeTree()->viewport(), Qt::LeftButton, {},
                      page->TypeTree()->visualItemRect(item).center());
}

// A click on a column's title, as the user sorts.
void ClickTitle(QTableView* view, int column) {
    QHeaderView* header = view->horizontalHeader();
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
}

// The type tree's leaf whose text starts with text, or none.
QTreeWidgetItem* TypeItem(QTreeWidget* tree, const QString& text) {
    for (QTreeWidgetItem* item : tree->findItems(text, Qt::MatchStartsWith | Qt::MatchRecursive))
        if (item->childCount() == 0) return item;
    return nullptr;
}

// The child of parent in the path tree whose text is text.
QModelIndex Child(const app::FolderTreeModel* tree, const QModelIndex& parent,
                  const QString& text) {
    for (int r = 0; r < tree->rowCount(parent); ++r)
        if (tree->data(tree->index(r, 0, parent), Qt::DisplayRole).toString() == text)
            return tree->index(r, 0, parent);
    return {};
}

int Leaves(QTreeWidget* tree) {
    int leaves = 0;
    for (int g = 0; g < tree->topLevelItemCount(); ++g)
        leaves += tree->topLevelItem(g)->childCount();
    return leaves;
}

int VisibleLeaves(QTreeWidget* tree) {
    int shown = 0;
    for (int g = 0; g < tree->topLevelItemCount(); ++g)
        for (int c = 0; c < tree->topLevelItem(g)->childCount(); ++c)
            shown +=
                tree->topLevelItem(g)->isHidden() || tree->topLevelItem(g)->child(c)->isHidden()
                    ? 0
                    : 1;
    return shown;
}

// A file or folder of a made-up tree.
CFileNode* Add(CFileNode* parent, const std::u16string& name, std::int64_t size, bool folder,
               std::uint64_t time) {
    auto* p = new CMyFileProperties(name, folder ? kAttrDirectory : kAttrArchive);
    p->size = size;
    p->validMask = kValidFileSystem;
    p->modificationTime = time;
    auto* n = new CFileNode(p);
    parent->AppendChild(n);
    return n;
}

} // namespace

class BrowserFlow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void TheVolumeIsTheTopItemWithTheFilesOfItsTopFolder();
    void EveryColumnSortsWithFoldersFirst();
    void ClickingBetweenTheTreesAlwaysLists();
    void SelectAllSaysWhatItDoesAndTicksTheCurrentTab();
    void TheDeepScanShowsEachStateWithTypeCountsAndPaths();
    void TheKeyboardPreviewsFindsAndReachesEveryButton();
    void AFailedSingleSaveSaysWhy();
    void TheBrowserFollowsTheLanguage();
    void AHundredThousandFilesSortInPlace();
    void TheConditionColumnJudgesTheShownFolder();

private:
    // Opens the browser on the image by a Deleted Recovery scan (a deep scan when the scan
    // finds nothing): the page, or none.
    app::CDRFileBrowserPage* Open(app::CDRMainFrame& frame, const QString& image);

    QTemporaryDir work;
    QString basic;    // NTFS with deleted files in the top folder and a lost-files folder
    QString demo;     // NTFS with deleted pictures in folders
    QString reformat; // FAT32 formatted again over older files
    QStringList told;
};

void BrowserFlow::initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("Orrery"));
    QCoreApplication::setApplicationName(QStringLiteral("Halyard"));
    QVERIFY(work.isValid());
    basic = work.filePath(QStringLiteral("ntfs-basic.img"));
    demo = work.filePath(QStringLiteral("demo-ntfs.img"));
    reformat = work.filePath(QStringLiteral("fat32-reformat.img"));
    QVERIFY(Unpack(QStringLiteral("tests/fixtures/images/ntfs-basic.img.xz"), basic));
    QVERIFY(Unpack(QStringLiteral("demo/demo-ntfs.img.xz"), demo));
    QVERIFY(Unpack(QStringLiteral("tests/fixtures/images/fat32-reformat.img.xz"), reformat));
    app::StoreScanSettings({});
    app::SetDialogHooks([](QWidget*, const QString&) { return true; },
                        [this](QWidget*, const QString& text) { told << text; });
}

app::CDRFileBrowserPage* BrowserFlow::Open(app::CDRMainFrame& frame, const QString& image) {
    frame.show();
    if (!QTest::qWaitForWindowExposed(&frame)) return nullptr;
    app::CDRPageHome2* home = frame.HomePage();
    if (!home->AddImage(image)) return nullptr;
    home->findChild<QRadioButton*>(QStringLiteral("mode0"))->click();
    app::CDRFileBrowserPage* page = nullptr;
    const auto opened = connect(&frame, &app::CDRMainFrame::BrowserOpened, this,
                                [&page](app::CDRFileBrowserPage* p) { page = p; });
    // Nothing deleted found: the offer's first choice, the deep scan.
    app::SetChoiceHook([](QMessageBox&, const QStringList&) { return 0; });
    QTest::mouseClick(home->findChild<QPushButton*>(QStringLiteral("scanButton0")), Qt::LeftButton);
    app::SetChoiceHook({});
    const bool shown = QTest::qWaitFor([&page] { return page != nullptr; }, 60000);
    disconnect(opened);
    return shown ? page : nullptr;
}

// The volume is the path tree's one top item; the deleted files of its top folder are listed
// under it beside its folders, each "Deleted", the lost-files folder "Lost".
void BrowserFlow::TheVolumeIsTheTopItemWithTheFilesOfItsTopFolder() {
    app::CDRMainFrame frame(false);
    app::CDRFileBrowserPage* page = Open(frame, basic);
    QVERIFY(page != nullptr);
    auto* tree = static_cast<app::FolderTreeModel*>(page->PathTree()->model());
    QCOMPARE(tree->rowCount(), 1);
    const QModelIndex volume = tree->index(0, 0);
    QCOMPARE(tree->data(volume, Qt::DisplayRole).toString(), QStringLiteral("1 NTFS (FIX)"));
    QCOMPARE(page->PathTree()->currentIndex(), volume);
    QVERIFY(page->PathTree()->isExpanded(volume));
    const QStringList top = Names(page->ListModel());
    for (const char* name : {"sparse-deleted.bin", "stream-deleted.txt", "hidden-deleted.txt",
                             "system-deleted.dat", "LostFiles", "Documents", "Temp Folder", "Frag"})
        QVERIFY2(top.contains(QString::fromUtf8(name)), name);
    const QStringList states = Column(page->ListModel(), app::FileListModel::kState);
    QCOMPARE(states[top.indexOf(QStringLiteral("sparse-deleted.bin"))], QStringLiteral("Deleted"));
    QCOMPARE(states[top.indexOf(QStringLiteral("Temp Folder"))], QStringLiteral("Deleted"));
    QCOMPARE(states[top.indexOf(QStringLiteral("LostFiles"))], QStringLiteral("Lost"));
    // The State column is shown in the folder listing; the Path column only where the rows come
    // from many folders.
    QVERIFY(!page->FileList()->isColumnHidden(app::FileListModel::kState));
    QVERIFY(page->FileList()->isColumnHidden(app::FileListModel::kPath));

    // A folder below and back to the volume by clicks: the volume's own files again.
    const QModelIndex documents = Child(tree, volume, QStringLiteral("Documents"));
    QVERIFY(documents.isValid());
    ClickPath(page, documents);
    QCOMPARE(Names(page->ListModel()), (QStringList{"Reports", "notes-small.txt"}));
    ClickPath(page, volume);
    QCOMPARE(Names(page->ListModel()), top);
    // The files of a lost folder are lost, deleted or not.
    ClickPath(page, Child(tree, volume, QStringLiteral("LostFiles")));
    QCOMPARE(Column(page->ListModel(), app::FileListModel::kState), QStringList{"Lost"});
    frame.Controller().Home();
}

// A click on a column's title sorts by it, folders first in both orders; equal values keep the
// listing's order; a third click gives the listing's order back.
void BrowserFlow::EveryColumnSortsWithFoldersFirst() {
    app::CDRMainFrame frame(false);
    app::CDRFileBrowserPage* page = Open(frame, basic);
    QVERIFY(page != nullptr);
    QTableView* view = page->FileList();
    app::FileListModel* model = page->ListModel();
    const QStringList given = Names(model);
    const QStringList folders{"Documents", "Frag", "LostFiles", "Media", "Temp Folder"};
    const QStringList files{"hidden-deleted.txt", "sparse-deleted.bin", "stream-deleted.txt",
                            "system-deleted.dat"};

    ClickTitle(view, app::FileListModel::kName);
    QCOMPARE(model->SortColumn(), int{app::FileListModel::kName});
    QCOMPARE(Names(model), folders + files);
    Shoot(page, QStringLiteral("browser-sorted-by-name"));
    ClickTitle(view, app::FileListModel::kName);
    QStringList reversedFolders = folders, reversedFiles = files;
    std::reverse(reversedFolders.begin(), reversedFolders.end());
    std::reverse(reversedFiles.begin(), reversedFiles.end());
    QCOMPARE(Names(model), reversedFolders + reversedFiles);
    ClickTitle(view, app::FileListModel::kName);
    QCOMPARE(model->SortColumn(), -1);
    QCOMPARE(Names(model), given);

    // Size: the folders by the bytes below them, then the files by their own.
    ClickTitle(view, app::FileListModel::kSize);
    QCOMPARE(Names(model), (QStringList{"Documents", "LostFiles", "Temp Folder", "Frag", "Media",
                                        "hidden-deleted.txt", "stream-deleted.txt",
                                        "system-deleted.dat", "sparse-deleted.bin"}));
    // Files Count: Frag and Media hold one file each, the other folders three; equal counts and
    // the files (which have none) keep the listing's order.
    ClickTitle(view, app::FileListModel::kFilesCount);
    QStringList byCount;
    for (const QString& n : given)
        if (n == QStringLiteral("Frag") || n == QStringLiteral("Media")) byCount << n;
    for (const QString& n : given)
        if (folders.contains(n) && n != QStringLiteral("Frag") && n != QStringLiteral("Media"))
            byCount << n;
    for (const QString& n : given)
        if (files.contains(n)) byCount << n;
    QCOMPARE(Names(model), byCount);
    // Every other column: folders first, and the column's values in order within each part.
    for (const int column :
         {int{app::FileListModel::kType}, int{app::FileListModel::kModified},
          int{app::FileListModel::kState}, int{app::FileListModel::kCreated},
          int{app::FileListModel::kAccessed}, int{app::FileListModel::kFilesCount}}) {
        for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            view->sortByColumn(column, order);
            const auto& rows = model->Rows();
            QVERIFY(std::is_partitioned(rows.begin(), rows.end(),
                                        [](CFileNode* n) { return n->IsFolder(); }));
            for (std::size_t r = 1; r < rows.size(); ++r) {
                if (rows[r - 1]->IsFolder() != rows[r]->IsFolder()) continue;
                const auto value = [&](CFileNode* n) -> std::uint64_t {
                    const IFileProperties* p = n->GetProperties();
                    switch (column) {
                    case app::FileListModel::kModified:
                        return p->GetModificationTime();
                    case app::FileListModel::kCreated:
                        return p->GetCreationTime();
                    case app::FileListModel::kAccessed:
                        return p->GetAccessTime();
                    case app::FileListModel::kState:
                        return static_cast<std::uint64_t>(StateOfFind(n));
                    default:
                        return 0;
                    }
                };
                if (column == app::FileListModel::kType) {
                    const QString a =
                        model->data(model->index(static_cast<int>(r - 1), column), Qt::DisplayRole)
                            .toString();
                    const QString b =
                        model->data(model->index(static_cast<int>(r), column), Qt::DisplayRole)
                            .toString();
                    QVERIFY(order == Qt::AscendingOrder ? a.toCaseFolded() <= b.toCaseFolded()
                                                        : a.toCaseFolded() >= b.toCaseFolded());
                } else if (column != app::FileListModel::kFilesCount) {
                    QVERIFY(order == Qt::AscendingOrder ? value(rows[r - 1]) <= value(rows[r])
                                                        : value(rows[r - 1]) >= value(rows[r]));
                }
            }
        }
    }
    // The times of the files: oldest first.
    view->sortByColumn(app::FileListModel::kModified, Qt::AscendingOrder);
    QCOMPARE(Names(model).mid(5), (QStringList{"sparse-deleted.bin", "stream-deleted.txt",
                                               "hidden-deleted.txt", "system-deleted.dat"}));
    // The sort stays when another folder is listed, and the selection follows its row.
    view->sortByColumn(app::FileListModel::kName, Qt::DescendingOrder);
    const int stream = RowNamed(model, QStringLiteral("stream-deleted.txt"));
    view->selectRow(stream);
    view->sortByColumn(app::FileListModel::kSize, Qt::AscendingOrder);
    QCOMPARE(model->NodeAt(view->selectionModel()->selectedRows().value(0).row()),
             model->Rows()[static_cast<std::size_t>(
                 RowNamed(model, QStringLiteral("stream-deleted.txt")))]);
    auto* tree = static_cast<app::FolderTreeModel*>(page->PathTree()->model());
    ClickPath(page, Child(tree, tree->index(0, 0), QStringLiteral("Temp Folder")));
    QCOMPARE(Names(model), (QStringList{"Sub", "small.txt", "a.txt"}));
    ClickPath(page, tree->index(0, 0));
    view->sortByColumn(app::FileListModel::kState, Qt::DescendingOrder);
    QCOMPARE(Names(model).first(), QStringLiteral("LostFiles")); // lost before deleted, descending
    Shoot(page, QStringLiteral("browser-sorted-state-column"));
    frame.Controller().Home();
}

// After a type listing, a click on the folder that was selected before lists it; a click on
// the type lists the type again; "Locate in the main list" lists the file's folder with the
// file selected, whatever was listed before.
void BrowserFlow::ClickingBetweenTheTreesAlwaysLists() {
    app::CDRMainFrame frame(false);
    app::CDRFileBrowserPage* page = Open(frame, demo);
    QVERIFY(page != nullptr);
    auto* tree = static_cast<app::FolderTreeModel*>(page->PathTree()->model());
    const QModelIndex volume = tree->index(0, 0);
    const QModelIndex photos = Child(tree, volume, QStringLiteral("Photos"));
    QVERIFY(photos.isValid());
    page->PathTree()->expand(photos);
    const QModelIndex holiday = Child(tree, photos, QStringLiteral("2024 Holiday"));
    ClickPath(page, holiday);
    const QStringList holidayFiles = Names(page->ListModel());
    QCOMPARE(holidayFiles.size(), 3);

    QTreeWidgetItem* jpeg = TypeItem(page->TypeTree(), QStringLiteral("JPEG Graphics"));
    QVERIFY(jpeg != nullptr);
    QCOMPARE(jpeg->text(1), QStringLiteral("5"));
    ClickType(page, jpeg);
    QCOMPARE(Names(page->ListModel()).size(), 5);
    QVERIFY(!page->PathTree()->currentIndex().isValid());
    QVERIFY(page->PathTree()->selectionModel()->selectedIndexes().isEmpty());
    // The type listing shows where each file lies.
    QVERIFY(!page->FileList()->isColumnHidden(app::FileListModel::kPath));
    QCOMPARE(page->ListModel()
                 ->data(page->ListModel()->index(
                            RowNamed(page->ListModel(), QStringLiteral("scan-receipt.jpg")),
                            app::FileListModel::kPath),
                        Qt::DisplayRole)
                 .toString(),
             QStringLiteral("1 NTFS/Photos/Scans"));

    ClickPath(page, holiday);
    QCOMPARE(Names(page->ListModel()), holidayFiles);
    QVERIFY(page->TypeTree()->currentItem() == nullptr);
    QVERIFY(page->TypeTree()->selectedItems().isEmpty());
    QVERIFY(page->FileList()->isColumnHidden(app::FileListModel::kPath));
    ClickType(page, jpeg);
    QCOMPARE(Names(page->ListModel()).size(), 5);
    ClickType(page, jpeg->parent()); // the group: all its types
    QCOMPARE(Names(page->ListModel()).size(), 5);

    // Located from the search tab while the type listing is shown.
    ClickPath(page, holiday);
    ClickType(page, jpeg);
    QVERIFY(page->Search(QStringLiteral("*.jpg")));
    CFileNode* receipt = page->SearchModel()->Rows()[static_cast<std::size_t>(
        RowNamed(page->SearchModel(), QStringLiteral("scan-receipt.jpg")))];
    page->LocateInMainList(receipt);
    QCOMPARE(page->Tabs()->currentIndex(), 0);
    QStringList scans = Names(page->ListModel());
    scans.sort();
    QCOMPARE(scans, (QStringList{"scan-passport.jpg", "scan-receipt.jpg"}));
    QCOMPARE(tree->NodeOf(page->PathTree()->currentIndex()), receipt->GetParent());
    const QModelIndexList selected = page->FileList()->selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(page->ListModel()->NodeAt(selected.first().row()), receipt);
    QCOMPARE(page->ListModel()->NodeAt(page->Thumbnails()->currentIndex().row()), receipt);
    frame.Controller().Home();
}

// Select All ticks the current tab's rows and then offers to untick them; on the search tab
// the results are ticked, not the main list.
void BrowserFlow::SelectAllSaysWhatItDoesAndTicksTheCurrentTab() {
    app::CDRMainFrame frame(false);
    app::CDRFileBrowserPage* page = Open(frame, demo);
    QVERIFY(page != nullptr);
    auto* toggle = page->findChild<QPushButton*>(QStringLiteral("selectAllButton"));
    auto* tree = static_cast<app::FolderTreeModel*>(page->PathTree()->model());
    ClickPath(page, Child(tree, tree->index(0, 0), QStringLiteral("Documents")));
    const std::vector<CFileNode*> documents = page->ListModel()->Rows();
    QCOMPARE(Shown(toggle), QStringLiteral("Select All"));

    QVERIFY(page->Search(QStringLiteral("*.jpg")));
    QCOMPARE(Shown(toggle), QStringLiteral("Select All"));
    QTest::mouseClick(toggle, Qt::LeftButton);
    for (CFileNode* n : page->SearchModel()->Rows())
        QCOMPARE(n->GetProperties()->GetCheckState(), std::uint8_t{2});
    for (CFileNode* n : documents)
        QCOMPARE(n->GetProperties()->GetCheckState(), std::uint8_t{0});
    QCOMPARE(Shown(toggle), QStringLiteral("Deselect All"));
    QVERIFY2(page->StatusText().contains(QStringLiteral("in 5 files.")),
             qPrintable(page->StatusText()));
    // The first tab still lists Documents, nothing of it ticked: its toggle offers to tick.
    page->Tabs()->setCurrentIndex(0);
    QCOMPARE(Shown(toggle), QStringLiteral("Select All"));
    page->Tabs()->setCurrentIndex(1);
    QCOMPARE(Shown(toggle), QStringLiteral("Deselect All"));
    QTest::mouseClick(toggle, Qt::LeftButton);
    for (CFileNode* n : page->SearchModel()->Rows())
        QCOMPARE(n->GetProperties()->GetCheckState(), std::uint8_t{0});
    QCOMPARE(Shown(toggle), QStringLiteral("Select All"));

    // On the first tab: the folder's rows, and a tick by hand on the first row changes the text.
    page->Tabs()->setCurrentIndex(0);
    QTest::mouseClick(toggle, Qt::LeftButton);
    for (CFileNode* n : documents)
        QCOMPARE(n->GetProperties()->GetCheckState(), std::uint8_t{2});
    QCOMPARE(Shown(toggle), QStringLiteral("Deselect All"));
    QVERIFY(page->ListModel()->setData(page->ListModel()->index(0, 0), Qt::Unchecked,
                                       Qt::CheckStateRole));
    QCOMPARE(Shown(toggle), QStringLiteral("Select All"));

    // A tick box in a thumbnail cell ticks its row.
    page->findChild<QPushButton*>(QStringLiteral("thumbnailButton"))->click();
    QVERIFY(page->Thumbnails()->isVisible());
    const QModelIndex first = page->ListModel()->index(0, 0);
    const QRect cell = page->Thumbnails()->visualRect(first);
    QTest::mouseClick(page->Thumbnails()->viewport(), Qt::LeftButton, {},
                      cell.topLeft() + QPoint(10, 10));
    QCOMPARE(page->ListModel()->NodeAt(0)->GetProperties()->GetCheckState(), std::uint8_t{2});
    Shoot(page, QStringLiteral("browser-thumbnail-ticks"));
    page->findChild<QPushButton*>(QStringLiteral("thumbnailButton"))->click();
    frame.Controller().Home();
}

// The deep scan of a volume formatted again: live, deleted, lost and carved finds told apart
// by the State column in their colours; the type tree shows only the types found, with
// counts; the type listing shows each file's folder. Then the same in a dark palette.
void BrowserFlow::TheDeepScanShowsEachStateWithTypeCountsAndPaths() {
    app::CDRMainFrame frame(false);
    told.clear();
    app::CDRFileBrowserPage* page = Open(frame, reformat);
    QVERIFY(page != nullptr);
    auto* tree = static_cast<app::FolderTreeModel*>(page->PathTree()->model());
    QCOMPARE(tree->rowCount(), 1);
    QCOMPARE(tree->data(tree->index(0, 0), Qt::DisplayRole).toString().left(7),
             QStringLiteral("1 FAT32"));
    const QStringList top = Names(page->ListModel());
    const QStringList states = Column(page->ListModel(), app::FileListModel::kState);
    QCOMPARE(states[top.indexOf(QStringLiteral("new photo.jpg"))], QStringLiteral("Live"));
    QCOMPARE(states[top.indexOf(QStringLiteral("DIR0"))], QStringLiteral("Lost"));
    QCOMPARE(states[top.indexOf(QStringLiteral("Raw Files"))], QStringLiteral("Carved"));

    // Only Graphics has files: JPEG with the volume's picture, the four deleted ones and the
    // four found by content.
    QTreeWidget* types = page->TypeTree();
    QTreeWidgetItem* jpeg = TypeItem(types, QStringLiteral("JPEG Graphics"));
    QVERIFY(jpeg != nullptr);
    QCOMPARE(jpeg->text(1), QStringLiteral("9"));
    QCOMPARE(jpeg->parent()->text(0), app::Text(173));
    QCOMPARE(jpeg->parent()->text(1), QStringLiteral("9"));
    QCOMPARE(page->TypeCount(jpeg->parent()), 9);
    QCOMPARE(VisibleLeaves(types), 1);
    for (int g = 0; g < types->topLevelItemCount(); ++g)
        QCOMPARE(types->topLevelItem(g)->isHidden(), types->topLevelItem(g) != jpeg->parent());
    QVERIFY(!jpeg->icon(0).isNull());
    auto* all = page->findChild<QCheckBox*>(QStringLiteral("allTypesBox"));
    QTest::mouseClick(all, Qt::LeftButton, {}, QPoint(8, all->height() / 2));
    QCOMPARE(VisibleLeaves(types), Leaves(types));
    QVERIFY(Leaves(types) >= 60);
    QTreeWidgetItem* png = TypeItem(types, QStringLiteral("Portable Network"));
    QVERIFY(png != nullptr && !png->isHidden());
    QCOMPARE(png->text(1), QStringLiteral("0"));
    QTest::mouseClick(all, Qt::LeftButton, {}, QPoint(8, all->height() / 2));
    QCOMPARE(VisibleLeaves(types), 1);

    ClickType(page, jpeg);
    app::FileListModel* model = page->ListModel();
    QCOMPARE(model->rowCount(), 9);
    QTableView* view = page->FileList();
    view->sortByColumn(app::FileListModel::kState, Qt::AscendingOrder);
    QCOMPARE(Column(model, app::FileListModel::kState),
             (QStringList{"Live", "Deleted", "Deleted", "Deleted", "Deleted", "Carved", "Carved",
                          "Carved", "Carved"}));
    QCOMPARE(Names(model).first(), QStringLiteral("new photo.jpg"));
    // Each state in its own colour.
    std::set<QRgb> colours;
    for (const int row : {0, 1, 5})
        colours.insert(
            model->data(model->index(row, app::FileListModel::kState), Qt::ForegroundRole)
                .value<QBrush>()
                .color()
                .rgb());
    QCOMPARE(colours.size(), std::size_t{3});
    view->sortByColumn(app::FileListModel::kPath, Qt::AscendingOrder);
    const QStringList paths = Column(model, app::FileListModel::kPath);
    QCOMPARE(paths.first(), QStringLiteral("1 FAT32"));
    QCOMPARE(paths[1], QStringLiteral("1 FAT32/DIR0"));
    QCOMPARE(paths[4], QStringLiteral("1 FAT32/DIR0/Trip"));
    QVERIFY(paths.last().startsWith(QStringLiteral("1 FAT32/Raw Files/")));
    view->sortByColumn(app::FileListModel::kState, Qt::AscendingOrder);
    Shoot(&frame, QStringLiteral("browser-type-tree-counts"));

    // A dark palette: the state colours lightened, plain names in the palette's light text.
    const QPalette light = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(37, 37, 38));
    dark.setColor(QPalette::WindowText, QColor(220, 220, 220));
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
    dark.setColor(QPalette::Text, QColor(220, 220, 220));
    dark.setColor(QPalette::Button, QColor(51, 51, 55));
    dark.setColor(QPalette::ButtonText, QColor(220, 220, 220));
    dark.setColor(QPalette::Highlight, QColor(38, 79, 120));
    dark.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    dark.setColor(QPalette::ToolTipBase, QColor(45, 45, 48));
    dark.setColor(QPalette::ToolTipText, QColor(220, 220, 220));
    dark.setColor(QPalette::Light, QColor(90, 90, 95));
    dark.setColor(QPalette::Midlight, QColor(70, 70, 75));
    dark.setColor(QPalette::Mid, QColor(60, 60, 64));
    dark.setColor(QPalette::Dark, QColor(20, 20, 20));
    dark.setColor(QPalette::Shadow, QColor(0, 0, 0));
    dark.setColor(QPalette::Link, QColor(100, 170, 255));
    dark.setColor(QPalette::BrightText, QColor(255, 80, 80));
    QApplication::setPalette(dark);
    page->update();
    for (int r = 0; r < model->rowCount(); ++r) {
        const QVariant name =
            model->data(model->index(r, app::FileListModel::kName), Qt::ForegroundRole);
        QVERIFY(!name.isValid() || name.value<QBrush>().color().lightness() >= 150);
        const QColor state =
            model->data(model->index(r, app::FileListModel::kState), Qt::ForegroundRole)
                .value<QBrush>()
                .color();
        QVERIFY2(state.lightness() >= 150, qPrintable(state.name()));
    }
    ClickPath(page, tree->index(0, 0));
    for (int r = 0; r < model->rowCount(); ++r) {
        const QVariant name =
            model->data(model->index(r, app::FileListModel::kName), Qt::ForegroundRole);
        QVERIFY(!name.isValid() || name.value<QBrush>().color().lightness() >= 150);
    }
    Shoot(&frame, QStringLiteral("browser-dark-palette"));
    QApplication::setPalette(light);
    frame.Controller().Home();
}

// Enter on a row previews it, Ctrl+F opens the find dialog, and every button has a letter of
// its own to reach it with Alt.
void BrowserFlow::TheKeyboardPreviewsFindsAndReachesEveryButton() {
    app::CDRMainFrame frame(false);
    app::CDRFileBrowserPage* page = Open(frame, demo);
    QVERIFY(page != nullptr);
    frame.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&frame));
    QTreeWidgetItem* jpeg = TypeItem(page->TypeTree(), QStringLiteral("JPEG Graphics"));
    ClickType(page, jpeg);
    QTableView* view = page->FileList();
    view->setFocus();
    // The list that holds the keyboard shows it with a frame; the tree it left does not.
    QTRY_VERIFY(view->hasFocus());
    QVERIFY(!view->styleSheet().isEmpty());
    page->PathTree()->setFocus();
    QTRY_VERIFY(page->PathTree()->hasFocus());
    QVERIFY(view->styleSheet().isEmpty() && !page->PathTree()->styleSheet().isEmpty());
    view->setFocus();
    QTRY_VERIFY(view->hasFocus());
    view->setCurrentIndex(
        page->ListModel()->index(RowNamed(page->ListModel(), QStringLiteral("IMG_0415.jpg")), 0));
    QString previewed;
    const auto shown =
        connect(page, &app::CDRFileBrowserPage::PreviewShown, this, [&previewed](QDialog* d) {
            QTimer::singleShot(0, d, [&previewed, d] {
                previewed = d->windowTitle();
                d->accept();
            });
        });
    QTest::keyClick(view, Qt::Key_Return);
    disconnect(shown);
    QCOMPARE(previewed, QStringLiteral("File Preview - IMG_0415.jpg"));

    bool findShown = false;
    QTimer::singleShot(0, this, [&findShown] {
        auto* dialog = qobject_cast<app::CFindFileDlg*>(QApplication::activeModalWidget());
        findShown = dialog != nullptr;
        if (dialog != nullptr) dialog->reject();
    });
    QTest::keyClick(view, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(findShown);

    std::set<QChar> letters;
    int buttons = 0;
    for (QPushButton* b : page->findChildren<QPushButton*>()) {
        const qsizetype amp = b->text().indexOf(QLatin1Char('&'));
        QVERIFY2(amp >= 0 && amp + 1 < b->text().size(), qPrintable(b->text()));
        letters.insert(b->text()[amp + 1].toLower());
        ++buttons;
    }
    QCOMPARE(static_cast<int>(letters.size()), buttons);
    frame.Controller().Home();
}

// A single save that fails says so, with the writer's reason when it has one; a save that
// works says "Recover completed!".
void BrowserFlow::AFailedSingleSaveSaysWhy() {
    app::CDRMainFrame frame(false);
    app::CDRFileBrowserPage* page = Open(frame, basic);
    QVERIFY(page != nullptr);
    CFileNode* node = page->ListModel()->Rows()[static_cast<std::size_t>(
        RowNamed(page->ListModel(), QStringLiteral("stream-deleted.txt")))];
    // A file in the way of the folder the target needs: the file cannot be created.
    QTemporaryDir out;
    QFile blocker(out.filePath(QStringLiteral("not-a-folder")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    told.clear();
    QVERIFY(!page->SaveOneFile(node, out.filePath(QStringLiteral("not-a-folder/saved.txt"))));
    QCOMPARE(told,
             QStringList{QStringLiteral(
                             "Failed to recover this file.\nThe file could not be created in %1.")
                             .arg(out.filePath(QStringLiteral("not-a-folder")))});
    told.clear();
    QVERIFY(page->SaveOneFile(node, out.filePath(QStringLiteral("saved.txt"))));
    QVERIFY(told.isEmpty());
    frame.Controller().Home();
}

// A change of language reaches the page's buttons, headers, columns and trees.
void BrowserFlow::TheBrowserFollowsTheLanguage() {
    app::CDRMainFrame frame(false);
    app::CDRFileBrowserPage* page = Open(frame, demo);
    QVERIFY(page != nullptr);
    QVERIFY(app::SelectLanguage(7));
    const QString german = app::Text(352);
    QVERIFY(german != QStringLiteral("Select All"));
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(page, &change);
    auto* toggle = page->findChild<QPushButton*>(QStringLiteral("selectAllButton"));
    QCOMPARE(Shown(toggle), german);
    QCOMPARE(page->ListModel()
                 ->headerData(app::FileListModel::kName, Qt::Horizontal, Qt::DisplayRole)
                 .toString(),
             app::Text(236));
    QCOMPARE(page->Tabs()->tabText(0), app::Text(253));
    QCOMPARE(page->TypeTree()->topLevelItem(0)->text(0), app::Text(173));
    Shoot(page, QStringLiteral("browser-german"));
    QVERIFY(app::SelectLanguage(9));
    QCoreApplication::sendEvent(page, &change);
    QCOMPARE(Shown(toggle), QStringLiteral("Select All"));
    frame.Controller().Home();
}

// A folder of 100,000 files and 100 folders sorts by name and by size in place: folders
// first, the files in order. The times are printed, not asserted.
void BrowserFlow::AHundredThousandFilesSortInPlace() {
    auto* root = new CFileSystemNode(new CMyFileProperties(u"1 NTFS", kAttrDirectory));
    CFileNode* big = Add(root, u"big", 0, true, 0);
    constexpr int kFiles = 100000, kFolders = 100;
    constexpr std::uint64_t kTime = 133000000000000000;
    for (int i = 0; i < kFiles; ++i) {
        const std::u16string n = support::Utf8ToUtf16(std::to_string((i * 7919) % kFiles));
        Add(big, u"file " + n + u".txt", (i * 31) % 5000, false,
            kTime + static_cast<std::uint64_t>(i));
        if (i % (kFiles / kFolders) == 0) Add(big, u"folder " + n, 0, true, 0);
    }
    root->RecomputeStatistics();
    app::CDRFileBrowserPage page(TreePtr(root), app::ScanContext{});
    page.resize(970, 640);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    auto* tree = static_cast<app::FolderTreeModel*>(page.PathTree()->model());
    ClickPath(&page, Child(tree, tree->index(0, 0), QStringLiteral("big")));
    app::FileListModel* model = page.ListModel();
    QCOMPARE(model->rowCount(), kFiles + kFolders);
    for (const int column : {int{app::FileListModel::kName}, int{app::FileListModel::kSize}}) {
        QElapsedTimer clock;
        clock.start();
        ClickTitle(page.FileList(), column);
        QCoreApplication::processEvents();
        std::printf("sorted %d rows by column %d in %lld ms\n", kFiles + kFolders, column,
                    static_cast<long long>(clock.elapsed()));
        const auto& rows = model->Rows();
        QVERIFY(std::all_of(rows.begin(), rows.begin() + kFolders,
                            [](CFileNode* n) { return n->IsFolder(); }));
        for (std::size_t r = kFolders + 1; r < rows.size(); ++r) {
            if (column == app::FileListModel::kName) {
                QVERIFY(app::NodeName(rows[r - 1]).toCaseFolded() <=
                        app::NodeName(rows[r]).toCaseFolded());
            } else {
                QVERIFY(rows[r - 1]->GetProperties()->GetSize() <=
                        rows[r]->GetProperties()->GetSize());
            }
        }
    }
    std::fflush(stdout);
}

// The Condition column of a FAT volume made by mkfs.fat and mtools: each deleted file's
// condition comes in as the folder is shown, coloured by its condition, its detail in the
// cell's tooltip and the legend in the title's; no damaged or overwritten file shows intact.
void BrowserFlow::TheConditionColumnJudgesTheShownFolder() {
    const QString image = work.filePath(QStringLiteral("verdicts.img"));
    QProcess make;
    make.start(QStringLiteral("bash"),
               {QStringLiteral(HALYARD_SOURCE_DIR "/tests/testkit/make_verdict_image.sh"),
                QStringLiteral(HALYARD_SOURCE_DIR), image, work.filePath(QStringLiteral("verdicts"))});
    QVERIFY(make.waitForFinished(60000) && make.exitCode() == 0);
    app::CDRMainFrame frame(false);
    app::CDRFileBrowserPage* page = Open(frame, image);
    QVERIFY(page != nullptr);
    app::FileListModel* model = page->ListModel();
    QVERIFY(!page->FileList()->isColumnHidden(app::FileListModel::kCondition));
    const QString checking = app::Text(kStrConditionChecking);
    QVERIFY(QTest::qWaitFor(
        [&] { return !Column(model, app::FileListModel::kCondition).contains(checking); }, 30000));
    // The deleted names lose their first letter on FAT: each row by the end of its name.
    auto row = [&](const QString& end) {
        const QStringList names = Names(model);
        for (int r = 0; r < names.size(); ++r)
            if (names[r].endsWith(end)) return r;
        return -1;
    };
    const struct {
        const char* name;
        volume::FindCondition condition;
        const char* detail;
    } expected[] = {
        {"ver.jpg", volume::FindCondition::kOverwritten, "clusters"},
        {"ntact.jpg", volume::FindCondition::kIntact, ""},
        {"ntact.png", volume::FindCondition::kIntact, ""},
        {"ntact.pdf", volume::FindCondition::kIntact, ""},
        {"ut.jpg", volume::FindCondition::kDamaged, "JPEG data ends at"},
        {"eroed.xlsx", volume::FindCondition::kDamaged, "ZIP member"},
        {"dd.xyz", volume::FindCondition::kUnchecked, "no check for its type"},
    };
    const QPalette palette = QApplication::palette();
    for (const auto& e : expected) {
        const int r = row(QString::fromUtf8(e.name));
        QVERIFY2(r >= 0, e.name);
        const QModelIndex cell = model->index(r, app::FileListModel::kCondition);
        QCOMPARE(cell.data(Qt::DisplayRole).toString(), app::ConditionName(e.condition));
        QVERIFY2(cell.data(Qt::ToolTipRole).toString().contains(QString::fromUtf8(e.detail)), e.name);
        QCOMPARE(cell.data(Qt::ForegroundRole).value<QBrush>().color(), app::ConditionColour(e.condition, palette));
    }
    QVERIFY(model->headerData(app::FileListModel::kCondition, Qt::Horizontal, Qt::ToolTipRole)
                .toString()
                .contains(app::Text(kStrConditionIntact)));
    // Sorting by condition: unchecked, intact, damaged, overwritten (folders first, blank).
    ClickTitle(page->FileList(), app::FileListModel::kCondition);
    QStringList sorted;
    for (const QString& text : Column(model, app::FileListModel::kCondition))
        if (!text.isEmpty() && (sorted.isEmpty() || sorted.back() != text)) sorted << text;
    QCOMPARE(sorted, (QStringList{app::ConditionName(volume::FindCondition::kUnchecked),
                                  app::ConditionName(volume::FindCondition::kIntact),
                                  app::ConditionName(volume::FindCondition::kDamaged),
                                  app::ConditionName(volume::FindCondition::kOverwritten)}));
    frame.resize(1100, 560);
    Shoot(&frame, QStringLiteral("condition-column"));
    frame.Controller().Home();
}

QTEST_MAIN(BrowserFlow)
#include "browser_flow.moc"
