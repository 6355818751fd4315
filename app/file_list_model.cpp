#include "app/file_list_model.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStyle>

#include "app/app_text.h"

namespace app {

namespace {

constexpr std::uint16_t kAttributeCompressed = 0x0800;
constexpr std::uint16_t kAttributeEncrypted = 0x0040;

}  // namespace

CFileSystemNode* TickRoot(CFileNode* node) {
    CFileSystemNode* top = nullptr;
    for (CFileNode* n = node; n != nullptr; n = n->GetParent()) {
        if (n->IsFileSystemNode()) top = static_cast<CFileSystemNode*>(n);
    }
    return top;
}

QString NodeName(const CFileNode* node) {
    const IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
    if (p == nullptr || p->GetName() == nullptr) return {};
    return QString::fromUtf16(p->GetName(), p->GetNameLength());
}

FileListModel::FileListModel(CFileSystemNode* root, QObject* parent)
    : QAbstractTableModel(parent), root(root) {}

void FileListModel::SetRows(std::vector<CFileNode*> newRows) {
    beginResetModel();
    rows = std::move(newRows);
    endResetModel();
}

CFileNode* FileListModel::NodeAt(int row) const {
    return row >= 0 && static_cast<std::size_t>(row) < rows.size() ? rows[static_cast<std::size_t>(row)]
                                                                   : nullptr;
}

void FileListModel::TicksChanged() {
    if (!rows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, kColumnCount - 1));
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}
int FileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

FileListModel::FolderTotals FileListModel::TotalsOf(CFileNode* folder) const {
    if (auto it = totals.find(folder); it != totals.end()) return *it;
    FolderTotals t;
    VisitPreOrder(folder, [&](CFileNode* n, int) {
        if (n != folder && !n->IsFolder() && n->GetProperties() != nullptr) {
            t.bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, n->GetProperties()->GetSize()));
            ++t.files;
        }
        return true;
    });
    totals.insert(folder, t);
    return t;
}

QString FileListModel::TypeName(CFileNode* node) const {
    if (node->IsFolder()) return QMimeDatabase().mimeTypeForName(QStringLiteral("inode/directory")).comment();
    const QString name = NodeName(node);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toUpper();
    if (auto it = typeNames.find(ext); it != typeNames.end()) return *it;
    const QMimeDatabase mime;
    const QString text = ext.isEmpty() ? mime.mimeTypeForName(QStringLiteral("application/octet-stream")).comment()
                                       : mime.mimeTypeForFile(name, QMimeDatabase::MatchExtension).comment();
    typeNames.insert(ext, text);
    return text;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    CFileNode* node = NodeAt(index.row());
    if (node == nullptr || node->GetProperties() == nullptr) return {};
    const IFileProperties* p = node->GetProperties();
    const bool folder = node->IsFolder();
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case kName: return NodeName(node);
        case kSize:
            return FormatByteSize(folder ? TotalsOf(node).bytes
                                         : static_cast<std::uint64_t>(std::max<std::int64_t>(0, p->GetSize())));
        case kType: return TypeName(node);
        case kModified: return FormatFileTime(p->GetModificationTime());
        case kFilesCount: {
            const int files = folder ? TotalsOf(node).files : 0;
            return files == 0 ? QString() : QString::number(files);
        }
        case kCreated: return FormatFileTime(p->GetCreationTime());
        case kAccessed: return FormatFileTime(p->GetAccessTime());
        default: return {};
        }
    case Qt::CheckStateRole:
        if (index.column() != kName) return {};
        return p->GetCheckState() == 2 ? Qt::Checked : p->GetCheckState() == 1 ? Qt::PartiallyChecked : Qt::Unchecked;
    case Qt::ForegroundRole:
        if ((p->GetAttributes() & kAttributeCompressed) != 0) return QBrush(QColor(0, 0, 255));
        if ((p->GetAttributes() & kAttributeEncrypted) != 0) return QBrush(QColor(0, 160, 0));
        return QBrush(QColor(30, 30, 30));
    case Qt::DecorationRole:
        if (index.column() != kName) return {};
        return QApplication::style()->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
    case Qt::TextAlignmentRole:
        if (index.column() == kSize || index.column() == kFilesCount)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    default: return {};
    }
}

bool FileListModel::setData(const QModelIndex& index, const QVariant&, int role) {
    CFileNode* node = NodeAt(index.row());
    if (role != Qt::CheckStateRole || node == nullptr) return false;
    CFileSystemNode* top = root != nullptr ? root : TickRoot(node);
    if (top == nullptr) return false;
    top->SetCheck(node, false, 3);
    emit Ticked();
    return true;
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static constexpr std::int32_t kTitles[kColumnCount] = {236, 237, 238, 239, 240, 241, 242};
    return section >= 0 && section < kColumnCount ? Text(kTitles[section]) : QVariant();
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == kName) f |= Qt::ItemIsUserCheckable;
    return f;
}

}  // namespace app
