// The preview and the thumbnails at scale: the time to the first 40 thumbnails of a folder of
// 1,000 JPEGs of about 4 MB each, and the time to open the preview of an 80 MiB text file.
// Offscreen; prints its figures and asserts nothing.
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTabWidget>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/file_list_model.h"
#include "app/preview_dialog.h"
#include "app/preview_views.h"
#include "app/thumbnail_ctrl.h"
#include "model/file_node.h"

namespace {

// A device of any size whose every stretch of `period` sectors holds the same bytes: a folder
// of a thousand copies of one large file without a thousand copies in memory.
class RepeatingDev : public IStorageDev {
public:
    // The period is the given bytes padded with zeros to whole sectors; sectors sets the device's
    // length apart from the period's.
    RepeatingDev(std::vector<std::uint8_t> bytes, std::uint64_t sectors) : period(bytes), sectors(sectors) {
        period.resize((period.size() + kSectorSize - 1) / kSectorSize * kSectorSize);
    }
    bool ReadSectors(void* buffer, std::uint64_t first, std::uint64_t count) override {
        // Written as count > sectors - first so that first + count cannot overflow; a read past
        // the end fails instead of wrapping.
        if (first > sectors || count > sectors - first) return false;
        const std::uint64_t periodSectors = period.size() / kSectorSize;
        auto* out = static_cast<std::uint8_t*>(buffer);
        // Sector s holds sector s modulo the period, so every run that starts on a multiple of the
        // period reads the same bytes.
        for (std::uint64_t s = first; s < first + count; ++s, out += kSectorSize)
            std::memcpy(out, period.data() + (s % periodSectors) * kSectorSize, kSectorSize);
        return true;
    }
    std::uint64_t GetSectorCount() override { return sectors; }
    std::int32_t GetDeviceType() override { return kDevVolume; }
    // The padded length in sectors, the same count Folder gives each file's data run for the same
    // bytes.
    [[nodiscard]] std::uint64_t PeriodSectors() const { return period.size() / kSectorSize; }

private:
    std::vector<std::uint8_t> period;
    std::uint64_t sectors;
};

// A benchmark file's properties: a name, a size and one data run on the device, with only name,
// size and attributes marked valid.
class BenchProperties : public CMyFileProperties {
public:
    BenchProperties(std::u16string_view name, std::int64_t bytes, std::int64_t sector, std::uint64_t sectors)
        : CMyFileProperties(name, 0) {
        size = bytes;
        validMask = kValidName | kValidSize | kValidAttributes;
        // One run from sector over sectors sectors, so the file lies contiguous on the device.
        runs.Append(DataRun{sector, sectors});
    }
    [[nodiscard]] IDataRunList* GetDataRunList() const override { return &runs; }

private:
    // Mutable so that the const GetDataRunList can hand out a non-const pointer.
    mutable IDataRunList runs;
};

// A photograph-like JPEG of about 4 MB: fine noise over gradients, at high quality.
std::vector<std::uint8_t> FourMegabyteJpeg() {
    QImage image(3000, 2250, QImage::Format_RGB32);
    // A fixed seed makes the same picture on every run, so figures from different runs compare;
    // noise under 96 over slow gradients keeps the JPEG large, and & 255 wraps each channel into
    // range.
    QRandomGenerator random(20);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int n = static_cast<int>(random.bounded(96));
            line[x] = qRgb((x / 12 + n) & 255, (y / 9 + n) & 255, ((x + y) / 20 + n) & 255);
        }
    }
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    // Quality 85; the bytes are then copied into the returned vector.
    image.save(&buffer, "JPG", 85);
    return {data.begin(), data.end()};
}

// One FAT32 volume node holding files files of bytes bytes each, file i starting at sector i *
// periodSectors.
TreePtr Folder(std::uint64_t files, std::int64_t bytes, std::uint64_t periodSectors) {
    auto* volume = new CFileSystemNode(new CMyFileProperties(u"1 FAT32", kAttrDirectory));
    volume->SetVolumeLocation(0, 1);
    volume->SetFileSystemType(kFsFat32);
    TreePtr tree(volume);
    const auto sectors = (static_cast<std::uint64_t>(bytes) + kSectorSize - 1) / kSectorSize;
    for (std::uint64_t i = 0; i < files; ++i) {
        // Names are zero-padded to four digits, IMG_0000.jpg to IMG_0999.jpg for 1,000 files, so
        // name order matches creation order.
        const std::u16string name = u"IMG_" + QString::number(i).rightJustified(4, QLatin1Char('0')).toStdU16String() + u".jpg";
        volume->AppendChild(new CFileNode(
            new BenchProperties(name, bytes, static_cast<std::int64_t>(i * periodSectors), sectors)));
    }
    return tree;
}

double Seconds(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e9; }

}  // namespace

