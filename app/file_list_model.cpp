/*
 * Supplies the found-file lists with their rows and cells. FileListModel keeps the rows it was
 * given, a sorted copy it shows, and a node-to-row map, and Arrange rebuilds all three after every
 * SetRows or sort. Cells are read from each node's properties. Folder totals, type names, icons
 * and paths are worked out on first use and cached per folder or per upper-case extension. A
 * ConditionJudge, when set, gets each new row set and answers through Judged. Ticks go to the
 * volume node found by TickRoot, and the free helpers keep texts and tick boxes readable on light
 * and dark palettes.
 */
#include "app/file_list_model.h"

#include <QApplication>
#include <QBrush>
#include <QFont>
#include <QMimeDatabase>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <algorithm>
#include <numeric>

#include "app/app_text.h"
#include "app/condition_judge.h"

namespace app {

namespace {

// Attribute bits of a file's properties that pick a row's text colour in data.
constexpr std::uint16_t kAttributeCompressed = 0x0800;
constexpr std::uint16_t kAttributeEncrypted = 0x0040;

// The text after the last dot, upper-cased, so "a.tar.gz" gives "GZ" and a name without a dot
// gives an empty string; the icon and type-name caches are keyed on this.
QString UpperExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toUpper();
}

// A negative size counts as zero, so sums and sort keys never wrap when cast to unsigned.
std::uint64_t SizeOf(const IFileProperties* p) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, p->GetSize()));
}

// The value a row sorts by in one column: a number, or a text folded for case.
struct SortKey {
    // Each column sets only one of the two members, and byText in ArrangeRows decides which one is
    // compared.
    std::uint64_t number = 0;
    QString text;
};

} // namespace

// Walks up to the tree's top and keeps the last volume node passed, so with nested volume nodes
// the outermost wins; null when node is null or neither it nor any ancestor is a volume node.
CFileSystemNode* TickRoot(CFileNode* node) {
    CFileSystemNode* top = nullptr;
    for (CFileNode* n = node; n != nullptr; n = n->GetParent()) {
        if (n->IsFileSystemNode()) top = static_cast<CFileSystemNode*>(n);
    }
    return top;
}

// False for a childless node or for any volume kind other than the one tested; a single plain
// folder or file among the children is enough to make it false.
bool JoinsVolumes(const CFileSystemNode* root) {
    if (root->GetVolumeKind() != 2 || root->GetFirstChild() == nullptr) return false;
    for (const CFileNode* c = root->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
        if (!c->IsFileSystemNode()) return false;
    return true;
}

// A null node, missing properties or a null name all give an empty string; the name is read as
// UTF-16 of the stated length, not up to a terminator.
QString NodeName(const CFileNode* node) {
    const IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
    if (p == nullptr || p->GetName() == nullptr) return {};
    return QString::fromUtf16(p->GetName(), p->GetNameLength());
}

// Live, and any value the switch does not list, fall through to the live text.
QString StateText(FindState state) {
    switch (state) {
    case FindState::kDeleted:
        return Text(kStrStateDeleted);
    case FindState::kLost:
        return Text(kStrStateLost);
    case FindState::kCarved:
        return Text(kStrStateCarved);
    case FindState::kLive:
        break;
    }
    return Text(kStrStateLive);
}

// Lightness runs from 0 to 255, so a base of lightness 127 or less counts as dark.
bool IsDarkPalette(const QPalette& palette) {
    return palette.color(QPalette::Base).lightness() < 128;
}

QColor ReadableOn(const QPalette& palette, QColor colour) {
    if (!IsDarkPalette(palette)) return colour;
    // The same hue, light enough to read on a dark base.
    int h = 0, s = 0, l = 0;
    // Example: (200, 30, 30) has lightness 115 and comes back with lightness 175, with the same
    // hue and saturation; a colour already at 175 or lighter is unchanged.
    colour.getHsl(&h, &s, &l);
    return QColor::fromHsl(h, s, std::max(l, 175));
}

QColor StateColour(FindState state, const QPalette& palette) {
    switch (state) {
    case FindState::kDeleted:
        return ReadableOn(palette, QColor(200, 30, 30));
    case FindState::kLost:
        return ReadableOn(palette, QColor(176, 96, 0));
    case FindState::kCarved:
        return ReadableOn(palette, QColor(120, 40, 170));
    case FindState::kLive:
        break;
    }
    // Live rows use the palette's own text colour on a dark base and a near-black on a light one.
    return IsDarkPalette(palette) ? palette.color(QPalette::Text) : QColor(30, 30, 30);
}

// On a dark base the window colour becomes the text colour dimmed by darker(115); a light palette
// is left as it is.
void MakeTicksReadable(QPalette& palette) {
    if (IsDarkPalette(palette))
        palette.setColor(QPalette::Window, palette.color(QPalette::Text).darker(115));
}

void TickDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    // Only cells that draw a tick box get the changed palette; other cells keep the style's
    // colours.
    if ((option->features & QStyleOptionViewItem::HasCheckIndicator) != 0)
        MakeTicksReadable(option->palette);
}

