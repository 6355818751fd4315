/*
 * Shows a file list as a grid of picture cells and fills the cells from one worker thread.
 * Painting a cell calls Want, which queues the row with ThumbThreadCache unless it is cached or
 * already asked for. The worker reads and decodes the bytes outside its lock and hands each
 * result, tagged with the generation it was queued under, to a callback that emits ThumbnailReady
 * back to the control. Store keeps a result only while that generation is still current, then
 * repaints the cell. A model reset or re-layout starts a new generation and empties the cache, and
 * scrolling drops the requests not yet taken.
 */
#include "app/thumbnail_ctrl.h"

#include <QApplication>
#include <QBuffer>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "app/file_list_model.h"
#include "app/preview_dialog.h"
#include "app/preview_views.h"
#include "support/log.h"

namespace app {

namespace {

// The room a picture gets in a cell, the full width above the caption strip (157 x 93);
// DecodeThumbnail fits every picture into it, so no decoded picture is larger than a cell's box.
constexpr QSize kPictureBox(kThumbCellWidth, kThumbCellHeight - kThumbCaptionHeight);

// One cell: the picture (or the file's icon) above its caption.
class ThumbDelegate : public QStyledItemDelegate {
public:
    // ctrl is the view this delegate belongs to; paint asks it for each row's cache state and
    // picture and uses its style for icons and tick boxes.
    explicit ThumbDelegate(DRThumbnailCtrl* ctrl) : QStyledItemDelegate(ctrl), ctrl(ctrl) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {kThumbCellWidth, kThumbCellHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QRect cell = option.rect;
        const bool selected = (option.state & QStyle::State_Selected) != 0;
        painter->save();
        // The palette's colours, so that a dark palette gives dark cells with light captions.
        const QColor base = option.palette.color(QPalette::Base);
        const QColor highlight = option.palette.color(QPalette::Highlight);
        // A selected cell on a dark base (lightness under 128) takes a darker highlight, on a
        // light base a lighter one; a base of lightness 40, for instance, gives
        // highlight.darker(150).
        painter->fillRect(cell, selected ? (base.lightness() < 128 ? highlight.darker(150)
                                                                   : highlight.lighter(170))
                                         : base);
        // The picture box is the cell less the caption strip along its bottom.
        const QRect box(cell.left(), cell.top(), cell.width(), cell.height() - kThumbCaptionHeight);
        const int row = index.row();
        // Painting is what requests pictures: only cells that are drawn queue work, and Want
        // returns at once for rows already cached or asked for.
        ctrl->Want(row);
        if (ctrl->StateOf(row) == DRThumbnailCtrl::State::kPicture) {
            const QImage picture = ctrl->PictureOf(row);
            // The picture is fitted into the box less three pixels on each side and centred, so
            // the one-pixel frame drawn around it stays inside the cell.
            const QSize size = FitInside(picture.size(), box.size() - QSize(6, 6));
            const QRect at(box.left() + (box.width() - size.width()) / 2,
                           box.top() + (box.height() - size.height()) / 2, size.width(),
                           size.height());
            painter->drawImage(at, picture);
            painter->setPen(QColor(200, 200, 200));
            painter->drawRect(at.adjusted(-1, -1, 0, 0));
        } else {
            // A row without a picture (not yet decoded, a failure mark, or never requested, such
            // as a folder) shows the model's icon, or the style's file icon when the model gives
            // none, at 32 x 32 in the box's centre.
            const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
            const QIcon shown =
                icon.isNull() ? ctrl->style()->standardIcon(QStyle::SP_FileIcon) : icon;
            shown.paint(painter, QRect(box.center() - QPoint(16, 16), QSize(32, 32)));
        }
        painter->setPen(option.palette.color(QPalette::Text));
        const QRect caption(cell.left() + 2, box.bottom() + 1, cell.width() - 4,
                            kThumbCaptionHeight);
        // Long names are cut in the middle to the caption's width, so both the start and the end
        // of the name stay visible.
        const QString name = option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                                           Qt::ElideMiddle, caption.width());
        painter->drawText(caption, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, name);
        if (selected) {
            painter->setPen(option.palette.highlight().color());
            painter->drawRect(cell.adjusted(0, 0, -1, -1));
        }
        // The row's tick box in the cell's corner, as the list shows it.
        QStyleOptionViewItem check(option);
        // The tick box is drawn from a copy of the cell's style option, so only the copy's palette
        // and rect are changed.
        MakeTicksReadable(check.palette);
        check.rect = CheckRect(cell);
        // Only the enabled flag is carried over, so the box is never drawn as selected or hovered;
        // the model's state maps Checked to On, PartiallyChecked to NoChange and anything else,
        // including an empty value (toInt gives 0), to Off.
        check.state = (option.state & QStyle::State_Enabled) | QStyle::State_Item;
        const QVariant tick = index.data(Qt::CheckStateRole);
        check.state |= tick.toInt() == Qt::Checked            ? QStyle::State_On
                       : tick.toInt() == Qt::PartiallyChecked ? QStyle::State_NoChange
                                                              : QStyle::State_Off;
        ctrl->style()->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &check, painter, ctrl);
        painter->restore();
    }

