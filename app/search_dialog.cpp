/*
 * Builds the search dialog's widgets, keeps their texts in step with the language, and on Search
 * turns the controls into a SearchCriteria and walks the tree for matches. The constructor
 * collects the offered locations and lays out a name field, a location list and four tabbed pages,
 * each greyed until its box is ticked. accept first rejects a name no file can carry, then
 * BuildCriteria reads the pages and may keep the dialog open with a range message.
 * criteria.Prepare and SearchTree then run, and only a non-empty result accepts the dialog and
 * sets the results tab's title. FileTimeOfUtc converts entered moments to 100 ns file-time ticks.
 */
#include "app/search_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/app_text.h"
#include "support/log.h"

namespace app {

namespace {

// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochTicks = 116'444'736'000'000'000ULL;
// 86,400 seconds a day times 10,000,000 ticks a second.
constexpr std::uint64_t kTicksPerDay = 864'000'000'000ULL;

// A page of criteria: its box on top, then its controls, greyed while the box is off.
QWidget* Page(QCheckBox* on, QLayout* body) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(on);
    auto* controls = new QWidget;
    controls->setLayout(body);
    // Starts greyed to match a box that starts unticked; the toggled connection then keeps the
    // controls enabled exactly while the box is ticked.
    controls->setEnabled(false);
    QObject::connect(on, &QCheckBox::toggled, controls, &QWidget::setEnabled);
    layout->addWidget(controls, 1);
    return page;
}

}  // namespace

std::uint64_t FileTimeOfUtc(const QDateTime& moment) {
    // The fields as entered, read as universal time (no time-zone conversion).
    const QDateTime utc(moment.date(), moment.time(), Qt::UTC);
    // Worked example: 1970-01-01 00:00:00 gives 0 ms and so 116,444,736,000,000,000 ticks, and one
    // second later adds 10,000,000. A moment before 1601 gives a sum that is not positive and is
    // clamped to 0.
    const qint64 ms = utc.toMSecsSinceEpoch();
    const qint64 ticks = ms * 10'000 + static_cast<qint64>(kUnixEpochTicks);
    return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0;
}

std::uint64_t FileTimeNow() { return FileTimeOfUtc(QDateTime::currentDateTimeUtc()); }

QString CSearchFileDlg::PathOf(const CFileNode* node) {
    QStringList names;
    // Walks from the node up to the top, prepending each name so the result reads from the top
    // down. A node with no properties or no name, or one named Root, adds nothing; for Root > C: >
    // Users the path is C:/Users.
    for (const CFileNode* n = node; n != nullptr; n = n->GetParent()) {
        const IFileProperties* p = n->GetProperties();
        const QString named = p != nullptr && p->GetName() != nullptr ? QString::fromStdU16String(p->GetName()) : QString();
        if (named.isEmpty() || named == QStringLiteral("Root")) continue;
        names.prepend(named);
    }
    return names.join(QLatin1Char('/'));
}

