// The page every scan ends on: the found files by folder and by type, tick boxes, the status
// line, and saving the ticked files.
#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/file_node.h"
#include "model/search.h"
#include "storage/storage_dev.h"
#include "volume/find_condition.h"

class QCheckBox;
class QDialog;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableView;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;

namespace app {

class ConditionJudge;
class DRThumbnailCtrl;
class FileListModel;
class FolderTreeModel;

// What the page was opened on: the scanned device (shared with the pages above it), the
// source's path, and the recovery mode.
struct ScanContext {
    std::shared_ptr<IStorageDev> device;
    std::string sourcePath;
    int mode = 0;
    // The clusters of the scan's live files, for the Condition column's overwrite check (a
    // Deleted Recovery maps them before it leaves the live files out); none: the tree's own.
    std::shared_ptr<const volume::CLiveClusterIndex> liveClusters = nullptr;
};

class CDRFileBrowserPage : public QWidget {
    Q_OBJECT
public:
    CDRFileBrowserPage(TreePtr tree, ScanContext context, QWidget* parent = nullptr);
    ~CDRFileBrowserPage() override;

    // Saves the ticked files under folder with the saving dialog and then the summary; false
    // when nothing was saved (nothing ticked, the destination refused, cancelled). ontoSource:
    // the user agreed to a folder on the source's disk.
    bool SaveTickedTo(const QString& folder, bool ontoSource = false);
    // The save command: the save-path dialog, then the save.
    void SaveClicked();
    // Keeps the tree as it is now in a scan file at path, to open again from the home page;
    // false (after telling why) when it cannot be written.
    bool SaveScan(const QString& path);
    // "Save scan...": asks for the file, then SaveScan.
    void SaveScanClicked();
    // The status line's text.
    [[nodiscard]] QString StatusText() const;
    // True when the user may leave (asks 190 when the list is not empty).
    bool ConfirmLeave();
    // Searches the tree for nameText (wildcards) as the search dialog does, and shows the
    // results on the search tab; false when nothing matched.
    bool Search(const QString& nameText);
    // The find-by-name dialog over the main list and the path tree (modal).
    void OpenFind();
    // The browser as the find steps see it.
    [[nodiscard]] IFindView& FindView() { return *findView; }
    // Selects node's folder in the path tree, then node in the main list (first tab).
    void LocateInMainList(CFileNode* node);
    // On the first tab: lists the folder above the path tree's selected one, when it has one.
    void GoUp();
    // Saves one file to path with the saving dialog (asks first when path lies on the source's
    // disk); false when nothing was saved.
    bool SaveOneFile(CFileNode* node, const QString& path);

    // Opens the preview of a file (modal); a refused or unreadable file only says why.
    void PreviewFile(CFileNode* node);
    // Shows the current tab's list as thumbnails, or the thumbnails as a list again.
    void ToggleThumbnails();
    [[nodiscard]] DRThumbnailCtrl* Thumbnails() const { return thumbs; }
    [[nodiscard]] DRThumbnailCtrl* SearchThumbnails() const { return foundThumbs; }

    // Ticks every row of the current tab's list, or unticks them when the first is ticked.
    void ToggleAll();
    // The type tree shows every type, not only those found.
    void ShowAllTypes(bool all);
    // The files found of a type item of the type tree (a group: of all its types).
    [[nodiscard]] int TypeCount(QTreeWidgetItem* item) const;

    [[nodiscard]] QTreeView* PathTree() const { return pathTree; }
    [[nodiscard]] QTreeWidget* TypeTree() const { return typeTree; }
    [[nodiscard]] QTableView* FileList() const { return fileList; }
    [[nodiscard]] FileListModel* ListModel() const { return list; }
    [[nodiscard]] FileListModel* SearchModel() const { return found; }
    [[nodiscard]] QTableView* SearchList() const { return foundList; }
    [[nodiscard]] QTabWidget* Tabs() const { return tabs; }
    [[nodiscard]] CFileSystemNode* Root() const { return root; }
    [[nodiscard]] const ScanContext& Context() const { return context; }

signals:
    void BackRequested();
    void HomeRequested();
    // The user asked for the deep scan of the scanned device (Deleted Recovery only).
    void DeepScanRequested();
    // The save summary is about to be shown (modal); tests look at it and close it.
    void SummaryShown(QDialog* summary);
    // The save-path dialog is about to be shown (modal); tests fill it in.
    void SavePathShown(QDialog* dialog);
    // A preview is about to be shown (modal); tests look at it and close it.
    void PreviewShown(QDialog* preview);
    // The single-file save's dialog is up, its save about to start.
    void SaveOneShown(QDialog* dialog);
    // The search dialog is about to be shown (modal); tests fill it in.
    void SearchShown(QDialog* dialog);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void ShowFolder(CFileNode* folder);
    void ShowTypes(QTreeWidgetItem* item);
    void BuildTypeTree();
    void UpdateStatus();
    void TicksChanged();
    void ShowResults(const std::vector<CFileNode*>& results, const QString& title);
    void ContextMenu(QTableView* view, FileListModel* model, const QPoint& at);
    void SaveOneClicked(CFileNode* node);
    DRThumbnailCtrl* MakeThumbnails(FileListModel* model);
    void Activated(FileListModel* model, const QModelIndex& index);
    void ShowModeOfTab();
    // The current tab's list model (the search tab's when it is shown).
    [[nodiscard]] FileListModel* CurrentModel() const;
    void UpdateSelectAllText();
    void ClearPathSelection();
    void ClearTypeSelection();
    void CountTypes();
    void Retranslate();

    TreePtr tree;
    CFileSystemNode* root; // tree, as the volume node that keeps the tick totals
    ScanContext context;
    FolderTreeModel* folders;
    FileListModel* list;
    FileListModel* found = nullptr; // the search tab's rows, made by the first search
    QTableView* foundList = nullptr;
    QTreeView* pathTree;
    QTreeWidget* typeTree;
    QTabWidget* tabs;
    QTableView* fileList;
    QLabel* status;
    DRThumbnailCtrl* thumbs;
    DRThumbnailCtrl* foundThumbs = nullptr;
    ConditionJudge* judge = nullptr;  // the Condition column's worker, shared by both lists
    QPushButton* thumbToggle;
    QPushButton* selectAll = nullptr;
    QCheckBox* allTypes = nullptr;
    // Texts set again when the language changes: each widget with its text's number.
    std::vector<std::pair<QWidget*, std::int32_t>> texts;
    QLabel* hint = nullptr;
    QLabel* foundHint = nullptr;
    // What the main list shows: a folder of the path tree, or the files of the type tree's item.
    CFileNode* listedFolder = nullptr;
    QTreeWidgetItem* listedTypes = nullptr;
    // The files found per upper-case extension, counted once when the page is made.
    std::unordered_map<std::u16string, int> filesByExtension;
    std::unique_ptr<IFindView> findView;
};

} // namespace app