QIcon FileTypeIcon(const QString& fileName) {
    const QString ext = UpperExtension(fileName);
    QIcon icon;
    // The theme is tried with the MIME type's own icon, then its generic one; a name without an
    // extension goes straight to the drawn icon.
    if (!ext.isEmpty()) {
        const QMimeType mime =
            QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
        icon = QIcon::fromTheme(mime.iconName(), QIcon::fromTheme(mime.genericIconName()));
    }
    if (icon.isNull()) {
        // A page with a folded corner and a band whose colour comes from the extension, drawn
        // at the two sizes the lists and the trees ask for.
        const QColor band = QColor::fromHsl(static_cast<int>(qHash(ext) % 360), 170, 110);
        for (const int side : {16, 32}) {
            QPixmap page(side, side);
            page.fill(Qt::transparent);
            QPainter p(&page);
            p.setRenderHint(QPainter::Antialiasing);
            // All shapes are laid out on a 32-unit grid and scaled, so the 16-pixel page is the
            // 32-pixel one at half size.
            p.scale(side / 32.0, side / 32.0);
            const QPolygon outline(
                {QPoint(6, 2), QPoint(20, 2), QPoint(27, 9), QPoint(27, 30), QPoint(6, 30)});
            p.setPen(QPen(QColor(110, 110, 110), 1.5));
            p.setBrush(QColor(250, 250, 250));
            p.drawPolygon(outline);
            p.drawLine(QPoint(20, 2), QPoint(20, 9));
            p.drawLine(QPoint(20, 9), QPoint(27, 9));
            if (!ext.isEmpty()) {
                p.fillRect(QRect(3, 15, 27, 11), band);
                // Only the 32-pixel page carries the extension text, at most its first four
                // letters.
                if (side == 32) {
                    QFont font = p.font();
                    font.setPixelSize(9);
                    font.setBold(true);
                    p.setFont(font);
                    p.setPen(Qt::white);
                    p.drawText(QRect(3, 15, 27, 11), Qt::AlignCenter, ext.left(4));
                }
            }
            p.end();
            icon.addPixmap(page);
        }
    }
    return icon;
}

FileListModel::FileListModel(CFileSystemNode* root, QObject* parent)
    : QAbstractTableModel(parent), root(root) {}

// The reset covers both the new given rows and their arranged order, so views never see a
// half-built list; after the reset the judge gets the rows in shown order.
void FileListModel::SetRows(std::vector<CFileNode*> newRows) {
    beginResetModel();
    given = std::move(newRows);
    Arrange();
    endResetModel();
    if (judge != nullptr) judge->Request(rows);
}

void FileListModel::SetJudge(ConditionJudge* newJudge) {
    // Drops every connection from the old judge to this model, so its late verdicts no longer
    // repaint rows.
    if (judge != nullptr) disconnect(judge, nullptr, this, nullptr);
    judge = newJudge;
    if (judge == nullptr) return;
    connect(judge, &ConditionJudge::Judged, this, &FileListModel::Judged);
    // The rows already shown are judged at once, not only the next set.
    judge->Request(rows);
}

void FileListModel::Judged(CFileNode* node) {
    // A verdict for a node that is no longer shown, for example one left from an earlier SetRows,
    // is ignored.
    const auto it = rowOf.constFind(node);
    if (it == rowOf.constEnd()) return;
    // Only that row's Condition and Content Name cells change, the two columns the verdict feeds.
    emit dataChanged(index(*it, kCondition), index(*it, kContentName),
                     {Qt::DisplayRole, Qt::ForegroundRole, Qt::ToolTipRole});
}

