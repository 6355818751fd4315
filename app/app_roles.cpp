/*
 * Runs one of three roles of the same executable, chosen by the caller. The supervisor forks and
 * execs itself with "-run" to start the window process, checks it every 100 ms, appends the
 * mapping log to disk every 5 s and once more after the end, and writes a line on how the window
 * ended. After an abnormal end it also starts itself with "-report" to show where that log is. The
 * supervisor and the window role each first take an exclusive flock on a per-user lock file, so a
 * second copy of that role stops with a warning. SIGINT, SIGTERM and SIGHUP only set a flag, which
 * the supervisor's loop turns into a single SIGTERM for its worker while it goes on waiting for
 * the worker's end.
 */
#include "app/app_roles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>
#include <algorithm>

#include "app/app_text.h"
#include "app/main_frame.h"
#include "app/translations.h"
#include "support/log.h"

namespace app {

namespace {

std::filesystem::path RuntimeFolder() {
    // The variable is used only when it holds an absolute path; an unset, empty or relative value
    // falls back to the system temporary folder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
        return runtime;
    return std::filesystem::temp_directory_path();
}

std::filesystem::path ExecutablePath() {
    std::error_code error;
    // With the error_code overload a failed read gives an empty path instead of throwing.
    // StartRole treats an empty path as "cannot start", and SupervisorLogPath then skips the
    // folder beside the executable.
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

// Shows text in a message box (an application is made for it when none exists yet).
void ShowMessage(int argc, char** argv, std::int32_t id) {
    // A QMessageBox needs a QApplication. The supervisor shows its warning before one exists, so a
    // local one is made for as long as the box is open.
    if (QApplication::instance() == nullptr) {
        QApplication application(argc, argv);
        QMessageBox::warning(nullptr, Text(kStrProductName), Text(id));
        return;
    }
    QMessageBox::warning(nullptr, Text(kStrProductName), Text(id));
}

// Starts this executable with a role argument and the given arguments after it; the child's
// pid, or -1.
pid_t StartRole(const char* role, const std::vector<std::string>& more = {}) {
    // self, the role string and the strings of more must outlive execv, because the argument array
    // points straight into their buffers.
    const std::string self = ExecutablePath().string();
    if (self.empty()) return -1;
    // argv[0] is the executable path and argv[1] the role. For example, StartRole("-run",
    // {"a.img"}) gives {self, "-run", "a.img", nullptr}. The const_casts only satisfy execv's
    // char* const[] signature.
    std::vector<char*> arguments{const_cast<char*>(self.c_str()), const_cast<char*>(role)};
    for (const std::string& a : more)
        arguments.push_back(const_cast<char*>(a.c_str()));
    arguments.push_back(nullptr);
    // A failed fork returns -1, which goes back to the caller as is. A child whose execv fails
    // leaves through _exit(127), which skips the atexit handlers and stdio flushes copied from the
    // parent.
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(self.c_str(), arguments.data());
        ::_exit(127);
    }
    return child;
}

// Written only by AskStop inside a signal handler and read by the supervisor's poll loop, hence
// volatile sig_atomic_t.
volatile std::sig_atomic_t stopAsked = 0;
extern "C" void AskStop(int) { stopAsked = 1; }


// Appends the log's text to path and does nothing while the log has no text or the file cannot be
// opened. O_APPEND keeps every save and the final end line in one growing file.
void SaveLog(CFMappingLog& log, const std::string& path) {
    if (log.HasText() == 0) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    log.SaveAsFile(fd);
    ::close(fd);
}

}  // namespace

// Only a death by signal counts. A nonzero exit code is not abnormal, so the reporter is not
// started for it. For example, SIGSEGV gives true and SIGTERM gives false.
bool IsAbnormalEnd(int status) {
    if (!WIFSIGNALED(status)) return false;
    const int sig = WTERMSIG(status);
    return sig != SIGINT && sig != SIGTERM && sig != SIGHUP;
}

// For example, exit code 3 gives "...ended with exit code 3", and signal 11 gives "...ended by
// signal 11 (SIGSEGV)". sigabbrev_np returns null for a number it does not know, and then the
// parenthesis is left out.
std::string DescribeWorkerEnd(int status) {
    if (WIFEXITED(status)) return "the window process ended with exit code " + std::to_string(WEXITSTATUS(status));
    // Reached for statuses that are neither an exit nor a signal death.
    if (!WIFSIGNALED(status)) return "the window process ended";
    const int sig = WTERMSIG(status);
    const char* name = ::sigabbrev_np(sig);
    std::string text = "the window process was ended by signal " + std::to_string(sig) +
                       (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
    if (sig == SIGKILL) text += ": killed from outside, often by the system when memory ran out";
    return text;
}

InstanceLock::InstanceLock(const std::string& name) {
    // The uid in the file name keeps each user's lock separate within a shared temporary folder.
    const std::string path = (RuntimeFolder() / ("halyard-" + std::to_string(::getuid()) + "-" + name + ".lock")).string();
    // O_NOFOLLOW makes open fail when the path is a symbolic link.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // LOCK_NB makes a taken lock fail at once instead of waiting. held is false both when the file
    // cannot be opened and when another process holds the lock, so both cases read as "already
    // running".
    held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

InstanceLock::~InstanceLock() {
    // Closing the descriptor releases the flock. The lock file itself stays in place.
    if (fd >= 0) ::close(fd);
}

std::string SupervisorLogPath() {
    const std::filesystem::path folder = ExecutablePath().parent_path();
    // Writability is tested with access(W_OK) on the executable's folder. An empty folder (the
    // executable path could not be read) skips this choice.
    if (!folder.empty() && ::access(folder.c_str(), W_OK) == 0) return (folder / "qdrlog.log").string();
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
        state = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        state = std::filesystem::path(home) / ".local/state";
    } else {
        state = std::filesystem::temp_directory_path();
    }
    std::error_code error;
    // Errors are ignored here. If the folder cannot be made, later opens of the returned path just
    // fail, and SaveLog skips them.
    std::filesystem::create_directories(state / "halyard", error);
    return (state / "halyard" / "qdrlog.log").string();
}

int RunSupervisor(int argc, char** argv) {
    const InstanceLock lock(kSupervisorLockName);
    if (!lock.Held()) {
        ShowMessage(argc, argv, 311);
        return 1;
    }
    CFMappingLog log(false);
    const std::string logPath = SupervisorLogPath();
    // sa_mask and sa_flags stay zero, so SA_RESTART is not set. A signal can then cut short
    // waitpid, which the loop below treats as "not ended yet".
    struct sigaction stop {};
    stop.sa_handler = AskStop;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &stop, nullptr);
    // Disk images named on the command line go to the window.
    const std::vector<std::string> images(argv + std::min(argc, 1), argv + argc);
    // The handlers are installed before the worker is forked, so a stop arriving right after the
    // fork is still forwarded. If the worker cannot be started, nothing is written to the log.
    const pid_t worker = StartRole("-run", images);
    if (worker < 0) return 1;
    int status = 0;
    bool forwarded = false;
    for (;;) {
        // Every 100 ms a look at the worker; every 5 s (and at its end) the log goes to disk.
        bool ended = false;
        // Fifty checks of 100 ms each make the 5 s between log saves. The inner loop ends early as
        // soon as the worker has ended.
        for (int i = 0; i < 50 && !ended; ++i) {
            // forwarded makes sure SIGTERM is sent to the worker only once, however many stop
            // signals arrive.
            if (stopAsked != 0 && !forwarded) {
                ::kill(worker, SIGTERM);  // the supervisor is being stopped: so is its worker
                forwarded = true;
            }
            const pid_t done = ::waitpid(worker, &status, WNOHANG);
            // waitpid returns 0 while the worker runs. Any error other than EINTR (for example, no
            // such child) also ends the wait, so the loop cannot spin forever on a child it can no
            // longer wait for.
            ended = done == worker || (done < 0 && errno != EINTR);
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // This save also runs after the worker's end, so the last lines reach disk before the end
        // line below is appended.
        SaveLog(log, logPath);
        if (ended) break;
    }
    CFMappingLog::Unlink();
    // How the window ended goes to the log, so that an end nobody saw is still on record.
    if (const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); fd >= 0) {
        // The line is appended after the log text, with the same O_APPEND open as SaveLog.
        const std::string line = DescribeWorkerEnd(status) + "\r\n";
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    if (IsAbnormalEnd(status)) {
        const pid_t reporter = StartRole("-report");
        // The supervisor waits until the user closes the reporter's box, and still returns 1 after
        // an abnormal end.
        if (reporter > 0) ::waitpid(reporter, nullptr, 0);
        return 1;
    }
    // A normal exit passes the worker's exit code through. A signal end by SIGINT, SIGTERM or
    // SIGHUP gives 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int RunWorker(int argc, char** argv) {
    InitLogA(nullptr, 2, 1);
    QApplication application(argc, argv);
    // The organization and application names choose where a default-constructed QSettings keeps
    // its values, so they are set before the window is made.
    QApplication::setOrganizationName(QStringLiteral("Orrery"));
    QApplication::setApplicationName(QStringLiteral("Halyard"));
    // The lock is taken after the QApplication exists, so that the "already running" warning can
    // be shown.
    const InstanceLock lock(kWorkerLockName);
    if (!lock.Held()) {
        QMessageBox::warning(nullptr, Text(kStrProductName), Text(kStrAlreadyRunning));
        return 1;
    }
    SelectLanguage(StartLanguage());
    CDRMainFrame frame;
    QStringList images;
    // argv[1] is the "-run" role argument that StartRole put there, so the image paths start at
    // index 2.
    for (int i = 2; i < argc; ++i)
        images << QString::fromLocal8Bit(argv[i]);
    frame.OpenImages(images);
    frame.show();
    return QApplication::exec();
}

int RunReporter(int argc, char** argv) {
    // The reporter runs as its own process, so it can still show a box after the window process
    // has died. The log path is computed the same way the supervisor computes it.
    QApplication application(argc, argv);
    QMessageBox::critical(nullptr, Text(kStrProductName),
                          Text(kStrStoppedUnexpectedly)
                              .arg(QString::fromStdString(SupervisorLogPath())));
    return 0;
}

}  // namespace app
