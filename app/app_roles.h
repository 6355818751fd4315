// The three roles of the executable: the supervisor the user starts (it starts the worker,
// keeps its log on disk and starts the reporter after a crash), the worker ("-run", the window
// the user sees) and the reporter ("-report").
#pragma once

#include <string>

namespace app {

// A lock held until its process ends (the kernel drops it with the process, even after a
// crash): one per role, so that a second copy of the program finds it taken.
class InstanceLock {
public:
    // The lock of the given name in the user's runtime folder.
    explicit InstanceLock(const std::string& name);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // False when another process holds it.
    [[nodiscard]] bool Held() const { return held; }

private:
    int fd = -1;
    bool held = false;
};

// Where the supervisor keeps the worker's log: "qdrlog.log" beside the executable when that
// folder is writable, else under $XDG_STATE_HOME/halyard/ (~/.local/state/halyard/).
std::string SupervisorLogPath();

// Whether the window process ended abnormally (a waitpid status): killed by any signal but
// the user's and the session's own (SIGINT, SIGTERM, SIGHUP) - a crash, or SIGKILL from the
// out-of-memory killer. The supervisor then shows where the log is.
bool IsAbnormalEnd(int status);
// "the window process was ended by signal 9 (SIGKILL): ..." for the log.
std::string DescribeWorkerEnd(int status);

int RunSupervisor(int argc, char** argv);
int RunWorker(int argc, char** argv);
int RunReporter(int argc, char** argv);

inline constexpr const char* kSupervisorLockName = "{02AB55BB-0172-4620-9BBB-C328BCB524E0}";
inline constexpr const char* kWorkerLockName = "{7EB08BE5-780F-4f3f-8659-F443D5AC546E}";

}  // namespace app
