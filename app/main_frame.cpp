#include "app/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QStackedWidget>
#include <memory>

#include "app/app_text.h"
#include "app/file_browser_page.h"
#include "app/home_page.h"
#include "app/progress_dialogs.h"
#include "model/run_on_worker.h"
#include "storage/image_open.h"
#include "volume/scan_job.h"

namespace app {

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

CDRMainFrame::CDRMainFrame() : stack(new QStackedWidget), controller(stack), home(new CDRPageHome2) {
    setObjectName(QStringLiteral("mainFrame"));
    const QStringList version = QStringLiteral(HALYARD_VERSION).split(QLatin1Char('.'));
    setWindowTitle(Text(350) + QLatin1Char(' ') + version.value(0, QStringLiteral("0")) + QLatin1Char('.') +
                   version.value(1, QStringLiteral("0")) + QLatin1Char('.') + version.value(2, QStringLiteral("0")));
    resize(970, 680);
    setCentralWidget(stack);
    controller.PushPage(home);
    connect(home, &CDRPageHome2::ModeChanged, this, [this](int mode) { controller.SetMode(mode); });
    connect(home, &CDRPageHome2::ScanRequested, this, [this](const DriveRow& row) { ScanDeleted(row); });
}

bool CDRMainFrame::ScanDeleted(const DriveRow& row) {
    std::string error;
    std::shared_ptr<IStorageDev> device = storage::OpenImageFile(row.device.toStdString(), error);
    if (!device) {
        Tell(this, QString::fromStdString(error));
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
    request.offset = row.start;
    request.progress = &dialog;
    volume::ScanReport report = RunOnWorker([&request] { return volume::ScanVolume(request); }, [&dialog] {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        dialog.Refresh();
    });
    setEnabled(true);
    dialog.hide();
    switch (report.outcome) {
    case volume::ScanOutcome::kDone: break;
    case volume::ScanOutcome::kCancelled: return false;
    case volume::ScanOutcome::kUnrecognised: Tell(this, Text(280)); return false;
    default: Tell(this, QString::fromStdString(report.message)); return false;
    }
    if (!report.tree || report.tree->GetFirstChild() == nullptr) {
        Tell(this, Text(106));
        return false;
    }
    PruneEmptyFiles(report.tree->GetFirstChild());
    auto* page = new CDRFileBrowserPage(std::move(report.tree),
                                        ScanContext{device, row.device.toStdString(), controller.Mode()});
    connect(page, &CDRFileBrowserPage::BackRequested, this, [this] { controller.Back(); });
    connect(page, &CDRFileBrowserPage::HomeRequested, this, [this] { controller.Home(); });
    controller.PushPage(page);
    emit BrowserOpened(page);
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
