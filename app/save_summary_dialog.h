// The summary shown after a batch save: how it went, a link that opens the folder the files
// went to, and "Save report...", which writes the save's report (DFXML, or CSV for a name that
// ends in .csv) where the user chooses. The report itself is built by the core.
#pragma once

#include <QDialog>
#include <QStringList>
#include <string>
#include <vector>

#include "volume/recover_job.h"

class QFileDialog;
class QLabel;

namespace app {

class CSaveCompleteDlg : public QDialog {
    Q_OBJECT
public:
    // report and header are kept (copied) for "Save report..."; sources: every device and file
    // the save read, which the report may not be written over.
    CSaveCompleteDlg(const QStringList& lines, const QString& folder, volume::RecoverReport report,
                     recover::ReportHeader header, std::vector<std::string> sources,
                     QWidget* parent = nullptr);

    // Asks where with a file dialog (DFXML by default) and writes the report there.
    void AskAndSaveReport();
    // Writes the report to path (the format by its name); false with a message in the dialog.
    bool SaveReportTo(const QString& path);
    // The line under the summary that says where the report went, or why it did not.
    [[nodiscard]] QString ReportStatus() const;

signals:
    // The report's file dialog is about to be shown (modal); tests fill it in.
    void ReportDialogShown(QFileDialog* dialog);

private:
    void ShowReportStatus(const QString& text);

    volume::RecoverReport report;
    recover::ReportHeader header;
    std::vector<std::string> sources;
    QLabel* reportStatus;
};

} // namespace app
