// The preview of found files and the thumbnail mode: the checks that refuse a file, the line
// table, the text, hex and picture pages (with screenshots under build/screenshots/), and the
// thumbnail worker stopped mid-queue by closing the browser.
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>
#include <memory>
#include <string>
#include <vector>

#include "app/app_text.h"
#include "app/file_browser_page.h"
#include "app/file_list_model.h"
#include "app/preview_dialog.h"
#include "app/preview_views.h"
#include "app/thumbnail_ctrl.h"
#include "testkit/memory_dev.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns the folder for screenshots, taken from the HALYARD_SCREENSHOTS environment variable when
// it is set and otherwise from the compiled-in default, and creates it on every call so a fresh
// build tree works.
QString Screenshots() {
    const QString dir = qEnvironmentVariable("HALYARD_SCREENSHOTS", QStringLiteral(HALYARD_SCREENSHOTS));
    QDir().mkpath(dir);
    return dir;
}

void Shoot(QWidget* widget, const QString& name) {
    // Pending layout and paint events are handled first, so the grab shows the widget as last
    // changed rather than a stale frame. A failed save fails the test, but QVERIFY returns only
    // from this helper.
    QCoreApplication::processEvents();
    QVERIFY(widget->grab().save(Screenshots() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

Bytes FromText(std::string_view text) { return {text.begin(), text.end()}; }

// Encodes the image in memory with Qt's writer for the named format. It returns an empty vector
// when no writer handles the format, which callers check with !bytes.empty().
Bytes Encoded(const QImage& image, const char* format) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format)) return {};
    return {data.begin(), data.end()};
}

// A picture with something to see in it: a gradient, a frame and a disc.
QImage Picture(int width, int height, QColor tint) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, width, height);
    g.setColorAt(0, tint);
    g.setColorAt(1, Qt::white);
    p.fillRect(image.rect(), g);
    p.setPen(QPen(Qt::darkBlue, 4));
    // The frame is inset by 2 pixels on each side so the 4-pixel pen stays inside the image.
    p.drawRect(image.rect().adjusted(2, 2, -3, -3));
    p.setBrush(Qt::darkRed);
    // The disc is centred, and its radii are a fifth of the width and height, so it scales with
    // the picture.
    p.drawEllipse(QPoint(width / 2, height / 2), width / 5, height / 5);
    return image;
}

// Little-endian UTF-16 with a leading FF FE byte-order mark, each code unit written low byte
// first; u'H' (0x48) becomes 48 00.
Bytes Utf16Text(std::u16string_view text) {
    Bytes bytes{0xFF, 0xFE};
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
}

// A JPEG's first bytes followed by bytes no decoder reads.
Bytes BrokenJpeg() {
    Bytes bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
    // The 600 filler bytes, (i*37)%251+1, lie between 1 and 251, so none is zero.
    for (int i = 0; i < 600; ++i) bytes.push_back(static_cast<std::uint8_t>((i * 37) % 251 + 1));
    return bytes;
}

// File properties that also carry the data run list that ReadForPreview reads through. The list is
// owned here and lent out by GetDataRunList, which gives null when the file was built with no
// list.
class FileProperties : public CMyFileProperties {
public:
    FileProperties(std::u16string_view name, std::int64_t bytes, std::uint16_t attributes,
                   std::unique_ptr<IDataRunList> list)
        : CMyFileProperties(name, attributes), runs(std::move(list)) {
        // The size is set apart from the bytes placed on the disk, so an entry can claim more or
        // less than its runs hold.
        size = bytes;
        validMask = kValidName | kValidSize | kValidAttributes;
    }
    [[nodiscard]] IDataRunList* GetDataRunList() const override { return runs.get(); }

private:
    std::unique_ptr<IDataRunList> runs;
};

// A volume over memory with one-sector clusters; files are laid one after another.
struct Disk {
    // A 32 KiB in-memory device. Add grows it when a file reaches past its end.
    std::shared_ptr<testkit::MemoryDev> device = std::make_shared<testkit::MemoryDev>(std::uint64_t{1} << 15);
    TreePtr tree;
    CFileNode* folder;
    // The next free sector. Files start at sector 64 and follow one another with no gaps.
    std::uint64_t next = 64;

