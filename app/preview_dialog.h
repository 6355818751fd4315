// The preview of one found file: the checks that refuse it, reading it into memory as the
// writer reads it, and the dialog with its text, hex and picture pages.
#pragma once

#include <QDialog>
#include <QImage>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/file_node.h"
#include "storage/storage_dev.h"

class QTabWidget;

namespace app {

class CImageWindow;
class DRHexViewer;
class DRTextViewer;

// The largest file a preview reads into memory (80 MiB).
inline constexpr std::int64_t kMaxPreviewBytes = 83'886'080;

// 0 when node may be previewed, else the number of the text that says why not: 231 no
// properties or empty, 232 a folder, 233 encrypted, 234 above 80 MiB. Attributes and size
// are only checked when the node says they are known.
std::int32_t PreviewRefusal(const CFileNode* node);

// Reads node's data into buffer as the writer would write it: exactly its size, what the disk
// holds now (a carved or partly overwritten file included). False when it cannot be read.
bool ReadForPreview(IStorageDev* device, CFileNode* node, std::vector<std::uint8_t>& buffer);

// Decodes a file's bytes as a picture (any format the installed image plugins know); a null
// image when they do not decode.
QImage DecodePicture(const std::vector<std::uint8_t>& bytes);

class CPreviewDlg : public QDialog {
    Q_OBJECT
public:
    CPreviewDlg(const QString& name, std::vector<std::uint8_t> bytes, QWidget* parent = nullptr);
    ~CPreviewDlg() override;

    [[nodiscard]] QTabWidget* Tabs() const { return tabs; }
    [[nodiscard]] DRTextViewer* TextView() const { return text; }
    [[nodiscard]] DRHexViewer* HexView() const { return hex; }
    [[nodiscard]] CImageWindow* PictureView() const { return picture; }
    [[nodiscard]] const std::vector<std::uint8_t>& Bytes() const { return buffer; }

private:
    std::vector<std::uint8_t> buffer;
    QTabWidget* tabs;
    DRTextViewer* text;
    DRHexViewer* hex;
    CImageWindow* picture;
};

// The checks, then the file read into a dialog (not yet shown). On refusal or a failed read
// the message is told (231-235) and none is returned.
std::unique_ptr<CPreviewDlg> MakePreview(QWidget* parent, IStorageDev* device, CFileNode* node);

}  // namespace app
