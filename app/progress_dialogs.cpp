/*
 * Progress dialogs for four long jobs: building a directory tree, scanning a whole device, saving
 * many files and saving one file. Each splits its work between the job, which reports through
 * methods that only touch atomics or mutex-guarded strings, and the GUI thread, which redraws
 * labels and bars from those values on a timer or through the event pump. Cancelling always asks
 * for confirmation first, then sets a flag the job reads at its next report and disables the
 * button; reject is routed to the same request, so Escape asks instead of closing. DialogPump
 * builds the pump that keeps the GUI responsive while a job runs.
 */
#include "app/progress_dialogs.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QThread>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <map>
#include <vector>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app_text.h"
#include "volume/whole_device_job.h"

namespace app {

namespace {

// The bar's range is 0..1000 whatever the stage's total.
int Permille(std::uint64_t done, std::uint64_t total) {
    // A zero total gives 0 instead of dividing; 5 of 8 gives 625, and 3 of 2 (1500) is held at
    // 1000.
    if (total == 0) return 0;
    return static_cast<int>(std::min<std::uint64_t>(1000, done * 1000 / total));
}

// Milliseconds of a steady clock.
std::uint64_t NowMs() {
    // A steady clock, so elapsed times do not jump when the wall clock is changed.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The remaining-time texts of the core are English; "Calculating..." is shown in the language
// in use.
QString TimeText(const std::string& text) {
    // The core's text is compared with LoadText's form of the same string; only an exact match is
    // replaced by the translated text, anything else passes through unchanged.
    return text == LoadText(kStrCalculating) ? Text(kStrCalculating) : QString::fromStdString(text);
}

}  // namespace

EventPump DialogPump(std::function<void()> redraw, int refreshMs) {
    // The tick makes the redraws; it lives (on this thread) as long as a copy of the pump does.
    auto tick = std::make_shared<QTimer>();
    // The running timer guarantees that the blocking processEvents below returns at least every
    // refreshMs, so the redraw still runs when no other event arrives.
    tick->start(refreshMs);
    // Taken here, on the calling GUI thread, because the wake-up lambda runs on another thread
    // where the current thread's dispatcher would be a different one.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
    return EventPump(
        [tick, redraw = std::move(redraw)] {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            if (redraw) redraw();
        },
        // Called on the worker: the dispatcher's wake-up may be called from any thread, and a
        // wake-up before the wait makes that wait return at once.
        [dispatcher] {
            if (dispatcher != nullptr) dispatcher->wakeUp();
        });
}

QString FormatClock(std::uint64_t milliseconds) { return QString::fromStdString(FormatElapsed(milliseconds)); }

CBuildDirectoryDlg::CBuildDirectoryDlg(QWidget* parent)
    : QDialog(parent), stageText(new QLabel(Text(kStrBuildingTree))), bar(new QProgressBar),
      cancelButton(new QPushButton(Text(kStrCancel))) {
    setObjectName(QStringLiteral("buildDirectoryDialog"));
    setWindowTitle(Text(kStrProductName));
    setModal(false);
    // The same 0..1000 scale that Permille returns.
    bar->setRange(0, 1000);
    auto* layout = new QVBoxLayout(this);
    stageText->setMinimumWidth(360);
    layout->addWidget(stageText);
    layout->addWidget(bar);
    layout->addWidget(cancelButton, 0, Qt::AlignRight);
    connect(cancelButton, &QPushButton::clicked, this, &CBuildDirectoryDlg::RequestCancel);
}

std::int32_t CBuildDirectoryDlg::BeginStage(const std::string& text, std::uint64_t stageTotal) {
    {
        // The stage string is guarded because Refresh reads it on the GUI thread while the job
        // writes it.
        std::lock_guard<std::mutex> hold(stageLock);
        stage = text;
    }
    total.store(stageTotal);
    position.store(0);
    return Poll();
}
std::int32_t CBuildDirectoryDlg::Advance(std::uint64_t delta) {
    position.fetch_add(delta);
    return Poll();
}
std::int32_t CBuildDirectoryDlg::SetPosition(std::uint64_t value) {
    position.store(value);
    return Poll();
}
std::int32_t CBuildDirectoryDlg::EndStage() {
    // Ending a stage fills the bar whatever the last reported position was.
    position.store(total.load());
    return Poll();
}
// -1 once cancelled; every report method returns this, so the job learns of a cancel at its next
// report.
std::int32_t CBuildDirectoryDlg::Poll() { return cancelled.load() ? -1 : 0; }

void CBuildDirectoryDlg::Refresh() {
    std::string text;
    {
        std::lock_guard<std::mutex> hold(stageLock);
        text = stage;
    }
    // The cancelling text wins over the stage text; an empty stage leaves the label as it was.
    if (cancelled.load()) {
        stageText->setText(Text(kStrCancelling));
    } else if (!text.empty()) {
        stageText->setText(QString::fromStdString(text));
    }
    bar->setValue(Permille(position.load(), total.load()));
}

void CBuildDirectoryDlg::RequestCancel() {
    // A second request returns at once without asking again.
    if (cancelled.load()) return;
    // No is the default button, so pressing Enter keeps the build running.
    if (QMessageBox::question(this, Text(kStrProductName), Text(kStrAbortBuilding), QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes)
        return;
    cancelled.store(true);
    cancelButton->setEnabled(false);
    // Refreshes at once so the label shows the cancelling text without waiting for the next
    // redraw.
    Refresh();
}

// Overriding reject keeps Escape from closing the dialog while the build runs.
void CBuildDirectoryDlg::reject() { RequestCancel(); }

CIntelligentSearchingDialog::CIntelligentSearchingDialog(QWidget* parent, std::uint64_t deviceSectors,
                                                         const CFindCounts* findCounts)
    : QDialog(parent), text(new QLabel(Text(kStrScanningInProgress))), bar(new QProgressBar), percentText(new QLabel),
      sectorsText(new QLabel), speedText(new QLabel), elapsedText(new QLabel(QStringLiteral("0:0:0"))),
      remainingText(new QLabel), finds(new QTableWidget(0, 2)), stop(new QPushButton(Text(kStrCancel))),
      secondTimer(new QTimer(this)), sectors(deviceSectors), counts(findCounts) {
    setObjectName(QStringLiteral("searchingDialog"));
    setWindowTitle(QString::fromLatin1(kFullScanTitle));
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    text->setObjectName(QStringLiteral("scanStateText"));
    percentText->setObjectName(QStringLiteral("scanPercent"));
    sectorsText->setObjectName(QStringLiteral("scanSectors"));
    speedText->setObjectName(QStringLiteral("scanSpeed"));
    elapsedText->setObjectName(QStringLiteral("scanElapsed"));
    remainingText->setObjectName(QStringLiteral("scanRemaining"));
    finds->setObjectName(QStringLiteral("scanFinds"));
    stop->setObjectName(QStringLiteral("stopScanButton"));
    auto* layout = new QVBoxLayout(this);
    text->setMinimumWidth(440);
    auto* head = new QHBoxLayout;
    head->addWidget(text, 1);
    head->addWidget(percentText);
    layout->addLayout(head);
    layout->addWidget(bar);
    auto* facts = new QGridLayout;
    facts->addWidget(new QLabel(QStringLiteral("Sectors read:")), 0, 0);
    facts->addWidget(sectorsText, 0, 1);
    facts->addWidget(new QLabel(QStringLiteral("Speed:")), 1, 0);
    facts->addWidget(speedText, 1, 1);
    facts->addWidget(new QLabel(Text(kStrElapsedTime)), 2, 0);
    facts->addWidget(elapsedText, 2, 1);
    facts->addWidget(new QLabel(Text(kStrTimeLeft)), 3, 0);
    facts->addWidget(remainingText, 3, 1);
    facts->setColumnStretch(1, 1);
    layout->addLayout(facts);
    // The finds by type as they come: a short table, the most found first.
    finds->setHorizontalHeaderLabels({QStringLiteral("Found by content"), QStringLiteral("Files")});
    finds->verticalHeader()->hide();
    finds->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    finds->setColumnWidth(1, 80);
    finds->setEditTriggers(QAbstractItemView::NoEditTriggers);
    finds->setSelectionMode(QAbstractItemView::NoSelection);
    finds->setMinimumHeight(140);
    // The table is shown only when there are counts to read.
    finds->setVisible(counts != nullptr);
    layout->addWidget(finds, 1);
    layout->addWidget(stop, 0, Qt::AlignRight);
    // The stop button goes through reject, so it asks just like Escape does.
    connect(stop, &QPushButton::clicked, this, &CIntelligentSearchingDialog::reject);
    connect(secondTimer, &QTimer::timeout, this, &CIntelligentSearchingDialog::ShowElapsed);
    // This timer updates only the elapsed clock; the other figures change in ShowProgress.
    secondTimer->start(1000);
    clock.start();
    ShowProgress();
}

void CIntelligentSearchingDialog::SetRange(std::uint64_t low, std::uint64_t high) {
    // The base state records the range; its length and scale are also kept in atomics for the
    // GUI-side redraw.
    CScanProgressState::SetRange(low, high);
    blocks.store(high - low);
    scale.store(Scale());
}

void CIntelligentSearchingDialog::OnProgress(std::uint64_t position) {
    CScanProgressState::OnProgress(position);
    // position is taken as zero-based, so finishing block 0 counts as one block read.
    blocksRead.store(position + 1);
}

void CIntelligentSearchingDialog::Refresh() {
    // Touches no widget, only the guarded string, so it may run off the GUI thread; ShowProgress
    // later copies the string into its label.
    std::lock_guard<std::mutex> hold(remainingLock);
    remaining = RemainingText();
}

void CIntelligentSearchingDialog::ShowElapsed() {
    elapsedText->setText(QString::fromStdString(FormatHms(static_cast<std::uint64_t>(clock.elapsed()))));
}

void CIntelligentSearchingDialog::ShowProgress() {
    const std::uint64_t done = blocksRead.load(), all = blocks.load();
    // A step of at least 1 avoids dividing by zero and keeps the bar's maximum inside int:
    // 10,000,000 blocks with scale 100 give a range of 0..100,000.
    const std::uint64_t step = std::max<std::uint64_t>(1, scale.load());
    bar->setRange(0, static_cast<int>(std::max<std::uint64_t>(1, all / step)));
    // Blocks read beyond the total are clamped, so the bar never exceeds its maximum.
    bar->setValue(static_cast<int>(std::min(done, all) / step));
    // Integer percent: 25 of 200 blocks shows 12%.
    percentText->setText(QStringLiteral("%1%").arg(all == 0 ? 0 : done * 100 / all));
    // Blocks times kScanBlockSectors can overshoot when the final block is short, so the count is
    // capped at the device's sectors.
    const std::uint64_t read = std::min(done * kScanBlockSectors, sectors);
    sectorsText->setText(QStringLiteral("%1 of %2").arg(read).arg(sectors));
    const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    // Decimal megabytes per second of the sectors read so far; 0 until any time has elapsed.
    const double mbps = seconds > 0 ? static_cast<double>(read) * kSectorSize / seconds / 1e6 : 0.0;
    speedText->setText(QStringLiteral("%1 MB/s").arg(mbps, 0, 'f', 1));
    {
        std::lock_guard<std::mutex> hold(remainingLock);
        remainingText->setText(QString::fromStdString(remaining));
    }
    ShowFinds();
    // Re-set on every redraw, so the cancelling text is not lost once the stop is confirmed.
    if (Cancelled()) text->setText(Text(kStrCancellingScan));
    // Emitted on each redraw with the blocks read so far.
    emit Progressed(done);
}

void CIntelligentSearchingDialog::ShowFinds() {
    if (counts == nullptr) return;
    // Codes counted under one name (the RIFF and OLE families) add up.
    std::map<std::string, std::uint64_t> byName;
    for (std::size_t code = 0; code < CFindCounts::kCodes; ++code) {
        const auto c = static_cast<std::int32_t>(code);
        if (const std::uint64_t n = counts->Count(c); n > 0) byName[volume::FindTypeName(c)] += n;
    }
    std::vector<std::pair<std::string, std::uint64_t>> rows(byName.begin(), byName.end());
    // Most found first; stable_sort keeps equal counts in name order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    finds->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const auto& [name, n] = rows[static_cast<std::size_t>(r)];
        for (int c = 0; c < 2; ++c) {
            const QString value = c == 0 ? QString::fromStdString(name) : QString::number(n);
            QTableWidgetItem* item = finds->item(r, c);
            // Cells are created once and reused, and text is only set when it changed, so the
            // table does not flicker on every redraw.
            if (item == nullptr) {
                item = new QTableWidgetItem;
                if (c == 1) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
                finds->setItem(r, c, item);
            }
            if (item->text() != value) item->setText(value);
        }
    }
}

QStringList CIntelligentSearchingDialog::ShownTexts() const {
    return {percentText->text(), sectorsText->text(), speedText->text(), elapsedText->text(), remainingText->text()};
}

bool CIntelligentSearchingDialog::RequestCancel() {
    // Already cancelled counts as success without asking again.
    if (Cancelled()) return true;
    // When the user answers no, the scan goes on and false is returned.
    if (!Ask(this, Text(kStrScanningInProgress), Text(kStrStopScanning))) return false;
    // The yes is handed to the base scan state, which holds the cancel flag that Cancelled()
    // reads.
    AnswerStopQuestion(true);
    stop->setEnabled(false);
    text->setText(Text(kStrCancellingScan));
    return true;
}

void CIntelligentSearchingDialog::reject() { RequestCancel(); }

CRecoveringDlg::CRecoveringDlg(QWidget* parent)
    : QDialog(parent), fileText(new QLabel), countText(new QLabel), speedText(new QLabel), elapsedLabel(new QLabel),
      remainingLabel(new QLabel), elapsedText(new QLabel(FormatClock(0))), remainingText(new QLabel(Text(kStrCalculating))),
      bar(new QProgressBar), cancelButton(new QPushButton), secondTimer(new QTimer(this)) {
    setObjectName(QStringLiteral("recoveringDialog"));
    // A placeholder range until ShowAt sets the one BatchProgressRange gives.
    bar->setRange(0, 1);
    fileText->setObjectName(QStringLiteral("saveFile"));
    countText->setObjectName(QStringLiteral("saveCounts"));
    elapsedText->setObjectName(QStringLiteral("saveElapsed"));
    remainingText->setObjectName(QStringLiteral("saveRemaining"));
    cancelButton->setObjectName(QStringLiteral("cancelSaveButton"));
    auto* layout = new QVBoxLayout(this);
    fileText->setMinimumWidth(420);
    layout->addWidget(fileText);
    layout->addWidget(bar);
    layout->addWidget(countText);
    layout->addWidget(speedText);
    auto* times = new QGridLayout;
    times->addWidget(elapsedLabel, 0, 0);
    times->addWidget(elapsedText, 0, 1);
    times->addWidget(remainingLabel, 1, 0);
    times->addWidget(remainingText, 1, 1);
    times->setColumnStretch(1, 1);
    layout->addLayout(times);
    layout->addWidget(cancelButton, 0, Qt::AlignRight);
    connect(cancelButton, &QPushButton::clicked, this, &CRecoveringDlg::reject);
    connect(secondTimer, &QTimer::timeout, this, &CRecoveringDlg::RefreshIfDue);
    secondTimer->start(1000);
    // Set here too, so a refresh before BeginRecover has a start to measure from.
    startMs.store(NowMs());
    lastRefresh.start();
    // Sets every translatable text and makes the first refresh.
    Retranslate();
}

void CRecoveringDlg::Retranslate() {
    setWindowTitle(Text(kStrRecovering));
    elapsedLabel->setText(Text(kStrElapsedTime));
    remainingLabel->setText(Text(kStrTimeLeft));
    // The button text follows the cancel state, so a language change after cancelling still shows
    // the cancelling text.
    cancelButton->setText(cancelled.load() ? Text(kStrCancelling) : Text(kStrCancel));
    Refresh();
}

void CRecoveringDlg::changeEvent(QEvent* event) {
    // Texts are reapplied on a language change before the base dialog handles the event.
    if (event->type() == QEvent::LanguageChange) Retranslate();
    QDialog::changeEvent(event);
}

std::int32_t CRecoveringDlg::BeginRecover(std::int32_t fileCount, std::uint64_t totalBytes) {
    files.store(fileCount);
    bytes.store(totalBytes);
    startMs.store(NowMs());  // the start tick (the writer may call from its worker)
    return CheckCancel();
}
std::int32_t CRecoveringDlg::FileDone(std::int32_t count) {
    filesDone.fetch_add(count);
    return CheckCancel();
}
std::int32_t CRecoveringDlg::BytesDone(std::uint64_t count) {
    bytesDone.fetch_add(count);
    return CheckCancel();
}
std::int32_t CRecoveringDlg::BytesUndone(std::uint32_t count) {
    std::uint64_t now = bytesDone.load();
    // Subtracts without going below zero (100 done less 300 undone gives 0); on a failed exchange
    // now is reloaded and the step retried, so a concurrent add is not lost.
    while (!bytesDone.compare_exchange_weak(now, now > count ? now - count : 0)) {
    }
    return CheckCancel();
}
std::int32_t CRecoveringDlg::BeginFile(const char16_t* name) {
    std::lock_guard<std::mutex> hold(fileLock);
    // A null name is stored as empty.
    file = name != nullptr ? name : u"";
    return CheckCancel();
}
std::int32_t CRecoveringDlg::CheckCancel() { return cancelled.load() ? kRecoverCancelled : 0; }

void CRecoveringDlg::RefreshIfDue() {
    // The timer ticks every second, but any refresh (from Retranslate or a cancel) restarts
    // lastRefresh, so a tick within a second of it is skipped.
    if (lastRefresh.elapsed() >= 1000) Refresh();
}

void CRecoveringDlg::Refresh() { ShowAt(NowMs() - startMs.load()); }

void CRecoveringDlg::ShowAt(std::uint64_t elapsedMs) {
    lastRefresh.restart();
    if (cancelled.load()) {
        fileText->setText(Text(kStrCancelling));
    } else {
        std::lock_guard<std::mutex> hold(fileLock);
        fileText->setText(QString::fromStdU16String(file));
    }
    const std::uint64_t done = bytesDone.load(), all = bytes.load();
    const recover::ProgressRange range = recover::BatchProgressRange(all);
    // Both the range and the position are capped to fit the bar's int values.
    bar->setRange(0, static_cast<int>(std::min<std::uint64_t>(range.maximum, INT32_MAX)));
    bar->setValue(static_cast<int>(std::min<std::uint64_t>(recover::BatchProgressPosition(range, done), INT32_MAX)));
    countText->setText(Text(kStrSaveProgressCounts)
                           .arg(filesDone.load())
                           .arg(files.load())
                           .arg(FormatByteSize(done), FormatByteSize(all)));
    const double seconds = static_cast<double>(elapsedMs) / 1000.0;
    // Speed appears only after half a second with some bytes written; until then the label keeps
    // its previous text, empty at the start.
    if (seconds > 0.5 && done > 0) {
        speedText->setText(Text(kStrSaveRate).arg(FormatByteSize(static_cast<std::uint64_t>(static_cast<double>(done) / seconds))));
    }
    elapsedText->setText(FormatClock(elapsedMs));
    remainingText->setText(TimeText(recover::BatchRemainingText(elapsedMs, done, all)));
}

QString CRecoveringDlg::ElapsedText() const { return elapsedText->text(); }
QString CRecoveringDlg::RemainingText() const { return remainingText->text(); }

bool CRecoveringDlg::RequestCancel() {
    if (cancelled.load()) return true;
    if (!Ask(this, Text(kStrProductName), Text(kStrQuitSaving))) return false;
    cancelled.store(true);
    cancelButton->setText(Text(kStrCancelling));
    cancelButton->setEnabled(false);
    Refresh();
    return true;
}

void CRecoveringDlg::reject() { RequestCancel(); }

CRBClickRecoverFileDlg::CRBClickRecoverFileDlg(const QString& name, std::uint64_t fileSize, QWidget* parent)
    : QDialog(parent), nameText(new QLabel(name)), sizeText(new QLabel), elapsedLabel(new QLabel),
      remainingLabel(new QLabel), elapsedText(new QLabel(FormatClock(0))), remainingText(new QLabel(Text(kStrCalculating))),
      bar(new QProgressBar), cancelButton(new QPushButton), timer(new QTimer(this)), size(fileSize) {
    setObjectName(QStringLiteral("recoverFileDialog"));
    // The bar is a plain percentage.
    bar->setRange(0, 100);
    nameText->setObjectName(QStringLiteral("saveOneName"));
    sizeText->setObjectName(QStringLiteral("saveOneSize"));
    elapsedText->setObjectName(QStringLiteral("saveOneElapsed"));
    remainingText->setObjectName(QStringLiteral("saveOneRemaining"));
    cancelButton->setObjectName(QStringLiteral("cancelSaveOneButton"));
    nameText->setMinimumWidth(360);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(nameText);
    layout->addWidget(sizeText);
    layout->addWidget(bar);
    auto* times = new QGridLayout;
    times->addWidget(elapsedLabel, 0, 0);
    times->addWidget(elapsedText, 0, 1);
    times->addWidget(remainingLabel, 1, 0);
    times->addWidget(remainingText, 1, 1);
    times->setColumnStretch(1, 1);
    layout->addLayout(times);
    layout->addWidget(cancelButton, 0, Qt::AlignRight);
    connect(cancelButton, &QPushButton::clicked, this, &CRBClickRecoverFileDlg::reject);
    connect(timer, &QTimer::timeout, this, &CRBClickRecoverFileDlg::Refresh);
    // Refreshed twice a second, with no skip check.
    timer->start(500);
    startMs.store(NowMs());
    Retranslate();
}

void CRBClickRecoverFileDlg::Retranslate() {
    setWindowTitle(Text(kStrRecovering));
    elapsedLabel->setText(Text(kStrElapsedTime));
    remainingLabel->setText(Text(kStrTimeLeft));
    cancelButton->setText(cancelled.load() ? Text(kStrCancelling) : Text(kStrCancel));
    Refresh();
}

void CRBClickRecoverFileDlg::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) Retranslate();
    QDialog::changeEvent(event);
}

