/*
 * Builds the home page: one radio button per recovery mode with its description, a table of scan
 * sources, and buttons to add a disk image, open a saved scan and refresh. Refresh calls
 * BuildRows, which makes the DriveRow list for the current mode from the machine's disks (when
 * systemDisks is set) and the remembered images. It then fills the table, giving each row a Scan
 * button that emits ScanRequested for usable rows. Added images are kept in images and written to
 * QSettings on every change. RestoreImages reads them back at start.
 */
#include "app/home_page.h"

#include <unistd.h>

#include <QButtonGroup>
#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QSettings>
#include <QUrl>
#include <QDir>
#include <QElapsedTimer>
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
#include "app/progress_dialogs.h"
#include "storage/fs_type.h"
#include "storage/image_open.h"
#include "storage/platform_linux.h"
#include "model/run_on_worker.h"
#include "support/log.h"
#include "volume/drive_list.h"
#include "volume/whole_device_job.h"

namespace app {

namespace {

// A mode's name: a label that chooses its mode's button when clicked.
class ModeName : public QLabel {
public:
    // The button is not owned; it lives in the same mode box as the label.
    explicit ModeName(QRadioButton* button) : button(button) {}

protected:
    // A mouse release over the label clicks the button, which checks it and fires the group's
    // idClicked just as a click on the button does.
    void mouseReleaseEvent(QMouseEvent*) override { button->click(); }

private:
    QRadioButton* button;
};

// The modes in the order of their buttons: name and description.
struct ModeButton {
    RecoveryMode mode;
    std::int32_t name;
    std::int32_t description;
};
// Buttons are added in this order, and Retranslate matches names and descriptions to modes by the
// same position.
constexpr ModeButton kModes[] = {
    {kModeDeleted, kStrDeletedRecovery, kStrDeletedRecoveryHint},
    {kModeFull, kStrFullRecovery, kStrFullRecoveryHint},
    {kModePartition, kStrPartitionRecovery, kStrPartitionRecoveryHint},
    {kModeDigitalMedia, kStrDigitalMediaRecovery, kStrDigitalMediaRecoveryHint},
};

// Used as the unavailable reason for image rows in Deleted Recovery.
const QString kNoKnownFileSystem =
    QStringLiteral("No known file system: use Full, Partition or Digital Media Recovery");

// The settings key of the images added, kept for the next start.
const QString kImagesKey = QStringLiteral("images");

// The local files a drag carries.
QStringList DroppedFiles(const QMimeData* data) {
    QStringList files;
    // Null data or a drag without URLs gives an empty list; remote URLs are skipped.
    if (data == nullptr || !data->hasUrls()) return files;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) files << url.toLocalFile();
    return files;
}

}  // namespace

CDRPageHome2::CDRPageHome2(bool systemDisks, QWidget* parent)
    : QWidget(parent), modes(new QButtonGroup(this)), list(new QTableWidget), systemDisks(systemDisks) {
    setObjectName(QStringLiteral("homePage"));
    auto* layout = new QVBoxLayout(this);
    auto* modeRow = new QHBoxLayout;
    for (const ModeButton& m : kModes) {
        auto* box = new QVBoxLayout;
        // The mode's name beside its button, wrapped when a language makes it long; a click on
        // it chooses the mode as the button does.
        auto* button = new QRadioButton;
        // Object names come from the mode value, for example "mode1" and "modeName1".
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
        // The button's id is its mode value, so idClicked passes the mode straight to SelectMode.
        modes->addButton(button, m.mode);
    }
    layout->addLayout(modeRow);

    list->setObjectName(QStringLiteral("driveList"));
    // Column 1 stretches; the others keep fixed widths. Column 5 holds the Scan buttons.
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
    auto* add = new QPushButton(Text(kStrAddDiskImage));
    add->setObjectName(QStringLiteral("addImageButton"));
    auto* refresh = new QPushButton(Text(kStrRefresh));
    refresh->setObjectName(QStringLiteral("refreshButton"));
    auto* openScan = new QPushButton(Text(kStrOpenScan));
    openScan->setObjectName(QStringLiteral("openScanButton"));
    buttons->addWidget(add);
    buttons->addWidget(openScan);
    openScanButton = openScan;
    buttons->addStretch(1);
    buttons->addWidget(refresh);
    addButton = add;
    refreshButton = refresh;
    layout->addLayout(buttons);

    connect(modes, &QButtonGroup::idClicked, this, &CDRPageHome2::SelectMode);
    connect(add, &QPushButton::clicked, this, &CDRPageHome2::AddImageClicked);
    connect(openScan, &QPushButton::clicked, this, &CDRPageHome2::OpenScanClicked);
    connect(refresh, &QPushButton::clicked, this, &CDRPageHome2::Refresh);
    // Checks the button with id 0. setChecked does not emit idClicked, so SelectMode is not called
    // here.
    modes->button(0)->setChecked(true);
    setAcceptDrops(true);  // disk image files dropped onto the page are added
    // Retranslate sets every text and Refresh builds the first list.
    Retranslate();
    Refresh();
}