    // A click on the tick box ticks the row, as in the list.
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        // Other events return false and take the view's default handling.
        if (event->type() != QEvent::MouseButtonRelease &&
            event->type() != QEvent::MouseButtonPress &&
            event->type() != QEvent::MouseButtonDblClick)
            return false;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // A click with another button or outside the box is left to the view, so it selects the
        // cell as usual.
        if (mouse->button() != Qt::LeftButton ||
            !CheckRect(option.rect).contains(mouse->position().toPoint()))
            return false;
        // The model is written on the release only, with Qt::Checked, whatever the row's state was
        // before.
        if (event->type() == QEvent::MouseButtonRelease)
            model->setData(index, Qt::Checked, Qt::CheckStateRole);
        return true; // the press and a double click on the box do nothing else
    }

    // Where a cell's tick box lies: its top left corner.
    static QRect CheckRect(const QRect& cell) { return {cell.left() + 4, cell.top() + 4, 16, 16}; }

private:
    // The view is the delegate's Qt parent, so it outlives the delegate.
    DRThumbnailCtrl* ctrl;
};

} // namespace

// ---- The worker ---------------------------------------------------------------------------

ThumbThreadCache::ThumbThreadCache(Reader read, Done finished)
    : reader(std::move(read)), done(std::move(finished)), worker([this] { Run(); }) {}

// Stop joins the worker before any member is destroyed, so Run never touches a freed queue or
// callback.
ThumbThreadCache::~ThumbThreadCache() {
    Stop();
}

void ThumbThreadCache::Request(int index, CFileNode* node) {
    {
        const std::lock_guard<std::mutex> hold(lock);
        // After Stop nothing is queued; the queued set keeps an index from waiting twice, and Run
        // removes the index as it takes the job, so a row may be asked for again while it is being
        // decoded.
        if (stop || !queued.insert(index).second) return;
        // The request carries the generation current now; a later NewGeneration makes its result
        // stale in Store.
        queue.push_back({index, node, generation});
    }
    // Notified after the lock is released, so the woken worker does not wait on the mutex at once.
    wake.notify_one();
}

void ThumbThreadCache::DropQueued() {
    const std::lock_guard<std::mutex> hold(lock);
    queue.clear();
    queued.clear();
}

// Clearing and counting up under one lock means no request of the old generation can be queued
// after the count moves on; the job being decoded still finishes with its old number.
std::uint64_t ThumbThreadCache::NewGeneration() {
    const std::lock_guard<std::mutex> hold(lock);
    queue.clear();
    queued.clear();
    return ++generation;
}

std::uint64_t ThumbThreadCache::Generation() const {
    const std::lock_guard<std::mutex> hold(lock);
    return generation;
}

std::size_t ThumbThreadCache::Queued() const {
    const std::lock_guard<std::mutex> hold(lock);
    // Counts waiting requests only, not the job the worker is decoding.
    return queue.size();
}

bool ThumbThreadCache::Finished() const {
    const std::lock_guard<std::mutex> hold(lock);
    // True only once the worker has seen the stop flag and left Run.
    return finished;
}

