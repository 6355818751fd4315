/*
 * Runs the main window: a stack of pages with the home page at the bottom, a language menu and a
 * settings button above it. A scan started from the home page goes to ScanDeleted in deleted-files
 * mode and to ScanWholeDevice in every other mode. Each scan or build runs on a worker through
 * RunOnWorker while this thread pumps its progress dialog, with the window disabled and only the
 * dialog enabled. Results become new pages on the stack. An empty deleted-files scan leads to
 * OfferMore, and found partitions lead to a partition page whose build request goes through
 * BuildAndBrowse to the file browser.
 */
#include "app/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/app_text.h"
#include "app/file_browser_page.h"
#include "app/found_partitions_page.h"
#include "app/settings_dialog.h"
#include "app/home_page.h"
#include "app/progress_dialogs.h"
#include "app/translations.h"
#include "model/run_on_worker.h"
#include "support/log.h"
#include "support/scan_options.h"
#include "volume/deep_scan.h"
#include "storage/read_guard.h"
#include "volume/file_jobs.h"
#include "volume/scan_job.h"
#include "volume/session.h"
#include "volume/whole_device_job.h"

namespace app {

namespace {

// Sectors the source could not give were read as zeros: the user hears how many and which,
// before looking at what was found.
void TellUnreadable(QWidget* parent) {
    // The sectors read as zeros so far, described to the user only when there is at least one.
    const storage::UnreadableSummary seen = storage::UnreadableSectorsSeen();
    if (!seen.Empty()) Tell(parent, QString::fromStdString(seen.Describe()));
}

}  // namespace

// The stack becomes the page's parent, so the page is deleted when Back removes it.
void CDRRecModeController::PushPage(QWidget* page) {
    stack->addWidget(page);
    stack->setCurrentWidget(page);
}

// The bottom page, the home page, is never removed. At depth 3 the page at index 2 is deleted and
// the page at index 1 is shown; the wait cursor stays up while the page is destroyed.
void CDRRecModeController::Back() {
    if (stack->count() <= 1) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QWidget* top = stack->widget(stack->count() - 1);
    stack->removeWidget(top);
    delete top;
    stack->setCurrentIndex(stack->count() - 1);
    QApplication::restoreOverrideCursor();
}

// Goes through Back one page at a time, so every page above the home page is deleted.
void CDRRecModeController::Home() {
    while (stack->count() > 1)
        Back();
}

QWidget* CDRRecModeController::Top() const { return stack->currentWidget(); }
int CDRRecModeController::Depth() const { return stack->count(); }

// The home page is pushed first, so it is the page that Back and Home never remove.
CDRMainFrame::CDRMainFrame(bool systemDisks)
    : stack(new QStackedWidget), controller(stack), home(new CDRPageHome2(systemDisks)) {
    setObjectName(QStringLiteral("mainFrame"));
    Retitle();
    resize(970, 680);
    // The language command: a menu of the eleven languages below its button.
    auto* bar = addToolBar(Text(kStrLanguage));
    bar->setObjectName(QStringLiteral("languageBar"));
    bar->setMovable(false);
    languageButton = new QToolButton;
    languageButton->setObjectName(QStringLiteral("languageButton"));
    languageButton->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(languageButton);
    for (const LanguageMenuEntry& entry : kLanguageMenu) {
        const int identifier = entry.identifier;
        // The identifier is copied into a local so that each action's lambda keeps its own entry's
        // value.
        menu->addAction(QString::fromUtf8(entry.text), this, [this, identifier] { ChangeLanguage(identifier); });
    }
    languageButton->setMenu(menu);
    languageButton->setText(Text(kStrLanguage));
    auto* spacer = new QWidget;
    // The expanding spacer pushes the settings and language buttons to the far end of the bar.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);
    settingsButton = new QToolButton;
    settingsButton->setObjectName(QStringLiteral("settingsButton"));
    settingsButton->setText(Text(kStrSettings));
    settingsButton->setToolTip(Text(kStrSettingsHint));
    connect(settingsButton, &QToolButton::clicked, this, &CDRMainFrame::OpenSettings);
    bar->addWidget(settingsButton);
    languageAction = bar->addWidget(languageButton);
    setCentralWidget(stack);
    controller.PushPage(home);
    // Keeps the controller's mode equal to the home page's radio choice, which the scan dispatch
    // below reads.
    connect(home, &CDRPageHome2::ModeChanged, this, [this](int mode) { controller.SetMode(mode); });
    connect(home, &CDRPageHome2::ScanRequested, this, [this](const DriveRow& row) {
        if (controller.Mode() == kModeDeleted) {
            ScanDeleted(row);
        } else {
            ScanWholeDevice(row);
        }
    });
    connect(home, &CDRPageHome2::OpenScanRequested, this,
            [this](const DriveRow& row, const QString& path) { OpenScan(row, path); });
}

// Opens a saved scan file over the row's device. A row without a device shows its own reason, or
// the unrecognised file system text when that reason is empty.
bool CDRMainFrame::OpenScan(const DriveRow& row, const QString& path) {
    if (!row.device) {
        Tell(this, row.unavailable.isEmpty() ? Text(kStrUnrecognisedFs) : row.unavailable);
        return false;
    }
    volume::Session session;
    const volume::SessionResult result = volume::OpenSession(path.toStdString(), row.device.get(), session);
    if (!result.Ok() || !session.tree) {
        Tell(this, Text(kStrScanNotOpened).arg(QString::fromStdString(result.reason)));
        return false;
    }
    // Maps the saved mode name to a mode: "full", "partition" and "media" each have their own
    // mode, and any other name falls back to deleted-files mode.
    const int mode = session.mode == "full" ? kModeFull : session.mode == "partition" ? kModePartition
                     : session.mode == "media" ? kModeDigitalMedia : kModeDeleted;
    // The tree is as the browser that saved it (or the scan) left it: nothing more to prune.
    OpenBrowser(std::move(session.tree), ScanContext{row.device, row.source.toStdString(), mode}, false);
    return true;
}

void CDRMainFrame::Retitle() {
    const QStringList version = QStringLiteral(HALYARD_VERSION).split(QLatin1Char('.'));
    setWindowTitle(Text(kStrProductName) + QLatin1Char(' ') + version.value(0, QStringLiteral("0")) + QLatin1Char('.') +
                   version.value(1, QStringLiteral("0")) + QLatin1Char('.') + version.value(2, QStringLiteral("0")));
}

void CDRMainFrame::Retranslate() {
    Retitle();
    languageButton->setText(Text(kStrLanguage));
    settingsButton->setText(Text(kStrSettings));
    settingsButton->setToolTip(Text(kStrSettingsHint));
}

// Refreshes this window's own texts on a language change, then passes the event on to QMainWindow.
void CDRMainFrame::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) Retranslate();
    QMainWindow::changeEvent(event);
}