// An out-of-range row gives null, which data and setData treat as no cell.
CFileNode* FileListModel::NodeAt(int row) const {
    return row >= 0 && static_cast<std::size_t>(row) < rows.size()
               ? rows[static_cast<std::size_t>(row)]
               : nullptr;
}

void FileListModel::TicksChanged() {
    // Marks every cell and every role as changed, since the model cannot tell which rows' ticks
    // moved.
    if (!rows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, kColumnCount - 1));
}

void FileListModel::Retranslate() {
    // Only the columns from State through Content Name are repainted with the new texts.
    emit headerDataChanged(Qt::Horizontal, 0, kColumnCount - 1);
    if (!rows.empty())
        emit dataChanged(index(0, kState), index(rowCount() - 1, kContentName), {Qt::DisplayRole});
}

void FileListModel::sort(int column, Qt::SortOrder order) {
    // A column outside the enum means the given order.
    const int wanted = column >= 0 && column < kColumnCount ? column : -1;
    // Nothing is redone when the column and order are already in force; with no sort column the
    // order does not matter.
    if (wanted == sortColumn && (wanted < 0 || order == sortOrder)) return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // A copy of the old order, needed to find which node each persistent index pointed at before
    // Arrange replaces rows.
    const std::vector<CFileNode*> before = rows;
    sortColumn = wanted;
    sortOrder = order;
    Arrange();
    // Selections and the current row follow their nodes.
    const QModelIndexList kept = persistentIndexList();
    if (!kept.isEmpty()) {
        QModelIndexList moved;
        moved.reserve(kept.size());
        for (const QModelIndex& i : kept) {
            CFileNode* node = i.row() < static_cast<int>(before.size())
                                  ? before[static_cast<std::size_t>(i.row())]
                                  : nullptr;
            // An index whose old row held no node keeps its row number.
            moved << index(rowOf.value(node, i.row()), i.column());
        }
        changePersistentIndexList(kept, moved);
    }
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void FileListModel::Arrange() {
    ArrangeRows();
    rowOf.clear();
    rowOf.reserve(static_cast<qsizetype>(rows.size()));
    for (std::size_t r = 0; r < rows.size(); ++r)
        rowOf.insert(rows[r], static_cast<int>(r));
}

void FileListModel::ArrangeRows() {
    if (sortColumn < 0) {
        rows = given;
        return;
    }
    // One key per row, worked out once; then a stable sort of the row numbers.
    const std::size_t n = given.size();
    std::vector<SortKey> keys(n);
    std::vector<bool> folder(n);
    // Name, Type and Path compare by case-folded text.
    const bool byText = sortColumn == kName || sortColumn == kType || sortColumn == kPath;
    for (std::size_t i = 0; i < n; ++i) {
        CFileNode* node = given[i];
        const IFileProperties* p = node->GetProperties();
        folder[i] = node->IsFolder();
        // A node without properties keeps a zero number and an empty text, so in ascending order
        // it comes first among the folders or among the files.
        if (p == nullptr) continue;
        SortKey& k = keys[i];
        switch (sortColumn) {
        case kName:
            k.text = NodeName(node).toCaseFolded();
            break;
        case kType:
            k.text = TypeName(node).toCaseFolded();
            break;
        case kPath:
            k.text = PathOf(node).toCaseFolded();
            break;
        case kContentName:
            k.text = judge != nullptr ? judge->ContentNameOf(node).toCaseFolded() : QString();
            break;
        case kSize:
            // A folder sorts by the total size of the files under it, the same figure its Size
            // cell shows.
            k.number = folder[i] ? TotalsOf(node).bytes : SizeOf(p);
            break;
        case kFilesCount:
            k.number = folder[i] ? static_cast<std::uint64_t>(TotalsOf(node).files) : 0;
            break;
        case kModified:
            k.number = p->GetModificationTime();
            break;
        case kCreated:
            k.number = p->GetCreationTime();
            break;
        case kAccessed:
            k.number = p->GetAccessTime();
            break;
        case kState:
            k.number = static_cast<std::uint64_t>(StateOfFind(node));
            break;
        case kCondition: {
            // Not judged yet: after every judged row.
            const volume::ConditionVerdict* v = judge != nullptr ? judge->VerdictOf(node) : nullptr;
            // In descending order the unjudged rows therefore come first.
            k.number = v != nullptr ? static_cast<std::uint64_t>(v->condition) : 99;
            break;
        }
        default:
            break;
        }
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const bool descending = sortOrder == Qt::DescendingOrder;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // The folder test sits outside the descending swap, so folders lead in both orders.
        if (folder[a] != folder[b]) return static_cast<bool>(folder[a]); // folders first
        // Descending swaps the keys rather than negating the result, which keeps the comparison
        // strict and lets stable_sort keep equal rows in their given order.
        const SortKey& x = descending ? keys[b] : keys[a];
        const SortKey& y = descending ? keys[a] : keys[b];
        return byText ? x.text < y.text : x.number < y.number;
    });
    rows.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        rows[i] = given[order[i]];
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    // A flat table: no index has children.
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
}
int FileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

