// Progress lines on standard error (only when it is a terminal) and Ctrl-C as cancel.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "model/build_callback.h"

namespace cli {

// Set by SIGINT/SIGTERM once InstallInterruptHandler ran; every progress sink polls it.
std::atomic<bool>& InterruptFlag();
void InstallInterruptHandler();

// A tree-build progress sink: "stage text  42%  00:00:03" redrawn in place on a terminal.
class TerminalProgress : public CProgressState {
public:
    TerminalProgress();
    ~TerminalProgress() override;
    void Finish();

protected:
    void Refresh() override;

private:
    bool enabled;
    bool drawn = false;
};

}  // namespace cli