// When SelectLanguage refuses the identifier, nothing is stored and false is returned. Otherwise
// the choice is stored before the change is announced to the open windows.
bool CDRMainFrame::ChangeLanguage(int identifier) {
    if (!SelectLanguage(identifier)) return false;
    StoreLanguage(identifier);
    // Every open window and page shows its texts again now (each on its language change).
    AnnounceLanguageChange();
    return true;
}

// Remembered images are restored before the command-line ones are added, so they come first in the
// lists. Each remembered file that no longer exists is reported in its own message.
void CDRMainFrame::OpenImages(const QStringList& commandLine) {
    for (const QString& gone : home->RestoreImages())
        Tell(this, Text(kStrImageGone).arg(gone));
    if (!commandLine.isEmpty()) home->AddImages(commandLine);
}

bool CDRMainFrame::ScanDeleted(const DriveRow& row) {
    const std::shared_ptr<IStorageDev> device = row.device;
    if (!device) {
        Tell(this, row.unavailable.isEmpty() ? Text(kStrUnrecognisedFs) : row.unavailable);
        return false;
    }
    // A BitLocker volume cannot be read for deleted files until it is unlocked, so no scan is
    // started.
    if (row.fsType == kFsBitLocker) {
        Tell(this, Text(kStrUnlockBitLocker));
        return false;
    }
    CBuildDirectoryDlg dialog(this);
    dialog.show();
    // The window is disabled but the dialog is enabled again, so the dialog stays usable while the
    // worker runs.
    setEnabled(false);
    dialog.setEnabled(true);
    volume::ScanRequest request;
    request.device = device.get();
    request.progress = &dialog;
    request.liveClusters = true;  // the Condition column's overwrite check
    std::string failure;
    // The worker's scan runs while DialogPump refreshes the dialog on this thread. An internal
    // error in the job fills failure instead of returning a report.
    volume::ScanReport report = RunOnWorker(
        [&request] { return volume::ScanVolume(request); },
        DialogPump([&dialog] { dialog.Refresh(); }),
        &failure);
    // A scan that stopped on an internal error is a failure with its reason, never "no files".
    if (!failure.empty()) report = volume::FailedScan(failure);
    // The window is enabled and the dialog hidden before any outcome message is shown.
    setEnabled(true);
    dialog.hide();
    switch (report.outcome) {
    case volume::ScanOutcome::kDone: break;
    case volume::ScanOutcome::kCancelled: return false;
    case volume::ScanOutcome::kUnrecognised: Tell(this, Text(kStrUnrecognisedFs)); return false;
    default: Tell(this, QString::fromStdString(report.message)); return false;
    }
    // A missing tree, or a root with no child, leads to the offer of a deep scan or a media scan
    // instead of an empty browser.
    if (!report.tree || report.tree->GetFirstChild() == nullptr) return OfferMore(row);
    TellUnreadable(this);
    // The context holds its own shared pointer to the device, so the device outlives the row. The
    // live clusters move into the context for the overwrite check.
    ScanContext context{device, row.source.toStdString(), controller.Mode()};
    context.liveClusters = std::move(report.liveClusters);
    OpenBrowser(std::move(report.tree), std::move(context));
    return true;
}

