#include "app/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <memory>

#include "app/app_text.h"
#include "app/file_browser_page.h"
#include "app/home_page.h"
#include "app/progress_dialogs.h"
#include "app/translations.h"
#include "model/run_on_worker.h"
#include "volume/whole_device_job.h"
#include "support/scan_options.h"
#include "volume/deep_scan.h"
#include "storage/read_guard.h"
#include "volume/scan_job.h"

namespace app {

namespace {

// Sectors the source could not give were read as zeros: the user hears how many and which,
// before looking at what was found.
void TellUnreadable(QWidget* parent) {
    const storage::UnreadableSummary seen = storage::UnreadableSectorsSeen();
    if (!seen.Empty()) Tell(parent, QString::fromStdString(seen.Describe()));
}

}  // namespace

void CDRRecModeController::PushPage(QWidget* page) {
    stack->addWidget(page);
    stack->setCurrentWidget(page);
}

void CDRRecModeController::Back() {
    if (stack->count() <= 1) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QWidget* top = stack->widget(stack->count() - 1);
    stack->removeWidget(top);
    delete top;
    stack->setCurrentIndex(stack->count() - 1);
    QApplication::restoreOverrideCursor();
}

void CDRRecModeController::Home() {
    while (stack->count() > 1)
        Back();
}

QWidget* CDRRecModeController::Top() const { return stack->currentWidget(); }
int CDRRecModeController::Depth() const { return stack->count(); }

CDRMainFrame::CDRMainFrame(bool systemDisks)
    : stack(new QStackedWidget), controller(stack), home(new CDRPageHome2(systemDisks)) {
    setObjectName(QStringLiteral("mainFrame"));
    Retitle();
    resize(970, 680);
    // The language command: a menu of the eleven languages below its button.
    auto* bar = addToolBar(Text(40017));
    bar->setObjectName(QStringLiteral("languageBar"));
    bar->setMovable(false);
    auto* languageButton = new QToolButton;
    languageButton->setObjectName(QStringLiteral("languageButton"));
    languageButton->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(languageButton);
    for (const LanguageMenuEntry& entry : kLanguageMenu) {
        const int identifier = entry.identifier;
        menu->addAction(QString::fromUtf8(entry.text), this, [this, identifier] { ChangeLanguage(identifier); });
    }
    languageButton->setMenu(menu);
    languageButton->setText(Text(40017));
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);
    languageAction = bar->addWidget(languageButton);
    setCentralWidget(stack);
    controller.PushPage(home);
    connect(home, &CDRPageHome2::ModeChanged, this, [this](int mode) { controller.SetMode(mode); });
    connect(home, &CDRPageHome2::ScanRequested, this, [this](const DriveRow& row) { ScanDeleted(row); });
}

void CDRMainFrame::Retitle() {
    const QStringList version = QStringLiteral(HALYARD_VERSION).split(QLatin1Char('.'));
    setWindowTitle(Text(350) + QLatin1Char(' ') + version.value(0, QStringLiteral("0")) + QLatin1Char('.') +
                   version.value(1, QStringLiteral("0")) + QLatin1Char('.') + version.value(2, QStringLiteral("0")));
}

bool CDRMainFrame::ChangeLanguage(int identifier) {
    if (!SelectLanguage(identifier)) return false;
    StoreLanguage(identifier);
    Retitle();
    if (auto* button = findChild<QToolButton*>(QStringLiteral("languageButton"))) button->setText(Text(40017));
    home->Retranslate();
    return true;
}

