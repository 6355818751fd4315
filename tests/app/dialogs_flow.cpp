// The dialogs around the browser, driven with QTest on the real widgets over the demo NTFS
// image: the search dialog's location list and pages, each filtering the found files as set;
// the saving dialogs (the elapsed and remaining time, "Quit Saving?" on cancel, the single-file
// dialog); disk images added through the filter, a drop, the command line and the remembered
// list; the processor time of an idle wait for a worker; a dark palette and Chinese texts.
// Screenshots go to build/screenshots/ (HALYARD_SCREENSHOTS).
#include <time.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDateTimeEdit>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "app/app_text.h"
#include "app/file_browser_page.h"
#include "app/file_list_model.h"
#include "app/home_page.h"
#include "app/main_frame.h"
#include "app/progress_dialogs.h"
#include "app/search_dialog.h"
#include "app/settings_dialog.h"
#include "app/translations.h"
#include "model/run_on_worker.h"

namespace {

QString Screenshots() {
    const QString dir = qEnvironmentVariable("HALYARD_SCREENSHOTS", QStringLiteral(HALYARD_SCREENSHOTS));
    QDir().mkpath(dir);
    return dir;
}

void Shoot(QWidget* widget, const QString& name) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QVERIFY(widget->grab().save(Screenshots() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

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

bool Unpack(const QString& xz, const QString& target) {
    QProcess unxz;
    unxz.setStandardOutputFile(target);
    unxz.start(QStringLiteral("xz"), {QStringLiteral("-dc"), QStringLiteral(HALYARD_SOURCE_DIR "/") + xz});
    return unxz.waitForFinished(60000) && unxz.exitCode() == 0;
}

QByteArray Sha256(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

// The processor time of this process so far, in seconds.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

CFileNode* NodeNamed(CFileNode* root, const QString& name) {
    CFileNode* found = nullptr;
    VisitPreOrder(root, [&](CFileNode* n, int) {
        if (found == nullptr && app::NodeName(n) == name) found = n;
        return found == nullptr;
    });
    return found;
}

QStringList Names(const std::vector<CFileNode*>& nodes) {
    QStringList names;
    for (CFileNode* n : nodes)
        names << app::NodeName(n);
    names.sort();
    return names;
}

// The lightness of the most common colour of a picture (its background) and the lightest
// colour in it.
std::pair<int, int> BackgroundAndLightest(const QImage& image) {
    std::map<QRgb, int> counts;
    int lightest = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            ++counts[c];
            lightest = std::max(lightest, QColor(c).lightness());
        }
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return {QColor(most->first).lightness(), lightest};
}

QPalette DarkPalette() {
    QPalette dark;
    const QColor window(45, 45, 48), base(30, 30, 32), text(235, 235, 235), mid(90, 90, 95);
    dark.setColor(QPalette::Window, window);
    dark.setColor(QPalette::WindowText, text);
    dark.setColor(QPalette::Base, base);
    dark.setColor(QPalette::AlternateBase, QColor(55, 55, 60));
    dark.setColor(QPalette::Text, text);
    dark.setColor(QPalette::Button, window);
    dark.setColor(QPalette::ButtonText, text);
    dark.setColor(QPalette::ToolTipBase, base);
    dark.setColor(QPalette::ToolTipText, text);
    dark.setColor(QPalette::Mid, mid);
    dark.setColor(QPalette::Highlight, QColor(53, 132, 228));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Link, QColor(120, 180, 255));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(130, 130, 130));
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(130, 130, 130));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(130, 130, 130));
    return dark;
}

}  // namespace

class DialogsFlow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void SearchDialogPagesFilterTheFoundFiles();
    void SavingDialogsShowTheTimesAndAskBeforeCancelling();
    void DiskImagesByFilterDropCommandLineAndMemory();
    void AnIdleWaitForTheWorkerCostsNoProcessorTime();
    void DarkPaletteAndChineseTexts();

private:
    // Runs Deleted Recovery of the demo image in frame; the browser page opened.
    app::CDRFileBrowserPage* Browse(app::CDRMainFrame& frame);

    QTemporaryDir work;
    QString image;
    QStringList told;
    QStringList asked;
    bool answer = true;
};

