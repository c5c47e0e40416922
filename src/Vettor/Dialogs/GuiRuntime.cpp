#include "Vettor/Dialogs/GuiRuntime.h"

#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>

namespace VL::Vettor {

namespace {

class Runtime {
public:
    bool start() {
        if (_tried) return _started;
        _tried = true;
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return false;
        // The toolkit wants an application object; ours has no main loop of its own, each
        // dialog runs its own.
        wxApp::SetInstance(new wxApp);
        int argc = 1;
        char name[] = "Vettor";
        char* argv[] = {name, nullptr};
        _started = wxEntryStart(argc, argv);
        if (_started)
            wxTheApp->SetExitOnFrameDelete(false);
        else
            std::fprintf(stderr, "Vettor: no windows can be shown on this display\n");
        return _started;
    }

    ~Runtime() {
        if (_started) wxEntryCleanup();
    }

private:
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
