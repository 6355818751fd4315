/*
 * Shows the outcome of a batch save as plain lines, a clickable link to the destination folder and
 * a button for the report. The report, its header and the list of sources are moved into members
 * at construction. That lets AskAndSaveReport later ask for a file name and hand it to
 * SaveReportTo. SaveReportTo checks the path against the sources, writes the report and shows the
 * outcome in a status line that stays hidden until the first attempt.
 */
#include "app/save_summary_dialog.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/app_text.h"

namespace app {

CSaveCompleteDlg::CSaveCompleteDlg(const QStringList& lines, const QString& folder,
                                   volume::RecoverReport report_, recover::ReportHeader header_,
                                   std::vector<std::string> sources_, QWidget* parent)
    : QDialog(parent), report(std::move(report_)), header(std::move(header_)),
      sources(std::move(sources_)) {
    setObjectName(QStringLiteral("saveCompleteDialog"));
    setWindowTitle(Text(kStrProductName));
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(lines.join(QLatin1Char('\n')));
    text->setObjectName(QStringLiteral("summaryText"));
    layout->addWidget(text);
    // The folder goes in twice, escaped for HTML: as a file URL for the href and as the visible
    // text. A click is routed through linkActivated to the desktop's handler for that URL rather
    // than being handled by the label.
    auto* link = new QLabel(
        QStringLiteral("<a href=\"%1\">%2</a>")
            .arg(QUrl::fromLocalFile(folder).toString().toHtmlEscaped(), folder.toHtmlEscaped()));
    link->setObjectName(QStringLiteral("folderLink"));
    connect(link, &QLabel::linkActivated, this,
            [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); });
    layout->addWidget(link);
    reportStatus = new QLabel;
    reportStatus->setObjectName(QStringLiteral("reportStatus"));
    // Plain text, so an error message holding angle brackets or ampersands is shown as typed
    // rather than read as markup. The label stays hidden until a save is tried, which ReportStatus
    // relies on to answer empty.
    reportStatus->setTextFormat(Qt::PlainText);
    reportStatus->hide();
    layout->addWidget(reportStatus);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    auto* saveReport = buttons->addButton(Text(kStrSaveReport), QDialogButtonBox::ActionRole);
    saveReport->setObjectName(QStringLiteral("saveReportButton"));
    connect(saveReport, &QPushButton::clicked, this, &CSaveCompleteDlg::AskAndSaveReport);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}

void CSaveCompleteDlg::AskAndSaveReport() {
    const QStringList filters = Text(kStrReportFilters).split(QStringLiteral(";;"));
    QFileDialog dialog(this, Text(kStrSaveReportTitle));
    dialog.setObjectName(QStringLiteral("saveReportDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The toolkit's own dialog: the same on every desktop, and one tests can fill in.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilters(filters);
    // The first filter is the default, matching the xml default suffix below. The handler switches
    // the suffix to csv only when the second filter is chosen, so a name typed without an
    // extension gets the chosen format's extension.
    dialog.selectNameFilter(filters.value(0));
    dialog.setDefaultSuffix(QStringLiteral("xml"));
    connect(&dialog, &QFileDialog::filterSelected, &dialog,
            [&dialog, filters](const QString& filter) {
                dialog.setDefaultSuffix(filter == filters.value(1) ? QStringLiteral("csv")
                                                                   : QStringLiteral("xml"));
            });
    const QString folder = QString::fromStdString(report.folder);
    // Opens in the folder that contains the save folder, because absolutePath drops the last
    // component of the path.
    if (!folder.isEmpty()) dialog.setDirectory(QFileInfo(folder).absolutePath());
    dialog.selectFile(QStringLiteral("halyard-report.xml"));
    // Emitted before the modal exec so that a connected receiver can fill in and accept the
    // dialog. A cancelled dialog or an empty selection writes nothing.
    emit ReportDialogShown(&dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    SaveReportTo(dialog.selectedFiles().constFirst());
}

bool CSaveCompleteDlg::SaveReportTo(const QString& path) {
    // The path is made absolute first, so both the check against the sources and the status
    // message use the full path.
    const std::string file = QFileInfo(path).absoluteFilePath().toStdString();
    std::string error;
    // The file dialog asked before an existing file is replaced.
    if (const auto refused = volume::CheckReportPath(file, sources, false, true)) {
        error = *refused;
    } else if (volume::WriteSaveReport(report, header, file, recover::FormatForPath(file), true,
                                       error)) {
        ShowReportStatus(Text(kStrReportSaved).arg(QString::fromStdString(file)));
        return true;
    }
    ShowReportStatus(Text(kStrReportNotSaved).arg(QString::fromStdString(error)));
    return false;
}

void CSaveCompleteDlg::ShowReportStatus(const QString& text) {
    reportStatus->setText(text);
    reportStatus->show();
    adjustSize(); // the dialog grows by the new line
}

QString CSaveCompleteDlg::ReportStatus() const {
    return reportStatus->isHidden() ? QString() : reportStatus->text();
}

} // namespace app