void CDRPageHome2::Retranslate() {
    for (std::size_t i = 0; i < std::size(kModes); ++i) {
        static_cast<QLabel*>(names[i])->setText(Text(kModes[i].name));
        static_cast<QLabel*>(descriptions[i])->setText(Text(kModes[i].description));
    }
    list->setHorizontalHeaderLabels({Text(kStrVolume), Text(kStrDevice), Text(kStrDrive), Text(kStrCapacity), Text(kStrInformation), Text(kStrOperation)});
    static_cast<QPushButton*>(addButton)->setText(Text(kStrAddDiskImage));
    static_cast<QPushButton*>(refreshButton)->setText(Text(kStrRefresh));
    static_cast<QPushButton*>(openScanButton)->setText(Text(kStrOpenScan));
    // Scan buttons live in column 5 as cell widgets; rows without one are skipped.
    for (int r = 0; r < list->rowCount(); ++r)
        if (auto* scan = qobject_cast<QPushButton*>(list->cellWidget(r, 5))) scan->setText(Text(kStrScan));
}

void CDRPageHome2::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) Retranslate();
    QWidget::changeEvent(event);
}

QStringList CDRPageHome2::ImagePatterns() {
    // What the image opener reads: raw images (any name; these are the usual ones), the first
    // piece of a split raw set, EnCase segment sets from their first segment, VHD and VHDX,
    // VMDK (a descriptor or a sparse extent), qcow and qcow2.
    return {QStringLiteral("*.img"),  QStringLiteral("*.ima"),  QStringLiteral("*.dd"),   QStringLiteral("*.raw"),
            QStringLiteral("*.bin"),  QStringLiteral("*.iso"),  QStringLiteral("*.000"),  QStringLiteral("*.001"),
            QStringLiteral("*.aa"),   QStringLiteral("*.E01"),  QStringLiteral("*.e01"),  QStringLiteral("*.Ex01"),
            QStringLiteral("*.vhd"),  QStringLiteral("*.vhdx"), QStringLiteral("*.vmdk"), QStringLiteral("*.qcow"),
            QStringLiteral("*.qcow2")};
}

QString CDRPageHome2::ImageFilter() {
    // A raw image may have any name, so every file can still be chosen.
    return Text(kStrDiskImagesFilter).arg(ImagePatterns().join(QLatin1Char(' '))) + QStringLiteral(";;") +
           Text(kStrAllFilesFilter);
}

void CDRPageHome2::AddImageClicked() {
    // The start folder comes from an environment variable when it is set, otherwise from the
    // current directory. A cancelled dialog gives an empty path and adds nothing.
    const QString start = qEnvironmentVariableIsSet("HALYARD_IMAGE_DIR")
                              ? qEnvironmentVariable("HALYARD_IMAGE_DIR")
                              : QDir::currentPath();
    const QString path = QFileDialog::getOpenFileName(this, Text(kStrAddDiskImage), start, ImageFilter());
    if (!path.isEmpty()) AddImage(path);
}

