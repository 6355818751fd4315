/*
 * Serves a file-node tree to Qt views as a tree that holds only folders and volume nodes. Each
 * index carries its CFileNode as the internal pointer. A node's folder children are listed on
 * first request and cached in folders, and index, parent and RowOf all take positions from those
 * cached lists. The top items are either root itself (rootShown) or root's folder children. Tick
 * state is read from each node's properties, and a tick goes to root's SetCheck before Ticked is
 * emitted.
 */
#include "app/folder_tree_model.h"

#include <QApplication>
#include <QBrush>
#include <QStyle>
#include <algorithm>

#include "app/file_list_model.h"

namespace app {

// rootShown is decided once here. With root shown, shownRoot holds root as a one-item list, so
// TopItems can return a reference in both cases.
FolderTreeModel::FolderTreeModel(CFileSystemNode* root, QObject* parent)
    : QAbstractItemModel(parent), root(root), rootShown(root != nullptr && !JoinsVolumes(root)) {
    if (rootShown) shownRoot.push_back(root);
}

const std::vector<CFileNode*>& FolderTreeModel::TopItems() const {
    return rootShown ? shownRoot : FoldersOf(root);
}

// An invalid index stands for the view's invisible root, whose children are the top items.
const std::vector<CFileNode*>& FolderTreeModel::ChildrenOf(const QModelIndex& index) const {
    return index.isValid() ? FoldersOf(static_cast<CFileNode*>(index.internalPointer()))
                           : TopItems();
}

// With root shown, root is the only top item. Otherwise a top item is any direct child of root,
// and root itself is excluded.
bool FolderTreeModel::IsTopItem(const CFileNode* node) const {
    return rootShown ? node == root : node != nullptr && node != root && node->GetParent() == root;
}

// The first call builds the list and every later call returns the cached vector, so row numbers
// already handed to views stay the same. Only folders and volume nodes (IsFileSystemNode) are
// kept; plain files are left out.
const std::vector<CFileNode*>& FolderTreeModel::FoldersOf(CFileNode* node) const {
    if (auto it = folders.find(node); it != folders.end()) return *it;
    std::vector<CFileNode*> list;
    for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
        if (c->IsFolder() || c->IsFileSystemNode()) list.push_back(c);
    }
    return *folders.insert(node, std::move(list));
}

// Returns -1 when the node is not in its list, for example a plain file or a node without a
// parent. The search is linear, so a folder among n sibling folders costs up to n comparisons.
int FolderTreeModel::RowOf(CFileNode* folder) const {
    CFileNode* up = folder->GetParent();
    if (IsTopItem(folder)) {
        const auto& top = TopItems();
        const auto it = std::find(top.begin(), top.end(), folder);
        return it == top.end() ? -1 : static_cast<int>(it - top.begin());
    }
    if (up == nullptr) return -1;
    const auto& list = FoldersOf(up);
    const auto it = std::find(list.begin(), list.end(), folder);
    return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

// An invalid index maps to root, even when root is hidden.
CFileNode* FolderTreeModel::NodeOf(const QModelIndex& index) const {
    return index.isValid() ? static_cast<CFileNode*>(index.internalPointer()) : root;
}

// A hidden root has no index because it is the invisible parent of the top items. The row is
// looked up again on every call.
QModelIndex FolderTreeModel::IndexOf(CFileNode* folder) const {
    if (folder == nullptr || (folder == root && !rootShown)) return {};
    const int row = RowOf(folder);
    return row < 0 ? QModelIndex() : createIndex(row, 0, folder);
}

void FolderTreeModel::TicksChanged() {
    // Every shown item may have changed: repaint the whole view.
    emit layoutChanged();
}

// Only column 0 exists. For a parent with 3 folder children, rows 0 to 2 give indexes and row 3
// gives an invalid one.
QModelIndex FolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    const auto& list = ChildrenOf(parent);
    if (static_cast<std::size_t>(row) >= list.size()) return {};
    return createIndex(row, 0, list[static_cast<std::size_t>(row)]);
}

// Top items report an invalid parent. Any other item reports its parent node's index, which
// IndexOf finds by searching the grandparent's folder list.
QModelIndex FolderTreeModel::parent(const QModelIndex& child) const {
    CFileNode* node = NodeOf(child);
    if (!child.isValid() || node == nullptr || IsTopItem(node)) return {};
    return IndexOf(node->GetParent());
}

// Only column 0 has children.
int FolderTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) return 0;
    return static_cast<int>(ChildrenOf(parent).size());
}

int FolderTreeModel::columnCount(const QModelIndex&) const {
    return 1;
}

// Avoids building a whole folder list just to draw an expand arrow. A list that was already built
// answers directly; otherwise the cheaper anyFolder cache is used.
bool FolderTreeModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) return !TopItems().empty();
    CFileNode* node = NodeOf(parent);
    if (auto it = folders.find(node); it != folders.end()) return !it->empty();
    // Asked for every item the view lays out, again and again: a folder of many files is
    // looked through once.
    if (auto it = anyFolder.constFind(node); it != anyFolder.constEnd()) return *it;
    // Stops at the first folder or volume child. folders is checked before anyFolder, so a stale
    // anyFolder entry is never read once the full list exists.
    bool any = false;
    for (CFileNode* c = node->GetFirstChild(); c != nullptr && !any; c = c->GetNextSibling())
        any = c->IsFolder() || c->IsFileSystemNode();
    anyFolder.insert(node, any);
    return any;
}

QVariant FolderTreeModel::data(const QModelIndex& index, int role) const {
    CFileNode* node = NodeOf(index);
    if (!index.isValid() || node == nullptr) return {};
    switch (role) {
    // A volume node's label is added in parentheses. For example, name "1 NTFS" with label "DATA"
    // gives "1 NTFS (DATA)".
    case Qt::DisplayRole: {
        QString text = NodeName(node);
        if (node->IsFileSystemNode()) {
            const auto& label = static_cast<CFileSystemNode*>(node)->GetLabel();
            if (!label.empty())
                text += QStringLiteral(" (") + QString::fromStdU16String(label) + QLatin1Char(')');
        }
        return text;
    }
    case Qt::CheckStateRole: {
        const IFileProperties* p = node->GetProperties();
        // A check state of 2 means ticked and 1 means partly ticked. Any other value, and a node
        // without properties, shows as unticked.
        const int state = p != nullptr ? p->GetCheckState() : 0;
        return state == 2 ? Qt::Checked : state == 1 ? Qt::PartiallyChecked : Qt::Unchecked;
    }
    case Qt::DecorationRole:
        // Top items and volume nodes get the drive icon; every other folder gets the folder icon.
        return QApplication::style()->standardIcon(IsTopItem(node) || node->IsFileSystemNode()
                                                       ? QStyle::SP_DriveHDIcon
                                                       : QStyle::SP_DirIcon);
    case Qt::ForegroundRole: {
        // Deleted, lost and carved folders in their state's colour; the rest in the palette's.
        const FindState state = StateOfFind(node);
        if (state == FindState::kLive) return {};
        return QBrush(StateColour(state, QApplication::palette()));
    }
    default:
        return {};
    }
}

// The new value is not read. The node's tick change is left to root's SetCheck, and listeners
// learn of it through Ticked.
bool FolderTreeModel::setData(const QModelIndex& index, const QVariant&, int role) {
    CFileNode* node = NodeOf(index);
    if (role != Qt::CheckStateRole || !index.isValid() || node == nullptr) return false;
    root->SetCheck(node, false, 3);
    emit Ticked();
    return true;
}

// Every valid item is enabled, selectable and checkable.
Qt::ItemFlags FolderTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

} // namespace app
