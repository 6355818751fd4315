/*
 * A find-by-name dialog: it takes a wildcard name with match-case and whole-word options, and
 * hands each Find Next to its finder over the IFindView it was given. A found item leaves the
 * dialog open for the next press; any other result tells the user why and closes it.
 */
#include "app/find_dialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app_text.h"

namespace app {

CFindFileDlg::CFindFileDlg(IFindView& view, QWidget* parent)
    : QDialog(parent), view(view), name(new QLineEdit), matchCase(new QCheckBox(Text(kStrMatchCase))),
      wholeWord(new QCheckBox(Text(kStrWholeWord))) {
    setObjectName(QStringLiteral("findDialog"));
    setWindowTitle(Text(kStrFindNext));
    // Names longer than 256 characters cannot be typed.
    name->setMaxLength(256);
    name->setPlaceholderText(QStringLiteral("*"));
    auto* next = new QPushButton(Text(kStrFindNext));
    next->setDefault(true);
    auto* close = new QPushButton(Text(kStrCancel));
    auto* form = new QFormLayout;
    form->addRow(Text(kStrNameLabel), name);
    form->addRow(matchCase);
    form->addRow(wholeWord);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(next);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    connect(next, &QPushButton::clicked, this, [this] { FindNext(); });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

void CFindFileDlg::SetNameText(const QString& text) { name->setText(text); }

FindResult CFindFileDlg::FindNext() {
    // An empty field searches for "*", as its placeholder shows.
    const std::u16string text = name->text().isEmpty() ? u"*" : name->text().toStdU16String();
    const FindResult result = finder.FindNext(view, text, matchCase->isChecked(), wholeWord->isChecked());
    if (result == FindResult::kFound) return result;
    // A wrap and any other miss get different messages, and either way the dialog is rejected.
    Tell(this, Text(result == FindResult::kWrapped ? 105 : 106));
    reject();
    return result;
}

}  // namespace app