CSearchFileDlg::CSearchFileDlg(CFileNode* top, CFileSystemNode* volumeRoot, QWidget* parent, CFileNode* openFolder)
    : QDialog(parent), volumeRoot(volumeRoot), nameLabel(new QLabel), name(new QLineEdit), lookInLabel(new QLabel),
      lookIn(new QComboBox), pages(new QTabWidget), typeOn(new QCheckBox), types(new QListWidget),
      dateOn(new QCheckBox), dateKind(new QComboBox), lastMonths(new QRadioButton), lastDays(new QRadioButton),
      between(new QRadioButton), months(new QSpinBox), days(new QSpinBox), from(new QDateTimeEdit),
      upTo(new QDateTimeEdit), inLastMonthsLabel(new QLabel), monthsLabel(new QLabel), inLastDaysLabel(new QLabel),
      daysLabel(new QLabel), upToLabel(new QLabel), sizeOn(new QCheckBox), sizeKind(new QComboBox),
      sizeKb(new QSpinBox), otherOn(new QCheckBox), matchCase(new QCheckBox), includeEncrypted(new QCheckBox),
      autoSelect(new QCheckBox), searchButton(nullptr), cancelButton(nullptr) {
    setObjectName(QStringLiteral("searchDialog"));
    // The locations: the top of the tree, the volume below it, and the open folder when it is
    // another node.
    if (top != nullptr) {
        locations.push_back(top);
        // The volume: the file-system node below the top that holds the open folder (else the
        // top's first child, when it is one). A top that is itself the volume (the tree of one
        // volume) has none below it.
        CFileNode* volume = nullptr;
        // Each file-system node met on the way up overwrites volume, so the one kept is the
        // highest below top. With openFolder null or equal to top, the loop does nothing.
        for (CFileNode* n = openFolder; n != nullptr && n != top; n = n->GetParent())
            if (n->IsFileSystemNode()) volume = n;
        if (volume == nullptr && top->GetFirstChild() != nullptr && top->GetFirstChild()->IsFileSystemNode())
            volume = top->GetFirstChild();
        if (volume != nullptr) locations.push_back(volume);
        // The open folder is added only when it differs from both earlier entries, so no location
        // is listed twice. When top is non-null, index 0 is always top.
        if (openFolder != nullptr && openFolder != top && openFolder != volume) locations.push_back(openFolder);
    }
    name->setObjectName(QStringLiteral("searchName"));
    name->setMaxLength(256);
    name->setPlaceholderText(QStringLiteral("*"));
    lookIn->setObjectName(QStringLiteral("searchLocation"));
    pages->setObjectName(QStringLiteral("searchPages"));

    // Type: every type the system knows, the two all-files choices first.
    typeOn->setObjectName(QStringLiteral("typeOn"));
    types->setObjectName(QStringLiteral("typeList"));
    FillTypes();
    auto* typeBody = new QVBoxLayout;
    typeBody->setContentsMargins(0, 0, 0, 0);
    typeBody->addWidget(types);

    // Date: which time, then the last N months, the last N days, or between two moments.
    dateOn->setObjectName(QStringLiteral("dateOn"));
    dateKind->setObjectName(QStringLiteral("dateKind"));
    lastMonths->setObjectName(QStringLiteral("lastMonths"));
    lastDays->setObjectName(QStringLiteral("lastDays"));
    between->setObjectName(QStringLiteral("dateBetween"));
    months->setObjectName(QStringLiteral("months"));
    days->setObjectName(QStringLiteral("days"));
    from->setObjectName(QStringLiteral("dateFrom"));
    upTo->setObjectName(QStringLiteral("dateUpTo"));
    // The fields take any number so that a number out of range is answered, not silently cut.
    months->setRange(0, 9999);
    months->setValue(1);
    days->setRange(0, 9999);
    days->setValue(1);
    lastMonths->setChecked(true);
    const QDateTime now = QDateTime::currentDateTime();
    for (QDateTimeEdit* edit : {from, upTo}) {
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        edit->setCalendarPopup(true);
    }
    // The between range starts at midnight one month back and runs to the last second of today, in
    // local fields that FileTimeOfUtc later reads as universal time.
    from->setDateTime(QDateTime(now.date().addMonths(-1), QTime(0, 0)));
    upTo->setDateTime(QDateTime(now.date(), QTime(23, 59, 59)));
    auto* dateBody = new QGridLayout;
    dateBody->setContentsMargins(0, 0, 0, 0);
    dateBody->addWidget(dateKind, 0, 0, 1, 4);
    dateBody->addWidget(lastMonths, 1, 0);
    dateBody->addWidget(inLastMonthsLabel, 1, 1);
    dateBody->addWidget(months, 1, 2);
    dateBody->addWidget(monthsLabel, 1, 3);
    dateBody->addWidget(lastDays, 2, 0);
    dateBody->addWidget(inLastDaysLabel, 2, 1);
    dateBody->addWidget(days, 2, 2);
    dateBody->addWidget(daysLabel, 2, 3);
    dateBody->addWidget(between, 3, 0, 1, 2);
    dateBody->addWidget(from, 3, 2, 1, 2);
    dateBody->addWidget(upToLabel, 4, 1);
    dateBody->addWidget(upTo, 4, 2, 1, 2);
    dateBody->setColumnStretch(3, 1);
    dateBody->setRowStretch(5, 1);

    // Size: smaller or bigger than a number of KB.
    sizeOn->setObjectName(QStringLiteral("sizeOn"));
    sizeKind->setObjectName(QStringLiteral("sizeKind"));
    sizeKb->setObjectName(QStringLiteral("sizeKb"));
    sizeKb->setRange(0, 1'000'000'000);
    sizeKb->setSuffix(QStringLiteral(" KB"));
    auto* sizeBody = new QVBoxLayout;
    sizeBody->setContentsMargins(0, 0, 0, 0);
    auto* sizeRow = new QHBoxLayout;
    sizeRow->addWidget(sizeKind);
    sizeRow->addWidget(sizeKb, 1);
    sizeBody->addLayout(sizeRow);
    sizeBody->addStretch(1);

    // Other: match case, and whether encrypted files count.
    otherOn->setObjectName(QStringLiteral("otherOn"));
    matchCase->setObjectName(QStringLiteral("matchCase"));
    includeEncrypted->setObjectName(QStringLiteral("includeEncrypted"));
    includeEncrypted->setChecked(true);
    auto* otherBody = new QVBoxLayout;
    otherBody->setContentsMargins(0, 0, 0, 0);
    otherBody->addWidget(matchCase);
    otherBody->addWidget(includeEncrypted);
    otherBody->addStretch(1);

    // The tab order is fixed: the range messages switch to index 1 for the date page, and
    // Retranslate names the tabs by index.
    pages->addTab(Page(typeOn, typeBody), QString());
    pages->addTab(Page(dateOn, dateBody), QString());
    pages->addTab(Page(sizeOn, sizeBody), QString());
    pages->addTab(Page(otherOn, otherBody), QString());

    autoSelect->setObjectName(QStringLiteral("autoSelect"));
    auto* form = new QGridLayout;
    form->addWidget(nameLabel, 0, 0);
    form->addWidget(name, 0, 1);
    form->addWidget(lookInLabel, 1, 0);
    form->addWidget(lookIn, 1, 1);
    form->setColumnStretch(1, 1);
    // Buttons of our own texts (a standard button would take the toolkit's "OK" again on a
    // language change).
    auto* buttons = new QDialogButtonBox;
    // Button texts are left empty here and set by Retranslate, which the constructor calls once
    // the layout is built.
    searchButton = buttons->addButton(QString(), QDialogButtonBox::AcceptRole);
    searchButton->setObjectName(QStringLiteral("startSearch"));
    searchButton->setDefault(true);
    cancelButton = buttons->addButton(QString(), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &CSearchFileDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CSearchFileDlg::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(pages, 1);
    layout->addWidget(autoSelect);
    layout->addWidget(buttons);
    // Retranslate also fills the location list, so it must run after locations is collected above.
    Retranslate();
    lookIn->setCurrentIndex(0);
    resize(520, 460);
}

void CSearchFileDlg::FillTypes() {
    types->clear();
    int index = 0;
    for (const auto& [key, mask] : FileTypeChoices()) {
        // The two all-files choices are shown without their sorting prefix.
        const QString shown = QString::fromStdU16String(index < 2 && key.size() > 3 ? key.substr(3) : key);
        auto* item = new QListWidgetItem(shown, types);
        // The full key and the mask ride on the item under UserRole and UserRole + 1, and
        // BuildCriteria reads them back from the chosen row.
        item->setData(Qt::UserRole, QString::fromStdU16String(key));
        item->setData(Qt::UserRole + 1, QString::fromStdU16String(mask));
        item->setToolTip(QString::fromStdU16String(mask));
        ++index;
    }
    // The first row is made current, so ticking the type box without choosing anything selects the
    // first all-files row.
    if (types->count() > 0) types->setCurrentRow(0);
}

void CSearchFileDlg::Retranslate() {
    setWindowTitle(Text(kStrSearch));
    nameLabel->setText(Text(kStrNameLabel));
    lookInLabel->setText(Text(kStrLookIn));
    // Each combo box keeps its choice across a refill: the index is saved, the items are replaced
    // in the new language, and the index is restored. std::max turns the -1 of a combo that was
    // still empty, as on the first call from the constructor, into 0.
    const int location = lookIn->currentIndex();
    lookIn->clear();
    for (std::size_t i = 0; i < locations.size(); ++i)
        lookIn->addItem(i == 0 ? Text(kStrAnywhere) : PathOf(locations[i]));
    lookIn->setCurrentIndex(std::max(location, 0));
    pages->setTabText(0, Text(kStrTypePage));
    pages->setTabText(1, Text(kStrDatePage));
    pages->setTabText(2, Text(kStrSize));
    pages->setTabText(3, Text(kStrOtherPage));
    typeOn->setText(Text(kStrUseType));
    dateOn->setText(Text(kStrUseDate));
    sizeOn->setText(Text(kStrUseSize));
    otherOn->setText(Text(kStrUseOther));
    const int kind = dateKind->currentIndex();
    dateKind->clear();
    dateKind->addItems({Text(kStrModified), Text(kStrCreated), Text(kStrAccessed)});
    dateKind->setCurrentIndex(std::max(kind, 0));
    inLastMonthsLabel->setText(Text(kStrInLast));
    inLastDaysLabel->setText(Text(kStrInLast));
    monthsLabel->setText(Text(kStrMonths));
    daysLabel->setText(Text(kStrDays));
    between->setText(Text(kStrDateFrom));
    upToLabel->setText(Text(kStrDateUpTo));
    const int bound = sizeKind->currentIndex();
    sizeKind->clear();
    sizeKind->addItems({Text(kStrSmallerThan), Text(kStrBiggerThan)});
    sizeKind->setCurrentIndex(std::max(bound, 0));
    matchCase->setText(Text(kStrCaseSensitive));
    includeEncrypted->setText(Text(kStrIncludeEncrypted));
    autoSelect->setText(Text(kStrAutoSelectFiles));
    searchButton->setText(Text(kStrSearch));
    cancelButton->setText(Text(kStrCancel));
}

void CSearchFileDlg::changeEvent(QEvent* event) {
    // Qt sends LanguageChange when a translator is installed, so every text is set again; the base
    // handler still runs for all events.
    if (event->type() == QEvent::LanguageChange) Retranslate();
    QDialog::changeEvent(event);
}

void CSearchFileDlg::SetNameText(const QString& text) { name->setText(text); }

bool CSearchFileDlg::BuildCriteria() {
    // Starts from a fresh SearchCriteria each time so no field of an earlier search carries over;
    // an empty name searches for *.
    criteria = SearchCriteria();
    criteria.nameText = name->text().isEmpty() ? u"*" : name->text().toStdU16String();
    const int at = lookIn->currentIndex();
    // An index outside locations, such as -1 when the list is empty, leaves the location null.
    criteria.location = at >= 0 && static_cast<std::size_t>(at) < locations.size() ? locations[static_cast<std::size_t>(at)]
                                                                                    : nullptr;
    criteria.autoSelect = autoSelect->isChecked();
    if (typeOn->isChecked()) {
        criteria.flags |= kCriteriaType;
        const QListWidgetItem* chosen = types->currentItem();
        // Rows 0 and 1 are the all-files choices: they set the type flag but leave the name and
        // mask empty.
        if (chosen != nullptr && types->row(chosen) >= 2) {
            criteria.typeName = chosen->data(Qt::UserRole).toString().toStdU16String();
            criteria.typeMask = chosen->data(Qt::UserRole + 1).toString().toStdU16String();
            if (criteria.typeName.size() > 1024) LogA3("ext name is too more.");
        }
    }
    if (dateOn->isChecked()) {
        const std::uint64_t now = FileTimeNow();
        if (lastMonths->isChecked()) {
            // Months must be 1 to 120 and days 1 to 31. Out of range, the date page is brought
            // forward, the message is shown, and false keeps the dialog open.
            if (months->value() < 1 || months->value() > 120) {
                pages->setCurrentIndex(1);
                Tell(this, Text(kStrMonthsRange));
                return false;
            }
            criteria.dateTo = now;
            // A month counts as 30 days, so 3 months back is now minus 90 × 864,000,000,000 ticks.
            criteria.dateFrom = now - static_cast<std::uint64_t>(months->value()) * 30 * kTicksPerDay;
        } else if (lastDays->isChecked()) {
            if (days->value() < 1 || days->value() > 31) {
                pages->setCurrentIndex(1);
                Tell(this, Text(kStrDaysRange));
                return false;
            }
            criteria.dateTo = now;
            criteria.dateFrom = now - static_cast<std::uint64_t>(days->value()) * kTicksPerDay;
        } else {
            criteria.dateFrom = FileTimeOfUtc(from->dateTime());
            criteria.dateTo = FileTimeOfUtc(upTo->dateTime());
        }
        criteria.flags |= kCriteriaDate;
        // One bit per kind, in the combo's order: modified 1, created 2, accessed 4.
        criteria.dateKind = 1 << std::max(dateKind->currentIndex(), 0);
    }
    if (sizeOn->isChecked()) {
        criteria.flags |= kCriteriaSize;
        criteria.sizeKind = sizeKind->currentIndex() == 0 ? kSizeSmallerThan : kSizeBiggerThan;
        // Kilobytes of 1024 bytes, so 5 KB gives a bound of 5120.
        criteria.sizeBound = static_cast<std::uint64_t>(sizeKb->value()) * 1024;
    }
    if (otherOn->isChecked()) {
        criteria.flags |= kCriteriaOther;
        criteria.matchCase = matchCase->isChecked();
        criteria.includeEncrypted = includeEncrypted->isChecked();
    }
    return true;
}

void CSearchFileDlg::accept() {
    // A name holding a character no name may hold finds nothing.
    const std::u16string typed = name->text().isEmpty() ? u"*" : name->text().toStdU16String();
    // The raw text is checked before the criteria are built. Such a name closes the dialog as
    // rejected after the message, just as an empty result does.
    if (!IsValidSearchName(typed, false)) {
        Tell(this, Text(kStrNoMatchingFiles));
        QDialog::reject();
        return;
    }
    if (!BuildCriteria()) return;  // the page's range message was shown; the dialog stays
    if (!criteria.Prepare()) {
        Tell(this, Text(kStrNoMatchingFiles));
        QDialog::reject();
        return;
    }
    results.clear();
    // The search runs synchronously on this thread, so the wait cursor covers it and is restored
    // before any message box appears.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    SearchTree(criteria.location, criteria, criteria.autoSelect, volumeRoot, results);
    QApplication::restoreOverrideCursor();
    if (results.empty()) {
        Tell(this, Text(kStrNoMatchingFiles));
        QDialog::reject();
        return;
    }
    // The tab's title names the search (the type when one was chosen), cut short with "..."
    // past 30 characters.
    const std::u16string& shown = (criteria.flags & kCriteriaType) != 0 ? criteria.typeName : criteria.nameText;
    const QByteArray named = QString::fromStdU16String(shown.empty() ? u"*" : shown).toUtf8();
    // asprintf takes its format and the name as UTF-8 bytes, so both are converted before the
    // call. The title is only set when results were found.
    title = QString::asprintf(Text(kStrSearchFilesTitle).toUtf8().constData(), named.constData());
    if (title.size() > 30) title = QString::asprintf(Text(kStrSearchFilesTitleLong).toUtf8().constData(), named.constData());
    QDialog::accept();
}

}  // namespace app