void DialogsFlow::initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("Orrery"));
    QCoreApplication::setApplicationName(QStringLiteral("Halyard dialogs test"));
    QSettings().clear();
    QVERIFY(work.isValid());
    image = work.filePath(QStringLiteral("demo-ntfs.img"));
    QVERIFY(Unpack(QStringLiteral("demo/demo-ntfs.img.xz"), image));
    app::SetDialogHooks(
        [this](QWidget*, const QString& text) {
            asked << text;
            return answer;
        },
        [this](QWidget*, const QString& text) { told << text; });
    QVERIFY(app::SelectLanguage(9));
}

app::CDRFileBrowserPage* DialogsFlow::Browse(app::CDRMainFrame& frame) {
    app::CDRFileBrowserPage* page = nullptr;
    const auto opened =
        connect(&frame, &app::CDRMainFrame::BrowserOpened, this, [&page](app::CDRFileBrowserPage* p) { page = p; });
    if (!frame.HomePage()->AddImage(image) || frame.HomePage()->Rows().empty()) return nullptr;
    frame.ScanDeleted(frame.HomePage()->Rows().front());
    disconnect(opened);
    return page;
}

void DialogsFlow::SearchDialogPagesFilterTheFoundFiles() {
    app::CDRMainFrame frame(false);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    app::CDRFileBrowserPage* page = Browse(frame);
    QVERIFY(page != nullptr);
    CFileSystemNode* root = page->Root();
    CFileNode* photos = NodeNamed(root, QStringLiteral("Photos"));
    QVERIFY(photos != nullptr);

    // The deleted files of the demo volume (its manifest): name, size, modification day.
    const QStringList everything = {"IMG_0414.jpg",  "IMG_0415.jpg",           "IMG_0417.jpg",
                                    "Letter to landlord.txt", "Recipes.txt", "Tax return 2023.csv",
                                    "old playlist.m3u", "scan-passport.jpg", "scan-receipt.jpg", "todo.md"};

    // The location list: "(Anywhere)", the volume by its path, and the open folder by its path.
    {
        app::CSearchFileDlg dialog(root, root, &frame, photos);
        auto* location = dialog.findChild<QComboBox*>(QStringLiteral("searchLocation"));
        QVERIFY(location != nullptr);
        // The tree of one volume is the volume itself: "(Anywhere)", then the open folder.
        QCOMPARE(location->count(), 2);
        QCOMPARE(location->itemText(0), QStringLiteral("(Anywhere)"));
        QCOMPARE(dialog.Locations()[0], static_cast<CFileNode*>(root));
        QCOMPARE(dialog.Locations()[1], photos);
        QCOMPARE(location->itemText(1), app::NodeName(root) + QStringLiteral("/Photos"));
        QCOMPARE(location->currentIndex(), 0);
        // Each page, as the user sees it.
        QTabWidget* pages = dialog.Pages();
        QCOMPARE(pages->count(), 4);
        const char* names[] = {"type", "date", "size", "other"};
        const QStringList titles = {"Type", "Date", "Size", "Other"};
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(pages->tabText(i), titles[i]);
            pages->setCurrentIndex(i);
            // Each page's box turns its controls on.
            auto* on = dialog.findChild<QCheckBox*>(QLatin1String(names[i]) + QStringLiteral("On"));
            QVERIFY(on != nullptr);
            auto* control = pages->currentWidget()->findChildren<QWidget*>().last();
            QVERIFY(!control->isEnabled());
            on->setChecked(true);
            QVERIFY(control->isEnabled());
            Shoot(&dialog, QStringLiteral("search-page-%1").arg(QLatin1String(names[i])));
        }
        // Entries 0 and 1 of the type list are the two all-files choices, without their prefix.
        auto* types = dialog.findChild<QListWidget*>(QStringLiteral("typeList"));
        QVERIFY(types->count() > 2);
        QCOMPARE(types->item(0)->text(), QStringLiteral("(All Files)"));
    }

    // One search: set sets the dialog's widgets, then Search. The names found, or none when the
    // dialog closed as rejected.
    struct Outcome {
        QStringList names;
        bool accepted = false;
        QString title;
        SearchCriteria criteria;
    };
    auto search = [&](const std::function<void(app::CSearchFileDlg&)>& set, CFileNode* open = nullptr) {
        app::CSearchFileDlg dialog(root, root, &frame, open);
        set(dialog);
        dialog.accept();
        Outcome o;
        o.accepted = dialog.result() == QDialog::Accepted;
        if (o.accepted) o.names = Names(dialog.Results());
        o.title = dialog.Title();
        o.criteria.flags = dialog.LastCriteria().flags;
        o.criteria.includeEncrypted = dialog.LastCriteria().includeEncrypted;
        o.criteria.matchCase = dialog.LastCriteria().matchCase;
        o.criteria.dateKind = dialog.LastCriteria().dateKind;
        return o;
    };
    auto child = [](app::CSearchFileDlg& d, const char* name) { return d.findChild<QWidget*>(QLatin1String(name)); };
    auto tick = [&](app::CSearchFileDlg& d, const char* box) { static_cast<QCheckBox*>(child(d, box))->setChecked(true); };

    // Everything, from the top.
    QCOMPARE(search([](app::CSearchFileDlg&) {}).names, everything);

    // The location: the open folder (Photos) holds the pictures only.
    {
        const Outcome o = search([](app::CSearchFileDlg& d) { d.findChild<QComboBox*>("searchLocation")->setCurrentIndex(1); },
                                 photos);
        QCOMPARE(o.names, (QStringList{"IMG_0414.jpg", "IMG_0415.jpg", "IMG_0417.jpg", "scan-passport.jpg", "scan-receipt.jpg"}));
    }

    // The type page: the type whose extensions hold ".jpg".
    {
        QString jpegType;
        const Outcome o = search([&](app::CSearchFileDlg& d) {
            tick(d, "typeOn");
            auto* types = d.findChild<QListWidget*>("typeList");
            for (int i = 2; i < types->count(); ++i) {
                const QStringList masks = types->item(i)->data(Qt::UserRole + 1).toString().split(QLatin1Char(';'));
                if (masks.contains(QStringLiteral(".jpg"))) {
                    types->setCurrentRow(i);
                    jpegType = types->item(i)->text();
                    break;
                }
            }
        });
        QVERIFY(!jpegType.isEmpty());
        QCOMPARE(o.names, (QStringList{"IMG_0414.jpg", "IMG_0415.jpg", "IMG_0417.jpg", "scan-passport.jpg", "scan-receipt.jpg"}));
        QVERIFY(o.criteria.flags & kCriteriaType);
        // The results' title names the type, cut short past 30 characters.
        QVERIFY2(o.title.startsWith(QStringLiteral("Search Files (")) && o.title.size() <= 33, qPrintable(o.title));
        QVERIFY(o.title.contains(jpegType.left(20)));
    }

    // The date page: between two moments (either way round), in the last months or days, and
    // a number out of its range, which keeps the dialog open with the page's message.
    {
        const struct {
            const char* from;
            const char* upTo;
        } ranges[] = {{"2024-01-01 00:00:00", "2024-01-15 00:00:00"}, {"2024-01-15 00:00:00", "2024-01-01 00:00:00"}};
        for (const auto& r : ranges) {
            const Outcome o = search([&](app::CSearchFileDlg& d) {
                tick(d, "dateOn");
                d.findChild<QRadioButton*>("dateBetween")->setChecked(true);
                d.findChild<QComboBox*>("dateKind")->setCurrentIndex(0);
                d.findChild<QDateTimeEdit*>("dateFrom")->setDateTime(QDateTime::fromString(r.from, "yyyy-MM-dd HH:mm:ss"));
                d.findChild<QDateTimeEdit*>("dateUpTo")->setDateTime(QDateTime::fromString(r.upTo, "yyyy-MM-dd HH:mm:ss"));
            });
            QCOMPARE(o.names, (QStringList{"old playlist.m3u", "scan-passport.jpg", "scan-receipt.jpg"}));
            QCOMPARE(o.criteria.dateKind, kDateModified);
        }
        // Modified in the last 120 months: all (the files are of 2024).
        QCOMPARE(search([&](app::CSearchFileDlg& d) {
                     tick(d, "dateOn");
                     d.findChild<QRadioButton*>("lastMonths")->setChecked(true);
                     d.findChild<QSpinBox*>("months")->setValue(120);
                 }).names,
                 everything);
        // In the last 31 days: none, said with 201, and the dialog closes.
        told.clear();
        const Outcome none = search([&](app::CSearchFileDlg& d) {
            tick(d, "dateOn");
            d.findChild<QRadioButton*>("lastDays")->setChecked(true);
            d.findChild<QSpinBox*>("days")->setValue(31);
        });
        QVERIFY(!none.accepted);
        QCOMPARE(told, QStringList{app::Text(kStrNoMatchingFiles)});
        // Out of range: the page's own message; nothing is searched, the dialog stays open.
        const struct {
            const char* radio;
            const char* spin;
            int value;
            std::int32_t message;
        } wrong[] = {{"lastMonths", "months", 0, kStrMonthsRange}, {"lastMonths", "months", 121, kStrMonthsRange},
                     {"lastDays", "days", 32, kStrDaysRange}};
        for (const auto& w : wrong) {
            told.clear();
            app::CSearchFileDlg dialog(root, root, &frame);
            tick(dialog, "dateOn");
            dialog.findChild<QRadioButton*>(w.radio)->setChecked(true);
            dialog.findChild<QSpinBox*>(w.spin)->setValue(w.value);
            dialog.setResult(-1);
            dialog.accept();
            QCOMPARE(dialog.result(), -1);
            QCOMPARE(told, QStringList{app::Text(w.message)});
            QCOMPARE(dialog.Pages()->currentIndex(), 1);
        }
    }

    // The size page: bigger than 10 KB, smaller than 1 KB.
    {
        const auto bySize = [&](int kind, int kb) {
            return search([&](app::CSearchFileDlg& d) {
                tick(d, "sizeOn");
                d.findChild<QComboBox*>("sizeKind")->setCurrentIndex(kind);
                d.findChild<QSpinBox*>("sizeKb")->setValue(kb);
            });
        };
        QCOMPARE(bySize(1, 10).names, (QStringList{"IMG_0414.jpg", "IMG_0415.jpg", "IMG_0417.jpg"}));
        QCOMPARE(bySize(0, 1).names, (QStringList{"Tax return 2023.csv", "old playlist.m3u", "todo.md"}));
    }

    // The other page: match case, and include encrypted files (on by default; off it leaves out
    // encrypted files, of which this volume has none).
    {
        const auto byName = [&](const QString& name, bool other, bool matchCase) {
            return search([&](app::CSearchFileDlg& d) {
                d.SetNameText(name);
                if (other) tick(d, "otherOn");
                d.findChild<QCheckBox*>("matchCase")->setChecked(matchCase);
            });
        };
        const QStringList pictures{"IMG_0414.jpg", "IMG_0415.jpg", "IMG_0417.jpg"};
        QCOMPARE(byName(QStringLiteral("img"), false, true).names, pictures);  // the page is off: no case
        QCOMPARE(byName(QStringLiteral("img"), true, false).names, pictures);
        QVERIFY(!byName(QStringLiteral("img"), true, true).accepted);
        QCOMPARE(byName(QStringLiteral("IMG"), true, true).names, pictures);
        auto* encrypted = static_cast<QCheckBox*>(nullptr);
        const Outcome o = search([&](app::CSearchFileDlg& d) {
            tick(d, "otherOn");
            encrypted = d.findChild<QCheckBox*>("includeEncrypted");
            QVERIFY(encrypted->isChecked());
            encrypted->setChecked(false);
        });
        QCOMPARE(o.names, everything);
        QVERIFY((o.criteria.flags & kCriteriaOther) != 0);
        QVERIFY(!o.criteria.includeEncrypted);
    }

    // Auto select ticks what was found.
    {
        NodeStatistics before;
        root->GetStatistics(before);
        QCOMPARE(before.tickedFiles, 0);
        search([&](app::CSearchFileDlg& d) {
            d.SetNameText(QStringLiteral("*.jpg"));
            tick(d, "autoSelect");
        });
        NodeStatistics after;
        root->GetStatistics(after);
        QCOMPARE(after.tickedFiles, 5);
    }
}

