// The rows of the found-file lists: a folder's children, the files of chosen types, or search
// results, as a Qt table model with tick boxes that act on the found-file tree. The model sorts
// its own row order (folders first, stable), so that the list and the thumbnails over it show
// the same order and a row number means the same node in both.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QHash>
#include <QIcon>
#include <QStyledItemDelegate>
#include <vector>

#include "model/file_node.h"

class QPalette;

namespace app {

class ConditionJudge;

class FileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        kName,
        kSize,
        kType,
        kModified,
        kFilesCount,
        kCreated,
        kAccessed,
        kState,
        kPath,
        kCondition,
        kContentName,
        kColumnCount
    };

    FileListModel(CFileSystemNode* root, QObject* parent = nullptr);

    // Replaces the rows (the nodes are not owned; the tree outlives the model). They are shown
    // in the current sort order, or as given when no column sorts.
    void SetRows(std::vector<CFileNode*> rows);
    // The rows as shown, first row first.
    [[nodiscard]] const std::vector<CFileNode*>& Rows() const { return rows; }
    [[nodiscard]] CFileNode* NodeAt(int row) const;
    // Repaints every row after ticks changed elsewhere.
    void TicksChanged();
    // The column titles and state texts again, in the language now in use.
    void Retranslate();
    // The judge of the Condition column (not owned; it outlives the model, or is taken back
    // with none): every new set of rows is handed to it, and each verdict repaints its row.
    void SetJudge(ConditionJudge* judge);

    // Sorts by column (-1: the order the rows were given in). Folders come first in both
    // orders; rows with equal values keep their given order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    [[nodiscard]] int SortColumn() const { return sortColumn; }
    [[nodiscard]] Qt::SortOrder SortOrder() const { return sortOrder; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    // The user changed ticks through a row's tick box.
    void Ticked();

private:
    struct FolderTotals {
        std::uint64_t bytes = 0;
        int files = 0;
    };
    FolderTotals TotalsOf(CFileNode* folder) const;
    QString TypeName(CFileNode* node) const;
    QString PathOf(CFileNode* node) const;
    QIcon IconOf(CFileNode* node) const;
    // Puts rows in the order of the current sort, from given, and notes each node's row.
    void Arrange();
    void ArrangeRows();

    // The row a node is shown in, for the verdicts that come back.
    void Judged(CFileNode* node);

    CFileSystemNode* root;         // not owned
    ConditionJudge* judge = nullptr;  // not owned
    QHash<const CFileNode*, int> rowOf;
    std::vector<CFileNode*> given; // the rows as given
    std::vector<CFileNode*> rows;  // the rows as shown
    int sortColumn = -1;
    Qt::SortOrder sortOrder = Qt::AscendingOrder;
    mutable QHash<CFileNode*, FolderTotals> totals;
    mutable QHash<QString, QString> typeNames;
    mutable QHash<CFileNode*, QString> folderPaths;
    mutable QHash<QString, QIcon> icons; // per upper-case extension
};

// The volume node that holds node's tick totals: the topmost volume node above it.
CFileSystemNode* TickRoot(CFileNode* node);
// True for the "Root" that only joins the volumes of a whole-device scan (and its "Raw
// Files"): made by WrapInRoot, every child of it a volume node. A volume's own tree (a scan's
// filtered copy too) holds plain folders and files.
bool JoinsVolumes(const CFileSystemNode* root);
// The name of a found node as a Qt string.
QString NodeName(const CFileNode* node);
// The text of a state as the State column shows it.
QString StateText(FindState state);
// True when the palette's base is dark (light text on a dark background).
bool IsDarkPalette(const QPalette& palette);
// A text colour made readable on the palette's base: kept on light bases, lightened on dark.
QColor ReadableOn(const QPalette& palette, QColor colour);
// The colour of a state's text, readable on the palette's base.
QColor StateColour(FindState state, const QPalette& palette);
// On a dark base the style draws a tick box's outline from the window colour, dark on dark:
// the palette a tick box is drawn with gets a window colour its outline shows against.
void MakeTicksReadable(QPalette& palette);

// The delegate of the lists and the path tree: their tick boxes readable on any palette.
class TickDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// The icon of a file of this name (by its extension), from the icon theme when it has one,
// else drawn: a page with a band of a colour of its own per extension. Made anew each call:
// callers keep what they need (no icon outlives the application).
QIcon FileTypeIcon(const QString& fileName);

} // namespace app