bool CDRMainFrame::ScanDeleted(const DriveRow& row) {
    const std::shared_ptr<IStorageDev> device = row.device;
    if (!device) {
        Tell(this, row.unavailable.isEmpty() ? Text(280) : row.unavailable);
        return false;
    }
    if (row.fsType == kFsBitLocker) {
        Tell(this, Text(387));
        return false;
    }
    CBuildDirectoryDlg dialog(this);
    dialog.show();
    setEnabled(false);
    dialog.setEnabled(true);
    volume::ScanRequest request;
    request.device = device.get();
    request.progress = &dialog;
    std::string failure;
    volume::ScanReport report = RunOnWorker(
        [&request] { return volume::ScanVolume(request); },
        [&dialog] {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            dialog.Refresh();
        },
        &failure);
    // A scan that stopped on an internal error is a failure with its reason, never "no files".
    if (!failure.empty()) report = volume::FailedScan(failure);
    setEnabled(true);
    dialog.hide();
    switch (report.outcome) {
    case volume::ScanOutcome::kDone: break;
    case volume::ScanOutcome::kCancelled: return false;
    case volume::ScanOutcome::kUnrecognised: Tell(this, Text(280)); return false;
    default: Tell(this, QString::fromStdString(report.message)); return false;
    }
    if (!report.tree || report.tree->GetFirstChild() == nullptr) {
        // Where sectors could not be read, that is why nothing was found: said so, not "no files".
        const storage::UnreadableSummary seen = storage::UnreadableSectorsSeen();
        Tell(this, seen.Empty() ? Text(106) : Text(106) + QLatin1Char('\n') + QString::fromStdString(seen.Describe()));
        return false;
    }
    PruneEmptyFiles(report.tree->GetFirstChild());
    TellUnreadable(this);
    OpenBrowser(std::move(report.tree), ScanContext{device, row.source.toStdString(), controller.Mode()});
    return true;
}

void CDRMainFrame::OpenBrowser(TreePtr tree, ScanContext context) {
    // The browser keeps its tick totals on a volume node at the top.
    if (!tree->IsFileSystemNode()) tree = TreePtr(WrapInRoot(tree.release()));
    static_cast<CFileSystemNode*>(tree.get())->RecomputeStatistics();
    auto* page = new CDRFileBrowserPage(std::move(tree), std::move(context));
    connect(page, &CDRFileBrowserPage::BackRequested, this, [this] { controller.Back(); });
    connect(page, &CDRFileBrowserPage::HomeRequested, this, [this] { controller.Home(); });
    connect(page, &CDRFileBrowserPage::DeepScanRequested, this, [this, page] { DeepScan(*page); });
    controller.PushPage(page);
    emit BrowserOpened(page);
}

bool CDRMainFrame::DeepScan(const CDRFileBrowserPage& from) {
    const ScanContext context = from.Context();
    if (!context.device) return false;
    ScanOptions options = GetScanOptions();
    SetMode(kModeFull, options);
    CIntelligentSearchingDialog scanning(this);
    CBuildDirectoryDlg building(this);
    scanning.show();
    setEnabled(false);
    scanning.setEnabled(true);
    building.setEnabled(true);
    std::string failure;
    volume::DeepScanReport report = RunOnWorker(
        [&] { return volume::RunDeepScan(context.device.get(), options, &scanning, &building); },
        [&] {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            scanning.Refresh();
            building.Refresh();
        },
        &failure);
    setEnabled(true);
    scanning.hide();
    building.hide();
    if (!failure.empty()) {
        Tell(this, QString::fromStdString(volume::FailedScan(failure).message));
        return false;
    }
    if (report.cancelled || !report.tree || report.tree->GetFirstChild() == nullptr) {
        if (!report.cancelled) Tell(this, Text(106));
        return false;
    }
    PruneEmptyFiles(report.tree->GetFirstChild());
    TellUnreadable(this);
    OpenBrowser(std::move(report.tree), ScanContext{context.device, context.sourcePath, 1});
    return true;
}

void CDRMainFrame::closeEvent(QCloseEvent* event) {
    if (auto* page = qobject_cast<CDRFileBrowserPage*>(controller.Top()); page != nullptr && !page->ConfirmLeave()) {
        event->ignore();
        return;
    }
    event->accept();
}

}  // namespace app