// The file count is not used; the byte total and the start tick are reset for the one file.
std::int32_t CRBClickRecoverFileDlg::BeginRecover(std::int32_t, std::uint64_t totalBytes) {
    size.store(totalBytes);
    done.store(0);
    startMs.store(NowMs());
    return CheckCancel();
}
std::int32_t CRBClickRecoverFileDlg::FileDone(std::int32_t) {
    // Once the file is finished the bar shows 100 whatever the byte count says.
    finished.store(true);
    return CheckCancel();
}
std::int32_t CRBClickRecoverFileDlg::BytesDone(std::uint64_t count) {
    done.fetch_add(count);
    return CheckCancel();
}
std::int32_t CRBClickRecoverFileDlg::BytesUndone(std::uint32_t count) {
    std::uint64_t now = done.load();
    // The same clamped subtraction as the batch dialog's: never below zero, retried when another
    // thread changed the count.
    while (!done.compare_exchange_weak(now, now > count ? now - count : 0)) {
    }
    return CheckCancel();
}
// The name is fixed when the dialog is built, so the one given here is not used.
std::int32_t CRBClickRecoverFileDlg::BeginFile(const char16_t*) { return CheckCancel(); }
std::int32_t CRBClickRecoverFileDlg::CheckCancel() { return cancelled.load() ? kRecoverCancelled : 0; }