    Disk() {
        auto* p = new CMyFileProperties(u"1 FAT32", kAttrDirectory);
        auto* volume = new CFileSystemNode(p);
        volume->SetVolumeLocation(0, 1);
        volume->SetFileSystemType(kFsFat32);
        tree.reset(volume);
        folder = new CFileNode(new CMyFileProperties(u"Found", kAttrDirectory));
        tree->AppendChild(folder);
    }
    // The file's bytes on the disk; size is what its entry says (more or less than bytes).
    CFileNode* Add(std::u16string_view name, const Bytes& bytes, std::int64_t size = -1, std::uint16_t attributes = 0) {
        // Rounded up to whole sectors; with 512-byte sectors, 700 bytes take 2. An empty file
        // takes none, gets an empty run list and leaves next unchanged.
        const std::uint64_t sectors = (bytes.size() + kSectorSize - 1) / kSectorSize;
        // The device is grown before the copy, so Sector(next) points into storage that exists.
        if ((next + sectors) * kSectorSize > device->Bytes().size()) device->Bytes().resize((next + sectors) * kSectorSize);
        std::copy(bytes.begin(), bytes.end(), device->Sector(next));
        auto runs = std::make_unique<IDataRunList>();
        if (sectors != 0) runs->Append(DataRun{static_cast<std::int64_t>(next), sectors});
        next += sectors;
        // A size below zero means the entry claims exactly the bytes written.
        auto* node = new CFileNode(new FileProperties(name, size < 0 ? static_cast<std::int64_t>(bytes.size()) : size,
                                                      attributes, std::move(runs)));
        folder->AppendChild(node);
        return node;
    }
};

}  // namespace

class PreviewTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void RefusedFilesSayWhyAndOpenNothing();
    void LinesEndAtLineFeedsAfterSevenBitBytes();
    void PicturesFitInsideTheirBox();
    void PicturesOfTheCommonFormatsDecode();
    void EachKindOfFileOpensOnItsPage();
    void APreviewHoldsWhatTheDiskHoldsNowAndNeverMoreThanTheSize();
    void AnEightyMebibyteTextDrawsOnlyItsVisibleLines();
    void ThumbnailsShowPicturesAndMarkTheRest();
    void AThousandsLongFolderKeepsOnlyThePicturesNearTheScreen();
    void ClosingTheBrowserStopsTheThumbnailWorkerMidQueue();

private:
    // Every message that the message hook was asked to show, in order. Tests clear it before an
    // action and compare it afterwards.
    QStringList told;
};

void PreviewTest::initTestCase() {
    // Both dialog hooks are replaced so no dialog blocks the test: the first answers true at once,
    // and the second records the text in told instead of showing it.
    app::SetDialogHooks([](QWidget*, const QString&) { return true; },
                        [this](QWidget*, const QString& text) { told << text; });
}

void PreviewTest::RefusedFilesSayWhyAndOpenNothing() {
    Disk disk;
    // Writes a one-byte file but gives its entry the wanted size and attributes, then overrides
    // validMask to choose which of name, size and attributes count as known.
    auto sized = [&](std::u16string_view name, std::int64_t size, std::uint16_t attributes, std::uint32_t valid) {
        CFileNode* node = disk.Add(name, FromText("x"), size, attributes);
        static_cast<CMyFileProperties*>(node->GetProperties())->validMask = valid;
        return node;
    };
    auto* bare = new CFileNode();
    disk.folder->AppendChild(bare);
    constexpr std::uint32_t kAll = kValidName | kValidSize | kValidAttributes;
    const struct {
        const char* what;
        CFileNode* node;
        std::int32_t refusal;
    } cases[] = {
        {"no properties", bare, 231},
        {"empty", sized(u"empty", 0, 0, kAll), 231},
        {"folder", sized(u"dir", 10, kAttrDirectory, kAll), 232},
        {"encrypted", sized(u"secret", 10, kAttrEncrypted, kAll), 233},
        {"exactly 80 MiB", sized(u"big", 83'886'080, 0, kAll), 0},
        {"one byte more", sized(u"bigger", 83'886'081, 0, kAll), 234},
        {"attributes unknown: a folder bit is not looked at", sized(u"a", 10, kAttrDirectory, kValidSize), 0},
        {"size unknown: the limit is not looked at", sized(u"b", 83'886'081, 0, kValidAttributes), 0},
    };
    // Each case gives PreviewRefusal's code. A refused file must make MakePreview return null and
    // show exactly one message, app::Text of that code. Accepted cases are not opened here, since
    // their one byte on disk does not match the size they claim.
    for (const auto& c : cases) {
        QCOMPARE(app::PreviewRefusal(c.node), c.refusal);
        if (c.refusal == 0) continue;
        told.clear();
        QVERIFY2(app::MakePreview(nullptr, disk.device.get(), c.node) == nullptr, c.what);
        QCOMPARE(told, QStringList{app::Text(c.refusal)});
    }
    QCOMPARE(app::Text(234), QStringLiteral("The file is too big to preview. (Max size: 80M)"));
    // A file whose data cannot be read (no extents to read it from): 235, and no dialog.
    auto* lost = new CFileNode(new FileProperties(u"lost.txt", 5000, 0, nullptr));
    disk.folder->AppendChild(lost);
    told.clear();
    QVERIFY(app::MakePreview(nullptr, disk.device.get(), lost) == nullptr);
    QCOMPARE(told, QStringList{QStringLiteral("File preview fail.")});
}

