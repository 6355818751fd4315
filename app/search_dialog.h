// The search dialog of the browser: a name with wildcards, an optional size bound, match case
// and auto-select; on OK it walks the tree from the chosen location and keeps the matches.
#pragma once

#include <QDialog>
#include <vector>

#include "model/file_node.h"
#include "model/search.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSpinBox;

namespace app {

class CSearchFileDlg : public QDialog {
    Q_OBJECT
public:
    // Searches below location; volumeRoot keeps the tick totals for auto-select.
    CSearchFileDlg(CFileNode* location, CFileSystemNode* volumeRoot, QWidget* parent);

    void SetNameText(const QString& text);
    // The files found by the last accepted search, in walk order.
    [[nodiscard]] const std::vector<CFileNode*>& Results() const { return results; }
    // The title of the results' tab: "Search Files (TEXT) ", cut with "..." when long.
    [[nodiscard]] QString Title() const { return title; }

    void accept() override;  // runs the search; stays open when nothing matched

private:
    CFileNode* location;        // not owned
    CFileSystemNode* volumeRoot;  // not owned
    QLineEdit* name;
    QCheckBox* autoSelect;
    QCheckBox* sizeOn;
    QComboBox* sizeKind;
    QSpinBox* sizeKb;
    QCheckBox* matchCase;
    std::vector<CFileNode*> results;
    QString title;
};

}  // namespace app
