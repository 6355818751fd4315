// The scan settings the user keeps between runs: carving alone (no file-system search) and the
// file types the whole-device scan carves. Kept in QSettings; a scan's options are made from
// them and the recovery mode.
#pragma once

#include <QDialog>
#include <cstdint>
#include <vector>

#include "volume/whole_device_job.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTreeWidget;

namespace app {

struct ScanSettings {
    bool rawOnly = false;
    // The types to carve; empty: each mode's own types.
    std::vector<std::int32_t> rawTypes;
};

ScanSettings LoadScanSettings();
void StoreScanSettings(const ScanSettings& settings);

// The options of a whole-device scan in mode: the process's defaults with the settings' raw
// only and types. An empty list leaves the mode's own types; Digital Media Recovery keeps only
// the chosen types that are pictures or multimedia (none of those: its own types).
ScanOptions WholeDeviceOptions(int mode, const ScanSettings& settings = LoadScanSettings());

class CScanSettingsDlg : public QDialog {
    Q_OBJECT
public:
    explicit CScanSettingsDlg(QWidget* parent);

    // What the dialog shows now (not yet stored).
    [[nodiscard]] ScanSettings Current() const;
    void Show(const ScanSettings& settings);
    [[nodiscard]] QCheckBox* RawOnlyBox() const { return rawOnly; }
    [[nodiscard]] QTreeWidget* Types() const { return types; }

    void accept() override; // stores the settings

protected:
    void changeEvent(QEvent* event) override;

private:
    void Retranslate();

    QCheckBox* rawOnly;
    QTreeWidget* types;
    QLabel* typesText;
    QPushButton* allTypes;
};

} // namespace app