void ThumbThreadCache::Stop() {
    {
        const std::lock_guard<std::mutex> hold(lock);
        stop = true;
    }
    wake.notify_all();
    // After the first join joinable is false, so a repeated Stop returns at once; Stop has to come
    // from a thread other than the worker, since a thread cannot join itself.
    if (worker.joinable()) worker.join();
}

void ThumbThreadCache::Run() {
    using namespace std::chrono_literals;
    for (;;) {
        Pending job{};
        {
            std::unique_lock<std::mutex> hold(lock);
            // An empty queue is looked at again every 100 ms, or as soon as a request comes.
            wake.wait_for(hold, 100ms, [this] { return stop || !queue.empty(); });
            // Stop takes precedence over queued work: requests still waiting are abandoned, not
            // drained.
            if (stop) {
                finished = true;
                return;
            }
            // A timeout with an empty queue goes back to waiting.
            if (queue.empty()) continue;
            job = queue.front();
            queue.pop_front();
            // Erasing the index here lets the same row be requested again while this job decodes.
            queued.erase(job.index);
        }
        // Reading and decoding run outside the lock, so requests can be queued and dropped
        // meanwhile.
        QImage picture;
        try {
            std::vector<std::uint8_t> bytes;
            // A read that fails or bytes that do not decode leave a null image, which Store
            // records as a failure mark.
            if (reader(job.node, bytes)) picture = DecodeThumbnail(bytes);
        } catch (const std::exception& e) {
            LogA3("thumbnail fail: %s", e.what());
            picture = QImage();
        }
        // done runs on the worker thread for every job taken, failures included.
        done(job.index, job.generation, std::move(picture));
    }
}

QImage DecodeThumbnail(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return {};
    // fromRawData wraps the caller's bytes without copying, so bytes must stay alive until the
    // picture is detached below.
    QBuffer device;
    device.setData(QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<qsizetype>(bytes.size())));
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device);
    // Auto-transform applies the image's own orientation, so the stored picture is upright.
    reader.setAutoTransform(true);
    const QSize natural = reader.size();
    // Decoders that can scale while decoding (JPEG) are asked for the small size directly.
    if (natural.isValid() &&
        !reader.transformation().testFlag(QImageIOHandler::TransformationRotate90))
        reader.setScaledSize(FitInside(natural, kPictureBox));
    QImage picture = reader.read();
    if (picture.isNull()) return {};
    // The second fit covers handlers that ignore the scaled size and the turned case; a 3000 x
    // 2250 photo is bounded by the 93-pixel height and comes out at about 124 x 93.
    const QSize fitted = FitInside(picture.size(), kPictureBox);
    if (fitted != picture.size())
        picture = picture.scaled(fitted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    picture.detach(); // nothing of it points into the borrowed bytes
    return picture;
}

// ---- The control --------------------------------------------------------------------------

DRThumbnailCtrl::DRThumbnailCtrl(FileListModel* model, ThumbThreadCache::Reader reader,
                                 QWidget* parent)
    : QListView(parent), rows(model) {
    setObjectName(QStringLiteral("thumbnails"));
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    // With uniform sizes and a fixed grid the view lays out cells without asking each row for its
    // size.
    setUniformItemSizes(true);
    setGridSize(QSize(kThumbCellWidth, kThumbCellHeight));
    setSpacing(0);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setItemDelegate(new ThumbDelegate(this));
    setModel(model);
    // Cells show the name column: its DisplayRole gives the caption, DecorationRole the fallback
    // icon and CheckStateRole the tick.
    setModelColumn(FileListModel::kName);
    // Results arrive from the worker as queued signals, read on this thread only.
    connect(this, &DRThumbnailCtrl::ThumbnailReady, this, &DRThumbnailCtrl::Store,
            Qt::QueuedConnection);
    // A reset changes what every row number means, so the cache and the pending requests are
    // dropped.
    connect(model, &QAbstractItemModel::modelReset, this, &DRThumbnailCtrl::RowsReplaced);
    // A sort moves the rows: the pictures are asked for again at their new places.
    connect(model, &QAbstractItemModel::layoutChanged, this, &DRThumbnailCtrl::RowsReplaced);
    // Rows scrolled away are not waited for: their requests are dropped, the visible ones
    // are asked for again as they are painted.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        thread->DropQueued();
        asked.clear();
    });
    // The worker starts here, after the connections; its callback only emits, and the queued
    // connection carries each result to Store on the view's thread.
    thread = std::make_unique<ThumbThreadCache>(
        std::move(reader), [this](int index, std::uint64_t generation, QImage picture) {
            emit ThumbnailReady(index, generation, std::move(picture));
        });
}

