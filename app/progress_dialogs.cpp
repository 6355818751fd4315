#include "app/progress_dialogs.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app_text.h"

namespace app {

namespace {

// The bar's range is 0..1000 whatever the stage's total.
int Permille(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0;
    return static_cast<int>(std::min<std::uint64_t>(1000, done * 1000 / total));
}

}  // namespace

CBuildDirectoryDlg::CBuildDirectoryDlg(QWidget* parent)
    : QDialog(parent), stageText(new QLabel(Text(107))), bar(new QProgressBar),
      cancelButton(new QPushButton(Text(40008))) {
    setObjectName(QStringLiteral("buildDirectoryDialog"));
    setWindowTitle(Text(350));
    setModal(false);
    bar->setRange(0, 1000);
    auto* layout = new QVBoxLayout(this);
    stageText->setMinimumWidth(360);
    layout->addWidget(stageText);
    layout->addWidget(bar);
    layout->addWidget(cancelButton, 0, Qt::AlignRight);
    connect(cancelButton, &QPushButton::clicked, this, &CBuildDirectoryDlg::RequestCancel);
}

std::int32_t CBuildDirectoryDlg::BeginStage(const std::string& text, std::uint64_t stageTotal) {
    {
        std::lock_guard<std::mutex> hold(stageLock);
        stage = text;
    }
    total.store(stageTotal);
    position.store(0);
    return Poll();
}
std::int32_t CBuildDirectoryDlg::Advance(std::uint64_t delta) {
    position.fetch_add(delta);
    return Poll();
}
std::int32_t CBuildDirectoryDlg::SetPosition(std::uint64_t value) {
    position.store(value);
    return Poll();
}
std::int32_t CBuildDirectoryDlg::EndStage() {
    position.store(total.load());
    return Poll();
}
std::int32_t CBuildDirectoryDlg::Poll() { return cancelled.load() ? -1 : 0; }

void CBuildDirectoryDlg::Refresh() {
    std::string text;
    {
        std::lock_guard<std::mutex> hold(stageLock);
        text = stage;
    }
    if (cancelled.load()) {
        stageText->setText(Text(109));
    } else if (!text.empty()) {
        stageText->setText(QString::fromStdString(text));
    }
    bar->setValue(Permille(position.load(), total.load()));
}

void CBuildDirectoryDlg::RequestCancel() {
    if (cancelled.load()) return;
    if (QMessageBox::question(this, Text(350), Text(108), QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes)
        return;
    cancelled.store(true);
    cancelButton->setEnabled(false);
    Refresh();
}

void CBuildDirectoryDlg::reject() { RequestCancel(); }

CIntelligentSearchingDialog::CIntelligentSearchingDialog(QWidget* parent)
    : QDialog(parent), text(new QLabel(Text(186))), bar(new QProgressBar) {
    setObjectName(QStringLiteral("searchingDialog"));
    setWindowTitle(Text(186));
    bar->setRange(0, 1000);
    auto* layout = new QVBoxLayout(this);
    text->setMinimumWidth(400);
    layout->addWidget(text);
    layout->addWidget(bar);
    auto* stop = new QPushButton(Text(40008));
    layout->addWidget(stop, 0, Qt::AlignRight);
    connect(stop, &QPushButton::clicked, this, &CIntelligentSearchingDialog::reject);
}

void CIntelligentSearchingDialog::OnProgress(std::uint64_t value) { position.store(value); }
void CIntelligentSearchingDialog::SetRange(std::uint64_t, std::uint64_t value) { high.store(value); }
void CIntelligentSearchingDialog::GetStats(SearchStatistics& out) {
    std::lock_guard<std::mutex> hold(statsLock);
    out = stats;
}
void CIntelligentSearchingDialog::SetStats(const SearchStatistics& in) {
    std::lock_guard<std::mutex> hold(statsLock);
    stats = in;
}

void CIntelligentSearchingDialog::Refresh() {
    bar->setValue(Permille(position.load(), high.load()));
    if (cancelled.load()) text->setText(Text(187));
}

void CIntelligentSearchingDialog::reject() {
    if (cancelled.load()) return;
    if (!Ask(this, Text(185))) return;
    cancelled.store(true);
    Refresh();
}

CRecoveringDlg::CRecoveringDlg(QWidget* parent)
    : QDialog(parent), fileText(new QLabel), countText(new QLabel), speedText(new QLabel),
      bar(new QProgressBar) {
    setObjectName(QStringLiteral("recoveringDialog"));
    setWindowTitle(Text(195));
    bar->setRange(0, 1000);
    auto* layout = new QVBoxLayout(this);
    fileText->setMinimumWidth(420);
    layout->addWidget(fileText);
    layout->addWidget(bar);
    layout->addWidget(countText);
    layout->addWidget(speedText);
    auto* cancel = new QPushButton(Text(40008));
    layout->addWidget(cancel, 0, Qt::AlignRight);
    connect(cancel, &QPushButton::clicked, this, &CRecoveringDlg::reject);
    clock.start();
}

std::int32_t CRecoveringDlg::BeginRecover(std::int32_t fileCount, std::uint64_t totalBytes) {
    files.store(fileCount);
    bytes.store(totalBytes);
    return CheckCancel();
}
std::int32_t CRecoveringDlg::FileDone(std::int32_t count) {
    filesDone.fetch_add(count);
    return CheckCancel();
}
std::int32_t CRecoveringDlg::BytesDone(std::uint64_t count) {
    bytesDone.fetch_add(count);
    return CheckCancel();
}
std::int32_t CRecoveringDlg::BytesUndone(std::uint32_t count) {
    std::uint64_t now = bytesDone.load();
    while (!bytesDone.compare_exchange_weak(now, now > count ? now - count : 0)) {
    }
    return CheckCancel();
}
std::int32_t CRecoveringDlg::BeginFile(const char16_t* name) {
    std::lock_guard<std::mutex> hold(fileLock);
    file = name != nullptr ? name : u"";
    return CheckCancel();
}
std::int32_t CRecoveringDlg::CheckCancel() { return cancelled.load() ? kRecoverCancelled : 0; }

void CRecoveringDlg::Refresh() {
    {
        std::lock_guard<std::mutex> hold(fileLock);
        fileText->setText(QString::fromStdU16String(file));
    }
    const std::uint64_t done = bytesDone.load(), all = bytes.load();
    bar->setValue(Permille(done, all));
    countText->setText(Text(40012)
                           .arg(filesDone.load())
                           .arg(files.load())
                           .arg(FormatByteSize(done), FormatByteSize(all)));
    const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    if (seconds > 0.5 && done > 0) {
        const double speed = static_cast<double>(done) / seconds;
        const double left = all > done ? static_cast<double>(all - done) / speed : 0;
        speedText->setText(Text(40013)
                               .arg(FormatByteSize(static_cast<std::uint64_t>(speed)))
                               .arg(static_cast<long long>(left)));
    }
}

void CRecoveringDlg::reject() {
    cancelled.store(true);
    fileText->setText(Text(109));
}

}  // namespace app