FileListModel::FolderTotals FileListModel::TotalsOf(CFileNode* folder) const {
    // Cached per folder on first use; the caches are mutable because data, which calls this, is
    // const.
    if (auto it = totals.find(folder); it != totals.end()) return *it;
    FolderTotals t;
    VisitPreOrder(folder, [&](CFileNode* n, int) {
        // Counts every file below folder at any depth, skipping subfolders themselves and nodes
        // without properties; for example, a 10-byte file plus a subfolder holding a 5-byte file
        // gives 15 bytes and 2 files.
        if (n != folder && !n->IsFolder() && n->GetProperties() != nullptr) {
            t.bytes += SizeOf(n->GetProperties());
            ++t.files;
        }
        return true;
    });
    totals.insert(folder, t);
    return t;
}

QString FileListModel::TypeName(CFileNode* node) const {
    // Every folder gets the MIME database's description of a directory.
    if (node->IsFolder())
        return QMimeDatabase().mimeTypeForName(QStringLiteral("inode/directory")).comment();
    const QString name = NodeName(node);
    const QString ext = UpperExtension(name);
    // Cached per upper-case extension, so the first name seen with an extension decides the text
    // for every later one.
    if (auto it = typeNames.find(ext); it != typeNames.end()) return *it;
    const QMimeDatabase mime;
    const QString text =
        ext.isEmpty() ? mime.mimeTypeForName(QStringLiteral("application/octet-stream")).comment()
                      : mime.mimeTypeForFile(name, QMimeDatabase::MatchExtension).comment();
    typeNames.insert(ext, text);
    return text;
}

QIcon FileListModel::IconOf(CFileNode* node) const {
    const QString name = NodeName(node);
    const QString ext = UpperExtension(name);
    // Cached per upper-case extension, like the type names.
    if (auto it = icons.constFind(ext); it != icons.constEnd()) return *it;
    const QIcon icon = FileTypeIcon(name);
    icons.insert(ext, icon);
    return icon;
}

