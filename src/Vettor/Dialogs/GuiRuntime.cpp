#include "Vettor/Dialogs/GuiRuntime.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace VL::Vettor {

namespace {

constexpr int kAttempts = 4;
constexpr std::chrono::milliseconds kRetryPause{250};

class Runtime {
public:
    bool start() {
        if (_tried) return _started;
        _tried = true;
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return false;
        // The toolkit's complaints about a refused try would otherwise pop up as an error
        // window once a later try succeeds.
        {
            wxLogNull quiet;
            tryStart();
        }
        if (_started) {
            wxTheApp->SetExitOnFrameDelete(false);
            // Later toolkit messages go to standard error, never into windows of their own.
            delete wxLog::SetActiveTarget(new wxLogStderr);
        } else {
            std::fprintf(stderr, "Vettor: no windows can be shown on this display\n");
        }
        return _started;
    }

    ~Runtime() {
        if (_started) wxEntryCleanup();
    }

private:
    // A busy display server can refuse a connection for a moment; the prompts matter (without
    // them an uninstallation is refused), so a few tries before giving up.
    void tryStart() {
        for (int attempt = 0; attempt < kAttempts && !_started; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
            // The toolkit wants an application object (a failed start deletes it); ours has no
            // main loop of its own, each dialog runs its own.
            if (!wxApp::GetInstance()) wxApp::SetInstance(new wxApp);
            int argc = 1;
            char name[] = "Vettor";
            char* argv[] = {name, nullptr};
            _started = wxEntryStart(argc, argv);
        }
    }

    bool _tried = false;
    bool _started = false;
};

Runtime& runtime() {
    static Runtime instance;
    return instance;
}

}  // namespace

bool startGui() { return runtime().start(); }

}  // namespace VL::Vettor
