/*
 * Checks whether a found file may be previewed, reads it into a byte vector capped at the preview
 * limit, and builds the dialog whose text, hex and picture tabs all view that one vector.
 * MakePreview runs the steps in order (refusal check, read, dialog), tells the user and returns
 * null at the first failure. The dialog owns the bytes while the views hold spans into them, so
 * the tab widget and its views must be destroyed before the buffer.
 */
#include "app/preview_dialog.h"

#include <QBuffer>
#include <QImageReader>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "app/app_text.h"
#include "app/file_list_model.h"
#include "app/preview_views.h"
#include "support/log.h"
#include "volume/file_jobs.h"

namespace app {

std::int32_t PreviewRefusal(const CFileNode* node) {
    const IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
    if (p == nullptr || p->GetSize() == 0) return kStrCannotPreview;
    const std::uint32_t valid = p->GetValidMask();
    // Without known attributes the folder, encryption and size checks are all skipped, so such a
    // node is allowed (an empty or propertyless node was already refused above).
    if ((valid & kValidAttributes) == 0) return 0;
    if ((p->GetAttributes() & kAttrDirectory) != 0) return kStrCannotPreviewFolder;
    if ((p->GetAttributes() & kAttrEncrypted) != 0) return kStrCannotPreviewEncrypted;
    if ((valid & kValidSize) == 0) return 0;
    // The limit is 83,886,080 bytes; a file of exactly that size still passes.
    if (p->GetSize() > kMaxPreviewBytes) return kStrPreviewTooLarge;
    return 0;
}

bool ReadForPreview(IStorageDev* device, CFileNode* node, std::vector<std::uint8_t>& buffer) {
    // Whatever the node claims when its size was not known, no more than the limit is read.
    return volume::ReadFoundFile(device, node, buffer, static_cast<std::uint64_t>(kMaxPreviewBytes));
}

QImage DecodePicture(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return {};
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<qsizetype>(bytes.size()));
    QBuffer device;
    device.setData(data);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    QImage image = reader.read();
    // The pixels are copied out of the borrowed bytes before they go.
    if (!image.isNull()) image.detach();
    return image;
}

CPreviewDlg::CPreviewDlg(const QString& name, std::vector<std::uint8_t> bytes, QWidget* parent)
    : QDialog(parent), buffer(std::move(bytes)), tabs(new QTabWidget) {
    setObjectName(QStringLiteral("previewDialog"));
    setWindowTitle(Text(kStrFilePreviewTitle) + name);
    setSizeGripEnabled(true);
    tabs->setObjectName(QStringLiteral("previewTabs"));
    // The views take spans of the member buffer, not of bytes, which has already been moved out.
    text = new DRTextViewer(buffer);
    hex = new DRHexViewer(buffer);
    picture = new CImageWindow(DecodePicture(buffer));
    tabs->addTab(text, Text(kStrTextTab));
    tabs->addTab(hex, Text(kStrHexTab));
    tabs->addTab(picture, Text(kStrPictureTab));
    // The picture tab opens first only when the bytes decoded to an image; otherwise the text tab
    // does.
    tabs->setCurrentWidget(picture->HasPicture() ? static_cast<QWidget*>(picture) : text);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(tabs);
    // At least 720 pixels wide, wider when the hex view's minimum width plus 24 exceeds that, so a
    // whole hex row fits.
    resize(std::max(720, hex->minimumWidth() + 24), 520);
    tabs->setFocus();
}

CPreviewDlg::~CPreviewDlg() {
    // The views borrow the buffer: they go first.
    delete tabs;
}

std::unique_ptr<CPreviewDlg> MakePreview(QWidget* parent, IStorageDev* device, CFileNode* node) {
    if (const std::int32_t refusal = PreviewRefusal(node); refusal != 0) {
        Tell(parent, Text(refusal));
        return nullptr;
    }
    std::vector<std::uint8_t> bytes;
    if (!ReadForPreview(device, node, bytes)) {
        Tell(parent, Text(kStrPreviewFailed));
        return nullptr;
    }
    // The bytes move into the dialog; the caller gets an unshown dialog it owns and must show
    // itself.
    return std::make_unique<CPreviewDlg>(NodeName(node), std::move(bytes), parent);
}

}  // namespace app