void PreviewTest::LinesEndAtLineFeedsAfterSevenBitBytes() {
    Bytes atBoundary(std::size_t{1} << 20, 'a');
    // The 'a' bytes fill indices 0 to 1,048,575, so this line feed sits at 1,048,576 and the next
    // line starts at 1,048,577.
    atBoundary.push_back('\n');  // its preceding byte is the last of the first 1 MiB block
    atBoundary.push_back('b');
    Bytes highAtBoundary = atBoundary;
    highAtBoundary[(std::size_t{1} << 20) - 1] = 0xE9;
    const struct {
        const char* what;
        Bytes bytes;
        std::vector<std::uint32_t> starts;
    } cases[] = {
        {"plain", FromText("one\ntwo\nthree"), {0, 4, 8}},
        {"a break at the end starts no line", FromText("one\ntwo\n"), {0, 4}},
        {"CR LF", FromText("a\r\nb\r\n"), {0, 3}},
        {"empty lines", FromText("\n\n\nx"), {0, 1, 2, 3}},
        {"after a byte of 0x80 or above", Bytes{'a', 0xC3, '\n', 'b', 0x7F, '\n', 'c'}, {0, 6}},
        {"across the 1 MiB block boundary", atBoundary, {0, (1u << 20) + 1}},
        {"high byte just before the block boundary", highAtBoundary, {0}},
    };
    for (const auto& c : cases) {
        QVERIFY2(app::BuildLineTable(c.bytes) == c.starts, c.what);
    }
    // A line is drawn without its line feed (its CR stays) and cut at 1024 bytes.
    Bytes text = FromText("first\r\n");
    text.insert(text.end(), 3000, 'x');
    app::DRTextViewer view(text);
    QCOMPARE(view.LineCount(), std::size_t{2});
    QCOMPARE(view.LineText(0), QStringLiteral("first\r"));
    QCOMPARE(view.LineBytes(1).size(), std::size_t{1024});
}

void PreviewTest::PicturesFitInsideTheirBox() {
    const struct {
        QSize natural, box, shown;
    } cases[] = {
        {{100, 50}, {157, 93}, {100, 50}},     // smaller both ways: natural size
        {{157, 50}, {157, 93}, {157, 50}},     // as wide as the box: fitted (the same here)
        {{4000, 3000}, {157, 93}, {124, 93}},  // landscape
        {{3000, 4000}, {157, 93}, {69, 93}},   // portrait
        {{10000, 1}, {157, 93}, {157, 1}},     // a sliver keeps at least one pixel
        {{1, 10000}, {157, 93}, {1, 93}},
    };
    for (const auto& c : cases)
        QCOMPARE(app::FitInside(c.natural, c.box), c.shown);
}

void PreviewTest::PicturesOfTheCommonFormatsDecode() {
    // TIFF, ICO and WebP come with the image-format plugins the application depends on.
    const QImage picture = Picture(120, 90, Qt::darkGreen);
    // Each format is written and read back. Both decoders must give the full 120x90 size, so
    // neither shrinks a picture this small.
    for (const char* format : {"BMP", "PNG", "JPG", "TIFF", "ICO", "WEBP"}) {
        const Bytes bytes = Encoded(picture, format);
        QVERIFY2(!bytes.empty(), format);
        QVERIFY2(app::DecodePicture(bytes).size() == picture.size(), format);
        QVERIFY2(app::DecodeThumbnail(bytes).size() == picture.size(), format);
    }
}

