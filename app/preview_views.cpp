/*
 * Renders a preview's byte buffer three ways: text lines located by a precomputed table of line
 * starts, a hex dump of 16-byte rows under a header, and a centred picture scaled with FitInside.
 * Both scroll areas scroll by whole rows: the scroll bar value is the first row drawn, its page
 * step the rows that fit, and each paint draws only from that row to the viewport's bottom. Both
 * views hold spans into a buffer they do not own, so that buffer must outlive them. PreviewFont
 * swaps in a same-metrics family when the named one is not installed.
 */
#include "app/preview_views.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cstring>

#include "app/app_text.h"

namespace app {

namespace {

constexpr std::size_t kLineBlock = 1 << 20;

// The Linux fonts drawn with the same metrics as the fonts the views name.
QString SameMetrics(const QString& family) {
    if (family == QStringLiteral("Arial")) return QStringLiteral("Liberation Sans");
    if (family == QStringLiteral("Courier New")) return QStringLiteral("Liberation Mono");
    return family;
}

// Bytes as 8-bit text in this system's encoding (UTF-8 on Linux); NULs, which draw as nothing
// in an 8-bit text, are left out.
QString EightBitText(std::span<const std::uint8_t> bytes) {
    QString text = QString::fromLocal8Bit(reinterpret_cast<const char*>(bytes.data()),
                                          static_cast<qsizetype>(bytes.size()));
    text.remove(QChar(0));
    return text;
}

// A byte of the characters column: below 30 ".", glyphs for 30, 31 and 127, the Western code
// page above 127.
QChar ByteGlyph(std::uint8_t b) {
    static constexpr char16_t kHigh[32] = {
        u'\u20AC', u'.',      u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
        u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', u'.',      u'\u017D', u'.',
        u'.',      u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
        u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', u'.',      u'\u017E', u'\u0178'};
    // Control bytes 0 to 29 show as dots, so the column keeps exactly one glyph per byte.
    if (b < 30) return QLatin1Char('.');
    if (b == 30) return QChar(u'\u25B2');
    if (b == 31) return QChar(u'\u25BC');
    if (b == 127) return QChar(u'\u2302');
    // Only 0x80 to 0x9F go through the table, indexed from 0x80 (0x85 reads entry 5); 0xA0 to 0xFF
    // fall through to the code point of the same value.
    if (b >= 0x80 && b < 0xA0) return QChar(kHigh[b - 0x80]);
    return QChar(static_cast<char16_t>(b));
}

}  // namespace

std::vector<std::uint32_t> BuildLineTable(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint32_t> starts{0};
    const std::size_t size = bytes.size();
    for (std::size_t block = 0; block < size; block += kLineBlock) {
        const std::size_t end = std::min(size, block + kLineBlock);
        const std::uint8_t* p = bytes.data() + block;
        const std::uint8_t* stop = bytes.data() + end;
        while (p < stop) {
            // memchr is bounded by the block's end, so each search stays inside the current block.
            const auto* hit = static_cast<const std::uint8_t*>(std::memchr(p, 0x0A, static_cast<std::size_t>(stop - p)));
            if (hit == nullptr) break;
            const auto at = static_cast<std::size_t>(hit - bytes.data());
            // A 0x0A right after a byte of 0x80 or above starts no line, and one as the last byte
            // adds no start. Example: "a\nb\n" gives {0, 2}; the 0x0A at 1 adds 2, the one at 3 is
            // the last byte.
            if ((at == 0 || bytes[at - 1] < 0x80) && at + 1 < size) starts.push_back(static_cast<std::uint32_t>(at + 1));
            p = hit + 1;
        }
    }
    return starts;
}

QSize FitInside(QSize natural, QSize box) {
    // With an empty size on either side the result is the smaller of each dimension, raised to at
    // least 1: natural 0x50 in a 200x100 box gives 1x50.
    if (natural.isEmpty() || box.isEmpty()) return {std::max(1, std::min(natural.width(), box.width())),
                                                    std::max(1, std::min(natural.height(), box.height()))};
    // Pictures smaller than the box in both directions are never enlarged; otherwise scaled()
    // shrinks, e.g. 400x200 into 200x200 gives 200x100.
    if (natural.width() < box.width() && natural.height() < box.height()) return natural;
    const QSize fitted = natural.scaled(box, Qt::KeepAspectRatio);
    return {std::max(1, fitted.width()), std::max(1, fitted.height())};
}

QFont PreviewFont(const QString& family, int pixelHeight) {
    QFont font(family);
    // The same-metrics family is tried first, with the named family kept after it in the list.
    if (!QFontDatabase::hasFamily(family)) font.setFamilies({SameMetrics(family), family});
    font.setPixelSize(pixelHeight);
    font.setWeight(QFont::Normal);
    return font;
}

// ---- Text ---------------------------------------------------------------------------------

DRTextViewer::DRTextViewer(std::span<const std::uint8_t> bytes, QWidget* parent)
    : QAbstractScrollArea(parent), buffer(bytes), lines(BuildLineTable(bytes)) {
    setObjectName(QStringLiteral("textView"));
    setFont(PreviewFont(QStringLiteral("Arial"), 12));
    viewport()->setAutoFillBackground(true);
    QPalette p = viewport()->palette();
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::Window, Qt::white);
    viewport()->setPalette(p);
    // One scroll step is one line, since the scroll bar value is a line index.
    verticalScrollBar()->setSingleStep(1);
    UpdateScrollRange();
}

std::span<const std::uint8_t> DRTextViewer::LineBytes(std::size_t n) const {
    if (n >= lines.size()) return {};
    const std::size_t start = lines[n];
    // The last line runs to the buffer's end; every other line ends at the next start, just past
    // its 0x0A.
    std::size_t end = n + 1 < lines.size() ? lines[n + 1] : buffer.size();
    // Only a trailing 0x0A is dropped; a 0x0A that BuildLineTable did not split at stays inside
    // the line.
    if (end > start && buffer[end - 1] == 0x0A) --end;
    // A 3000-byte line shows only its first 1024 bytes.
    end = std::min(end, start + kMaxLineBytes);
    return buffer.subspan(start, end - start);
}

QString DRTextViewer::LineText(std::size_t n) const { return EightBitText(LineBytes(n)); }

std::size_t DRTextViewer::FirstVisibleLine() const {
    // The scroll bar value is the line index itself, with a negative value read as 0.
    return static_cast<std::size_t>(std::max(0, verticalScrollBar()->value()));
}

void DRTextViewer::UpdateScrollRange() {
    const int visible = std::max(1, viewport()->height() / kRowHeight);
    // The count is capped to fit the scroll bar's int range.
    const auto count = static_cast<int>(std::min<std::size_t>(lines.size(), INT32_MAX));
    verticalScrollBar()->setPageStep(visible);
    // The range ends where the last page fills the viewport: 100 lines with 20 visible rows give
    // 0..80; fewer lines than rows give 0..0.
    verticalScrollBar()->setRange(0, std::max(0, count - visible));
}

void DRTextViewer::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollRange();
}