void DialogsFlow::SavingDialogsShowTheTimesAndAskBeforeCancelling() {
    // The batch dialog: "Calculating..." for the first five seconds, then the estimate.
    {
        app::CRecoveringDlg dialog(nullptr);
        dialog.BeginRecover(4, 4u << 20);
        dialog.show();
        QCOMPARE(dialog.RemainingText(), QStringLiteral("Calculating..."));
        dialog.BytesDone(1u << 20);  // a quarter
        dialog.ShowAt(2000);
        QCOMPARE(dialog.ElapsedText(), QStringLiteral("00:00:02"));
        QCOMPARE(dialog.RemainingText(), QStringLiteral("Calculating..."));
        dialog.ShowAt(6000);
        QCOMPARE(dialog.ElapsedText(), QStringLiteral("00:00:06"));
        QCOMPARE(dialog.RemainingText(), QStringLiteral("00:00:19"));  // three quarters at a quarter per 6 s, +1 s
        QCOMPARE(dialog.Bar()->maximum(), 4 << 20);                     // bytes below 1 GiB
        Shoot(&dialog, QStringLiteral("saving-dialog-times"));
        // Cancel asks "Quit Saving?"; No goes on, Yes stops at the writer's next call.
        asked.clear();
        answer = false;
        dialog.findChild<QPushButton*>(QStringLiteral("cancelSaveButton"))->click();
        QCOMPARE(asked, QStringList{QStringLiteral("Quit Saving?")});
        QCOMPARE(dialog.CheckCancel(), 0);
        answer = true;
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QCOMPARE(asked.size(), 2);
        QCOMPARE(dialog.CheckCancel(), kRecoverCancelled);
        QVERIFY(!dialog.findChild<QPushButton*>(QStringLiteral("cancelSaveButton"))->isEnabled());
    }
    {
        // 3.5 GiB: the bar counts MiB.
        app::CRecoveringDlg dialog(nullptr);
        dialog.BeginRecover(1, 7ULL << 29);
        dialog.Refresh();
        QCOMPARE(dialog.Bar()->maximum(), 3584);
    }

    // A real save from the browser: the dialog shows "Calculating..." first; Cancel asks.
    app::CDRMainFrame frame(false);
    frame.show();
    app::CDRFileBrowserPage* page = Browse(frame);
    QVERIFY(page != nullptr);
    {
        page->Root()->SetCheck(page->Root(), false, 2);
        QString firstRemaining, summaryText;
        asked.clear();
        answer = true;
        // As the saving dialog comes up: what it shows first, then Cancel (before the writer's
        // first call, so that the save stops there whatever the speed of this machine).
        struct OnShow : QObject {
            std::function<void(QObject*)> act;
            bool eventFilter(QObject* watched, QEvent* event) override {
                if (event->type() == QEvent::Show) act(watched);
                return false;
            }
        } onShow;
        onShow.act = [&](QObject* watched) {
            auto* dialog = qobject_cast<app::CRecoveringDlg*>(watched);
            if (dialog == nullptr || !firstRemaining.isEmpty()) return;
            firstRemaining = dialog->RemainingText();
            dialog->findChild<QPushButton*>(QStringLiteral("cancelSaveButton"))->click();
        };
        qApp->installEventFilter(&onShow);
        const auto summaryShown = connect(page, &app::CDRFileBrowserPage::SummaryShown, page, [&](QDialog* summary) {
            summaryText = summary->findChild<QLabel*>(QStringLiteral("summaryText"))->text();
            QTimer::singleShot(0, summary, [summary] { summary->accept(); });
        });
        QVERIFY(QDir().mkpath(work.filePath(QStringLiteral("cancelled"))));
        page->SaveTickedTo(work.filePath(QStringLiteral("cancelled")));
        qApp->removeEventFilter(&onShow);
        disconnect(summaryShown);
        QCOMPARE(firstRemaining, QStringLiteral("Calculating..."));
        QCOMPARE(asked, QStringList{QStringLiteral("Quit Saving?")});
        QVERIFY2(summaryText.contains(QStringLiteral("Save is cancelled.")), qPrintable(summaryText));
    }

    // The single-file dialog: its caption, the file's name and size, "Calculating..." first,
    // and the file saved byte for byte.
    {
        CFileNode* picture = NodeNamed(page->Root(), QStringLiteral("IMG_0414.jpg"));
        QVERIFY(picture != nullptr);
        QString caption, name, size, remaining;
        const auto shown = connect(page, &app::CDRFileBrowserPage::SaveOneShown, this, [&](QDialog* d) {
            auto* dialog = static_cast<app::CRBClickRecoverFileDlg*>(d);
            dialog->show();
            caption = dialog->windowTitle();
            name = dialog->findChild<QLabel*>(QStringLiteral("saveOneName"))->text();
            size = dialog->SizeText();
            remaining = dialog->RemainingText();
            Shoot(dialog, QStringLiteral("save-one-file-dialog"));
        });
        const QString target = work.filePath(QStringLiteral("one/IMG_0414.jpg"));
        QDir().mkpath(work.filePath(QStringLiteral("one")));
        QVERIFY(page->SaveOneFile(picture, target));
        disconnect(shown);
        QCOMPARE(caption, QStringLiteral("Recovering..."));
        QCOMPARE(name, QStringLiteral("IMG_0414.jpg"));
        QCOMPARE(size, QStringLiteral("12.92 KBs"));  // 13226 bytes, the single-file form
        QCOMPARE(remaining, QStringLiteral("Calculating..."));
        QCOMPARE(Sha256(target), QByteArray("9e66d3db255f2269a38a3b137ea5febfde658eba1cba94dd9ac550bcf0a5be58"));
    }
    {
        // Its times: "Calculating..." for half a second, "00:00:00" while nothing is written.
        app::CRBClickRecoverFileDlg dialog(QStringLiteral("a.bin"), 1000, nullptr);
        dialog.BeginRecover(1, 1000);
        dialog.ShowAt(400);
        QCOMPARE(dialog.RemainingText(), QStringLiteral("Calculating..."));
        dialog.ShowAt(600);
        QCOMPARE(dialog.RemainingText(), QStringLiteral("00:00:00"));
        dialog.BytesDone(500);
        dialog.ShowAt(2000);
        QCOMPARE(dialog.RemainingText(), QStringLiteral("00:00:03"));
        QCOMPARE(dialog.Bar()->value(), 50);
        dialog.FileDone(1);
        dialog.ShowAt(2100);
        QCOMPARE(dialog.Bar()->value(), 100);
    }
}

