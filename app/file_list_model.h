// The rows of the found-file lists: a folder's children, the files of chosen types, or search
// results, as a Qt table model with tick boxes that act on the found-file tree.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <vector>

#include "model/file_node.h"

namespace app {

class FileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { kName, kSize, kType, kModified, kFilesCount, kCreated, kAccessed, kColumnCount };

    FileListModel(CFileSystemNode* root, QObject* parent = nullptr);

    // Replaces the rows (the nodes are not owned; the tree outlives the model).
    void SetRows(std::vector<CFileNode*> rows);
    [[nodiscard]] const std::vector<CFileNode*>& Rows() const { return rows; }
    [[nodiscard]] CFileNode* NodeAt(int row) const;
    // Repaints every row after ticks changed elsewhere.
    void TicksChanged();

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

    CFileSystemNode* root;  // not owned
    std::vector<CFileNode*> rows;
    mutable QHash<CFileNode*, FolderTotals> totals;
    mutable QHash<QString, QString> typeNames;
};

// The volume node that holds node's tick totals: the topmost volume node above it.
CFileSystemNode* TickRoot(CFileNode* node);
// The name of a found node as a Qt string.
QString NodeName(const CFileNode* node);

}  // namespace app