// prune is true for fresh scans. Saved sessions and carved trees only have their statistics
// recomputed, so their nodes are left as they are.
void CDRMainFrame::OpenBrowser(TreePtr tree, ScanContext context, bool prune) {
    // The browser keeps its tick totals on a volume node at the top.
    if (!tree->IsFileSystemNode()) tree = TreePtr(WrapInRoot(tree.release()));
    auto* root = static_cast<CFileSystemNode*>(tree.get());
    if (prune) {
        volume::PruneForBrowsing(root);
    } else {
        root->RecomputeStatistics();
    }
    auto* page = new CDRFileBrowserPage(std::move(tree), std::move(context));
    connect(page, &CDRFileBrowserPage::BackRequested, this, [this] { controller.Back(); });
    connect(page, &CDRFileBrowserPage::HomeRequested, this, [this] { controller.Home(); });
    // The page pointer is captured, so a deep scan reads the context of the browser that asked for
    // it.
    connect(page, &CDRFileBrowserPage::DeepScanRequested, this, [this, page] { DeepScan(*page); });
    controller.PushPage(page);
    emit BrowserOpened(page);
}

bool CDRMainFrame::DeepScan(const CDRFileBrowserPage& from) { return DeepScanOf(from.Context()); }

// A context without a device returns false without a message. The options come from the settings,
// switched to full mode for this scan.
bool CDRMainFrame::DeepScanOf(const ScanContext& context) {
    if (!context.device) return false;
    ScanOptions options = GetScanOptions();
    SetMode(kModeFull, options);
    CIntelligentSearchingDialog scanning(this, context.device->GetSectorCount());
    CBuildDirectoryDlg building(this);
    // Only the searching dialog is shown here. Both dialogs are enabled and passed to the scan,
    // and both are pumped while it runs.
    scanning.show();
    emit ScanProgressShown(&scanning);
    setEnabled(false);
    scanning.setEnabled(true);
    building.setEnabled(true);
    std::string failure;
    volume::DeepScanReport report = RunOnWorker(
        [&] { return volume::RunDeepScan(context.device.get(), options, &scanning, &building); },
        DialogPump([&] {
            scanning.ShowProgress();
            building.Refresh();
        }),
        &failure);
    setEnabled(true);
    scanning.hide();
    building.hide();
    if (!failure.empty()) {
        Tell(this, QString::fromStdString(volume::FailedScan(failure).message));
        return false;
    }
    // A stopped scan or build still shows what it found: the volumes built before the stop,
    // else the files found by content.
    if (!report.tree || Walk(report.tree.get(), false, 0).files == 0) {
        Tell(this, Text(kStrNoFilesFound));
        return false;
    }
    TellUnreadable(this);
    OpenBrowser(std::move(report.tree), ScanContext{context.device, context.sourcePath, 1});
    return true;
}

