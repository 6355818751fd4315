/*
 * Stores the carving choices for a scan in QSettings and lets the user edit them in a tree of
 * types grouped under tristate boxes. An empty type list stands for every type: Show ticks
 * everything for it, and Current produces it when every type is ticked. WholeDeviceOptions turns
 * the stored list into scan options for one mode. The dialog loads the stored settings when built
 * and writes them only on OK, after checking that at least one type is ticked.
 */
#include "app/settings_dialog.h"

#include <QCheckBox>
#include <QEvent>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/app_text.h"
#include "volume/whole_device_job.h"

namespace app {

namespace {

const QString kRawOnlyKey = QStringLiteral("scan/rawOnly");
const QString kRawTypesKey = QStringLiteral("scan/rawTypes");

// A linear scan, used both for membership tests and to keep codes unique.
bool Holds(const std::vector<std::int32_t>& codes, std::int32_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

} // namespace

ScanSettings LoadScanSettings() {
    QSettings store;
    ScanSettings settings;
    settings.rawOnly = store.value(kRawOnlyKey, false).toBool();
    const std::vector<std::int32_t> known = RawTypesForMode(kModeFull);
    // A missing key reads as an empty list, which leaves rawTypes empty and so stands for every
    // type.
    for (const QVariant& v : store.value(kRawTypesKey).toList()) {
        bool ok = false;
        const int code = v.toInt(&ok);
        // A code this build does not carve is dropped, as is a repeat.
        if (ok && Holds(known, code) && !Holds(settings.rawTypes, code))
            settings.rawTypes.push_back(code);
    }
    return settings;
}

void StoreScanSettings(const ScanSettings& settings) {
    QSettings store;
    store.setValue(kRawOnlyKey, settings.rawOnly);
    QVariantList codes;
    for (const std::int32_t code : settings.rawTypes)
        codes << code;
    // Codes are stored as a list of integers in the order held, which LoadScanSettings reads back
    // under the same key.
    store.setValue(kRawTypesKey, codes);
}

ScanOptions WholeDeviceOptions(int mode, const ScanSettings& settings) {
    // Starts from the current global options and overrides only the raw-only flag and the type
    // list. A stored code that this mode does not carve is left out, and an empty stored list
    // gives an empty list.
    ScanOptions options = GetScanOptions();
    options.rawOnly = settings.rawOnly ? 1 : 0;
    options.rawTypeList.clear();
    const std::vector<std::int32_t> own = RawTypesForMode(mode);
    for (const std::int32_t code : settings.rawTypes)
        if (Holds(own, code)) options.rawTypeList.push_back(code);
    return options;
}

CScanSettingsDlg::CScanSettingsDlg(QWidget* parent)
    : QDialog(parent), rawOnly(new QCheckBox), types(new QTreeWidget), typesText(new QLabel),
      allTypes(new QPushButton) {
    setObjectName(QStringLiteral("scanSettingsDialog"));
    rawOnly->setObjectName(QStringLiteral("rawOnlyBox"));
    types->setObjectName(QStringLiteral("rawTypeTree"));
    types->setHeaderHidden(true);
    types->setMinimumSize(420, 360);
    // The carvable types by group; a group's box ticks its types.
    const RawTypeTable& table = RawTypeTable::Get();
    for (std::size_t g = 0; g < RawTypeTable::kGroupCount; ++g) {
        auto* group = new QTreeWidgetItem(types, {QString::fromStdU16String(table.GroupName(g))});
        // Auto-tristate makes a group's box follow its children (ticked, unticked or partly
        // ticked), and ticking the group ticks each child; accept reads these group states.
        group->setFlags(group->flags() | Qt::ItemIsAutoTristate | Qt::ItemIsUserCheckable);
        for (const RawTypeEntry& e : table.Group(g)) {
            auto* item = new QTreeWidgetItem(group, {QString::fromStdU16String(e.description)});
            // The type's code rides on the item under UserRole, and Show and Current match items
            // by it.
            item->setData(0, Qt::UserRole, e.code);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(0, Qt::Checked);
        }
    }
    auto* all = allTypes;
    all->setObjectName(QStringLiteral("allTypesButton"));
    // An empty type list means every type, so this ticks all of them while keeping the raw-only
    // box as it is.
    connect(all, &QPushButton::clicked, this, [this] { Show({rawOnly->isChecked(), {}}); });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->addButton(all, QDialogButtonBox::ResetRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &CScanSettingsDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CScanSettingsDlg::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(rawOnly);
    typesText->setWordWrap(true);
    layout->addWidget(typesText);
    layout->addWidget(types, 1);
    layout->addWidget(buttons);
    Retranslate();
    // Every item starts ticked above and is then set from the stored choice.
    Show(LoadScanSettings());
}

void CScanSettingsDlg::Retranslate() {
    setWindowTitle(Text(kStrScanSettingsTitle));
    rawOnly->setText(Text(kStrRawOnly));
    allTypes->setText(Text(kStrAllTypes));
    typesText->setText(Text(kStrCarvedTypesText));
}

void CScanSettingsDlg::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) Retranslate();
    QDialog::changeEvent(event);
}

void CScanSettingsDlg::Show(const ScanSettings& settings) {
    rawOnly->setChecked(settings.rawOnly);
    for (int g = 0; g < types->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = types->topLevelItem(g);
        for (int i = 0; i < group->childCount(); ++i) {
            QTreeWidgetItem* item = group->child(i);
            // An empty list ticks every type; otherwise only the types whose code is listed are
            // ticked.
            const bool on = settings.rawTypes.empty() ||
                            Holds(settings.rawTypes, item->data(0, Qt::UserRole).toInt());
            item->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
        }
    }
}

ScanSettings CScanSettingsDlg::Current() const {
    ScanSettings settings;
    settings.rawOnly = rawOnly->isChecked();
    bool every = true;
    for (int g = 0; g < types->topLevelItemCount(); ++g) {
        const QTreeWidgetItem* group = types->topLevelItem(g);
        for (int i = 0; i < group->childCount(); ++i) {
            const QTreeWidgetItem* item = group->child(i);
            if (item->checkState(0) == Qt::Checked) {
                const std::int32_t code = item->data(0, Qt::UserRole).toInt();
                if (!Holds(settings.rawTypes, code)) settings.rawTypes.push_back(code);
            } else {
                every = false;
            }
        }
    }
    // Every type ticked is each mode's own list, so that Digital Media Recovery keeps its own.
    if (every) settings.rawTypes.clear();
    return settings;
}

void CScanSettingsDlg::accept() {
    bool ticked = false;
    for (int g = 0; g < types->topLevelItemCount(); ++g)
        ticked = ticked || types->topLevelItem(g)->checkState(0) != Qt::Unchecked;
    if (!ticked) {
        Tell(this, Text(kStrTickOneType));
        return;
    }
    StoreScanSettings(Current());
    QDialog::accept();
}

} // namespace app
