/*
 * Lets the user choose the folder the ticked files are saved into. It shows the ticked count and
 * size, a path field with a browse button, and a line of needed, free and total space that is
 * redrawn on every edit. The Recover button runs CheckAndAccept, which checks the destination,
 * asks when it lies on the source, then has the core check the ticked sizes before the dialog
 * accepts.
 */
#include "app/save_path_dialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStorageInfo>
#include <QVBoxLayout>
#include <algorithm>

#include "app/app_text.h"
#include "volume/recover_job.h"

namespace app {

namespace {

QString Size(std::uint64_t bytes) { return QString::fromStdString(recover::FormatSize(bytes)); }

}  // namespace

CSelPathSaveFilesDlg::CSelPathSaveFilesDlg(const recover::TickedTotals& totals, std::string sourcePath,
                                           recover::IDestinationFacts& destinationFacts, QWidget* parent)
    : QDialog(parent), ticked(totals), source(std::move(sourcePath)), facts(destinationFacts),
      path(new QLineEdit), space(new QLabel) {
    setObjectName(QStringLiteral("savePathDialog"));
    setWindowTitle(Text(kStrProductName));
    setMinimumWidth(560);
    auto* layout = new QVBoxLayout(this);
    // QString::replace changes every "%s" to the ticked size and every "%d" to the ticked file
    // count.
    auto* selected = new QLabel(Text(kStrSelectedInFiles).replace(QStringLiteral("%s"), Size(ticked.bytes))
                                    .replace(QStringLiteral("%d"), QString::number(ticked.files)));
    selected->setObjectName(QStringLiteral("selectedText"));
    layout->addWidget(selected);
    auto* row = new QHBoxLayout;
    path->setObjectName(QStringLiteral("savePath"));
    row->addWidget(path, 1);
    auto* browse = new QPushButton(QStringLiteral("..."));
    browse->setObjectName(QStringLiteral("browseButton"));
    row->addWidget(browse);
    layout->addLayout(row);
    space->setObjectName(QStringLiteral("spaceText"));
    layout->addWidget(space);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(Text(kStrRecover));
    layout->addWidget(buttons);

    // Redrawing on each text change keeps the space line in step with typing, not only with
    // browsing.
    connect(path, &QLineEdit::textChanged, this, [this] { ShowSpace(); });
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString chosen = QFileDialog::getExistingDirectory(this, Text(kStrRecover), Path());
        if (!chosen.isEmpty()) SetPath(chosen);
    });
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { CheckAndAccept(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    SetPath(QDir::homePath());
}

void CSelPathSaveFilesDlg::SetPath(const QString& text) {
    path->setText(QDir::toNativeSeparators(text));
    ShowSpace();
}

QString CSelPathSaveFilesDlg::Path() const { return path->text().trimmed(); }

void CSelPathSaveFilesDlg::ShowSpace() {
    // The nearest folder that exists answers for a destination still to be made.
    QString at = Path();
    // A destination still to be made is measured on its nearest existing parent, e.g. missing
    // "/home/u/new/out" becomes "/home/u/new", then "/home/u". When a path is its own parent, such
    // as a missing drive root, the up == at check ends the loop.
    while (!at.isEmpty() && !QFileInfo::exists(at)) {
        const QString up = QFileInfo(at).path();
        if (up == at) break;
        at = up;
    }
    // An empty path is measured on the root volume.
    const QStorageInfo volume(at.isEmpty() ? QDir::rootPath() : at);
    // Negative counts become 0, and an invalid volume shows 0 free and 0 total.
    const auto free = volume.isValid() ? static_cast<std::uint64_t>(std::max<qint64>(volume.bytesAvailable(), 0)) : 0;
    const auto total = volume.isValid() ? static_cast<std::uint64_t>(std::max<qint64>(volume.bytesTotal(), 0)) : 0;
    QString text = Text(kStrSpaceLine);
    // Fills the first three "%s" in order: needed, free, total. A template with fewer slots drops
    // the extra values.
    for (const std::uint64_t bytes : {ticked.bytes, free, total}) {
        const qsizetype slot = text.indexOf(QStringLiteral("%s"));
        if (slot >= 0) text.replace(slot, 2, Size(bytes));
    }
    space->setText(text);
}

bool CSelPathSaveFilesDlg::CheckAndAccept() {
    // A relative path is taken against the home folder, as the default is.
    const QString typed = Path();
    // An empty path stays empty so ValidateDestination reports it. Otherwise a relative path
    // resolves against the home folder and cleanPath folds "." and "..", e.g. "out/../saves"
    // becomes "<home>/saves".
    const std::string target =
        typed.isEmpty() ? std::string() : QDir::cleanPath(QDir::home().absoluteFilePath(typed)).toStdString();
    if (const std::int32_t code = recover::ValidateDestination(target, facts); code != 0) {
        Tell(this, Text(recover::DestinationCodeText(code)));
        return false;
    }
    // Reset on each attempt, so a confirmation from an earlier, rejected attempt does not carry
    // over.
    forced = false;
    if (recover::LiesOnSource(target, source, facts)) {
        if (!Ask(this, Text(kStrDestinationOnSource))) return false;
        forced = true;
    }
    recover::DestinationRequest request;
    request.destination = target;
    request.source = source;
    // The on-source case has already been asked, and a refusal has already returned.
    request.force = true;  // asked above
    request.tickedBytes = ticked.bytes;
    request.largestTickedFile = ticked.largestFile;
    request.tickedEncryptedFiles = ticked.encryptedFiles;
    if (const recover::DestinationVerdict verdict = recover::CheckDestination(request, facts); !verdict.Ok()) {
        Tell(this, Text(verdict.textId));
        return false;
    }
    // The field shows the cleaned absolute target that was checked, in native separators, before
    // the dialog closes.
    SetPath(QString::fromStdString(target));
    accept();
    return true;
}

}  // namespace app