void DRTextViewer::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), Qt::white);
    painter.setPen(Qt::black);
    const std::size_t first = FirstVisibleLine();
    // One extra row covers a line only partly visible at the bottom.
    const int rows = viewport()->height() / kRowHeight + 1;
    // Reset on every paint, so LinesLastDrawn counts only the latest paint.
    lastDrawn = 0;
    for (int r = 0; r < rows && first + static_cast<std::size_t>(r) < lines.size(); ++r) {
        const QRect row(4, r * kRowHeight, viewport()->width() - 4, kRowHeight);
        painter.drawText(row, Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine,
                         LineText(first + static_cast<std::size_t>(r)));
        ++lastDrawn;
    }
}

// ---- Hex ----------------------------------------------------------------------------------

DRHexViewer::DRHexViewer(std::span<const std::uint8_t> bytes, QWidget* parent)
    : QAbstractScrollArea(parent), buffer(bytes) {
    setObjectName(QStringLiteral("hexView"));
    setFont(PreviewFont(QStringLiteral("Courier New"), 12));
    // Column positions are multiples of this width, which is at least 1.
    charWidth = std::max(1, QFontMetrics(font()).horizontalAdvance(QLatin1Char('M')));
    viewport()->setAutoFillBackground(true);
    QPalette p = viewport()->palette();
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::Window, Qt::white);
    viewport()->setPalette(p);
    // The minimum width keeps the full row and the scroll bar visible without clipping.
    setMinimumWidth(LayoutWidth() + verticalScrollBar()->sizeHint().width() + 4);
    UpdateScrollRange();
}

