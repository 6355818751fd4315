// The path tree of the browser: the folders of a found-file tree (files never appear), built
// as the user opens them, with tick boxes that act on the tree.
#pragma once

#include <QAbstractItemModel>
#include <QHash>
#include <vector>

#include "model/file_node.h"

namespace app {

class FolderTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    // root itself is not shown: its folder children are the top-level items.
    explicit FolderTreeModel(CFileSystemNode* root, QObject* parent = nullptr);

    [[nodiscard]] CFileNode* NodeOf(const QModelIndex& index) const;
    [[nodiscard]] QModelIndex IndexOf(CFileNode* folder) const;
    // Repaints the tick boxes after ticks changed elsewhere.
    void TicksChanged();

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;

signals:
    void Ticked();

private:
    // The folder children of node, listed once on first use.
    const std::vector<CFileNode*>& FoldersOf(CFileNode* node) const;
    int RowOf(CFileNode* folder) const;

    CFileSystemNode* root;  // not owned
    mutable QHash<CFileNode*, std::vector<CFileNode*>> folders;
};

}  // namespace app