void PreviewTest::EachKindOfFileOpensOnItsPage() {
    Disk disk;
    Bytes binary(20);
    // Bytes 1, 14, 27 and so on in steps of 13, wrapping past 255. This is the row checked byte by
    // byte after the loop.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const struct {
        const char* shot;
        std::u16string name;
        Bytes bytes;
        int page;  // 0 text, 2 picture
        QString firstLine;
    } cases[] = {
        {"preview-jpeg", u"IMG_0001.jpg", Encoded(Picture(640, 480, Qt::darkCyan), "JPG"), 2, {}},
        {"preview-png", u"diagram.png", Encoded(Picture(300, 200, Qt::darkYellow), "PNG"), 2, {}},
        {"preview-text-crlf", u"notes.txt", FromText("Shopping list\r\nmilk\r\nbread\r\n"), 0,
         QStringLiteral("Shopping list\r")},
        {"preview-text-utf16", u"unicode.txt", Utf16Text(u"Hello, UTF-16\r\nsecond line\r\n"), 0, {}},
        {"preview-binary-20", u"blob.bin", binary, 0, {}},
        {"preview-broken-jpeg", u"broken.jpg", BrokenJpeg(), 0, {}},
    };
    for (const auto& c : cases) {
        QVERIFY2(!c.bytes.empty(), c.shot);
        CFileNode* node = disk.Add(c.name, c.bytes);
        told.clear();
        std::unique_ptr<app::CPreviewDlg> dialog = app::MakePreview(nullptr, disk.device.get(), node);
        QVERIFY2(dialog != nullptr, c.shot);
        QVERIFY(told.isEmpty());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("File Preview - ") + QString::fromStdU16String(c.name));
        QCOMPARE(dialog->Tabs()->count(), 3);
        QCOMPARE(dialog->Tabs()->tabText(0), QStringLiteral(" Text "));
        QCOMPARE(dialog->Tabs()->tabText(1), QStringLiteral(" Hex "));
        QCOMPARE(dialog->Tabs()->tabText(2), QStringLiteral(" Picture "));
        QVERIFY2(dialog->Tabs()->currentIndex() == c.page, c.shot);
        QCOMPARE(dialog->Bytes(), c.bytes);
        QCOMPARE(dialog->PictureView()->HasPicture(), c.page == 2);
        QCOMPARE(dialog->PictureView()->Message(),
                 c.page == 2 ? QString() : QStringLiteral("This file cannot be displayed as a picture."));
        // 16 bytes per hex row, rounded up; 20 bytes make 2 rows.
        QCOMPARE(dialog->HexView()->ByteRowCount(), (c.bytes.size() + 15) / 16);
        if (!c.firstLine.isEmpty()) QCOMPARE(dialog->TextView()->LineText(0), c.firstLine);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        // Once the dialog is shown, focus must be on the tab widget or inside it, so the keyboard
        // works on the pages at once.
        QVERIFY(dialog->Tabs()->hasFocus() || dialog->Tabs()->isAncestorOf(QApplication::focusWidget()));
        Shoot(dialog.get(), QString::fromLatin1(c.shot));
        if (c.page == 2) {
            // A picture smaller than the window is drawn at its natural size.
            QCOMPARE(dialog->PictureView()->PictureRect().size(),
                     app::FitInside(dialog->PictureView()->Picture().size(), dialog->PictureView()->size()));
        } else {
            // For files that are not pictures, the picture page is also captured to show its
            // message.
            dialog->Tabs()->setCurrentIndex(2);
            Shoot(dialog.get(), QString::fromLatin1(c.shot) + QStringLiteral("-picture-page"));
        }
        dialog->Tabs()->setCurrentIndex(1);
        Shoot(dialog.get(), QString::fromLatin1(c.shot) + QStringLiteral("-hex"));
    }
    // The 20-byte file: two rows, the second with 4 bytes; the layout is 72 characters wide.
    const Bytes& twenty = cases[4].bytes;
    app::DRHexViewer hex(twenty);
    QCOMPARE(hex.ByteRowCount(), std::size_t{2});
    QCOMPARE(hex.OffsetText(1), QStringLiteral("00000010"));
    // After the eighth byte comes an extra space, and every byte ends with a space; row 1 holds
    // the last four bytes, 0xD1 to 0xF8.
    QCOMPARE(hex.HexText(0), QStringLiteral("01 0E 1B 28 35 42 4F 5C  69 76 83 90 9D AA B7 C4 "));
    QCOMPARE(hex.HexText(1), QStringLiteral("D1 DE EB F8 "));
    QCOMPARE(hex.CharText(1).size(), 4);
    // 0x01, 0x0E and 0x1B are not printable and show as '.', while 0x28 shows as '('.
    QCOMPARE(hex.CharText(0).left(4), QStringLiteral("...("));
    QCOMPARE(hex.LayoutWidth(), 72 * hex.CharWidth() + 48);
    QCOMPARE(app::DRHexViewer::HeaderHex(), QStringLiteral(" 0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F"));
    // The UTF-16 text reads as its characters (the NULs of 8-bit text draw as nothing).
    app::DRTextViewer utf16(cases[3].bytes);
    QVERIFY2(utf16.LineText(0).contains(QStringLiteral("Hello, UTF-16")), qPrintable(utf16.LineText(0)));
    QVERIFY(utf16.LineText(1).contains(QStringLiteral("second line")));
}

