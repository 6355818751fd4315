/*
 * Builds the page that lists the volumes a whole-device scan found, together with a to-scale
 * picture of the device. Three pieces of state are shared by the methods: ticked (candidate
 * indexes), options (one per candidate) and all (the show-more switch). Each list row stores its
 * candidate index under kCandidateRole, so ticks and options follow candidates rather than row
 * positions when Fill rebuilds the rows. Choice gathers the ticked rows in list order, and Next
 * checks them with CheckChoice before emitting BuildRequested.
 */
#include "app/found_partitions_page.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/app_text.h"
#include "volume/whole_device_job.h"
#include "storage/fs_type.h"
#include "support/utf16.h"
#include "volume/volume_list.h"

namespace app {

namespace {

// The column order used by kWidths, kHeaders and every row; kColumns is the column count.
enum Column {
    kPartition = 0,
    kLabel,
    kStart,
    kSize,
    kSuggested,
    kOptions,
    kFiles,
    kFolders,
    kColumns
};
// One pixel width per column, in Column order.
constexpr int kWidths[kColumns] = {150, 120, 80, 80, 80, 120, 80, 82};
// Text ids of the column headers, in Column order.
constexpr std::int32_t kHeaders[kColumns] = {296, 189, 297, 298, 299, 300, 301, 302};
// The text colour of suggested rows; kOtherColour is used for other rows and for the labels drawn
// on coloured boxes.
const QColor kSuggestedColour(0, 160, 0);
const QColor kOtherColour(30, 30, 30);
// The role holding each row's index into the scan's partitions.
constexpr int kCandidateRole = Qt::UserRole + 1;

// The 1-based position followed by the file system's name, so candidate index 0 is shown as "1 "
// and its type name.
QString CandidateName(const CSearchedPartitionInfo& p, std::size_t index) {
    return QStringLiteral("%1 %2").arg(index + 1).arg(QString::fromLatin1(FsTypeName(p.fsType)));
}

// "%s" of a numbered text filled with name.
QString WithName(std::int32_t id, const QString& name) {
    QString text = Text(id);
    text.replace(QStringLiteral("%s"), name);
    return text;
}

} // namespace

CPartitionLayoutView::CPartitionLayoutView(std::uint64_t deviceSectors,
                                           std::vector<Range> tableRanges,
                                           std::vector<Range> foundRanges, QWidget* parent)
    : QWidget(parent), sectors(deviceSectors), table(std::move(tableRanges)),
      found(std::move(foundRanges)) {
    setObjectName(QStringLiteral("partitionLayout"));
    setMinimumHeight(114);
    // The picture grows in width only; its height stays fixed.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CPartitionLayoutView::Select(std::optional<std::size_t> index) {
    selected = index;
    // update() schedules a repaint, so the highlight changes at the next paint.
    update();
}

void CPartitionLayoutView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const int captionWidth = 110;
    const int bandHeight = 30;
    // The drawing area starts after the 110-pixel caption column and keeps an 8-pixel margin at
    // the top and right. Its width is at least 1, so a very narrow widget still paints.
    const QRect area(captionWidth, 8, std::max(1, width() - captionWidth - 8), bandHeight);
    // A sector range as a rectangle in the band at top, at least 3 pixels wide.
    auto rectOf = [&](const Range& r, int top) {
        // Pixels per sector. A zero-sector device gives a scale of 0, so every box is drawn 3
        // pixels wide at the left edge.
        const double scale =
            sectors == 0 ? 0.0 : static_cast<double>(area.width()) / static_cast<double>(sectors);
        // Start and end are clipped to the device size, so a range past the device's end is cut
        // short. Example: area width 400 and 1,000,000 sectors give a scale of 0.0004; a range at
        // 500,000 with 250,000 sectors is drawn at left+200, 100 pixels wide.
        const std::uint64_t first = std::min(r.first, sectors);
        const std::uint64_t end = std::min(sectors, r.first + std::min(r.count, sectors));
        const int x = area.left() + static_cast<int>(static_cast<double>(first) * scale);
        const int w = std::max(3, static_cast<int>(static_cast<double>(end - first) * scale));
        // The box is cut at the area's right edge, so the 3-pixel minimum cannot spill past it.
        return QRect(x, top, std::min(w, area.right() - x + 1), bandHeight);
    };
    const struct {
        const std::vector<Range>* ranges;
        const char* caption;
        int top;
        bool found;
    } bands[] = {{&table, "Partition table", area.top(), false},
                 {&found, "Found volumes", area.top() + bandHeight + 12, true}};
    for (const auto& band : bands) {
        const QRect whole(area.left(), band.top, area.width(), bandHeight);
        // The bands, their frames and captions take the palette's colours (light or dark); the
        // coloured ranges carry dark text of their own.
        painter.fillRect(whole, palette().color(QPalette::Base));
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawRect(whole.adjusted(0, 0, -1, -1));
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(QRect(4, band.top, captionWidth - 8, bandHeight),
                         Qt::AlignVCenter | Qt::AlignLeft, QString::fromLatin1(band.caption));
        // An empty band shows a short note instead of boxes.
        if (band.ranges->empty()) {
            painter.setPen(palette().color(QPalette::Text));
            painter.drawText(whole, Qt::AlignCenter,
                             band.found ? QStringLiteral("none")
                                        : QStringLiteral("no partition listed"));
            continue;
        }
        for (std::size_t i = 0; i < band.ranges->size(); ++i) {
            const Range& r = (*band.ranges)[i];
            const QRect box = rectOf(r, band.top);
            // The highlight applies only in the found band and only to the selected index; an
            // empty optional never equals i.
            const bool highlight = band.found && selected == i;
            // Table partitions are blue and found volumes green. The selected found volume is
            // amber with a red-orange frame.
            const QColor fill = !band.found ? QColor(120, 160, 220)
                                : highlight ? QColor(255, 196, 0)
                                            : QColor(140, 200, 140);
            painter.fillRect(box, fill);
            painter.setPen(highlight ? QColor(200, 60, 0) : QColor(60, 60, 60));
            painter.drawRect(box.adjusted(0, 0, -1, -1));
            painter.setPen(kOtherColour);
            // The label is elided to fit inside the box, less 2 pixels of padding on each side.
            const QString shown =
                painter.fontMetrics().elidedText(r.text, Qt::ElideRight, box.width() - 4);
            painter.drawText(box.adjusted(2, 0, -2, 0), Qt::AlignCenter, shown);
        }
    }
    // The scale: the first sector and the device's size at the ends.
    const int scaleTop = area.top() + 2 * bandHeight + 14;
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect scaleRow(area.left(), scaleTop, area.width(), height() - scaleTop);
    painter.drawText(scaleRow, Qt::AlignLeft | Qt::AlignTop, QStringLiteral("0"));
    painter.drawText(
        scaleRow, Qt::AlignRight | Qt::AlignTop,
        QStringLiteral("%1 sectors, %2").arg(sectors).arg(FormatByteSize(sectors * kSectorSize)));
}