void CDRPageHome2::OpenScanClicked() {
    const int r = list->currentRow();
    // A scan file can only be opened for a selected source row, and that row is emitted with the
    // path.
    if (r < 0 || static_cast<std::size_t>(r) >= rows.size()) {
        Tell(this, Text(kStrChooseScanSource));
        return;
    }
    const QString start = qEnvironmentVariableIsSet("HALYARD_IMAGE_DIR")
                              ? qEnvironmentVariable("HALYARD_IMAGE_DIR")
                              : QDir::currentPath();
    const QString path = QFileDialog::getOpenFileName(this, Text(kStrOpenScan), start,
                                                      Text(kStrScanFilesFilter).arg(QStringLiteral("*.hys")) +
                                                          QStringLiteral(";;") + Text(kStrAllFilesFilter));
    if (!path.isEmpty()) emit OpenScanRequested(rows[static_cast<std::size_t>(r)], path);
}

void CDRPageHome2::dragEnterEvent(QDragEnterEvent* event) {
    // A drag is accepted only when it carries at least one local file; otherwise the drop is
    // refused.
    if (!DroppedFiles(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void CDRPageHome2::dropEvent(QDropEvent* event) {
    const QStringList files = DroppedFiles(event->mimeData());
    if (files.isEmpty()) return;
    event->acceptProposedAction();
    AddImages(files);
}

void CDRPageHome2::Remember() const {
    QSettings settings;
    // The whole images list is written each time.
    settings.setValue(kImagesKey, images);
}

QStringList CDRPageHome2::RestoreImages() {
    QStringList kept, dropped;
    // Empty and duplicate entries are skipped. Paths that are no longer files are logged and
    // returned, and the rewritten setting leaves them out.
    for (const QString& path : QSettings().value(kImagesKey).toStringList()) {
        if (path.isEmpty() || kept.contains(path)) continue;
        if (QFileInfo(path).isFile()) {
            kept << path;
        } else {
            dropped << path;
            LogA(2, "the disk image %s is gone: taken off the list", path.toLocal8Bit().constData());
        }
    }
    for (const QString& path : kept)
        if (!images.contains(path)) images << path;
    Remember();
    Refresh();
    return dropped;
}

// True only when the single path opened.
bool CDRPageHome2::AddImage(const QString& path) { return AddImages({path}) == 1; }

int CDRPageHome2::AddImages(const QStringList& paths) {
    int added = 0;
    for (const QString& path : paths) {
        // Paths are made absolute, so the same file reached by different relative paths is stored
        // once.
        const QString absolute = QFileInfo(path).absoluteFilePath();
        std::string error;
        // A file that does not open as an image shows its error, and the remaining paths are still
        // tried.
        if (!storage::OpenImageFile(absolute.toStdString(), error)) {
            Tell(this, QString::fromStdString(error));
            continue;
        }
        if (!images.contains(absolute)) images << absolute;
        // An image already on the list still counts as added. For example, of two paths with one
        // unreadable, the result is 1.
        ++added;
    }
    if (added > 0) {
        Remember();
        Refresh();
    }
    return added;
}

void CDRPageHome2::SelectMode(int newMode) {
    mode = newMode;
    // Checks the button so the radio buttons match when the mode is set from code, then rebuilds
    // the rows before telling listeners.
    if (QAbstractButton* b = modes->button(newMode)) b->setChecked(true);
    Refresh();
    emit ModeChanged(mode);
}

// The disk and drive lists a row's device lives in: shared by the rows, so that a scan's pages
// keep the device while the home page builds new lists.
struct ListsHolder {
    volume::DiskList disks;
    volume::DriveList drives;
};

volume::DiskList CDRPageHome2::LoadMachineDisks() {
    // Only the first enumeration runs on a worker with a dialog; later calls enumerate directly on
    // the GUI thread.
    if (disksLoaded) return volume::BuildDiskList();
    // The first enumeration runs on a worker; its dialog appears only when it takes more than
    // three seconds (a disk that answers slowly), and cannot be closed by the user.
    disksLoaded = true;
    QDialog loading(this, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    loading.setObjectName(QStringLiteral("loadingDrivesDialog"));
    loading.setWindowTitle(Text(kStrProductName));
    loading.setModal(true);
    auto* layout = new QVBoxLayout(&loading);
    layout->addWidget(new QLabel(QStringLiteral("Loading drives ... \n Please wait for 1 minitues.")));
    QElapsedTimer clock;
    clock.start();
    setEnabled(false);  // no mode change or refresh while the list is being made
    // The callback shows the dialog once 3000 ms have passed. The dialog is a local, so it closes
    // when this function returns.
    volume::DiskList disks = RunOnWorker([] { return volume::BuildDiskList(); }, DialogPump([&] {
        if (!loading.isVisible() && clock.elapsed() >= 3000) loading.show();
    }, 250));
    setEnabled(true);
    return disks;
}

void CDRPageHome2::BuildRows() {
    // Each build makes a fresh holder, while rows already handed out keep their old holder alive.
    rows.clear();
    auto lists = std::make_shared<ListsHolder>();
    if (systemDisks) lists->disks = LoadMachineDisks();
    for (const QString& image : images) {
        std::string error;
        // An image that fails to add is left out of the lists without a message.
        volume::AddImageDisk(lists->disks, image.toStdString(), error);
    }
    lists->drives = volume::BuildDriveList(lists->disks);
    // Aliasing shared pointers point at the device but own the whole holder, so a row keeps every
    // disk and drive list alive.
    auto share = [&lists](IStorageDev* device) { return std::shared_ptr<IStorageDev>(lists, device); };
    // The name falls back from the label to the volume path, then to the file name of the first
    // extent's disk. The source is the volume path, or else that disk's path.
    auto driveRow = [&](const volume::DriveEntry& d) {
        DriveRow row;
        row.device = share(d.device.get());
        row.sectors = d.device->GetSectorCount();
        row.fsType = d.fsType;
        row.name = QString::fromStdU16String(d.label);
        if (row.name.isEmpty() && !d.volumePath.empty()) row.name = QString::fromStdString(d.volumePath);
        if (row.name.isEmpty() && !d.extents.empty() && d.extents[0].diskIndex >= 0) {
            const auto& disk = lists->disks[static_cast<std::size_t>(d.extents[0].diskIndex)];
            row.name = QFileInfo(QString::fromStdString(disk.path)).fileName();
        }
        row.mount = QString::fromStdString(d.mountPoint);
        row.information = QString::fromLatin1(FsTypeName(d.fsType));
        if (!d.volumeKind.empty()) row.information += QStringLiteral(", ") + QString::fromStdString(d.volumeKind);
        if (!d.volumePath.empty()) {
            row.source = QString::fromStdString(d.volumePath);
        } else if (!d.extents.empty() && d.extents[0].diskIndex >= 0) {
            row.source = QString::fromStdString(lists->disks[static_cast<std::size_t>(d.extents[0].diskIndex)].path);
        }
        return row;
    };
    // A whole-disk row. An image is named by its file name and a machine disk by its path. The
    // information lists the names of the drives that have an extent on this disk, joined by "; ".
    // holdsBitLocker is set when any of those drives is BitLocker.
    auto diskRow = [&](std::size_t i) {
        const volume::DiskListEntry& disk = lists->disks[i];
        DriveRow row;
        row.device = share(disk.device.get());
        row.source = QString::fromStdString(disk.path);
        row.sectors = disk.device->GetSectorCount();
        row.fsType = kFsUnknown;
        row.wholeDisk = true;
        row.name = disk.isImage ? QFileInfo(row.source).fileName() : row.source;
        QStringList names;
        for (const volume::DriveEntry& d : lists->drives) {
            const bool here = std::any_of(d.extents.begin(), d.extents.end(), [i](const volume::DiskExtent& e) {
                return e.diskIndex == static_cast<std::int32_t>(i);
            });
            if (here) {
                names << driveRow(d).name;
                if (d.fsType == kFsBitLocker) row.holdsBitLocker = true;
            }
        }
        row.information = names.join(QStringLiteral("; "));
        return row;
    };
    // Mode value 2 lists every disk whole. Mode value 3 lists floppies first, then each disk
    // followed by the single-disk drives on it, then drives that span several disks. Every other
    // mode lists drives.
    switch (mode) {
    case 2:
        for (std::size_t i = 0; i < lists->disks.size(); ++i)
            rows.push_back(diskRow(i));
        break;
    case 3:
        for (const volume::DriveEntry& d : lists->drives)
            if (d.isFloppy) rows.push_back(driveRow(d));
        for (std::size_t i = 0; i < lists->disks.size(); ++i) {
            rows.push_back(diskRow(i));
            for (const volume::DriveEntry& d : lists->drives) {
                if (!d.isFloppy && d.extents.size() == 1 && d.extents[0].diskIndex == static_cast<std::int32_t>(i))
                    rows.push_back(driveRow(d));
            }
        }
        for (const volume::DriveEntry& d : lists->drives)
            if (d.extents.size() > 1) rows.push_back(driveRow(d));
        break;
    default:
        for (const volume::DriveEntry& d : lists->drives) {
            // Deleted Recovery leaves out drives with no known file system.
            if (mode == kModeDeleted && d.fsType == kFsUnknown) continue;
            rows.push_back(driveRow(d));
        }
        // A disk image on which no volume is recognised (a wiped table, a formatted card): Full
        // Recovery reads it whole; Deleted Recovery lists it greyed with the modes that can.
        for (std::size_t i = 0; i < lists->disks.size(); ++i) {
            if (!lists->disks[i].isImage) continue;
            const bool hasDrive = std::any_of(lists->drives.begin(), lists->drives.end(), [i](const volume::DriveEntry& d) {
                return std::any_of(d.extents.begin(), d.extents.end(), [i](const volume::DiskExtent& e) {
                    return e.diskIndex == static_cast<std::int32_t>(i);
                });
            });
            if (hasDrive) continue;
            DriveRow row = diskRow(i);
            row.information = QString::fromLatin1(FsTypeName(kFsUnknown));
            // A non-empty unavailable text greys the row, and its Scan button explains why.
            if (mode == kModeDeleted) row.information = row.unavailable = kNoKnownFileSystem;
            rows.push_back(row);
        }
        break;
    }
    // Disks this user may not read: listed greyed, with the reason and how to start with rights.
    if (systemDisks) {
        for (const std::string& name : storage::platform::ListDiskNames("/sys")) {
            const std::string path = "/dev/" + name;
            const bool listed = std::any_of(lists->disks.begin(), lists->disks.end(),
                                            [&path](const volume::DiskListEntry& d) { return d.path == path; });
            // A disk is skipped when it is already listed, when its device node does not exist, or
            // when it is readable; only unreadable, unlisted disks remain.
            if (listed || ::access(path.c_str(), F_OK) != 0 || ::access(path.c_str(), R_OK) == 0) continue;
            DriveRow row;
            row.source = QString::fromStdString(path);
            row.name = row.source;
            row.wholeDisk = true;
            // The information column shows the system's message for a denied read.
            row.information = QString::fromLocal8Bit(std::strerror(EACCES));
            row.unavailable = Text(kStrNeedAdminRights) + QStringLiteral("\npkexec ") + QCoreApplication::applicationFilePath();
            rows.push_back(row);
        }
    }
}

void CDRPageHome2::Refresh() {
    BuildRows();
    // clearContents deletes the old items and Scan buttons before the new rows go in.
    list->clearContents();
    list->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const DriveRow& row = rows[static_cast<std::size_t>(r)];
        const bool usable = row.unavailable.isEmpty();
        const QString texts[] = {row.name, row.source, row.mount,
                                 row.device ? FormatByteSize(row.sectors * 512) : QString(), row.information};
        for (int c = 0; c < 5; ++c) {
            auto* item = new QTableWidgetItem(texts[c]);
            if (c == 3) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            if (!usable) {
                item->setForeground(palette().color(QPalette::Disabled, QPalette::Text));
                item->setToolTip(row.unavailable);
            }
            list->setItem(r, c, item);
        }
        auto* scan = new QPushButton(Text(kStrScan));
        scan->setObjectName(QStringLiteral("scanButton%1").arg(r));
        // A row that cannot be scanned keeps its button: pressing it says why.
        if (!usable) scan->setToolTip(row.unavailable);
        // The button keeps only its row number and reads rows when clicked. This holds because
        // rows and buttons are rebuilt together on every Refresh.
        connect(scan, &QPushButton::clicked, this, [this, r] {
            const DriveRow& chosen = rows[static_cast<std::size_t>(r)];
            if (!chosen.unavailable.isEmpty()) {
                Tell(this, chosen.unavailable);
                return;
            }
            emit ScanRequested(chosen);
        });
        list->setCellWidget(r, 5, scan);
    }
}

}  // namespace app
