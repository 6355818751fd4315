#include "app/home_page.h"

#include <QButtonGroup>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/app_text.h"
#include "storage/fs_type.h"
#include "storage/image_open.h"
#include "support/utf16.h"
#include "volume/volume_list.h"

namespace app {

namespace {

// A mode's name: a label that chooses its mode's button when clicked.
class ModeName : public QLabel {
public:
    explicit ModeName(QRadioButton* button) : button(button) {}

protected:
    void mouseReleaseEvent(QMouseEvent*) override { button->click(); }

private:
    QRadioButton* button;
};

// The modes in the order of their buttons: name and description.
struct ModeButton {
    int mode;
    std::int32_t name;
    std::int32_t description;
};
constexpr ModeButton kModes[] = {{0, 211, 270}, {1, 212, 271}, {2, 210, 272}, {3, 213, 273}};

}  // namespace

CDRPageHome2::CDRPageHome2(QWidget* parent)
    : QWidget(parent), modes(new QButtonGroup(this)), list(new QTableWidget) {
    setObjectName(QStringLiteral("homePage"));
    auto* layout = new QVBoxLayout(this);
    auto* modeRow = new QHBoxLayout;
    for (const ModeButton& m : kModes) {
        auto* box = new QVBoxLayout;
        // The mode's name beside its button, wrapped when a language makes it long; a click on
        // it chooses the mode as the button does.
        auto* button = new QRadioButton;
        button->setObjectName(QStringLiteral("mode%1").arg(m.mode));
        auto* name = new ModeName(button);
        name->setObjectName(QStringLiteral("modeName%1").arg(m.mode));
        QFont bold = name->font();
        bold.setBold(true);
        name->setFont(bold);
        name->setWordWrap(true);
        names.push_back(name);
        auto* head = new QHBoxLayout;
        head->addWidget(button, 0, Qt::AlignTop);
        head->addWidget(name, 1);
        auto* description = new QLabel(Text(m.description));
        description->setWordWrap(true);
        description->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        description->setMinimumHeight(80);
        box->addLayout(head);
        box->addWidget(description, 1);
        descriptions.push_back(description);
        modeRow->addLayout(box, 1);
        modes->addButton(button, m.mode);
    }
    layout->addLayout(modeRow);

    list->setObjectName(QStringLiteral("driveList"));
    list->setColumnCount(6);

    list->verticalHeader()->hide();
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->horizontalHeader()->setStretchLastSection(false);
    list->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    list->setColumnWidth(0, 170);
    list->setColumnWidth(2, 70);
    list->setColumnWidth(3, 90);
    list->setColumnWidth(4, 150);
    list->setColumnWidth(5, 90);
    layout->addWidget(list, 1);

    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(Text(40002));
    add->setObjectName(QStringLiteral("addImageButton"));
    auto* refresh = new QPushButton(Text(40003));
    refresh->setObjectName(QStringLiteral("refreshButton"));
    buttons->addWidget(add);
    buttons->addStretch(1);
    buttons->addWidget(refresh);
    addButton = add;
    refreshButton = refresh;
    layout->addLayout(buttons);

    connect(modes, &QButtonGroup::idClicked, this, &CDRPageHome2::SelectMode);
    connect(add, &QPushButton::clicked, this, &CDRPageHome2::AddImageClicked);
    connect(refresh, &QPushButton::clicked, this, &CDRPageHome2::Refresh);
    modes->button(0)->setChecked(true);
    Retranslate();
}

void CDRPageHome2::Retranslate() {
    for (std::size_t i = 0; i < std::size(kModes); ++i) {
        static_cast<QLabel*>(names[i])->setText(Text(kModes[i].name));
        static_cast<QLabel*>(descriptions[i])->setText(Text(kModes[i].description));
    }
    list->setHorizontalHeaderLabels({Text(281), Text(282), Text(283), Text(284), Text(285), Text(386)});
    static_cast<QPushButton*>(addButton)->setText(Text(40002));
    static_cast<QPushButton*>(refreshButton)->setText(Text(40003));
    Refresh();
}

void CDRPageHome2::AddImageClicked() {
    const QString start = qEnvironmentVariableIsSet("HALYARD_IMAGE_DIR")
                              ? qEnvironmentVariable("HALYARD_IMAGE_DIR")
                              : QDir::currentPath();
    const QString path = QFileDialog::getOpenFileName(this, Text(40002), start);
    if (!path.isEmpty()) AddImage(path);
}

bool CDRPageHome2::AddImage(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    std::string error;
    if (!storage::OpenImageFile(absolute.toStdString(), error)) {
        Tell(this, QString::fromStdString(error));
        return false;
    }
    if (!images.contains(absolute)) images << absolute;
    Refresh();
    return true;
}

void CDRPageHome2::SelectMode(int newMode) {
    mode = newMode;
    if (QAbstractButton* b = modes->button(newMode)) b->setChecked(true);
    Refresh();
    emit ModeChanged(mode);
}

void CDRPageHome2::Refresh() {
    rows.clear();
    for (const QString& image : images) {
        std::string error;
        const auto device = storage::OpenImageFile(image.toStdString(), error);
        if (!device) continue;
        PartitionList volumes;
        volume::ListVolumes(device.get(), volumes);
        const QString file = QFileInfo(image).fileName();
        DriveRow disk{image, 0, device->GetSectorCount(), kFsUnknown, file, true, {}};
        QStringList names;
        std::vector<DriveRow> drives;
        for (std::size_t i = 0; i < volumes.size(); ++i) {
            const PartitionEntry& v = volumes[i];
            QString name = QString::fromStdU16String(v.label);
            if (name.isEmpty()) name = volumes.size() == 1 ? file : Text(40011).arg(file).arg(i + 1);
            drives.push_back({image, v.firstSector, v.sectorCount, v.fsType, name, false, {}});
            names << name;
        }
        disk.information = names.join(QStringLiteral("; "));
        if (mode == 2) {
            rows.push_back(disk);
            continue;
        }
        if (mode == 3) rows.push_back(disk);
        for (const DriveRow& d : drives) {
            if (mode == 0 && d.fsType == kFsUnknown) continue;
            rows.push_back(d);
        }
    }
    list->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const DriveRow& row = rows[static_cast<std::size_t>(r)];
        const QString info = row.wholeDisk ? row.information : QString::fromLatin1(FsTypeName(row.fsType));
        list->setItem(r, 0, new QTableWidgetItem(row.name));
        list->setItem(r, 1, new QTableWidgetItem(row.device));
        list->setItem(r, 2, new QTableWidgetItem(QString()));
        auto* capacity = new QTableWidgetItem(FormatByteSize(row.sectors * 512));
        capacity->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        list->setItem(r, 3, capacity);
        list->setItem(r, 4, new QTableWidgetItem(info));
        auto* scan = new QPushButton(Text(384));
        scan->setObjectName(QStringLiteral("scanButton%1").arg(r));
        // Full, Partition and Digital Media Recovery scans come with the whole-disk pages.
        scan->setEnabled(mode == 0);
        connect(scan, &QPushButton::clicked, this, [this, r] {
            if (static_cast<std::size_t>(r) < rows.size()) emit ScanRequested(rows[static_cast<std::size_t>(r)]);
        });
        list->setCellWidget(r, 5, scan);
    }
}

}  // namespace app
