#pragma once
// A private X display for one GUI test: Xvfb on a display number of its own, optionally a
// system-tray host (trayer) and a notification daemon (dunst on a private session bus), all run
// for a bounded time and stopped, by pid, when the object goes. Windows are found and driven with
// xdotool; screenshots go to the test output folder for a reviewer to look at.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VL::Test {

class TempDir;

struct GuiOptions {
    bool trayHost = true;          // start trayer (a system-tray host) on the display
    bool notifications = true;     // start a session bus and dunst on it
    std::optional<uid_t> user;     // run the bus, dunst and trayer as this account (a bus refuses other uids);
                                   // unset: as the calling user
};

class GuiSession {
public:
    // Empty when Xvfb, xdotool (and trayer/dunst/the bus tools when asked) are present; else why not.
    static std::string unavailableReason(const GuiOptions& = {});
    // Xvfb -displayfd <fd> -nolisten tcp -ac -screen 0 1280x800x24, then the helpers; bounded waits;
    // throws std::runtime_error with the reason on failure (after stopping what it had started).
    // The helpers also end when the thread that made the session ends (so a killed test leaves
    // none behind): make it on a thread that outlives it, normally the test's own.
    explicit GuiSession(GuiOptions = {});
    ~GuiSession();   // stops only what it started, by pid, and reaps it
    GuiSession(const GuiSession&) = delete;
    GuiSession& operator=(const GuiSession&) = delete;

    const std::string& display() const { return _display; }   // ":N"
    // DISPLAY, DBUS_SESSION_BUS_ADDRESS (when a bus runs), WEBKIT_DISABLE_DMABUF_RENDERER=1,
    // NO_AT_BRIDGE=1, as NAME=VALUE.
    std::vector<std::string> environment() const;
    // Runs xdotool with these arguments on the display; its standard output in `out`; exit code
    // (-1 when it could not run or did not end within 10 s).
    int xdotool(const std::vector<std::string>& args, std::string* out = nullptr) const;
    // Runs a program as the session's account (GuiOptions::user, else the caller) with the helpers'
    // environment (the bus answers only its own account); bounded like xdotool.
    int runAsSessionUser(const std::vector<std::string>& args, std::string* out = nullptr) const;
    // Window ids whose name matches the regex (xdotool search --name), polled until found or timeout.
    std::vector<unsigned long> waitForWindows(const std::string& nameRegex, std::chrono::milliseconds timeout,
                                              bool onlyVisible = true) const;
    bool waitForNoWindow(const std::string& nameRegex, std::chrono::milliseconds timeout) const;
    std::string windowName(unsigned long window) const;
    struct Geometry {
        int x = -1, y = -1, width = -1, height = -1;
    };
    // Where a window is on the screen (xdotool getwindowgeometry); -1 for what cannot be read.
    Geometry windowGeometry(unsigned long window) const;
    // `import -window root` into testOutputFolder()/<name>.png; the path, or empty on failure.
    std::filesystem::path screenshot(const std::string& name) const;
    // $VL_TEST_OUTPUT_DIR, else <build dir>/test-output (made when missing).
    static std::filesystem::path testOutputFolder();

private:
    struct Child {
        std::string name;
        pid_t pid = -1;
    };

    void start();
    void startServer();
    void startBus();
    void startNotifications();
    void startTrayHost();
    void stopAll();

    GuiOptions _options;
    std::unique_ptr<TempDir> _folder;   // the helpers' logs
    std::filesystem::path _runtime;     // XDG_RUNTIME_DIR of the helpers, owned by their account
    std::string _display;
    std::string _busAddress;
    std::vector<Child> _children;       // in start order; stopped in reverse
};

}  // namespace VL::Test