void DialogsFlow::DiskImagesByFilterDropCommandLineAndMemory() {
    // The add dialog's filter: every container the image opener reads, by the names the
    // fixture containers carry (first pieces and first segments), and all files for raw images
    // of any name.
    const QStringList patterns = app::CDRPageHome2::ImagePatterns();
    const QString filter = app::CDRPageHome2::ImageFilter();
    QVERIFY2(filter.startsWith(QStringLiteral("Disk images (*.img ")), qPrintable(filter));
    QVERIFY(filter.endsWith(QStringLiteral(";;All Files (*)")));
    for (const char* name : {"disk.img", "disk.dd", "disk.raw", "disk.iso", "disk.bin", "mbr3.E01", "mbr3.vhd",
                             "mbr3-dynamic.vhd", "mbr3.vhdx", "mbr3.vmdk", "mbr3-split.vmdk", "mbr3.qcow2",
                             "mbr3-split.raw.001", "mbr3-alpha.raw.aa"}) {
        QVERIFY2(QDir::match(patterns, QLatin1String(name)), name);
    }
    for (const char* name : {"mbr3.E02", "mbr3-alpha.raw.ab", "notes.txt", "photo.jpg"})
        QVERIFY2(!QDir::match(patterns, QLatin1String(name)), name);

    QSettings().remove(QStringLiteral("images"));
    const QString second = work.filePath(QStringLiteral("second copy.img"));
    QVERIFY(QFile::copy(image, second));
    {
        app::CDRMainFrame frame(false);
        frame.show();
        app::CDRPageHome2* home = frame.HomePage();
        QCOMPARE(home->List()->rowCount(), 0);
        // A drop of an image file onto the page adds it.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(image)});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        enter.setAccepted(false);
        QCoreApplication::sendEvent(home, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(home, &drop);
        QCOMPARE(home->Images(), QStringList{image});
        QCOMPARE(home->List()->rowCount(), 1);
        QCOMPARE(home->List()->item(0, 0)->text(), QStringLiteral("FIX"));
        // A drag of something else is refused.
        QMimeData words;
        words.setText(QStringLiteral("not a file"));
        QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &words, Qt::LeftButton, Qt::NoModifier);
        refused.setAccepted(false);
        QCoreApplication::sendEvent(home, &refused);
        QVERIFY(!refused.isAccepted());
    }
    {
        // The next start lists it again, and the images of the command line besides.
        app::CDRMainFrame frame(false);
        frame.OpenImages({second});
        QCOMPARE(frame.HomePage()->Images(), (QStringList{image, second}));
        QCOMPARE(frame.HomePage()->List()->rowCount(), 2);
    }
    {
        // An image whose file is gone is dropped from the list and from the settings.
        QVERIFY(QFile::remove(second));
        told.clear();
        app::CDRMainFrame frame(false);
        frame.OpenImages({});
        QCOMPARE(frame.HomePage()->Images(), QStringList{image});
        QCOMPARE(QSettings().value(QStringLiteral("images")).toStringList(), QStringList{image});
        QCOMPARE(told, QStringList{app::Text(kStrImageGone).arg(second)});
    }
    {
        // The program itself: "halyard IMAGE" starts the window with the image listed (and so
        // kept in its settings, which are looked at here), while an option it does not know is
        // still refused (the desktop flow checks that).
        QProcess halyard;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Its own locks and settings, never this user's.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), work.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), work.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), work.filePath(QStringLiteral("state")));
        halyard.setProcessEnvironment(env);
        halyard.start(QStringLiteral(HALYARD_APP_PATH), {image});
        QVERIFY(halyard.waitForStarted());
        const QString kept = work.filePath(QStringLiteral("config/Orrery/Halyard.conf"));
        QTRY_VERIFY_WITH_TIMEOUT(QSettings(kept, QSettings::IniFormat).value(QStringLiteral("images")).toStringList() ==
                                     QStringList{image},
                                 20000);
        QCOMPARE(halyard.state(), QProcess::Running);  // the window is up
        halyard.terminate();
        QVERIFY(halyard.waitForFinished(10000));
        QVERIFY(!halyard.readAllStandardError().contains("Invlidate command line param."));
    }
}

