// The found-partitions page of Full and Partition Recovery: the volumes a whole-device scan
// found, in rank order, the suggested ones ticked; the user ticks the ones to build, chooses
// the options of each, and goes on to the browser. A picture shows the device to scale: the
// partitions its table lists now and the volumes found, the selected one highlighted.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "storage/partition_table.h"
#include "volume/whole_device_job.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace app {

// The device drawn to scale in two bands: the table's partitions and the found volumes.
class CPartitionLayoutView : public QWidget {
    Q_OBJECT
public:
    struct Range {
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        QString text;
    };
    CPartitionLayoutView(std::uint64_t deviceSectors, std::vector<Range> table,
                         std::vector<Range> found, QWidget* parent = nullptr);
    // The found volume to highlight (an index into the found list), or none.
    void Select(std::optional<std::size_t> index);
    [[nodiscard]] std::optional<std::size_t> Selected() const { return selected; }
    [[nodiscard]] QSize sizeHint() const override { return {600, 114}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::uint64_t sectors;
    std::vector<Range> table;
    std::vector<Range> found;
    std::optional<std::size_t> selected;
};

class CFullScanPartitionPage : public QWidget {
    Q_OBJECT
public:
    // The row's options, in the Options column's order.
    enum Option { kNoOption = 0, kFat1, kFat2, kMftOnly };
    static constexpr int kMaxRows = 60;

    // scan: the finished scan (the page owns it); device keeps its source open while the page
    // and the pages above it live; name heads the layout picture, wholeDisk chooses its heading.
    CFullScanPartitionPage(std::unique_ptr<volume::WholeDeviceScan> scan,
                           std::shared_ptr<IStorageDev> device, const QString& name, bool wholeDisk,
                           QWidget* parent = nullptr);

    [[nodiscard]] volume::WholeDeviceScan& Scan() { return *scan; }
    [[nodiscard]] const std::shared_ptr<IStorageDev>& Device() const { return device; }
    [[nodiscard]] QTreeWidget* List() const { return list; }
    [[nodiscard]] CPartitionLayoutView* Layout() const { return layoutView; }
    // The candidate a list row shows (an index into the scan's partitions).
    [[nodiscard]] std::size_t CandidateOf(int row) const;
    // Ticks or unticks the row of candidate (false when it is not listed).
    bool SetTicked(std::size_t candidate, bool ticked);
    // Chooses an option of candidate's row (false when the row does not offer it).
    bool SetOption(std::size_t candidate, Option option);
    // Shows every candidate (on) or only the suggested ones (off).
    void ShowMore(bool on);
    void TickAll(bool ticked);
    // The ticked rows in list order with their options.
    [[nodiscard]] std::vector<volume::PartitionChoice> Choice() const;
    // "Next": checks the ticks (303, 304) and asks for the build; false when refused.
    bool Next();
    [[nodiscard]] QString DetailText() const;

protected:
    void changeEvent(QEvent* event) override;

signals:
    void BuildRequested(std::vector<volume::PartitionChoice> choice);
    void BackRequested();
    void HomeRequested();

private:
    void Fill();
    void RowSelected();
    QWidget* OptionsCell(std::size_t candidate);

    std::unique_ptr<volume::WholeDeviceScan> scan;
    std::shared_ptr<IStorageDev> device;
    QTreeWidget* list;
    QLabel* heading;
    QLabel* detail;
    CPartitionLayoutView* layoutView;
    QPushButton* showMore;
    bool all = false;
    std::function<void()> retranslate;  // shows every text again in the language in use
    std::set<std::size_t> ticked; // candidates ticked
    std::vector<Option> options;  // per candidate
};

} // namespace app