DRThumbnailCtrl::~DRThumbnailCtrl() {
    StopWorker();
}

void DRThumbnailCtrl::StopWorker() {
    // Once this returns no further ThumbnailReady is emitted and the nodes passed to Request are
    // no longer read.
    thread->Stop();
}

DRThumbnailCtrl::State DRThumbnailCtrl::StateOf(int row) const {
    const auto it = cache.constFind(row);
    if (it == cache.constEnd()) return State::kNone;
    // A null picture stored by Store is the failure mark.
    return it->failed ? State::kFailed : State::kPicture;
}

// Counts cached pictures, not failure marks; the count falls when ForgetFarRows removes entries.
int DRThumbnailCtrl::PicturesShown() const {
    int n = 0;
    for (const Entry& e : cache)
        n += e.failed ? 0 : 1;
    return n;
}

void DRThumbnailCtrl::Want(int row) const {
    // Const because paint calls it, hence the mutable asked; failure marks are in the cache too,
    // so a failed row is not retried until the cache forgets it.
    if (cache.contains(row) || asked.contains(row)) return;
    CFileNode* node = rows->NodeAt(row);
    // Rows without a node, folders and rows PreviewRefusal turns down are never queued and keep
    // their icon.
    if (node == nullptr || node->IsFolder() || PreviewRefusal(node) != 0) return;
    asked.insert(row, true);
    thread->Request(row, node);
}

void DRThumbnailCtrl::Store(int index, quint64 generation, const QImage& picture) {
    if (generation != thread->Generation()) return; // made for rows since replaced
    cache.insert(index, Entry{picture, picture.isNull()});
    asked.remove(index);
    // Past 2000 entries the cache is cut back to 1500: at 2001 entries 501 go at once, so trimming
    // runs about once per 500 results, not after each one.
    if (cache.size() > kMaxCached) ForgetFarRows();
    // Only the row's own cell is repainted.
    update(model()->index(index, modelColumn()));
}

void DRThumbnailCtrl::ForgetFarRows() {
    // The pictures farthest from the rows on screen go first; they are decoded again if the
    // user scrolls back to them.
    const QModelIndex top = indexAt(QPoint(1, 1));
    // The row at the viewport's top-left is the anchor; an empty view anchors at row 0.
    const int anchor = top.isValid() ? top.row() : 0;
    std::vector<int> rowsHeld;
    rowsHeld.reserve(static_cast<std::size_t>(cache.size()));
    for (auto it = cache.constBegin(); it != cache.constEnd(); ++it)
        rowsHeld.push_back(it.key());
    const auto keep = static_cast<std::size_t>(kMaxCached * 3 / 4);
    // nth_element puts the 1500 rows nearest the anchor first, in no particular order and in
    // linear time; the distance is the absolute row difference, so rows above and below the screen
    // weigh alike.
    std::nth_element(
        rowsHeld.begin(), rowsHeld.begin() + static_cast<std::ptrdiff_t>(keep), rowsHeld.end(),
        [anchor](int a, int b) { return std::abs(a - anchor) < std::abs(b - anchor); });
    // Everything after those 1500 is removed, pictures and failure marks alike.
    for (auto it = rowsHeld.begin() + static_cast<std::ptrdiff_t>(keep); it != rowsHeld.end(); ++it)
        cache.remove(*it);
}

void DRThumbnailCtrl::RowsReplaced() {
    // The new generation drops queued requests and makes any result in flight stale; with the
    // cache and asked cleared, every row is requested afresh on its next paint.
    thread->NewGeneration();
    cache.clear();
    asked.clear();
}

} // namespace app
