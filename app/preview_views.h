// The three views of a found file's bytes in the preview: as lines of text, as hex rows, and as
// a picture; and the fitting of a picture into a box that the thumbnails share.
#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QImage>
#include <QWidget>
#include <cstdint>
#include <span>
#include <vector>

namespace app {

// Where each line starts: the first at 0; a 0x0A whose preceding byte is below 0x80 ends a
// line, and the next starts after it (a line break at the very end starts no empty line).
// The bytes are scanned in blocks of 1 MiB.
std::vector<std::uint32_t> BuildLineTable(std::span<const std::uint8_t> bytes);

// natural when it is smaller than box in both directions, else scaled down to fit inside box
// keeping its aspect ratio, each dimension at least 1.
QSize FitInside(QSize natural, QSize box);

// The font a view names, or a Linux font of the same metrics when that one is absent.
QFont PreviewFont(const QString& family, int pixelHeight);

// The text view: every line of the buffer, each drawn without its final 0x0A and cut at 1024
// bytes; only the visible lines are drawn.
class DRTextViewer : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 18;
    static constexpr std::size_t kMaxLineBytes = 1024;

    explicit DRTextViewer(std::span<const std::uint8_t> buffer, QWidget* parent = nullptr);

    [[nodiscard]] std::size_t LineCount() const { return lines.size(); }
    // The bytes that line n shows (without its 0x0A, at most 1024).
    [[nodiscard]] std::span<const std::uint8_t> LineBytes(std::size_t n) const;
    // Line n as it is drawn.
    [[nodiscard]] QString LineText(std::size_t n) const;
    // The first line drawn and how many lines the last paint drew.
    [[nodiscard]] std::size_t FirstVisibleLine() const;
    [[nodiscard]] std::size_t LinesLastDrawn() const { return lastDrawn; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void UpdateScrollRange();

    std::span<const std::uint8_t> buffer;  // owned by the dialog
    std::vector<std::uint32_t> lines;
    std::size_t lastDrawn = 0;
};

// The hex view: a header row, then 16 bytes a row as offset, hex and characters.
class DRHexViewer : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 18;

    explicit DRHexViewer(std::span<const std::uint8_t> buffer, QWidget* parent = nullptr);

    // Rows of bytes (the header row not counted).
    [[nodiscard]] std::size_t ByteRowCount() const { return (buffer.size() + 15) / 16; }
    [[nodiscard]] QString OffsetText(std::size_t row) const;
    [[nodiscard]] QString HexText(std::size_t row) const;
    [[nodiscard]] QString CharText(std::size_t row) const;
    [[nodiscard]] static QString HeaderHex();
    // The width of "M" in the view's font, and the width of the whole layout.
    [[nodiscard]] int CharWidth() const { return charWidth; }
    [[nodiscard]] int LayoutWidth() const { return 72 * charWidth + 48; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void UpdateScrollRange();

    std::span<const std::uint8_t> buffer;  // owned by the dialog
    int charWidth;
};

// The picture view: the decoded picture at its natural size, or scaled down to fit; without
// one, the text that says the file is no picture.
class CImageWindow : public QWidget {
    Q_OBJECT
public:
    explicit CImageWindow(QImage picture, QWidget* parent = nullptr);

    [[nodiscard]] bool HasPicture() const { return !picture.isNull(); }
    [[nodiscard]] const QImage& Picture() const { return picture; }
    // Where the picture is drawn in the window now.
    [[nodiscard]] QRect PictureRect() const;
    [[nodiscard]] QString Message() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage picture;
};

}  // namespace app