CFullScanPartitionPage::CFullScanPartitionPage(std::unique_ptr<volume::WholeDeviceScan> ownedScan,
                                               std::shared_ptr<IStorageDev> source,
                                               const QString& name, bool wholeDisk, QWidget* parent)
    : QWidget(parent), scan(std::move(ownedScan)), device(std::move(source)), list(new QTreeWidget),
      heading(new QLabel(WithName(wholeDisk ? 320 : 321, name))), detail(new QLabel),
      showMore(new QPushButton(Text(kStrShowMore))) {
    setObjectName(QStringLiteral("foundPartitionsPage"));
    const PartitionCandidates& found = scan->report.partitions;
    // One option per found candidate, all starting at "as found", so options[i] is indexed by
    // candidate.
    options.assign(found.size(), kNoOption);
    // The suggested choice's candidate indexes become the first ticks, so the suggested rows open
    // ticked.
    for (const std::size_t i : [this] {
             std::vector<std::size_t> picks;
             for (const volume::PartitionChoice& c : volume::SuggestedChoice(*scan))
                 picks.push_back(c.index);
             return picks;
         }())
        ticked.insert(i);

    list->setObjectName(QStringLiteral("partitionList"));
    list->setColumnCount(kColumns);
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    QStringList headers;
    for (const std::int32_t id : kHeaders)
        headers << Text(id);
    list->setHeaderLabels(headers);
    for (int c = 0; c < kColumns; ++c)
        list->setColumnWidth(c, kWidths[c]);
    // The size header is right-aligned to match the size cells.
    list->headerItem()->setTextAlignment(kSize, Qt::AlignRight | Qt::AlignVCenter);

    // The picture: the partitions the table lists now, and every volume found.
    std::vector<CPartitionLayoutView::Range> tableRanges, foundRanges;
    PartitionList current;
    // The device's current partitions. Without a device, or when none are listed, the table band
    // shows its empty note.
    if (device && volume::ListVolumes(device.get(), current) > 0) {
        for (const PartitionEntry& e : current)
            tableRanges.push_back(
                {e.firstSector, e.sectorCount, QString::fromLatin1(FsTypeName(e.fsType))});
    }
    // Found ranges follow the scan's partition order, so index i here is candidate i, as Select
    // expects.
    for (std::size_t i = 0; i < found.size(); ++i)
        foundRanges.push_back(
            {found[i]->startSector, found[i]->sectorCount, CandidateName(*found[i], i)});
    // A missing device gives 0 sectors, which draws every box at its minimum width.
    layoutView = new CPartitionLayoutView(device ? device->GetSectorCount() : 0,
                                          std::move(tableRanges), std::move(foundRanges));

    heading->setObjectName(QStringLiteral("layoutHeading"));
    detail->setObjectName(QStringLiteral("rankDetail"));
    showMore->setObjectName(QStringLiteral("showMoreButton"));
    showMore->setCheckable(true);
    auto* tickAll = new QPushButton(Text(kStrSelectAll));
    tickAll->setObjectName(QStringLiteral("tickAllButton"));
    auto* untickAll = new QPushButton(Text(kStrDeselectAll));
    untickAll->setObjectName(QStringLiteral("untickAllButton"));
    auto* back = new QPushButton(Text(kStrBack));
    back->setObjectName(QStringLiteral("backButton"));
    auto* home = new QPushButton(Text(kStrHome));
    home->setObjectName(QStringLiteral("homeButton"));
    auto* next = new QPushButton(Text(kStrNext));
    next->setObjectName(QStringLiteral("nextButton"));
    next->setDefault(true);
    for (QPushButton* b : {showMore, tickAll, untickAll, back, home, next})
        b->setMinimumSize(103, 29);

    auto* layout = new QVBoxLayout(this);
    // The title text has the maximum number of chosen partitions filled in.
    auto* title = new QLabel(Text(kStrFoundVolumesTitle).arg(kMaxChosenPartitions));
    title->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(list, 1);
    layout->addWidget(detail);
    layout->addWidget(heading);
    layout->addWidget(layoutView);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(showMore);
    buttons->addWidget(tickAll);
    buttons->addWidget(untickAll);
    buttons->addStretch(1);
    buttons->addWidget(back);
    buttons->addWidget(home);
    buttons->addWidget(next);
    layout->addLayout(buttons);

    // Keeps the label and button pointers, plus name and wholeDisk, so a language change can set
    // every fixed text again.
    retranslate = [this, title, tickAll, untickAll, back, home, next, name, wholeDisk] {
        QStringList texts;
        for (const std::int32_t id : kHeaders)
            texts << Text(id);
        list->setHeaderLabels(texts);
        heading->setText(WithName(wholeDisk ? 320 : 321, name));
        title->setText(Text(kStrFoundVolumesTitle).arg(kMaxChosenPartitions));
        showMore->setText(Text(kStrShowMore));
        tickAll->setText(Text(kStrSelectAll));
        untickAll->setText(Text(kStrDeselectAll));
        back->setText(Text(kStrBack));
        home->setText(Text(kStrHome));
        next->setText(Text(kStrNext));
    };
    connect(showMore, &QPushButton::toggled, this, &CFullScanPartitionPage::ShowMore);
    connect(tickAll, &QPushButton::clicked, this, [this] { TickAll(true); });
    connect(untickAll, &QPushButton::clicked, this, [this] { TickAll(false); });
    connect(next, &QPushButton::clicked, this, &CFullScanPartitionPage::Next);
    // Back and Home leave the page only after the user confirms in Ask.
    connect(back, &QPushButton::clicked, this, [this] {
        if (Ask(this, Text(kStrResultsNotSaved))) emit BackRequested();
    });
    connect(home, &QPushButton::clicked, this, [this] {
        if (Ask(this, Text(kStrResultsNotSaved))) emit HomeRequested();
    });
    // Moving the current row updates the detail text and the picture's highlight.
    connect(list, &QTreeWidget::currentItemChanged, this, &CFullScanPartitionPage::RowSelected);
    // Keeps ticked in step with the tick boxes of column 0. TickAll and SetTicked change boxes
    // through setCheckState and so reach this handler; Fill blocks the list's signals, so its own
    // changes do not.
    connect(list, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        if (column != kPartition) return;
        const auto candidate =
            static_cast<std::size_t>(item->data(kPartition, kCandidateRole).toULongLong());
        if (item->checkState(kPartition) == Qt::Checked) {
            ticked.insert(candidate);
        } else {
            ticked.erase(candidate);
        }
    });
    // Fill runs last, once every widget it touches exists.
    Fill();
}

