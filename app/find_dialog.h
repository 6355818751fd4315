// Find by name: steps from one matching file to the next through the browser's current list
// and its folder tree ("Find Next"), saying when the search wrapped or found nothing.
#pragma once

#include <QDialog>

#include "model/search.h"

class QCheckBox;
class QLineEdit;

namespace app {

class CFindFileDlg : public QDialog {
    Q_OBJECT
public:
    CFindFileDlg(IFindView& view, QWidget* parent);

    void SetNameText(const QString& text);
    // One press of "Find Next": found leaves the dialog open; wrapped (105) and not found
    // (106) say so and close it.
    FindResult FindNext();

private:
    IFindView& view;
    CFindByName finder;
    QLineEdit* name;
    QCheckBox* matchCase;
    QCheckBox* wholeWord;
};

}  // namespace app
