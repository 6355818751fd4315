// The main window, its page stack (the home page at the bottom) and the recovery mode.
#pragma once

#include <QMainWindow>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include "model/file_node.h"
#include "volume/whole_device_job.h"

class QStackedWidget;
class QToolButton;

namespace app {

class CDRPageHome2;
class CDRFileBrowserPage;
class CFullScanPartitionPage;
class CIntelligentSearchingDialog;
struct ScanContext;
struct DriveRow;

// The chosen mode and the pages above the home page.
class CDRRecModeController {
public:
    explicit CDRRecModeController(QStackedWidget* stack) : stack(stack) {}
    void SetMode(int value) { mode = value; }
    [[nodiscard]] int Mode() const { return mode; }
    // Puts page on top (the stack owns it).
    void PushPage(QWidget* page);
    // Destroys the top page and shows the one below it.
    void Back();
    // Destroys every page above the home page.
    void Home();
    [[nodiscard]] QWidget* Top() const;
    [[nodiscard]] int Depth() const;

private:
    QStackedWidget* stack;  // not owned
    int mode = 0;
};

class CDRMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // systemDisks: list the machine's disks and drives besides the images the user adds.
    explicit CDRMainFrame(bool systemDisks = true);

    [[nodiscard]] CDRPageHome2* HomePage() const { return home; }
    [[nodiscard]] CDRRecModeController& Controller() { return controller; }
    // Runs Deleted Recovery on row and opens the browser on what it found; false when nothing
    // was opened (refused, cancelled, nothing found).
    bool ScanDeleted(const DriveRow& row);
    // Switches the user-interface language (an identifier of the language menu) and keeps the
    // choice; false when its texts cannot be loaded.
    bool ChangeLanguage(int identifier);
    // The deep scan of the device a Deleted Recovery page scanned: the whole-device scan, the
    // found volumes that are the scanned one (else the files found by content), in a new
    // browser page; false when nothing was opened.
    bool DeepScan(const CDRFileBrowserPage& from);
    // Full, Partition or Digital Media Recovery (the controller's mode) of row: the whole-device
    // scan under its progress dialog, then the found-partitions page (Full Recovery with volumes
    // found, Partition Recovery) or the browser; false when nothing was opened.
    bool ScanWholeDevice(const DriveRow& row);
    // The same in the given mode (1, 2 or 3).
    bool ScanWholeDeviceAs(const DriveRow& row, int mode);
    // Builds the chosen partitions (none: the suggested ones) of a scan and opens the browser
    // on them; false when nothing was opened (refused, cancelled, no files).
    bool BuildAndBrowse(volume::WholeDeviceScan& scan, std::optional<std::vector<volume::PartitionChoice>> choice,
                        const ScanContext& context);
    // Opens the scan kept in path over row's device and the browser on it; false (after
    // telling why) when the file cannot be opened or was made of another source.
    bool OpenScan(const DriveRow& row, const QString& path);
    // The scan settings dialog (modal).
    void OpenSettings();
    // At start: lists the images remembered from earlier runs (those gone are dropped) and the
    // images given on the command line.
    void OpenImages(const QStringList& commandLine);

signals:
    // A browser page was opened (tests drive it from here).
    void BrowserOpened(app::CDRFileBrowserPage* page);
    // The found-partitions page was opened.
    void PartitionPageOpened(app::CFullScanPartitionPage* page);
    // A whole-device scan's progress dialog is up and its scan about to start.
    void ScanProgressShown(app::CIntelligentSearchingDialog* dialog);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Retitle();
    void Retranslate();
    // prune: leave out the files of 0 bytes (trees built from file-system structures).
    void OpenBrowser(TreePtr tree, ScanContext context, bool prune = true);
    bool DeepScanOf(const ScanContext& context);
    // Deleted Recovery found nothing on row: offers the deep scan and Digital Media Recovery.
    bool OfferMore(const DriveRow& row);

    QStackedWidget* stack;
    CDRRecModeController controller;
    QAction* languageAction = nullptr;
    QToolButton* languageButton = nullptr;
    QToolButton* settingsButton = nullptr;
    CDRPageHome2* home;
};

}  // namespace app