QString DRHexViewer::HeaderHex() { return QStringLiteral(" 0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F"); }

QString DRHexViewer::OffsetText(std::size_t row) const {
    // The byte offset of the row in eight uppercase hex digits: row 2 gives 00000020.
    return QString::asprintf("%08X", static_cast<unsigned>(row * 16));
}

QString DRHexViewer::HexText(std::size_t row) const {
    QString text;
    const std::size_t start = row * 16;
    // The last row stops at the buffer's end, so it may hold fewer than 16 bytes.
    for (std::size_t i = start; i < std::min(buffer.size(), start + 16); ++i) {
        text += QString::asprintf("%02X ", buffer[i]);
        // An extra space after the eighth byte splits the row into two groups of eight, matching
        // the wider gap in HeaderHex.
        if (i - start == 7) text += QLatin1Char(' ');
    }
    return text;
}

QString DRHexViewer::CharText(std::size_t row) const {
    QString text;
    const std::size_t start = row * 16;
    for (std::size_t i = start; i < std::min(buffer.size(), start + 16); ++i)
        text += ByteGlyph(buffer[i]);
    return text;
}

void DRHexViewer::UpdateScrollRange() {
    const int visible = std::max(1, viewport()->height() / kRowHeight);
    // One row more than the byte rows, because the header scrolls with the data.
    const auto count = static_cast<int>(std::min<std::size_t>(ByteRowCount() + 1, INT32_MAX));
    verticalScrollBar()->setPageStep(visible);
    verticalScrollBar()->setRange(0, std::max(0, count - visible));
}

void DRHexViewer::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollRange();
}

void DRHexViewer::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), Qt::white);
    const int w = charWidth;
    const int rows = viewport()->height() / kRowHeight + 1;
    const auto first = static_cast<std::size_t>(std::max(0, verticalScrollBar()->value()));
    const auto draw = [&](int x, int y, const QString& text) {
        painter.drawText(QRect(x, y, viewport()->width(), kRowHeight), Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine,
                         text);
    };
    for (int r = 0; r < rows; ++r) {
        // Scroll value 0 shows the header; display row n shows byte row n - 1.
        const std::size_t row = first + static_cast<std::size_t>(r);  // row 0 is the header
        const int y = r * kRowHeight;
        if (row == 0) {
            painter.setPen(QColor(31, 64, 139));
            draw(0, y, Text(kStrOffsetHeader));
            // The hex column starts at 8 character widths plus 24 pixels, the characters column at
            // 56 widths plus 48 pixels; adding 16 widths for the characters gives LayoutWidth's
            // 72.
            draw(8 * w + 24, y, HeaderHex());
            continue;
        }
        // Rows past the last byte row end the paint.
        if (row > ByteRowCount()) break;
        painter.setPen(QColor(100, 100, 100));
        draw(0, y, OffsetText(row - 1));
        painter.setPen(QColor(50, 50, 50));
        draw(8 * w + 24, y, HexText(row - 1));
        draw(56 * w + 48, y, CharText(row - 1));
    }
}

// ---- Picture ------------------------------------------------------------------------------

CImageWindow::CImageWindow(QImage image, QWidget* parent) : QWidget(parent), picture(std::move(image)) {
    setObjectName(QStringLiteral("pictureView"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
}

QString CImageWindow::Message() const { return HasPicture() ? QString() : Text(kStrNotAPicture); }

QRect CImageWindow::PictureRect() const {
    if (!HasPicture()) return {};
    const QSize size = FitInside(picture.size(), this->size());
    // Centred in the window: a 200x100 fit in a 400x300 window sits at (100, 100).
    return {(width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height()};
}

void CImageWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (HasPicture()) {
        // Smooth filtering matters when the picture was scaled down to fit.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(PictureRect(), picture);
        return;
    }
    // Without a picture only the centred message is drawn.
    painter.setFont(PreviewFont(QStringLiteral("Courier New"), 14));
    painter.setPen(Qt::black);
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, Message());
}

}  // namespace app