void CRBClickRecoverFileDlg::Refresh() { ShowAt(NowMs() - startMs.load()); }

void CRBClickRecoverFileDlg::ShowAt(std::uint64_t elapsedMs) {
    const std::uint64_t all = size.load(), written = done.load();
    sizeText->setText(QString::fromStdString(recover::FormatSize(all, true)));
    // A percent from the written bytes until FileDone sets finished.
    bar->setValue(finished.load() ? 100 : static_cast<int>(recover::SingleFilePercent(written, all)));
    elapsedText->setText(FormatClock(elapsedMs));
    remainingText->setText(TimeText(recover::SingleFileRemainingText(elapsedMs, written, all)));
}

QString CRBClickRecoverFileDlg::ElapsedText() const { return elapsedText->text(); }
QString CRBClickRecoverFileDlg::RemainingText() const { return remainingText->text(); }
QString CRBClickRecoverFileDlg::SizeText() const { return sizeText->text(); }

bool CRBClickRecoverFileDlg::RequestCancel() {
    if (cancelled.load()) return true;
    if (!Ask(this, Text(kStrProductName), Text(kStrQuitSaving))) return false;
    cancelled.store(true);
    cancelButton->setText(Text(kStrCancelling));
    cancelButton->setEnabled(false);
    // Unlike the batch dialog, no refresh is run here; the next timer tick redraws.
    return true;
}

void CRBClickRecoverFileDlg::reject() { RequestCancel(); }

}  // namespace app
