// The search dialog of the browser: a name with wildcards, where to look, and four pages of
// criteria each turned on by its own box: the file type, a date (modified, created or accessed,
// in the last months or days or between two moments), a size bound, and the other options
// (match case, include encrypted files). On Search it walks the tree from the chosen location
// and keeps the matching files; with none it says so and closes.
#pragma once

#include <QDialog>
#include <vector>

#include "model/file_node.h"
#include "model/search.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;

namespace app {

class CSearchFileDlg : public QDialog {
    Q_OBJECT
public:
    // top: the topmost node of the browser's tree ("(Anywhere)"); volumeRoot keeps the tick
    // totals for auto-select; openFolder: the folder open in the browser, offered as a location
    // when it is not the volume itself (may be null).
    CSearchFileDlg(CFileNode* top, CFileSystemNode* volumeRoot, QWidget* parent, CFileNode* openFolder = nullptr);

    void SetNameText(const QString& text);
    // The files found by the last accepted search, in walk order.
    [[nodiscard]] const std::vector<CFileNode*>& Results() const { return results; }
    // The title of the results' tab: "Search Files (TEXT) ", cut with "..." when long.
    [[nodiscard]] QString Title() const { return title; }
    // The criteria of the last search started (tests read the fields the pages set).
    [[nodiscard]] const SearchCriteria& LastCriteria() const { return criteria; }
    // The locations offered, in order (the first is "(Anywhere)").
    [[nodiscard]] const std::vector<CFileNode*>& Locations() const { return locations; }
    [[nodiscard]] QTabWidget* Pages() const { return pages; }

    // A node's path: the names from it upwards, a node named "Root" giving nothing.
    static QString PathOf(const CFileNode* node);

    void accept() override;  // runs the search; closes as rejected when nothing matched

protected:
    void changeEvent(QEvent* event) override;

private:
    void Retranslate();
    void FillTypes();
    // Builds the criteria from the pages; false (after telling why) when the search cannot start.
    bool BuildCriteria();

    CFileSystemNode* volumeRoot;  // not owned
    std::vector<CFileNode*> locations;
    QLabel* nameLabel;
    QLineEdit* name;
    QLabel* lookInLabel;
    QComboBox* lookIn;
    QTabWidget* pages;
    // Type
    QCheckBox* typeOn;
    QListWidget* types;
    // Date
    QCheckBox* dateOn;
    QComboBox* dateKind;
    QRadioButton* lastMonths;
    QRadioButton* lastDays;
    QRadioButton* between;
    QSpinBox* months;
    QSpinBox* days;
    QDateTimeEdit* from;
    QDateTimeEdit* upTo;
    QLabel* inLastMonthsLabel;
    QLabel* monthsLabel;
    QLabel* inLastDaysLabel;
    QLabel* daysLabel;
    QLabel* upToLabel;
    // Size
    QCheckBox* sizeOn;
    QComboBox* sizeKind;
    QSpinBox* sizeKb;
    // Other
    QCheckBox* otherOn;
    QCheckBox* matchCase;
    QCheckBox* includeEncrypted;

    QCheckBox* autoSelect;
    QPushButton* searchButton;
    QPushButton* cancelButton;
    SearchCriteria criteria;
    std::vector<CFileNode*> results;
    QString title;
};

// A moment entered as a date and a time of day, taken as universal time, as a file time.
std::uint64_t FileTimeOfUtc(const QDateTime& moment);
// The current time as a file time.
std::uint64_t FileTimeNow();

}  // namespace app