void PreviewTest::APreviewHoldsWhatTheDiskHoldsNowAndNeverMoreThanTheSize() {
    Disk disk;
    // A carved file's entry claims less than its extents hold; an overwritten one more.
    Bytes sector(kSectorSize * 2);
    // Two sectors filled with 'a' to 'z' repeating, so a short read and an overlong one can both
    // be checked against a known prefix.
    for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<std::uint8_t>('a' + i % 26);
    const struct {
        const char* what;
        std::int64_t size;
    } cases[] = {{"shorter than its extents", 700}, {"longer than its extents", 3000}};
    for (const auto& c : cases) {
        CFileNode* node = disk.Add(u"part.txt", sector, c.size);
        std::vector<std::uint8_t> read;
        QVERIFY2(app::ReadForPreview(disk.device.get(), node, read), c.what);
        // The read always has the entry's length. At 700 it is a prefix of the runs. At 3000 only
        // the part the runs hold is compared, and the bytes after it are not checked.
        QCOMPARE(read.size(), static_cast<std::size_t>(c.size));
        const std::size_t held = std::min(read.size(), sector.size());
        QVERIFY2(std::equal(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(held), sector.begin()), c.what);
        // The disk changes: the preview shows it as it is now.
        disk.device->Bytes()[(disk.next - 2) * kSectorSize] = 'Z';
        QVERIFY(app::ReadForPreview(disk.device.get(), node, read));
        QCOMPARE(read.front(), std::uint8_t{'Z'});
    }
}