// The message carries the unreadable-sector summary as well, because TellUnreadable is not reached
// on this path.
bool CDRMainFrame::OfferMore(const DriveRow& row) {
    // Nothing found is not the end: the whole source can still be read for the volume's lost
    // folders (the deep scan) or for pictures, music and videos by their content.
    QString text = Text(kStrNoFilesFound);
    const storage::UnreadableSummary seen = storage::UnreadableSectorsSeen();
    if (!seen.Empty()) text += QLatin1Char('\n') + QString::fromStdString(seen.Describe());
    text += QStringLiteral("\n\nA deep scan reads the whole of \"%1\" for the folders and files the volume lost; "
                           "Digital Media Recovery finds pictures, music and videos on it by their content.")
                .arg(row.name);
    // Choice 0 starts a deep scan of the row's device, choice 1 a Digital Media Recovery scan. Any
    // other result, such as closing the question, ends with false.
    switch (Choose(this, text, {Text(kStrDeepScan), Text(kStrDigitalMediaRecovery)})) {
    case 0: return DeepScanOf(ScanContext{row.device, row.source.toStdString(), 0});
    case 1: return ScanWholeDeviceAs(row, kModeDigitalMedia);
    default: return false;
    }
}

bool CDRMainFrame::ScanWholeDevice(const DriveRow& row) { return ScanWholeDeviceAs(row, controller.Mode()); }

// Shared by the home page's scan and the media choice in OfferMore. mode is passed in rather than
// read from the controller, so OfferMore can run a mode other than the selected one.
bool CDRMainFrame::ScanWholeDeviceAs(const DriveRow& row, int mode) {
    const std::shared_ptr<IStorageDev> device = row.device;
    if (!device) {
        LogA(2, "FullScan pDevice==NULL return");
        Tell(this, row.unavailable.isEmpty() ? QStringLiteral("FullScan pDevice==NULL return") : row.unavailable);
        return false;
    }
    if (mode == kModeFull && row.fsType == kFsBitLocker) {
        Tell(this, Text(kStrUnlockBitLocker));
        return false;
    }
    // In partition mode, or in media mode on a whole disk, a disk that holds BitLocker only gets a
    // warning, and the scan goes on.
    if (row.holdsBitLocker && (mode == kModePartition || (mode == kModeDigitalMedia && row.wholeDisk))) Tell(this, Text(kStrBitLockerOnDisk));

    // The counts are owned here and stay alive until this function returns, because both the
    // dialog and the job are given the same pointer.
    auto counts = std::make_unique<volume::CFindCounts>();
    CIntelligentSearchingDialog dialog(this, device->GetSectorCount(), counts.get());
    dialog.show();
    setEnabled(false);
    dialog.setEnabled(true);
    emit ScanProgressShown(&dialog);
    volume::WholeDeviceRequest request;
    request.device = device.get();
    request.mode = mode;
    request.options = WholeDeviceOptions(mode);
    request.progress = &dialog;
    request.counts = counts.get();
    std::string failure;
    // The whole job (the block loop, then the ranking and the sizes of the carved finds) runs on
    // a worker; this thread keeps the window and the dialog alive.
    auto scan = std::make_unique<volume::WholeDeviceScan>(RunOnWorker(
        [&request] { return volume::ScanWholeDevice(request); },
        DialogPump([&dialog] { dialog.ShowProgress(); }),
        &failure));
    // One last refresh after the worker returns, so the dialog's final counts are shown before it
    // is hidden.
    dialog.ShowProgress();
    setEnabled(true);
    dialog.hide();
    if (!failure.empty()) {
        Tell(this, QString::fromStdString(volume::FailedScan(failure).message));
        return false;
    }
    if (!scan->report.started) {
        Tell(this, QStringLiteral("The scan could not start (no memory for its read-ahead buffers)."));
        return false;
    }
    TellUnreadable(this);
    const ScanContext context{device, row.source.toStdString(), mode};
    const bool volumes = !scan->report.partitions.empty();
    // With volumes found in full or partition mode, the user picks volumes on a partition page.
    // The context is captured by value because the local copy ends with this function.
    if (volumes && (mode == kModeFull || mode == kModePartition)) {
        auto* page = new CFullScanPartitionPage(std::move(scan), device, row.name, row.wholeDisk);
        connect(page, &CFullScanPartitionPage::BuildRequested, this,
                [this, page, context](const std::vector<volume::PartitionChoice>& choice) {
                    BuildAndBrowse(page->Scan(), choice, context);
                });
        connect(page, &CFullScanPartitionPage::BackRequested, this, [this] { controller.Back(); });
        connect(page, &CFullScanPartitionPage::HomeRequested, this, [this] { controller.Home(); });
        controller.PushPage(page);
        emit PartitionPageOpened(page);
        return true;
    }
    // In partition mode with no volume found, the user is told, and the scan goes on to the
    // browser only if files were carved by content.
    if (mode == kModePartition) {
        const bool carved = scan->report.tree && Walk(scan->report.tree.get(), false, 0).files > 0;
        Tell(this, QStringLiteral("No lost partitions were found on \"%1\".").arg(row.name) +
                       (carved ? QStringLiteral(" The files found by their content are shown.") : QString()));
        if (!carved) return false;
    }
    // Digital Media Recovery builds the suggested volumes itself (each kept to its pictures and
    // multimedia); with no volume, every mode shows the files found by content.
    return BuildAndBrowse(*scan, std::nullopt, context);
}

