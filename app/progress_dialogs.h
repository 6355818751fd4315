// The dialogs that stay up while the core works on a worker thread: the tree-build dialog
// (stages, a bar, cancel with confirmation) and the saving dialog (files, bytes, speed,
// remaining time, cancel). The worker writes into atomics; the dialog reads them each time the
// waiting thread pumps its events.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QStringList>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "volume/whole_device_job.h"
#include "model/build_callback.h"
#include "model/run_on_worker.h"
#include "volume/recover_job.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTimer;

namespace app {

// The waiting thread's pump while a worker runs behind a dialog: it sleeps until an event comes
// (the user's, a refresh tick every refreshMs, or the worker's wake when it is done), handles
// the events, then calls redraw. An idle wait costs no processor time.
EventPump DialogPump(std::function<void()> redraw, int refreshMs = 100);

// "%02d:%02d:%02d" of milliseconds, the hours not wrapped.
QString FormatClock(std::uint64_t milliseconds);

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

// The whole-device scan's dialog: the share of the device read (percent, sectors, speed),
// the elapsed time (a one-second timer) and the estimate of the time left, the finds by type as
// they come, and stop (asked first: 185 under 186, then 187). The block loop calls it on the
// worker; the waiting thread calls ShowProgress from its pump.
class CIntelligentSearchingDialog : public QDialog, public CScanProgressState {
    Q_OBJECT
public:
    // sectors: the device's size; counts (not owned, may be null): the finds by type.
    explicit CIntelligentSearchingDialog(QWidget* parent, std::uint64_t sectors = 0,
                                         const CFindCounts* counts = nullptr);

    // Called on the worker by the block loop.
    void OnProgress(std::uint64_t position) override;
    void SetRange(std::uint64_t low, std::uint64_t high) override;

    // Shows the worker's state; called by the pump on the user-interface thread.
    void ShowProgress();
    // Asks before stopping; true when the user confirmed (the scan then stops before its next block).
    bool RequestCancel();
    [[nodiscard]] bool Cancelled() { return IsCancelled() != 0; }
    // Blocks read so far (any thread).
    [[nodiscard]] std::uint64_t BlocksRead() const { return blocksRead.load(); }
    // The texts shown, for tests: percent, sectors, speed, elapsed, remaining.
    [[nodiscard]] QStringList ShownTexts() const;
    [[nodiscard]] QTableWidget* FindsTable() const { return finds; }

signals:
    // ShowProgress has drawn blocks of the scan (tests act on it).
    void Progressed(quint64 blocks);

protected:
    void reject() override;
    // After each update the core's progress state performed (at most every 301 ms), on the
    // worker: the estimate is copied for the next ShowProgress.
    void Refresh() override;

private:
    void ShowElapsed();
    void ShowFinds();

    QLabel* text;
    QProgressBar* bar;
    QLabel* percentText;
    QLabel* sectorsText;
    QLabel* speedText;
    QLabel* elapsedText;
    QLabel* remainingText;
    QTableWidget* finds;
    QPushButton* stop;
    QTimer* secondTimer;
    QElapsedTimer clock;
    std::uint64_t sectors;
    const CFindCounts* counts;  // not owned
    std::atomic<std::uint64_t> blocksRead{0}, blocks{0}, scale{1};
    std::mutex remainingLock;
    std::string remaining;
};

// The saving dialog of the batch and the writer's progress sink: the total and written sizes,
// the file being written, the bar (bytes, or MiB from 1 GiB on), the elapsed time and the time
// left ("Calculating..." for the first five seconds). Cancel asks "Quit Saving?" first. The
// writer calls the sink on its worker; the texts are drawn on the user-interface thread, at
// most once a second.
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

    // Draws the state now.
    void Refresh();
    // Draws it when a second has passed since the last drawing (the pump and the timer).
    void RefreshIfDue();
    // Draws the state as it would be elapsedMs after the start (tests use a fixed time).
    void ShowAt(std::uint64_t elapsedMs);
    // Asks "Quit Saving?"; Yes stops the save at the writer's next callback.
    bool RequestCancel();
    [[nodiscard]] bool Cancelled() const { return cancelled.load(); }
    // The texts shown, for tests: elapsed, remaining.
    [[nodiscard]] QString ElapsedText() const;
    [[nodiscard]] QString RemainingText() const;
    [[nodiscard]] QProgressBar* Bar() const { return bar; }

protected:
    void reject() override;  // Esc and the close button ask as Cancel does
    void changeEvent(QEvent* event) override;

private:
    void Retranslate();

    QLabel* fileText;
    QLabel* countText;
    QLabel* speedText;
    QLabel* elapsedLabel;
    QLabel* remainingLabel;
    QLabel* elapsedText;
    QLabel* remainingText;
    QProgressBar* bar;
    QPushButton* cancelButton;
    QTimer* secondTimer;
    std::atomic<std::uint64_t> startMs{0};  // steady-clock start tick
    QElapsedTimer lastRefresh;
    std::mutex fileLock;
    std::u16string file;
    std::atomic<std::int64_t> files{0}, filesDone{0};
    std::atomic<std::uint64_t> bytes{0}, bytesDone{0};
    std::atomic<bool> cancelled{false};
};

// The dialog of a single file saved from the list's menu: the file's name and size, a bar in
// percent, the elapsed time and the time left ("Calculating..." for the first half second).
class CRBClickRecoverFileDlg : public QDialog, public IFileRecoverCallback {
    Q_OBJECT
public:
    CRBClickRecoverFileDlg(const QString& name, std::uint64_t size, QWidget* parent);

    std::int32_t BeginRecover(std::int32_t fileCount, std::uint64_t totalBytes) override;
    std::int32_t FileDone(std::int32_t count) override;
    std::int32_t BytesDone(std::uint64_t bytes) override;
    std::int32_t BytesUndone(std::uint32_t bytes) override;
    std::int32_t BeginFile(const char16_t* name) override;
    std::int32_t CheckCancel() override;

    void Refresh();
    void ShowAt(std::uint64_t elapsedMs);
    bool RequestCancel();
    [[nodiscard]] QString ElapsedText() const;
    [[nodiscard]] QString RemainingText() const;
    [[nodiscard]] QString SizeText() const;
    [[nodiscard]] QProgressBar* Bar() const { return bar; }

protected:
    void reject() override;
    void changeEvent(QEvent* event) override;

private:
    void Retranslate();

    QLabel* nameText;
    QLabel* sizeText;
    QLabel* elapsedLabel;
    QLabel* remainingLabel;
    QLabel* elapsedText;
    QLabel* remainingText;
    QProgressBar* bar;
    QPushButton* cancelButton;
    QTimer* timer;
    std::atomic<std::uint64_t> startMs{0};  // steady-clock start tick
    std::atomic<std::uint64_t> size;
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> cancelled{false};
};

}  // namespace app
