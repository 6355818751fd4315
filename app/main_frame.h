// The main window, its page stack (the home page at the bottom) and the recovery mode.
#pragma once

#include <QMainWindow>

#include "model/file_node.h"
#include <vector>

class QStackedWidget;

namespace app {

class CDRPageHome2;
class CDRFileBrowserPage;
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

signals:
    // A browser page was opened (tests drive it from here).
    void BrowserOpened(app::CDRFileBrowserPage* page);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Retitle();
    void OpenBrowser(TreePtr tree, struct ScanContext context);

    QStackedWidget* stack;
    CDRRecModeController controller;
    QAction* languageAction = nullptr;
    CDRPageHome2* home;
};

}  // namespace app
