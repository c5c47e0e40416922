#pragma once
// Chimebox's application: reads the command line into the settings, sets up the log, loads
// the l10n and configuration files and shows the one window.
#include <wx/app.h>

class wxCmdLineParser;

namespace VL::Chimebox {

class WebApp : public wxApp {
public:
    WebApp();
    ~WebApp() override;

    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    // A refused command line ends the program without a window or a message box.
    bool OnCmdLineError(wxCmdLineParser& parser) override;
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;
};

}  // namespace VL::Chimebox
