// The desktop application driven as a user would, with QTest on the real widgets: the home
// page in each mode, a disk image added, Deleted Recovery scanned, the browser by path and by
// type, ticks and the status line, saving byte for byte, Back and Home. Screenshots of each
// step go to build/screenshots/ (HALYARD_SCREENSHOTS), and each is checked for the widgets and
// texts it should show.
#include <csignal>
#include <cstdio>

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QXmlStreamReader>
#include <algorithm>
#include <map>
#include <set>

#include "app/app_roles.h"
#include "app/app_text.h"
#include "app/file_browser_page.h"
#include "app/file_list_model.h"
#include "app/find_dialog.h"
#include "app/folder_tree_model.h"
#include "app/found_partitions_page.h"
#include "app/home_page.h"
#include "app/main_frame.h"
#include "app/preview_dialog.h"
#include "app/preview_views.h"
#include "app/progress_dialogs.h"
#include "app/save_path_dialog.h"
#include "app/save_summary_dialog.h"
#include "app/settings_dialog.h"
#include "app/thumbnail_ctrl.h"
#include "app/translations.h"
#include "ntfs/ntfs_search_controller.h"
#include "raw/raw_type_table.h"
#include "storage/fs_type.h"

namespace {

QString Screenshots() {
    const QString dir = qEnvironmentVariable("HALYARD_SCREENSHOTS", QStringLiteral(HALYARD_SCREENSHOTS));
    QDir().mkpath(dir);
    return dir;
}

void Shoot(QWidget* widget, const QString& name) {
    // As the event loop would: widgets replaced meanwhile are deleted, layouts are done.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QVERIFY(widget->grab().save(Screenshots() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

// The labels, buttons and list texts a screenshot shows, to check what it should hold.
QStringList TextsOf(QWidget* root) {
    QStringList texts;
    for (auto* label : root->findChildren<QLabel*>())
        if (label->isVisible()) texts << label->text();
    for (auto* button : root->findChildren<QAbstractButton*>())
        if (button->isVisible()) texts << button->text();
    return texts;
}

bool Shows(QWidget* root, const QString& text) {
    for (const QString& t : TextsOf(root))
        if (t.contains(text)) return true;
    return false;
}

QByteArray Sha256(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

// An xz-compressed image of the repository unpacked to target.
bool Unpack(const QString& xz, const QString& target) {
    QProcess unxz;
    unxz.setStandardOutputFile(target);
    unxz.start(QStringLiteral("xz"), {QStringLiteral("-dc"), QStringLiteral(HALYARD_SOURCE_DIR "/") + xz});
    return unxz.waitForFinished(60000) && unxz.exitCode() == 0;
}

// The files of the manifest whose path starts with prefix: path -> sha256.
std::map<QString, QByteArray> ManifestFiles(const QString& manifest, const QString& prefix = QString()) {
    std::map<QString, QByteArray> files;
    QFile f(QStringLiteral(HALYARD_SOURCE_DIR "/") + manifest);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return files;
    while (!f.atEnd()) {
        const QStringList c = QString::fromUtf8(f.readLine()).trimmed().split(QLatin1Char('\t'));
        if (c.size() >= 5 && c[1] == QStringLiteral("file") && c[0].startsWith(prefix)) files[c[0]] = c[3].toLatin1();
    }
    return files;
}

// The files below folder by their sha256.
std::map<QByteArray, QString> SavedFiles(const QString& folder) {
    std::map<QByteArray, QString> saved;
    for (QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        saved[Sha256(path)] = path;
    }
    return saved;
}

// The file count of the CLI's listing ("34 files, 21 folders, ..."), -1 when it has none.
int CliFileCount(const QStringList& arguments) {
    QProcess cli;
    cli.start(QStringLiteral(HALYARD_CLI_PATH), arguments);
    if (!cli.waitForFinished(120000)) return -1;
    const QString out = QString::fromUtf8(cli.readAllStandardOutput());
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^(\\d+) files, \\d+ folders"), QRegularExpression::MultilineOption).match(out);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

int FilesIn(app::CDRFileBrowserPage* page) {
    NodeStatistics found;
    page->Root()->GetStatistics(found);
    return found.files;
}

// Ticks every file of the page and saves it to folder, the summary closed as it comes.
bool SaveEverything(app::CDRFileBrowserPage* page, const QString& folder) {
    page->Root()->SetCheck(page->Root(), false, 2);
    const auto shown = QObject::connect(page, &app::CDRFileBrowserPage::SummaryShown, page, [](QDialog* summary) {
        QTimer::singleShot(0, summary, [summary] { summary->accept(); });
    });
    const bool saved = page->SaveTickedTo(folder);
    QObject::disconnect(shown);
    return saved;
}

// The candidate of the scan with this file-system type (the first), or the list's size.
std::size_t CandidateOfType(app::CFullScanPartitionPage* page, std::int32_t fsType) {
    const auto& found = page->Scan().report.partitions;
    for (std::size_t i = 0; i < found.size(); ++i)
        if (found[i]->fsType == fsType) return i;
    return found.size();
}

}  // namespace

class DesktopFlow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void HomePageShowsTheFourModesAndTheirLists();
    void DeletedRecoveryFromTheListToSavedFiles();
    void OneInstanceAndOnlyKnownArguments();
    void EveryAbnormalEndOfTheWindowIsReported();
    void LanguageIdentifiersChooseTheirTexts();
    void SizesAndTimesAreShownAsTheListsShowThem();
    void RecoverFileSavesResidentCompressedAndSparseNtfsFiles();
    void DigitalMediaRecoveryOfAFormattedCard();
    void FullRecoveryOfAFormattedCardThroughTheFoundVolume();
    void PartitionRecoveryOfAWipedTableToSavedFiles();
    void FoundPartitionsPageRefusesNoneAndMoreThanEight();
    void StoppingTheScanShowsWhatWasFound();
    void NothingFoundOffersTheDeepScanAndDigitalMedia();
    void ScanSettingsChooseWhatTheWholeDeviceScanCarves();
    void BenchScanToPartitionPage();
    void ASavedScanOpensFromTheHomePageAndSavesItsFiles();

private:
    QTemporaryDir work;
    QString image;
    QString mediaImage;  // the formatted card
    QString lostImage;   // the disk whose table was wiped
    QStringList told;
    QStringList asked;
};

void DesktopFlow::initTestCase() {
    // Settings go to a test location, never to the user's own.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("Orrery"));
    QCoreApplication::setApplicationName(QStringLiteral("Halyard"));
    QVERIFY(work.isValid());
    image = work.filePath(QStringLiteral("demo-ntfs.img"));
    QProcess xz;
    xz.setStandardOutputFile(image);
    xz.start(QStringLiteral("xz"), {QStringLiteral("-dc"), QStringLiteral(HALYARD_SOURCE_DIR "/demo/demo-ntfs.img.xz")});
    QVERIFY(xz.waitForFinished(60000));
    QCOMPARE(xz.exitCode(), 0);
    mediaImage = work.filePath(QStringLiteral("demo-media.img"));
    QVERIFY(Unpack(QStringLiteral("demo/demo-media.img.xz"), mediaImage));
    lostImage = work.filePath(QStringLiteral("lost-mbr.img"));
    QVERIFY(Unpack(QStringLiteral("tests/fixtures/images/lost-mbr.img.xz"), lostImage));
    app::SetDialogHooks(
        [this](QWidget*, const QString& text) {
            asked << text;
            return true;
        },
        [this](QWidget*, const QString& text) { told << text; });
}

void DesktopFlow::HomePageShowsTheFourModesAndTheirLists() {
    app::CDRMainFrame frame(false);  // the images alone: the lists do not depend on this machine
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QCOMPARE(frame.size(), QSize(970, 680));
    QCOMPARE(frame.windowTitle(), QStringLiteral("Halyard Pro 0.1.0"));
    app::CDRPageHome2* home = frame.HomePage();
    QVERIFY(home->AddImage(image));
    // Each mode's button, its description, and a list row for the image.
    const struct {
        int mode;
        const char* name;
        const char* description;
        int rows;
    } modes[] = {{0, "Deleted Recovery", "Recover accidentally deleted files", 1},
                 {1, "Full Recovery", "Recover files from existing partitions", 1},
                 {2, "Partition Recovery", "Recover data from lost or deleted partitions", 1},
                 {3, "Digital Media Recovery", "Recover photos, music and videos", 2}};
    for (const auto& m : modes) {
        auto* button = home->findChild<QRadioButton*>(QStringLiteral("mode%1").arg(m.mode));
        QVERIFY(button != nullptr);
        button->click();
        QCOMPARE(home->Mode(), m.mode);
        QCOMPARE(frame.Controller().Mode(), m.mode);
        QCOMPARE(home->List()->rowCount(), m.rows);
        QVERIFY(Shows(&frame, QString::fromLatin1(m.name)));
        QVERIFY(Shows(&frame, QString::fromLatin1(m.description)));
        QVERIFY(Shows(&frame, QStringLiteral("SCAN")));
        Shoot(&frame, QStringLiteral("home-mode%1").arg(m.mode));
    }
    // The home page in two other languages, through the language menu's command; the choice
    // is kept as "nSelectLang".
    for (const auto& [identifier, code] : {std::pair{7, "de"}, std::pair{2052, "cn"}}) {
        QVERIFY(frame.ChangeLanguage(identifier));
        QVERIFY(app::Text(211) != QStringLiteral("Deleted Recovery"));
        QVERIFY(Shows(&frame, app::Text(211)));
        QVERIFY(Shows(&frame, app::Text(270)));
        QVERIFY(Shows(&frame, app::Text(384)));
        QCOMPARE(QSettings().value(QStringLiteral("nSelectLang")).toInt(), identifier);
        for (const auto& [mode, title] : {std::pair{0, 211}, std::pair{1, 212}, std::pair{2, 210}, std::pair{3, 213}}) {
            home->findChild<QRadioButton*>(QStringLiteral("mode%1").arg(mode))->click();
            QVERIFY(Shows(&frame, app::Text(title)));
            QVERIFY(Shows(&frame, app::Text(270 + mode)));
            Shoot(&frame, QStringLiteral("home-mode%1-%2").arg(mode).arg(QLatin1String(code)));
        }
    }
    QVERIFY(frame.ChangeLanguage(9));
    QCOMPARE(app::Text(211), QStringLiteral("Deleted Recovery"));
    QVERIFY(Shows(&frame, QStringLiteral("Deleted Recovery")));

    // With the machine's own disks: whatever this machine has, the image's drive is listed too,
    // and rows this user cannot read say why instead of scanning.
    {
        app::CDRMainFrame machine(true);
        machine.show();
        QVERIFY(machine.HomePage()->AddImage(image));
        const auto& rows = machine.HomePage()->Rows();
        QVERIFY(std::any_of(rows.begin(), rows.end(), [](const app::DriveRow& r) { return r.name == QStringLiteral("FIX"); }));
        for (const app::DriveRow& r : rows)
            QVERIFY(r.device != nullptr || !r.unavailable.isEmpty());
        Shoot(&machine, QStringLiteral("home-machine-disks"));
    }

    // A file that is no disk image is refused with the reason.
    told.clear();
    QVERIFY(!home->AddImage(work.filePath(QStringLiteral("missing.img"))));
    QCOMPARE(told.size(), 1);
}

void DesktopFlow::DeletedRecoveryFromTheListToSavedFiles() {
    app::CDRMainFrame frame(false);  // the images alone: the lists do not depend on this machine
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    app::CDRPageHome2* home = frame.HomePage();
    QVERIFY(home->AddImage(image));
    QCOMPARE(home->List()->rowCount(), 1);
    QCOMPARE(home->List()->item(0, 0)->text(), QStringLiteral("FIX"));
    QCOMPARE(home->List()->item(0, 4)->text(), QStringLiteral("NTFS"));

    // The tree-build dialog as the scan shows it.
    {
        app::CBuildDirectoryDlg dialog(&frame);
        dialog.BeginStage("Reading the MFT", 100);
        dialog.SetPosition(40);
        dialog.show();
        dialog.Refresh();
        QVERIFY(Shows(&dialog, QStringLiteral("Reading the MFT")));
        Shoot(&dialog, QStringLiteral("tree-build-dialog"));
    }

    // The saving dialog as a save shows it.
    {
        app::CRecoveringDlg dialog(&frame);
        dialog.BeginRecover(10, 62'345);
        dialog.FileDone(3);
        dialog.BytesDone(20'480);
        dialog.BeginFile(u"IMG_0414.jpg");
        dialog.show();
        dialog.Refresh();
        QVERIFY(Shows(&dialog, QStringLiteral("IMG_0414.jpg")));
        QVERIFY(Shows(&dialog, QStringLiteral("3 of 10 files, 20.00KB of 60.88KB")));
        Shoot(&dialog, QStringLiteral("saving-dialog"));
    }

    app::CDRFileBrowserPage* page = nullptr;
    const auto opened =
        connect(&frame, &app::CDRMainFrame::BrowserOpened, this, [&page](app::CDRFileBrowserPage* p) { page = p; });
    QTest::mouseClick(home->findChild<QPushButton*>(QStringLiteral("scanButton0")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(page != nullptr, 30000);
    disconnect(opened);
    QCOMPARE(frame.Controller().Top(), page);

    // By path: the volume's folders, the first one listed; nothing ticked yet.
    QVERIFY(page->PathTree()->model()->rowCount() >= 1);
    const QString before = page->StatusText();
    QVERIFY2(before.startsWith(QStringLiteral("Total ")) && before.contains(QStringLiteral("Selected 0.000B in 0 files.")),
             qPrintable(before));
    Shoot(&frame, QStringLiteral("browser-path-tree"));

    // The creation and access times are hidden at first; the header's menu shows them again.
    {
        QTableView* files = page->FileList();
        QVERIFY(files->isColumnHidden(app::FileListModel::kCreated));
        QVERIFY(files->isColumnHidden(app::FileListModel::kAccessed));
        QStringList offered;
        QTimer::singleShot(0, this, [&offered] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr) return;
            for (QAction* a : menu->actions()) {
                offered << a->text() + (a->isChecked() ? QStringLiteral(" +") : QStringLiteral(" -"));
                if (a->text() == QStringLiteral("Create Time")) a->trigger();
            }
            menu->close();
        });
        emit files->horizontalHeader()->customContextMenuRequested(QPoint(10, 5));
        QCOMPARE(offered, (QStringList{"Size +", "File Type +", "Modification Time +", "Files Count +", "Create Time -",
                                       "Last Access Time -", "State +", "Path -", "Condition +", "Name from content -"}));
        QVERIFY(!files->isColumnHidden(app::FileListModel::kCreated));
        QVERIFY(files->isColumnHidden(app::FileListModel::kAccessed));
        files->setColumnHidden(app::FileListModel::kCreated, true);
    }

    // Backspace in the file list goes up from a sub-folder to the folder above.
    {
        auto* tree = static_cast<app::FolderTreeModel*>(page->PathTree()->model());
        QModelIndex photosFolder;
        const QModelIndex volume = tree->index(0, 0);  // the volume is the top item
        for (int r = 0; r < tree->rowCount(volume); ++r)
            if (tree->data(tree->index(r, 0, volume), Qt::DisplayRole).toString() == QStringLiteral("Photos"))
                photosFolder = tree->index(r, 0, volume);
        QVERIFY(photosFolder.isValid());
        page->PathTree()->expand(photosFolder);
        QTRY_VERIFY(tree->rowCount(photosFolder) >= 1);
        page->PathTree()->setCurrentIndex(tree->index(0, 0, photosFolder));
        page->FileList()->setFocus();
        QTest::keyClick(page->FileList(), Qt::Key_Backspace);
        QCOMPARE(page->PathTree()->currentIndex(), photosFolder);
        QTest::keyClick(page->FileList(), Qt::Key_Backspace);
        QCOMPARE(page->PathTree()->currentIndex(), volume);
        QTest::keyClick(page->FileList(), Qt::Key_Backspace);
        QCOMPARE(page->PathTree()->currentIndex(), volume);  // the top stays
    }

    // Ticking the Photos folder in the path tree ticks its deleted pictures.
    auto* folders = static_cast<app::FolderTreeModel*>(page->PathTree()->model());
    QModelIndex photos;
    for (int r = 0; r < folders->rowCount(folders->index(0, 0)); ++r) {
        const QModelIndex i = folders->index(r, 0, folders->index(0, 0));
        if (folders->data(i, Qt::DisplayRole).toString() == QStringLiteral("Photos")) photos = i;
    }
    QVERIFY(photos.isValid());
    QVERIFY(folders->setData(photos, Qt::Checked, Qt::CheckStateRole));
    QVERIFY2(page->StatusText().contains(QStringLiteral("in 5 files.")), qPrintable(page->StatusText()));
    QVERIFY(page->StatusText() != before);

    // By type: JPEG lists exactly the deleted pictures.
    QTreeWidgetItem* jpeg = nullptr;
    for (QTreeWidgetItem* item : page->TypeTree()->findItems(QStringLiteral("JPEG Graphics"), Qt::MatchContains | Qt::MatchRecursive))
        if (item->childCount() == 0) jpeg = item;
    QVERIFY(jpeg != nullptr);
    page->TypeTree()->setCurrentItem(jpeg);
    emit page->TypeTree()->itemClicked(jpeg, 0);
    QStringList listed;
    for (CFileNode* n : page->ListModel()->Rows())
        listed << app::NodeName(n);
    listed.sort();
    QCOMPARE(listed, (QStringList{"IMG_0414.jpg", "IMG_0415.jpg", "IMG_0417.jpg", "scan-passport.jpg", "scan-receipt.jpg"}));
    Shoot(&frame, QStringLiteral("browser-type-tree"));

    // A picture double-clicked in the list opens its preview on the picture page.
    {
        QString title;
        bool onPicture = false;
        const auto shown = connect(page, &app::CDRFileBrowserPage::PreviewShown, this, [&](QDialog* d) {
            QTimer::singleShot(0, d, [&, d] {
                auto* preview = static_cast<app::CPreviewDlg*>(d);
                title = preview->windowTitle();
                onPicture = preview->Tabs()->currentIndex() == 2 && preview->PictureView()->HasPicture();
                Shoot(preview, QStringLiteral("browser-preview-jpeg"));
                preview->accept();
            });
        });
        const int row = static_cast<int>(std::find_if(page->ListModel()->Rows().begin(), page->ListModel()->Rows().end(),
                                                      [](CFileNode* n) { return app::NodeName(n) == QStringLiteral("IMG_0414.jpg"); }) -
                                         page->ListModel()->Rows().begin());
        emit page->FileList()->doubleClicked(page->ListModel()->index(row, 0));
        disconnect(shown);
        QCOMPARE(title, QStringLiteral("File Preview - IMG_0414.jpg"));
        QVERIFY(onPicture);
    }
    // The same list as thumbnails: every picture in its cell; the toggle shows the list again.
    auto* toggle = page->findChild<QPushButton*>(QStringLiteral("thumbnailButton"));
    QCOMPARE(toggle->text().remove(QLatin1Char('&')), QStringLiteral("Thumbnails"));
    toggle->click();
    QVERIFY(page->Thumbnails()->isVisible() && !page->FileList()->isVisible() && toggle->isChecked());
    QTRY_COMPARE_WITH_TIMEOUT(page->Thumbnails()->PicturesShown(), 5, 20000);
    for (int r = 0; r < 5; ++r) {
        const QSize size = page->Thumbnails()->PictureOf(r).size();
        QVERIFY(size.width() <= app::kThumbCellWidth && size.height() <= app::kThumbCellHeight - app::kThumbCaptionHeight);
    }
    Shoot(&frame, QStringLiteral("browser-thumbnails"));
    toggle->click();
    QVERIFY(!page->Thumbnails()->isVisible() && page->FileList()->isVisible() && !toggle->isChecked());

    // Search *.jpg: the results tab lists exactly the pictures, under its title.
    QVERIFY(page->Search(QStringLiteral("*.jpg")));
    QCOMPARE(page->Tabs()->currentIndex(), 1);
    QCOMPARE(page->Tabs()->tabText(1), QStringLiteral("Search Files (*.jpg) "));
    QStringList results;
    for (CFileNode* n : page->SearchModel()->Rows())
        results << app::NodeName(n);
    results.sort();
    QCOMPARE(results, listed);
    Shoot(&frame, QStringLiteral("search-results"));
    // The search tab has its own list or thumbnails; the first tab keeps its list.
    page->findChild<QPushButton*>(QStringLiteral("thumbnailButton"))->click();
    QVERIFY(page->SearchThumbnails()->isVisible() && !page->Thumbnails()->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(page->SearchThumbnails()->PicturesShown(), 5, 20000);
    page->Tabs()->setCurrentIndex(0);
    QVERIFY(!page->findChild<QPushButton*>(QStringLiteral("thumbnailButton"))->isChecked());
    page->Tabs()->setCurrentIndex(1);
    QVERIFY(page->findChild<QPushButton*>(QStringLiteral("thumbnailButton"))->isChecked());
    page->findChild<QPushButton*>(QStringLiteral("thumbnailButton"))->click();
    // A search that finds nothing says so and keeps the results shown.
    told.clear();
    QVERIFY(!page->Search(QStringLiteral("*.nothing")));
    QCOMPARE(told, QStringList{QStringLiteral("No files found matching your criteria.")});
    // Locate in the main list: the picture's folder is listed with the picture selected.
    CFileNode* receipt = nullptr;
    for (CFileNode* n : page->SearchModel()->Rows())
        if (app::NodeName(n) == QStringLiteral("scan-receipt.jpg")) receipt = n;
    QVERIFY(receipt != nullptr);
    page->LocateInMainList(receipt);
    QCOMPARE(page->Tabs()->currentIndex(), 0);
    QCOMPARE(page->FileList()->currentIndex().isValid() ? page->ListModel()->NodeAt(page->FileList()->selectionModel()->selectedRows().value(0).row()) : nullptr, receipt);
    QCOMPARE(page->ListModel()->NodeAt(page->Thumbnails()->currentIndex().row()), receipt);
    // One file saved from the context menu's action, byte for byte.
    QTemporaryDir single;
    const QString receiptPath = single.filePath(QStringLiteral("receipt.jpg"));
    QVERIFY(page->SaveOneFile(receipt, receiptPath));
    QCOMPARE(Sha256(receiptPath), QByteArray("320c22ba1db305d4f864bead953ff2d22ceafc14635bc503fb431a24ceac108d"));

    // Find by name steps through the matches, across folders, and says when it wrapped.
    {
        app::CFindFileDlg find(page->FindView(), page);
        find.SetNameText(QStringLiteral("IMG_041?.jpg"));
        QStringList steps;
        told.clear();
        for (int i = 0; i < 4; ++i) {
            if (find.FindNext() != FindResult::kFound) break;
            const auto row = page->FindView().SelectedItem();
            QVERIFY(row.has_value());
            steps << app::NodeName(page->FindView().Item(*row));
        }
        QCOMPARE(steps, (QStringList{"IMG_0414.jpg", "IMG_0415.jpg", "IMG_0417.jpg"}));
        QCOMPARE(told, QStringList{QStringLiteral("No more files found.")});
        app::CFindFileDlg none(page->FindView(), page);
        none.SetNameText(QStringLiteral("nothing-like-this"));
        QCOMPARE(none.FindNext(), FindResult::kNotFound);
    }

    // Saving: everything ticked goes to the folder, byte for byte.
    page->Root()->SetCheck(page->Root(), false, 2);
    QVERIFY2(page->StatusText().contains(QStringLiteral("in 10 files.")) ||
                 page->StatusText().contains(QStringLiteral("Selected")),
             qPrintable(page->StatusText()));
    QTemporaryDir out;
    QString summaryText;
    // The summary's "Save report..." asks where (DFXML by default) and writes the save's report.
    const QString reportPath = work.filePath(QStringLiteral("saved report.xml"));
    QString reportStatus;
    bool reportDialogShown = false;
    connect(page, &app::CDRFileBrowserPage::SummaryShown, this, [&](QDialog* summary) {
        QTimer::singleShot(0, summary, [&, summary] {
            summaryText = summary->findChild<QLabel*>(QStringLiteral("summaryText"))->text();
            Shoot(summary, QStringLiteral("save-summary"));
            auto* complete = static_cast<app::CSaveCompleteDlg*>(summary);
            connect(complete, &app::CSaveCompleteDlg::ReportDialogShown, complete,
                    [&](QFileDialog* files) {
                        QTimer::singleShot(0, files, [&, files] {
                            reportDialogShown = true;
                            QCOMPARE(files->selectedNameFilter(),
                                     QStringLiteral("DFXML report (*.xml)"));
                            files->selectFile(reportPath);
                            QTest::qWait(
                                300); // the folder's listing fills in on the dialog's own thread
                            Shoot(files, QStringLiteral("save-report-dialog"));
                            static_cast<QDialog*>(files)
                                ->accept(); // QFileDialog::accept, as its Save button
                        });
                    });
            auto* button = summary->findChild<QPushButton*>(QStringLiteral("saveReportButton"));
            QVERIFY(button != nullptr);
            QCOMPARE(button->text(), QStringLiteral("Save report..."));
            button->click();  // its clicked signal, whether or not the window is exposed yet
            reportStatus = complete->ReportStatus();
            Shoot(summary, QStringLiteral("save-summary-report"));
            summary->accept();
        });
    });
    // The save command's folder dialog: what is ticked and the space; a folder that does not
    // exist keeps it open with its message, the temporary folder is taken.
    QStringList pathMessages;
    bool pathDialogShown = false;
    connect(page, &app::CDRFileBrowserPage::SavePathShown, this, [&](QDialog* dialog) {
        QTimer::singleShot(0, dialog, [&, dialog] {
            pathDialogShown = true;
            auto* choose = static_cast<app::CSelPathSaveFilesDlg*>(dialog);
            QVERIFY(Shows(dialog, QStringLiteral("You have ")));
            QVERIFY(Shows(dialog, QStringLiteral(" selected in 10 files")));
            QVERIFY(Shows(dialog, QStringLiteral("Required Space: ")));
            QVERIFY(Shows(dialog, QStringLiteral("Recover")));
            told.clear();
            choose->SetPath(work.filePath(QStringLiteral("missing/deeper")));
            QVERIFY(!choose->CheckAndAccept());
            QVERIFY(dialog->isVisible());
            pathMessages = told;
            choose->SetPath(out.path());
            Shoot(dialog, QStringLiteral("save-path-dialog"));
            QVERIFY(choose->CheckAndAccept());
        });
    });
    page->SaveClicked();
    QVERIFY(pathDialogShown);
    QCOMPARE(pathMessages, QStringList{QStringLiteral("The specified drive does not exist!")});
    QVERIFY2(summaryText.contains(QStringLiteral("Saving is completed.")), qPrintable(summaryText));
    std::map<QByteArray, QString> saved;
    for (QDirIterator it(out.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        saved[Sha256(path)] = path;
    }
    QFile manifest(QStringLiteral(HALYARD_SOURCE_DIR "/demo/demo-ntfs.manifest"));
    QVERIFY(manifest.open(QIODevice::ReadOnly | QIODevice::Text));
    int deleted = 0;
    while (!manifest.atEnd()) {
        const QStringList f = QString::fromUtf8(manifest.readLine()).trimmed().split(QLatin1Char('\t'));
        if (f.size() < 5 || f[1] != QStringLiteral("file") || f[4] != QStringLiteral("deleted")) continue;
        ++deleted;
        QVERIFY2(saved.count(f[3].toLatin1()) == 1, qPrintable(f[0] + QStringLiteral(" not saved byte for byte")));
    }
    QCOMPARE(deleted, 10);
    // The report: one fileobject per saved file, each naming it with its size and digests.
    QVERIFY(reportDialogShown);
    QVERIFY2(reportStatus.contains(QStringLiteral("The report was saved in ")),
             qPrintable(reportStatus));
    QFile report(reportPath);
    QVERIFY(report.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&report);
    int fileObjects = 0;
    QString name;
    QString sha;
    QString md5;
    qint64 size = -1;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QStringLiteral("fileobject")) {
            name.clear();
            sha.clear();
            md5.clear();
            size = -1;
        } else if (xml.isStartElement() && xml.name() == QStringLiteral("filename")) {
            name = xml.readElementText();
        } else if (xml.isStartElement() && xml.name() == QStringLiteral("filesize")) {
            size = xml.readElementText().toLongLong();
        } else if (xml.isStartElement() && xml.name() == QStringLiteral("hashdigest")) {
            const QString type = xml.attributes().value(QStringLiteral("type")).toString();
            (type == QStringLiteral("sha256") ? sha : md5) = xml.readElementText();
        } else if (xml.isEndElement() && xml.name() == QStringLiteral("fileobject")) {
            ++fileObjects;
            QFile savedFile(QDir(out.path()).filePath(name));
            QVERIFY2(savedFile.open(QIODevice::ReadOnly), qPrintable(name));
            const QByteArray bytes = savedFile.readAll();
            QCOMPARE(size, bytes.size());
            QCOMPARE(sha, QString::fromLatin1(
                              QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
            QCOMPARE(md5, QString::fromLatin1(
                              QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()));
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(fileObjects, static_cast<int>(saved.size()));

    // The deep scan of the same image opens a second browser on the volume it found again.
    QVERIFY(Shows(page, QStringLiteral("deep scan")));
    app::CDRFileBrowserPage* deep = nullptr;
    connect(&frame, &app::CDRMainFrame::BrowserOpened, this, [&deep](app::CDRFileBrowserPage* p) { deep = p; });
    QVERIFY(frame.DeepScan(*page));
    QVERIFY(deep != nullptr && deep != page);
    QCOMPARE(frame.Controller().Depth(), 3);
    NodeStatistics found;
    deep->Root()->GetStatistics(found);
    QVERIFY2(found.files >= 10, qPrintable(QString::number(found.files)));
    QVERIFY(!deep->findChild<QPushButton*>(QStringLiteral("deepScanButton"))->isVisible());
    Shoot(&frame, QStringLiteral("browser-deep-scan"));
    asked.clear();
    QTest::mouseClick(deep->findChild<QPushButton*>(QStringLiteral("backButton")), Qt::LeftButton);
    QCOMPARE(frame.Controller().Top(), page);

    // Back asks before leaving a page with files listed, then shows the home page.
    asked.clear();
    QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("backButton")), Qt::LeftButton);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(frame.Controller().Depth(), 1);
    QCOMPARE(frame.Controller().Top(), home);
}

void DesktopFlow::OneInstanceAndOnlyKnownArguments() {
    // A second holder of a role's lock finds it taken (the second start then shows 311); the
    // lock is free again once its holder is gone.
    const std::string name = "test-" + std::to_string(QCoreApplication::applicationPid());
    {
        const app::InstanceLock first(name);
        QVERIFY(first.Held());
        const app::InstanceLock second(name);
        QVERIFY(!second.Held());
    }
    const app::InstanceLock again(name);
    QVERIFY(again.Held());
    QCOMPARE(app::Text(311), QStringLiteral("This program is already running!"));

    // An unknown argument starts nothing: one log line, and the process ends.
    const QString log = QFileInfo(QStringLiteral(HALYARD_APP_PATH)).dir().filePath(QStringLiteral("qdrlog.log"));
    QFile::remove(log);
    QProcess halyard;
    halyard.start(QStringLiteral(HALYARD_APP_PATH), {QStringLiteral("-help")});
    QVERIFY(halyard.waitForFinished(10000));
    QCOMPARE(halyard.exitCode(), 2);
    QVERIFY(halyard.readAllStandardError().contains("Invlidate command line param."));
    QFile written(log);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray lines = written.readAll();
    QCOMPARE(lines.count('\n'), 1);
    QVERIFY(lines.contains("Invlidate command line param."));
}

// Every end by a signal the user or the session did not send is reported (the supervisor then
// shows where the log is), SIGKILL from the out-of-memory killer included; the log says how.
void DesktopFlow::EveryAbnormalEndOfTheWindowIsReported() {
    const struct {
        int status;  // as waitpid gives it
        bool abnormal;
        const char* logged;
    } cases[] = {
        {0, false, "exit code 0"},
        {3 << 8, false, "exit code 3"},
        {SIGKILL, true, "signal 9 (SIGKILL): killed from outside"},
        {SIGSEGV, true, "signal 11 (SIGSEGV)"},
        {SIGABRT, true, "(SIGABRT)"},
        {SIGPIPE, true, "(SIGPIPE)"},
        {SIGTERM, false, "(SIGTERM)"},
        {SIGINT, false, "(SIGINT)"},
        {SIGHUP, false, "(SIGHUP)"},
    };
    for (const auto& c : cases) {
        QCOMPARE(app::IsAbnormalEnd(c.status), c.abnormal);
        QVERIFY2(app::DescribeWorkerEnd(c.status).find(c.logged) != std::string::npos, c.logged);
    }
}

void DesktopFlow::LanguageIdentifiersChooseTheirTexts() {
    const struct {
        int identifier;
        const char* code;
        int locale;
    } cases[] = {{2052, "CN", 2052}, {1028, "ZH", 1028}, {3082, "ES", 1034}, {1041, "EN", 1033},
                 {1031, "DE", 1031}, {1055, "TR", 1055}, {9, "EN", 1033}};
    for (const auto& c : cases) {
        const app::LanguageChoice choice = app::ChoiceFor(c.identifier);
        QCOMPARE(QString::fromLatin1(choice.code), QString::fromLatin1(c.code));
        QCOMPARE(choice.locale, c.locale);
    }
    // Every language of the menu loads, with a text for every numbered English one.
    for (const app::LanguageMenuEntry& entry : app::kLanguageMenu) {
        QVERIFY2(app::SelectLanguage(entry.identifier), entry.text);
        QVERIFY(!app::Text(106).isEmpty());
        if (app::ChoiceFor(entry.identifier).translated) {
            QVERIFY2(app::TranslatedText(106).has_value(), entry.text);
            QVERIFY2(app::TranslatedText(40002).has_value(), entry.text);
        }
    }
    QVERIFY(app::SelectLanguage(9));
}

void DesktopFlow::SizesAndTimesAreShownAsTheListsShowThem() {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } sizes[] = {{0, "0.000B"},          {1023, "1023B"},
                 {1536, "1.500KB"},      {10240, "10.00KB"},
                 {1048576, "1.000MB"},   {std::uint64_t{1} << 40, "1.000TB"},
                 {std::uint64_t{2048} << 40, "2048TB"}};
    for (const auto& c : sizes)
        QCOMPARE(app::FormatByteSize(c.bytes), QString::fromLatin1(c.text));
    // A stored time shows its own calendar fields whatever the time zone; none, or one before
    // 1900, shows nothing.
    qputenv("TZ", "Pacific/Kiritimati");
    QCOMPARE(app::FormatFileTime(129'753'111'670'000'000ULL), QStringLiteral("2012-03-04 05:06:07"));
    QCOMPARE(app::FormatFileTime(0), QString());
    QCOMPARE(app::FormatFileTime(94'353'984'000'000'000ULL), QString());  // 1899-12-31
}

// "Recover file" of the context menu reads a file as a batch save does: NTFS data kept in its
// record, compressed data and sparse data are saved byte for byte.
void DesktopFlow::RecoverFileSavesResidentCompressedAndSparseNtfsFiles() {
    const struct {
        const char* xz;
        const char* name;
        const char* sha256;
    } cases[] = {
        {"demo/demo-ntfs.img.xz", "Tax return 2023.csv",  // resident
         "3a4043b6435f3c0965ed6279cf51d2d0dae7a3d9efa0f134f56d07ae025b87df"},
        {"tests/fixtures/images/ntfs-compressed.img.xz", "deleted mixed.bin",  // compressed
         "85d7f206fe40b4005fdaab0723ff954184b88ea1ee9d7af12793bdc0cac6f87b"},
        {"tests/fixtures/images/ntfs-basic.img.xz", "sparse-deleted.bin",  // sparse
         "47bede258803d746044c1d8c1557968a7161271d7700f7947d96a998fcaf0475"},
    };
    for (const auto& c : cases) {
        const QString path = work.filePath(QFileInfo(QString::fromLatin1(c.xz)).completeBaseName());
        if (!QFileInfo::exists(path)) {
            QProcess xz;
            xz.setStandardOutputFile(path);
            xz.start(QStringLiteral("xz"), {QStringLiteral("-dc"), QStringLiteral(HALYARD_SOURCE_DIR "/") + QString::fromLatin1(c.xz)});
            QVERIFY(xz.waitForFinished(60000));
            QCOMPARE(xz.exitCode(), 0);
        }
        app::CDRMainFrame frame(false);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        QVERIFY(frame.HomePage()->AddImage(path));
        app::CDRFileBrowserPage* page = nullptr;
        const auto opened =
            connect(&frame, &app::CDRMainFrame::BrowserOpened, this, [&page](app::CDRFileBrowserPage* p) { page = p; });
        QTest::mouseClick(frame.HomePage()->findChild<QPushButton*>(QStringLiteral("scanButton0")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(page != nullptr, 30000);
        disconnect(opened);
        CFileNode* node = nullptr;
        std::vector<CFileNode*> walk{page->Root()};
        while (!walk.empty() && node == nullptr) {
            CFileNode* n = walk.back();
            walk.pop_back();
            if (!n->IsFolder() && app::NodeName(n) == QString::fromUtf8(c.name)) node = n;
            for (CFileNode* k = n->GetFirstChild(); k != nullptr; k = k->GetNextSibling()) walk.push_back(k);
        }
        QVERIFY2(node != nullptr, c.name);
        QTemporaryDir single;
        const QString saved = single.filePath(QStringLiteral("saved"));
        QVERIFY2(page->SaveOneFile(node, saved), c.name);
        QCOMPARE(Sha256(saved), QByteArray(c.sha256));
    }
}

// The row of the home page's list whose Volume column is name, or -1.
static int RowNamed(app::CDRPageHome2* home, const QString& name) {
    for (int r = 0; r < home->List()->rowCount(); ++r)
        if (home->List()->item(r, 0)->text() == name) return r;
    return -1;
}

static void ClickScan(app::CDRPageHome2* home, int row) {
    QTest::mouseClick(home->findChild<QPushButton*>(QStringLiteral("scanButton%1").arg(row)), Qt::LeftButton);
}

// Digital Media Recovery of the card: the whole card read under the progress dialog, the
// volume's pictures and multimedia and the files found by content in the browser, as the CLI
// lists them, every lost file saved byte for byte.
void DesktopFlow::DigitalMediaRecoveryOfAFormattedCard() {
    app::StoreScanSettings({});
    app::CDRMainFrame frame(false);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    app::CDRPageHome2* home = frame.HomePage();
    QVERIFY(home->AddImage(mediaImage));
    home->findChild<QRadioButton*>(QStringLiteral("mode3"))->click();
    const int disk = RowNamed(home, QStringLiteral("demo-media.img"));
    QVERIFY(disk >= 0);
    app::CDRFileBrowserPage* page = nullptr;
    connect(&frame, &app::CDRMainFrame::BrowserOpened, this, [&page](app::CDRFileBrowserPage* p) { page = p; });
    bool pageShown = false;
    connect(&frame, &app::CDRMainFrame::PartitionPageOpened, this, [&pageShown] { pageShown = true; });
    told.clear();
    ClickScan(home, disk);
    QTRY_VERIFY_WITH_TIMEOUT(page != nullptr, 60000);
    QVERIFY(!pageShown);  // this mode builds the suggested volumes itself
    QCOMPARE(page->Context().mode, 3);
    QCOMPARE(FilesIn(page), CliFileCount({QStringLiteral("scan"), mediaImage, QStringLiteral("--mode"), QStringLiteral("media")}));
    QVERIFY(told.isEmpty());
    Shoot(&frame, QStringLiteral("browser-media-recovery"));
    // The song found by content shows the title its tag holds, in the "Name from content" column.
    {
        QTreeWidgetItem* music = nullptr;
        for (QTreeWidgetItem* item : page->TypeTree()->findItems(QStringLiteral("MP3"), Qt::MatchContains | Qt::MatchRecursive))
            if (item->childCount() == 0) music = item;
        QVERIFY(music != nullptr);
        page->TypeTree()->setCurrentItem(music);
        emit page->TypeTree()->itemClicked(music, 0);
        app::FileListModel* model = page->ListModel();
        // The card's own tone.mp3 and the same song found by content: only the latter is named.
        int carved = -1;
        for (int r = 0; r < model->rowCount(); ++r)
            if (model->index(r, 0).data().toString().startsWith(QStringLiteral("FILE"))) carved = r;
        QVERIFY(carved >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(model->index(carved, app::FileListModel::kContentName).data().toString(),
                                  QStringLiteral("carving"), 30000);
        QVERIFY(!page->FileList()->isColumnHidden(app::FileListModel::kContentName));
        frame.resize(1200, 600);
        Shoot(&frame, QStringLiteral("content-name-column"));
    }
    QTemporaryDir out;
    QVERIFY(SaveEverything(page, out.path()));
    const auto saved = SavedFiles(out.path());
    const auto lost = ManifestFiles(QStringLiteral("demo/demo-media.manifest"));
    QCOMPARE(lost.size(), std::size_t{17});
    for (const auto& [path, sha] : lost) QVERIFY2(saved.count(sha) == 1, qPrintable(path + QStringLiteral(" not saved byte for byte")));
}

// Full Recovery of the card: the formatted volume found again on the found-partitions page,
// suggested and ticked; Next builds it with the files found by content.
void DesktopFlow::FullRecoveryOfAFormattedCardThroughTheFoundVolume() {
    app::StoreScanSettings({});
    app::CDRMainFrame frame(false);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    app::CDRPageHome2* home = frame.HomePage();
    QVERIFY(home->AddImage(mediaImage));
    home->findChild<QRadioButton*>(QStringLiteral("mode1"))->click();
    const int card = RowNamed(home, QStringLiteral("CARD"));
    QVERIFY(card >= 0);
    app::CFullScanPartitionPage* found = nullptr;
    app::CDRFileBrowserPage* page = nullptr;
    connect(&frame, &app::CDRMainFrame::PartitionPageOpened, this, [&found](app::CFullScanPartitionPage* p) { found = p; });
    connect(&frame, &app::CDRMainFrame::BrowserOpened, this, [&page](app::CDRFileBrowserPage* p) { page = p; });
    ClickScan(home, card);
    QTRY_VERIFY_WITH_TIMEOUT(found != nullptr, 60000);
    QCOMPARE(frame.Controller().Top(), found);
    QCOMPARE(found->List()->topLevelItemCount(), 1);
    QTreeWidgetItem* row = found->List()->topLevelItem(0);
    QCOMPARE(row->text(0), QStringLiteral("1 FAT16"));
    QCOMPARE(row->text(1), QStringLiteral("CARD"));
    QCOMPARE(row->text(4), QStringLiteral("100%"));
    QCOMPARE(row->checkState(0), Qt::Checked);
    QCOMPARE(row->foreground(0).color(), QColor(0, 160, 0));
    QCOMPARE(found->DetailText(), QStringLiteral("Rank: 100.00%"));
    Shoot(&frame, QStringLiteral("found-partitions-page-card"));
    QVERIFY(found->Next());
    QVERIFY(page != nullptr);
    QCOMPARE(frame.Controller().Depth(), 3);
    QCOMPARE(FilesIn(page), CliFileCount({QStringLiteral("scan"), mediaImage, QStringLiteral("--mode"), QStringLiteral("full")}));
    QTemporaryDir out;
    QVERIFY(SaveEverything(page, out.path()));
    const auto saved = SavedFiles(out.path());
    for (const auto& [path, sha] : ManifestFiles(QStringLiteral("demo/demo-media.manifest")))
        QVERIFY2(saved.count(sha) == 1, qPrintable(path + QStringLiteral(" not saved byte for byte")));
    // Back from the browser shows the found-partitions page again (the browser asks first);
    // Next builds the same volume again.
    const int first = FilesIn(page);
    QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("backButton")), Qt::LeftButton);
    QCOMPARE(frame.Controller().Top(), found);
    page = nullptr;
    QVERIFY(found->Next());
    QVERIFY(page != nullptr);
    QCOMPARE(FilesIn(page), first);
    QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("backButton")), Qt::LeftButton);
    QCOMPARE(frame.Controller().Top(), found);
    // Closing the window on the page asks 208 too; leaving the page asks it, and Home then
    // shows the home page.
    asked.clear();
    QVERIFY(frame.close());
    QCOMPARE(asked, QStringList{app::Text(208)});
    frame.show();
    asked.clear();
    QTest::mouseClick(found->findChild<QPushButton*>(QStringLiteral("homeButton")), Qt::LeftButton);
    QCOMPARE(asked, QStringList{app::Text(208)});
    QCOMPARE(frame.Controller().Depth(), 1);
}

// Partition Recovery of a disk whose table was wiped: the four volumes found and suggested,
// drawn beside the (empty) table; two of them ticked, NTFS with "$MFT Only", built into one
// browser with the CLI's count, and their files saved byte for byte.
void DesktopFlow::PartitionRecoveryOfAWipedTableToSavedFiles() {
    app::StoreScanSettings({});
    app::CDRMainFrame frame(false);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    app::CDRPageHome2* home = frame.HomePage();
    QVERIFY(home->AddImage(lostImage));
    // Deleted Recovery lists the disk greyed with the modes that can read it; Full Recovery
    // lists it to scan.
    home->findChild<QRadioButton*>(QStringLiteral("mode0"))->click();
    QCOMPARE(home->List()->rowCount(), 1);
    QCOMPARE(home->Rows()[0].unavailable,
             QStringLiteral("No known file system: use Full, Partition or Digital Media Recovery"));
    QVERIFY(home->List()->item(0, 4)->text().contains(QStringLiteral("No known file system")));
    told.clear();
    ClickScan(home, 0);
    QCOMPARE(told, QStringList{home->Rows()[0].unavailable});
    Shoot(&frame, QStringLiteral("home-mode0-no-known-file-system"));
    home->findChild<QRadioButton*>(QStringLiteral("mode1"))->click();
    QCOMPARE(home->List()->rowCount(), 1);
    QVERIFY(home->Rows()[0].unavailable.isEmpty() && home->Rows()[0].device != nullptr);

    home->findChild<QRadioButton*>(QStringLiteral("mode2"))->click();
    QCOMPARE(home->List()->rowCount(), 1);
    app::CFullScanPartitionPage* found = nullptr;
    app::CDRFileBrowserPage* page = nullptr;
    connect(&frame, &app::CDRMainFrame::PartitionPageOpened, this, [&found](app::CFullScanPartitionPage* p) { found = p; });
    connect(&frame, &app::CDRMainFrame::BrowserOpened, this, [&page](app::CDRFileBrowserPage* p) { page = p; });
    ClickScan(home, 0);
    QTRY_VERIFY_WITH_TIMEOUT(found != nullptr, 60000);
    QCOMPARE(found->List()->topLevelItemCount(), 4);
    QStringList names;
    for (int r = 0; r < 4; ++r) {
        QTreeWidgetItem* row = found->List()->topLevelItem(r);
        names << row->text(0).section(QLatin1Char(' '), 1);
        QCOMPARE(row->checkState(0), Qt::Checked);
        QVERIFY(QRegularExpression(QStringLiteral("^\\d+%$")).match(row->text(4)).hasMatch());
    }
    names.sort();
    QCOMPARE(names, (QStringList{"FAT16", "FAT32", "NTFS", "exFAT"}));
    const QLabel* heading = found->findChild<QLabel*>(QStringLiteral("layoutHeading"));
    QCOMPARE(heading->text(), QStringLiteral("Partitions layout on the disk \"lost-mbr.img\":"));
    const std::size_t fat16 = CandidateOfType(found, kFsFat16), ntfs = CandidateOfType(found, kFsNtfs);
    QVERIFY(fat16 < 4 && ntfs < 4);
    // Selecting a row highlights its volume in the picture and shows its rank.
    found->List()->setCurrentItem(found->List()->topLevelItem(static_cast<int>(ntfs)));
    QCOMPARE(found->Layout()->Selected(), std::optional<std::size_t>(ntfs));
    QVERIFY(found->DetailText().startsWith(QStringLiteral("Rank: ")));
    Shoot(&frame, QStringLiteral("found-partitions-page"));

    // Two volumes ticked, NTFS keeping only the records of its MFT; a FAT volume offers no MFT.
    found->TickAll(false);
    QVERIFY(found->SetTicked(fat16, true));
    QVERIFY(found->SetTicked(ntfs, true));
    QVERIFY(!found->SetOption(fat16, app::CFullScanPartitionPage::kMftOnly));
    QVERIFY(found->SetOption(ntfs, app::CFullScanPartitionPage::kMftOnly));
    const auto choice = found->Choice();
    QCOMPARE(choice.size(), std::size_t{2});
    QVERIFY(std::any_of(choice.begin(), choice.end(), [ntfs](const volume::PartitionChoice& c) { return c.index == ntfs && c.mftOnly; }));
    // "Show More" keeps the ticks of the rows that stay.
    found->ShowMore(true);
    found->ShowMore(false);
    QCOMPARE(found->Choice().size(), std::size_t{2});
    QVERIFY(found->Next());
    QVERIFY(page != nullptr);
    const QString picks = QStringLiteral("%1,%2").arg(std::min(fat16, ntfs) + 1).arg(std::max(fat16, ntfs) + 1);
    QCOMPARE(FilesIn(page), CliFileCount({QStringLiteral("scan"), lostImage, QStringLiteral("--mode"), QStringLiteral("partition"),
                                          QStringLiteral("--pick"), picks, QStringLiteral("--mft-only")}));
    QCOMPARE(FilesIn(page), 8);
    // The row's option reached the build: the NTFS volume kept only its MFT's records.
    const auto* built = dynamic_cast<const CSearchedNTFSPartitionInfo*>(found->Scan().report.partitions[ntfs].get());
    QVERIFY(built != nullptr);
    QCOMPARE(built->treeFlagRestrict, 1);
    Shoot(&frame, QStringLiteral("browser-found-volumes"));
    QTemporaryDir out;
    QVERIFY(SaveEverything(page, out.path()));
    const auto saved = SavedFiles(out.path());
    int checked = 0;
    for (const QString& prefix : {QStringLiteral("p0/"), QStringLiteral("p2/")}) {
        for (const auto& [path, sha] : ManifestFiles(QStringLiteral("tests/fixtures/images/lost-mbr.manifest"), prefix)) {
            QVERIFY2(saved.count(sha) == 1, qPrintable(path + QStringLiteral(" not saved byte for byte")));
            ++checked;
        }
    }
    QCOMPARE(checked, 8);
}

// Next with nothing ticked says 303; with nine ticked, 304 with 8; neither goes on.
void DesktopFlow::FoundPartitionsPageRefusesNoneAndMoreThanEight() {
    app::StoreScanSettings({});
    // Nine FAT12 volumes one after another on a disk without a table.
    const QString nine = work.filePath(QStringLiteral("nine-volumes.img"));
    const QString fat12 = work.filePath(QStringLiteral("fat12.img"));
    QVERIFY(Unpack(QStringLiteral("tests/fixtures/images/fat12.img.xz"), fat12));
    {
        QFile in(fat12), outFile(nine);
        QVERIFY(in.open(QIODevice::ReadOnly) && outFile.open(QIODevice::WriteOnly));
        const QByteArray volume = in.readAll();
        for (int i = 0; i < 9; ++i) {
            outFile.seek(qint64{i} * 2 * 1024 * 1024 + 1024 * 1024);
            outFile.write(volume);
        }
        outFile.resize(qint64{20} * 1024 * 1024);
    }
    app::CDRMainFrame frame(false);
    frame.show();
    app::CDRPageHome2* home = frame.HomePage();
    QVERIFY(home->AddImage(nine));
    home->findChild<QRadioButton*>(QStringLiteral("mode2"))->click();
    app::CFullScanPartitionPage* found = nullptr;
    app::CDRFileBrowserPage* page = nullptr;
    connect(&frame, &app::CDRMainFrame::PartitionPageOpened, this, [&found](app::CFullScanPartitionPage* p) { found = p; });
    connect(&frame, &app::CDRMainFrame::BrowserOpened, this, [&page](app::CDRFileBrowserPage* p) { page = p; });
    ClickScan(home, 0);
    QTRY_VERIFY_WITH_TIMEOUT(found != nullptr, 60000);
    QVERIFY(found->Scan().report.partitions.size() >= 9);
    // At most eight are ticked at first.
    QVERIFY(found->Choice().size() <= 8);
    told.clear();
    found->TickAll(false);
    QVERIFY(!found->Next());
    QCOMPARE(told, QStringList{QStringLiteral("Please check the partitions you want to recover.")});
    found->ShowMore(true);
    QVERIFY(found->List()->topLevelItemCount() >= 9);
    found->TickAll(true);
    told.clear();
    QVERIFY(!found->Next());
    QCOMPARE(told, QStringList{QStringLiteral("Please select no more than 8 partitions.")});
    QVERIFY(page == nullptr);
    QCOMPARE(frame.Controller().Top(), found);
    // A blank disk: Partition Recovery says that it found no volume, Full Recovery that it found
    // no file; neither opens a page.
    const QString blank = work.filePath(QStringLiteral("blank.img"));
    {
        QFile f(blank);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(qint64{8} << 20));
    }
    {
        app::CDRMainFrame other(false);
        other.show();
        QVERIFY(other.HomePage()->AddImage(blank));
        for (const auto& [mode, message] : {std::pair{2, "No lost partitions were found on \"blank.img\"."},
                                            std::pair{1, "No files found"}}) {
            other.HomePage()->findChild<QRadioButton*>(QStringLiteral("mode%1").arg(mode))->click();
            told.clear();
            ClickScan(other.HomePage(), 0);
            QCOMPARE(told, QStringList{QString::fromLatin1(message)});
            QCOMPARE(other.Controller().Depth(), 1);
        }
    }
    // Unticked rows of "Show More" lose nothing when the list goes back to the suggested ones.
    found->TickAll(false);
    QVERIFY(found->SetTicked(found->CandidateOf(0), true));
    found->ShowMore(false);
    QCOMPARE(found->Choice().size(), std::size_t{1});
}

// Stop mid-scan: asked under its caption, "Cancelling..." shown, the scan stops before the
// device's end, and the volumes seen so far are on the found-partitions page.
void DesktopFlow::StoppingTheScanShowsWhatWasFound() {
    app::StoreScanSettings({});
    // The wiped disk's first 64 MiB at the start of a 4 GiB sparse disk.
    const QString big = work.filePath(QStringLiteral("lost-mbr-4g.img"));
    QVERIFY(QFile::copy(lostImage, big));
    {
        QFile f(big);
        QVERIFY(f.open(QIODevice::ReadWrite) && f.resize(qint64{4} << 30));
    }
    app::CDRMainFrame frame(false);
    frame.show();
    app::CDRPageHome2* home = frame.HomePage();
    QVERIFY(home->AddImage(big));
    home->findChild<QRadioButton*>(QStringLiteral("mode2"))->click();
    app::CFullScanPartitionPage* found = nullptr;
    connect(&frame, &app::CDRMainFrame::PartitionPageOpened, this, [&found](app::CFullScanPartitionPage* p) { found = p; });
    QStringList shown;
    QStringList findsShown;
    bool stopped = false;
    connect(&frame, &app::CDRMainFrame::ScanProgressShown, this, [&](app::CIntelligentSearchingDialog* dialog) {
        connect(dialog, &app::CIntelligentSearchingDialog::Progressed, this, [&, dialog](quint64 blocks) {
            // Once the estimate is up (after the first 301 ms) and the volumes' blocks are read:
            // a picture of the dialog, then stop.
            if (stopped || blocks < 30 || dialog->ShownTexts().value(4).isEmpty()) return;
            shown = dialog->ShownTexts();
            for (int r = 0; r < dialog->FindsTable()->rowCount(); ++r)
                findsShown << dialog->FindsTable()->item(r, 0)->text() + QLatin1Char(' ') + dialog->FindsTable()->item(r, 1)->text();
            Shoot(dialog, QStringLiteral("scan-progress-dialog"));
            asked.clear();
            stopped = dialog->RequestCancel();
            QVERIFY(Shows(dialog, QStringLiteral("Cancelling...")));
        });
    });
    ClickScan(home, 0);
    QTRY_VERIFY_WITH_TIMEOUT(found != nullptr, 120000);
    QVERIFY(stopped);
    QCOMPARE(asked, QStringList{QStringLiteral("Do you want to stop scanning?")});
    const WholeScanReport& report = found->Scan().report;
    QVERIFY(report.cancelled);
    QVERIFY2(report.blocksScanned < report.blocks, qPrintable(QStringLiteral("%1 of %2").arg(report.blocksScanned).arg(report.blocks)));
    QCOMPARE(found->List()->topLevelItemCount(), 4);
    // What the dialog showed: percent, sectors read of the whole, speed, the times, the finds.
    QCOMPARE(shown.size(), 5);
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d+%$")).match(shown[0]).hasMatch(), qPrintable(shown[0]));
    QVERIFY2(shown[1].endsWith(QStringLiteral(" of 8388608")), qPrintable(shown[1]));
    QVERIFY2(shown[2].endsWith(QStringLiteral(" MB/s")), qPrintable(shown[2]));
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d+:\\d+:\\d+$")).match(shown[3]).hasMatch(), qPrintable(shown[3]));
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d+:\\d+:\\d+$")).match(shown[4]).hasMatch(), qPrintable(shown[4]));
    QCOMPARE(findsShown, QStringList{QStringLiteral("JPG 4")});

    // With no volume seen (content only), a stopped Full Recovery shows the files found so far.
    app::StoreScanSettings({true, {}});
    frame.Controller().Home();
    home->findChild<QRadioButton*>(QStringLiteral("mode1"))->click();
    app::CDRFileBrowserPage* page = nullptr;
    connect(&frame, &app::CDRMainFrame::BrowserOpened, this, [&page](app::CDRFileBrowserPage* p) { page = p; });
    bool stoppedAgain = false;
    connect(&frame, &app::CDRMainFrame::ScanProgressShown, this, [&](app::CIntelligentSearchingDialog* dialog) {
        connect(dialog, &app::CIntelligentSearchingDialog::Progressed, this, [&, dialog](quint64 blocks) {
            if (!stoppedAgain && blocks >= 30) stoppedAgain = dialog->RequestCancel();
        });
    });
    found = nullptr;
    ClickScan(home, 0);
    QTRY_VERIFY_WITH_TIMEOUT(page != nullptr, 120000);
    QVERIFY(stoppedAgain && found == nullptr);
    QCOMPARE(FilesIn(page), 4);  // the four volumes' pictures, by their content
    app::StoreScanSettings({});
}

// A Deleted Recovery that finds nothing (a formatted card) offers the deep scan and Digital
// Media Recovery of the same source, one click each.
void DesktopFlow::NothingFoundOffersTheDeepScanAndDigitalMedia() {
    app::StoreScanSettings({});
    app::CDRMainFrame frame(false);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    app::CDRPageHome2* home = frame.HomePage();
    QVERIFY(home->AddImage(mediaImage));
    home->findChild<QRadioButton*>(QStringLiteral("mode0"))->click();
    const int card = RowNamed(home, QStringLiteral("CARD"));
    QVERIFY(card >= 0);
    app::CDRFileBrowserPage* page = nullptr;
    connect(&frame, &app::CDRMainFrame::BrowserOpened, this, [&page](app::CDRFileBrowserPage* p) { page = p; });
    for (const int answer : {1, 0}) {
        QStringList offered;
        QString message;
        app::SetChoiceHook([&](QMessageBox& box, const QStringList& choices) {
            offered = choices;
            message = box.text();
            box.show();
            if (answer == 1) Shoot(&box, QStringLiteral("nothing-found-offer"));
            box.hide();
            return answer;
        });
        page = nullptr;
        ClickScan(home, card);
        app::SetChoiceHook({});
        QCOMPARE(offered, (QStringList{QStringLiteral("Deep Scan"), QStringLiteral("Digital Media Recovery")}));
        QVERIFY(message.startsWith(QStringLiteral("No files found")));
        QTRY_VERIFY_WITH_TIMEOUT(page != nullptr, 60000);
        QCOMPARE(page->Context().mode, answer == 1 ? 3 : 1);
        if (answer == 1) {
            QCOMPARE(FilesIn(page), CliFileCount({QStringLiteral("scan"), mediaImage, QStringLiteral("--mode"), QStringLiteral("media")}));
        } else {
            QVERIFY(FilesIn(page) >= 17);
        }
        frame.Controller().Home();
    }
}

// The settings reach the scan: raw only with PNG alone finds the card's one PNG and no volume;
// Digital Media Recovery keeps only the media types of the list.
void DesktopFlow::ScanSettingsChooseWhatTheWholeDeviceScanCarves() {
    // Up to two type codes each, 0 for none.
    const struct {
        const char* name;
        bool rawOnly;
        std::int32_t chosen[2];
        int mode;
        std::int32_t carved[2];
    } cases[] = {
        {"every type: each mode's own", false, {0, 0}, 3, {0, 0}},
        {"documents and pictures in Full Recovery", false, {kRawJPG, kRawDOC}, 1, {kRawJPG, kRawDOC}},
        {"Digital Media Recovery keeps the media", false, {kRawJPG, kRawDOC}, 3, {kRawJPG, 0}},
        {"no media chosen: its own", true, {kRawDOC, 0}, 3, {0, 0}},
    };
    auto codes = [](const std::int32_t (&list)[2]) {
        std::vector<std::int32_t> out;
        for (const std::int32_t c : list)
            if (c != 0) out.push_back(c);
        return out;
    };
    for (const auto& c : cases) {
        app::ScanSettings settings;
        settings.rawOnly = c.rawOnly;
        settings.rawTypes = codes(c.chosen);
        const ScanOptions options = app::WholeDeviceOptions(c.mode, settings);
        QVERIFY2(options.rawTypeList == codes(c.carved), c.name);
        QCOMPARE(options.rawOnly, c.rawOnly ? 1 : 0);
    }
    // The dialog stores what it shows; a stored list comes back.
    {
        app::CScanSettingsDlg dialog(nullptr);
        dialog.Show({true, {kRawPNG}});
        Shoot(&dialog, QStringLiteral("scan-settings-dialog"));
        dialog.accept();
        const app::ScanSettings stored = app::LoadScanSettings();
        QVERIFY(stored.rawOnly);
        QCOMPARE(stored.rawTypes, std::vector<std::int32_t>{kRawPNG});
    }
    app::CDRMainFrame frame(false);
    frame.show();
    app::CDRPageHome2* home = frame.HomePage();
    QVERIFY(home->AddImage(mediaImage));
    home->findChild<QRadioButton*>(QStringLiteral("mode1"))->click();
    app::CDRFileBrowserPage* page = nullptr;
    bool pageShown = false;
    connect(&frame, &app::CDRMainFrame::BrowserOpened, this, [&page](app::CDRFileBrowserPage* p) { page = p; });
    connect(&frame, &app::CDRMainFrame::PartitionPageOpened, this, [&pageShown] { pageShown = true; });
    ClickScan(home, RowNamed(home, QStringLiteral("CARD")));
    QTRY_VERIFY_WITH_TIMEOUT(page != nullptr, 60000);
    QVERIFY(!pageShown);
    QCOMPARE(FilesIn(page), 1);
    QCOMPARE(FilesIn(page), CliFileCount({QStringLiteral("scan"), mediaImage, QStringLiteral("--mode"), QStringLiteral("full"),
                                          QStringLiteral("--raw-only"), QStringLiteral("--types"), QStringLiteral("png")}));
    app::StoreScanSettings({});
}

// For bench/app_partition_page_bench.sh: with HALYARD_BENCH_IMAGE set, the time from SCAN in
// Partition Recovery to the found-partitions page, printed as "app-ms: N".
void DesktopFlow::BenchScanToPartitionPage() {
    const QString bench = qEnvironmentVariable("HALYARD_BENCH_IMAGE");
    if (bench.isEmpty()) QSKIP("HALYARD_BENCH_IMAGE is not set");
    app::StoreScanSettings({});
    app::CDRMainFrame frame(false);
    frame.show();
    app::CDRPageHome2* home = frame.HomePage();
    QVERIFY(home->AddImage(bench));
    home->findChild<QRadioButton*>(QStringLiteral("mode2"))->click();
    app::CFullScanPartitionPage* found = nullptr;
    connect(&frame, &app::CDRMainFrame::PartitionPageOpened, this, [&found](app::CFullScanPartitionPage* p) { found = p; });
    QElapsedTimer clock;
    clock.start();
    ClickScan(home, 0);
    QVERIFY(found != nullptr);
    std::printf("app-ms: %lld\n", static_cast<long long>(clock.elapsed()));
    std::fflush(stdout);
}

// "Save scan..." in the browser keeps the scan; "Open scan..." on the home page opens it over
// the disk it was made of, without scanning, and the files save as they did; another source
// and no chosen row are refused with their reasons.
void DesktopFlow::ASavedScanOpensFromTheHomePageAndSavesItsFiles() {
    app::CDRMainFrame frame(false);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    app::CDRPageHome2* home = frame.HomePage();
    QVERIFY(home->AddImage(image));
    QVERIFY(home->AddImage(mediaImage));
    home->findChild<QRadioButton*>(QStringLiteral("mode0"))->click();
    app::CDRFileBrowserPage* page = nullptr;
    const auto opened =
        connect(&frame, &app::CDRMainFrame::BrowserOpened, this, [&page](app::CDRFileBrowserPage* p) { page = p; });
    // The rows of Deleted Recovery are drives: the demo volume's, and one of the card.
    int demo = -1, media = -1;
    for (std::size_t r = 0; r < home->Rows().size(); ++r) {
        const app::DriveRow& row = home->Rows()[r];
        if (row.source == image && row.device) demo = static_cast<int>(r);
        if (row.source.startsWith(mediaImage) && row.device && media < 0) media = static_cast<int>(r);
    }
    QVERIFY(demo >= 0 && media >= 0);
    ClickScan(home, demo);
    QTRY_VERIFY_WITH_TIMEOUT(page != nullptr, 30000);
    const int scanned = FilesIn(page);
    QVERIFY(scanned > 0);
    QTemporaryDir first;
    QVERIFY(SaveEverything(page, first.path()));
    const QString session = work.filePath(QStringLiteral("demo.hys"));
    told.clear();
    QVERIFY(page->SaveScan(session));
    QVERIFY(!told.isEmpty() && told.last().contains(session));
    QVERIFY(page->findChild<QPushButton*>(QStringLiteral("saveScanButton"))->isVisible());
    frame.Controller().Home();

    // No row chosen: the home page says what to do first.
    told.clear();
    home->List()->setCurrentCell(-1, -1);
    QTest::mouseClick(home->findChild<QPushButton*>(QStringLiteral("openScanButton")), Qt::LeftButton);
    QCOMPARE(told, QStringList{app::Text(kStrChooseScanSource)});
    // Another source: refused, nothing opened.
    page = nullptr;
    told.clear();
    QVERIFY(!frame.OpenScan(home->Rows()[static_cast<std::size_t>(media)], session));
    QVERIFY(page == nullptr);
    QVERIFY(told.size() == 1 && told.front().contains(QStringLiteral("another source")));
    // The source it was made of: the browser as after the scan, and the same files saved.
    QVERIFY(frame.OpenScan(home->Rows()[static_cast<std::size_t>(demo)], session));
    QVERIFY(page != nullptr);
    disconnect(opened);
    QCOMPARE(FilesIn(page), scanned);
    QCOMPARE(page->Context().mode, 0);
    Shoot(&frame, QStringLiteral("session-reopened"));
    QTemporaryDir second;
    QVERIFY(SaveEverything(page, second.path()));
    std::set<QByteArray> before, after;
    for (const auto& [sha, path] : SavedFiles(first.path())) before.insert(sha);
    for (const auto& [sha, path] : SavedFiles(second.path())) after.insert(sha);
    QVERIFY(!before.empty());
    QCOMPARE(after, before);
}

QTEST_MAIN(DesktopFlow)
#include "desktop_flow.moc"