QString FileListModel::PathOf(CFileNode* node) const {
    // The folders from the top down to the row's own folder; the "Root" that only joins the
    // volumes of a whole-device scan is left out.
    CFileNode* folder = node->GetParent();
    if (folder == nullptr) return {};
    // Cached per parent folder, so all rows of one folder share one path string.
    if (auto it = folderPaths.constFind(folder); it != folderPaths.constEnd()) return *it;
    QStringList names;
    for (CFileNode* n = folder; n != nullptr; n = n->GetParent()) {
        // Only the topmost node is tested as a joining root; for example, a file in Docs under
        // volume Vol under such a root gets the path "Vol/Docs".
        const bool joiningRoot = n->GetParent() == nullptr && n->IsFileSystemNode() &&
                                 JoinsVolumes(static_cast<CFileSystemNode*>(n));
        if (!joiningRoot) names.prepend(NodeName(n));
    }
    const QString path = names.join(QLatin1Char('/'));
    folderPaths.insert(folder, path);
    return path;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    CFileNode* node = NodeAt(index.row());
    // A row without properties shows nothing in any role.
    if (node == nullptr || node->GetProperties() == nullptr) return {};
    const IFileProperties* p = node->GetProperties();
    const bool folder = node->IsFolder();
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case kName:
            return NodeName(node);
        case kSize:
            return FormatByteSize(folder ? TotalsOf(node).bytes : SizeOf(p));
        case kType:
            return TypeName(node);
        case kModified:
            return FormatFileTime(p->GetModificationTime());
        case kFilesCount: {
            const int files = folder ? TotalsOf(node).files : 0;
            // A file or a folder with no files shows an empty cell rather than 0.
            return files == 0 ? QString() : QString::number(files);
        }
        case kCreated:
            return FormatFileTime(p->GetCreationTime());
        case kAccessed:
            return FormatFileTime(p->GetAccessTime());
        case kState:
            return StateText(StateOfFind(node));
        case kPath:
            return PathOf(node);
        case kCondition: {
            if (folder || judge == nullptr) return {};
            const volume::ConditionVerdict* v = judge->VerdictOf(node);
            // A judged file without a verdict yet shows the checking text; folders and lists
            // without a judge stay blank.
            return v != nullptr ? ConditionName(v->condition) : Text(kStrConditionChecking);
        }
        case kContentName:
            return folder || judge == nullptr ? QString() : judge->ContentNameOf(node);
        default:
            return {};
        }
    case Qt::ToolTipRole: {
        if (index.column() != kCondition || folder || judge == nullptr) return {};
        const volume::ConditionVerdict* v = judge->VerdictOf(node);
        // Only a verdict with detail text gets a tooltip.
        if (v == nullptr || v->detail.empty()) return {};
        return QString::fromStdString(v->detail);
    }
    case Qt::CheckStateRole:
        if (index.column() != kName) return {};
        // Any check-state value other than the two tested reads as unchecked.
        return p->GetCheckState() == 2   ? Qt::Checked
               : p->GetCheckState() == 1 ? Qt::PartiallyChecked
                                         : Qt::Unchecked;
    case Qt::ForegroundRole: {
        // Colours follow the application's palette: on a dark base they are lightened, and a
        // plain row takes the palette's own text colour.
        const QPalette palette = QApplication::palette();
        if (index.column() == kState) return QBrush(StateColour(StateOfFind(node), palette));
        if (index.column() == kCondition) {
            const volume::ConditionVerdict* v = judge != nullptr ? judge->VerdictOf(node) : nullptr;
            return QBrush(ConditionColour(v != nullptr ? v->condition : volume::FindCondition::kUnchecked, palette));
        }
        // Compressed is tested before encrypted, so a row with both bits gets the compressed
        // colour.
        if ((p->GetAttributes() & kAttributeCompressed) != 0)
            return QBrush(ReadableOn(palette, QColor(0, 0, 255)));
        if ((p->GetAttributes() & kAttributeEncrypted) != 0)
            return QBrush(ReadableOn(palette, QColor(0, 160, 0)));
        // On a dark base no brush is returned, which leaves the view's own text colour.
        if (IsDarkPalette(palette)) return {};
        return QBrush(QColor(30, 30, 30));
    }
    case Qt::DecorationRole:
        if (index.column() != kName) return {};
        // Folders use the style's folder icon rather than the per-extension cache.
        if (folder) return QApplication::style()->standardIcon(QStyle::SP_DirIcon);
        return IconOf(node);
    case Qt::TextAlignmentRole:
        if (index.column() == kSize || index.column() == kFilesCount)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    default:
        return {};
    }
}

bool FileListModel::setData(const QModelIndex& index, const QVariant&, int role) {
    CFileNode* node = NodeAt(index.row());
    // The value is not read: the node is simply handed to SetCheck on the tick root.
    if (role != Qt::CheckStateRole || node == nullptr) return false;
    // The model's own root is used when it has one; otherwise it is the node's topmost volume
    // node.
    CFileSystemNode* top = root != nullptr ? root : TickRoot(node);
    if (top == nullptr) return false;
    top->SetCheck(node, false, 3);
    // No dataChanged is emitted here; the cells repaint once TicksChanged is called.
    emit Ticked();
    return true;
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    // The Condition column's title explains the four conditions.
    if (role == Qt::ToolTipRole) return section == kCondition ? Text(kStrConditionLegend) : QVariant();
    if (role != Qt::DisplayRole) return {};
    // This table is indexed by the Column enum, so its entries must stay in the enum's order and
    // count.
    static constexpr std::int32_t kTitles[kColumnCount] = {
        236, 237, 238, 239, 240, 241, 242, kStrStateColumn, kStrPathColumn, kStrConditionColumn,
        kStrContentNameColumn};
    return section >= 0 && section < kColumnCount ? Text(kTitles[section]) : QVariant();
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Only the Name column carries a tick box.
    if (index.column() == kName) f |= Qt::ItemIsUserCheckable;
    return f;
}

} // namespace app
