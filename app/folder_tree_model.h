// The path tree of the browser: the folders of a found-file tree (files never appear), built
// as the user opens them, with tick boxes that act on the tree. A scanned volume is itself the
// top item ("1 NTFS (LABEL)"), so that the files in its top folder are listed under it; only
// the "Root" that joins the volumes of a whole-device scan is not shown.
#pragma once

#include <QAbstractItemModel>
#include <QHash>
#include <vector>

#include "model/file_node.h"

namespace app {

class FolderTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    // The top item is root itself, or root's folder children when root only joins them.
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
    // The top items, and the folder children of the item at index (the top items for none).
    const std::vector<CFileNode*>& TopItems() const;
    const std::vector<CFileNode*>& ChildrenOf(const QModelIndex& index) const;
    [[nodiscard]] bool IsTopItem(const CFileNode* node) const;

    CFileSystemNode* root; // not owned
    bool rootShown;        // a volume of its own, not the "Root" joining volumes
    std::vector<CFileNode*> shownRoot;
    mutable QHash<CFileNode*, std::vector<CFileNode*>> folders;
    mutable QHash<CFileNode*, bool> anyFolder;
};

} // namespace app