// choice is nullopt when the user chose no volumes, and the build then decides from the scan
// itself.
bool CDRMainFrame::BuildAndBrowse(volume::WholeDeviceScan& scan, std::optional<std::vector<volume::PartitionChoice>> choice,
                                  const ScanContext& context) {
    CBuildDirectoryDlg dialog(this);
    dialog.show();
    setEnabled(false);
    dialog.setEnabled(true);
    volume::WholeDeviceBuildRequest request;
    request.choice = std::move(choice);
    request.progress = &dialog;
    std::string failure;
    volume::WholeDeviceTree built = RunOnWorker(
        [&] { return volume::BuildWholeDeviceTree(scan, request); },
        DialogPump([&dialog] { dialog.Refresh(); }),
        &failure);
    setEnabled(true);
    dialog.hide();
    if (!failure.empty()) {
        Tell(this, QString::fromStdString(volume::FailedScan(failure).message));
        return false;
    }
    // A refused choice of volumes shows one of two messages. For too many volumes, "%d" in the
    // text is replaced by kMaxChosenPartitions.
    if (built.outcome == volume::BuildOutcome::kRefused) {
        Tell(this, built.verdict == volume::ChoiceVerdict::kTooMany
                       ? Text(kStrSelectNoMorePartitions).replace(QStringLiteral("%d"), QString::number(kMaxChosenPartitions))
                       : Text(kStrCheckPartitions));
        return false;
    }
    QStringList notes;
    for (const std::string& note : built.notes) notes << QString::fromStdString(note);
    // The indices in failed count from zero, so index 0 is shown as "Found partition 1".
    for (const std::size_t f : built.failed) notes << QStringLiteral("Found partition %1 could not be read.").arg(f + 1);
    if (!notes.isEmpty()) Tell(this, notes.join(QLatin1Char('\n')));
    // A tree of empty folders ("Raw Files" on a blank disk) has nothing to show either.
    if (!built.tree || Walk(built.tree.get(), false, 0).files == 0) {
        Tell(this, Text(kStrNoFilesFound));
        return false;
    }
    // Carved trees are opened without pruning; every other tree is pruned for browsing.
    OpenBrowser(std::move(built.tree), context, !built.carved);
    return true;
}

void CDRMainFrame::OpenSettings() {
    CScanSettingsDlg dialog(this);
    dialog.exec();
}

// Only the page on top is asked. A browser page must confirm leaving, and a partition page asks
// because its results are not saved.
void CDRMainFrame::closeEvent(QCloseEvent* event) {
    if (auto* page = qobject_cast<CDRFileBrowserPage*>(controller.Top()); page != nullptr && !page->ConfirmLeave()) {
        event->ignore();
        return;
    }
    // The found partitions are not kept either.
    if (qobject_cast<CFullScanPartitionPage*>(controller.Top()) != nullptr && !Ask(this, Text(kStrResultsNotSaved))) {
        event->ignore();
        return;
    }
    event->accept();
}

}  // namespace app
