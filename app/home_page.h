// The home page: the four recovery modes as one radio group with their descriptions, and the
// list of what each mode can scan, with a SCAN button per row. Disk images join the lists as
// disks through "Add disk image..." (the dialog shows the image formats that can be read), by
// a drop of their files onto the page, or from the command line; the images added are kept in
// the settings for the next start.
#pragma once

#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/storage_dev.h"
#include "volume/drive_list.h"

class QButtonGroup;
class QTableWidget;

namespace app {

// One row of a list: a drive (a partition, a dynamic volume, a file system on a whole disk),
// or a whole disk in the disk lists.
struct DriveRow {
    std::shared_ptr<IStorageDev> device;  // the drive or disk itself (kept while a page uses it)
    QString source;             // its block device or image file, as saving checks it
    std::uint64_t sectors = 0;
    std::int32_t fsType = 0;
    QString name;               // shown in the Volume column
    QString mount;              // shown in the Drive column
    bool wholeDisk = false;
    bool holdsBitLocker = false;  // a disk with a BitLocker volume on it
    QString information;        // a drive's file system, a disk's drives joined by "; "
    QString unavailable;        // why the row cannot be scanned; empty when it can
};

class CDRPageHome2 : public QWidget {
    Q_OBJECT
public:
    // systemDisks: list the machine's disks and drives, not only the images added.
    explicit CDRPageHome2(bool systemDisks = true, QWidget* parent = nullptr);

    // Adds a disk image to the lists and to the remembered ones; false (after telling why)
    // when it cannot be read.
    bool AddImage(const QString& path);
    // The same for several images, the lists rebuilt once; how many were added.
    int AddImages(const QStringList& paths);
    // The images added, in order.
    [[nodiscard]] const QStringList& Images() const { return images; }
    // Lists the images remembered from earlier runs; those whose file is gone are dropped from
    // the settings. Returns the paths dropped.
    QStringList RestoreImages();
    // The name patterns of the image files the program reads, and the add dialog's filter.
    static QStringList ImagePatterns();
    static QString ImageFilter();
    void SelectMode(int mode);
    [[nodiscard]] int Mode() const { return mode; }
    [[nodiscard]] const std::vector<DriveRow>& Rows() const { return rows; }
    [[nodiscard]] QTableWidget* List() const { return list; }
    // Rebuilds the list of the chosen mode.
    void Refresh();
    // Shows every text again in the language now in use.
    void Retranslate();

protected:
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

signals:
    void ModeChanged(int mode);
    void ScanRequested(const app::DriveRow& row);
    // "Open scan...": the scan kept in path, made of row's disk or drive.
    void OpenScanRequested(const app::DriveRow& row, const QString& path);

private:
    void AddImageClicked();
    // Asks for a scan file and opens it over the row chosen in the list.
    void OpenScanClicked();
    void Remember() const;

    QButtonGroup* modes;
    QTableWidget* list;
    std::vector<QWidget*> names;         // the mode names, in button order
    std::vector<QWidget*> descriptions;  // the mode descriptions, in button order
    QWidget* addButton = nullptr;
    QWidget* refreshButton = nullptr;
    QWidget* openScanButton = nullptr;
    void BuildRows();
    // The machine's disks (the first time on a worker, behind the loading dialog).
    volume::DiskList LoadMachineDisks();

    QStringList images;
    std::vector<DriveRow> rows;
    int mode = 0;
    bool systemDisks;
    bool disksLoaded = false;
};

}  // namespace app