void DialogsFlow::AnIdleWaitForTheWorkerCostsNoProcessorTime() {
    // A worker that sleeps 2 s while the user-interface thread waits for it behind the saving
    // dialog, as a save waits: the wait must sleep, not spin. This measures busy-waiting, not
    // speed: a spinning wait costs about as much processor time as the wait lasts.
    app::CRecoveringDlg dialog(nullptr);
    dialog.BeginRecover(1, 100);
    dialog.show();
    const double cpuBefore = ProcessCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    const int result = RunOnWorker(
        [] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            return 7;
        },
        app::DialogPump([&dialog] { dialog.RefreshIfDue(); }));
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const qint64 waited = wall.elapsed();
    qInfo("idle wait of %lld ms cost %.3f s of processor time", static_cast<long long>(waited), cpu);
    QCOMPARE(result, 7);
    QVERIFY(waited >= 1990);
    QVERIFY2(cpu < 0.5, qPrintable(QStringLiteral("%1 s of processor time").arg(cpu)));
    // The wait ended when the worker did (its wake), not at some later tick.
    QVERIFY2(waited < 2000 + 500, qPrintable(QString::number(waited)));
}

void DialogsFlow::DarkPaletteAndChineseTexts() {
    const QPalette light = QApplication::palette();
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(DarkPalette());
    {
        app::CDRMainFrame frame(false);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        app::CDRFileBrowserPage* page = Browse(frame);
        QVERIFY(page != nullptr);
        // The hint bar over the file list: a dark ground with light text.
        auto* hint = page->findChild<QLabel*>(QStringLiteral("hintBar"));
        QVERIFY(hint != nullptr);
        const auto [ground, lightest] = BackgroundAndLightest(hint->grab().toImage());
        QVERIFY2(ground < 110 && lightest > 180, qPrintable(QStringLiteral("%1 %2").arg(ground).arg(lightest)));
        Shoot(&frame, QStringLiteral("browser-dark"));
        frame.Controller().Home();
        const auto [homeGround, homeLightest] = BackgroundAndLightest(frame.grab().toImage());
        QVERIFY(homeGround < 110 && homeLightest > 180);
        Shoot(&frame, QStringLiteral("home-dark"));
        app::CSearchFileDlg search(nullptr, nullptr, &frame);
        search.show();
        QVERIFY(QTest::qWaitForWindowExposed(&search));
        Shoot(&search, QStringLiteral("search-dark"));
        app::CRecoveringDlg saving(&frame);
        saving.BeginRecover(3, 1 << 20);
        saving.BytesDone(1 << 18);
        saving.BeginFile(u"IMG_0414.jpg");
        saving.show();
        saving.Refresh();
        const auto [savingGround, savingLightest] = BackgroundAndLightest(saving.grab().toImage());
        QVERIFY(savingGround < 110 && savingLightest > 180);
        Shoot(&saving, QStringLiteral("saving-dialog-dark"));
    }
    QApplication::setPalette(light);

    // Chinese: a font with the glyphs is installed, the open pages and dialogs show their texts
    // again when the language changes, and the toolkit's own buttons are translated.
    QVERIFY2(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty(),
             "no font for Chinese (tools/install-deps.sh installs fonts-wqy-microhei)");
    app::CDRMainFrame frame(false);
    frame.show();
    QVERIFY(frame.HomePage()->AddImage(image));
    app::CSearchFileDlg search(nullptr, nullptr, &frame);
    search.show();
    app::CRecoveringDlg saving(&frame);
    saving.show();
    app::CScanSettingsDlg settings(&frame);
    settings.show();
    QVERIFY(frame.ChangeLanguage(2052));
    QCOMPARE(settings.windowTitle(), app::Text(kStrScanSettingsTitle));
    QVERIFY(settings.windowTitle() != QStringLiteral("Scan Settings"));
    QVERIFY(app::Text(kStrDeletedRecovery) != QStringLiteral("Deleted Recovery"));
    QVERIFY(Shows(&frame, app::Text(kStrDeletedRecovery)));
    QVERIFY(Shows(&frame, app::Text(kStrScan)));
    QCOMPARE(search.findChild<QComboBox*>(QStringLiteral("dateKind"))->itemText(0), app::Text(kStrModified));
    QCOMPARE(search.Pages()->tabText(0), app::Text(kStrTypePage));
    QVERIFY(search.Pages()->tabText(0) != QStringLiteral("Type"));
    QCOMPARE(search.findChild<QPushButton*>(QStringLiteral("startSearch"))->text(), app::Text(kStrSearch));
    QCOMPARE(saving.RemainingText(), app::Text(kStrCalculating));
    QVERIFY(saving.RemainingText() != QStringLiteral("Calculating..."));
    {
        QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Yes | QMessageBox::No);
        QVERIFY2(app::ToolkitTranslated(), "qtbase_zh_CN is missing (Debian package qt6-translations-l10n)");
        QVERIFY(!box.button(QMessageBox::Yes)->text().contains(QStringLiteral("Yes")));
    }
    Shoot(&frame, QStringLiteral("home-cn"));
    Shoot(&search, QStringLiteral("search-cn"));
    QVERIFY(frame.ChangeLanguage(9));
    QCOMPARE(search.Pages()->tabText(0), QStringLiteral("Type"));
    {
        QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Yes | QMessageBox::No);
        QVERIFY(box.button(QMessageBox::Yes)->text().contains(QStringLiteral("Yes")));
    }
}

QTEST_MAIN(DialogsFlow)
#include "dialogs_flow.moc"