int main(int argc, char** argv) {
    // Set before QApplication is made, as the platform plugin is chosen then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // Thumbnails: 1,000 JPEGs of about 4 MB, a grid that shows 40 cells.
    const std::vector<std::uint8_t> jpeg = FourMegabyteJpeg();
    constexpr std::uint64_t kFiles = 1000;
    const std::uint64_t jpegSectors = (jpeg.size() + kSectorSize - 1) / kSectorSize;
    // jpegSectors * 1000 sectors is one period per file, so the last file's run ends at the
    // device's end.
    auto device = std::make_shared<RepeatingDev>(jpeg, jpegSectors * kFiles);
    TreePtr tree = Folder(kFiles, static_cast<std::int64_t>(jpeg.size()), device->PeriodSectors());
    std::vector<CFileNode*> rows;
    // The rows in the tree's order, handed to the model as its listing.
    for (CFileNode* n = tree->GetFirstChild(); n != nullptr; n = n->GetNextSibling()) rows.push_back(n);
    app::FileListModel model(static_cast<CFileSystemNode*>(tree.get()));
    model.SetRows(rows);
    {
        // One picture's two steps, for the figures below.
        QElapsedTimer step;
        step.start();
        std::vector<std::uint8_t> bytes;
        // One file's read and decode timed apart; the thumbnail worker does these two steps for
        // each picture.
        const bool read = app::ReadForPreview(device.get(), rows[0], bytes);
        const double readTime = Seconds(step);
        step.restart();
        const QImage small = app::DecodeThumbnail(bytes);
        std::printf("one JPEG: read through the writer %.1f ms (%s), decoded to %dx%d in %.1f ms\n", readTime * 1000,
                    read ? "ok" : "failed", small.width(), small.height(), Seconds(step) * 1000);
    }
    {
        // The reader holds a copy of the shared_ptr, so the device lives as long as the worker can
        // call it.
        app::DRThumbnailCtrl thumbs(&model, [device](CFileNode* node, std::vector<std::uint8_t>& bytes) {
            return app::ReadForPreview(device.get(), node, bytes);
        });
        // Eight cells across and five down, 40 cells, plus a small margin.
        thumbs.resize(8 * app::kThumbCellWidth + 24, 5 * app::kThumbCellHeight + 4);
        QElapsedTimer timer;
        timer.start();
        thumbs.show();
        double first = 0;
        // Events run in slices of at most 5 ms so that queued ThumbnailReady results reach Store;
        // the loop ends at 40 pictures or after 600,000 ms.
        while (thumbs.PicturesShown() < 40 && timer.elapsed() < 600'000) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            // first stays 0 until a picture is counted, then keeps that moment.
            if (first == 0 && thumbs.PicturesShown() >= 1) first = Seconds(timer);
        }
        const double forty = Seconds(timer);
        // Scrolling to the middle of the folder paints at once, without waiting for pictures.
        QElapsedTimer scroll;
        scroll.start();
        // Moving the scroll bar drops the queued requests; grab paints the middle rows at once,
        // with icons, since none of their pictures is cached yet.
        thumbs.verticalScrollBar()->setValue(thumbs.verticalScrollBar()->maximum() / 2);
        (void)thumbs.grab();
        const double scrolled = Seconds(scroll);
        std::printf("thumbnails: %llu JPEGs of %.2f MB (3000x2250): first picture %.3f s, first 40 pictures %.3f s "
                    "(%.1f ms each); a scroll to the middle painted in %.1f ms\n",
                    static_cast<unsigned long long>(kFiles), static_cast<double>(jpeg.size()) / 1e6, first, forty,
                    forty * 1000 / 40, scrolled * 1000);
    }

    // Preview: a text file of exactly 80 MiB, read through the writer, indexed, drawn.
    std::vector<std::uint8_t> text;
    text.reserve(app::kMaxPreviewBytes);
    // Log lines are appended until the text reaches kMaxPreviewBytes, then cut to that length
    // exactly, so the last line may stop part way.
    for (int n = 0; text.size() < static_cast<std::size_t>(app::kMaxPreviewBytes); ++n) {
        const std::string line = "2026-12-14 01:00:00 line " + std::to_string(n) + " of a server log, status=ok\r\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(static_cast<std::size_t>(app::kMaxPreviewBytes));
    // The period is the text itself and the device holds text.size() / kSectorSize sectors, so the
    // one file's run covers the text once.
    auto textDevice = std::make_shared<RepeatingDev>(text, text.size() / kSectorSize);
    TreePtr textTree = Folder(1, static_cast<std::int64_t>(text.size()), textDevice->PeriodSectors());
    QElapsedTimer timer;
    timer.start();
    // made counts building the dialog, which includes reading and indexing the text.
    std::unique_ptr<app::CPreviewDlg> dialog = app::MakePreview(nullptr, textDevice.get(), textTree->GetFirstChild());
    const double made = Seconds(timer);
    if (dialog == nullptr) {
        std::printf("preview: the 80 MiB text did not open\n");
        return 1;
    }
    dialog->show();
    (void)dialog->grab();  // drawn once, as the screen would
    // shown counts from the same start, so it includes made.
    const double shown = Seconds(timer);
    QElapsedTimer scroll;
    scroll.start();
    // The scroll bar is set to half the line count, a page in the middle; the grab after it draws
    // that page.
    dialog->TextView()->verticalScrollBar()->setValue(static_cast<int>(dialog->TextView()->LineCount() / 2));
    (void)dialog->grab();
    // LinesLastDrawn reports how many lines that last draw covered.
    std::printf("preview: 80 MiB text (%zu lines): read and indexed %.3f s, first page drawn %.3f s; a page in the "
                "middle drawn in %.1f ms (%zu lines)\n",
                dialog->TextView()->LineCount(), made, shown, Seconds(scroll) * 1000,
                dialog->TextView()->LinesLastDrawn());
    return 0;
}
