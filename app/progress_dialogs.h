// The dialogs that stay up while the core works on a worker thread: the tree-build dialog
// (stages, a bar, cancel with confirmation) and the saving dialog (files, bytes, speed,
// remaining time, cancel). The worker writes into atomics; the dialog reads them each time the
// waiting thread pumps its events.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <atomic>
#include <mutex>
#include <string>

#include "volume/whole_device_job.h"
#include "model/build_callback.h"
#include "volume/recover_job.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace app {

// The tree-build dialog and the progress sink the engine writes to.
class CBuildDirectoryDlg : public QDialog, public IDIRBuildCallback {
    Q_OBJECT
public:
    explicit CBuildDirectoryDlg(QWidget* parent);

    // IDIRBuildCallback: called on the worker.
    std::int32_t BeginStage(const std::string& text, std::uint64_t total) override;
    std::int32_t Advance(std::uint64_t delta) override;
    std::int32_t SetPosition(std::uint64_t position) override;
    std::int32_t EndStage() override;
    std::int32_t Poll() override;

    // Shows the worker's state; called by the pump on the user-interface thread.
    void Refresh();
    // Asks before cancelling; true when the user confirmed.
    void RequestCancel();
    [[nodiscard]] bool Cancelled() const { return cancelled.load(); }

protected:
    void reject() override;  // Esc and the close button ask as Cancel does

private:
    QLabel* stageText;
    QProgressBar* bar;
    QPushButton* cancelButton;
    std::mutex stageLock;
    std::string stage;
    std::atomic<std::uint64_t> total{0}, position{0};
    std::atomic<bool> cancelled{false};
};

// The whole-device scan's dialog: the share of the device read, the finds so far, and stop
// (asked first: 185, then 187).
class CIntelligentSearchingDialog : public QDialog, public IIntelligentSearchCallback {
    Q_OBJECT
public:
    explicit CIntelligentSearchingDialog(QWidget* parent);

    void OnProgress(std::uint64_t position) override;
    void SetRange(std::uint64_t low, std::uint64_t high) override;
    std::int32_t IsCancelled() override { return cancelled.load() ? 1 : 0; }
    void GetStats(SearchStatistics& out) override;
    void SetStats(const SearchStatistics& in) override;

    void Refresh();

protected:
    void reject() override;

private:
    QLabel* text;
    QProgressBar* bar;
    std::mutex statsLock;
    SearchStatistics stats;
    std::atomic<std::uint64_t> position{0}, high{0};
    std::atomic<bool> cancelled{false};
};

// The saving dialog and the writer's progress sink.
class CRecoveringDlg : public QDialog, public IFileRecoverCallback {
    Q_OBJECT
public:
    explicit CRecoveringDlg(QWidget* parent);

    std::int32_t BeginRecover(std::int32_t fileCount, std::uint64_t totalBytes) override;
    std::int32_t FileDone(std::int32_t count) override;
    std::int32_t BytesDone(std::uint64_t bytes) override;
    std::int32_t BytesUndone(std::uint32_t bytes) override;
    std::int32_t BeginFile(const char16_t* name) override;
    std::int32_t CheckCancel() override;

    void Refresh();

protected:
    void reject() override;

private:
    QLabel* fileText;
    QLabel* countText;
    QLabel* speedText;
    QProgressBar* bar;
    QElapsedTimer clock;
    std::mutex fileLock;
    std::u16string file;
    std::atomic<std::int64_t> files{0}, filesDone{0};
    std::atomic<std::uint64_t> bytes{0}, bytesDone{0};
    std::atomic<bool> cancelled{false};
};

}  // namespace app
