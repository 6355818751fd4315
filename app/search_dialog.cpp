#include "app/search_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/app_text.h"

namespace app {

CSearchFileDlg::CSearchFileDlg(CFileNode* location, CFileSystemNode* volumeRoot, QWidget* parent)
    : QDialog(parent), location(location), volumeRoot(volumeRoot), name(new QLineEdit),
      autoSelect(new QCheckBox(Text(kStrAutoSelectFiles))), sizeOn(new QCheckBox(Text(kStrSize))),
      sizeKind(new QComboBox), sizeKb(new QSpinBox), matchCase(new QCheckBox(Text(kStrCaseSensitive))) {
    setObjectName(QStringLiteral("searchDialog"));
    setWindowTitle(Text(kStrSearch));
    name->setObjectName(QStringLiteral("searchName"));
    name->setMaxLength(256);
    name->setPlaceholderText(QStringLiteral("*"));
    sizeKind->addItems({Text(kStrSmallerThan), Text(kStrBiggerThan)});
    sizeKb->setRange(0, 1'000'000'000);
    sizeKb->setSuffix(QStringLiteral(" KB"));
    auto* form = new QFormLayout;
    form->addRow(Text(kStrNameLabel), name);
    auto* size = new QHBoxLayout;
    size->addWidget(sizeOn);
    size->addWidget(sizeKind);
    size->addWidget(sizeKb, 1);
    form->addRow(size);
    form->addRow(matchCase);
    form->addRow(autoSelect);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &CSearchFileDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CSearchFileDlg::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    resize(420, sizeHint().height());
}

void CSearchFileDlg::SetNameText(const QString& text) { name->setText(text); }

void CSearchFileDlg::accept() {
    SearchCriteria criteria;
    criteria.nameText = name->text().isEmpty() ? u"*" : name->text().toStdU16String();
    // A name holding a character no name may hold finds nothing.
    if (!IsValidSearchName(criteria.nameText, false)) {
        Tell(this, Text(kStrNoMatchingFiles));
        QDialog::reject();
        return;
    }
    criteria.location = location;
    criteria.autoSelect = autoSelect->isChecked();
    if (sizeOn->isChecked()) {
        criteria.flags |= kCriteriaSize;
        criteria.sizeKind = sizeKind->currentIndex() == 0 ? kSizeSmallerThan : kSizeBiggerThan;
        criteria.sizeBound = static_cast<std::uint64_t>(sizeKb->value()) * 1024;
    }
    if (matchCase->isChecked()) {
        criteria.flags |= kCriteriaOther;
        criteria.matchCase = true;
    }
    if (!criteria.Prepare()) {
        Tell(this, Text(kStrNoMatchingFiles));
        QDialog::reject();
        return;
    }
    results.clear();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    SearchTree(location, criteria, criteria.autoSelect, volumeRoot, results);
    QApplication::restoreOverrideCursor();
    if (results.empty()) {
        Tell(this, Text(kStrNoMatchingFiles));
        QDialog::reject();
        return;
    }
    // The tab's title names the search, cut short with "..." past 30 characters.
    const QByteArray named = QString::fromStdU16String(criteria.nameText).toUtf8();
    title = QString::asprintf(Text(kStrSearchFilesTitle).toUtf8().constData(), named.constData());
    if (title.size() > 30) title = QString::asprintf(Text(kStrSearchFilesTitleLong).toUtf8().constData(), named.constData());
    QDialog::accept();
}

}  // namespace app
