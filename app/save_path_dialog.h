// The dialog where the user picks the folder the ticked files are saved under: what is ticked,
// the space it needs and the space there, and the destination checks on OK. A failing check
// keeps the dialog open with its message.
#pragma once

#include <QDialog>
#include <string>

#include "volume/recover_job.h"

class QLabel;
class QLineEdit;

namespace app {

class CSelPathSaveFilesDlg : public QDialog {
    Q_OBJECT
public:
    // facts answers the checks (the running system in the program, a fake in tests); not owned.
    CSelPathSaveFilesDlg(const recover::TickedTotals& ticked, std::string sourcePath,
                         recover::IDestinationFacts& facts, QWidget* parent = nullptr);

    void SetPath(const QString& path);
    [[nodiscard]] QString Path() const;
    // Whether the user agreed to a destination on the source's disk.
    [[nodiscard]] bool ForcedOntoSource() const { return forced; }
    // The checks of OK in their order; true when they all pass (the dialog then closes).
    bool CheckAndAccept();

private:
    void ShowSpace();

    recover::TickedTotals ticked;
    std::string source;
    recover::IDestinationFacts& facts;
    QLineEdit* path;
    QLabel* space;
    bool forced = false;
};

}  // namespace app