// Rebuilds the rows in the scan's partition order. Unsuggested candidates are skipped unless all
// is set, and at most kMaxRows rows are listed.
void CFullScanPartitionPage::Fill() {
    const PartitionCandidates& found = scan->report.partitions;
    // The list's signals stay blocked while it is rebuilt, so RowSelected is called explicitly at
    // the end instead.
    const QSignalBlocker quiet(list);
    list->clear();
    // Rows that are no longer listed lose their ticks.
    std::set<std::size_t> kept;
    int rows = 0;
    for (std::size_t i = 0; i < found.size() && rows < kMaxRows; ++i) {
        const CSearchedPartitionInfo& p = *found[i];
        if (!all && p.suggestion == 0) continue;
        auto* item = new QTreeWidgetItem(list);
        // Storing the candidate index lets a row be matched to its candidate after filtering has
        // shifted row positions.
        item->setData(kPartition, kCandidateRole, static_cast<qulonglong>(i));
        item->setText(kPartition, CandidateName(p, i));
        item->setText(kLabel, QString::fromStdString(support::Utf16ToUtf8(p.Label())));
        item->setText(kStart, QString::number(p.startSector));
        item->setText(kSize, FormatByteSize(p.sectorCount * kSectorSize));
        item->setTextAlignment(kSize, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(kSuggested, QString::fromStdString(SuggestedText(p.rank)));
        item->setText(kFiles, QString::number(p.filesMatched));
        item->setText(kFolders, QString::number(p.foldersMatched));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        const bool on = ticked.count(i) != 0;
        if (on) kept.insert(i);
        item->setCheckState(kPartition, on ? Qt::Checked : Qt::Unchecked);
        // Suggested candidates are drawn in green across every column; the rest in the dark
        // colour.
        const QColor colour = p.suggestion != 0 ? kSuggestedColour : kOtherColour;
        for (int c = 0; c < kColumns; ++c)
            item->setForeground(c, colour);
        // A new combo is made on each Fill and takes its current item from options, so a chosen
        // option survives a refill.
        if (QWidget* cell = OptionsCell(i)) list->setItemWidget(item, kOptions, cell);
        ++rows;
    }
    // Only the ticks of listed rows survive. For example, a ticked unsuggested candidate hidden by
    // switching ShowMore off comes back unticked when it is shown again.
    ticked = std::move(kept);
    // Selecting the first row makes the detail text and the highlight show it.
    if (list->topLevelItemCount() > 0) list->setCurrentItem(list->topLevelItem(0));
    RowSelected();
}

QWidget* CFullScanPartitionPage::OptionsCell(std::size_t candidate) {
    const volume::PartitionOffers offers = volume::OffersOf(*scan->report.partitions[candidate]);
    // No combo is made when the candidate offers no option.
    if (!offers.firstFat && !offers.secondFat && !offers.mftOnly) return nullptr;
    auto* box = new QComboBox;
    box->setObjectName(QStringLiteral("options%1").arg(candidate));
    box->addItem(QStringLiteral("As found"), kNoOption);
    if (offers.firstFat) box->addItem(QStringLiteral("FAT1"), kFat1);
    if (offers.secondFat) box->addItem(QStringLiteral("FAT2"), kFat2);
    if (offers.mftOnly) box->addItem(QStringLiteral("$MFT Only"), kMftOnly);
    // findData returns -1 when the stored option is not offered, and max turns that into index 0,
    // "As found".
    box->setCurrentIndex(std::max(0, box->findData(options[candidate])));
    // Every selection writes straight into options for this candidate.
    connect(box, &QComboBox::currentIndexChanged, this, [this, box, candidate](int index) {
        options[candidate] = static_cast<Option>(box->itemData(index).toInt());
    });
    return box;
}

std::size_t CFullScanPartitionPage::CandidateOf(int row) const {
    const QTreeWidgetItem* item = list->topLevelItem(row);
    // A missing row gives the scan's partition count, an index no candidate has, so it never
    // matches a real candidate.
    return item == nullptr
               ? scan->report.partitions.size()
               : static_cast<std::size_t>(item->data(kPartition, kCandidateRole).toULongLong());
}

bool CFullScanPartitionPage::SetTicked(std::size_t candidate, bool on) {
    for (int r = 0; r < list->topLevelItemCount(); ++r) {
        if (CandidateOf(r) != candidate) continue;
        // setCheckState fires itemChanged, and the handler updates ticked.
        list->topLevelItem(r)->setCheckState(kPartition, on ? Qt::Checked : Qt::Unchecked);
        return true;
    }
    return false;
}

// Returns false when the candidate is not listed, when its row has no combo, or when the combo
// lacks the option. A successful setCurrentIndex fires the combo's handler, which stores the
// option.
bool CFullScanPartitionPage::SetOption(std::size_t candidate, Option option) {
    for (int r = 0; r < list->topLevelItemCount(); ++r) {
        if (CandidateOf(r) != candidate) continue;
        auto* box = qobject_cast<QComboBox*>(list->itemWidget(list->topLevelItem(r), kOptions));
        const int index = box == nullptr ? -1 : box->findData(option);
        if (index < 0) return false;
        box->setCurrentIndex(index);
        return true;
    }
    return false;
}

// Does nothing when the state is unchanged. The button's signals are blocked, so setChecked cannot
// re-enter through toggled when this is called from code.
void CFullScanPartitionPage::ShowMore(bool on) {
    if (all == on) return;
    all = on;
    const QSignalBlocker quiet(showMore);
    showMore->setChecked(on);
    Fill();
}

// Changes only the listed rows; each change passes through the itemChanged handler.
void CFullScanPartitionPage::TickAll(bool on) {
    for (int r = 0; r < list->topLevelItemCount(); ++r)
        list->topLevelItem(r)->setCheckState(kPartition, on ? Qt::Checked : Qt::Unchecked);
}

std::vector<volume::PartitionChoice> CFullScanPartitionPage::Choice() const {
    std::vector<volume::PartitionChoice> choice;
    for (int r = 0; r < list->topLevelItemCount(); ++r) {
        const std::size_t i = CandidateOf(r);
        if (ticked.count(i) == 0) continue;
        const Option o = options[i];
        // Maps the option to the fields of PartitionChoice: FAT1 gives 1, FAT2 gives 2, and
        // anything else 0; "$MFT Only" sets the last flag. For example, kFat2 gives {i, 2, false}.
        choice.push_back({i, o == kFat1 ? 1 : o == kFat2 ? 2 : 0, o == kMftOnly});
    }
    return choice;
}

bool CFullScanPartitionPage::Next() {
    const std::vector<volume::PartitionChoice> choice = Choice();
    // A choice naming a candidate the scan lacks is refused without a message.
    switch (volume::CheckChoice(*scan, choice)) {
    case volume::ChoiceVerdict::kOk:
        break;
    case volume::ChoiceVerdict::kNoneChosen:
        Tell(this, Text(kStrCheckPartitions));
        return false;
    case volume::ChoiceVerdict::kTooMany:
        Tell(this, Text(kStrSelectNoMorePartitions).replace(QStringLiteral("%d"), QString::number(kMaxChosenPartitions)));
        return false;
    case volume::ChoiceVerdict::kNoSuchPartition:
        return false;
    }
    emit BuildRequested(choice);
    return true;
}

void CFullScanPartitionPage::changeEvent(QEvent* event) {
    // retranslate is tested because a language change could reach the page before the constructor
    // assigns it.
    if (event->type() == QEvent::LanguageChange && retranslate) retranslate();
    QWidget::changeEvent(event);
}

QString CFullScanPartitionPage::DetailText() const {
    return detail->text();
}

void CFullScanPartitionPage::RowSelected() {
    const QTreeWidgetItem* item = list->currentItem();
    // No current row, as in an empty list, clears the detail text and the highlight.
    if (item == nullptr) {
        detail->clear();
        layoutView->Select(std::nullopt);
        return;
    }
    const auto i = static_cast<std::size_t>(item->data(kPartition, kCandidateRole).toULongLong());
    const CSearchedPartitionInfo& p = *scan->report.partitions[i];
    detail->setText(QString::fromStdString(RankDetailText(p.rank)));
    // The candidate index doubles as the picture's found index, because both follow the scan's
    // partition order.
    layoutView->Select(i);
}

} // namespace app