void PreviewTest::AnEightyMebibyteTextDrawsOnlyItsVisibleLines() {
    Bytes text;
    text.reserve(83'886'080);
    // Lines are added while 64 more bytes still fit under 80 MiB. Each line is shorter than 64
    // bytes, so the text never passes the limit and holds well over two million lines.
    for (int n = 0; text.size() + 64 <= 83'886'080; ++n) {
        const std::string line = "line " + std::to_string(n) + " of a long text file\r\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    // The dialog is built straight from the bytes, so no size refusal applies here.
    app::CPreviewDlg dialog(QStringLiteral("big.log"), text);
    dialog.resize(720, 520);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    app::DRTextViewer* view = dialog.TextView();
    QVERIFY(view->LineCount() > 2'000'000);
    // One scroll step is one line, so the value 2,000,000 puts that line at the top.
    view->verticalScrollBar()->setValue(2'000'000);
    view->viewport()->repaint();
    QCOMPARE(view->FirstVisibleLine(), std::size_t{2'000'000});
    QCOMPARE(view->LineText(2'000'000), QStringLiteral("line 2000000 of a long text file\r"));
    // Whole rows in the viewport plus one partly shown row. Drawing rows - 1 or rows lines proves
    // that only the visible part of the text is laid out.
    const std::size_t rows = static_cast<std::size_t>(view->viewport()->height() / app::DRTextViewer::kRowHeight) + 1;
    QVERIFY(view->LinesLastDrawn() >= rows - 1 && view->LinesLastDrawn() <= rows);
    Shoot(&dialog, QStringLiteral("preview-text-80mib"));
}

void PreviewTest::ThumbnailsShowPicturesAndMarkTheRest() {
    Disk disk;
    const QColor tints[] = {Qt::darkCyan, Qt::darkMagenta, Qt::darkGreen, Qt::darkYellow, Qt::darkBlue};
    std::vector<CFileNode*> rows;
    for (int i = 0; i < 5; ++i) {
        // Even rows are 1600x1200 and odd rows 600x900; row 3 is written as PNG despite its .jpg
        // name, so decoding goes by content.
        const QImage picture = Picture(i % 2 == 0 ? 1600 : 600, i % 2 == 0 ? 1200 : 900, tints[i]);
        rows.push_back(disk.Add(u"IMG_000" + std::u16string(1, static_cast<char16_t>(u'1' + i)) + u".jpg",
                                Encoded(picture, i == 3 ? "PNG" : "JPG")));
    }
    rows.push_back(disk.Add(u"small.png", Encoded(Picture(60, 40, Qt::red), "PNG")));
    rows.push_back(disk.Add(u"broken.jpg", BrokenJpeg()));
    rows.push_back(disk.Add(u"readme.txt", FromText("not a picture\n")));
    // Rows 0 to 4 are the photos, 5 the small PNG, 6 the broken JPEG and 7 the text, so six
    // pictures and two failures are expected.
    app::FileListModel model(static_cast<CFileSystemNode*>(disk.tree.get()));
    model.SetRows(rows);
    auto device = disk.device;
    // The reader copies the device's shared pointer, so the device lives as long as the worker may
    // call it.
    app::DRThumbnailCtrl thumbs(&model, [device](CFileNode* node, std::vector<std::uint8_t>& bytes) {
        return app::ReadForPreview(device.get(), node, bytes);
    });
    // Room for four cells across and two down, so all eight rows are on screen and all get
    // decoded.
    thumbs.resize(4 * app::kThumbCellWidth + 30, 2 * app::kThumbCellHeight + 10);
    thumbs.show();
    QVERIFY(QTest::qWaitForWindowExposed(&thumbs));
    // The text file, the last row, waits until it has any state; then the count of six pictures is
    // awaited.
    QTRY_VERIFY_WITH_TIMEOUT(thumbs.StateOf(7) != app::DRThumbnailCtrl::State::kNone, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(thumbs.PicturesShown(), 6, 20000);
    for (int row = 0; row < 6; ++row) {
        const QSize size = thumbs.PictureOf(row).size();
        QVERIFY(size.width() <= 157 && size.height() <= 93);
    }
    QCOMPARE(thumbs.PictureOf(0).size(), QSize(124, 93));
    // 600x900 scaled by 93/900 gives 62x93; the 60x40 picture fits and keeps its size.
    QCOMPARE(thumbs.PictureOf(1).size(), QSize(62, 93));
    QCOMPARE(thumbs.PictureOf(5).size(), QSize(60, 40));
    QCOMPARE(thumbs.StateOf(6), app::DRThumbnailCtrl::State::kFailed);
    QCOMPARE(thumbs.StateOf(7), app::DRThumbnailCtrl::State::kFailed);
    // A cell is 157 by 118, while the picture inside it is kept within 157 by 93.
    QCOMPARE(thumbs.visualRect(model.index(0, 0)).size(), QSize(157, 118));
    Shoot(&thumbs, QStringLiteral("thumbnails-cells"));
    // New rows: the old results are gone and the new ones come.
    model.SetRows({rows[5]});
    // Replacing the rows drops every result at once; the single new picture then arrives from the
    // worker.
    QCOMPARE(thumbs.PicturesShown(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(thumbs.PicturesShown(), 1, 20000);
}

void PreviewTest::AThousandsLongFolderKeepsOnlyThePicturesNearTheScreen() {
    Disk disk;
    const Bytes png = Encoded(Picture(16, 12, Qt::darkCyan), "PNG");
    std::vector<CFileNode*> rows;
    for (int i = 0; i < 2600; ++i) rows.push_back(disk.Add(u"tiny.png", png));
    app::FileListModel model(static_cast<CFileSystemNode*>(disk.tree.get()));
    model.SetRows(rows);
    auto device = disk.device;
    app::DRThumbnailCtrl thumbs(&model, [device](CFileNode* node, std::vector<std::uint8_t>& bytes) {
        return app::ReadForPreview(device.get(), node, bytes);
    });
    // Six cells across (with room for the scroll bar) and four rows down. With 2600 rows the view
    // scrolls through many pages.
    thumbs.resize(6 * app::kThumbCellWidth + 30, 4 * app::kThumbCellHeight);
    thumbs.show();
    QVERIFY(QTest::qWaitForWindowExposed(&thumbs));
    // Scrolled page by page to the end, each page's pictures awaited.
    QScrollBar* bar = thumbs.verticalScrollBar();
    for (int value = 0;; value += bar->pageStep()) {
        bar->setValue(std::min(value, bar->maximum()));
        const QModelIndex first = thumbs.indexAt(QPoint(5, 5));
        // The sixth cell of the bottom row. On the last page that cell may be empty, and then the
        // model's last row stands in.
        QModelIndex last = thumbs.indexAt(QPoint(5 * app::kThumbCellWidth + 5, thumbs.viewport()->height() - 5));
        if (!last.isValid()) last = model.index(static_cast<int>(rows.size()) - 1, 0);
        QVERIFY(first.isValid());
        for (int row = first.row(); row <= last.row(); ++row)
            QTRY_VERIFY_WITH_TIMEOUT(thumbs.StateOf(row) == app::DRThumbnailCtrl::State::kPicture, 20000);
        // The value is clamped to the maximum above, so the loop ends after waiting on the last
        // page.
        if (value >= bar->maximum()) break;
    }
    // Between 1000 and 2000 pictures are still held after scrolling through 2600 rows, so results
    // far from the screen are dropped as new ones come.
    QVERIFY(thumbs.PicturesShown() >= 1000 && thumbs.PicturesShown() <= 2000);
    QCOMPARE(thumbs.StateOf(0), app::DRThumbnailCtrl::State::kNone);  // far from the screen: forgotten
    QCOMPARE(thumbs.StateOf(2599), app::DRThumbnailCtrl::State::kPicture);
}

void PreviewTest::ClosingTheBrowserStopsTheThumbnailWorkerMidQueue() {
    // A large JPEG keeps each decode slow enough that the queue is often still full when the page
    // closes.
    const Bytes jpeg = Encoded(Picture(2400, 1800, Qt::darkCyan), "JPG");
    int midQueue = 0;
    for (int round = 0; round < 100; ++round) {
        auto disk = std::make_unique<Disk>();
        for (int i = 0; i < 200; ++i) disk->Add(u"photo" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u".jpg", jpeg);
        // The page takes the tree, which is moved out of the Disk; the Disk keeps its own pointer
        // to the device.
        auto* page = new app::CDRFileBrowserPage(std::move(disk->tree), {disk->device, {}, 1});
        // The volume is the path tree's top item: its folder of pictures is below it.
        const QAbstractItemModel* folders = page->PathTree()->model();
        // Selects the first child of the top item, the folder of 200 photos, so the file list is
        // filled before thumbnail mode starts.
        page->PathTree()->setCurrentIndex(folders->index(0, 0, folders->index(0, 0)));
        page->resize(1000, 700);
        page->findChild<QPushButton*>(QStringLiteral("thumbnailButton"))->click();
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page));
        QCOMPARE(page->ListModel()->Rows().size(), std::size_t{200});
        // Closed at a different point of the work each round; on a fast machine the later
        // points may find the queue already drained.
        QTest::qWait(round % 4 * 10);
        if (page->Thumbnails()->Worker().Queued() > 0) ++midQueue;
        delete page;  // the worker ends before the tree it reads is freed
        // Runs only after the page, and with it the worker, is gone.
        disk.reset();
    }
    // At least 10 of the 100 rounds must close with work still queued, so stopping mid-queue is
    // really tested.
    QVERIFY2(midQueue >= 10, qPrintable(QStringLiteral("closed mid-queue %1 times").arg(midQueue)));
}

// Builds the application object and runs the private slots in order, so initTestCase installs the
// dialog hooks before any test runs.
QTEST_MAIN(PreviewTest)
#include "preview_test.moc"
